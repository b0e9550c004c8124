// The engine's self-description.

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

}  // namespace

void add_engine_info_methods(MethodTable& table) {
  // Known before the engine is assembled, so the application can tell which
  // engine it reached while that engine still starts.
  table.add({"EngineInfo", {.agents = true, .before_boot = true},
             handler<NoParams>([](MethodCall call, NoParams) -> rpc::Task<rpc::RpcResult<EngineInfoReply>> {
               const EngineInfo& info = *call.engine;
               co_return EngineInfoReply{info.device_id, "local", info.capabilities, info.build};
             })});
}

}  // namespace tavik::engine
