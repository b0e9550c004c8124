#pragma once
// A keeper: a small process of this program's own executable that stands
// between this process (its owner) and a program it runs, so that the
// owner can end everything the program started, even what left the
// program's process group or session, or lost its parent to a double
// fork. The kernel ties none of that to the owner: a death signal reaches
// only the direct child, and a process whose parent exits is handed to
// the nearest ancestor that asked for orphans (a child subreaper), else to
// init. The keeper is that ancestor: every process below it stays below
// it, so it always finds them all in the process table.
//
//   auto words = keeper::command_line(file, argv, keeper::Leftovers::Stay);
//   // exec keeper::kProgram with `words`, a pipe's write end as
//   // descriptor kReportFd; read the pipe to its end: an int there is
//   // the errno of the program's failed exec.
//
// The keeper leads the program's group the way the program would have
// (it is started with the group or session the program was to have), and
// ends with the program's own wait status, so callers see the program's
// exit. It heeds signals from its owner alone, so a program that signals
// its own group (`kill 0`) never moves it:
// - kStopSignal (or SIGINT, SIGHUP, SIGQUIT) is passed on to every process
//   below it; it then stays until all of them have ended;
// - kEndSignal kills every process below it at once, and once none is left
//   it ends.
// A caller must not kill the keeper itself while it runs (SIGKILL would
// leave what is below it running): kEndSignal takes that place.
//
// Any program that links this file can serve as a keeper: it recognises
// kMode before main runs, so the engine and the test programs need no
// part in it.

#include <signal.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavik::platform::keeper {

// What becomes of what the program leaves running.
enum class Leftovers : std::uint8_t {
  // Nothing outlives the program, nor the owner: when the program exits
  // everything below the keeper is killed, and so it is when the owner
  // ends, however it ends (a kill -9 included).
  End,
  // What the program leaves running when it exits goes on; a stop or an
  // end from the owner still reaches it while the keeper runs. The owner's
  // own end leaves all of it running.
  Stay,
};

inline constexpr int kStopSignal = SIGTERM;
inline constexpr int kEndSignal = SIGUSR1;
// The descriptor on which a keeper reports a failed exec of its program.
inline constexpr int kReportFd = 3;
// The file a keeper is started from: this process's executable, even once
// an update has replaced its file.
inline constexpr const char* kProgram = "/proc/self/exe";
// The first argument that starts an executable as a keeper.
inline constexpr std::string_view kMode = "--tavik-keeper";

// The argument vector (its first word included) of a keeper owned by this
// process that runs `file` (a path) with `argv` (its first word included).
std::vector<std::string> command_line(const std::string& file, const std::vector<std::string>& argv,
                                      Leftovers leftovers);

}  // namespace tavik::platform::keeper
