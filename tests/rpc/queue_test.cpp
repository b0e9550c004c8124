#include "rpc/queue.hpp"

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
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "rpc/caller_executor.hpp"
#include "rpc/client.hpp"
#include "rpc/service.hpp"

namespace tavik::rpc {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using detail::QueueState;
using detail::Receiver;
using detail::Sender;

// Counts events from any thread; a test waits for a number of them, never
// longer than a generous limit.
class Tally {
 public:
  void add() {
    std::lock_guard l(m_);
    ++n_;
    cv_.notify_all();
  }
  bool reach(int n) {
    std::unique_lock l(m_);
    return cv_.wait_for(l, 10s, [&] { return n_ >= n; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int n_ = 0;
};

// A task that owns both ends of a queue (as a connection's tasks do) and
// waits on it; nothing but its runtime can end the wait.
asio::awaitable<void> wait_on_own_queue(std::shared_ptr<QueueState<int>> state, bool as_sender,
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

struct Runtime {
  std::string name;
  // Runs `task` until it is suspended, then destroys the runtime.
  std::function<void(asio::awaitable<void> task, Tally& waiting)> run_then_destroy;
};

TEST(RpcQueue, RuntimeShutdownFreesItsWaiters) {
  const Runtime runtimes[] = {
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
      auto state = std::make_shared<QueueState<int>>(1);
      auto alive = std::make_shared<int>(0);
      std::weak_ptr<QueueState<int>> weak_state = state;
      std::weak_ptr<int> weak_alive = alive;
      Tally waiting;
      rt.run_then_destroy(wait_on_own_queue(std::move(state), as_sender, std::move(alive), waiting), waiting);
      EXPECT_TRUE(weak_alive.expired()) << rt.name << (as_sender ? ", sender" : ", receiver");
      EXPECT_TRUE(weak_state.expired()) << rt.name << (as_sender ? ", sender" : ", receiver");
    }
  }
}

// A reply slot hands over its one value, or none when the sender goes
// without one, whether the sender acts before or while the receiver waits.
TEST(RpcSlot, HandsOverOneValueOrNone) {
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
    auto [tx, rx] = detail::make_slot<int>();
    auto act = [&, tx = std::move(tx)]() mutable {
      if (c.sent) tx.send(*c.sent);
      tx.reset();
    };
    if (c.sender_acts_first) act();
    Tally waiting;
    auto got = asio::co_spawn(
        pool,
        [](detail::SlotReceiver<int> rx, Tally& waiting) -> asio::awaitable<std::optional<int>> {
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

// A call that stops waiting leaves nothing of its wait in the slot, and a
// value that comes after it is dropped, not kept for a receiver that is gone.
TEST(RpcSlot, ACancelledWaitFreesTheSlot) {
  asio::io_context io;
  auto state = std::make_shared<detail::SlotState<std::shared_ptr<int>>>();
  detail::SlotSender<std::shared_ptr<int>> tx(state);
  asio::cancellation_signal cancel;
  std::exception_ptr ended;
  asio::co_spawn(
      io,
      [](detail::SlotReceiver<std::shared_ptr<int>> rx) -> asio::awaitable<void> { co_await rx.recv(); }(
          detail::SlotReceiver<std::shared_ptr<int>>(state)),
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

// A runtime that goes away while a task waits on a slot it owns frees the
// task and the slot, as it does for queues.
TEST(RpcSlot, RuntimeShutdownFreesItsWaiter) {
  auto state = std::make_shared<detail::SlotState<int>>();
  std::weak_ptr<detail::SlotState<int>> weak_state = state;
  {
    asio::io_context io;
    asio::co_spawn(
        io,
        [](std::shared_ptr<detail::SlotState<int>> s) -> asio::awaitable<void> {
          detail::SlotSender<int> tx(s);
          detail::SlotReceiver<int> rx(std::move(s));
          co_await rx.recv();
        }(std::move(state)),
        asio::detached);
    io.poll();
  }
  EXPECT_TRUE(weak_state.expired());
}

// Both sides wait often (capacity 1) and are woken from the other's thread.
TEST(RpcQueue, ItemsCrossThreadsInOrderWhileBothSidesWait) {
  constexpr int kItems = 20'000;
  asio::thread_pool pool(4);
  auto [tx, rx] = detail::make_queue<int>(1);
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

// A wake-up may resume the waiter at once on the waker's thread. The waiter
// still runs as its own caller, never as the one that woke it.
TEST(RpcQueue, AWokenWaiterKeepsItsOwnCaller) {
  asio::thread_pool pool(2);
  struct Case {
    std::optional<Caller> waiter;
    std::string want;
  };
  const Case cases[] = {{std::nullopt, "person"}, {Caller::agent("b"), "agent:b"}};
  for (const auto& c : cases) {
    auto [tx, rx] = detail::make_queue<int>(1);
    asio::any_io_executor waiter_ex = asio::make_strand(pool);
    if (c.waiter) waiter_ex = detail::with_caller(waiter_ex, *c.waiter);
    auto seen = asio::co_spawn(
        waiter_ex,
        [rx = std::move(rx)]() mutable -> asio::awaitable<std::string> {
          co_await rx.recv();
          Caller who = caller();
          co_return who.is_person() ? std::string("person") : "agent:" + who.agent()->chat.value_or("-");
        },
        asio::use_future);
    asio::co_spawn(
        detail::with_caller(asio::make_strand(pool), Caller::agent("a")),
        [tx = std::move(tx)]() mutable -> asio::awaitable<void> {
          // Let the waiter reach its wait, so the item wakes it.
          asio::steady_timer pause(co_await asio::this_coro::executor, 20ms);
          co_await pause.async_wait(asio::use_awaitable);
          co_await tx.send(1);
        },
        asio::detached);
    ASSERT_EQ(seen.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(seen.get(), c.want);
  }
}

// Calls that never answer and a stream nobody reads: every task of the
// connection ends up waiting on one of its queues.
class StuckService : public RpcService {
 public:
  Tally hanging;
  Tally produced;

  Task<HandleResult> handle(std::string method, json::Value) override {
    if (method == "Hang") {
      auto [tx, rx] = detail::make_queue<int>(1);
      hanging.add();
      co_await rx.recv();
      co_return RpcReply::single(json::Value());
    }
    co_return RpcReply::stream(std::make_unique<Numbers>(produced));
  }

 private:
  class Numbers : public ItemStream {
   public:
    explicit Numbers(Tally& produced) : produced_(produced) {}
    Task<std::optional<json::Value>> next() override {
      produced_.add();
      co_return json::to_value(std::string(64, 'n'));
    }

   private:
    Tally& produced_;
  };
};

TEST(RpcQueue, DroppingAMemoryClientUnderLoadFreesTheConnection) {
  constexpr int kCalls = 32;
  std::weak_ptr<StuckService> weak_service;
  {
    asio::thread_pool pool(3);
    auto service = std::make_shared<StuckService>();
    weak_service = service;
    auto client = std::make_shared<RpcClient>(memory_client(pool.get_executor(), service));
    for (int i = 0; i < kCalls; ++i)
      asio::co_spawn(
          pool, [client]() -> Task<void> { co_await client->call("Hang", json::Value()); }, asio::detached);
    // The subscriber keeps its stream open and never reads it, so the server
    // and the client's reader both block on full queues.
    asio::co_spawn(
        pool,
        [client]() -> Task<void> {
          auto sub = co_await client->subscribe("Numbers", json::Value());
          auto never = detail::make_queue<int>(1);
          co_await never.second.recv();
        },
        asio::detached);
    ASSERT_TRUE(service->hanging.reach(kCalls));
    ASSERT_TRUE(service->produced.reach(2 * static_cast<int>(detail::kQueueCapacity)));
    service.reset();
    client.reset();
  }
  EXPECT_TRUE(weak_service.expired());
}

}  // namespace
}  // namespace tavik::rpc
