/*
 * Runs background tasks that can be stopped as a group. Each spawned body races a watcher of the
 * stop flag, and a count of live tasks, kept under the mutex, lets shutdown wait until the last
 * one has ended.
 */
#include "engine/core/task_group.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <exception>
#include <memory>
#include <utility>

#include "async/run_on.hpp"
#include "engine/core/runtime.hpp"

namespace tavik::engine {

namespace asio = boost::asio;

namespace {

// Ends once the group stops its tasks, or is gone.
asio::awaitable<void> until_shutdown(async::WatchReceiver<bool> stop) {
  // Checked before waiting, so a stop sent earlier is not missed.
  while (!*stop.borrow()) {
    const bool more = co_await stop.changed();
    if (!more) co_return;
  }
  co_return;
}

// The body raced against the group's shutdown.
asio::awaitable<void> run_tracked(TaskGroup::Body body, async::WatchReceiver<bool> stop) {
  if (*stop.borrow()) co_return;
  // `body` stays in this coroutine's frame until the race ends, so captures that the task refers
  // to remain alive.
  asio::awaitable<void> task = body();
  asio::awaitable<void> stopped = until_shutdown(std::move(stop));
  co_await async::first_of(std::move(task), std::move(stopped));
  co_return;
}

}  // namespace

std::optional<asio::any_io_executor> TaskGroup::pick() {
  Runtime* rt = Runtime::current();
  std::lock_guard lock(mutex_);
  // Outside a runtime the executors remembered from an earlier call are used.
  if (rt) {
    executor_ = rt->executor();
    blocking_ = rt->blocking_executor();
  }
  return executor_;
}

std::optional<asio::any_io_executor> TaskGroup::blocking_pool() {
  std::lock_guard lock(mutex_);
  return blocking_;
}

void TaskGroup::spawn(Body body) {
  auto ex = pick();
  if (!ex) return;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    // Counted under the same lock as the closed_ check and before the start, so shutdown cannot
    // miss a task that was let in.
    ++live_;
  }
  // The handler holds the group alive until the count is lowered, which requires the group to be
  // owned by a shared_ptr.
  asio::co_spawn(*ex, run_tracked(std::move(body), stop_.subscribe()), [group = shared_from_this()](std::exception_ptr) {
    std::lock_guard lock(group->mutex_);
    --group->live_;
    group->ended_.notify_all();
  });
}

void TaskGroup::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  stop_.send(true);
}

std::size_t TaskGroup::shutdown(std::chrono::milliseconds wait) {
  close();
  std::unique_lock lock(mutex_);
  ended_.wait_for(lock, wait, [&] { return live_ == 0; });
  return live_;
}

asio::awaitable<bool> sleep_unless_stopped(std::chrono::milliseconds delay, async::WatchReceiver<bool>& stop) {
  constexpr auto kStep = std::chrono::milliseconds(200);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto until = std::chrono::steady_clock::now() + delay;
  for (;;) {
    if (*stop.borrow() || stop.is_closed()) co_return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) co_return true;
    // A delay of 500 ms sleeps 200, 200 and 100, checking `stop` before each step.
    timer.expires_after(std::min<std::chrono::steady_clock::duration>(until - now, kStep));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace tavik::engine
