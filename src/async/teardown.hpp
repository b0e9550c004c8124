#pragma once
// Dropping the work a stopped runtime never ran destroys suspended tasks,
// and a destroyed task may still wake others: a wait it held, a host it
// was the last to keep. Those others are being dropped as well, and the
// channels they waited on may already have been given up by their
// service, which leaves a channel that believes a receiver waits where
// none does. While a thread drops work, the wake-ups of the watches and
// notifications are skipped: nothing will run again to hear them.
//
//   { async::DroppingWork dropping; pool.shutdown(); }
//
// Whoever drops a runtime's work without marking it (a test's own
// io_context going out of scope) still must not send to a given-up wait:
// the waits of the watches and notifications carry a `GivenUpMark` that
// tells their wakers so.

#include <memory>

namespace tavik::async {

// Marks the current thread as dropping a runtime's work for its lifetime.
class DroppingWork {
 public:
  DroppingWork();
  ~DroppingWork();
  DroppingWork(const DroppingWork&) = delete;
  DroppingWork& operator=(const DroppingWork&) = delete;

 private:
  bool outer_;
};

// True on a thread inside a `DroppingWork`.
bool dropping_work();

namespace detail {

// Rides in the completion handler of a task's wait on `Waiter`'s channel
// and sets the waiter's `given_up` when the handler goes. A runtime dropping
// its work destroys the handlers of pending waits without running them,
// and their channels go on believing a receiver waits: a send to one then
// completes an operation that no longer exists. Wakers skip a marked
// waiter. A handler that ran goes too, but only after its task has left
// every list of waiters, so that mark is never read.
template <class Waiter>
class GivenUpMark {
 public:
  explicit GivenUpMark(const std::shared_ptr<Waiter>& waiter) : waiter_(waiter) {}
  GivenUpMark(GivenUpMark&&) noexcept = default;  // leaves the moved-from mark empty
  GivenUpMark(const GivenUpMark&) = delete;
  GivenUpMark& operator=(const GivenUpMark&) = delete;
  GivenUpMark& operator=(GivenUpMark&&) = delete;
  ~GivenUpMark() {
    if (auto waiter = waiter_.lock()) waiter->given_up.store(true);
  }

 private:
  std::weak_ptr<Waiter> waiter_;
};

}  // namespace detail

}  // namespace tavik::async
