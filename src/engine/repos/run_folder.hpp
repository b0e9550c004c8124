#pragma once
// Where a terminal or a command of a chat runs: the chat it serves, which
// must be hosted on this device, and the folder it starts in.

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "engine/core/error.hpp"
#include "proto/entities.hpp"

namespace tavik::engine {

class WorkspaceHost;

// The chat `chat_id` names, when the registry holds it. A chat the registry
// cannot read counts as none; a chat hosted by another device is refused,
// naming both devices, since its folder and its processes live there:
// "Chat c1 belongs to another device (d2; this device is d1)".
[[nodiscard]] EngineResult<std::optional<proto::Chat>> chat_hosted_here(const WorkspaceHost& workspace,
                                                                        std::string_view chat_id);

// The folder to run in: the first candidate that names a folder (neither
// blank nor "~"), else "~", resolved as a chat's working folder (a scratch
// folder under `scratch_dir`, created when missing; "~" the home folder).
// The failure is the resolution's text.
[[nodiscard]] std::expected<std::string, std::string> resolve_run_folder(
    std::initializer_list<std::optional<std::string_view>> candidates, const std::filesystem::path& scratch_dir);

}  // namespace tavik::engine
