#include "harness/process/child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string_view>

#include "base/co_try.hpp"
#include "base/file.hpp"
#include "harness/process/proc_table.hpp"
#include "platform/spawn.hpp"

extern char** environ;

namespace tavik::harness::process {

namespace {

std::error_code errno_code(int code) { return std::error_code(code, std::system_category()); }

ExitStatus exit_status_of(int raw) {
  if (WIFSIGNALED(raw)) return ExitStatus{true, WTERMSIG(raw)};
  return ExitStatus{false, WEXITSTATUS(raw)};
}

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The file the program names: a path holding a slash as it is, a bare name
// looked up on `search_path`.
std::expected<std::string, int> resolve_program(const std::string& program, std::optional<std::string> search_path) {
  if (program.empty()) return std::unexpected(ENOENT);
  if (program.find('/') != std::string::npos) return program;
  std::string_view dirs = search_path ? std::string_view(*search_path) : std::string_view("/usr/bin:/bin");
  int failure = ENOENT;
  while (true) {
    auto colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + program;
    if (is_executable_file(candidate)) return candidate;
    if (::access(candidate.c_str(), F_OK) == 0) failure = EACCES;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::unexpected(failure);
}

// Both ends of a pipe, closed on exec.
struct Pipe {
  base::UniqueFd read;
  base::UniqueFd write;
};

std::expected<Pipe, int> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  return Pipe{base::UniqueFd(fds[0]), base::UniqueFd(fds[1])};
}

int pidfd_open(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  errno = ENOSYS;
  return -1;
#endif
}

// Starts `file` as the child would be started after a fork (its own
// session or group, no blocked signals, SIGPIPE at its default, the given
// streams, -1 inherited, and the folder), without copying the caller's
// memory; `pid` is set on success. An error number when the child could not
// be started or its program not run.
int spawn_directly(pid_t& pid, const std::string& file, char* const* argv, char* const* envp,
                   const std::array<int, 3>& fds, const std::string& cwd, bool new_session,
                   std::optional<pid_t> group, int handed) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (int e = ::posix_spawn_file_actions_init(&actions)) return e;
  if (int e = ::posix_spawnattr_init(&attr)) {
    ::posix_spawn_file_actions_destroy(&actions);
    return e;
  }
  int e = 0;
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (new_session) {
    flags |= POSIX_SPAWN_SETSID;
  } else if (group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    e = ::posix_spawnattr_setpgroup(&attr, *group);
  }
  sigset_t none, piped;
  ::sigemptyset(&none);
  ::sigemptyset(&piped);
  ::sigaddset(&piped, SIGPIPE);
  if (!e) e = ::posix_spawnattr_setflags(&attr, flags);
  if (!e) e = ::posix_spawnattr_setsigmask(&attr, &none);
  if (!e) e = ::posix_spawnattr_setsigdefault(&attr, &piped);
  // A stream already on its number keeps it, its close-on-exec flag
  // cleared (the C library does that for a dup2 onto itself).
  for (int target = 0; target < 3 && !e; ++target)
    if (fds[target] >= 0) e = ::posix_spawn_file_actions_adddup2(&actions, fds[target], target);
  if (!e && !cwd.empty()) e = ::posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  if (!e) e = platform::spawn_program(&pid, file.c_str(), &actions, &attr, argv, envp, false, handed);
  ::posix_spawnattr_destroy(&attr);
  ::posix_spawn_file_actions_destroy(&actions);
  return e;
}

}  // namespace

std::optional<std::optional<std::string>> Command::env_entry(const std::string& name) const {
  auto it = env_.find(name);
  if (it == env_.end()) {
    if (clear_env_) return std::optional<std::string>();
    return std::nullopt;
  }
  return it->second;
}

std::vector<std::string> Command::resolved_env() const {
  std::vector<std::string> out;
  if (!clear_env_) {
    for (char** e = environ; e && *e; ++e) {
      std::string_view entry(*e);
      auto eq = entry.find('=');
      std::string name(entry.substr(0, eq));
      if (env_.contains(name)) continue;
      out.emplace_back(entry);
    }
  }
  for (const auto& [name, value] : env_)
    if (value) out.push_back(name + "=" + *value);
  return out;
}

struct Child::State {
  pid_t pid = 0;
  std::optional<std::uint64_t> start;
  std::optional<boost::asio::posix::stream_descriptor> in, out, err;
  // Readable once the child has exited; none when the kernel has no pidfd.
  std::optional<boost::asio::posix::stream_descriptor> pidfd;
  boost::asio::any_io_executor executor;

  // Guards `reaped` and `status`; held across the reaping call and across
  // every signal, so that a signal never races the reaping of the pid.
  mutable std::mutex mutex;
  bool reaped = false;
  std::optional<ExitStatus> status;
  bool keeper = false;  // the child is a keeper running the command's program

  // With the lock held.
  std::expected<std::optional<ExitStatus>, std::error_code> try_reap() {
    if (reaped) return status;
    int raw = 0;
    pid_t got;
    do {
      got = ::waitpid(pid, &raw, WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got == 0) return std::optional<ExitStatus>();
    if (got < 0) {
      int code = errno;
      if (code == ECHILD) {
        // Reaped elsewhere: the pid is no longer ours to signal.
        reaped = true;
      }
      return std::unexpected(errno_code(code));
    }
    reaped = true;
    status = exit_status_of(raw);
    return status;
  }

  // With the lock held: whether the child has exited, without reaping it.
  std::expected<bool, std::error_code> exited() const {
    if (reaped) return true;
    siginfo_t info{};
    int r;
    do {
      r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return std::unexpected(errno_code(errno));
    return info.si_pid == pid;
  }

  // With the lock held: whether the pid is still our unreaped child with its
  // recorded start time.
  bool still_ours() const {
    if (reaped) return false;
    if (!start) return true;  // unreaped: the pid cannot have been reused
    auto now = proc_table::start_time(pid);
    return !now || *now == *start;
  }
};

Child::Child(std::unique_ptr<State> state) : state_(std::move(state)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;
Child::~Child() = default;

std::expected<Child, std::error_code> Child::spawn(const boost::asio::any_io_executor& ex, const Command& cmd) {
  // The system cuts each of these at its first NUL, which would start
  // something other than what was asked.
  const auto holds_nul = [](std::string_view text) { return text.find('\0') != std::string_view::npos; };
  std::vector<std::string> env_text = cmd.resolved_env();
  if (holds_nul(cmd.program.native()) || std::ranges::any_of(cmd.args, holds_nul) ||
      (cmd.cwd && holds_nul(cmd.cwd->native())) || std::ranges::any_of(env_text, holds_nul))
    return std::unexpected(errno_code(EINVAL));
  // Everything the child needs is prepared before the fork: between fork and
  // exec only async-signal-safe calls are made.
  std::optional<std::string> search_path;
  if (auto entry = cmd.env_entry("PATH")) {
    search_path = *entry;
  } else if (const char* own = std::getenv("PATH")) {
    search_path = own;
  }
  auto file = resolve_program(cmd.program.string(), search_path);
  if (!file) return std::unexpected(errno_code(file.error()));

  std::vector<std::string> argv_text;
  argv_text.push_back(cmd.program.string());
  argv_text.insert(argv_text.end(), cmd.args.begin(), cmd.args.end());
  if (cmd.keeper) {
    if (cmd.controlling_tty >= 0) return std::unexpected(errno_code(EINVAL));
    argv_text = platform::keeper::command_line(*file, argv_text, *cmd.keeper);
    file = platform::keeper::kProgram;
  }
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string cwd = cmd.cwd ? cmd.cwd->string() : std::string();

  Pipe in, out, err;
  base::UniqueFd null_fd;
  auto prepare = [&](Stdio mode, Pipe& pipe) -> int {
    if (mode == Stdio::Pipe) {
      auto p = make_pipe();
      if (!p) return p.error();
      pipe = std::move(*p);
    } else if (mode == Stdio::Null && null_fd.get() < 0) {
      null_fd = base::UniqueFd(::open("/dev/null", O_RDWR | O_CLOEXEC));
      if (null_fd.get() < 0) return errno;
    }
    return 0;
  };
  if (int e = prepare(cmd.stdin_mode, in)) return std::unexpected(errno_code(e));
  if (int e = prepare(cmd.stdout_mode, out)) return std::unexpected(errno_code(e));
  if (int e = prepare(cmd.stderr_mode, err)) return std::unexpected(errno_code(e));

  // The child's ends of its streams: -1 inherits.
  auto child_end = [&](Stdio mode, const Pipe& pipe, bool input) -> int {
    switch (mode) {
      case Stdio::Pipe: return input ? pipe.read.get() : pipe.write.get();
      case Stdio::Null: return null_fd.get();
      case Stdio::Inherit: return -1;
    }
    return -1;
  };
  const int fd_in = child_end(cmd.stdin_mode, in, true);
  const int fd_out = child_end(cmd.stdout_mode, out, false);
  const int fd_err = child_end(cmd.stderr_mode, err, false);
  const int tty = cmd.controlling_tty;

  pid_t pid = -1;
  // Only a forked child, and a keeper (for its program's exec), need a pipe
  // to say why the program could not run; posix_spawn says so itself.
  Pipe report;
  if (tty < 0) {
    if (cmd.keeper) {
      auto made = make_pipe();
      if (!made) return std::unexpected(errno_code(made.error()));
      report = std::move(*made);
    }
    // Without a terminal to take, the child starts without copying the
    // engine's memory map: a fork of a large engine costs milliseconds and
    // makes every thread of it fault on its next writes until the child
    // has run its program. A failure to start comes back here.
    const std::array<int, 3> fds{fd_in, fd_out, fd_err};
    if (int e = spawn_directly(pid, *file, argv.data(), envp.data(), fds, cwd, cmd.new_session,
                                 cmd.process_group, cmd.keeper ? report.write.get() : -1))
      return std::unexpected(errno_code(e));
  } else {
    auto made = make_pipe();
    if (!made) return std::unexpected(errno_code(made.error()));
    report = std::move(*made);
    pid = ::fork();
  }
  const int report_fd = report.write.get();
  if (pid < 0) return std::unexpected(errno_code(errno));
  if (pid == 0) {
    auto fail = [&](int code) {
      ssize_t ignored = ::write(report_fd, &code, sizeof code);
      (void)ignored;
      ::_exit(127);
    };
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    // Only a child that takes a terminal is forked: a session of its own,
    // the terminal as its controlling one and as its three streams.
    if (::setsid() < 0) fail(errno);
    if (::ioctl(tty, TIOCSCTTY, 0) != 0) fail(errno);
    for (int target = 0; target < 3; ++target) {
      // dup2 onto the same number keeps the close-on-exec flag: clear it.
      if (tty == target) {
        int flags = ::fcntl(target, F_GETFD);
        if (flags < 0 || ::fcntl(target, F_SETFD, flags & ~FD_CLOEXEC) < 0) fail(errno);
      } else if (::dup2(tty, target) < 0) {
        fail(errno);
      }
    }
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) fail(errno);
    platform::close_inherited_at_exec();
    ::execve(file->c_str(), argv.data(), envp.data());
    fail(errno);
  }

  // The parent keeps its ends only.
  report.write.reset();
  in.read.reset();
  out.write.reset();
  err.write.reset();
  int exec_error = 0;
  ssize_t n = 0;
  if (report.read.get() >= 0) {
    do {
      n = ::read(report.read.get(), &exec_error, sizeof exec_error);
    } while (n < 0 && errno == EINTR);
  }
  if (n > 0) {
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(errno_code(exec_error));
  }

  auto state = std::make_unique<State>();
  state->pid = pid;
  state->keeper = cmd.keeper.has_value();
  state->executor = ex;
  state->start = proc_table::start_time(pid);
  if (in.write.get() >= 0) state->in.emplace(ex, in.write.release());
  if (out.read.get() >= 0) state->out.emplace(ex, out.read.release());
  if (err.read.get() >= 0) state->err.emplace(ex, err.read.release());
  int pidfd = pidfd_open(pid);
  if (pidfd >= 0) {
    ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
    state->pidfd.emplace(ex, pidfd);
  }
  return Child(std::move(state));
}

pid_t Child::pid() const { return state_->pid; }

std::optional<pid_t> Child::id() const {
  std::lock_guard lock(state_->mutex);
  if (state_->reaped) return std::nullopt;
  return state_->pid;
}

std::optional<std::uint64_t> Child::start() const { return state_->start; }

std::optional<boost::asio::posix::stream_descriptor> Child::take_stdin() { return std::exchange(state_->in, std::nullopt); }
std::optional<boost::asio::posix::stream_descriptor> Child::take_stdout() {
  return std::exchange(state_->out, std::nullopt);
}
std::optional<boost::asio::posix::stream_descriptor> Child::take_stderr() {
  return std::exchange(state_->err, std::nullopt);
}

std::expected<std::optional<ExitStatus>, std::error_code> Child::try_wait() {
  std::lock_guard lock(state_->mutex);
  return state_->try_reap();
}

std::expected<bool, std::error_code> Child::has_exited() {
  std::lock_guard lock(state_->mutex);
  return state_->exited();
}

boost::asio::awaitable<bool> Child::exited() {
  State* s = state_.get();
  while (true) {
    auto done = has_exited();
    if (!done) co_return false;
    if (*done) co_return true;
    if (s->pidfd) {
      co_await s->pidfd->async_wait(boost::asio::posix::stream_descriptor::wait_read, boost::asio::use_awaitable);
    } else {
      boost::asio::steady_timer timer(s->executor, std::chrono::milliseconds(10));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
  }
}

boost::asio::awaitable<std::expected<ExitStatus, std::error_code>> Child::wait() {
  while (true) {
    TAVIK_CO_TRY(r, try_wait());
    if (r) co_return *r;
    if (!co_await exited()) {
      // The exit cannot be watched: reap by polling.
      boost::asio::steady_timer timer(state_->executor, std::chrono::milliseconds(10));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
  }
}

std::optional<ExitStatus> Child::status() const {
  std::lock_guard lock(state_->mutex);
  return state_->status;
}

bool Child::leads_group() const {
  std::lock_guard lock(state_->mutex);
  if (!state_->still_ours()) return false;
  return ::getpgid(state_->pid) == state_->pid;
}

bool Child::signal(int sig) {
  std::lock_guard lock(state_->mutex);
  if (!state_->still_ours()) return false;
  if (state_->keeper && sig == SIGKILL) sig = platform::keeper::kEndSignal;
  return ::kill(state_->pid, sig) == 0;
}

bool Child::signal_group(int sig) {
  std::lock_guard lock(state_->mutex);
  if (!state_->still_ours()) return false;
  if (::getpgid(state_->pid) != state_->pid) return false;
  if (state_->keeper) {
    const auto exited = state_->exited();
    if (exited && !*exited) return ::kill(state_->pid, sig == SIGKILL ? platform::keeper::kEndSignal : sig) == 0;
  }
  return ::kill(-state_->pid, sig) == 0;
}

}  // namespace tavik::harness::process
