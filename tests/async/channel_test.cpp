#include "async/channel.hpp"

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "async/run_on.hpp"
#include "async/task_identity.hpp"
#include "support/tally.hpp"

namespace tavik::async {
namespace {

using namespace std::chrono_literals;
using testing::Tally;

// A task that owns both ends of a channel (as a connection's tasks do) and
// waits on it; nothing but its runtime can end the wait.
asio::awaitable<void> wait_on_own_channel(std::shared_ptr<ChannelState<int>> state, bool as_sender,
                                          std::shared_ptr<int> alive, Tally& waiting) {
  Sender<int> tx(state);
  Receiver<int> rx(std::move(state));
  if (as_sender) {
    int filler = 0;
    tx.try_send(filler);  // capacity 1: the next send waits for room
    waiting.add();
    co_await tx.send(1);
  } else {
    waiting.add();
    co_await rx.recv();
  }
  (void)alive;
}

struct RuntimeKind {
  std::string name;
  // Runs `task` until it is suspended, then destroys the runtime.
  std::function<void(asio::awaitable<void> task, Tally& waiting)> run_then_destroy;
};

TEST(Channel, RuntimeShutdownFreesItsWaiters) {
  const RuntimeKind runtimes[] = {
      {"io_context",
       [](asio::awaitable<void> task, Tally&) {
         asio::io_context io;
         asio::co_spawn(io, std::move(task), asio::detached);
         io.poll();  // runs the task up to its wait
       }},
      {"strand of a thread pool",
       [](asio::awaitable<void> task, Tally& waiting) {
         asio::thread_pool pool(2);
         asio::co_spawn(asio::make_strand(pool), std::move(task), asio::detached);
         // The task tells it waits in the same step that suspends it, and a
         // stopped pool still finishes the step it runs.
         ASSERT_TRUE(waiting.reach(1));
       }},
  };
  for (const auto& rt : runtimes) {
    for (bool as_sender : {false, true}) {
      auto state = std::make_shared<ChannelState<int>>(1);
      auto alive = std::make_shared<int>(0);
      std::weak_ptr<ChannelState<int>> weak_state = state;
      std::weak_ptr<int> weak_alive = alive;
      Tally waiting;
      rt.run_then_destroy(wait_on_own_channel(std::move(state), as_sender, std::move(alive), waiting),
                          waiting);
      EXPECT_TRUE(weak_alive.expired()) << rt.name << (as_sender ? ", sender" : ", receiver");
      EXPECT_TRUE(weak_state.expired()) << rt.name << (as_sender ? ", sender" : ", receiver");
    }
  }
}

// Both sides wait often (capacity 1) and are woken from the other's thread.
TEST(Channel, ItemsCrossThreadsInOrderWhileBothSidesWait) {
  constexpr int kItems = 20'000;
  asio::thread_pool pool(4);
  auto [tx, rx] = make_channel<int>(1);
  auto producer = asio::co_spawn(
      asio::make_strand(pool),
      [tx = std::move(tx)]() mutable -> asio::awaitable<bool> {
        for (int i = 0; i < kItems; ++i)
          if (!co_await tx.send(i)) co_return false;
        co_return true;
      },
      asio::use_future);
  auto consumer = asio::co_spawn(
      asio::make_strand(pool),
      [rx = std::move(rx)]() mutable -> asio::awaitable<int> {
        int next = 0;
        while (auto v = co_await rx.recv()) {
          if (*v != next) co_return -1;
          ++next;
        }
        co_return next;
      },
      asio::use_future);
  ASSERT_EQ(consumer.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(consumer.get(), kItems);
  EXPECT_TRUE(producer.get());
}

// Items queued behind one another, taken as they come or all at once.
TEST(Channel, QueuedItemsLeaveInTheOrderTheyCame) {
  struct Case {
    std::string name;
    std::string steps;  // 's': send the next number, 'r': take one
  };
  const Case cases[] = {
      {"one at a time", "srsrsr"},
      {"three, then all", "sssrrr"},
      {"taken while more come", "ssrsrssrrsrr"},
      {"emptied, then again", "ssrrsssrrr"},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    auto [tx, rx] = make_channel<int>(kUnbounded);
    int sent = 0;
    int taken = 0;
    for (char step : c.steps) {
      if (step == 's') {
        int v = sent++;
        ASSERT_EQ(tx.try_send(v), TrySend::Sent) << c.name;
      } else {
        ASSERT_TRUE(rx.ready()) << c.name;  // so the take below never waits
        auto got = asio::co_spawn(io, rx.recv(), asio::use_future);
        io.restart();
        io.run();
        EXPECT_EQ(got.get(), std::optional<int>(taken)) << c.name;
        ++taken;
      }
      EXPECT_EQ(rx.queued(), static_cast<std::size_t>(sent - taken)) << c.name;
      EXPECT_EQ(rx.ready(), sent > taken) << c.name;
    }
  }
}

// Closing drops what is still queued, there and then.
TEST(Channel, ClosingDropsTheQueuedItems) {
  for (int queued : {1, 2, 5}) {
    auto [tx, rx] = make_channel<std::shared_ptr<int>>(kUnbounded);
    std::vector<std::weak_ptr<int>> items;
    for (int i = 0; i < queued; ++i) {
      auto item = std::make_shared<int>(i);
      items.push_back(item);
      ASSERT_EQ(tx.try_send(item), TrySend::Sent);
    }
    rx.close();
    for (const auto& item : items) EXPECT_TRUE(item.expired()) << queued;
  }
}

// An item handed over just as the limit passes, the receiver's wake-up and
// the limit's both waiting for the one thread that runs them, is either
// given to the waiter or left where it was for the next receive: a receive
// that ends for its limit has taken nothing.
TEST(Channel, AnItemHandedOverAsTheLimitPassesIsGivenOrLeftInPlace) {
  struct Ends {
    std::function<void(int)> give;
    std::function<asio::awaitable<std::optional<std::optional<int>>>(std::chrono::milliseconds)> wait;
    std::function<std::optional<int>()> left;  // what a later receive finds
  };
  struct Case {
    const char* name;
    std::function<Ends()> make;
  };
  const Case cases[] = {
      {"a channel's item",
       [] {
         auto [tx, rx] = make_channel<int>(kUnbounded);
         auto sender = std::make_shared<Sender<int>>(std::move(tx));
         auto receiver = std::make_shared<Receiver<int>>(std::move(rx));
         return Ends{[sender](int v) { sender->try_send(v); },
                     [receiver](std::chrono::milliseconds limit) { return receiver->recv_within(limit); },
                     [receiver]() -> std::optional<int> {
                       if (!receiver->ready()) return std::nullopt;
                       return *receiver->blocking_recv();
                     }};
       }},
      {"a slot's value",
       [] {
         auto [tx, rx] = make_slot<int>();
         auto sender = std::make_shared<SlotSender<int>>(std::move(tx));
         auto receiver = std::make_shared<SlotReceiver<int>>(std::move(rx));
         return Ends{[sender](int v) { sender->send(v); },
                     [receiver](std::chrono::milliseconds limit) { return receiver->recv_within(limit); },
                     [receiver]() -> std::optional<int> {
                       asio::io_context io;
                       auto left = asio::co_spawn(io, receiver->recv(), asio::use_future);
                       io.run();
                       return left.get();
                     }};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The receive must be in place before its limit passes; a limit that ran
    // out while it was started (a busy machine) is tried again longer.
    for (std::chrono::milliseconds limit{20};; limit *= 2) {
      Ends ends = c.make();
      asio::io_context io;
      std::optional<std::optional<std::optional<int>>> got;
      asio::co_spawn(
          io, [&]() -> asio::awaitable<void> { got = co_await ends.wait(limit); }, [](std::exception_ptr) {});
      io.poll();
      if (got) {
        ASSERT_LT(limit, std::chrono::minutes(1));
        continue;
      }
      // Past the limit while nothing runs the receiver; then the thread
      // takes up the expired limit, and before it runs the limit's handler
      // the item is handed over from a plain thread, which queues the
      // receiver's wake-up behind that handler: the receiver takes the item
      // after the limit was seen to pass.
      std::this_thread::sleep_for(limit * 2);
      asio::post(io, [&] { std::thread([&] { ends.give(7); }).join(); });
      io.run();
      ASSERT_TRUE(got);
      if (*got == std::nullopt) {
        EXPECT_EQ(ends.left(), std::optional<int>(7)) << "the item was taken and given to nobody";
      } else {
        EXPECT_EQ(**got, std::optional<int>(7));
      }
      break;
    }
  }
}

TEST(Channel, AnUnboundedChannelNeverFills) {
  auto [tx, rx] = make_channel<int>(kUnbounded);
  for (int i = 0; i < 10'000; ++i) ASSERT_EQ(tx.try_send(i), TrySend::Sent) << i;
  rx.close();
  int late = 0;
  EXPECT_EQ(tx.try_send(late), TrySend::Closed);
}

// A wake-up may resume the waiter at once on the waker's thread. The waiter
// must not run as the task that woke it.
TEST(Channel, AWokenWaiterDoesNotTakeItsWakersIdentity) {
  asio::thread_pool pool(2);
  auto [tx, rx] = make_channel<int>(1);
  auto seen = asio::co_spawn(
      asio::make_strand(pool),
      [rx = std::move(rx)]() mutable -> asio::awaitable<const void*> {
        co_await rx.recv();
        co_return task_identity();
      },
      asio::use_future);
  const int waker = 0;
  asio::co_spawn(
      asio::make_strand(pool),
      [&waker, tx = std::move(tx)]() mutable -> asio::awaitable<void> {
        // Let the waiter reach its wait, so the item wakes it.
        asio::steady_timer pause(co_await asio::this_coro::executor, 20ms);
        co_await pause.async_wait(asio::use_awaitable);
        TaskIdentityScope as_waker(&waker);
        int item = 1;
        tx.try_send(item);
      },
      asio::detached);
  ASSERT_EQ(seen.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(seen.get(), nullptr);
}

// A plain thread sends into a task and receives from tasks. Capacity 2 makes
// the thread wait for room often; the receiving task checks that the thread
// never runs past that bound.
TEST(Channel, PlainThreadsSendAndReceiveBesideTasks) {
  constexpr int kItems = 5'000;
  constexpr std::size_t kCapacity = 2;
  asio::thread_pool pool(2);

  auto state = std::make_shared<ChannelState<int>>(kCapacity);
  std::thread producer([tx = Sender<int>(state)]() mutable {
    for (int i = 0; i < kItems; ++i)
      if (!tx.blocking_send(i)) return;
  });
  auto consumer = asio::co_spawn(
      pool,
      [state]() -> asio::awaitable<std::string> {
        Receiver<int> rx(state);
        int next = 0;
        while (auto v = co_await rx.recv()) {
          if (*v != next) co_return "out of order at " + std::to_string(next);
          ++next;
          std::lock_guard l(state->m);
          if (state->items.size() > kCapacity) co_return "over capacity";
        }
        co_return next == kItems ? "" : "ended at " + std::to_string(next);
      },
      asio::use_future);
  ASSERT_EQ(consumer.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(consumer.get(), "");
  producer.join();

  // The other way: tasks wait for room that a plain thread makes.
  constexpr int kTasks = 4;
  auto [tx, rx] = make_channel<int>(1);
  for (int t = 0; t < kTasks; ++t)
    asio::co_spawn(
        pool,
        [tx]() mutable -> asio::awaitable<void> {
          for (int i = 0; i < kItems / kTasks; ++i) co_await tx.send(i);
        },
        asio::detached);
  tx.reset();
  int received = 0;
  while (rx.blocking_recv()) ++received;
  EXPECT_EQ(received, kItems / kTasks * kTasks);
}

// A thread blocked on a channel is released by the other side going away,
// whether it went before or during the wait.
TEST(Channel, APlainThreadIsReleasedWhenTheOtherSideGoes) {
  for (bool early : {true, false}) {
    auto [tx, rx] = make_channel<int>(1);
    int filler = 0;
    ASSERT_EQ(tx.try_send(filler), TrySend::Sent);
    auto sent = std::async(std::launch::async, [&tx] { return tx.blocking_send(1); });
    if (!early) std::this_thread::sleep_for(10ms);  // most often the sender waits by now
    rx.close();
    ASSERT_EQ(sent.wait_for(10s), std::future_status::ready) << early;
    EXPECT_FALSE(sent.get()) << early;
  }
  for (bool early : {true, false}) {
    auto [tx, rx] = make_channel<int>(1);
    auto got = std::async(std::launch::async, [&rx] { return rx.blocking_recv(); });
    if (!early) std::this_thread::sleep_for(10ms);
    tx.reset();
    ASSERT_EQ(got.wait_for(10s), std::future_status::ready) << early;
    EXPECT_EQ(got.get(), std::nullopt) << early;
  }
}

// A slot hands over its one value, or none when the sender goes without
// one, whether the sender acts before or while the receiver waits.
TEST(Slot, HandsOverOneValueOrNone) {
  struct Case {
    std::string name;
    bool sender_acts_first;
    std::optional<int> sent;  // none: the sender is dropped
  };
  const Case cases[] = {
      {"value, then wait", true, 7},
      {"wait, then value", false, 7},
      {"sender dropped, then wait", true, std::nullopt},
      {"wait, then sender dropped", false, std::nullopt},
  };
  asio::thread_pool pool(2);
  for (const auto& c : cases) {
    auto [tx, rx] = make_slot<int>();
    auto act = [&, tx = std::move(tx)]() mutable {
      if (c.sent) tx.send(*c.sent);
      tx.reset();
    };
    if (c.sender_acts_first) act();
    Tally waiting;
    auto got = asio::co_spawn(
        pool,
        [](SlotReceiver<int> rx, Tally& waiting) -> asio::awaitable<std::optional<int>> {
          waiting.add();
          co_return co_await rx.recv();
        }(std::move(rx), waiting),
        asio::use_future);
    // The receiver may or may not have suspended yet: both orders must hold.
    ASSERT_TRUE(waiting.reach(1));
    if (!c.sender_acts_first) act();
    ASSERT_EQ(got.wait_for(10s), std::future_status::ready) << c.name;
    EXPECT_EQ(got.get(), c.sent) << c.name;
  }
}

// A receiver that stops waiting leaves nothing of its wait in the slot, and
// a value that comes after it is dropped, not kept for a receiver that is
// gone.
TEST(Slot, ACancelledWaitFreesTheSlot) {
  asio::io_context io;
  auto state = std::make_shared<SlotState<std::shared_ptr<int>>>();
  SlotSender<std::shared_ptr<int>> tx(state);
  asio::cancellation_signal cancel;
  std::exception_ptr ended;
  asio::co_spawn(
      io,
      [](SlotReceiver<std::shared_ptr<int>> rx) -> asio::awaitable<void> {
        co_await rx.recv();
      }(SlotReceiver<std::shared_ptr<int>>(state)),
      asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) { ended = e; }));
  io.poll();
  {
    std::lock_guard l(state->m);
    EXPECT_TRUE(state->waiter);
  }
  cancel.emit(asio::cancellation_type::terminal);
  io.poll();
  ASSERT_TRUE(ended);
  EXPECT_THROW(std::rethrow_exception(ended), boost::system::system_error);
  {
    std::lock_guard l(state->m);
    EXPECT_FALSE(state->waiter);
    EXPECT_FALSE(state->receiver_alive);
  }
  auto late = std::make_shared<int>(1);
  std::weak_ptr<int> weak_late = late;
  tx.send(std::move(late));
  EXPECT_TRUE(weak_late.expired());
}

// A sender learns that its receiver went away, whether the receiver goes
// before or while it waits; a receiver that takes the value first does not
// count as gone until it is dropped.
TEST(Slot, SenderSeesItsReceiverGo) {
  struct Case {
    std::string name;
    bool receiver_goes_first;
  };
  const Case cases[] = {{"receiver gone, then wait", true}, {"wait, then receiver gone", false}};
  asio::thread_pool pool(2);
  for (const auto& c : cases) {
    auto [tx, rx] = make_slot<int>();
    std::optional<SlotReceiver<int>> held(std::move(rx));
    EXPECT_FALSE(tx.closed()) << c.name;
    if (c.receiver_goes_first) held.reset();
    Tally waiting;
    auto done = asio::co_spawn(
        pool,
        [](SlotSender<int>& tx, Tally& waiting) -> asio::awaitable<void> {
          waiting.add();
          co_await tx.wait_closed();
        }(tx, waiting),
        asio::use_future);
    ASSERT_TRUE(waiting.reach(1));
    if (!c.receiver_goes_first) held.reset();
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready) << c.name;
    done.get();
    EXPECT_TRUE(tx.closed()) << c.name;
  }
}

// A sender that stops waiting for its receiver to go leaves nothing of its
// wait in the slot, and the value still reaches the receiver.
TEST(Slot, ACancelledCloseWaitFreesTheSlot) {
  asio::io_context io;
  auto state = std::make_shared<SlotState<int>>();
  SlotSender<int> tx(state);
  SlotReceiver<int> rx(state);
  asio::cancellation_signal cancel;
  std::exception_ptr ended;
  asio::co_spawn(
      io, [](SlotSender<int>& tx) -> asio::awaitable<void> { co_await tx.wait_closed(); }(tx),
      asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) { ended = e; }));
  io.poll();
  {
    std::lock_guard l(state->m);
    EXPECT_TRUE(state->closer);
  }
  cancel.emit(asio::cancellation_type::terminal);
  io.restart();
  io.poll();
  ASSERT_TRUE(ended);
  EXPECT_THROW(std::rethrow_exception(ended), boost::system::system_error);
  {
    std::lock_guard l(state->m);
    EXPECT_FALSE(state->closer);
  }
  tx.send(3);
  auto got = asio::co_spawn(io, rx.recv(), asio::use_future);
  io.restart();
  io.poll();
  ASSERT_EQ(got.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(got.get(), 3);
}

// A runtime that goes away while a task waits on a slot it owns frees the
// task and the slot, as it does for channels.
TEST(Slot, RuntimeShutdownFreesItsWaiter) {
  auto state = std::make_shared<SlotState<int>>();
  std::weak_ptr<SlotState<int>> weak_state = state;
  {
    asio::io_context io;
    asio::co_spawn(
        io,
        [](std::shared_ptr<SlotState<int>> s) -> asio::awaitable<void> {
          SlotSender<int> tx(s);
          SlotReceiver<int> rx(std::move(s));
          co_await rx.recv();
        }(std::move(state)),
        asio::detached);
    io.poll();
  }
  EXPECT_TRUE(weak_state.expired());
}

// Plain threads hand values to a task whose waits give up at about the same
// moment (a limit of 0 or 1 ms), and the task's runtime goes away as soon
// as the task has started them: a hand-over still running then must keep
// the runtime until it is done with it, since waking a task touches the
// runtime's queue, its count of work and its strands.
asio::awaitable<void> wait_within(std::vector<SlotReceiver<int>> slots, std::vector<Receiver<int>> channels,
                                  std::shared_ptr<std::latch> gate, std::chrono::milliseconds limit) {
  gate->count_down();  // every thread starts at once
  for (std::size_t i = 0; i < slots.size(); ++i) {
    co_await within(slots[i].recv(), limit);
    co_await within(channels[i].recv(), limit);
  }
}

TEST(Slot, APlainThreadsHandOverNeverOutlivesTheRuntimeItWakes) {
  using Give = std::function<void(SlotSender<int>&, Sender<int>&)>;
  struct HandOver {
    const char* name;
    Give give;
  };
  const HandOver hand_overs[] = {
      {"a slot's value", [](SlotSender<int>& tx, Sender<int>&) { tx.send(7); }},
      {"a slot left empty", [](SlotSender<int>& tx, Sender<int>&) { tx.reset(); }},
      {"a channel's item", [](SlotSender<int>&, Sender<int>& tx) { tx.blocking_send(7); }},
      {"a channel's last sender gone", [](SlotSender<int>&, Sender<int>& tx) { tx.reset(); }},
  };
  constexpr int kRounds = 200;
  constexpr int kThreads = 8;
  for (const auto& h : hand_overs) {
    SCOPED_TRACE(h.name);
    auto ended = std::make_shared<Tally>();
    for (int round = 0; round < kRounds; ++round) {
      asio::thread_pool pool(2);
      auto gate = std::make_shared<std::latch>(1);
      std::vector<SlotReceiver<int>> slots;
      std::vector<Receiver<int>> channels;
      for (int i = 0; i < kThreads; ++i) {
        auto [slot_tx, slot_rx] = make_slot<int>();
        auto [channel_tx, channel_rx] = make_channel<int>(1);
        slots.push_back(std::move(slot_rx));
        channels.push_back(std::move(channel_rx));
        std::thread([slot_tx = std::move(slot_tx), channel_tx = std::move(channel_tx), gate, ended,
                     give = h.give]() mutable {
          gate->wait();
          give(slot_tx, channel_tx);
          slot_tx.reset();
          channel_tx.reset();
          ended->add();
        }).detach();
      }
      asio::co_spawn(
          pool,
          wait_within(std::move(slots), std::move(channels), gate, std::chrono::milliseconds(round % 2)),
          asio::detached);
      gate->wait();
    }
    ASSERT_TRUE(ended->reach(kRounds * kThreads));
  }
}
}  // namespace
}  // namespace tavik::async
