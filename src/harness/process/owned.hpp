#pragma once
// Children the engine owns outright: a command prepared to lead its own
// process group without the variables another agent tool sets for the
// programs it runs, and the handle that kills the child's whole group and
// forgets its pid when dropped.

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>

#include "harness/process/child.hpp"

namespace tavik::harness::process::owned {

// Makes the child lead a new process group, removes the other tool's
// variables from its environment and sets "CLAUDE_CODE_ENTRYPOINT" to "tavik".
void configure(Command& cmd);

class Owned {
 public:
  // Right after a configured command was spawned.
  explicit Owned(Child child);
  Owned(Owned&& other) noexcept;
  Owned& operator=(Owned&&) = delete;
  Owned(const Owned&) = delete;
  // SIGKILL to the child's group when a stop has not used it yet and the
  // child is unreaped and still itself; then the pid is forgotten. Neither
  // waits nor reaps.
  ~Owned();

  Child& child() { return child_; }
  std::optional<pid_t> group() const { return group_; }

  // `terminate_child` of the child; the group signal it sends is the last.
  boost::asio::awaitable<void> terminate(std::chrono::milliseconds grace);

 private:
  Child child_;
  std::optional<pid_t> group_;  // the negated pid of the child
  std::optional<pid_t> pid_;
};

}  // namespace tavik::harness::process::owned
