#pragma once
// The tools with which an agent puts something visible into its own chat,
// above its reply (show_image: an image file; show_visual: a visual's script
// and the asset files it uses), and the one with which it says that its
// chat waits on background work after its turn (wait_on_background).
//
// Files are named by the agent: a relative path is taken from the folder the
// calling chat's agent runs in (never from the folder of the process serving
// the tools), and every file must lie inside that folder, the chat's own or
// its project's, be a regular file, and be reached without a link as its
// last step. The
// engine checks what an image is (format and size in pixels) when it stores
// it.
//
//   auto shown = co_await media::show_image(tavik, {.path = "shots/run.png"});
//   auto marked = co_await media::wait_on_background(tavik, {.task_ids = {"cmd-1"}});

#include <cstdint>
#include <string_view>

#include "mcp/tavik.hpp"
#include "mcp/tools.hpp"
#include "proto/tool_arguments.hpp"

namespace tavik::mcp::media {

inline constexpr std::uint64_t kMaxImageBytes = 10 * 1024 * 1024;
inline constexpr std::uint64_t kMaxAssetBytes = 8 * 1024 * 1024;
inline constexpr std::uint64_t kMaxAssetsBytes = 10 * 1024 * 1024;
inline constexpr std::size_t kMaxAssets = 16;

// 1 to 64 ASCII letters, digits, '.', '-' and '_', not starting with '.'.
bool plain_asset_name(std::string_view name);

// {"image": the engine's reply, "message": ...}.
rpc::Task<ToolOutcome> show_image(Tavik tavik, proto::ShowImageArgs args);
// {"visual": the engine's reply, "message": ...}; assets in name order.
rpc::Task<ToolOutcome> show_visual(Tavik tavik, proto::ShowVisualArgs args);
// {"matched", "unmatched", "message"}: the engine's lists and what they mean.
rpc::Task<ToolOutcome> wait_on_background(Tavik tavik, proto::WaitOnBackgroundArgs args);

}  // namespace tavik::mcp::media
