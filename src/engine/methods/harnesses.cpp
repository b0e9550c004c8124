// Agent harnesses, their models, skills and commands, the title and
// native-subagent settings, warm starts and agent accounts.

#include <filesystem>

#include "base/co_try.hpp"
#include "engine/assembly/engine_core.hpp"
#include "engine/assembly/services.hpp"
#include "engine/model_catalogs/model_catalogs.hpp"
#include "engine/harness/harness_registry.hpp"
#include "engine/methods/folders.hpp"
#include "engine/methods/replies.hpp"
#include "engine/methods/rows.hpp"
#include "engine/sessions/sessions.hpp"
#include "engine/sessions/warm_start.hpp"
#include "proto/agent.hpp"
#include "proto/chat_params.hpp"
#include "proto/harness_methods.hpp"

namespace tavik::engine {
namespace {

struct WarmStartReply {
  std::string outcome;
  static constexpr auto json =
      json::record<WarmStartReply>("WarmStartReply", json::field<&WarmStartReply::outcome>("outcome"));
};

// A warm start for another device is not this engine's to make.
bool targets_another_device(const json::Node& params, std::string_view device_id) {
  const json::Node* target = params.find("targetDeviceId");
  return target && target->is_string() && target->as_string() != device_id;
}

// Skills and commands of a harness for the place a listing names.
template <class Discover>
Reply<json::Value> listing(MethodCall call, proto::HarnessListingParams p, Discover discover) {
  TAVIK_CO_TRY(place, co_await listing_cwd(*call.services, p));
  auto found = co_await discover(call.services->harnesses, p.harness, std::move(place));
  if (!found) co_return failure_reply(found.error().display());
  co_return json::to_value(*found);
}

}  // namespace

void add_harness_methods(MethodTable& table) {
  table.add(proto::kListHarnesses, {.agents = true},
            handler(proto::kListHarnesses,
                    [](MethodCall call, NoParams) -> Reply<std::vector<proto::HarnessDescription>> {
                      co_return call.services->harnesses->descriptors();
                    }));
  table.add({"SetHarnessEnabled", {},
             handler<proto::SetHarnessEnabledParams>(
                 [](MethodCall call, proto::SetHarnessEnabledParams p) -> Reply<json::Value> {
                   auto& registry = *call.services->harnesses;
                   if (auto done = registry.set_enabled(p.harness, p.enabled); !done) co_return failure_reply(done.error());
                   co_return json::to_value(registry.descriptors());
                 })});
  table.add(proto::kListModels, {.agents = true},
            handler(proto::kListModels,
                    [](MethodCall call, proto::ListModelsParams p) -> Reply<std::vector<proto::Model>> {
                      auto listing = model_catalogs::discover_models(
                          call.services->data_dir, call.services->harnesses, p.harness, p.force);
                      auto models = co_await std::move(listing);
                      if (!models) co_return failure_reply(models.error().display());
                      co_return std::move(*models);
                    }));
  table.add({"ListSkills", {},
             handler<proto::ListSkillsParams>([](MethodCall call, proto::ListSkillsParams p) -> Reply<json::Value> {
               return listing(std::move(call), std::move(p),
                              [](auto registry, proto::HarnessId h, std::string folder) {
                                return discover_skills(std::move(registry), h, std::move(folder));
                              });
             })});
  table.add({"ListCommands", {},
             handler<proto::ListCommandsParams>([](MethodCall call, proto::ListCommandsParams p) -> Reply<json::Value> {
               return listing(std::move(call), std::move(p),
                              [](auto registry, proto::HarnessId h, std::string folder) {
                                return discover_commands(std::move(registry), h, std::move(folder));
                              });
             })});
  table.add({"GetTitleSettings", {}, handler<NoParams>([](MethodCall call, NoParams) -> Reply<proto::TitleSettings> {
               co_return call.services->harnesses->title_settings();
             })});
  table.add({"SetTitleSettings", {},
             handler<proto::TitleSettings>([](MethodCall call, proto::TitleSettings p) -> Reply<proto::TitleSettings> {
               auto& registry = *call.services->harnesses;
               if (auto done = registry.set_title_settings(p); !done) co_return failure_reply(done.error());
               co_return registry.title_settings();
             })});
  table.add({"GetNativeSubagents", {},
             handler<NoParams>([](MethodCall call, NoParams) -> Reply<NativeSubagentSettings> {
               co_return call.services->harnesses->native_subagent_settings();
             })});
  // No harness of this engine can switch its own subagents; the record is
  // still read, so a malformed request is told so first.
  table.add({"SetNativeSubagents", {},
             handler<proto::SetHarnessEnabledParams>(
                 [](MethodCall, proto::SetHarnessEnabledParams p) -> Reply<NativeSubagentSettings> {
                   co_return failure_reply(proto::native_subagents_refusal(p.harness));
                 })});
  table.add({"WarmStart", {}, handler<json::Value>([](MethodCall call, json::Value raw) -> Reply<WarmStartReply> {
               auto p = proto::read_params<proto::WarmStartParams>(raw);
               if (!p) co_return std::unexpected(rpc::RpcError::bad_params(p.error().display()));
               if (!p->request.harness)
                 co_return std::unexpected(rpc::RpcError::bad_params("a warm start names its harness"));
               if (targets_another_device(*raw, call.services->device_id)) co_return WarmStartReply{"unsupported"};
               auto warm = call.services->sessions->warm_starts();
               if (!warm) co_return WarmStartReply{"unsupported"};
               const proto::HarnessId harness = *p->request.harness;
               auto outcome = co_await warm->warm_start(std::move(p->chat_id), std::move(p->request), harness, p->typed);
               if (!outcome) co_return failure_reply(outcome.error().display());
               co_return WarmStartReply{std::string(warm_start_outcome_text(*outcome))};
             })});
  table.add({"WarmStop", {}, handler<proto::ChatParams>([](MethodCall call, proto::ChatParams p) -> Reply<json::Value> {
               auto warm = call.services->sessions->warm_starts();
               if (warm) co_await warm->stop_warm(std::move(p.chat_id));
               co_return proto::empty_json_object();
             })});
  table.add(
      proto::kListAgentAccounts, {.agents = true},
      handler(proto::kListAgentAccounts, [](MethodCall, NoParams) -> Reply<proto::AgentAccountsSnapshot> {
        co_return proto::AgentAccountsSnapshot{};
      }));
}

}  // namespace tavik::engine
