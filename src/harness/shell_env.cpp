/*
 * Runs the user's login shell, reads the environment it prints between two markers, and lays the
 * result onto child commands. capture goes through shells and argument lists, gives each pair to
 * run_and_capture and passes the text to parse_output, moving on until one yields a PATH. snapshot
 * keeps the outcome in a static, so the prewarm thread and the readers path and variables share
 * one capture. ChildEnvSource carries those results to the functions that change a command, where
 * PATH is merged entry by entry and the other variables are copied only under names the command
 * has not touched.
 */
#include "harness/shell_env.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "base/file.hpp"
#include "base/log.hpp"
#include "harness/executable.hpp"
#include "harness/process/child.hpp"
#include "platform/spawn.hpp"

extern char** environ;

namespace tavik::harness {
namespace shell_env {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Covers the shell attempts only. The launchctl fallback starts after them and has its own limit.
constexpr auto kTotalBudget = 10s;
constexpr auto kAttemptLimit = 5s;
constexpr auto kAttemptPoll = 20ms;
// After the shell is reaped, its last output may still be in the pipe or with the reader thread,
// so polling goes on this long for the end marker.
constexpr auto kExitGrace = 250ms;
constexpr auto kFallbackLimit = 2s;
constexpr auto kFallbackPoll = 10ms;
constexpr std::string_view kLogTarget = "tavik_harness::shell_env::unix";

// The variables of the login shell that children are given.
constexpr std::string_view kLetThrough[] = {"LANG",          "LC_ALL",        "LC_CTYPE",
                                            "__MISE_DIFF",   "SSL_CERT_DIR",  "SSL_CERT_FILE",
                                            "SSH_AUTH_SOCK", "REQUESTS_CA_BUNDLE", "NODE_EXTRA_CA_CERTS"};

// Linux keeps at most 15 bytes of a thread's name.
void name_this_thread(std::string_view name) {
  // The copy also supplies the terminating null that a string_view may lack.
  // "tavik-shell-env-read" is cut to "tavik-shell-env", so the reader thread shows the same name
  // as the prewarm thread.
  std::string shortened(name.substr(0, 15));
  ::pthread_setname_np(::pthread_self(), shortened.c_str());
}

// A variable set to the empty string gives an empty string, not an absent value; callers that
// treat the two alike test for it themselves.
std::optional<std::string> env_value(const char* name) {
  if (const char* v = std::getenv(name)) return std::string(v);
  return std::nullopt;
}

// The strings in the passwd record point into buf, so the shell is copied into the returned string
// before buf goes away. A failed lookup gives an empty string, which shells_to_try drops.
std::string user_database_shell() {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !found->pw_shell) return {};
  return found->pw_shell;
}

// This process's environment with `extra` set on top.
std::vector<std::string> child_environment(const std::vector<std::pair<std::string_view, std::string_view>>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto name = entry.substr(0, entry.find('='));
    // An inherited entry with a replaced name is left out, as a child given two TERM entries could
    // pick the old one.
    const bool replaced = std::any_of(extra.begin(), extra.end(), [&](const auto& kv) { return kv.first == name; });
    if (!replaced) out.emplace_back(entry);
  }
  for (const auto& [name, value] : extra) out.push_back(fmt::format("{}={}", name, value));
  return out;
}

// The result points into the strings of `texts`, which must outlive it and stay unchanged until
// the spawn is done. The closing null pointer is how exec finds the end of argv and envp.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// Blocks until the child is gone, so it is called after SIGKILL. Only an interrupted wait is
// repeated; another error, such as no such child, ends the loop.
void reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Whether the child has exited; reaps it when it has.
bool reaped_now(pid_t pid) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  // WNOHANG gives 0 while the child runs. An error counts as exited, since there is then no child
  // left to wait for and polling on would only use up the limit.
  return r == pid || r < 0;
}

// "/bin/launchctl getenv PATH", where the system has it.
std::optional<ShellEnv> launchctl_fallback() {
  int fds[2];
  // With O_CLOEXEC the child loses both pipe descriptors at exec and keeps only the copy made on
  // its stdout, because dup2 does not carry the flag over.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  base::UniqueFd read_end(fds[0]), write_end(fds[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::string program = "/bin/launchctl";
  std::vector<std::string> args = {program, "getenv", "PATH"};
  auto argv = pointers(args);
  pid_t pid = -1;
  const int spawned = platform::spawn_program(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's own write end has to go, or the read loop below would never see the end of the
  // output.
  write_end.reset();
  if (spawned != 0) return std::nullopt;
  const auto deadline = Clock::now() + kFallbackLimit;
  while (!reaped_now(pid)) {
    if (Clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      reap(pid);
      return std::nullopt;
    }
    std::this_thread::sleep_for(kFallbackPoll);
  }
  std::string out;
  char chunk[4096];
  while (true) {
    const ssize_t n = ::read(read_end.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(chunk, static_cast<std::size_t>(n));
  }
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
  std::string_view trimmed = out;
  while (!trimmed.empty() && is_space(trimmed.front())) trimmed.remove_prefix(1);
  while (!trimmed.empty() && is_space(trimmed.back())) trimmed.remove_suffix(1);
  // An empty answer counts as no PATH, so a ShellEnv from here has a non-empty path. Its variable
  // list is empty.
  if (trimmed.empty()) return std::nullopt;
  return ShellEnv{{}, std::string(trimmed)};
}

// The views point into `path`, so it must outlive them. Empty entries are kept: "/a::/b" gives
// "/a", "" and "/b", and compose_path_entries drops the middle one. An absent path gives no
// entries, an empty one gives a single empty entry.
std::vector<std::string_view> split_path(const std::optional<std::string>& path) {
  std::vector<std::string_view> out;
  if (!path) return out;
  std::string_view rest = *path;
  while (true) {
    auto colon = rest.find(':');
    out.push_back(rest.substr(0, colon));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return out;
}

// The snapshot: computed once, on first demand; later callers wait for it.
const std::optional<ShellEnv>& snapshot() {
  // The language lets one thread run this initializer while others block on it. An absent result
  // is kept too, so a failed capture is not tried again in this process.
  static const std::optional<ShellEnv> captured = capture();
  return captured;
}

}  // namespace

std::vector<std::string> shells_to_try() {
  std::vector<std::string> candidates = {env_value("SHELL").value_or(""), user_database_shell(), "/bin/zsh",
                                         "/bin/bash", "/bin/sh"};
  std::vector<std::string> out;
  // Keeps the first of equal texts: with /bin/zsh from both SHELL and the user database, the list
  // is /bin/zsh, /bin/bash, /bin/sh. The comparison is textual, so /usr/bin/zsh and /bin/zsh are
  // both tried.
  for (auto& shell : candidates)
    if (!shell.empty() && std::find(out.begin(), out.end(), shell) == out.end()) out.push_back(std::move(shell));
  return out;
}

std::string script_for(std::string_view shell_name) {
  // In nu the caret calls the external env program, and its output has the NAME=value lines that
  // parse_output reads.
  if (shell_name == "nu") return fmt::format("print '{}'; ^env; print '{}'", kBeginMarker, kEndMarker);
  return fmt::format("echo {}; env; echo {}", kBeginMarker, kEndMarker);
}

std::vector<std::vector<std::string>> argument_lists(std::string_view shell_name) {
  // csh and tcsh accept -l only when it is the sole argument, so it cannot be combined with -c.
  if (shell_name == "csh" || shell_name == "tcsh") return {{"-c"}};
  if (shell_name == "fish") return {{"-l", "-c"}, {"-c"}};
  // The interactive form comes first because zsh, for one, reads .zshrc only then, and PATH is
  // often set there. The second form serves when interactive startup hangs or fails.
  return {{"-l", "-i", "-c"}, {"-l", "-c"}};
}

// Takes over `fd` and closes it on return. The shared pointer keeps the buffer alive when
// run_and_capture returns while this thread is still reading.
void capture_reader(std::shared_ptr<CaptureBuffer> buffer, int fd) {
  base::UniqueFd owned(fd);
  char chunk[kReadChunk];
  while (true) {
    // The read blocks outside the lock, so the polling thread can look at the buffer while the
    // shell is silent.
    const ssize_t n = ::read(owned.get(), chunk, sizeof chunk);
    if (n <= 0) break;  // the end, or any error (an interrupted read too)
    std::lock_guard lock(buffer->mutex);
    // The size is checked before the append, so the buffer can pass the limit by less than one
    // chunk: 2097151 bytes held plus 8192 read makes 2105343. The next chunk is then dropped and
    // reading ends.
    if (buffer->bytes.size() >= kCaptureLimit) break;
    buffer->bytes.append(chunk, static_cast<std::size_t>(n));
  }
}

// The calling thread polls the shared buffer while a detached thread fills it. The reader is not
// joined, because a background process begun by a startup file can hold the pipe open long after
// the shell has exited.
std::string run_and_capture(const std::string& shell, const std::vector<std::string>& args,
                            const std::string& script, std::chrono::milliseconds limit) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  base::UniqueFd read_end(fds[0]), write_end(fds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // A startup file that asks for input gets end of file at once instead of waiting for the whole
  // limit.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // A session of its own: the shell and all it starts form one group, with
  // no controlling terminal to stop on.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  // The shell's path is also argv[0]. For zsh the first attempt runs {"/bin/zsh", "-l", "-i",
  // "-c", script}.
  std::vector<std::string> argv_texts = {shell};
  argv_texts.insert(argv_texts.end(), args.begin(), args.end());
  argv_texts.push_back(script);
  auto argv = pointers(argv_texts);
  // Both replace inherited values. Startup files can test the first to recognize this run, and a
  // dumb terminal tells them not to print escape sequences.
  auto env_texts = child_environment({{"TAVIK_RESOLVING_ENVIRONMENT", "1"}, {"TERM", "dumb"}});
  auto envp = pointers(env_texts);
  pid_t pid = -1;
  const int spawned = platform::spawn_program(&pid, shell.c_str(), &actions, &attr, argv.data(), envp.data(), true);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  write_end.reset();
  if (spawned != 0) return {};

  auto buffer = std::make_shared<CaptureBuffer>();
  try {
    std::thread([buffer, fd = read_end.release()]() mutable {
      name_this_thread("tavik-shell-env-read");
      capture_reader(std::move(buffer), fd);
    }).detach();
  } catch (const std::system_error&) {
    // Nothing reads the output: the attempt gives nothing.
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    reap(pid);
    return {};
  }

  const auto start = Clock::now();
  // Set once the child has been reaped. From then on its pid may belong to another process, so it
  // must be neither signalled nor waited for.
  std::optional<Clock::time_point> exited_at;
  std::size_t searched = 0;
  while (true) {
    {
      // The lock covers the whole search, since an append by the reader could reallocate the
      // string under the view.
      std::lock_guard lock(buffer->mutex);
      const std::string_view bytes = buffer->bytes;
      // Back up by a marker's length, less one, so that a marker split
      // between two reads is found.
      const std::size_t from = searched > kEndMarker.size() ? searched - kEndMarker.size() : 0;
      const bool found = bytes.find(kEndMarker, from) != std::string_view::npos;
      searched = bytes.size();
      if (found) {
        // The marker is the last thing the script prints, so there is no need to let the shell
        // finish. Only the shell is signalled here; processes its startup files began are left
        // running, unlike when the limit is reached.
        if (!exited_at) {
          ::kill(pid, SIGKILL);
          reap(pid);
        }
        break;
      }
    }
    const auto now = Clock::now();
    if (exited_at) {
      if (now - *exited_at >= kExitGrace) break;
    } else if (reaped_now(pid)) {
      exited_at = now;
    } else if (now - start >= limit) {
      // Not reaped yet, so the group is still this shell's own.
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      reap(pid);
      break;
    }
    std::this_thread::sleep_for(kAttemptPoll);
  }
  // The reader may still be appending. The returned copy is made before the lock is released.
  std::lock_guard lock(buffer->mutex);
  return buffer->bytes;
}

std::optional<ShellEnv> parse_output(std::string_view output) {
  if (output.size() < kBeginMarker.size()) return std::nullopt;
  // Searching from the back skips whatever startup files printed ahead of the script's own begin
  // marker.
  const auto begin = output.rfind(kBeginMarker);
  if (begin == std::string_view::npos) return std::nullopt;
  const auto body_start = begin + kBeginMarker.size();
  if (output.size() - body_start < kEndMarker.size()) return std::nullopt;
  const auto end = output.find(kEndMarker, body_start);
  if (end == std::string_view::npos) return std::nullopt;

  std::string_view body = output.substr(body_start, end - body_start);
  std::optional<std::string> path;
  EnvPairs vars;
  while (!body.empty()) {
    auto nl = body.find('\n');
    auto line = body.substr(0, nl);
    body = nl == std::string_view::npos ? std::string_view() : body.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto eq = line.find('=');
    // Drops the empty line left after the begin marker, lines without "=", and variables with an
    // empty value: in "LANG=" the sign is at 4 and the size is 5.
    if (line.empty() || eq == std::string_view::npos || eq + 1 == line.size()) continue;
    const auto name = line.substr(0, eq);
    const auto value = line.substr(eq + 1);
    // PATH is held apart from the variables because it is merged with the engine's, while the
    // others are copied as they are.
    if (name == "PATH") {
      if (!path) path = std::string(value);
    } else if (std::find(std::begin(kLetThrough), std::end(kLetThrough), name) != std::end(kLetThrough) &&
               std::none_of(vars.begin(), vars.end(), [&](const auto& kv) { return kv.first == name; })) {
      vars.emplace_back(std::string(name), std::string(value));
    }
  }
  // Variables without a PATH are discarded as well, and capture goes on to its next attempt.
  if (!path) return std::nullopt;
  return ShellEnv{std::move(vars), std::move(*path)};
}

std::optional<ShellEnv> capture() {
  if (auto off = env_value("TAVIK_NO_LOGIN_SHELL"); off && !off->empty()) return std::nullopt;
  const auto deadline = Clock::now() + kTotalBudget;
  for (const auto& shell : shells_to_try()) {
    if (Clock::now() >= deadline) break;
    const std::string name = std::filesystem::path(shell).filename().string();
    const std::string script = script_for(name);
    for (const auto& args : argument_lists(name)) {
      const auto left = deadline - Clock::now();
      // Leaves only the inner loop; the check at the top of the outer loop then ends the search.
      if (left <= Clock::duration::zero()) break;
      // With 8 s left an attempt gets 5 s, with 3 s left it gets 3 s.
      const auto limit = std::min(std::chrono::duration_cast<std::chrono::milliseconds>(left),
                                  std::chrono::milliseconds(kAttemptLimit));
      if (auto env = parse_output(run_and_capture(shell, args, script, limit))) return env;
    }
    TAVIK_LOG_DEBUG(kLogTarget, "login shell produced no environment", {"shell", shell});
  }
  // Reached even when the budget is spent. Where the program does not exist the spawn fails and
  // the result is absent.
  return launchctl_fallback();
}

void prewarm() {
  try {
    std::thread([] {
      name_this_thread("tavik-shell-env");
      (void)snapshot();
    }).detach();
  } catch (const std::system_error&) {
    // The first reader captures instead.
  }
}

EnvPairs with_locale_fallback(EnvPairs vars) {
  for (const char* name : {"LANG", "LC_ALL", "LC_CTYPE"}) {
    if (auto v = env_value(name); v && !v->empty()) return vars;
    if (std::any_of(vars.begin(), vars.end(), [&](const auto& kv) { return kv.first == name; })) return vars;
  }
  vars.emplace_back("LC_CTYPE", "en_US.UTF-8");
  return vars;
}

// Without a snapshot the list starts empty, yet the locale fallback may still add LC_CTYPE.
EnvPairs variables() {
  const auto& snap = snapshot();
  return with_locale_fallback(snap ? snap->vars : EnvPairs{});
}

std::optional<std::string> path() {
  const auto& snap = snapshot();
  if (!snap) return std::nullopt;
  return snap->path;
}

std::vector<std::string> compose_path_entries(const std::vector<std::string>& leading,
                                              const std::optional<std::string>& engine_path,
                                              const std::optional<std::string>& captured_path,
                                              const std::vector<std::string>& trailing) {
  const auto engine = split_path(engine_path);
  const auto captured = split_path(captured_path);
  // If the engine has "/usr/bin:/bin", judged a system path, and the shell gave
  // "/opt/x/bin:/usr/bin", the result is /opt/x/bin, /usr/bin, /bin. With the engine first, its
  // system programs would hide the person's own versions.
  const bool captured_first =
      executable::is_default_system_path(engine_path ? std::optional<std::string_view>(*engine_path) : std::nullopt);
  // Views into the arguments, which outlive this call; only the entries that are kept get copied
  // into `out`.
  std::vector<std::string_view> all(leading.begin(), leading.end());
  const auto& first = captured_first ? captured : engine;
  const auto& second = captured_first ? engine : captured;
  all.insert(all.end(), first.begin(), first.end());
  all.insert(all.end(), second.begin(), second.end());
  all.insert(all.end(), trailing.begin(), trailing.end());

  std::vector<std::string> out;
  for (auto entry : all) {
    if (entry.empty()) continue;
    if (std::any_of(out.begin(), out.end(), [&](const std::string& e) { return executable::same_path(e, entry); }))
      continue;
    out.emplace_back(entry);
  }
  return out;
}

}  // namespace shell_env

namespace {

// The entries joined with ":"; none when an entry holds ":" itself.
std::optional<std::string> join_path(const std::vector<std::string>& entries) {
  std::string out;
  for (const auto& e : entries) {
    // PATH has no way to escape a colon, so such an entry would be read as two. Entries from
    // split_path cannot hold one, which leaves the program's own directory as the source.
    if (e.find(':') != std::string::npos) return std::nullopt;
    if (!out.empty()) out += ':';
    out += e;
  }
  // An empty list gives an empty string rather than an absent one, so the callers then set PATH to
  // it.
  return out;
}

}  // namespace

ChildEnvSource ChildEnvSource::current() {
  ChildEnvSource source;
  if (const char* p = std::getenv("PATH")) source.engine_path = p;
  source.captured_path = shell_env::path();
  source.variables = shell_env::variables();
  return source;
}

void apply_shell_env(process::Command& command) { apply_shell_env(command, ChildEnvSource::current()); }

void apply_shell_env(process::Command& command, const ChildEnvSource& source) {
  for (const auto& [name, value] : source.variables) {
    // A name the command sets or removes itself is left as it is.
    if (command.env_changes().contains(name)) continue;
    command.set_env(name, value);
  }
}

void compose_child_path(process::Command& command, const std::filesystem::path& program) {
  compose_child_path(command, program, ChildEnvSource::current());
}

void compose_child_path(process::Command& command, const std::filesystem::path& program, const ChildEnvSource& source) {
  std::vector<std::string> leading;
  // A bare program name such as "git" has no parent directory and adds nothing in front.
  if (auto dir = program.parent_path(); !dir.empty()) leading.push_back(dir.string());
  if (auto joined =
          join_path(shell_env::compose_path_entries(leading, source.engine_path, source.captured_path, {})))
    command.set_env("PATH", std::move(*joined));
  apply_shell_env(command, source);
}

void apply_child_path(process::Command& command) {
  // Filled by hand instead of through current(), as the variables are not used here.
  ChildEnvSource source;
  if (const char* p = std::getenv("PATH")) source.engine_path = p;
  source.captured_path = shell_env::path();
  apply_child_path(command, source);
}

void apply_child_path(process::Command& command, const ChildEnvSource& source) {
  if (auto joined = join_path(shell_env::compose_path_entries({}, source.engine_path, source.captured_path, {})))
    command.set_env("PATH", std::move(*joined));
}

// Running this before compose_child_path would let the merged PATH overwrite the run's own; the
// other names would survive, since apply_shell_env skips what is already set.
void apply_run_env(process::Command& command, const std::map<std::string, std::string>& run_env) {
  for (const auto& [name, value] : run_env) command.set_env(name, value);
}

}  // namespace tavik::harness
