#pragma once
// The preview proxy's listening sockets: 127.0.0.1 and ::1 on one port,
// each with an accept task that admits at most 128 proxied connections over
// both listeners together and closes any further one at once.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

namespace tavik::preview {

inline constexpr std::size_t kProxyConnectionLimit = 128;

class Catalog;    // the preview catalogue, kept by the preview service
class Connector;  // opens a proxied request's upstream connection

// Cancelled once; callbacks registered before or after run exactly once.
class CancellationToken {
 public:
  void cancel();
  bool cancelled() const;
  void on_cancel(std::function<void()> callback);

 private:
  mutable std::mutex mutex_;  // guards the fields below; callbacks run outside it
  bool cancelled_ = false;
  std::vector<std::function<void()>> callbacks_;
};

// Serves one admitted connection until it ends.
using ServeConnection = std::function<boost::asio::awaitable<void>(
    boost::asio::ip::tcp::socket, std::shared_ptr<const Catalog>, std::shared_ptr<Connector>)>;

struct BoundProxy {
  std::uint16_t port = 0;
  // One per listener, IPv4 first; each completes when its accept task ends.
  std::vector<std::future<void>> tasks;
};

// Binds 127.0.0.1 at `port` (0: the system chooses) and ::1 at the same
// port; a machine without an IPv6 loopback gets the IPv4 listener alone.
// Accept tasks end (closing their listener) when either token is cancelled.
// The error keeps its kind, so a caller can tell "address in use".
[[nodiscard]] std::expected<BoundProxy, boost::system::error_code> bind_listeners(
    boost::asio::any_io_executor ex, std::shared_ptr<const Catalog> catalog,
    std::shared_ptr<Connector> connector, std::shared_ptr<CancellationToken> shutdown,
    std::shared_ptr<CancellationToken> stop, std::uint16_t port, ServeConnection serve);

}  // namespace tavik::preview
