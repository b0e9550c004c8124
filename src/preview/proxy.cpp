#include "preview/proxy.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <cerrno>

namespace tavik::preview {
namespace asio = boost::asio;
using asio::ip::tcp;

void CancellationToken::cancel() {
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lock(mutex_);
    if (cancelled_) return;
    cancelled_ = true;
    callbacks.swap(callbacks_);
  }
  for (auto& c : callbacks) c();
}

bool CancellationToken::cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

void CancellationToken::on_cancel(std::function<void()> callback) {
  {
    std::lock_guard lock(mutex_);
    if (!cancelled_) {
      callbacks_.push_back(std::move(callback));
      return;
    }
  }
  callback();
}

namespace {

// The permits of one proxy, shared by its accept tasks.
struct ConnectionLimit {
  std::atomic<std::size_t> in_use{0};
  bool try_acquire() {
    auto n = in_use.load();
    while (n < kProxyConnectionLimit)
      if (in_use.compare_exchange_weak(n, n + 1)) return true;
    return false;
  }
  void release() { --in_use; }
};

struct AcceptState {
  explicit AcceptState(tcp::acceptor a) : acceptor(std::move(a)) {}
  tcp::acceptor acceptor;
};

asio::awaitable<void> accept_loop(std::shared_ptr<AcceptState> state, std::shared_ptr<const Catalog> catalog,
                                  std::shared_ptr<Connector> connector, std::shared_ptr<CancellationToken> shutdown,
                                  std::shared_ptr<CancellationToken> stop, std::shared_ptr<ConnectionLimit> limit,
                                  ServeConnection serve) {
  auto ex = state->acceptor.get_executor();
  // Either token closes the listener on its own strand, which ends the
  // pending accept.
  auto close = [state, ex] {
    asio::post(ex, [state] {
      boost::system::error_code ignored;
      state->acceptor.close(ignored);
    });
  };
  shutdown->on_cancel(close);
  stop->on_cancel(close);
  for (;;) {
    auto [ec, socket] = co_await state->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (shutdown->cancelled() || stop->cancelled() || !state->acceptor.is_open()) break;
    if (ec) continue;
    if (!limit->try_acquire()) continue;  // the socket closes as it goes out of scope
    asio::co_spawn(
        ex,
        [serve, socket = std::move(socket), catalog, connector, limit]() mutable -> asio::awaitable<void> {
          struct Release {
            std::shared_ptr<ConnectionLimit> limit;
            ~Release() { limit->release(); }
          } release{limit};
          co_await serve(std::move(socket), catalog, connector);
        },
        asio::detached);
  }
  boost::system::error_code ignored;
  state->acceptor.close(ignored);
}

[[nodiscard]] std::expected<tcp::acceptor, boost::system::error_code> listen_on(asio::any_io_executor ex,
                                                                                tcp::endpoint at) {
  tcp::acceptor a(ex);
  boost::system::error_code ec;
  a.open(at.protocol(), ec);
  if (!ec && at.address().is_v6()) a.set_option(asio::ip::v6_only(true), ec);
  if (!ec) a.bind(at, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ec);
  return a;
}

}  // namespace

std::expected<BoundProxy, boost::system::error_code> bind_listeners(
    asio::any_io_executor ex, std::shared_ptr<const Catalog> catalog, std::shared_ptr<Connector> connector,
    std::shared_ptr<CancellationToken> shutdown, std::shared_ptr<CancellationToken> stop, std::uint16_t port,
    ServeConnection serve) {
  auto v4 = listen_on(asio::make_strand(ex), tcp::endpoint(asio::ip::address_v4::loopback(), port));
  if (!v4) return std::unexpected(v4.error());
  boost::system::error_code ec;
  auto local = v4->local_endpoint(ec);
  if (ec) return std::unexpected(ec);  // the IPv4 listener closes with `v4`
  const std::uint16_t bound = local.port();

  std::vector<tcp::acceptor> listeners;
  listeners.push_back(std::move(*v4));
  auto v6 = listen_on(asio::make_strand(ex), tcp::endpoint(asio::ip::address_v6::loopback(), bound));
  if (v6) {
    listeners.push_back(std::move(*v6));
  } else {
    int code = v6.error().value();
    bool no_ipv6 = v6.error().category() == boost::system::system_category() &&
                   (code == EAFNOSUPPORT || code == EPROTONOSUPPORT || code == EADDRNOTAVAIL);
    // Anything else (::1 at this port held by another program) is fatal;
    // the IPv4 listener closes as `listeners` goes.
    if (!no_ipv6) return std::unexpected(v6.error());
  }

  auto limit = std::make_shared<ConnectionLimit>();
  BoundProxy out;
  out.port = bound;
  for (auto& listener : listeners) {
    auto state = std::make_shared<AcceptState>(std::move(listener));
    auto strand = state->acceptor.get_executor();
    out.tasks.push_back(asio::co_spawn(strand, accept_loop(state, catalog, connector, shutdown, stop, limit, serve),
                                       asio::use_future));
  }
  return out;
}

}  // namespace tavik::preview
