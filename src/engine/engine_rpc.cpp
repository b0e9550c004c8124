/*
 * Answers the engine's own RPC calls: handle compares the method name, fills a reply struct from
 * parts_, turns it into JSON through the struct's json record and wraps that in a single reply.
 * Failures travel as an RpcError on the unexpected side of the result. engine_info_reply and
 * reply_text use no service state, so they can be called without an EngineRpc.
 */
#include "engine/engine_rpc.hpp"

#include "engine/auth.hpp"
#include "json/json.hpp"

namespace tavik::engine {
namespace {

struct EngineInfoReply {
  std::string device_id;
  std::string workspace_scope;
  std::vector<std::string> capabilities;
  std::optional<std::string> build;
  static constexpr auto json = json::record<EngineInfoReply>(
      "EngineInfoReply", json::field<&EngineInfoReply::device_id>("deviceId"),
      json::field<&EngineInfoReply::workspace_scope>("workspaceScope"),
      json::field<&EngineInfoReply::capabilities>("capabilities", json::defaulted, json::omitted_when_empty),
      json::field<&EngineInfoReply::build>("build", json::optional));
};

struct AccessTokenReply {
  std::string token;
  static constexpr auto json = json::record<AccessTokenReply>("AccessTokenReply", json::field<&AccessTokenReply::token>("token"));
};

}  // namespace

json::Value engine_info_reply(std::string device_id, std::string workspace_scope,
                              std::vector<std::string> capabilities, std::optional<std::string> build) {
  return json::to_value(EngineInfoReply{std::move(device_id), std::move(workspace_scope), std::move(capabilities),
                                        std::move(build)});
}

// The text is parsed before it is wrapped, so malformed JSON becomes a failed RpcError carrying
// the parser's message.
rpc::HandleResult reply_text(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(rpc::RpcError::failed("serialize response: " + value.error().display()));
  return rpc::RpcReply::single(std::move(*value));
}

rpc::Task<rpc::HandleResult> EngineRpc::handle(std::string method, json::Value) {
  if (method == "EngineInfo") {
    // The parts are copied, not moved, since the same service answers later calls. build is a
    // plain string there, so the optional is set even when the string is empty.
    co_return rpc::RpcReply::single(
        engine_info_reply(parts_.device_id, parts_.workspace_scope, parts_.capabilities, parts_.build));
  }
  if (method == "AccessToken") {
    auto token = parts_.auth->access_token();
    if (!token) co_return std::unexpected(rpc::RpcError::failed(token.error().display()));
    co_return rpc::RpcReply::single(json::to_value(AccessTokenReply{std::move(*token)}));
  }
  co_return std::unexpected(rpc::RpcError::unknown_method(std::move(method)));
}

}  // namespace tavik::engine
