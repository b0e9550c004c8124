#pragma once
// Which folder of this device a request that names a chat or a project
// space acts on, and the refusals of references that must not be served
// here: a space or chat of another device, a chat without a folder of its
// own, and a chat folder inside the engine's own data (a folder around it
// is served with the data folder withheld; image reads refuse the home
// folder, anything above it, and folders around the data too).
//
//   auto space = project_space(*call.services, p.space_id);       // RpcError as the method's own
//   auto target = co_await resolve_workspace_target(*call.services, p.target);
//   if (!target) co_return std::unexpected(to_rpc_error(target.error()));

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/chat_params.hpp"
#include "proto/entities.hpp"
#include "proto/record_parts.hpp"
#include "rpc/frames.hpp"
#include "rpc/service.hpp"

namespace tavik::engine {

struct Services;

// A refusal of `resolve_workspace_target`. The invalid-request kind is the
// caller's fault (a bad-params error); every other kind is a plain message.
struct WorkspaceTargetError {
  enum class Kind { InvalidRequest, NotFound, Unavailable, Internal };
  Kind kind = Kind::Internal;
  std::string message;
  const std::string& display() const { return message; }
};

// The folder a workspace target names and its checkout identity.
// `withheld` holds the "/"-joined paths below `folder` of the engine's own
// data folders (the home folder holds them): no part of the workspace.
struct ResolvedWorkspace {
  std::filesystem::path folder;
  std::string checkout_id;
  std::vector<std::string> withheld;
};

rpc::RpcError to_rpc_error(const WorkspaceTargetError& error);

// The space row of a project on this device. "Project space not found";
// "Project space belongs to another device".
rpc::RpcResult<proto::Space> project_space(const Services& services, std::string_view space_id);

// The working folder of a chat whose images the application reads (as
// expanded, not resolved). Refuses a chat of another device, one without a
// folder of its own, and one working in the home folder, above it, or in or
// around the engine's data (its own scratch folder aside). Blocking.
rpc::RpcResult<std::string> chat_image_root(const Services& services, std::string_view chat_id);

// The folder in which a harness lists skills and commands.
rpc::Task<rpc::RpcResult<std::string>> listing_cwd(const Services& services, const proto::HarnessListingParams& p);

// A chat, or a space with an optional checkout of it, as a folder of this
// device and its checkout identity. Worked out on a disposable thread and
// waited for 8 seconds at most: past them the answer is "workspace folder
// did not answer in time" and the thread is left to finish.
rpc::Task<std::expected<ResolvedWorkspace, WorkspaceTargetError>> resolve_workspace_target(
    const Services& services, const proto::WorkspaceTarget& target);

// The folder of a checkout this device knows (a project on this device, or a
// worktree of one), else "cwd is not a known checkout on this device".
// Blocking.
std::expected<std::filesystem::path, std::string> resolve_known_checkout(const Services& services,
                                                                         std::string_view cwd);

// The identity of a folder that is no git checkout: "folder-" and the
// SHA-256 of the device id, the folder and a tag between them, so that the
// same folder on two devices is two checkouts.
std::string plain_folder_identity(std::string_view device_id, const std::filesystem::path& folder);

}  // namespace tavik::engine
