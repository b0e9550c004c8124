/*
 * Runs a program with its output and error on two pipes, drains both to their end, then reaps it.
 * A program that starts and fails is still a result, with its status; the error value is for one
 * that didn't start. The call has no time limit and blocks as long as anything holds a pipe's
 * write end.
 */
#include "platform/subprocess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "base/file.hpp"
#include "platform/spawn.hpp"

extern char** environ;

namespace tavik::platform {

std::string ExitStatus::display() const {
  return (signalled ? "signal: " : "exit status: ") + std::to_string(code);
}

std::expected<ProgramOutput, int> run_program(const std::string& program, const std::vector<std::string>& args,
                                              const std::optional<std::filesystem::path>& cwd) {
  // The system cuts each of these at its first NUL, which would run
  // something other than what was asked.
  const auto holds_nul = [](std::string_view text) { return text.find('\0') != std::string_view::npos; };
  if (holds_nul(program) || std::ranges::any_of(args, holds_nul) || (cwd && holds_nul(cwd->native())))
    return std::unexpected(EINVAL);
  int fds_out[2], fds_err[2];
  // Close-on-exec covers the original descriptors; the copies dup2 makes at 1 and 2 come without
  // the flag and survive the exec.
  if (::pipe2(fds_out, O_CLOEXEC) != 0) return std::unexpected(errno);
  base::UniqueFd out_read(fds_out[0]), out_write(fds_out[1]);
  if (::pipe2(fds_err, O_CLOEXEC) != 0) return std::unexpected(errno);
  base::UniqueFd err_read(fds_err[0]), err_write(fds_err[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);
  if (cwd) posix_spawn_file_actions_addchdir_np(&actions, cwd->c_str());

  std::vector<std::string> owned;
  owned.reserve(args.size() + 1);
  owned.push_back(program);
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of `owned`, which must not grow or change from here until
  // the spawn: short strings live inside the vector's own storage.
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  int rc = spawn_program(&pid, program.c_str(), &actions, nullptr, argv.data(), environ, true);
  posix_spawn_file_actions_destroy(&actions);
  // Only the child writes: the read ends see the end of output once it and
  // its own children are done.
  out_write.reset();
  err_write.reset();
  if (rc != 0) return std::unexpected(rc);

  ProgramOutput result;
  base::UniqueFd* ends[2] = {&out_read, &err_read};
  pollfd fds[2] = {{out_read.get(), POLLIN, 0}, {err_read.get(), POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  while (open_count > 0) {
    // Both pipes are watched together. Reading one to its end first could hang: a child that fills
    // the other pipe blocks and never closes the first.
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A hang-up is read as well, since only a read returning 0 shows that everything buffered
      // has been taken.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ends[i]->reset();
        // poll passes over negative descriptors, so the finished pipe no longer wakes the loop.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  // A child still writing gets a broken pipe instead of blocking the wait.
  out_read.reset();
  err_read.reset();

  int status = 0;
  // Retried when a signal interrupts it, so the child is reaped and `status` filled in.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) {
    result.status = {true, WTERMSIG(status)};
  } else {
    result.status = {false, WEXITSTATUS(status)};
  }
  return result;
}

}  // namespace tavik::platform
