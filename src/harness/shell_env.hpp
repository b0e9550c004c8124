#pragma once
// The person's login-shell environment for the programs the engine starts.
//
// The engine may run with a bare environment whose PATH holds only system
// directories. Agents, git, gh and commands run for the person need the PATH
// and a few variables (locale, certificate bundles, SSH agent socket) of the
// person's login shell: they are captured once per process by running that
// shell, and put onto child commands here.
//
//   shell_env::prewarm();                        // at start, off the launch path
//   ...
//   compose_child_path(command, program);        // PATH, then the captured variables
//   apply_run_env(command, run_env);             // the run's own variables win
//
// Everything that waits for the capture is blocking: tasks on the
// asynchronous runtime call it from the blocking pool.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavik::harness::process {
class Command;
}

namespace tavik::harness {

// Variables as (name, value) pairs, in their order.
using EnvPairs = std::vector<std::pair<std::string, std::string>>;

namespace shell_env {

inline constexpr std::string_view kBeginMarker = "__TAVIK_SHELL_ENV_BEGIN__";
inline constexpr std::string_view kEndMarker = "__TAVIK_SHELL_ENV_END__";
// A capture reader stops once this much is collected.
inline constexpr std::size_t kCaptureLimit = 2 * 1024 * 1024;
inline constexpr std::size_t kReadChunk = 8192;

// What a login shell gave: the variables let through, in the order the shell
// printed them (each name once), and its PATH.
struct ShellEnv {
  EnvPairs vars;
  std::string path;

  friend bool operator==(const ShellEnv&, const ShellEnv&) = default;
};

// Runs the login shell and reads its environment: every shell of
// `shells_to_try` with each of its argument lists until one gives a PATH,
// within 10 s in all and 5 s per attempt; then "/bin/launchctl getenv PATH"
// within 2 s. Absent when `TAVIK_NO_LOGIN_SHELL` is set to a non-empty value
// (nothing is run) or when nothing gave a PATH. Blocks up to about 12 s.
std::optional<ShellEnv> capture();

// The shells `capture` tries, in order: `SHELL`, the user's login shell in
// the user database, /bin/zsh, /bin/bash, /bin/sh; empty ones left out and
// repeats dropped.
std::vector<std::string> shells_to_try();
// The script a shell of this file name runs: the markers around `env`.
std::string script_for(std::string_view shell_name);
// The argument lists tried for a shell of this file name, in order, each to
// be followed by the script.
std::vector<std::vector<std::string>> argument_lists(std::string_view shell_name);

// One attempt: runs `shell` with `args` and then `script`, in a session of
// its own, and collects its output until the end marker, its exit (and
// 250 ms more) or `limit`; the shell is killed and reaped in every case.
// Empty when the shell cannot be started.
std::string run_and_capture(const std::string& shell, const std::vector<std::string>& args,
                            const std::string& script, std::chrono::milliseconds limit);

// Reads one attempt's output: the lines between the last begin marker and
// the first end marker after it. Absent without markers or without a PATH.
std::optional<ShellEnv> parse_output(std::string_view output);

// The buffer a capture reader fills, shared with whoever polls it.
struct CaptureBuffer {
  std::mutex mutex;  // guards bytes; held only to check its size and append
  std::string bytes;
};

// The body of a capture's reader thread: reads `fd` in chunks of 8192 bytes
// into `buffer` until the end of the output, a read error, or a read that
// finds 2 MiB or more already collected; then closes `fd`.
void capture_reader(std::shared_ptr<CaptureBuffer> buffer, int fd);

// Starts the one-time capture on a detached thread named "tavik-shell-env"
// and returns at once. Without a thread, the first reader captures.
void prewarm();

// The captured variables, then ("LC_CTYPE", "en_US.UTF-8") when no locale is
// provided (`with_locale_fallback`). Waits for the capture.
EnvPairs variables();
// The captured PATH; absent when nothing was captured. Waits for the capture.
std::optional<std::string> path();

// `vars` with ("LC_CTYPE", "en_US.UTF-8") appended unless one of LANG,
// LC_ALL, LC_CTYPE is set to a non-empty value in the engine's environment
// or named (with any value) in `vars`.
EnvPairs with_locale_fallback(EnvPairs vars);

// The PATH entries for a child: `leading`, then the engine's PATH and the
// captured one (the captured one first when the engine's holds only system
// directories, `is_default_system_path`), then `trailing`; empty entries
// and entries equal to an earlier one as paths left out.
std::vector<std::string> compose_path_entries(const std::vector<std::string>& leading,
                                              const std::optional<std::string>& engine_path,
                                              const std::optional<std::string>& captured_path,
                                              const std::vector<std::string>& trailing);

}  // namespace shell_env

// What the command operations below put onto a command: the engine's own
// PATH, the captured PATH and the variables to copy. `current()` takes them
// from this process (waiting for the capture).
struct ChildEnvSource {
  std::optional<std::string> engine_path;
  std::optional<std::string> captured_path;
  EnvPairs variables;

  static ChildEnvSource current();
};

// Copies the captured variables (with the locale fallback) onto `env`,
// leaving out every name the command already sets or removes.
void apply_shell_env(process::Command& command);
void apply_shell_env(process::Command& command, const ChildEnvSource& source);

// Sets PATH for an agent executable: the program's own directory, then the
// engine's and the captured PATH merged (`compose_path_entries`); an entry
// holding ":" leaves PATH alone. Then `apply_shell_env`.
void compose_child_path(process::Command& command, const std::filesystem::path& program);
void compose_child_path(process::Command& command, const std::filesystem::path& program, const ChildEnvSource& source);

// Sets PATH for a command that is not an agent executable: the engine's and
// the captured PATH merged, nothing in front. Does not copy the variables.
void apply_child_path(process::Command& command);
void apply_child_path(process::Command& command, const ChildEnvSource& source);

// Sets every variable of a run's environment on the command, replacing what was
// set before: applied last, so a run's own variables (PATH included) win.
void apply_run_env(process::Command& command, const std::map<std::string, std::string>& run_env);

}  // namespace tavik::harness
