#include "harness/codex/turn_input.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <set>
#include <utility>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "harness/codex/app_server.hpp"
#include "harness/codex/catalog.hpp"
#include "json/writer.hpp"
#include "proto/invocation.hpp"

namespace tavik::harness::codex {
namespace {

constexpr std::string_view kTarget = "tavik_harness::codex";

// The agent's own interactive commands that this integration does not offer.
constexpr std::array<std::string_view, 25> kUnmappedCommands{
    "ps",     "new",    "mcp",    "fork",   "diff",    "plan",    "fast",     "quit",      "exit",
    "init",   "stop",   "model",  "clear",  "clean",   "resume",  "status",   "skills",    "logout",
    "rename", "delete", "mention", "archive", "feedback", "approvals", "permissions"};

json::Value parsed(const std::string& text) { return *json::parse(text); }

bool links_a_skill(std::string_view prompt) {
  return std::ranges::any_of(proto::invocation_links(prompt), [](const proto::InvocationLink& link) {
    return std::holds_alternative<proto::Invocation::Skill>(link.invocation.value);
  });
}

}  // namespace

std::string_view effort_name(proto::ReasoningLevel level) {
  using enum proto::ReasoningLevel;
  switch (level) {
    case Minimal:
    case Low: return "low";
    case Medium: return "medium";
    case High: return "high";
    case Xhigh:
    case Ultracode:
    case Ultrathink: return "xhigh";
    case Max: return "max";
    case Ultra: return "ultra";
  }
  return "medium";
}

ApprovalSettings approval_settings(const proto::RunRequest& request, bool title_run) {
  using proto::SandboxLevel;
  if (title_run) return {"never", SandboxLevel::ReadOnly, std::nullopt};
  if (request.auto_approve) return {"never", SandboxLevel::DangerFullAccess, std::nullopt};
  switch (request.access_or_default()) {
    case proto::AccessMode::Supervised: return {"untrusted", SandboxLevel::ReadOnly, "user"};
    case proto::AccessMode::AutoAcceptEdits: return {"untrusted", SandboxLevel::WorkspaceWrite, "user"};
    case proto::AccessMode::Auto: return {"on-request", SandboxLevel::WorkspaceWrite, "auto_review"};
    case proto::AccessMode::FullAccess: break;
  }
  return {"never", SandboxLevel::DangerFullAccess, std::nullopt};
}

namespace {

constexpr std::string_view kReadOnlyProfile = "tavik-read-only";
constexpr std::string_view kWorkspaceProfile = "tavik-workspace";

}  // namespace

std::optional<std::string_view> permission_profile(proto::SandboxLevel level) {
  if (level == proto::SandboxLevel::DangerFullAccess || unreadable_files().hidden.empty()) return std::nullopt;
  return level == proto::SandboxLevel::ReadOnly ? kReadOnlyProfile : kWorkspaceProfile;
}

namespace {

// `path` is `folder` or lies inside it, compared as absolute texts.
bool lies_in(std::string_view path, std::string_view folder) {
  if (!path.starts_with(folder)) return false;
  return path.size() == folder.size() || folder == "/" || path[folder.size()] == '/';
}

// What of `path` is hidden: all of it, unless a reachable path lies inside;
// then each of its entries in turn, those on the way to a reachable path
// being entered rather than hidden. Codex lets no entry inside a hidden
// folder be read again, so the folder itself stays open and its other
// entries are hidden as they are now; a folder that cannot be listed is
// hidden whole.
void hidden_parts(const std::string& path, const std::vector<std::string>& reachable, std::vector<std::string>& out) {
  bool holds = false;
  for (const std::string& r : reachable) {
    if (r == path) return;
    if (lies_in(r, path)) holds = true;
  }
  std::error_code ec;
  if (!holds || !std::filesystem::is_directory(std::filesystem::symlink_status(path, ec))) {
    out.push_back(path);
    return;
  }
  std::vector<std::string> entries;
  for (std::filesystem::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
    entries.push_back(it->path().native());
  if (ec) {
    out.push_back(path);
    return;
  }
  for (const std::string& entry : entries)
    if (base::is_valid_utf8(entry)) {
      hidden_parts(entry, reachable, out);
    } else {
      out.push_back(path);
      return;
    }
}

}  // namespace

std::vector<std::pair<std::string, json::Value>> permission_profile_overrides() {
  const KeptFromSandboxes kept = unreadable_files();
  if (kept.hidden.empty()) return {};
  // Listed afresh for each thread, so what was added to a hidden folder
  // since is hidden too.
  std::vector<std::string> parts;
  for (const std::string& hidden : kept.hidden) hidden_parts(hidden, kept.reachable, parts);
  const auto profile = [&parts](std::string_view base, bool network) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("extends");
    w.string(base);
    w.key("filesystem");
    w.begin_object();
    for (const std::string& part : parts) {
      w.key(part);
      w.string("none");
    }
    w.end_object();
    if (network) {
      w.key("network");
      w.begin_object();
      w.key("enabled");
      w.boolean(true);
      w.end_object();
    }
    w.end_object();
    return parsed(out);
  };
  std::vector<std::pair<std::string, json::Value>> out;
  out.emplace_back("permissions." + std::string(kReadOnlyProfile), profile(":read-only", false));
  out.emplace_back("permissions." + std::string(kWorkspaceProfile), profile(":workspace", true));
  return out;
}

json::Value prompt_input(std::string_view prompt) {
  std::string out;
  json::Writer w(out);
  w.begin_array();
  w.begin_object();
  w.key("type");
  w.string("text");
  w.key("text");
  w.string(proto::invocation_prompt(prompt));
  w.end_object();
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& link : proto::invocation_links(prompt)) {
    const auto* skill = std::get_if<proto::Invocation::Skill>(&link.invocation.value);
    if (!skill || proto::is_native_skill_path(skill->path)) continue;
    if (!seen.emplace(skill->name, skill->path).second) continue;
    w.begin_object();
    w.key("type");
    w.string("skill");
    w.key("name");
    w.string(skill->name);
    w.key("path");
    w.string(skill->path);
    w.end_object();
  }
  w.end_array();
  return parsed(out);
}

HarnessResult<std::optional<CommandRequest>> command_request(std::string_view prompt, std::string_view thread_id) {
  const std::string rewritten = proto::invocation_prompt(prompt);
  const auto command = proto::leading_command(rewritten);
  if (!command) return std::nullopt;
  const auto [name, rest] = *command;

  if (name == "compact" || name == "review") {
    if (links_a_skill(prompt))
      return std::unexpected(
          HarnessError::protocol("Codex commands cannot include skill selections; send them in a separate prompt"));
  }
  std::string out;
  json::Writer w(out);
  if (name == "compact") {
    if (!rest.empty())
      return std::unexpected(HarnessError::protocol("/compact takes no arguments; send other text separately"));
    w.begin_object();
    w.key("threadId");
    w.string(thread_id);
    w.end_object();
    return CommandRequest{"thread/compact/start", parsed(out)};
  }
  if (name == "review") {
    w.begin_object();
    w.key("threadId");
    w.string(thread_id);
    w.key("delivery");
    w.string("inline");
    w.key("target");
    w.begin_object();
    w.key("type");
    if (rest.empty()) {
      w.string("uncommittedChanges");
    } else {
      w.string("custom");
      w.key("instructions");
      w.string(rest);
    }
    w.end_object();
    w.end_object();
    return CommandRequest{"review/start", parsed(out)};
  }
  if (std::ranges::find(kUnmappedCommands, name) != kUnmappedCommands.end())
    return std::unexpected(HarnessError::protocol("/" + std::string(name) +
                                                  " is not mapped in Tavik's Codex integration. Available commands: "
                                                  "/compact and /review."));
  return std::nullopt;
}

HarnessResult<void> check_run_command(const proto::RunRequest& request) {
  auto command = command_request(request.prompt, "");
  if (!command) return std::unexpected(std::move(command.error()));
  if (!*command) return {};
  if ((*command)->method == "thread/compact/start" && !request.resume)
    return std::unexpected(HarnessError::protocol("/compact needs an existing Codex conversation"));
  if (!request.attachments.empty())
    return std::unexpected(
        HarnessError::protocol("Codex commands cannot include attachments; send them in a separate prompt"));
  return {};
}

namespace {

void write_collaboration_mode(json::Writer& w, bool plan, std::string_view model,
                              std::optional<std::string_view> effort) {
  w.begin_object();
  w.key("mode");
  w.string(plan ? "plan" : "default");
  w.key("settings");
  w.begin_object();
  w.key("model");
  w.string(model);
  w.key("reasoning_effort");
  if (effort)
    w.string(*effort);
  else
    w.null();
  w.key("developer_instructions");
  w.null();
  w.end_object();
  w.end_object();
}

}  // namespace

json::Value collaboration_mode(bool plan, std::string_view model, std::optional<std::string_view> effort) {
  std::string out;
  json::Writer w(out);
  write_collaboration_mode(w, plan, model, effort);
  return parsed(out);
}

json::Value turn_start_params(TurnState& state, const proto::RunRequest& request, std::string_view prompt) {
  const ApprovalSettings settings = approval_settings(request, state.title_run);
  std::optional<std::string_view> effort;
  if (request.reasoning) effort = effort_name(*request.reasoning);

  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("threadId");
  w.string(state.thread_id);
  w.key("input");
  w.value(*prompt_input(prompt));
  w.key("approvalPolicy");
  w.string(settings.approval_policy);
  // A title run's thread defines no profiles: it runs no commands.
  if (auto profile = state.title_run ? std::nullopt : permission_profile(settings.sandbox)) {
    w.key("permissions");
    w.string(*profile);
  } else {
    w.key("sandboxPolicy");
    w.value(*sandbox_policy_value(settings.sandbox));
  }
  if (settings.reviewer) {
    w.key("approvalsReviewer");
    w.string(*settings.reviewer);
  }
  if (!state.title_run) {
    w.key("summary");
    w.string("auto");
  }
  if (request.model) {
    w.key("model");
    w.string(*request.model);
  }
  if (effort) {
    w.key("effort");
    w.string(*effort);
  }
  if (auto tier = service_tier(request)) {
    w.key("serviceTier");
    w.string(*tier);
  }
  state.collaboration = state.collaboration || request.plan;
  if (state.collaboration) {
    const std::string_view model = request.model ? std::string_view(*request.model) : state.thread_model;
    std::optional<std::string_view> mode_effort = effort;
    if (!mode_effort && state.thread_effort) mode_effort = *state.thread_effort;
    if (model.empty()) {
      TAVIK_LOG_WARN(kTarget, "no model to name the collaboration mode with; leaving it unchanged");
    } else {
      w.key("collaborationMode");
      write_collaboration_mode(w, request.plan, model, mode_effort);
    }
  }
  w.end_object();
  return parsed(out);
}

}  // namespace tavik::harness::codex
