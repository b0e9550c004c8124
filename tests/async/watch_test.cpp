#include "async/watch.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "support/runtime.hpp"

namespace tavik::async {
namespace {

namespace asio = boost::asio;
using testing::settle;

TEST(LatestValueChannel, ReceiversSeeTheLatestValueThenTheClose) {
  asio::io_context io;
  WatchSender<int> tx(0);
  std::vector<std::vector<int>> seen(2);
  int ended = 0;
  for (auto& values : seen) {
    asio::co_spawn(
        io,
        [rx = tx.subscribe(), &values]() mutable -> asio::awaitable<void> {
          while (co_await rx.changed()) values.push_back(*rx.borrow());
        },
        [&](std::exception_ptr) { ++ended; });
  }
  settle(io);
  EXPECT_EQ(tx.receiver_count(), 2u);
  tx.send(1);
  settle(io);
  // Values sent while the receivers were busy elsewhere collapse into the
  // latest; one sent just before the close still arrives.
  tx.send(2);
  tx.send(3);
  auto late = tx.subscribe();
  EXPECT_FALSE(late.has_changed());
  tx.close();
  tx.send(4);
  settle(io);
  EXPECT_EQ(ended, 2);
  for (const auto& values : seen) EXPECT_EQ(values, (std::vector<int>{1, 3}));
  EXPECT_TRUE(late.is_closed());
  EXPECT_EQ(*late.borrow(), 3);
  EXPECT_EQ(tx.receiver_count(), 1u);
}

// One wait on several notifiers ends on the first change or close of any of
// them, and at once when one has already moved past what was seen.
TEST(ChangeNotifier, AWaitOnSeveralEndsWithTheFirstChange) {
  struct Case {
    std::string name;
    bool already_past;  // the second notifier changed before the wait
    void (*act)(ChangeNotifier&);
  };
  const Case cases[] = {
      {"a change", false, [](ChangeNotifier& n) { n.notify(); }},
      {"a close", false, [](ChangeNotifier& n) { n.close(); }},
      {"a change before the wait", true, nullptr},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    ChangeNotifier quiet, busy;
    const ChangeNotifier::Watched watched[] = {{&quiet, quiet.version()}, {&busy, busy.version()}};
    if (c.already_past) busy.notify();
    bool ended = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await ChangeNotifier::wait_any(watched);
          ended = true;
        },
        [](std::exception_ptr) {});
    settle(io);
    EXPECT_EQ(ended, c.already_past) << c.name;
    if (c.act) c.act(busy);
    settle(io);
    EXPECT_TRUE(ended) << c.name;
    // A notifier closed for good ends every later wait at once.
    if (busy.closed()) {
      bool again = false;
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            co_await busy.wait_past(busy.version());
            again = true;
          },
          [](std::exception_ptr) {});
      settle(io);
      EXPECT_TRUE(again) << c.name;
    }
  }
}

// Many waits share one notifier, each beside one of its own (named twice,
// as a caller may): waits ending on their own notifiers in any order leave
// the shared one's list to the others, and its next change wakes exactly
// those still waiting.
TEST(ChangeNotifier, WaitsLeavingASharedNotifierInAnyOrderLeaveTheOthersWaiting) {
  constexpr int kWaits = 50;
  asio::io_context io;
  ChangeNotifier shared;
  std::vector<std::unique_ptr<ChangeNotifier>> own;
  std::vector<int> ended(kWaits, 0);
  for (int i = 0; i < kWaits; ++i) {
    own.push_back(std::make_unique<ChangeNotifier>());
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          const ChangeNotifier::Watched watched[] = {
              {own[static_cast<std::size_t>(i)].get(), 0}, {&shared, 0}, {&shared, 0}};
          co_await ChangeNotifier::wait_any(watched);
          ++ended[static_cast<std::size_t>(i)];
        },
        [](std::exception_ptr) {});
  }
  settle(io);
  // Every third one, from the middle out, then from the front.
  std::vector<int> leaving;
  for (int i = kWaits / 2; i < kWaits; i += 3) leaving.push_back(i);
  for (int i = 0; i < kWaits / 2; i += 3) leaving.push_back(i);
  for (int i : leaving) {
    own[static_cast<std::size_t>(i)]->notify();
    settle(io);
  }
  for (int i = 0; i < kWaits; ++i) {
    const bool left = std::find(leaving.begin(), leaving.end(), i) != leaving.end();
    EXPECT_EQ(ended[static_cast<std::size_t>(i)], left ? 1 : 0) << i;
  }
  shared.notify();
  settle(io);
  for (int i = 0; i < kWaits; ++i) EXPECT_EQ(ended[static_cast<std::size_t>(i)], 1) << i;
}

// A runtime dropping its work gives up the pending waits before it drops
// the handlers queued to run; one of those may be the last to hold
// something that notifies or closes as it goes, and must find no waiter to
// wake.
TEST(ChangeNotifier, AChangeAfterTheRuntimeGaveUpTheWaitWakesNothing) {
  struct OnDrop {
    std::shared_ptr<ChangeNotifier> changes;
    bool close;
    ~OnDrop() { close ? changes->close() : changes->notify(); }
  };
  for (bool close : {false, true}) {
    auto changes = std::make_shared<ChangeNotifier>();
    int woken = 0;
    {
      asio::io_context io;
      for (int i = 0; i < 2; ++i)
        asio::co_spawn(
            io,
            [changes, &woken]() -> asio::awaitable<void> {
              co_await changes->wait_past(changes->version());
              ++woken;
            },
            [](std::exception_ptr) {});
      settle(io);
      asio::post(io, [last = std::make_shared<OnDrop>(changes, close)] {});
    }
    EXPECT_EQ(woken, 0) << close;
    EXPECT_EQ(changes->closed(), close);
  }
}

// A wait for a change with a limit: a change already there or sent while
// it waits is reported, a closed channel ends it, and none is reported when
// the limit passes first.
TEST(LatestValueChannel, AWaitWithALimitReportsTheChangeTheCloseOrNothing) {
  struct Case {
    std::string name;
    void (*before)(WatchSender<int>&);  // before the wait starts
    void (*during)(WatchSender<int>&);  // once it waits
    std::optional<bool> outcome;
  };
  const std::vector<Case> cases = {
      {"sent before", [](WatchSender<int>& tx) { tx.send(1); }, [](WatchSender<int>&) {}, true},
      {"sent while waiting", [](WatchSender<int>&) {}, [](WatchSender<int>& tx) { tx.send(1); }, true},
      {"closed while waiting", [](WatchSender<int>&) {}, [](WatchSender<int>& tx) { tx.close(); }, false},
      {"sent, then closed", [](WatchSender<int>& tx) { tx.send(1); }, [](WatchSender<int>& tx) { tx.close(); },
       true},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    WatchSender<int> tx(0);
    auto rx = tx.subscribe();
    c.before(tx);
    std::optional<std::optional<bool>> got;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { got = co_await rx.changed_within(std::chrono::minutes(5)); },
        [](std::exception_ptr) {});
    settle(io);
    c.during(tx);
    settle(io);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.outcome) << c.name;
    EXPECT_FALSE(rx.has_changed()) << c.name;
  }

  asio::io_context io;
  WatchSender<int> tx(0);
  auto rx = tx.subscribe();
  std::optional<std::optional<bool>> got;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { got = co_await rx.changed_within(std::chrono::milliseconds(1)); },
      [](std::exception_ptr) {});
  io.run();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::nullopt);
}

// A value sent just as the limit passes, its wake-up and the limit's both
// waiting for the one thread that runs them, is either reported or left
// for the next wait: a wait that ends for its limit has counted nothing as
// seen.
TEST(LatestValueChannel, AValueSentAsTheLimitPassesIsNotCountedAsSeenUnreported) {
  // The wait must be in place before its limit passes; a limit that ran
  // out while the wait was started (a busy machine) is tried again longer.
  for (std::chrono::milliseconds limit{20};; limit *= 2) {
    asio::io_context io;
    WatchSender<int> tx(0);
    auto rx = tx.subscribe();
    std::optional<std::optional<bool>> got;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { got = co_await rx.changed_within(limit); }, [](std::exception_ptr) {});
    io.poll();
    if (got) {
      ASSERT_LT(limit, std::chrono::minutes(1));
      continue;
    }
    // Past the limit while nothing runs the waiter; then the thread takes
    // up the expired limit, and before it runs the limit's handler the
    // value is sent, so that the handler runs between the send and the
    // wake-up it queued.
    std::this_thread::sleep_for(limit * 2);
    asio::post(io, [&] { tx.send(1); });
    io.poll_one();
    io.run();
    ASSERT_TRUE(got);
    if (*got == std::nullopt) {
      EXPECT_TRUE(rx.has_changed()) << "the value was taken as seen and not reported";
    } else {
      EXPECT_EQ(*got, std::optional<bool>(true));
      EXPECT_FALSE(rx.has_changed());
    }
    break;
  }
}

}  // namespace
}  // namespace tavik::async
