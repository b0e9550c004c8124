#pragma once
// Runs a task on another executor and waits for it, the waiting task's
// cancellation passed on to it:
//
//   auto rows = co_await async::run_on(blocking_pool, read_rows(db));
//   auto item = co_await async::within(stream.next(), 5s);  // none after 5 s
//
// Use this rather than `co_await co_spawn(ex, task, use_awaitable)`. With
// Boost 1.81 that form goes wrong when a cancellation meets the task's start
// or end: the cancellation is posted through a signal that lives in the
// spawned task's state, so a post that runs after the task ended touches
// freed memory; and a task found cancelled before its body starts, or after
// it ends, fails the spawn's own steps outside any handler, which ends the
// process. Here the signal is shared, a cancellation is handed to the task
// only while its body runs (one that comes before is kept for its start, one
// that comes after is dropped), and the spawn's last steps never fail.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace tavik::async {
namespace detail {

// Carries the waiter's cancellation to the task's body.
struct CancelRelay {
  std::mutex mutex;  // guards the fields below; held while emitting
  bool started = false;
  bool finished = false;
  std::optional<boost::asio::cancellation_type> early;
  boost::asio::cancellation_signal signal;

  void cancel(boost::asio::cancellation_type type) {
    std::lock_guard lock(mutex);
    if (finished) return;
    if (!started) {
      early = type;
      return;
    }
    signal.emit(type);
  }

  void start() {
    std::lock_guard lock(mutex);
    started = true;
    if (early) signal.emit(*early);
  }

  void finish() {
    std::lock_guard lock(mutex);
    finished = true;
  }
};

template <class T>
boost::asio::awaitable<T> relayed_body(std::shared_ptr<CancelRelay> relay, boost::asio::awaitable<T> task) {
  relay->start();
  std::exception_ptr error;
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      value.emplace(true);
    } else {
      value.emplace(co_await std::move(task));
    }
  } catch (...) {
    error = std::current_exception();
  }
  relay->finish();
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) co_return std::move(*value);
}

// Spawns `task` on `ex` with `relay` as its cancellation, links the waiting
// task's own cancellation to it, and waits.
template <class T, class Executor>
boost::asio::awaitable<T> spawn_relayed(Executor ex, boost::asio::awaitable<T> task,
                                        std::shared_ptr<CancelRelay> relay) {
  auto state = co_await boost::asio::this_coro::cancellation_state;
  if (state.slot().is_connected()) {
    state.slot().assign([relay, ex](boost::asio::cancellation_type type) {
      boost::asio::dispatch(ex, [relay, type] { relay->cancel(type); });
    });
  }
  co_return co_await boost::asio::co_spawn(
      std::move(ex), relayed_body(relay, std::move(task)),
      boost::asio::bind_cancellation_slot(relay->signal.slot(), boost::asio::use_awaitable));
}

}  // namespace detail

template <class T, class Executor>
boost::asio::awaitable<T> run_on(Executor ex, boost::asio::awaitable<T> task) {
  co_return co_await detail::spawn_relayed(std::move(ex), std::move(task), std::make_shared<detail::CancelRelay>());
}

// The task's value, or none when `limit` passes first; the task is then
// cancelled and waited for, and a value it still gives is dropped. Runs the
// task on the waiting task's executor. (Rather than racing a timer with
// `||`, whose cancellation of the loser has the faults told above.)
template <class T, class Rep, class Period>
boost::asio::awaitable<std::optional<T>> within(boost::asio::awaitable<T> task,
                                                std::chrono::duration<Rep, Period> limit) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto relay = std::make_shared<detail::CancelRelay>();
  auto expired = std::make_shared<std::atomic<bool>>(false);
  boost::asio::steady_timer timer(ex, limit);
  timer.async_wait([relay, expired, ex](boost::system::error_code ec) {
    if (ec) return;
    expired->store(true);
    boost::asio::dispatch(ex, [relay] { relay->cancel(boost::asio::cancellation_type::all); });
  });
  std::optional<T> value;
  std::exception_ptr error;
  try {
    value.emplace(co_await detail::spawn_relayed(ex, std::move(task), relay));
  } catch (...) {
    error = std::current_exception();
  }
  timer.cancel();
  if (expired->load()) co_return std::nullopt;
  if (error) std::rethrow_exception(error);
  co_return std::move(value);
}

}  // namespace tavik::async
