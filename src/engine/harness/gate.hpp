#pragma once
// A harness's gate: an asynchronous reader-writer lock without a payload.
// Runs, warm starts, title generations and discoveries hold it for reading
// while they use the harness; an update of the harness takes it for writing,
// which waits for every reader to leave and keeps new readers out meanwhile.
//
//   auto hold = co_await gate->read();   // released when `hold` is dropped

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <mutex>

#include "async/watch.hpp"

namespace tavik::engine {

class HarnessGate : public std::enable_shared_from_this<HarnessGate> {
 public:
  // A read or write hold; dropping it releases the gate. An empty hold
  // (default-constructed or moved from) holds nothing.
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& other) noexcept;
    Hold& operator=(Hold&& other) noexcept;
    ~Hold();

    explicit operator bool() const { return gate_ != nullptr; }
    bool exclusive() const { return exclusive_; }
    // Releases the gate now.
    void release();

   private:
    friend class HarnessGate;
    Hold(std::shared_ptr<HarnessGate> gate, bool exclusive) : gate_(std::move(gate)), exclusive_(exclusive) {}
    std::shared_ptr<HarnessGate> gate_;
    bool exclusive_ = false;
  };

  static std::shared_ptr<HarnessGate> create() { return std::make_shared<HarnessGate>(); }

  // Completes with a read hold once no writer holds or waits for the gate.
  boost::asio::awaitable<Hold> read();
  // Completes with the write hold once no reader or writer holds the gate.
  boost::asio::awaitable<Hold> write();

  std::size_t readers() const;
  bool written() const;

 private:
  void leave(bool exclusive);

  mutable std::mutex mutex_;  // guards the counts; never held across a wait
  std::size_t readers_ = 0;
  std::size_t writers_waiting_ = 0;
  bool writer_ = false;
  async::ChangeNotifier changes_;  // bumped whenever the counts change
};

}  // namespace tavik::engine
