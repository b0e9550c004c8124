#pragma once
// What a child of the engine inherits. The engine holds listening sockets
// (the RPC port, the agents' endpoint, the preview proxy), live connections,
// stores and the pipes of other children; a program it starts must hold none
// of them, or it keeps a port alive after the engine has gone, can accept()
// the next client (and read its bearer token), and keeps connections that
// should have closed open. So every road that starts a program goes through
// here, and the child gets only what the road hands it on purpose (its three
// standard streams), whatever flag each descriptor was opened with:
//
//   posix_spawn_file_actions_adddup2(&actions, out, 1);     // what it gets
//   int e = platform::spawn_program(&pid, file, &actions, &attr, argv, envp);
//
// or, between fork and exec (async-signal-safe):
//
//   platform::close_inherited_at_exec();
//   ::execve(file, argv, envp);
//
// The descriptors the engine opens itself carry close-on-exec as well
// (`close_on_exec` for those a library opens without it, such as Asio's
// sockets), so a start that bypassed this would still leak nothing.

#include <spawn.h>
#include <sys/types.h>

namespace tavik::platform {

// posix_spawn (posix_spawnp when `search`) with every descriptor from 3 up
// closed in the child after the caller's own file actions, which hand the
// child its streams. `actions` may be null. A `handed` descriptor (a
// keeper's report pipe, say) becomes the child's descriptor 3, and the
// closing starts at 4. The result is posix_spawn's: 0, or the error number.
[[nodiscard]] int spawn_program(pid_t* pid, const char* file, posix_spawn_file_actions_t* actions,
                                const posix_spawnattr_t* attr, char* const argv[], char* const envp[],
                                bool search = false, int handed = -1);

// In a forked child before its exec: every descriptor from 3 up is marked
// close-on-exec, so that a pipe kept to report a failed exec still works up
// to the exec and nothing else crosses it. Async-signal-safe.
void close_inherited_at_exec() noexcept;

// Sets close-on-exec on `fd`; false when it could not be set.
bool close_on_exec(int fd) noexcept;

// Opens an Asio socket that is not open yet for `protocol`, close-on-exec,
// ahead of its connect: opened by the connect itself, it would not be.
template <class Socket, class Protocol, class Error>
void open_closed_on_exec(Socket& socket, const Protocol& protocol, Error& ec) {
  socket.open(protocol, ec);
  if (!ec) close_on_exec(socket.native_handle());
}

}  // namespace tavik::platform
