#include "async/run_on.hpp"

namespace tavik::async::detail {
namespace asio = boost::asio;

asio::awaitable<void> relayed_body(std::shared_ptr<CancelRelay> relay, asio::awaitable<void> task) {
  relay->start();
  std::exception_ptr error;
  try {
    co_await std::move(task);
  } catch (...) {
    error = std::current_exception();
  }
  relay->finish();
  co_await asio::this_coro::throw_if_cancelled(false);
  if (error) std::rethrow_exception(error);
}

asio::awaitable<void> spawn_relayed(asio::awaitable<void> task, std::shared_ptr<CancelRelay> relay) {
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.slot().is_connected())
    state.slot().assign([relay](asio::cancellation_type type) { relay->cancel(type); });
  auto strand = relay->strand;
  co_await asio::co_spawn(std::move(strand), relayed_body(relay, std::move(task)),
                          asio::bind_cancellation_slot(relay->signal.slot(), asio::use_awaitable));
}

asio::awaitable<bool> ended_within(asio::awaitable<void> task, std::chrono::steady_clock::duration limit) {
  auto ex = co_await asio::this_coro::executor;
  auto relay = make_relay(ex);
  auto expired = std::make_shared<std::atomic<bool>>(false);
  asio::steady_timer timer(ex, limit);
  timer.async_wait([relay, expired](boost::system::error_code ec) {
    if (ec) return;
    expired->store(true);
    relay->cancel(asio::cancellation_type::all);
  });
  std::exception_ptr error;
  try {
    co_await spawn_relayed(std::move(task), relay);
  } catch (...) {
    error = std::current_exception();
  }
  timer.cancel();
  if (expired->load()) co_return false;
  if (error) std::rethrow_exception(error);
  co_return true;
}

namespace {

// Racing tasks and their waiter: the first task to end decides and cancels
// the others; the waiter resumes once all have ended. Held by the tasks'
// completions only, so that tasks dropped unfinished (their context
// destroyed) drop the waiter with them.
template <class Handler>
struct Race {
  Race(Handler h, const asio::any_io_executor& ex, std::size_t count) : waiter(std::move(h)), running(count) {
    relays.reserve(count);
    for (std::size_t i = 0; i < count; ++i) relays.push_back(make_relay(ex));
  }

  std::vector<std::shared_ptr<CancelRelay>> relays;
  std::mutex mutex;  // guards the fields below; never held while cancelling or resuming
  Handler waiter;
  std::size_t running;
  bool decided = false;
  std::optional<std::size_t> winner;
  std::exception_ptr error;  // the winner's

  void cancel(asio::cancellation_type type) {
    for (auto& relay : relays) relay->cancel(type);
  }

  // Runs on the tasks' executor as task `index` has ended, with its
  // exception if it failed.
  void ended(std::size_t index, std::exception_ptr failure) {
    bool won = false;
    bool last = false;
    {
      std::lock_guard lock(mutex);
      if (!decided) {
        decided = won = true;
        if (failure)
          error = failure;
        else
          winner = index;
      }
      last = --running == 0;
    }
    if (won) {
      for (std::size_t other = 0; other < relays.size(); ++other)
        if (other != index) relays[other]->cancel(asio::cancellation_type::all);
    }
    if (!last) return;
    // Posted on the waiter's executor: it must not run on inside the
    // spawn's last step.
    auto where = asio::get_associated_executor(waiter);
    asio::post(where, [waiter = std::move(waiter), error = error, winner = winner]() mutable {
      std::move(waiter)(error, winner);
    });
  }
};

template <class Waiting>
void spawn_racer(std::size_t index, asio::awaitable<void> task, std::shared_ptr<Waiting> race) {
  auto relay = race->relays[index];
  asio::co_spawn(relay->strand, relayed_body(relay, std::move(task)),
                 asio::bind_cancellation_slot(relay->signal.slot(), [race, index](std::exception_ptr failure) {
                   race->ended(index, failure);
                 }));
}

}  // namespace

asio::awaitable<std::size_t> first_ended(std::vector<asio::awaitable<void>> tasks) {
  auto ex = co_await asio::this_coro::executor;
  // A waiter cancelled already and not throwing for it passes the
  // cancellation on to every task at its start.
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  const asio::cancellation_type early = state.cancelled();
  auto start = [ex, early](auto waiter, std::vector<asio::awaitable<void>> tasks) {
    using Waiting = Race<decltype(waiter)>;
    auto slot = asio::get_associated_cancellation_slot(waiter);
    auto race = std::make_shared<Waiting>(std::move(waiter), ex, tasks.size());
    if (early != asio::cancellation_type::none) race->cancel(early);
    if (slot.is_connected()) {
      // Weak: the waiter (and its slot) belongs to the race, not the other
      // way round.
      slot.assign([weak = std::weak_ptr<Waiting>(race)](asio::cancellation_type type) {
        if (auto race = weak.lock()) race->cancel(type);
      });
    }
    for (std::size_t i = 0; i < tasks.size(); ++i) spawn_racer(i, std::move(tasks[i]), race);
  };
  auto won = co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                           void(std::exception_ptr, std::optional<std::size_t>)>(
      std::move(start), asio::use_awaitable, std::move(tasks));
  co_return *won;
}

}  // namespace tavik::async::detail
