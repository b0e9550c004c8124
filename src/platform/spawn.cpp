/*
 * Keeps descriptors from leaking into started programs in two ways: spawn_program closes them
 * through posix_spawn's file actions, while the other functions set close-on-exec on descriptors
 * already open.
 */
#include "platform/spawn.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tavik::platform {

int spawn_program(pid_t* pid, const char* file, posix_spawn_file_actions_t* actions,
                  const posix_spawnattr_t* attr, char* const argv[], char* const envp[], bool search, int handed) {
  posix_spawn_file_actions_t own;
  // Even a caller without actions needs a list to carry the closing step; only this local one is
  // destroyed below, the caller's stays the caller's.
  if (!actions) {
    if (int e = ::posix_spawn_file_actions_init(&own)) return e;
    actions = &own;
  }
  int e = handed >= 0 ? ::posix_spawn_file_actions_adddup2(actions, handed, 3) : 0;
  // Last, so that the caller's dup2 actions still find their sources.
  if (!e) e = ::posix_spawn_file_actions_addclosefrom_np(actions, handed >= 0 ? 4 : 3);
  if (!e) e = search ? ::posix_spawnp(pid, file, actions, attr, argv, envp) : ::posix_spawn(pid, file, actions, attr, argv, envp);
  if (actions == &own) ::posix_spawn_file_actions_destroy(&own);
  return e;
}

void close_inherited_at_exec() noexcept {
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // A kernel without the flag: each descriptor in turn, up to the limit.
  rlimit limit{};
  // The bound when the limit can't be read or is unlimited, as the loop needs an end.
  rlim_t last = 65536;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) last = limit.rlim_cur;
  for (rlim_t fd = 3; fd < last; ++fd) {
    const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    // Unused numbers fail F_GETFD and are passed over.
    if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
}

bool close_on_exec(int fd) noexcept {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0) return false;
  return (flags & FD_CLOEXEC) || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

}  // namespace tavik::platform
