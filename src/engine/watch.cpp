#include "engine/watch.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tavik::engine {
namespace asio = boost::asio;

struct ChangeNotifier::Waiter {
  explicit Waiter(asio::any_io_executor ex) : channel(std::move(ex), 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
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
  }
  // A waiter whose task was cancelled meanwhile just drops the message.
  for (auto& w : waiters) w->channel.try_send(boost::system::error_code());
}

asio::awaitable<void> ChangeNotifier::wait_past(std::uint64_t seen) {
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  {
    // Registered under the same lock that bumps the version: a change made
    // after this check is sure to find the waiter.
    std::lock_guard lock(mutex_);
    if (closed_ || version_ > seen) co_return;
    waiters_.push_back(waiter);
  }
  co_await waiter->channel.async_receive(asio::as_tuple(asio::use_awaitable));
}

}  // namespace tavik::engine
