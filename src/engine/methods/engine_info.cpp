// The engine's self-description and the signed-in account's token.

#include "engine/auth/auth.hpp"
#include "engine/assembly/services.hpp"
#include "engine/assembly/engine_core.hpp"
#include "engine/methods/rows.hpp"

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
  static constexpr auto json =
      json::record<AccessTokenReply>("AccessTokenReply", json::field<&AccessTokenReply::token>("token"));
};

}  // namespace

void add_engine_info_methods(MethodTable& table) {
  // Known before the engine is assembled, so the application can tell which
  // engine it reached while that engine still starts.
  table.add({"EngineInfo", {.agents = true, .before_boot = true},
             handler<NoParams>([](MethodCall call, NoParams) -> rpc::Task<rpc::RpcResult<EngineInfoReply>> {
               const EngineInfo& info = *call.engine;
               co_return EngineInfoReply{info.device_id, "local", info.capabilities, info.build};
             })});
  table.add({"AccessToken", {},
             handler<NoParams>([](MethodCall call, NoParams) -> rpc::Task<rpc::RpcResult<AccessTokenReply>> {
               auto token = call.services->auth->access_token();
               if (!token) co_return std::unexpected(rpc::RpcError::failed(token.error().display()));
               co_return AccessTokenReply{std::move(*token)};
             })});
}

}  // namespace tavik::engine
