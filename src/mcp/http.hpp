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
// A request is refused before it reaches a tool set when it carries an
// "Origin" header (a browser page), names a Host other than the loopback
// with this port (DNS rebinding), or presents no live token.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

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

inline constexpr std::size_t kHttpConnectionLimit = 128;
inline constexpr std::size_t kHttpBodyLimit = 8'388'608;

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
  // bind (port 0: any free port), starts serving at most 128 connections at
  // once on `ex` and logs "agent MCP endpoint listening". Fails with the
  // last bind error.
  static boost::asio::awaitable<std::expected<std::shared_ptr<McpHttpServer>, BindError>> bind_with(
      boost::asio::any_io_executor ex, std::string host, std::uint16_t port, ToolsFactory factory);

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
