#pragma once
// The tools that tell an agent what exists: who it is, the person's devices
// and one device's statistics, projects, harnesses, models and chats. Each
// reads the engine afresh through the chat's engine client and answers one
// JSON object, or fails with the engine client's failure.
//
//   auto reply = co_await mcp::tools::list_chats(tools.client(), args);
//   if (!reply) co_return std::unexpected(reply.error().display());
//
// The entry builders are plain functions over records in hand.

#include <string_view>
#include <vector>

#include "base/time.hpp"
#include "json/value.hpp"
#include "mcp/catalogs.hpp"
#include "mcp/tavik.hpp"
#include "proto/agent.hpp"
#include "proto/entities.hpp"
#include "proto/tool_arguments.hpp"

namespace tavik::mcp::tools {

// Another device counts as online this long after it was last seen.
inline constexpr std::int64_t kOnlineWithinSecs = 70;

// {"id", "name", "platform", "local", "online", "lastSeenAt", "version"} per
// device, in order; `now` is taken once for the whole list.
std::vector<json::Value> device_entries(const std::vector<proto::Device>& devices, std::string_view local_device_id,
                                        base::Timestamp now);
// {"id", "name", "path", "deviceId", "deviceName", "git"} per project; the
// device name is that of the first listed device with its id.
std::vector<json::Value> project_entries(const std::vector<proto::Space>& spaces,
                                         const std::vector<proto::Device>& devices);
// {"id", "name", "available", "connected", "signedIn", "installed",
// "steersMidTurn", "reasoningLevels", "accessModes", "supportsPlan"}.
std::vector<json::Value> harness_entries(const std::vector<HarnessInfo>& harnesses);
// {"id", "label", "description", "reasoningLevels"}.
std::vector<json::Value> model_entries(const std::vector<proto::Model>& models);

// Newest activity first (the last message's time, else the creation time);
// equal times keep their order.
void sort_by_activity(std::vector<proto::Chat>& chats);

// {"chat", "originDeviceId", "localDeviceId", "workspaceScope", "note"}
rpc::Task<TavikResult<json::Value>> whoami(Tavik tavik);
// {"devices": [...]}
rpc::Task<TavikResult<json::Value>> list_devices(Tavik tavik);
// {"device": {"id", "name", "local"}, "stats": the engine's reply}
rpc::Task<TavikResult<json::Value>> device_stats(Tavik tavik, proto::DeviceArgs args);
// {"projects": [...]}, only the named device's when one is named.
rpc::Task<TavikResult<json::Value>> list_projects(Tavik tavik, proto::DeviceArgs args);
// {"harnesses": [...]} of the named device, else this one.
rpc::Task<TavikResult<json::Value>> list_harnesses(Tavik tavik, proto::DeviceArgs args);
// {"harness", "models": [...]}
rpc::Task<TavikResult<json::Value>> list_models(Tavik tavik, proto::ListModelsArgs args);
// {"total", "chats": [summaries]}: filtered by project, device, archive state
// and parent, newest activity first, at most the limit.
rpc::Task<TavikResult<json::Value>> list_chats(Tavik tavik, proto::ListChatsArgs args);

}  // namespace tavik::mcp::tools
