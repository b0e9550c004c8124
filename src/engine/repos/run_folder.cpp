/*
 * Looks up a chat for a caller that wants to run something in it, and picks the folder to start
 * in; the two steps share no state and leave the registry unchanged.
 */
#include "engine/repos/run_folder.hpp"

#include "engine/repos/repos.hpp"
#include "engine/workspace/workspace_host.hpp"
#include "proto/terminal_params.hpp"

namespace tavik::engine {

EngineResult<std::optional<proto::Chat>> chat_hosted_here(const WorkspaceHost& workspace, std::string_view chat_id) {
  auto chat = workspace.chat(chat_id);
  // The outer result is empty when the read failed, the inner one when no such chat exists; both
  // end as "no chat", not as an error.
  if (!chat || !*chat) return std::nullopt;
  if ((*chat)->device_id != workspace.device_id())
    return std::unexpected(EngineError::other("Chat " + std::string(chat_id) + " belongs to another device (" +
                                              (*chat)->device_id + "; this device is " + workspace.device_id() +
                                              ")"));
  return std::move(*chat);
}

std::expected<std::string, std::string> resolve_run_folder(
    std::initializer_list<std::optional<std::string_view>> candidates, const std::filesystem::path& scratch_dir) {
  return repos::resolve_chat_cwd(proto::working_directory_text(candidates), scratch_dir);
}

}  // namespace tavik::engine
