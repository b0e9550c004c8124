#pragma once
// The shell that device commands and terminals run in: which one it is and
// its family, the small script each family needs around a command (so that a
// command's last folder can be read back), starting a command with its
// output captured, and the engine's private folder for the scripts and
// folder files that travel with a command.
//
//   auto child = TAVIK_TRY(spawn_command(ex, shell, kind, folder, script, std::nullopt));
//   auto capture = OutputCapture::start(child->child(), sink);   // both streams, in arrival order
//   auto status = co_await child->child().wait();
//   co_await capture->drained(250ms);

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "harness/process/owned.hpp"

namespace tavik::engine {

// The family of a shell, which decides how a command is handed to it.
enum class ShellKind : std::uint8_t { Posix, PowerShell, Cmd, Other };

// The person's login shell: the one the password database names for this
// user when it can be run, else "/bin/sh".
std::string login_shell();

// The file name of `shell` without its extension, lower-cased ("" for a name
// whose only dot is its first character).
std::string shell_stem(std::string_view shell);
bool is_powershell(std::string_view shell);
ShellKind shell_kind(std::string_view shell);

// The script that runs `command` in a shell of `kind`. With `track_folder`
// (Posix and PowerShell only) the script writes the folder the command ended
// in to the file named by TAVIK_COMMAND_FOLDER_FILE.
std::string shell_script(ShellKind kind, std::string_view command, bool track_folder);

// Starts `script` through `shell` in `folder`: standard input empty, output
// and errors captured, below a keeper leading its own process group (so
// that a stop reaches everything the command started), recorded in the
// agent-process ledger, without the engine's own "TAVIK_" variables. The
// failures are texts for the caller: "No folder <folder> on this device",
// "Couldn't start <shell>: <reason>", or PowerShell's length refusal.
std::expected<std::unique_ptr<harness::process::owned::Owned>, std::string> spawn_command(
    const boost::asio::any_io_executor& ex, const std::string& shell, ShellKind kind,
    const std::filesystem::path& folder, std::string_view script,
    const std::optional<std::filesystem::path>& folder_file);

// Reads a child's standard output and errors into `sink` (chunks of the two
// streams in arrival order), on the executor the child's pipes were opened
// with, which must be a strand: `drained` and `cancel` run there too.
class OutputCapture {
 public:
  using Sink = std::function<void(std::string_view)>;
  static std::shared_ptr<OutputCapture> start(harness::process::Child& child, Sink sink);

  // Waits until both streams have ended, or `limit` has passed.
  boost::asio::awaitable<void> drained(std::chrono::milliseconds limit);
  // Stops reading; what is still in the pipes is dropped.
  void cancel();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Stops a command's whole tree: the descendants seen in the process table
// first, then SIGTERM to the child's group, SIGKILL to what is left after
// `grace`; the child is reaped. Never fails.
boost::asio::awaitable<void> stop_command_tree(harness::process::owned::Owned& child,
                                               std::chrono::milliseconds grace);

// Kills a command's whole tree at once, with no chance to act on a softer
// signal: the child's group, and every descendant the process table shows
// with the group it leads (one that left for a session of its own too). The
// child is left to be reaped.
boost::asio::awaitable<void> kill_command_tree(harness::process::owned::Owned& child);

// Reaps a child that has exited or been stopped: first, unless a stop took
// the group already (`group_taken`), what is left of the child's group (a
// stray process holding its pipes or terminal) is killed, which is safe
// while the unreaped child keeps the group's id from being reused. The exit
// status, when it could be read.
boost::asio::awaitable<std::optional<platform::ExitStatus>> reap_command(harness::process::owned::Owned& child,
                                                                          bool group_taken);

// A new empty file in the process's private run folder
// (`platform::private_run_folder`), created exclusively with mode
// 0600, named `prefix`, random characters and `suffix`; holding `content`.
std::expected<std::filesystem::path, std::string> create_run_file(std::string_view prefix, std::string_view suffix,
                                                                  std::string_view content);

}  // namespace tavik::engine
