#include "platform/keeper.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>

#include "base/text.hpp"
#include "platform/proc_stat.hpp"
#include "platform/spawn.hpp"

extern char** environ;

namespace tavik::platform::keeper {

namespace {

constexpr std::string_view kEndWord = "end";
constexpr std::string_view kStayWord = "stay";

// The keeper's whole life. Its arguments: kMode, the owner's pid, the
// leftovers word, the program's file and the program's argument vector.
class Keeper {
 public:
  Keeper(pid_t owner, Leftovers leftovers) : owner_(owner), leftovers_(leftovers) {}

  [[noreturn]] void run(const char* file, char** argv) {
    ::fcntl(kReportFd, F_SETFD, FD_CLOEXEC);
    ::prctl(PR_SET_NAME, "tavik-keeper");
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) report_and_exit(errno);
    sigset_t heeded;
    ::sigemptyset(&heeded);
    for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM})
      ::sigaddset(&heeded, sig);
    sigset_t given;
    ::sigprocmask(SIG_BLOCK, &heeded, &given);
    signals_ = ::signalfd(-1, &heeded, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signals_ < 0) report_and_exit(errno);
    if (leftovers_ == Leftovers::End) {
      owner_fd_ = static_cast<int>(::syscall(SYS_pidfd_open, owner_, 0));
      if (owner_fd_ < 0) report_and_exit(errno);
    }
    // The owner's pid names the owner only while it is still our parent:
    // once it has ended, its pid may be anyone's.
    if (::getppid() != owner_) report_and_exit(ESRCH);

    int exec_report[2];
    if (::pipe2(exec_report, O_CLOEXEC) != 0) report_and_exit(errno);
    program_ = ::fork();
    if (program_ < 0) report_and_exit(errno);
    if (program_ == 0) {
      ::sigprocmask(SIG_SETMASK, &given, nullptr);
      platform::close_inherited_at_exec();
      ::execve(file, argv, environ);
      const int e = errno;
      ssize_t ignored = ::write(exec_report[1], &e, sizeof e);
      (void)ignored;
      ::_exit(127);
    }
    ::close(exec_report[1]);
    int exec_error = 0;
    ssize_t n;
    while ((n = ::read(exec_report[0], &exec_error, sizeof exec_error)) < 0 && errno == EINTR) {
    }
    ::close(exec_report[0]);
    if (n == static_cast<ssize_t>(sizeof exec_error)) {
      int ignored_status = 0;
      while (::waitpid(program_, &ignored_status, 0) < 0 && errno == EINTR) {
      }
      report_and_exit(exec_error);
    }
    ::close(kReportFd);
    // The program's streams are its own: a reader waiting for their end
    // waits for the program alone.
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd = 0; fd < 3; ++fd)
      if (null >= 0) ::dup2(null, fd);
    if (null > 2) ::close(null);
    watch();
  }

 private:
  [[noreturn]] static void report_and_exit(int error) {
    ssize_t ignored = ::write(kReportFd, &error, sizeof error);
    (void)ignored;
    ::_exit(127);
  }

  [[noreturn]] void watch() {
    bool stopping = false;
    for (;;) {
      const bool children = reap();
      if (program_status_) {
        if (leftovers_ == Leftovers::End) end_all();
        if (leftovers_ == Leftovers::End || !stopping || !children) exit_as_program();
      }
      if (stopping && !children) exit_as_program();
      pollfd fds[2] = {{signals_, POLLIN, 0}, {owner_fd_, POLLIN, 0}};
      const int r = ::poll(fds, owner_fd_ >= 0 ? 2 : 1, -1);
      if (r < 0 && errno != EINTR) end_all_and_exit();
      if (owner_fd_ >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) end_all_and_exit();
      signalfd_siginfo info{};
      while (::read(signals_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        const int sig = static_cast<int>(info.ssi_signo);
        if (sig == SIGCHLD) continue;
        if (!from_owner(info)) continue;
        if (sig == kEndSignal) end_all_and_exit();
        if (sig == SIGTERM || sig == SIGINT || sig == SIGHUP || sig == SIGQUIT) {
          // The group it leads at once, so that no member forked meanwhile
          // misses it (the keeper's own copy comes from itself, not the
          // owner), then each process below that left the group. A keeper
          // in its owner's group signals only what is below it.
          const bool leads = ::getpgid(0) == ::getpid();
          if (leads) ::kill(0, sig);
          signal_below(sig, leads ? ::getpid() : 0);
          stopping = true;
        }
      }
    }
  }

  bool from_owner(const signalfd_siginfo& info) const {
    return static_cast<pid_t>(info.ssi_pid) == owner_ && ::getppid() == owner_;
  }

  // Reaps every child that has ended, the program's status kept; whether
  // any child is left.
  bool reap() {
    for (;;) {
      int status = 0;
      const pid_t pid = ::waitpid(-1, &status, WNOHANG);
      if (pid == 0) return true;
      if (pid < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (pid == program_) program_status_ = status;
    }
  }

  // Sends `sig` to every process below this one (children, theirs, and so
  // on) but the members of group `except`. Each is held by a pidfd and
  // checked to be the process the table showed before it is signalled, so
  // that a pid freed and given to another process meanwhile is left alone.
  static void signal_below(int sig, pid_t except = 0) {
    struct Seen {
      pid_t pid;
      std::uint64_t start;
      pid_t group;
    };
    std::multimap<pid_t, Seen> children;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
      const auto pid = base::parse_integer<pid_t>(entry.path().filename().native());
      if (!pid || *pid <= 1) continue;
      if (auto stat = read_proc_stat(*pid)) children.emplace(stat->ppid, Seen{*pid, stat->start_ticks, stat->pgid});
    }
    std::vector<pid_t> next = {::getpid()};
    while (!next.empty()) {
      const pid_t parent = next.back();
      next.pop_back();
      auto [from, to] = children.equal_range(parent);
      for (auto it = from; it != to; ++it) {
        const Seen seen = it->second;
        next.push_back(seen.pid);
        if (except > 0 && seen.group == except) continue;
        const int fd = static_cast<int>(::syscall(SYS_pidfd_open, seen.pid, 0));
        if (fd < 0) continue;
        if (auto now = read_proc_stat(seen.pid); now && now->start_ticks == seen.start)
          ::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0);
        ::close(fd);
      }
    }
  }

  // Kills everything below until nothing is: what a dying process leaves
  // comes to this one, and is found in the next round.
  void end_all() {
    while (reap()) {
      signal_below(SIGKILL);
      pollfd fd{signals_, POLLIN, 0};
      ::poll(&fd, 1, 10);
      signalfd_siginfo info{};
      while (::read(signals_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      }
    }
  }

  [[noreturn]] void end_all_and_exit() {
    end_all();
    exit_as_program();
  }

  // Ends with the program's own wait status.
  [[noreturn]] void exit_as_program() {
    const int status = program_status_.value_or(W_EXITCODE(0, SIGKILL));
    if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
    const int sig = WTERMSIG(status);
    // The program's core, if any, is its own; the keeper leaves none.
    const rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
    ::signal(sig, SIG_DFL);
    sigset_t only;
    ::sigemptyset(&only);
    ::sigaddset(&only, sig);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::kill(::getpid(), sig);
    ::_exit(128 + sig);
  }

  const pid_t owner_;
  const Leftovers leftovers_;
  int signals_ = -1;
  int owner_fd_ = -1;
  pid_t program_ = -1;
  std::optional<int> program_status_;
};

// Runs before main in any program that links this file, so that the
// program started in kMode is a keeper and nothing else of it runs.
// Priority 101 puts it ahead of every ordinary static constructor.
[[gnu::constructor(101)]] void serve_when_asked(int argc, char** argv, char**) {
  if (argc < 6 || argv[1] != kMode) return;
  const auto owner = base::parse_integer<pid_t>(argv[2]);
  const std::string_view word = argv[3];
  if (!owner || (word != kEndWord && word != kStayWord)) {
    const int e = EINVAL;
    ssize_t ignored = ::write(kReportFd, &e, sizeof e);
    (void)ignored;
    ::_exit(127);
  }
  Keeper(*owner, word == kEndWord ? Leftovers::End : Leftovers::Stay).run(argv[4], argv + 5);
}

}  // namespace

std::vector<std::string> command_line(const std::string& file, const std::vector<std::string>& argv,
                                      Leftovers leftovers) {
  std::vector<std::string> words = {"tavik-keeper", std::string(kMode), std::to_string(::getpid()),
                                    std::string(leftovers == Leftovers::End ? kEndWord : kStayWord), file};
  words.insert(words.end(), argv.begin(), argv.end());
  return words;
}

}  // namespace tavik::platform::keeper
