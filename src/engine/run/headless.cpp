/*
 * Passes shutdown requests from any thread to one waiting coroutine through a small buffered
 * channel.
 */
#include "engine/run/headless.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>


namespace tavik::engine {
namespace asio = boost::asio;

namespace {

constexpr auto kStopDelay = std::chrono::milliseconds(500);

class ChannelShutdownRequests : public ShutdownRequests {
 public:
  // Up to 16 requests are buffered, so one sent before receive() is called is kept for it.
  explicit ChannelShutdownRequests(asio::any_io_executor ex) : channel_(ex, 16) {}

  void send() override {
    // One pending request is as good as many: a full channel drops the send.
    channel_.try_send(boost::system::error_code());
  }
  void close() override { channel_.close(); }
  rpc::Task<bool> receive() override {
    auto [ec] = co_await channel_.async_receive(asio::as_tuple(asio::use_awaitable));
    // A request carries an empty error code and gives true. An error, such as the channel closing,
    // arrives as a value instead of an exception and gives false.
    co_return !ec;
  }

 private:
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

}  // namespace

rpc::Task<void> stop_later(std::shared_ptr<ShutdownRequests> shutdown) {
  asio::steady_timer timer(co_await asio::this_coro::executor, kStopDelay);
  // The wait's result is ignored: a timer that ends early brings the request forward instead of
  // losing it.
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  shutdown->send();
}

std::shared_ptr<ShutdownRequests> ShutdownRequests::create(asio::any_io_executor ex) {
  return std::make_shared<ChannelShutdownRequests>(std::move(ex));
}

}  // namespace tavik::engine
