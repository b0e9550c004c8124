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
#include <type_traits>
#include <utility>
#include <variant>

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

// Spawns `task` on the relay's strand with the relay as its cancellation,
// links the waiting task's own cancellation to it, and waits.
template <class T>
boost::asio::awaitable<T> spawn_relayed(boost::asio::awaitable<T> task, std::shared_ptr<CancelRelay> relay) {
  auto state = co_await boost::asio::this_coro::cancellation_state;
  if (state.slot().is_connected())
    state.slot().assign([relay](boost::asio::cancellation_type type) { relay->cancel(type); });
  auto strand = relay->strand;
  co_return co_await boost::asio::co_spawn(
      std::move(strand), relayed_body(relay, std::move(task)),
      boost::asio::bind_cancellation_slot(relay->signal.slot(), boost::asio::use_awaitable));
}

// A task's value in a race; a task without one gives std::monostate.
template <class T>
using Outcome = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// Racing tasks and their waiter: the first task to end decides and cancels
// the others; the waiter resumes once all have ended. Held by the tasks'
// completions only, so that tasks dropped unfinished (their context
// destroyed) drop the waiter with them.
template <class Handler, class... Ts>
struct Race {
  using Result = std::variant<Outcome<Ts>...>;

  template <class Executor>
  Race(Handler h, const Executor& ex) : waiter(std::move(h)) {
    for (auto& relay : relays) relay = make_relay(ex);
  }

  std::array<std::shared_ptr<CancelRelay>, sizeof...(Ts)> relays;
  std::mutex mutex;  // guards the fields below; never held while cancelling or resuming
  Handler waiter;
  std::size_t running = sizeof...(Ts);
  bool decided = false;
  std::optional<Result> value;  // the winner's
  std::exception_ptr error;     // the winner's

  void cancel(boost::asio::cancellation_type type) {
    for (auto& relay : relays) relay->cancel(type);
  }

  // Runs on the tasks' executor as task `I` has ended, with its exception
  // or its value (none for a task without one).
  template <std::size_t I, class... V>
  void ended(std::exception_ptr failure, V&&... outcome) {
    bool won = false;
    bool last = false;
    {
      std::lock_guard lock(mutex);
      if (!decided) {
        decided = won = true;
        if (failure)
          error = failure;
        else
          value.emplace(std::in_place_index<I>, std::forward<V>(outcome)...);
      }
      last = --running == 0;
    }
    if (won) {
      for (std::size_t other = 0; other < relays.size(); ++other)
        if (other != I) relays[other]->cancel(boost::asio::cancellation_type::all);
    }
    if (!last) return;
    // Posted on the waiter's executor: it must not run on inside the
    // spawn's last step.
    auto where = boost::asio::get_associated_executor(waiter);
    boost::asio::post(where, [waiter = std::move(waiter), error = error, value = std::move(value)]() mutable {
      std::move(waiter)(error, std::move(value));
    });
  }
};

template <std::size_t I, class T, class Race>
void spawn_racer(boost::asio::awaitable<T> task, std::shared_ptr<Race> race) {
  auto relay = race->relays[I];
  boost::asio::co_spawn(relay->strand, relayed_body(relay, std::move(task)),
                        boost::asio::bind_cancellation_slot(
                            relay->signal.slot(), [race](std::exception_ptr failure, auto&&... outcome) {
                              race->template ended<I>(failure, std::forward<decltype(outcome)>(outcome)...);
                            }));
}

template <class Race, std::size_t... I, class... Ts>
void spawn_racers(const std::shared_ptr<Race>& race, std::index_sequence<I...>,
                  boost::asio::awaitable<Ts>... tasks) {
  (spawn_racer<I>(std::move(tasks), race), ...);
}

}  // namespace detail

template <class T, class Executor>
boost::asio::awaitable<T> run_on(Executor ex, boost::asio::awaitable<T> task) {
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
  auto ex = co_await boost::asio::this_coro::executor;
  auto relay = detail::make_relay(ex);
  auto expired = std::make_shared<std::atomic<bool>>(false);
  boost::asio::steady_timer timer(ex, limit);
  timer.async_wait([relay, expired](boost::system::error_code ec) {
    if (ec) return;
    expired->store(true);
    relay->cancel(boost::asio::cancellation_type::all);
  });
  std::optional<T> value;
  std::exception_ptr error;
  try {
    value.emplace(co_await detail::spawn_relayed(std::move(task), relay));
  } catch (...) {
    error = std::current_exception();
  }
  timer.cancel();
  if (expired->load()) co_return std::nullopt;
  if (error) std::rethrow_exception(error);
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
  using Result = std::variant<detail::Outcome<Ts>...>;
  auto ex = co_await boost::asio::this_coro::executor;
  // A waiter cancelled already and not throwing for it passes the
  // cancellation on to every task at its start.
  const boost::asio::cancellation_state state = co_await boost::asio::this_coro::cancellation_state;
  const boost::asio::cancellation_type early = state.cancelled();
  auto start = [ex, early](auto waiter, boost::asio::awaitable<Ts>... tasks) {
    using Race = detail::Race<decltype(waiter), Ts...>;
    auto slot = boost::asio::get_associated_cancellation_slot(waiter);
    auto race = std::make_shared<Race>(std::move(waiter), ex);
    if (early != boost::asio::cancellation_type::none) race->cancel(early);
    if (slot.is_connected()) {
      // Weak: the waiter (and its slot) belongs to the race, not the other
      // way round.
      slot.assign([weak = std::weak_ptr<Race>(race)](boost::asio::cancellation_type type) {
        if (auto race = weak.lock()) race->cancel(type);
      });
    }
    detail::spawn_racers(race, std::index_sequence_for<Ts...>{}, std::move(tasks)...);
  };
  auto won = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                  void(std::exception_ptr, std::optional<Result>)>(
      std::move(start), boost::asio::use_awaitable, std::move(tasks)...);
  co_return std::move(*won);
}

}  // namespace tavik::async
