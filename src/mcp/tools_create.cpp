#include "mcp/tools_create.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/co_try.hpp"
#include "base/id.hpp"
#include "base/time.hpp"
#include "json/json.hpp"
#include "mcp/catalogs.hpp"
#include "mcp/queueing.hpp"
#include "mcp/resolve.hpp"
#include "mcp/snapshots.hpp"
#include "mcp/tavik_call.hpp"
#include "mcp/turn_wait.hpp"
#include "proto/invocation.hpp"
#include "proto/mutate_methods.hpp"
#include "proto/projectless.hpp"
#include "proto/unicode.hpp"

namespace tavik::mcp {

namespace {

using proto::AccessMode;
using proto::ChatKind;
using proto::HarnessId;
using proto::SandboxLevel;

constexpr std::string_view kDelegatedCreates =
    "A delegated chat can't create chats of its own. Do the work in this chat, or ask the chat that started you.";
constexpr std::string_view kNoCloud = "Cloud machines aren't available from this engine";
constexpr std::string_view kScratchCapability = "projectless-scratch-v1";

// The text when it is not blank, trimmed.
std::optional<std::string> present(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = proto::unicode::trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// The enumeration's wire name, without its quotes.
template <class E>
std::string wire_name(E value) {
  const std::string quoted = json::to_text(value);
  return quoted.substr(1, quoted.size() - 2);
}

bool usable(const HarnessInfo& h) {
  return h.installed && h.enabled.value_or(true);
}

const HarnessInfo* entry_of(const std::vector<HarnessInfo>& list, HarnessId id) {
  auto it = std::find_if(list.begin(), list.end(), [&](const HarnessInfo& h) { return h.id == id; });
  return it == list.end() ? nullptr : &*it;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += ", ";
    out += p;
  }
  return out;
}

TavikError failure(std::string message) {
  return TavikError::of(std::move(message));
}

// The createChat params, keys in their order.
proto::MutateParams create_params(const std::string& chat_id, const std::string& device_id,
                                  const proto::ChatConfig& config, const std::optional<proto::Space>& project,
                                  const std::optional<std::string>& parent_id, ChatKind kind,
                                  const std::optional<std::string>& branch,
                                  const std::optional<std::string>& cwd) {
  proto::MutateParams::CreateChat c;
  c.chat_id = chat_id;
  c.device_id = device_id;
  c.config = config;
  if (project) c.space_id = project->id;
  if (parent_id) {
    c.parent_chat_id = *parent_id;
    c.child_kind = kind == ChatKind::Side ? proto::ChildKind::Side : proto::ChildKind::Subagent;
  }
  c.branch = branch;
  c.cwd = cwd;
  return proto::MutateParams{std::move(c)};
}

proto::MutateParams rename_params(const std::string& chat_id, const std::string& title) {
  return proto::MutateParams{proto::MutateParams::RenameChat{chat_id, title}};
}

json::Value project_value(const std::optional<proto::Space>& project) {
  if (!project) return json::parse_own("null");
  ObjectWriter o;
  o.write_member("id", project->id);
  o.write_member("name", project->display_name());
  o.write_member("path", project->path);
  return o.finish();
}

}  // namespace

std::string_view access_label(AccessMode access) {
  switch (access) {
    case AccessMode::Supervised: return "Supervised";
    case AccessMode::AutoAcceptEdits: return "Auto-accept edits";
    case AccessMode::Auto: return "Auto";
    case AccessMode::FullAccess: return "Full access";
  }
  return "Full access";
}

CappedAccess cap_access(AccessMode asked_access, SandboxLevel asked_sandbox, AccessMode cap_access,
                        SandboxLevel cap_sandbox) {
  CappedAccess out;
  out.access = std::min(asked_access, cap_access);
  out.sandbox = std::min(asked_sandbox, cap_sandbox);
  if (asked_access > cap_access || asked_sandbox > cap_sandbox)
    out.notice = "This chat runs " + std::string(access_label(cap_access)) + " in a " + wire_name(cap_sandbox) +
                 " sandbox, so the new chat runs with no more: " + std::string(access_label(out.access)) + ", " +
                 wire_name(out.sandbox) + " sandbox (asked " + std::string(access_label(asked_access)) + ", " +
                 wire_name(asked_sandbox) + ").";
  return out;
}

TavikError created_but(const std::string& chat_id, const TavikError& cause) {
  return TavikError::wrapping("the new chat " + chat_id + " exists, but setting it up failed", cause);
}

rpc::Task<TavikResult<CreatedChat>> make_chat(Tavik tavik, proto::CreateChatArgs args) {
  const Origin origin = tavik.origin();

  // Kind and parent.
  const std::optional<std::string> parent_text = present(args.parent);
  std::optional<std::string> parent_id;
  if (args.kind == ChatKind::Chat) {
    if (parent_text) co_return std::unexpected(failure("kind chat cannot have a parent"));
  } else if (parent_text) {
    auto resolving = resolve_chat(tavik, *parent_text);
    TAVIK_CO_TRY(parent, co_await std::move(resolving));
    parent_id = parent.id;
  } else {
    parent_id = origin.chat_id;
  }
  ChatKind kind = ChatKind::Chat;
  if (!args.kind || *args.kind == ChatKind::Chat) {
    kind = parent_id ? ChatKind::Subagent : ChatKind::Chat;
  } else {
    if (!parent_id)
      co_return std::unexpected(failure("kind " + wire_name(*args.kind) + " requires a parent or origin chat"));
    kind = *args.kind;
  }

  // The calling chat: one level of delegation, and its permissions as caps.
  AccessMode access_cap = AccessMode::FullAccess;
  SandboxLevel sandbox_cap = SandboxLevel::DangerFullAccess;
  if (origin.chat_id) {
    auto resolving = resolve_chat(tavik, *origin.chat_id);
    TAVIK_CO_TRY(caller, co_await std::move(resolving));
    if (caller.parent_chat_id) co_return std::unexpected(failure(std::string(kDelegatedCreates)));
    if (caller.config) {
      access_cap = caller.config->access;
      sandbox_cap = caller.config->sandbox;
    }
  }
  if (parent_id) {
    auto resolving = resolve_chat(tavik, *parent_id);
    TAVIK_CO_TRY(parent, co_await std::move(resolving));
    if (parent.parent_chat_id) {
      const std::string name = parent.title ? *parent.title : parent.id;
      co_return std::unexpected(
          failure(name + " is itself a delegated chat: only top-level chats have side chats."));
    }
  }

  // Host and project.
  auto resolving_space = resolve_space(tavik, args.project, args.device);
  TAVIK_CO_TRY(target, co_await std::move(resolving_space));
  const std::optional<proto::Space> project = target.space;
  const std::string host = target.device_id;

  // Harness.
  auto listing = harnesses(tavik, host);
  TAVIK_CO_TRY(listed, co_await std::move(listing));
  const std::vector<HarnessInfo> harness_list = std::move(listed);
  HarnessId harness = HarnessId::Codex;
  if (!args.harness) {
    if (!args.cloud) {
      auto fallback = default_harness(harness_list);
      if (!fallback) co_return std::unexpected(TavikError::wrapping("device " + host, std::move(fallback.error())));
    }
  } else {
    auto named = proto::accepted_harness(*args.harness);
    if (!named) co_return std::unexpected(failure(named.error().message));
    harness = *named;
    if (args.cloud) {
      if (harness != HarnessId::Codex) co_return std::unexpected(failure("Cloud runs Codex only"));
    } else {
      const bool available = std::any_of(harness_list.begin(), harness_list.end(), [&](const HarnessInfo& h) {
        return h.id == harness && usable(h);
      });
      if (!available)
        co_return std::unexpected(failure("harness " + proto::unicode::echoed_text(*args.harness) +
                                          " is not available on device " + host +
                                          " (see list_harnesses with device)"));
    }
  }
  const std::string harness_name(proto::harness_display_name(harness));

  // Model, from the host's own catalogue.
  if (args.model && !args.cloud) {
    auto asking = models(tavik, harness, host);
    TAVIK_CO_TRY(catalogue, co_await std::move(asking));
    std::vector<std::string> ids;
    for (const proto::Model& m : catalogue) ids.push_back(m.id);
    if (std::find(ids.begin(), ids.end(), *args.model) == ids.end())
      co_return std::unexpected(failure("model " + quoted_text(*args.model) + " is not offered by " +
                                        harness_name + " on device " + host + "; available: " + joined(ids)));
  }

  // Reasoning, sandbox and access, then the caps.
  std::optional<proto::ReasoningLevel> reasoning;
  if (args.reasoning) {
    auto read = proto::accepted_reasoning(*args.reasoning);
    if (!read) co_return std::unexpected(failure(read.error().message));
    reasoning = *read;
  }
  SandboxLevel asked_sandbox = SandboxLevel::WorkspaceWrite;
  if (args.sandbox) {
    auto read = proto::accepted_sandbox(*args.sandbox);
    if (!read) co_return std::unexpected(failure(read.error().message));
    asked_sandbox = *read;
  }
  AccessMode asked_access = access_cap;
  if (args.access) {
    auto read = proto::accepted_access(*args.access);
    if (!read) co_return std::unexpected(failure(read.error().message));
    asked_access = *read;
  }
  const CappedAccess capped = cap_access(asked_access, asked_sandbox, access_cap, sandbox_cap);

  // What the harness can do on that device.
  const HarnessInfo* entry = entry_of(harness_list, harness);
  if (!args.cloud && entry) {
    if (capped.access != AccessMode::FullAccess &&
        std::find(entry->access_modes.begin(), entry->access_modes.end(), capped.access) ==
            entry->access_modes.end()) {
      std::vector<std::string> modes;
      for (AccessMode m : entry->access_modes) modes.emplace_back(access_label(m));
      co_return std::unexpected(failure(harness_name + " on device " + host + " cannot run " +
                                        std::string(access_label(capped.access)) + " (accessModes: " +
                                        joined(modes) + ")"));
    }
    if (args.plan && !entry->supports_plan)
      co_return std::unexpected(failure(harness_name + " on device " + host + " has no plan mode"));
  }

  proto::ChatConfig config;
  config.harness = harness;
  config.model = args.model;
  config.reasoning = reasoning;
  config.sandbox = capped.sandbox;
  config.access = capped.access;
  config.plan = args.plan;
  const std::string chat_id = base::new_id();
  const base::Timestamp now = base::Timestamp::from_ms(base::now_ms());

  // Working folder: as asked, else a scratch folder where the host makes them.
  std::optional<std::string> cwd = present(args.cwd);
  if (!project && !cwd && !args.cloud) {
    auto reading = devices(tavik);
    TAVIK_CO_TRY(device_list, co_await std::move(reading));
    for (const proto::Device& d : device_list)
      if (d.id == host && std::find(d.capabilities.begin(), d.capabilities.end(), kScratchCapability) !=
                              d.capabilities.end())
        cwd = proto::scratch_cwd(chat_id, now);
  }

  // This engine makes no Cloud machines: refused before anything exists.
  if (args.cloud) co_return std::unexpected(failure(std::string(kNoCloud)));

  const std::optional<std::string> branch = present(args.branch);
  auto creating =
      tavik.call(proto::kMutate, create_params(chat_id, host, config, project, parent_id, kind, branch, cwd));
  TAVIK_CO_TRY_VOID(co_await std::move(creating));

  // From here on the chat exists: every failure names it.
  const std::optional<std::string> title = present(args.title);
  if (title) {
    auto renaming = tavik.call(proto::kMutate, rename_params(chat_id, *title));
    auto renamed = co_await std::move(renaming);
    if (!renamed) co_return std::unexpected(created_but(chat_id, renamed.error()));
  }

  CreatedChat out;
  out.chat_id = chat_id;
  out.chat.id = chat_id;
  out.chat.device_id = host;
  out.chat.title = args.title;
  out.chat.cwd = cwd;
  out.chat.branch = args.branch;
  out.chat.config = config;
  out.chat.created_at = now;
  out.chat.parent_chat_id = parent_id;
  if (parent_id) out.chat.child_kind = kind == ChatKind::Side ? proto::ChildKind::Side : proto::ChildKind::Subagent;
  if (project) out.chat.space_id = project->id;

  ObjectWriter& r = out.reply;
  r.write_member("chatId", chat_id);
  r.write_member("kind", wire_name(kind));
  r.write_member("deviceId", host);
  r.write_member("project", project_value(project));
  r.write_member("harness", wire_name(harness));
  r.write_member("model", args.model);
  r.write_member("reasoning", reasoning ? std::optional<std::string>(wire_name(*reasoning)) : std::nullopt);
  r.write_member("title", args.title);
  r.write_member("parentChatId", parent_id);
  if (capped.notice) r.write_member("accessCapped", *capped.notice);
  if (entry && entry->has_active_account == false)
    r.write_member("warning", harness_name +
                                  " does not look signed in on this device, so its first turn may fail. Pick a "
                                  "connected harness (list_harnesses) if it does.");

  // The first prompt, sent exactly as given.
  if (present(args.prompt)) {
    auto delivering = deliver_message(tavik, out.chat, *args.prompt, harness_list, "run", project, std::nullopt);
    auto delivered = co_await std::move(delivering);
    if (!delivered) co_return std::unexpected(created_but(chat_id, delivered.error()));
    out.first_message = std::move(delivered->first);
    r.write_member("sent", delivered->second);
  }
  co_return out;
}

rpc::Task<TavikResult<json::Value>> create_chat(Tools& tools, proto::CreateChatArgs args) {
  const bool wait = args.wait;
  const std::optional<std::uint64_t> timeout_secs = args.timeout_secs;
  auto making = make_chat(tools.client(), std::move(args));
  TAVIK_CO_TRY(made, co_await std::move(making));
  if (made.first_message) {
    auto turn = std::make_shared<const PendingTurn>(PendingTurn{std::nullopt, made.first_message});
    tools.pending_turns().put(made.chat_id, turn);
    if (wait) {
      const std::chrono::milliseconds limit = wait_limit(timeout_secs);
      auto waiting = await_pending_turn(tools.client(), tools.pending_turns(), made.chat, limit, turn);
      auto report = co_await std::move(waiting);
      if (!report) co_return std::unexpected(created_but(made.chat_id, report.error()));
      made.reply.write_member("turn", *report);
    }
  }
  co_return made.reply.finish();
}

}  // namespace tavik::mcp
