#pragma once
// Runs a task on another executor and waits for it, the waiting task's
// cancellation passed on to it:
//
//   auto rows = co_await async::run_on(blocking_pool, read_rows(db));
//   auto item = co_await async::within(stream.next(), 5s);  // none after 5 s
//   auto won = co_await async::first_of(next_frame(), timer.async_wait(use_awaitable));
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
// Each task runs on a strand of its own (a strand of the executor given),
// where its cancellations are emitted too, so that none can be lost to the
// task starting its next wait on another thread.
// Racing tasks with the awaitable operators' `||` spawns them the same
// faulty way; use `first_of`.

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace tavik::async {
namespace detail {

// Carries the waiter's cancellation to the task's body. The task runs on a
// strand of its own, and every cancellation is emitted there: emitted from
// another thread, it could meet the task while it installs the cancellation
// handler of its next wait (a data race on the slot), or come after the
// task looked for a cancellation and before that handler is in place, and
// be lost, leaving the task waiting for good. All fields are touched only
// on the strand.
struct CancelRelay : std::enable_shared_from_this<CancelRelay> {
  explicit CancelRelay(boost::asio::any_io_executor on) : strand(std::move(on)) {}

  boost::asio::any_io_executor strand;
  bool started = false;
  bool finished = false;
  std::optional<boost::asio::cancellation_type> early;
  boost::asio::cancellation_signal signal;

  // From any thread.
  void cancel(boost::asio::cancellation_type type) {
    boost::asio::dispatch(strand, [self = shared_from_this(), type] { self->cancel_here(type); });
  }

  // The rest on the strand.
  void cancel_here(boost::asio::cancellation_type type) {
    if (finished) return;
    if (!started) {
      early = early ? *early | type : type;
      return;
    }
    signal.emit(type);
  }

  void start() {
    started = true;
    if (early) signal.emit(*early);
  }

  void finish() { finished = true; }
};

template <class Executor>
std::shared_ptr<CancelRelay> make_relay(const Executor& ex) {
  return std::make_shared<CancelRelay>(boost::asio::make_strand(ex));
}

// Starts the relay, runs `task` and finishes the relay; a cancellation that
// comes after the task ended fails none of the spawn's last steps. The body
// every relayed spawn runs on the relay's strand.
boost::asio::awaitable<void> relayed_body(std::shared_ptr<CancelRelay> relay, boost::asio::awaitable<void> task);

// Spawns `task` on the relay's strand with the relay as its cancellation,
// links the waiting task's own cancellation to it, and waits.
boost::asio::awaitable<void> spawn_relayed(boost::asio::awaitable<void> task, std::shared_ptr<CancelRelay> relay);

// Whether `task`, run on the waiting task's executor, ended before `limit`
// passed; it is then cancelled and waited for. Its exception is thrown
// only when it ended in time.
boost::asio::awaitable<bool> ended_within(boost::asio::awaitable<void> task, std::chrono::steady_clock::duration limit);

// Races `tasks` on the waiting task's executor: the index of the first to
// end (its exception is thrown); the others are cancelled and waited for.
boost::asio::awaitable<std::size_t> first_ended(std::vector<boost::asio::awaitable<void>> tasks);

// A task's value in a race; a task without one gives std::monostate.
template <class T>
using Outcome = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// `task` as a task without a value that puts the one it gives in `out`.
// The helpers above are compiled once, for tasks without a value; a typed
// helper hands them its task this way, with `out` in its own frame, which
// the completion it waits for holds until the task has ended.
template <class T>
boost::asio::awaitable<void> kept_in(boost::asio::awaitable<T> task, std::optional<Outcome<T>>& out) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    out.emplace();
  } else {
    out.emplace(co_await std::move(task));
  }
}

template <class T>
boost::asio::awaitable<T> spawn_relayed(boost::asio::awaitable<T> task, std::shared_ptr<CancelRelay> relay) {
  std::optional<T> value;
  co_await spawn_relayed(kept_in(std::move(task), value), std::move(relay));
  co_return std::move(*value);
}

// The race of first_of over the tasks kept in a tuple of the waiter's frame.
template <std::size_t... I, class... Ts>
boost::asio::awaitable<std::variant<Outcome<Ts>...>> first_of_kept(std::index_sequence<I...>,
                                                                   boost::asio::awaitable<Ts>... tasks) {
  std::tuple<std::optional<Outcome<Ts>>...> kept;
  std::vector<boost::asio::awaitable<void>> racers;
  racers.reserve(sizeof...(Ts));
  (racers.push_back(kept_in(std::move(tasks), std::get<I>(kept))), ...);
  const std::size_t won = co_await first_ended(std::move(racers));
  std::optional<std::variant<Outcome<Ts>...>> result;
  ((won == I ? (void)result.emplace(std::in_place_index<I>, std::move(*std::get<I>(kept))) : (void)0), ...);
  co_return std::move(*result);
}

}  // namespace detail

template <class T, class Executor>
boost::asio::awaitable<T> run_on(Executor ex, boost::asio::awaitable<T> task) {
  if constexpr (std::is_void_v<T>)
    co_await detail::spawn_relayed(std::move(task), detail::make_relay(ex));
  else
    co_return co_await detail::spawn_relayed(std::move(task), detail::make_relay(ex));
}

// The task's value, or none when `limit` passes first; the task is then
// cancelled and waited for, and a value it still gives is dropped. Runs the
// task on the waiting task's executor. (Rather than racing a timer with
// `||`, whose cancellation of the loser has the faults told above.) A task
// that takes something wants taken_within.
template <class T, class Rep, class Period>
boost::asio::awaitable<std::optional<T>> within(boost::asio::awaitable<T> task,
                                                std::chrono::duration<Rep, Period> limit) {
  std::optional<T> value;
  if (!co_await detail::ended_within(detail::kept_in(std::move(task), value), limit)) co_return std::nullopt;
  co_return std::move(value);
}

// As within, for a task that takes a value (a channel's item, a slot's
// value) and throws when it is cancelled before taking one: a value it
// took is the result even when the limit passed meanwhile. The task may
// take it just as the limit passes, after its cancellation was sent and
// before it came; dropped then, the value would be lost for good. So the
// result is the value, or none with the value left where it was.
template <class T, class Rep, class Period>
boost::asio::awaitable<std::optional<T>> taken_within(boost::asio::awaitable<T> take,
                                                      std::chrono::duration<Rep, Period> limit) {
  auto kept = std::make_shared<std::optional<T>>();
  auto keep = [](boost::asio::awaitable<T> take,
                 std::shared_ptr<std::optional<T>> kept) -> boost::asio::awaitable<bool> {
    kept->emplace(co_await std::move(take));
    co_return true;
  };
  auto waiting = within(keep(std::move(take), kept), limit);
  (void)co_await std::move(waiting);
  co_return std::move(*kept);
}

// Runs the tasks on the waiting task's executor; the first to end gives the
// result (its exception is thrown), the others are cancelled and waited
// for, and what they give is dropped. The waiter's cancellation goes to
// all. A task without a value gives std::monostate:
//
//   auto won = co_await first_of(reply(), timer.async_wait(use_awaitable));
//   if (won.index() == 1) co_return timed_out();
template <class... Ts>
requires(sizeof...(Ts) >= 2) boost::asio::awaitable<std::variant<detail::Outcome<Ts>...>> first_of(
    boost::asio::awaitable<Ts>... tasks) {
  return detail::first_of_kept(std::index_sequence_for<Ts...>{}, std::move(tasks)...);
}

}  // namespace tavik::async
