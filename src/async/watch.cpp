#include "async/watch.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/consign.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <thread>
#include <utility>

#include "async/run_on.hpp"
#include "async/teardown.hpp"

namespace tavik::async {
namespace asio = boost::asio;

struct ChangeNotifier::Waiter {
  explicit Waiter(asio::any_io_executor ex) : channel(std::move(ex), 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
  std::atomic<bool> given_up{false};  // set by its GivenUpMark
  // Wake-ups holding it outside their notifier's lock. Its task waits for
  // them to let go before dropping the last hold itself, on its own
  // runtime: a wake-up on a plain thread must never be the one that frees
  // the channel, whose runtime may be gone by then.
  std::atomic<int> in_hand{0};
  // Where it stands in the waiter list of each notifier it joined, one slot
  // per notifier of its wait, each read and written only under that
  // notifier's lock: leaving a list swaps the last waiter into the place,
  // at a cost that does not grow with the waiters (a notifier every chat's
  // task waits on has many).
  struct Place {
    const ChangeNotifier* notifier;
    std::size_t at;
  };
  std::vector<Place> places;
  std::size_t& place_in(const ChangeNotifier* notifier) {
    for (auto& p : places)
      if (p.notifier == notifier) return p.at;
    return places.emplace_back(Place{notifier, 0}).at;  // unreachable: every joined notifier has a slot
  }
};

std::uint64_t ChangeNotifier::version() const {
  std::lock_guard lock(mutex_);
  return version_;
}

bool ChangeNotifier::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

void ChangeNotifier::notify() {
  {
    std::lock_guard lock(mutex_);
    ++version_;
  }
  wake_all();
}

void ChangeNotifier::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  wake_all();
}

void ChangeNotifier::wake_all() {
  std::vector<std::shared_ptr<Waiter>> waiters;
  {
    std::lock_guard lock(mutex_);
    waiters.swap(waiters_);
    for (auto& w : waiters) w->in_hand.fetch_add(1, std::memory_order_relaxed);
  }
  const bool dropping = dropping_work();
  for (auto& w : waiters) {
    // A waiter whose task was cancelled meanwhile just drops the message; one
    // whose wait its runtime gave up must not be sent to at all.
    if (!dropping && !w->given_up.load()) w->channel.try_send(boost::system::error_code());
    Waiter* raw = w.get();
    w.reset();
    raw->in_hand.fetch_sub(1, std::memory_order_release);
  }
}

asio::awaitable<void> ChangeNotifier::wait_past(std::uint64_t seen) {
  const Watched watched[] = {{this, seen}};
  co_await wait_any(watched);
}

asio::awaitable<bool> ChangeNotifier::wait_past_within(std::uint64_t seen, std::chrono::milliseconds limit) {
  auto past = [](ChangeNotifier& changes, std::uint64_t seen) -> asio::awaitable<bool> {
    co_await changes.wait_past(seen);
    co_return true;
  };
  const std::optional<bool> came = co_await within(past(*this, seen), limit);
  co_return came.has_value();
}

asio::awaitable<void> ChangeNotifier::wait_any(std::span<const Watched> watched) {
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  // However the wait ends (a change, cancellation, an early return) the
  // waiter leaves every notifier it joined: a task that waits over and over
  // would otherwise pile waiters up on the quiet ones.
  struct Unregister {
    std::span<const Watched> watched;
    const std::shared_ptr<Waiter>& waiter;
    std::size_t joined = 0;
    ~Unregister() {
      for (std::size_t i = 0; i < joined; ++i) {
        ChangeNotifier& notifier = *watched[i].notifier;
        std::lock_guard lock(notifier.mutex_);
        auto& list = notifier.waiters_;
        // Gone already when a wake-up took the whole list.
        const std::size_t at = waiter->place_in(&notifier);
        if (at >= list.size() || list[at] != waiter) continue;
        if (at + 1 != list.size()) {
          list[at] = std::move(list.back());
          list[at]->place_in(&notifier) = at;
        }
        list.pop_back();
      }
      while (waiter->in_hand.load(std::memory_order_acquire) != 0) std::this_thread::yield();
    }
  } unregister{watched, waiter};
  // Every slot is made before the waiter joins any list: another waiter's
  // leaving reads the notifiers of this one's slots.
  waiter->places.reserve(watched.size());
  for (const auto& w : watched)
    if (std::none_of(waiter->places.begin(), waiter->places.end(),
                     [&](const Waiter::Place& p) { return p.notifier == w.notifier; }))
      waiter->places.push_back({w.notifier, 0});
  for (const auto& w : watched) {
    // Joined under the same lock that bumps the version: a change made after
    // this check is sure to find the waiter.
    std::lock_guard lock(w.notifier->mutex_);
    if (w.notifier->closed_ || w.notifier->version_ > w.seen) co_return;
    auto& list = w.notifier->waiters_;
    std::size_t& at = waiter->place_in(w.notifier);
    // A notifier named twice is joined once.
    if (at >= list.size() || list[at] != waiter) {
      at = list.size();
      list.push_back(waiter);
    }
    ++unregister.joined;
  }
  // Several notifiers may wake it; the channel keeps one message and the
  // others' sends are dropped.
  co_await waiter->channel.async_receive(
      asio::consign(asio::as_tuple(asio::use_awaitable), detail::GivenUpMark(waiter)));
}

}  // namespace tavik::async
