/*
 * Grants and releases the harness gate. read and write look at the counts under mutex_, then
 * either take the gate and return a Hold, or note the version of changes_ and wait past it. A
 * Hold's release calls leave, which undoes the count and notifies; a wake-up is not a grant, so
 * waiters loop and look again. The gate must be owned by a shared_ptr, because a Hold shares that
 * ownership.
 */
#include "engine/harness/gate.hpp"

#include <exception>
#include <utility>

namespace tavik::engine {

HarnessGate::Hold::Hold(Hold&& other) noexcept
    : gate_(std::move(other.gate_)), exclusive_(std::exchange(other.exclusive_, false)) {}

HarnessGate::Hold& HarnessGate::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    // The hold kept so far must leave its gate before the pointer is overwritten, or that gate
    // would stay taken.
    release();
    gate_ = std::move(other.gate_);
    exclusive_ = std::exchange(other.exclusive_, false);
  }
  return *this;
}

HarnessGate::Hold::~Hold() { release(); }

void HarnessGate::Hold::release() {
  // Moving gate_ out leaves it null, so a second release, or the destructor after one, does not
  // leave twice.
  if (auto gate = std::move(gate_)) gate->leave(exclusive_);
  gate_.reset();
  exclusive_ = false;
}

void HarnessGate::leave(bool exclusive) {
  {
    std::lock_guard lock(mutex_);
    if (exclusive)
      writer_ = false;
    else
      --readers_;
  }
  changes_.notify();
}

boost::asio::awaitable<HarnessGate::Hold> HarnessGate::read() {
  for (;;) {
    std::uint64_t seen = 0;
    bool granted = false;
    {
      // The version is read under the same lock as the counts: a release
      // after this look bumps it, so the wait below cannot miss it.
      std::lock_guard lock(mutex_);
      // A waiting writer also stops new readers, so a steady flow of them cannot starve it.
      if (!writer_ && writers_waiting_ == 0) {
        ++readers_;
        granted = true;
      } else {
        seen = changes_.version();
      }
    }
    if (granted) co_return Hold(shared_from_this(), false);
    co_await changes_.wait_past(seen);
  }
}

boost::asio::awaitable<HarnessGate::Hold> HarnessGate::write() {
  {
    std::lock_guard lock(mutex_);
    ++writers_waiting_;
  }
  try {
    for (;;) {
      std::uint64_t seen = 0;
      bool granted = false;
      {
        std::lock_guard lock(mutex_);
        if (!writer_ && readers_ == 0) {
          writer_ = true;
          --writers_waiting_;
          granted = true;
        } else {
          seen = changes_.version();
        }
      }
      if (granted) co_return Hold(shared_from_this(), true);
      co_await changes_.wait_past(seen);
    }
  } catch (...) {
    // A writer that gives up (cancelled) lets the readers it held back in.
    {
      std::lock_guard lock(mutex_);
      --writers_waiting_;
    }
    changes_.notify();
    throw;
  }
}

std::size_t HarnessGate::readers() const {
  std::lock_guard lock(mutex_);
  return readers_;
}

bool HarnessGate::written() const {
  std::lock_guard lock(mutex_);
  return writer_;
}

}  // namespace tavik::engine
