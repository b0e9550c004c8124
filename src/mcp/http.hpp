#pragma once
// The agents' MCP endpoint: JSON-RPC over HTTP POST to "/mcp" on a loopback
// port. Every agent run gets a grant of its own, a random bearer token bound
// to the run's `Origin`; a request that presents a live token acts as that
// chat, through a tool set made for the grant on its first use. Dropping the
// `Grant` revokes the token.
//
//   auto server = co_await McpHttpServer::bind_with(ex, "127.0.0.1", 0, factory);
//   auto grant = (*server)->grant(origin);   // "Bearer " + grant->token()
//
// Legacy clients open with `initialize`; modern ones announce their protocol
// version in every request's params["_meta"], open with `server/discover`
// and mirror version, method and tool name into headers. A `tools/call` and
// a modern `subscriptions/listen` are answered with a streamed body (server
// sent events when the client accepts them), which a cancellation by id, the
// client hanging up or the grant's revocation ends.
//
// A request is refused before it reaches a tool set when it carries an
// "Origin" header (a browser page), names a Host other than the loopback
// with this port (DNS rebinding), or presents no live token.
//
// Connections that have not yet sent a whole request head (new ones, idle
// keep-alive ones, and refused ones being drained) hold no serving slot:
// they wait in a lobby with a short deadline, and when too many wait, the
// oldest stalled one is closed to make room. Stalled means it has waited
// longer than a new connection's head takes to arrive and has nothing
// unread: a request already sent is never closed unanswered. Every caller
// on the loopback shares 127.0.0.1, so the lobby counts all connections
// alike, not per address.
//
// Past the lobby a request belongs to its grant, and each grant gets only a
// share of what the endpoint has: of the serving slots, of the requests
// under way (streams included), of the tool calls running at once and of
// the waits open at once. So an agent that floods the endpoint, sends its
// bodies slowly or leaves its replies unread holds up its own requests,
// never another agent's; and the building of big replies runs apart from
// the threads that serve requests.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "base/file.hpp"
#include "mcp/tavik.hpp"
#include "mcp/tools.hpp"

namespace tavik::mcp {

// Request bodies up to this many bytes are read; longer ones are refused.
inline constexpr std::size_t kHttpBodyLimit = 16'777'216;

struct HttpLimits {
  // Admitted requests answered at once; more wait for a slot. A streamed
  // answer (a tool call, a subscription) gives its slot back once it has
  // started: it may stay open for as long as its client listens.
  std::size_t serving = 128;
  // Of those, the most one grant holds; its next request waits until one of
  // its own is done, while other grants' requests pass it in the line.
  std::size_t serving_per_grant = 32;
  // Connections without a whole request head; one more closes the oldest
  // of them that has waited `arriving` and has nothing unread, when there
  // is one. Those that have waited less are a burst still arriving: they
  // stay, within `open`, until their head deadline.
  std::size_t waiting = 256;
  std::chrono::milliseconds arriving = std::chrono::seconds(1);
  // Open connections of every kind; accepting pauses at this many.
  std::size_t open = 512;
  // Requests of one grant under way at once, from the admission of each to
  // the end of its response, streamed ones included; one more is refused
  // with 429 and a Retry-After of `retry_after`. With `waiting`, it stays
  // below `open`, so that one grant's connections never keep another from
  // connecting.
  std::size_t open_per_grant = 128;
  std::chrono::seconds retry_after = std::chrono::seconds(1);
  // Tool calls of one grant running at once, each counted until its reply
  // has been written out; more wait their turn (event streams get their
  // keep-alives meanwhile). This bounds the work one agent has going and
  // the replies (up to the reply cap each) it can leave unread.
  std::size_t calls_per_grant = 8;
  // Calls of one grant to tools that mostly wait (for another chat's turn,
  // for background work) waiting at once. A wait holds none of the turns
  // above while it waits, only one of these places, and takes a turn once
  // it has its reply; more wait for a place.
  std::size_t waits_per_grant = 16;
  // For a new connection's whole request head.
  std::chrono::milliseconds head = std::chrono::seconds(3);
  // For a keep-alive connection's next request to begin; its head then has
  // `head` to arrive whole.
  std::chrono::milliseconds idle = std::chrono::seconds(10);
  // For an admitted request's whole body, from when it gets its serving
  // slot; a body not whole by then is answered 408 and its connection
  // closed, so a slow sender cannot keep a slot.
  std::chrono::milliseconds body = std::chrono::seconds(30);
  // How often an open event stream gets a keep-alive comment, and a tool
  // call that asked for progress a progress notification.
  std::chrono::milliseconds keep_alive = std::chrono::seconds(15);
  std::chrono::milliseconds progress = std::chrono::seconds(30);
};

// Makes the tool set of one grant; called at most once per grant.
using ToolsFactory = std::function<std::shared_ptr<Tools>(const Origin&)>;

// Why the endpoint could not be bound: the system's reason, or
// "could not resolve to any address".
struct BindError {
  std::string message;
  std::string display() const { return message; }
};

namespace detail {
struct HttpInner;
struct GrantState;
struct AcceptState;
}  // namespace detail

// One agent run's access to the endpoint; dropping it revokes the token.
class Grant {
 public:
  Grant(Grant&&) noexcept;
  Grant& operator=(Grant&&) noexcept;
  ~Grant();

  // 64 lower-case hex digits; a secret: never log it.
  const std::string& token() const;
  const Origin& origin() const;

 private:
  friend class McpHttpServer;
  Grant(std::weak_ptr<detail::HttpInner> server, std::shared_ptr<detail::GrantState> state);
  void revoke();

  std::weak_ptr<detail::HttpInner> server_;
  std::shared_ptr<detail::GrantState> state_;
};

class McpHttpServer {
 public:
  // Binds the first address `host` and `port` resolve to that accepts the
  // bind (port 0: any free port), starts serving on `ex` within `limits` and
  // logs "agent MCP endpoint listening". Fails with the last bind error.
  // Calls to heavy tools run on `builders` (a pool apart from `ex`), so that
  // while one agent's big replies are built the threads of `ex` still serve
  // everyone else.
  static boost::asio::awaitable<std::expected<std::shared_ptr<McpHttpServer>, BindError>> bind_with(
      boost::asio::any_io_executor ex, boost::asio::any_io_executor builders, std::string host, std::uint16_t port,
      ToolsFactory factory, HttpLimits limits);
  // Heavy calls run on `ex` too.
  static boost::asio::awaitable<std::expected<std::shared_ptr<McpHttpServer>, BindError>> bind_with(
      boost::asio::any_io_executor ex, std::string host, std::uint16_t port, ToolsFactory factory,
      HttpLimits limits = {});

  // Stops accepting; connections already open finish their requests.
  ~McpHttpServer();
  McpHttpServer(const McpHttpServer&) = delete;
  McpHttpServer& operator=(const McpHttpServer&) = delete;

  std::uint16_t port() const;

  // A new token bound to `origin`. Fails only when the system has no
  // randomness to offer.
  base::IoResult<Grant> grant(Origin origin);

  // Made by `bind_with` only; public for make_shared.
  McpHttpServer(std::shared_ptr<detail::HttpInner> inner, std::shared_ptr<detail::AcceptState> accept);

 private:
  std::shared_ptr<detail::HttpInner> inner_;
  std::shared_ptr<detail::AcceptState> accept_;
};

}  // namespace tavik::mcp
