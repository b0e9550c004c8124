#pragma once
// What a Codex turn starts with: the person's message as input items, the
// turn's approval and sandbox settings, the collaboration mode that switches
// plan mode, and the slash commands that become app-server requests of their
// own ("/compact", "/review") or are refused.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "harness/harness_error.hpp"
#include "json/value.hpp"
#include "proto/agent.hpp"

namespace tavik::harness::codex {

// The effort text Codex takes for a reasoning level: minimal goes as "low",
// ultracode and ultrathink as "xhigh", the others by their own name.
std::string_view effort_name(proto::ReasoningLevel level);

// The approval policy, sandbox and approvals reviewer a turn or thread runs
// with. A title run never asks and only reads; auto-approval counts as full
// access; otherwise the access mode decides.
struct ApprovalSettings {
  std::string_view approval_policy;                 // "untrusted", "on-request", "never"
  proto::SandboxLevel sandbox;
  std::optional<std::string_view> reviewer;         // "user", "auto_review"; none for full access
};
ApprovalSettings approval_settings(const proto::RunRequest& request, bool title_run);

// The permission profile a thread or turn names in place of its sandbox
// mode or policy: Codex's built-in profile of that level with the files of
// `keep_unreadable` hidden, and the network of a writing sandbox open as
// its policy has it. None for full access, which reads everything anyway,
// and none while no file is kept (the plain sandbox serves).
std::optional<std::string_view> permission_profile(proto::SandboxLevel level);

// The thread's config entries that define the profiles of
// `permission_profile`, so any turn of the thread may name either; none
// while nothing is kept. Besides the files kept, they hide the run's Codex
// home but for what commands use there (its skills, plugins, helper
// programs and shell snapshots). What a hidden folder gains while the
// thread is open is hidden from every command started after it appears.
// A folder whose path Codex would read as a glob is named to it through a
// link in Codex's home; when none can be made, the profiles are refused,
// and with them every sandboxed turn, rather than leaving the names inside
// the folder listable.
HarnessResult<std::vector<std::pair<std::string, json::Value>>> permission_profile_overrides(
    const std::filesystem::path& codex_home);

// The "input" array of a prompt: its text as the agent reads it, then one
// "skill" item per distinct skill file the prompt links.
json::Value prompt_input(std::string_view prompt);

// A slash command that becomes an app-server request.
struct CommandRequest {
  std::string method;  // "thread/compact/start" or "review/start"
  json::Value params;
};
// Whether `prompt` is such a command: none for an ordinary message (any
// command name Codex's integration does not know goes to the agent as it
// is), the request, or the refusal of a command that is not offered or is
// malformed. `thread_id` is only copied into the request.
HarnessResult<std::optional<CommandRequest>> command_request(std::string_view prompt, std::string_view thread_id);

// The check a run start makes before any agent process is used: a refused
// command, "/compact" without a conversation to compact, and a command sent
// with attachments all fail here.
HarnessResult<void> check_run_command(const proto::RunRequest& request);

// {"mode":"plan"|"default","settings":{"model":…,"reasoning_effort":…|null,
// "developer_instructions":null}}.
json::Value collaboration_mode(bool plan, std::string_view model, std::optional<std::string_view> effort);

// The part of a run session's state a turn request is built from.
struct TurnState {
  std::string thread_id;
  bool title_run = false;
  std::string thread_model;                 // reported when the thread opened; may be empty
  std::optional<std::string> thread_effort;  // likewise
  // Plan mode was used on this thread (or the thread reported it): from then
  // on every turn names its collaboration mode, "default" once plan is off.
  bool collaboration = false;
};

// The "turn/start" parameters for `prompt` under the settings of `request`;
// sets `state.collaboration` when the request asks for plan mode.
json::Value turn_start_params(TurnState& state, const proto::RunRequest& request, std::string_view prompt);

}  // namespace tavik::harness::codex
