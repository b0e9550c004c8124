#pragma once
// The caller's side of one RPC connection: any number of concurrent calls
// (one request, one reply) and subscriptions (one request, a stream of
// items) over one pair of frame queues. A dropped subscription cancels its
// stream; a lost connection fails pending calls with "connection closed" and
// ends open streams after their queued items.
//
//   auto client = co_await connect_engine(port, data_dir);
//   if (!client) log(client.error().display());
//   auto info = co_await client->call("EngineInfo", json::Value());
//   auto sub = co_await client->subscribe("WatchChats", params);
//   while (auto item = co_await sub->next()) ...

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "json/value.hpp"
#include "rpc/frames.hpp"
#include "rpc/service.hpp"

namespace tavik::rpc {

namespace detail {
struct ClientCore;
struct SubscriptionCore;
}  // namespace detail

class RpcSubscription {
 public:
  RpcSubscription(RpcSubscription&&) noexcept;
  RpcSubscription& operator=(RpcSubscription&&) noexcept;
  ~RpcSubscription();  // cancels the stream when it is still open

  // The next item; none once the stream has ended (normally, with an error,
  // or because the connection was lost).
  Task<std::optional<json::Value>> next();
  // As next(), or none when `limit` passes first: the stream then gives no
  // further item and is cancelled with the engine when the subscription
  // goes. An item that had arrived by then is still the result. Waits in
  // the calling task, with its cancellation, and starts no task of its own.
  Task<std::optional<std::optional<json::Value>>> next_within(std::chrono::milliseconds limit);
  std::uint64_t id() const;

 private:
  friend class RpcClient;
  explicit RpcSubscription(std::unique_ptr<detail::SubscriptionCore> core);
  std::unique_ptr<detail::SubscriptionCore> core_;
};

class RpcClient {
 public:
  RpcClient(RpcClient&&) noexcept;
  RpcClient& operator=(RpcClient&&) noexcept;
  ~RpcClient();  // stops the reader at once

  // No time limit: waits for the reply, its failure, or the end of the
  // connection ("connection closed").
  Task<RpcResult<json::Value>> call(std::string method, json::Value params);
  // Returns as soon as the request is queued; a server that refuses the
  // stream ends it.
  Task<RpcResult<RpcSubscription>> subscribe(std::string method, json::Value params);

  // True once the connection has ended.
  bool closed() const;
  // Why the connection was lost, when a socket read or write failed.
  std::optional<std::string> close_reason() const;
  // When the last message from the engine's socket had arrived whole, before
  // any of it was parsed; none before the first, and for an in-process
  // connection.
  std::optional<std::chrono::steady_clock::time_point> last_message_at() const;

  explicit RpcClient(std::shared_ptr<detail::ClientCore> core);
  const std::shared_ptr<detail::ClientCore>& core() const { return core_; }

 private:
  std::shared_ptr<detail::ClientCore> core_;
};

// An in-process connection to `service`: the same frames, ids and error
// texts as over the socket, without one. Starts the serving loop on `ex`. It
// keeps no lanes and announces no streams: its callers (agents' tools)
// reach no method that orders or announces.
RpcClient memory_client(boost::asio::any_io_executor ex, std::shared_ptr<RpcService> service);

// The failure of one dial attempt.
struct DialError {
  struct Unauthorized {};  // the upgrade was answered with 401
  struct BadToken {};      // "Bearer <token>" is not a valid header value
  std::variant<Unauthorized, BadToken, RpcError> value;

  bool unauthorized() const { return std::holds_alternative<Unauthorized>(value); }
  bool bad_token() const { return std::holds_alternative<BadToken>(value); }
  const RpcError* rpc() const { return std::get_if<RpcError>(&value); }
  std::string display() const;
};

// Opens a WebSocket to `url` (a loopback "ws://127.0.0.1:<port>") with the
// token as bearer and TAVIK_CHAT_ID as `x-tavik-chat` when usable; the TCP
// connection and the upgrade together have 5 seconds.
Task<std::expected<RpcClient, DialError>> dial(std::string url, std::optional<std::string> token);

// Tries `tokens` in order; the first accepted wins, a refused one moves on,
// any other failure ends the search.
Task<RpcResult<RpcClient>> connect_with_tokens(std::uint16_t port,
                                               std::optional<std::filesystem::path> data_dir,
                                               std::vector<std::string> tokens);

// The person's connection, with the tokens of `client_tokens`.
Task<RpcResult<RpcClient>> connect_engine(std::uint16_t port, std::optional<std::filesystem::path> data_dir);
// An agent's connection, with the token of `agent_client_tokens`.
Task<RpcResult<RpcClient>> connect_engine_as_agent(std::uint16_t port,
                                                   std::optional<std::filesystem::path> data_dir);

// The engine's address for a port: "ws://127.0.0.1:<port>".
std::string engine_url(std::uint16_t port);

}  // namespace tavik::rpc
