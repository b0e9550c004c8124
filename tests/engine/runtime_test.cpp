// The engine's runtime: two thread pools whose tasks wait on each other.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/run_on.hpp"
#include "engine/core/runtime.hpp"
#include "support/narrowed_cores.hpp"

namespace tavik::engine {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

Task<void> wait_an_hour(std::atomic<bool>* waiting) {
  asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
  waiting->store(true);
  co_await timer.async_wait(asio::use_awaitable);
  co_return;
}

Task<void> wait_on(asio::any_io_executor pool, std::atomic<bool>* waiting) {
  co_await async::run_on(pool, wait_an_hour(waiting));
  co_return;
}

// A task of the worker pool left waiting on a task of the blocking pool
// holds a strand of the blocking pool; ending the runtime drops both
// without touching a pool that is already gone (the sanitizer build sees
// it when it does).
TEST(Runtime, EndingItDropsTasksWaitingAcrossThePools) {
  for (int i = 0; i < 5; ++i) {
    auto rt = Runtime::create(2).value();
    std::atomic<bool> waiting{false};
    asio::co_spawn(rt->executor(), wait_on(rt->blocking_executor(), &waiting), asio::detached);
    asio::co_spawn(rt->blocking_executor(), wait_on(rt->executor(), &waiting), asio::detached);
    for (int tries = 0; tries < 1000 && !waiting.load(); ++tries) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(waiting.load());
    rt.reset();
  }
}

// A runtime sized by default starts as many threads as one sized for the
// cores its process may use (two at least), not one for every core of the
// machine: an engine held to one or two cores of a large machine runs as few
// workers.
TEST(Runtime, ADefaultRuntimeIsSizedByTheCoresItMayUse) {
  for (const std::size_t cores : {1u, 2u}) {
    const auto threads_of = [&](std::size_t workers) {
      std::optional<std::size_t> started;
      const auto ran = tavik::testing::most_threads_while_narrowed(cores, "rt-sized", "-", [&] {
        auto rt = Runtime::create(workers);
        // The pools start their threads before they are built, named as
        // the thread that built them.
        if (rt) started = tavik::testing::threads_named("rt-sized");
      });
      return ran ? started : std::nullopt;
    };
    const auto by_default = threads_of(0);
    if (!by_default) GTEST_SKIP() << "this process may not use " << cores << " cores";
    EXPECT_EQ(by_default, threads_of(std::max<std::size_t>(2, cores))) << cores << " cores";
  }
}

}  // namespace
}  // namespace tavik::engine
