// The engine's self-description.

#include "engine/assembly/services.hpp"
#include "engine/assembly/engine_core.hpp"
#include "engine/methods/rows.hpp"
#include "proto/engine_info_methods.hpp"
#include "store/docs_store.hpp"

namespace tavik::engine {

void add_engine_info_methods(MethodTable& table) {
  // Known before the engine is assembled, so the application can tell which
  // engine it reached while that engine still starts.
  table.add(
      proto::kEngineInfo, {.agents = true, .before_boot = true},
      handler(proto::kEngineInfo,
              [](MethodCall call, NoParams) -> rpc::Task<rpc::RpcResult<proto::EngineInfoReply>> {
                const EngineInfo& info = *call.engine;
                proto::EngineInfoReply reply{info.device_id, "local", info.capabilities, info.build, std::nullopt,
                                             std::nullopt};
                if (call.services && call.services->docs_store) {
                  reply.storage_error = call.services->docs_store->save_failure();
                  if (const auto& rebuilt = call.services->docs_store->rebuilt())
                    reply.store_rebuilt = proto::StoreRebuild{rebuilt->reason, rebuilt->kept_at.string(),
                                                              rebuilt->salvaged_rows, rebuilt->damaged_tables};
                }
                co_return reply;
              }));
}

}  // namespace tavik::engine
