#include "async/run_on.hpp"

#include "async/channel.hpp"

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <future>
#include <optional>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <variant>

namespace tavik::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using Strand = asio::strand<asio::thread_pool::executor_type>;

// The tasks take what they use as parameters: a coroutine lambda's
// captures die with the lambda, before the task ends.
asio::awaitable<int> seven() { co_return 7; }

asio::awaitable<int> a_minute(Strand there) {
  asio::steady_timer timer(there, 60s);
  co_await timer.async_wait(asio::use_awaitable);
  co_return 1;
}

asio::awaitable<int> one_hop(Strand there) {
  co_await asio::post(there, asio::use_awaitable);
  co_return 1;
}

// The test's own thread runs the waiters; it never runs out of work, as a
// task's value comes from the pool and a stopped context would not take it.
struct TestThread {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> busy = asio::make_work_guard(io);
};

// A waiter on the test's thread, cancelled there while it waits (its own
// spawn is no subject here). Gives whether the task's value came (true) or
// an error (false).
class Waiter {
 public:
  Waiter(TestThread& thread, asio::awaitable<int> task, Strand there) : io_(thread.io) {
    asio::co_spawn(io_, wait(std::move(task), there, this),
                   asio::bind_cancellation_slot(stop_.slot(), [this](std::exception_ptr error, int) {
                     outcome_ = !error;
                   }));
    settle([this] { return waiting_; });
  }

  void cancel() {
    cancelling_ = true;
    asio::post(io_, [this] {
      stop_.emit(asio::cancellation_type::all);
      cancelling_ = false;
    });
  }

  std::optional<bool> outcome() {
    settle([this] { return outcome_.has_value() && !cancelling_; });
    return outcome_;
  }

 private:
  static asio::awaitable<int> wait(asio::awaitable<int> task, Strand there, Waiter* self) {
    co_await asio::this_coro::throw_if_cancelled(false);
    self->waiting_ = true;
    co_return co_await run_on(there, std::move(task));
  }

  template <class Done>
  void settle(Done done) {
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (!done() && std::chrono::steady_clock::now() < limit) io_.run_one_for(10ms);
  }

  asio::io_context& io_;
  asio::cancellation_signal stop_;
  bool waiting_ = false;
  bool cancelling_ = false;
  std::optional<bool> outcome_;
};

TEST(RunOn, GivesTheTasksValueAndPassesACancellationOn) {
  TestThread thread;
  asio::thread_pool pool(2);
  Strand there = asio::make_strand(pool);

  Waiter value(thread, seven(), there);
  EXPECT_EQ(value.outcome(), true);

  // A task that would wait a minute ends as soon as its waiter is cancelled.
  Waiter long_wait(thread, a_minute(there), there);
  long_wait.cancel();
  EXPECT_EQ(long_wait.outcome(), false);
  pool.join();
}

asio::awaitable<int> within_limit(Strand there, std::chrono::milliseconds limit, bool* none) {
  auto value = co_await within(a_minute(there), limit);
  *none = !value;
  co_return value.value_or(0);
}

TEST(RunOn, WithinALimitGivesNoneAndCancelsTheTask) {
  TestThread thread;
  asio::thread_pool pool(2);
  Strand there = asio::make_strand(pool);
  bool none = false;
  Waiter waiter(thread, within_limit(there, 20ms, &none), there);
  EXPECT_EQ(waiter.outcome(), true);  // within ten seconds: the minute's wait was cancelled
  EXPECT_TRUE(none);

  bool none_for_seven = true;
  auto seven_within = [](bool* none) -> asio::awaitable<int> {
    auto value = co_await within(seven(), 10s);
    *none = !value;
    co_return value.value_or(0);
  };
  Waiter quick(thread, seven_within(&none_for_seven), there);
  EXPECT_EQ(quick.outcome(), true);
  EXPECT_FALSE(none_for_seven);
  pool.join();
}

// A cancellation handed to the task's executor just as the task finishes
// must find nothing to touch and fail nothing. Run many times, so that the
// two meet; the sanitizers tell a touch of freed memory.
TEST(RunOn, ACancellationThatArrivesAsTheTaskEndsIsHarmless) {
  TestThread thread;
  asio::thread_pool pool(2);
  Strand there = asio::make_strand(pool);
  for (int i = 0; i < 2000; ++i) {
    Waiter waiter(thread, one_hop(there), there);
    waiter.cancel();
    ASSERT_TRUE(waiter.outcome().has_value()) << "round " << i;
  }
  pool.join();
}

asio::awaitable<void> a_minute_without_value(Strand there) {
  asio::steady_timer timer(there, 60s);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<int> hops(Strand there, int count) {
  for (int i = 0; i < count; ++i) co_await asio::post(there, asio::use_awaitable);
  co_return count;
}

asio::awaitable<void> hops_without_value(Strand there, int count) {
  for (int i = 0; i < count; ++i) co_await asio::post(there, asio::use_awaitable);
}

asio::awaitable<int> fails() {
  throw std::runtime_error("failed");
  co_return 0;
}

// What a race gave, as the waiter's task sees it.
struct Won {
  std::size_t index = 99;
  int value = 0;
};

template <class... Ts>
asio::awaitable<int> race(Won* won, asio::awaitable<Ts>... tasks) {
  auto first = co_await first_of(std::move(tasks)...);
  won->index = first.index();
  std::visit(
      [won](const auto& value) {
        if constexpr (std::is_same_v<std::decay_t<decltype(value)>, int>) won->value = value;
      },
      first);
  co_return 0;
}

// The first task to end gives the result; the other, a minute's wait, is
// cancelled and waited for (the outcome comes within seconds); a task
// without a value gives std::monostate.
TEST(FirstOf, TheFirstToEndWinsAndTheOtherIsCancelled) {
  TestThread thread;
  asio::thread_pool pool(2);
  Strand there = asio::make_strand(pool);

  Won first;
  Waiter seven_first(thread, race(&first, seven(), a_minute(there)), there);
  EXPECT_EQ(seven_first.outcome(), true);
  EXPECT_EQ(first.index, 0u);
  EXPECT_EQ(first.value, 7);

  Won second;
  Waiter hop_second(thread, race(&second, a_minute(there), hops_without_value(there, 1)), there);
  EXPECT_EQ(hop_second.outcome(), true);
  EXPECT_EQ(second.index, 1u);

  Won third;
  Waiter seven_third(thread, race(&third, a_minute(there), a_minute_without_value(there), seven()), there);
  EXPECT_EQ(seven_third.outcome(), true);
  EXPECT_EQ(third.index, 2u);
  EXPECT_EQ(third.value, 7);

  // The winner's exception is the race's.
  Won failed;
  Waiter failing(thread, race(&failed, fails(), a_minute_without_value(there)), there);
  EXPECT_EQ(failing.outcome(), false);
  EXPECT_EQ(failed.index, 99u);
  pool.join();
}

// The waiter's cancellation reaches every task: minute-long waits end at
// once, the first of them with its cancellation error.
TEST(FirstOf, TheWaitersCancellationReachesEveryTask) {
  TestThread thread;
  asio::thread_pool pool(2);
  Strand there = asio::make_strand(pool);
  Won won;
  Waiter waiter(thread, race(&won, a_minute(there), a_minute_without_value(there), a_minute(there)), there);
  waiter.cancel();
  EXPECT_EQ(waiter.outcome(), false);
  EXPECT_EQ(won.index, 99u);
  pool.join();
}

// Tasks of a few hops each, in every order of length: the loser's
// cancellation meets it at each point of its life, and in every other round
// so does the waiter's. Nothing may fail outside the race or touch freed
// memory (the sanitizers tell).
TEST(FirstOf, ACancellationThatMeetsATasksStartOrEndIsHarmless) {
  TestThread thread;
  asio::thread_pool pool(2);
  Strand there = asio::make_strand(pool);
  Strand elsewhere = asio::make_strand(pool);
  for (int i = 0; i < 2000; ++i) {
    Won won;
    Waiter waiter(thread, race(&won, hops(elsewhere, i % 5), hops_without_value(elsewhere, i / 5 % 5)), there);
    if (i % 2) waiter.cancel();
    const auto outcome = waiter.outcome();
    ASSERT_TRUE(outcome.has_value()) << "round " << i;
    if (*outcome && won.index == 0) {
      ASSERT_EQ(won.value, i % 5) << "round " << i;
    } else if (*outcome) {
      ASSERT_EQ(won.index, 1u) << "round " << i;
    }
  }
  pool.join();
}


// Racers on a pool of several threads, with no strand between them: the
// loser is cancelled from the winner's thread while it may just be starting
// its wait on another. Every round must end, the loser's minute-long wait
// included (a lost cancellation would leave the race waiting for it).
using PoolExecutor = asio::thread_pool::executor_type;

asio::awaitable<int> hops_on_pool(PoolExecutor pool, int count) {
  for (int i = 0; i < count; ++i) co_await asio::post(pool, asio::use_awaitable);
  co_return count;
}

asio::awaitable<int> a_minute_on_pool(PoolExecutor pool, int hops_first) {
  co_await hops_on_pool(pool, hops_first);
  asio::steady_timer timer(pool, 60s);
  co_await timer.async_wait(asio::use_awaitable);
  co_return 1;
}

// Waits until the slot's receiver goes, which the round keeps alive.
asio::awaitable<int> until_closed(PoolExecutor pool, int hops_first, std::shared_ptr<SlotSender<int>> sender) {
  co_await hops_on_pool(pool, hops_first);
  co_await sender->wait_closed();
  co_return 1;
}

asio::awaitable<void> race_on_pool(PoolExecutor pool, int round, std::shared_ptr<std::promise<std::size_t>> done) {
  const int loser_hops = round % 4;
  const int winner_hops = round / 4 % 4;
  if (round % 32 < 16) {
    auto first = co_await first_of(a_minute_on_pool(pool, loser_hops), hops_on_pool(pool, winner_hops));
    done->set_value(first.index());
    co_return;
  }
  auto slot = make_slot<int>();
  auto sender = std::make_shared<SlotSender<int>>(std::move(slot.first));
  auto first = co_await first_of(until_closed(pool, loser_hops, sender), hops_on_pool(pool, winner_hops));
  done->set_value(first.index());
  co_return;
}

asio::awaitable<void> within_on_pool(PoolExecutor pool, int round, std::shared_ptr<std::promise<std::size_t>> done) {
  auto value = co_await within(a_minute_on_pool(pool, round % 4), std::chrono::microseconds(round % 50));
  done->set_value(value ? 1 : 0);
  co_return;
}

TEST(FirstOf, TheLosersCancellationIsNeverLostOnAPoolOfThreads) {
  asio::thread_pool pool(4);
  for (int i = 0; i < 20000; ++i) {
    auto done = std::make_shared<std::promise<std::size_t>>();
    auto ended = done->get_future();
    const bool limited = i % 7 == 6;
    if (limited)
      asio::co_spawn(pool.get_executor(), within_on_pool(pool.get_executor(), i, done), asio::detached);
    else
      asio::co_spawn(pool.get_executor(), race_on_pool(pool.get_executor(), i, done), asio::detached);
    ASSERT_EQ(ended.wait_for(10s), std::future_status::ready) << "round " << i;
    ASSERT_EQ(ended.get(), limited ? 0u : 1u) << "round " << i;
  }
  pool.join();
}

}  // namespace
}  // namespace tavik::async
