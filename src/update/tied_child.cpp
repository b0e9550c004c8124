/*
 * Starts a program by way of the keeper process and then waits for it or ends it. TiedChild::start
 * forks; the child runs become, which sets up the standard streams and executes the keeper, while
 * the parent reads a pipe that carries an errno value if that fails. From then on the object knows
 * the child by its pid and, if the kernel gives one, a pidfd to sleep on. status_ ties the other
 * methods together: once it is set, wait and ended_within return it and kill does nothing.
 */
#include "update/tied_child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "base/file.hpp"
#include "platform/keeper.hpp"
#include "platform/spawn.hpp"

extern char** environ;

namespace tavik::update {
namespace {

// How long a keeper asked to end everything below it is given for that.
constexpr std::chrono::seconds kKeeperEnd{5};

// Runs in the parent, before the fork, because the child may make only async-signal-safe calls. An
// empty entry in PATH means the current directory: "/opt/x::/bin" is searched as "/opt/x", "." and
// "/bin".
std::optional<std::string> find_program(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/bin:/bin";
  while (true) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    std::string candidate = std::string(dir.empty() ? std::string_view(".") : dir) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

// In the child, between fork and exec: async-signal-safe calls only. The
// child becomes the keeper of `argv`'s program, leading a group of its own;
// the keeper ties itself to the engine, and `report` (handed on as its
// report descriptor) tells of its program's failed exec.
[[noreturn]] void become(const char* file, char* const* argv, const int (&fds)[3], int report) {
  // Sends the errno value to the parent through the pipe. _exit skips the exit handlers and
  // buffered output copied from the parent, which must not run twice.
  auto fail = [&](int code) {
    ssize_t ignored = ::write(report, &code, sizeof code);
    (void)ignored;
    ::_exit(127);
  };
  ::setpgid(0, 0);
  // A blocked signal stays blocked across exec, and an ignored one stays ignored, so the mask and
  // SIGPIPE are reset for the new program.
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, nullptr);
  for (int target = 0; target < 3; ++target) {
    int fd = fds[target];
    if (fd < 0) {
      fd = ::open("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
      if (fd < 0) fail(errno);
    }
    // dup2 onto the same number does nothing and would leave close-on-exec set, so the stream
    // would be lost at the exec. The flag is therefore cleared by hand.
    if (fd == target) {
      const int flags = ::fcntl(fd, F_GETFD);
      if (flags < 0 || ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC) != 0) fail(errno);
    } else if (::dup2(fd, target) < 0) {
      fail(errno);
    }
  }
  if (report != platform::keeper::kReportFd) {
    if (::dup2(report, platform::keeper::kReportFd) < 0) fail(errno);
    report = platform::keeper::kReportFd;
  }
  platform::close_inherited_at_exec();
  // The keeper's report pipe alone crosses the exec.
  if (::fcntl(report, F_SETFD, 0) != 0) fail(errno);
  ::execve(file, argv, environ);
  // Reached only if execve failed, as it does not return otherwise.
  fail(errno);
  ::_exit(127);
}

}  // namespace

UpdateResult<TiedChild> TiedChild::start(const std::string& program, const std::vector<std::string>& args,
                                         Streams streams) {
  auto file = find_program(program);
  if (!file) return std::unexpected(UpdateError{"running " + program, base::io_error_from_errno("spawn", program, ENOENT)});
  std::vector<std::string> words = {*file};
  words.insert(words.end(), args.begin(), args.end());
  words = platform::keeper::command_line(*file, words, platform::keeper::Leftovers::End);
  // The pointers lead into the strings of `words`, so `words` must not change or go away before
  // the fork.
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0)
    return std::unexpected(UpdateError{"running " + program, base::io_error_from_errno("pipe", program, errno)});
  const int fds[3] = {streams.in, streams.out, streams.err};
  const pid_t pid = ::fork();
  if (pid == 0) become(platform::keeper::kProgram, argv.data(), fds, report[1]);
  // Kept before the close below, which may change errno.
  const int fork_error = errno;
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return std::unexpected(UpdateError{"running " + program, base::io_error_from_errno("fork", program, fork_error)});
  }
  ::setpgid(pid, pid);  // either side may get there first
  int code = 0;
  ssize_t n;
  // Blocks until an errno value arrives or the last writing end is closed. Four bytes mean a
  // failed start; end of file, with n at 0, means that it worked.
  while ((n = ::read(report[0], &code, sizeof code)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  // Where the kernel has no such call this is -1, and ended_within falls back to short sleeps.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  TiedChild child(pid, pidfd);
  if (n == static_cast<ssize_t>(sizeof code)) {
    // Collects the failed child, which also sets status_, so the destructor has nothing left to
    // kill.
    child.wait();
    return std::unexpected(UpdateError{"running " + program, base::io_error_from_errno("spawn", program, code)});
  }
  return child;
}

// The source is left with -1 for both numbers, so its destructor neither kills the child nor
// closes the descriptor.
TiedChild::TiedChild(TiedChild&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), pidfd_(std::exchange(other.pidfd_, -1)), status_(other.status_) {}

// Dropping the object ends a child that is still running, and can block while the keeper is given
// its time to finish.
TiedChild::~TiedChild() {
  if (pid_ > 0 && !status_) kill();
  if (pidfd_ >= 0) ::close(pidfd_);
}

std::optional<int> TiedChild::wait_until(std::chrono::steady_clock::time_point deadline) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // A deadline already past still gets one look, so a child that has ended is reported and not
  // killed. An empty result means that it was killed here.
  if (auto status = ended_within(std::max(left, std::chrono::milliseconds(0)))) return status;
  kill();
  return std::nullopt;
}

std::optional<int> TiedChild::ended_within(std::chrono::milliseconds up_to) {
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + up_to;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = status;
      return status_;
    }
    if (r < 0 && errno != EINTR) {
      status_ = 0;
      return status_;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    // A pidfd wakes the poll as soon as the child ends, so long slices cost nothing. Without one,
    // 50 ms are slept as about 20, 20 and 10, with a look after each.
    const int slice = static_cast<int>(std::min<long long>(left.count(), pidfd_ >= 0 ? 1000 : 20));
    if (pidfd_ >= 0) {
      pollfd p{pidfd_, POLLIN, 0};
      ::poll(&p, 1, slice);
    } else {
      ::usleep(static_cast<useconds_t>(slice) * 1000);
    }
  }
}

// Has no time limit; call it when the child is known to be ending.
int TiedChild::wait() {
  if (status_) return *status_;
  int status = 0;
  pid_t r;
  while ((r = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  status_ = r == pid_ ? status : 0;
  return *status_;
}

void TiedChild::kill() {
  if (pid_ <= 0 || status_) return;
  // The keeper kills everything below it, what left its group too, and
  // then ends; killed itself first, it would leave that running.
  ::kill(pid_, platform::keeper::kEndSignal);
  (void)ended_within(kKeeperEnd);
  // Unreaped, the keeper still holds its group's id: what is left of the
  // group goes with it.
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  wait();
}

// A program that returned 3 gives "exit status: 3"; one ended by SIGKILL gives "signal: 9".
std::string wait_status_text(int status) {
  return WIFEXITED(status) ? fmt::format("exit status: {}", WEXITSTATUS(status))
                           : fmt::format("signal: {}", WTERMSIG(status));
}

}  // namespace tavik::update
