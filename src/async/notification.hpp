#pragma once
// A single-permit wake-up: one signal wakes one waiting task, or is kept for
// the next wait when nobody waits. Signals that come while the permit is
// already kept collapse into it, so a waiter that wakes once per signal
// never falls behind a burst of them.
//
//   wakeups.signal();          // from any thread
//   co_await wakeups.wait();   // in the one task that acts on them

#include <boost/asio/awaitable.hpp>

#include <deque>
#include <memory>
#include <mutex>

namespace tavik::async {

// A single-permit wake-up. `signal` wakes the longest waiting task; with
// none waiting it leaves one permit (never more) that the next `wait` takes
// at once. A waiter cancelled just after being signalled passes the signal
// on, so none is lost.
class WakeNotification {
 public:
  WakeNotification() = default;
  WakeNotification(const WakeNotification&) = delete;
  WakeNotification& operator=(const WakeNotification&) = delete;

  void signal();
  // Takes the kept permit without waiting; false when there is none.
  bool try_wait();
  // Throws the cancellation error when the waiting task is cancelled.
  boost::asio::awaitable<void> wait();

 private:
  struct Waiter;
  mutable std::mutex mutex_;  // guards the fields below; never held across a wait
  bool permit_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace tavik::async
