#include "async/notification.hpp"

#include <boost/asio/consign.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <utility>

#include "async/teardown.hpp"

namespace tavik::async {
namespace asio = boost::asio;

struct WakeNotification::Waiter {
  explicit Waiter(asio::any_io_executor ex) : channel(std::move(ex), 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
  bool signalled = false;  // guarded by the notification's mutex
  std::atomic<bool> given_up{false};  // set by its GivenUpMark
};

void WakeNotification::signal() {
  std::shared_ptr<Waiter> woken;
  {
    std::lock_guard lock(mutex_);
    // A wait its runtime gave up never hears the signal; the next one does.
    while (!waiters_.empty() && waiters_.front()->given_up.load()) waiters_.pop_front();
    if (waiters_.empty()) {
      permit_ = true;
      return;
    }
    woken = std::move(waiters_.front());
    waiters_.pop_front();
    woken->signalled = true;
  }
  if (dropping_work()) return;
  woken->channel.try_send(boost::system::error_code());
}

bool WakeNotification::try_wait() {
  std::lock_guard lock(mutex_);
  return std::exchange(permit_, false);
}

asio::awaitable<void> WakeNotification::wait() {
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(mutex_);
    if (std::exchange(permit_, false)) co_return;
    waiters_.push_back(waiter);
  }
  // Whatever ends the wait other than the signal itself (cancellation, the
  // task being dropped) leaves the queue as if this waiter never came, and
  // a signal it was already given goes to the next waiter.
  struct Leave {
    WakeNotification& self;
    const std::shared_ptr<Waiter>& waiter;
    bool received = false;
    ~Leave() {
      if (received) return;
      bool pass_on = false;
      {
        std::lock_guard lock(self.mutex_);
        pass_on = waiter->signalled;
        if (!pass_on) std::erase(self.waiters_, waiter);
      }
      if (pass_on) self.signal();
    }
  } leave{*this, waiter};
  // A cancelled wait throws, as any cancelled operation of a task does, so
  // that it cannot pass for a wake-up.
  co_await waiter->channel.async_receive(asio::consign(asio::use_awaitable, detail::GivenUpMark(waiter)));
  leave.received = true;
}

}  // namespace tavik::async
