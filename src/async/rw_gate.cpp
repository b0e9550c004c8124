#include "async/rw_gate.hpp"

#include <algorithm>
#include <utility>

#include "async/notification.hpp"

namespace tavik::async {

struct RwGate::Waiter {
  explicit Waiter(bool exclusive) : exclusive(exclusive) {}
  const bool exclusive;
  bool granted = false;  // guarded by the gate's mutex
  WakeNotification wake;
};

void RwGate::Hold::release() {
  if (auto gate = std::move(gate_)) gate->release(exclusive_);
}

void RwGate::grant_locked() {
  while (!queue_.empty() && !writer_) {
    auto& head = queue_.front();
    if (head->exclusive) {
      if (readers_ != 0) return;
      writer_ = true;
    } else {
      ++readers_;
    }
    head->granted = true;
    head->wake.signal();
    queue_.pop_front();
  }
}

void RwGate::release(bool exclusive) {
  std::lock_guard lock(mutex_);
  if (exclusive) {
    writer_ = false;
  } else {
    --readers_;
  }
  grant_locked();
}

boost::asio::awaitable<RwGate::Hold> RwGate::acquire(bool exclusive) {
  auto self = shared_from_this();
  auto waiter = std::make_shared<Waiter>(exclusive);
  {
    std::lock_guard lock(mutex_);
    const bool free = queue_.empty() && !writer_ && (!exclusive || readers_ == 0);
    if (free) {
      if (exclusive) {
        writer_ = true;
      } else {
        ++readers_;
      }
      Hold hold(self, exclusive);
      co_return hold;
    }
    queue_.push_back(waiter);
  }
  // A wait that ends any other way than by its grant (the task dropped or
  // cancelled) hands back what it was granted, or leaves the queue and lets
  // those behind it move up.
  struct Leave {
    RwGate& gate;
    const std::shared_ptr<Waiter>& waiter;
    bool done = false;
    ~Leave() {
      if (done) return;
      std::lock_guard lock(gate.mutex_);
      if (waiter->granted) {
        if (waiter->exclusive) {
          gate.writer_ = false;
        } else {
          --gate.readers_;
        }
      } else {
        std::erase(gate.queue_, waiter);
      }
      gate.grant_locked();
    }
  } leave{*this, waiter};
  co_await waiter->wake.wait();
  leave.done = true;
  Hold hold(self, exclusive);
  co_return hold;
}

}  // namespace tavik::async
