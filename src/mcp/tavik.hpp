#pragma once
// The MCP side's client of the engine: the identity of the agent chat it
// calls for and the one engine connection every tool of a server shares.
// Made either around a connection that is already open (the engine's own
// agent endpoint, bound in memory to the guarded service of one grant), or
// from the port and data directory of a standard-stream server, which dials
// the engine's loopback WebSocket on first use with the agents' token.
//
//   auto tavik = Tavik::with_client(rpc::memory_client(ex, guarded), origin);
//   auto tavik = Tavik::connecting(port, data_dir, Origin::from_env());
//   auto reply = co_await tavik.request("LocalDevice", json::Value());
//   auto sub = co_await tavik.subscribe("WatchChats", params);
//   auto queued = co_await tavik.call(proto::kQueueMessage, params);   // mcp/tavik_call.hpp
//   auto models = co_await tavik.call(proto::kListModels, params, "dev-2");
//
// Copies share one connection. A call whose connection turns out to have
// closed forgets it, connects again and sends once more; nothing is tried a
// third time.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "proto/method.hpp"
#include "rpc/client.hpp"
#include "rpc/service.hpp"

namespace tavik::mcp {

// A failure of the engine client: a message and the causes beneath it,
// outermost first. Agents read it as one line.
struct TavikError {
  std::string message;
  std::vector<std::string> causes;

  static TavikError of(std::string message) { return TavikError{std::move(message), {}}; }
  // `message` over `cause`, whose own causes stay beneath it.
  static TavikError wrapping(std::string message, const TavikError& cause);
  static TavikError wrapping(std::string message, std::string cause);

  // The message and each cause, joined by ": ".
  std::string display() const;
  friend bool operator==(const TavikError&, const TavikError&) = default;
  // A failure reads as its one line.
  friend bool operator==(const TavikError& e, std::string_view text) { return e.display() == text; }
  friend std::ostream& operator<<(std::ostream& out, const TavikError& e);
};

template <class T>
using TavikResult = std::expected<T, TavikError>;

// The agent chat a tool set acts for.
struct Origin {
  std::optional<std::string> chat_id;
  std::optional<std::string> device_id;
  bool side_chats_only = false;
  bool waits_on_background = false;

  // TAVIK_CHAT_ID and TAVIK_DEVICE_ID trimmed of Unicode white space
  // (absent when unset, not UTF-8 or blank), and the flags
  // TAVIK_SIDE_CHATS_ONLY and TAVIK_WAITS_ON_BACKGROUND, each on only when
  // its trimmed value is exactly "1". Never fails.
  static Origin from_env();

  friend bool operator==(const Origin&, const Origin&) = default;
};

class Tavik {
 public:
  // An engine client over a connection that is already open. It has no
  // port: once its connection has closed every call fails with "engine
  // connection closed".
  static Tavik with_client(rpc::RpcClient client, Origin origin);
  // An engine client that dials ws://127.0.0.1:<port> on first use, with
  // the agents' token found through `data_dir` or TAVIK_IPC_TOKEN_FILE.
  static Tavik connecting(std::uint16_t port, std::optional<std::filesystem::path> data_dir, Origin origin);

  const Origin& origin() const;
  std::optional<std::uint16_t> port() const;
  const std::optional<std::filesystem::path>& data_dir() const;

  // The shared connection, dialled when there is none. Failures: "engine
  // connection closed" (nothing to dial), or "no Tavik engine reachable at
  // ws://127.0.0.1:<port> (<why>) — is Tavik running?".
  rpc::Task<TavikResult<std::shared_ptr<rpc::RpcClient>>> client() const;
  // Drops the cached connection, whichever it is now.
  rpc::Task<void> forget_client() const;

  // One call; a failure reads "<method>: <the RPC error's text>", or is the
  // connection failure of `client`.
  rpc::Task<TavikResult<json::Value>> request(std::string method, json::Value params) const;
  // As `request`, keeping the RPC error's kind; a connection failure comes
  // back as a transport error.
  rpc::Task<rpc::RpcResult<json::Value>> try_request(std::string method, json::Value params) const;
  // Opens a stream; failures as for `request`. The stream's later end is
  // its reader's to notice.
  rpc::Task<TavikResult<rpc::RpcSubscription>> subscribe(std::string method, json::Value params) const;

  // Calls of a method declared in `proto` (defined in mcp/tavik_call.hpp).
  // The parameter record is written with its description, and with
  // "targetDeviceId" after its own members when `device` names the device
  // the call is meant for. The record is written before the call returns,
  // so it may be a temporary.
  //
  // One call; its reply record, or the failure of `request`, or
  // "<method>: <why the reply does not read>".
  template <class Params, class Reply>
  rpc::Task<TavikResult<Reply>> call(const proto::Method<Params, Reply>& method, const Params& params,
                                     const std::optional<std::string>& device = std::nullopt) const;
  // As `call`, keeping the RPC error's kind, as `try_request` does; a reply
  // that does not read is a transport error "<method>: <why>".
  template <class Params, class Reply>
  rpc::Task<rpc::RpcResult<Reply>> try_call(const proto::Method<Params, Reply>& method, const Params& params,
                                            const std::optional<std::string>& device = std::nullopt) const;
  // The reply as it came, for a caller that reads it its own way: failures
  // as for `request` and `try_request`.
  template <class Params, class Reply>
  rpc::Task<TavikResult<json::Value>> request(const proto::Method<Params, Reply>& method,
                                              const Params& params,
                                              const std::optional<std::string>& device = std::nullopt) const;
  template <class Params, class Reply>
  rpc::Task<rpc::RpcResult<json::Value>> try_request(
      const proto::Method<Params, Reply>& method, const Params& params,
      const std::optional<std::string>& device = std::nullopt) const;

  struct Core;

 private:
  explicit Tavik(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

}  // namespace tavik::mcp
