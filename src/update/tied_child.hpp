#pragma once
// The programs staging runs (the decompressor, GNU tar, the staged engine
// asked for its version), and those an update runs under a stop (the
// service manager's restart, the copy of a new app), as children tied to
// the engine's life. Each runs below a keeper (`platform/keeper.hpp`) in a
// process group of its own: when the program ends, when it is killed, and
// when the engine ends however it ends (a kill -9 included), everything
// the program started ends with it, what left its group or lost its parent
// too.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "update/error.hpp"

namespace tavik::update {

class TiedChild {
 public:
  // The child's standard streams: a descriptor of this process, or -1 for
  // /dev/null.
  struct Streams {
    int in = -1;
    int out = -1;
    int err = -1;
  };

  // Starts `program` (looked up on the search path unless it holds a
  // slash) with `args`.
  [[nodiscard]] static UpdateResult<TiedChild> start(const std::string& program, const std::vector<std::string>& args,
                                                     Streams streams);

  TiedChild(TiedChild&& other) noexcept;
  TiedChild& operator=(TiedChild&&) = delete;
  TiedChild(const TiedChild&) = delete;
  // A child still running is killed and reaped.
  ~TiedChild();

  // The wait status once the child ended by `deadline`; none when the
  // deadline came first, in which case its whole group has been killed and
  // reaped.
  std::optional<int> wait_until(std::chrono::steady_clock::time_point deadline);
  // The wait status once the child ended within `up_to`; none when it
  // still runs then, and it is left running.
  std::optional<int> ended_within(std::chrono::milliseconds up_to);
  // Waits as long as it takes.
  int wait();
  // Kills everything the child started, the child and its group, and
  // reaps the child.
  void kill();

  pid_t pid() const { return pid_; }

 private:
  explicit TiedChild(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  pid_t pid_ = -1;
  int pidfd_ = -1;
  std::optional<int> status_;
};

// "exit status: N" or "signal: N" for a wait status.
std::string wait_status_text(int status);

}  // namespace tavik::update
