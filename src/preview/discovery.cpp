#include "preview/discovery.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <atomic>

#include "async/run_on.hpp"

namespace tavik::preview {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::size_t kReplyPrefix = 12;

asio::awaitable<bool> probe_unbounded(tcp::socket& socket, tcp::endpoint address) {
  auto [connect_ec] = co_await socket.async_connect(address, asio::as_tuple(asio::use_awaitable));
  if (connect_ec) co_return false;
  std::string request = probe_request(address.port());
  auto [write_ec, written] = co_await asio::async_write(socket, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
  if (write_ec) co_return false;
  std::array<char, kReplyPrefix> reply{};
  auto [read_ec, got] = co_await asio::async_read(socket, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
  if (read_ec || got != kReplyPrefix) co_return false;
  co_return is_http_status_prefix(std::string_view(reply.data(), reply.size()));
}

}  // namespace

std::string probe_request(std::uint16_t port) {
  return "HEAD / HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
}

bool is_http_status_prefix(std::string_view reply) {
  if (reply.size() < kReplyPrefix) return false;
  if (reply.substr(0, 8) != "HTTP/1.0" && reply.substr(0, 8) != "HTTP/1.1") return false;
  if (reply[8] != ' ') return false;
  int code = 0;
  for (char c : reply.substr(9, 3)) {
    if (c < '0' || c > '9') return false;
    code = code * 10 + (c - '0');
  }
  return code >= 100 && code <= 599;
}

asio::awaitable<bool> probe_http(tcp::endpoint address) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket socket(ex);
  asio::steady_timer deadline(ex, kProbeDeadline);
  auto outcome = co_await async::first_of(probe_unbounded(socket, address),
                                          deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
  // The rest of the reply is never read: the socket closes with this frame.
  if (outcome.index() == 0) co_return std::get<0>(outcome);
  co_return false;
}

struct ProbeStream::Shared {
  explicit Shared(asio::any_io_executor ex) : executor(ex), done(ex, 4096) {}
  asio::any_io_executor executor;
  asio::experimental::concurrent_channel<void(boost::system::error_code, std::pair<Listener, bool>)> done;
  std::atomic<std::size_t> in_flight{0};
};

ProbeStream::ProbeStream(asio::any_io_executor ex) : shared_(std::make_shared<Shared>(std::move(ex))) {}

ProbeStream::~ProbeStream() { shared_->done.close(); }

void ProbeStream::push(Listener candidate) {
  ++shared_->in_flight;
  asio::co_spawn(
      shared_->executor,
      [shared = shared_, candidate]() -> asio::awaitable<void> {
        bool answered = co_await probe_http(candidate.address);
        co_await shared->done.async_send(boost::system::error_code(), std::pair(candidate, answered),
                                         asio::as_tuple(asio::use_awaitable));
      },
      asio::detached);
}

std::size_t ProbeStream::in_flight() const { return shared_->in_flight.load(); }

asio::awaitable<std::optional<std::pair<Listener, bool>>> ProbeStream::next() {
  if (shared_->in_flight.load() == 0) co_return std::nullopt;
  auto [ec, item] = co_await shared_->done.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::nullopt;
  --shared_->in_flight;
  co_return item;
}

}  // namespace tavik::preview
