// The engine's self-description.

#include "engine/assembly/services.hpp"
#include "engine/assembly/engine_core.hpp"
#include "engine/methods/rows.hpp"
#include "proto/engine_info_methods.hpp"

namespace tavik::engine {

void add_engine_info_methods(MethodTable& table) {
  // Known before the engine is assembled, so the application can tell which
  // engine it reached while that engine still starts.
  table.add(
      proto::kEngineInfo, {.agents = true, .before_boot = true},
      handler(proto::kEngineInfo,
              [](MethodCall call, NoParams) -> rpc::Task<rpc::RpcResult<proto::EngineInfoReply>> {
                const EngineInfo& info = *call.engine;
                co_return proto::EngineInfoReply{info.device_id, "local", info.capabilities, info.build};
              }));
}

}  // namespace tavik::engine
