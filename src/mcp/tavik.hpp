#pragma once
// The MCP side's client of the engine: the RPC client it calls through and
// the identity of the agent chat it calls for. Every tool an agent runs
// reaches the engine through one of these, so the engine sees the agent's
// own chat and nothing more.
//
//   auto tavik = Tavik::with_client(rpc::memory_client(ex, guarded), origin);
//   auto reply = co_await tavik.request("LocalDevice", json::Value());

#include <expected>
#include <optional>
#include <string>

#include "json/value.hpp"
#include "rpc/client.hpp"
#include "rpc/service.hpp"

namespace tavik::mcp {

// The agent chat a tool set acts for.
struct Origin {
  std::optional<std::string> chat_id;
  std::optional<std::string> device_id;
  bool side_chats_only = false;
  bool waits_on_background = false;

  // TAVIK_CHAT_ID and TAVIK_DEVICE_ID (absent when unset), and the flags
  // TAVIK_SIDE_CHATS_ONLY and TAVIK_WAITS_ON_BACKGROUND, each on only when
  // its variable is exactly "1". Never fails.
  static Origin from_env();

  friend bool operator==(const Origin&, const Origin&) = default;
};

class Tavik {
 public:
  // An engine client over a connection that is already open.
  static Tavik with_client(rpc::RpcClient client, Origin origin);

  Tavik(Tavik&&) noexcept = default;
  Tavik& operator=(Tavik&&) noexcept = default;

  const Origin& origin() const { return origin_; }
  rpc::RpcClient& client() { return client_; }

  // One call; a failure reads "<method>: <the error's display text>".
  rpc::Task<std::expected<json::Value, std::string>> request(std::string method, json::Value params);

 private:
  Tavik(rpc::RpcClient client, Origin origin) : client_(std::move(client)), origin_(std::move(origin)) {}

  rpc::RpcClient client_;
  Origin origin_;
};

}  // namespace tavik::mcp
