#include "async/notification.hpp"

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <memory>

#include "support/runtime.hpp"

namespace tavik::async {
namespace {

namespace asio = boost::asio;

using testing::settle;

// Whether a wait on `wakeups` returns without a new signal; a wait that
// does not is cancelled again.
bool wait_returns(asio::io_context& io, WakeNotification& wakeups) {
  asio::cancellation_signal stop;
  bool returned = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await wakeups.wait();
        returned = true;
      },
      asio::bind_cancellation_slot(stop.slot(), asio::detached));
  settle(io);
  stop.emit(asio::cancellation_type::all);
  settle(io);
  return returned;
}

TEST(WakeNotification, KeepsOnePermitAndLosesNoSignalToACancelledWaiter) {
  asio::io_context io;
  WakeNotification wakeups;
  EXPECT_FALSE(wait_returns(io, wakeups));
  // Signals nobody waits for leave a single permit.
  wakeups.signal();
  wakeups.signal();
  EXPECT_TRUE(wait_returns(io, wakeups));
  EXPECT_FALSE(wait_returns(io, wakeups));

  // A waiter cancelled, then signalled before it could leave, hands the
  // signal on.
  asio::cancellation_signal stop;
  bool woke = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await wakeups.wait();
        woke = true;
      },
      asio::bind_cancellation_slot(stop.slot(), asio::detached));
  settle(io);
  // The cancellation reaches the task as a handler of its own; running just
  // that one leaves the task between its cancelled wait and its leaving.
  stop.emit(asio::cancellation_type::all);
  io.restart();
  io.run_one();
  wakeups.signal();
  settle(io);
  EXPECT_FALSE(woke);
  EXPECT_TRUE(wait_returns(io, wakeups));
  EXPECT_FALSE(wait_returns(io, wakeups));
}

// Taking the permit without waiting takes the one kept permit, and leaves
// none for a waiter after it.
TEST(WakeNotification, TryWaitTakesOnlyAKeptPermit) {
  asio::io_context io;
  WakeNotification wakeups;
  EXPECT_FALSE(wakeups.try_wait());
  wakeups.signal();
  wakeups.signal();
  EXPECT_TRUE(wakeups.try_wait());
  EXPECT_FALSE(wakeups.try_wait());
  EXPECT_FALSE(wait_returns(io, wakeups));
  wakeups.signal();
  EXPECT_TRUE(wait_returns(io, wakeups));
  EXPECT_FALSE(wakeups.try_wait());
}

// Signals `wakeups` when it goes.
struct SignalOnDrop {
  std::shared_ptr<WakeNotification> wakeups;
  ~SignalOnDrop() { wakeups->signal(); }
};

// A runtime dropping its work gives up the pending waits before it drops
// the handlers queued to run; one of those may be the last to hold
// something that signals as it goes, and must find no waiter to wake.
TEST(WakeNotification, ASignalAfterTheRuntimeGaveUpTheWaitWakesNothing) {
  auto wakeups = std::make_shared<WakeNotification>();
  int woken = 0;
  {
    asio::io_context io;
    for (int i = 0; i < 3; ++i)
      asio::co_spawn(
          io,
          [wakeups, &woken]() -> asio::awaitable<void> {
            co_await wakeups->wait();
            ++woken;
          },
          asio::detached);
    settle(io);
    asio::post(io, [last = std::make_shared<SignalOnDrop>(wakeups)] {});
    asio::post(io, [last = std::make_shared<SignalOnDrop>(wakeups)] {});
  }
  EXPECT_EQ(woken, 0);
  // Nobody heard them: the next wait takes the kept permit.
  EXPECT_TRUE(wakeups->try_wait());
}

}  // namespace
}  // namespace tavik::async
