#include "rpc/queue.hpp"

// The channels as the connection uses them: with the caller identity its
// executors carry, and under a client that goes away mid-load. The channels
// on their own are tested with the async toolkit.

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "rpc/caller_executor.hpp"
#include "rpc/client.hpp"
#include "rpc/service.hpp"
#include "support/tally.hpp"

namespace tavik::rpc {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::Tally;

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
