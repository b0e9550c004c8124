#pragma once
// The preview reverse proxy. Its listening sockets are 127.0.0.1 and ::1 on
// one port, each with an accept task that admits at most 128 proxied
// connections over both listeners together; a further one takes the slot
// of one that uses it least (see ProxyLimits). Each connection speaks
// HTTP/1.1 with keep-alive; a request is routed by its Host header alone, through the catalogue, to the loopback listener
// of a discovered development server (never to a host or port the request
// names); WebSocket upgrades are bridged, and CONNECT opens a tunnel back
// into the proxy itself. Every failure is a 502 with a plain-text body.
// Upstream connections are kept alive and reused, each by one client
// connection at a time and only between whole exchanges.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

namespace tavik::preview {

inline constexpr std::size_t kProxyConnectionLimit = 128;
inline constexpr std::size_t kTunnelLimit = 128;  // CONNECT tunnels and WebSocket bridges, process-wide
inline constexpr auto kHeaderTimeout = std::chrono::seconds(15);
inline constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// How long a request or response body may stall, and how long a server may
// take to start answering (a development server may be compiling).
inline constexpr auto kBodyIdle = std::chrono::seconds(60);
inline constexpr auto kUpstreamAnswer = std::chrono::seconds(300);
// Upstream connections are kept between requests, at most this many idle
// ones per target, each for at most this long (development servers close
// idle connections after about five seconds).
inline constexpr std::size_t kIdlePerTarget = 8;
inline constexpr auto kUpstreamIdle = std::chrono::seconds(4);

class Catalog;  // the preview catalogue, kept by the preview service

// An upstream connection and the target it leads to.
struct Upstream {
  boost::asio::ip::tcp::socket socket;
  std::string target;
};

// Opens a proxied request's upstream connection to the listener behind a
// service id. The error text is what the browser sees.
class Connector {
 public:
  virtual ~Connector() = default;
  // Names the listener behind a service id now and the process holding it
  // (empty: none). A connection opened for one target may carry any later
  // request for the same target, one exchange at a time.
  virtual std::string target(const std::string& service_id) const = 0;
  virtual boost::asio::awaitable<std::expected<Upstream, std::string>> connect(std::string service_id,
                                                                               boost::asio::any_io_executor ex) = 0;
};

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

// How the connections of one proxy share its slots. Every client is on
// this machine and reaches the proxy from a loopback address, so clients
// cannot be told apart by address; a slot is taken back instead from the
// connection that uses it least when a new one needs it. In this order:
// one waiting for a request head (stalled in its head, or kept alive
// between requests) for more than a second, the one that has waited
// longest first; then a
// WebSocket or tunnel quiet for at least `quiet`, the longest quiet first;
// then a request that has waited at least `quiet` for its server's answer,
// the longest first. When none of them is there, every connection is
// active (relaying a body, a WebSocket or tunnel in use, a request waiting
// less long), and the kind that holds the most slots gives up its
// connection with the longest time since its last traffic: a new
// connection is served at once whatever holds the others, and no one kind
// of connection (a page's event streams, its live-reload WebSockets, a
// flood of one of them) shuts the others out. A connection that came less
// than a second ago and has not sent its request yet is a newcomer like the
// new one, and gives way only last, so that a page load's several requests
// at once are all served; unless more newcomers than a browser opens for a
// page hold slots, when the oldest of them gives way first. A WebSocket or tunnel quiet for `bridge_idle` is closed
// whether or not room is needed, and a request whose client hangs up while
// it waits for the server's answer ends at once with its server connection.
struct ProxyLimits {
  std::size_t connections = kProxyConnectionLimit;
  std::chrono::milliseconds quiet = std::chrono::seconds(30);
  std::chrono::milliseconds bridge_idle = std::chrono::minutes(10);
};

// How many threads of its own the proxy runs when left to choose: one for
// every two cores this process may run on, rounded up, four at most.
std::size_t proxy_threads();

// The real connection task: hands each client connection to one of
// `threads` threads of the proxy's own (0: proxy_threads()) and returns;
// there the connection is served until it ends
// or `stop` is cancelled, at most `limits.connections` at once. The threads end once the last share of the returned
// task is gone and its connections are over.
ServeConnection proxy_connections(std::shared_ptr<CancellationToken> stop, std::size_t threads = 0,
                                  ProxyLimits limits = {});

// Header rules. `connection_has`: some element of a Connection value equals
// `token` (ASCII case ignored). `strip_hop_headers` removes the hop-by-hop
// headers (those Connection names too), keeping only "connection: upgrade"
// and Upgrade when asked. `rewrite_location` turns a redirect to
// http://<upstream authority>... into one to the public origin.
bool connection_has(const boost::beast::http::fields& headers, std::string_view token);
// The head of a message as it goes out (start line, fields in order, empty
// line): the very bytes the HTTP library's own writer makes of it.
void message_head(const boost::beast::http::request_header<>& head, std::string& out);
void message_head(const boost::beast::http::response_header<>& head, std::string& out);
void strip_hop_headers(boost::beast::http::fields& headers, bool keep_upgrade);
// A server's answer the proxy passes on without the HTTP library's
// parser, read from the start of `read`: HTTP/1.1, a final status with a
// body, one Content-Length, every byte of the head visible ASCII, space or
// tab, and nothing that asks more of the proxy than dropping hop-by-hop
// headers (no Transfer-Encoding, Upgrade or Location, and no Connection
// element besides close and keep-alive). Anything else, malformed heads
// included, is nullopt and left to the library, which tells the same
// answers the same way. `head` is set to the head as it goes on: what
// strip_hop_headers and the library's writer make of it, with
// "Connection: close" when the client's connection ends after it.
struct PlainAnswer {
  std::size_t head_size = 0;  // the head as read, its empty line included
  std::size_t body_size = 0;  // its Content-Length; the body may not all be read yet
  bool server_keeps = false;  // the server keeps the connection after it
};
std::optional<PlainAnswer> plain_answer(std::string_view read, bool client_keeps, std::string& head);

void rewrite_location(boost::beast::http::fields& headers, std::string_view upstream_authority,
                      std::string_view public_origin);

}  // namespace tavik::preview
