#include "mcp/tavik.hpp"

#include <cstdlib>
#include <string_view>

namespace tavik::mcp {

namespace {

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

bool env_flag(const char* name) {
  const char* v = std::getenv(name);
  return v && std::string_view(v) == "1";
}

}  // namespace

Origin Origin::from_env() {
  Origin o;
  o.chat_id = env_text("TAVIK_CHAT_ID");
  o.device_id = env_text("TAVIK_DEVICE_ID");
  o.side_chats_only = env_flag("TAVIK_SIDE_CHATS_ONLY");
  o.waits_on_background = env_flag("TAVIK_WAITS_ON_BACKGROUND");
  return o;
}

Tavik Tavik::with_client(rpc::RpcClient client, Origin origin) {
  return Tavik(std::move(client), std::move(origin));
}

rpc::Task<std::expected<json::Value, std::string>> Tavik::request(std::string method, json::Value params) {
  auto reply = co_await client_.call(method, std::move(params));
  if (!reply) co_return std::unexpected(method + ": " + reply.error().display());
  co_return std::move(*reply);
}

}  // namespace tavik::mcp
