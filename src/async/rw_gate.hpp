#pragma once
// An asynchronous reader/writer gate: any number of shared holders or one
// exclusive holder, granted in the order asked (a waiting exclusive request
// holds back shared ones that come after it, so writers are not starved).
//
//   auto hold = co_await gate->lock_shared();   // or lock()
//   ...                                          // the hold may move to a thread
//
// A hold releases when it is destroyed, on whatever thread it then lives.
// A task dropped while it waits leaves the queue as if it never came.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

namespace tavik::async {

class RwGate : public std::enable_shared_from_this<RwGate> {
 public:
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& other) noexcept = default;
    Hold& operator=(Hold&& other) noexcept {
      if (this != &other) {
        release();
        gate_ = std::move(other.gate_);
        exclusive_ = other.exclusive_;
      }
      return *this;
    }
    ~Hold() { release(); }
    void release();
    explicit operator bool() const { return gate_ != nullptr; }

   private:
    friend class RwGate;
    Hold(std::shared_ptr<RwGate> gate, bool exclusive) : gate_(std::move(gate)), exclusive_(exclusive) {}
    std::shared_ptr<RwGate> gate_;
    bool exclusive_ = false;
  };

  static std::shared_ptr<RwGate> create() { return std::shared_ptr<RwGate>(new RwGate()); }

  boost::asio::awaitable<Hold> lock_shared() { return acquire(false); }
  boost::asio::awaitable<Hold> lock() { return acquire(true); }

 private:
  RwGate() = default;
  struct Waiter;
  boost::asio::awaitable<Hold> acquire(bool exclusive);
  void release(bool exclusive);
  void grant_locked();  // wakes the waiters at the head that may now hold it

  std::mutex mutex_;  // guards the fields below; never held across a wait
  std::size_t readers_ = 0;
  bool writer_ = false;
  std::deque<std::shared_ptr<Waiter>> queue_;
};

}  // namespace tavik::async
