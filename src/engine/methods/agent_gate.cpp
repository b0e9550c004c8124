#include "engine/methods/agent_gate.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "base/time.hpp"
#include "doc/schema.hpp"
#include "engine/assembly/services.hpp"
#include "engine/doc_host/doc_host.hpp"
#include "engine/methods/folders.hpp"
#include "engine/repos/repos.hpp"
#include "engine/workspace/workspace_host.hpp"
#include "json/json.hpp"
#include "proto/agent.hpp"
#include "proto/agent_messages.hpp"
#include "proto/entities.hpp"
#include "proto/projectless.hpp"
#include "proto/unicode.hpp"
#include "rpc/caller.hpp"

namespace tavik::engine {
namespace {

namespace fs = std::filesystem;
using proto::AccessMode;
using proto::SandboxLevel;
using rpc::RpcError;
using rpc::RpcResult;

constexpr std::string_view kTarget = "tavik_engine::rpc::agent_gate";

constexpr std::string_view kWaitsOnItsWork = "Only an agent running in a Tavik chat waits on its work";
constexpr std::string_view kCommandsNeedFullAccess =
    "A command runs as the person, unconfined: only a chat with full access runs one. "
    "Ask the person to give this chat full access, or to run it themselves";
constexpr std::string_view kNewChatNamesConfig =
    "An agent's new chat names its config (harness, sandbox, access)";
constexpr std::string_view kDelegatedCreates =
    "A delegated chat can't create chats of its own. Do the work in this chat, or ask the chat that started you.";
constexpr std::string_view kNoApprovals =
    "This chat isn't in full access, so it can't approve what another chat asks: "
    "tell the person, who answers it in that chat";

RpcError refusal(std::string_view text) {
  return RpcError::failed(std::string(text));
}

// The refusal of a value the gate must write into but that is no object.
RpcError not_an_object(std::string_view what) {
  return RpcError::failed("An agent's " + std::string(what) + " must be a JSON object");
}

// --- rewriting ----------------------------------------------------------------

// The JSON text of a string.
std::string json_string(std::string_view text) {
  std::string out;
  json::append_string(out, text);
  return out;
}

// A member written in place of the one a request sent: its JSON text, or none
// to leave the key out.
struct Change {
  std::string_view key;
  std::optional<std::string> text;
};

// The JSON text of `object` (an object, or null for an empty one) with
// `changes` made. A changed key keeps its place and a new one goes last. The
// repeats of a changed key are dropped, so what goes on is what the gate
// looked at; an unchanged key sent twice stays twice, for the method's
// reader to refuse.
std::string changed(const json::Node& object, const std::vector<Change>& changes) {
  std::string out = "{";
  std::vector<bool> done(changes.size(), false);
  const auto put = [&out](std::string_view key, std::string_view text) {
    if (out.size() > 1) out += ',';
    json::append_string(out, key);
    out += ':';
    out += text;
  };
  for (const json::Member& m : object.members()) {
    auto it =
        std::find_if(changes.begin(), changes.end(), [&](const Change& c) { return c.key == m.name(); });
    if (it == changes.end()) {
      put(m.name(), json::to_text(m.value));
      continue;
    }
    const auto i = static_cast<std::size_t>(it - changes.begin());
    if (done[i]) continue;
    done[i] = true;
    if (it->text) put(m.name(), *it->text);
  }
  for (std::size_t i = 0; i < changes.size(); ++i)
    if (!done[i] && changes[i].text) put(changes[i].key, *changes[i].text);
  out += '}';
  return out;
}

RpcResult<json::Value> value_of(const std::string& text) {
  auto value = json::parse(text, json::ParseOptions{UINT32_MAX});
  if (!value)
    return std::unexpected(
        RpcError::failed("rewriting an agent's request failed: " + value.error().display()));
  return std::move(*value);
}

// A place the gate writes into: an object, or absent or null (an empty one).
bool writable(const json::Node* node) {
  return !node || node->is_null() || node->is_object();
}

const json::Node& or_null(const json::Node* node) {
  static const json::Node kNull;
  return node ? *node : kNull;
}

std::optional<std::string_view> text_of(const json::Node* node) {
  if (!node || !node->is_string()) return std::nullopt;
  return node->as_string();
}

template <class E>
std::optional<E> enum_of(const json::Node* node) {
  if (!node || !node->is_string()) return std::nullopt;
  auto read = json::read_value<E>(*node);
  if (!read) return std::nullopt;
  return *read;
}

// The first `count` characters of `text`; a byte that starts no well-formed
// sequence counts as one.
std::string_view first_chars(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < count && pos < text.size(); ++n) pos += proto::unicode::decode(text, pos).size;
  return text.substr(0, std::min(pos, text.size()));
}

// How the caller is named where its messages arrive: "Fix login (a1b2c3d4)",
// or the id's first 8 characters for a chat without a title.
std::string chat_label(const proto::Chat* chat, std::string_view id) {
  const std::string prefix(first_chars(id, 8));
  if (chat && chat->title) {
    const std::string_view title = proto::unicode::trim(*chat->title);
    if (!title.empty()) return std::string(title) + " (" + prefix + ")";
  }
  return prefix;
}

// --- the caller ---------------------------------------------------------------

struct Permissions {
  AccessMode access = AccessMode::Supervised;
  SandboxLevel sandbox = SandboxLevel::ReadOnly;
};

// One request of one agent: who it is, and the chat list read once for it.
class Gate {
 public:
  Gate(const Services* services, std::optional<std::string> chat)
      : services_(services), chat_(std::move(chat)) {}

  const Services* services() const { return services_; }
  // The chat the agent's credential proves; none for an agent without one.
  const std::optional<std::string>& chat() const { return chat_; }

  // A list that cannot be read counts as empty: the caller's chat is then
  // unknown, with the narrowest permissions.
  const std::vector<proto::Chat>& chats() {
    if (!read_) {
      read_ = true;
      if (services_ && services_->workspace)
        if (auto list = services_->workspace->read_chats()) chats_ = std::move(*list);
    }
    return chats_;
  }

  const proto::Chat* find(std::string_view id) {
    for (const proto::Chat& c : chats())
      if (c.id == id) return &c;
    return nullptr;
  }

  const proto::Chat* own() { return chat_ ? find(*chat_) : nullptr; }

  // A chat without a config runs in full access; one the list does not hold
  // gets nothing.
  Permissions permissions() {
    const proto::Chat* mine = own();
    if (!mine) return {};
    if (!mine->config) return {AccessMode::FullAccess, SandboxLevel::WorkspaceWrite};
    return {mine->config->access, mine->config->sandbox};
  }

  bool full_access() { return permissions().access == AccessMode::FullAccess; }

  proto::MessageCaller sender() {
    if (!chat_) return {};
    return {*chat_, chat_label(own(), *chat_)};
  }

 private:
  const Services* services_;
  std::optional<std::string> chat_;
  bool read_ = false;
  std::vector<proto::Chat> chats_;
};

// --- the rules ----------------------------------------------------------------

// This engine answers for its own device; a request meant for another one is
// refused rather than answered here as if this were that device.
std::optional<RpcError> foreign_device(Gate& gate, const json::Node& params) {
  const Services* services = gate.services();
  const auto target = text_of(params.find("targetDeviceId"));
  if (!services || !target || *target == services->device_id) return std::nullopt;
  std::optional<std::string> chat_id = gate.chat();
  if (auto named = text_of(params.find("chatId"))) chat_id = std::string(*named);
  if (chat_id)
    if (const proto::Chat* chat = gate.find(*chat_id))
      return RpcError::failed("this engine is device " + services->device_id + "; chat " + chat->id +
                              " is hosted on " + chat->device_id);
  return RpcError::failed("this engine is device " + services->device_id + ", not " + std::string(*target) +
                          ": it answers for its own device only");
}

// A chat the request names by a text `chatId` must be one the engine knows:
// nothing is opened or created for an id an agent made up.
std::optional<RpcError> unknown_chat(Gate& gate, const json::Node* chat_id) {
  const auto id = text_of(chat_id);
  if (!id || gate.find(*id)) return std::nullopt;
  return RpcError::failed("no such chat: " + std::string(*id));
}

// An agent's message goes to other chats: one sent into its own chat would
// start, steer or follow its own turn and could loop without end.
std::optional<RpcError> own_chat(Gate& gate, const json::Node* chat_id) {
  const auto id = text_of(chat_id);
  if (!id || !gate.chat() || *id != *gate.chat()) return std::nullopt;
  return RpcError::failed("refusing to send a message to your own chat (" + std::string(first_chars(*id, 8)) + ")");
}

// Methods that act on the calling chat: its id is written as `chatId`.
RpcResult<json::Value> on_own_chat(Gate& gate, std::string_view method, const json::Value& params) {
  if (!writable(&*params)) return std::unexpected(not_an_object(std::string(method) + " parameters"));
  return value_of(changed(*params, {{"chatId", json_string(*gate.chat())}}));
}

bool is_yes(std::string_view label) {
  return proto::unicode::ascii_lower(proto::unicode::trim(label)) == "yes";
}

bool approves(const json::Node& answer) {
  for (const json::Node& label : or_null(answer.find("labels")).items())
    if (label.is_string() && is_yes(label.as_string())) return true;
  return false;
}

// An answer a chat short of full access sends to another chat's request:
// whether that request asks an approval is read from the target's document
// before the rules run.
struct ForeignAnswer {
  std::string chat;
  std::string request;
};

std::optional<ForeignAnswer> foreign_answer(Gate& gate, const json::Node& params) {
  if (!gate.chat() || !params.is_object()) return std::nullopt;
  const json::Node* command = params.find("command");
  if (!command || !command->is_object() || text_of(command->find("kind")) != "respondInput")
    return std::nullopt;
  const auto target = text_of(params.find("chatId"));
  const auto request = text_of(command->find("requestId"));
  if (!target || !request || *target == *gate.chat() || !gate.find(*target) || gate.full_access())
    return std::nullopt;
  return ForeignAnswer{std::string(*target), std::string(*request)};
}

// Whether the request the answer is for puts a question that a yes answers:
// an approval, whatever the answer's own labels say. A document that cannot
// be opened counts as asking one. Blocking.
bool asks_approval(const Services& services, const ForeignAnswer& answer) {
  if (!services.doc_host) return true;
  auto handle = services.doc_host->open_local(answer.chat);
  if (!handle) return true;
  for (const doc::SharedEntry& entry : (*handle)->doc()->read_entries_shared())
    for (const doc::MessagePart& part : entry->parts) {
      const auto* input = std::get_if<doc::MessagePart::Input>(&part.value);
      if (!input || input->request_id != answer.request) continue;
      for (const proto::UserInputQuestion& question : input->questions)
        if (std::any_of(question.options.begin(), question.options.end(), is_yes)) return true;
    }
  return false;
}

RpcResult<json::Value> screen_respond_input(Gate& gate, const json::Value& params, const json::Node& command,
                                            bool approval_asked) {
  if (!gate.chat() || gate.full_access()) return params;
  if (approval_asked) return std::unexpected(refusal(kNoApprovals));
  bool nested = false;
  for (const json::Node& answer : or_null(command.find("answers")).items()) {
    if (answer.is_object() && approves(answer)) return std::unexpected(refusal(kNoApprovals));
    nested = nested || answer.is_array();
  }
  if (nested) return std::unexpected(not_an_object("answers"));
  return params;
}

// A run an agent queues: attributed to it, never auto-approved, with no MCP
// servers or instructions of its own and no session of its choosing, in the
// target chat's configuration and folder (or, for a chat without one, within
// the caller's own permissions).
RpcResult<std::string> screen_run(Gate& gate, const json::Node& command,
                                  std::optional<std::string_view> target_id, const proto::Chat* target) {
  const json::Node* request = command.find("request");
  if (!writable(request)) return std::unexpected(not_an_object("queued run request"));
  const json::Node& req = or_null(request);
  const std::string prompt =
      proto::attributed(gate.sender(), target_id.value_or(""), text_of(req.find("prompt")).value_or(""));
  std::vector<Change> changes = {
      {"prompt", json_string(prompt)},         {"autoApprove", "false"}, {"mcp", "null"}, {"extraMcp", "[]"},
      {"developerInstructions", std::nullopt}, {"resume", std::nullopt}};
  if (target && target->config) {
    const proto::ChatConfig& config = *target->config;
    changes.push_back({"harness", json::to_text(config.harness)});
    changes.push_back({"sandbox", json::to_text(config.sandbox)});
    changes.push_back({"access", json::to_text(config.access)});
    changes.push_back({"plan", config.plan ? "true" : "false"});
  } else {
    const Permissions cap = gate.chat() ? gate.permissions()
                                        : Permissions{AccessMode::FullAccess, SandboxLevel::DangerFullAccess};
    const auto sandbox = enum_of<SandboxLevel>(req.find("sandbox")).value_or(SandboxLevel::DangerFullAccess);
    const auto access = enum_of<AccessMode>(req.find("access")).value_or(cap.access);
    changes.push_back({"sandbox", json::to_text(std::min(sandbox, cap.sandbox))});
    changes.push_back({"access", json::to_text(std::min(access, cap.access))});
  }
  // A chat without a folder of its own works in the home folder.
  if (target) changes.push_back({"cwd", json_string(target->cwd.value_or("~"))});
  return changed(command, {{"request", changed(req, changes)}});
}

RpcResult<json::Value> screen_queue_command(Gate& gate, const json::Value& params, bool approval_asked) {
  if (!writable(&*params)) return std::unexpected(not_an_object("QueueCommand parameters"));
  const json::Node* chat_id = params->find("chatId");
  if (auto refused = unknown_chat(gate, chat_id)) return std::unexpected(std::move(*refused));
  const auto target_id = text_of(chat_id);
  const proto::Chat* target = target_id ? gate.find(*target_id) : nullptr;

  const json::Node* command = params->find("command");
  // Present as null, so the reader refuses the value rather than a missing
  // field.
  if (!command) return value_of(changed(*params, {{"command", "null"}}));
  if (command->is_array()) return std::unexpected(not_an_object("queued command"));
  if (!command->is_object()) return params;

  const auto kind = text_of(command->find("kind"));
  if (kind == "run" || kind == "steer")
    if (auto refused = own_chat(gate, chat_id)) return std::unexpected(std::move(*refused));
  if (kind == "run") {
    auto run = screen_run(gate, *command, target_id, target);
    if (!run) return std::unexpected(std::move(run.error()));
    return value_of(changed(*params, {{"command", std::move(*run)}}));
  }
  if (kind == "steer") {
    const std::string prompt = proto::attributed(gate.sender(), target_id.value_or(""),
                                                 text_of(command->find("prompt")).value_or(""));
    return value_of(changed(*params, {{"command", changed(*command, {{"prompt", json_string(prompt)}})}}));
  }
  if (kind == "respondInput") return screen_respond_input(gate, params, *command, approval_asked);
  return params;
}

RpcResult<json::Value> screen_queue_message(Gate& gate, const json::Value& params) {
  if (!writable(&*params)) return std::unexpected(not_an_object("QueueMessage parameters"));
  const json::Node* chat_id = params->find("chatId");
  if (auto refused = unknown_chat(gate, chat_id)) return std::unexpected(std::move(*refused));
  if (auto refused = own_chat(gate, chat_id)) return std::unexpected(std::move(*refused));
  const std::string text = proto::attributed(gate.sender(), text_of(chat_id).value_or(""),
                                             text_of(params->find("text")).value_or(""));
  return value_of(changed(*params, {{"text", json_string(text)}}));
}

// The chat a transcript watch names: `chatId`, or the first element of the
// array form.
const json::Node* watched_chat(const json::Node& params) {
  if (params.is_array()) return params.items().empty() ? nullptr : &params.items().front();
  return params.find("chatId");
}

// --- chats an agent creates ---------------------------------------------------

// What an agent's new chat may work in, gathered before the folder checks run
// on the blocking pool.
struct FolderRules {
  fs::path home;                      // empty when unknown
  fs::path scratch_dir;               // where the scratch folders of chats without a project are
  std::vector<std::string> projects;  // the folders of this device's projects
  std::optional<std::string> own;     // the creating chat's folder
  std::vector<std::string> chat_folders;
  std::string new_chat;
  bool with_space = false;
};

// A folder as it stands, without a trailing separator; its symbolic links
// resolved as far as it exists.
fs::path settled(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(path, ec);
  if (ec) out = path.lexically_normal();
  if (!out.has_filename() && out != out.root_path()) out = out.parent_path();
  return out;
}

// A chat folder as this device names it: a scratch folder below the
// engine's scratch directory, "~" for the home folder; none when relative.
std::optional<fs::path> expanded(std::string_view folder, const FolderRules& rules) {
  const std::string_view trimmed = proto::unicode::trim(folder);
  if (proto::is_scratch_cwd(trimmed))
    return rules.scratch_dir / std::string(trimmed.substr(proto::kScratchRoot.size() + 1));
  if (trimmed == "~" || trimmed.starts_with("~/")) {
    if (rules.home.empty()) return std::nullopt;
    return trimmed.size() > 2 ? rules.home / std::string(trimmed.substr(2)) : rules.home;
  }
  fs::path path{std::string(trimmed)};
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

bool inside(const fs::path& folder, const fs::path& parent) {
  auto [p, f] = std::mismatch(parent.begin(), parent.end(), folder.begin(), folder.end());
  return p == parent.end();
}

// The scratch folder the engine would make for the new chat (on any day),
// which no chat uses yet.
bool fresh_scratch_of_new_chat(std::string_view cwd, const FolderRules& rules) {
  if (!proto::is_scratch_cwd(cwd)) return false;
  const std::string_view name = cwd.substr(proto::kScratchRoot.size() + 1);
  const std::string fresh = proto::scratch_cwd(rules.new_chat, base::Timestamp::from_ms(base::now_ms()));
  const std::string_view fresh_name = std::string_view(fresh).substr(proto::kScratchRoot.size() + 1);
  constexpr std::size_t kDate = 10;  // "2025-03-01"
  if (name.size() != fresh_name.size() || name.size() < kDate ||
      name.substr(kDate) != fresh_name.substr(kDate))
    return false;
  for (std::size_t i = 0; i < kDate; ++i)
    if ((i == 4 || i == 7) ? name[i] != '-' : !proto::unicode::is_ascii_digit(name[i])) return false;
  return std::none_of(rules.chat_folders.begin(), rules.chat_folders.end(),
                      [&](const std::string& used) { return proto::unicode::trim(used) == cwd; });
}

// An agent's new chat works in a project's folder, one of that project's
// worktrees, or inside the creating chat's own folder; never in the root or
// the bare home folder. Without a project, the home folder and the new
// chat's own scratch folder stand for a fresh scratch folder. Blocking: it
// may run git.
bool allowed_folder(std::string_view cwd, const FolderRules& rules) {
  const std::string_view trimmed = proto::unicode::trim(cwd);
  if (!rules.with_space && (proto::is_home_cwd(trimmed) || fresh_scratch_of_new_chat(trimmed, rules)))
    return true;
  const auto path = expanded(trimmed, rules);
  if (!path) return false;
  const fs::path folder = settled(*path);
  const std::optional<fs::path> home = rules.home.empty() ? std::nullopt : std::optional(settled(rules.home));
  if (folder == folder.root_path() || folder == home) return false;
  // The creator's own folder counts unless it is the root or the home
  // folder itself, below which everything would pass.
  if (const auto own = rules.own ? expanded(*rules.own, rules) : std::nullopt) {
    const fs::path mine = settled(*own);
    if (mine != mine.root_path() && mine != home && inside(folder, mine)) return true;
  }
  for (const std::string& project : rules.projects) {
    const auto root = expanded(project, rules);
    if (!root) continue;
    if (auto checkout = repos::checkout_for_folder(*root, folder); checkout && settled(*checkout) == folder)
      return true;
  }
  return false;
}

// Two folder texts of another device name the same folder when they are
// equal but for trailing separators.
bool same_folder_text(std::string_view a, std::string_view b) {
  auto trimmed = [](std::string_view t) {
    while (t.size() > 1 && t.back() == '/') t.remove_suffix(1);
    return t;
  };
  return !a.empty() && trimmed(a) == trimmed(b);
}

rpc::Task<RpcResult<json::Value>> screen_create_chat(Gate& gate, const json::Value& params) {
  const json::Node* config = params->find("config");
  if (!config || !config->is_object()) co_return std::unexpected(refusal(kNewChatNamesConfig));
  if (!gate.chat()) co_return params;
  const Services* services = gate.services();
  if (!services) co_return std::unexpected(RpcError::failed("the engine is still starting"));
  const std::string& device = services->device_id;
  const std::string& caller = *gate.chat();
  // Delegation is one level deep: the new chat is the caller's child, so a
  // caller that is itself a child would make a grandchild.
  if (const proto::Chat* mine = gate.own(); mine && mine->parent_chat_id)
    co_return std::unexpected(refusal(kDelegatedCreates));

  const Permissions cap = gate.permissions();
  const auto asked_sandbox =
      enum_of<SandboxLevel>(config->find("sandbox")).value_or(SandboxLevel::DangerFullAccess);
  const auto asked_access = enum_of<AccessMode>(config->find("access")).value_or(AccessMode::FullAccess);
  if (asked_sandbox > cap.sandbox || asked_access > cap.access)
    TAVIK_LOG_INFO(kTarget, "agents: a new chat's access capped at its creator's", {"chat", caller});
  std::string new_config = changed(*config, {{"sandbox", json::to_text(std::min(asked_sandbox, cap.sandbox))},
                                             {"access", json::to_text(std::min(asked_access, cap.access))}});

  // The new chat is hosted on the device it names, this one by default. Its
  // project must be on that device too.
  const std::string host(text_of(params->find("deviceId")).value_or(device));
  std::vector<proto::Space> spaces;
  if (auto list = services->workspace->read_spaces()) spaces = std::move(*list);
  const auto space_id = text_of(params->find("spaceId"));
  if (space_id)
    for (const proto::Space& s : spaces)
      if (s.id == *space_id && s.device_id != host)
        co_return std::unexpected(RpcError::failed("An agent's new chat runs where its project is: project " + s.id +
                                                   " is on " + s.device_id + ", not on " + host));

  if (auto cwd = text_of(params->find("cwd"))) {
    const std::string folder(*cwd);
    bool allowed = false;
    if (host == device) {
      FolderRules rules;
      if (auto home = repos::session_home_dir()) rules.home = std::move(*home);
      rules.scratch_dir = services->repos->scratch_dir();
      for (const proto::Space& s : spaces)
        if (s.device_id == device) rules.projects.push_back(s.path);
      if (const proto::Chat* mine = gate.own()) rules.own = mine->cwd;
      for (const proto::Chat& c : gate.chats())
        if (c.cwd) rules.chat_folders.push_back(*c.cwd);
      rules.new_chat = std::string(text_of(params->find("chatId")).value_or(""));
      rules.with_space = space_id.has_value();
      allowed = co_await blocking([&rules, &folder] { return allowed_folder(folder, rules); });
    } else {
      // Another device's folders cannot be looked at from here: only the
      // folder of one of its projects, exactly as it was registered.
      for (const proto::Space& s : spaces)
        if (s.device_id == host && same_folder_text(s.path, folder)) allowed = true;
    }
    if (!allowed)
      co_return std::unexpected(
          RpcError::failed("An agent's new chat works in a project's folder, one of its worktrees, "
                           "or inside this chat's own folder: " +
                           folder + " is none of them"));
  }

  // The new chat stands alone, or is a side chat or subagent of a top-level
  // chat: the one it names, else the creator's own when it names a kind.
  const auto kind = text_of(params->find("childKind"));
  std::string parent(text_of(params->find("parentChatId")).value_or(""));
  if (parent.empty() && !kind)
    co_return value_of(changed(*params, {{"config", std::move(new_config)}, {"deviceId", json_string(host)}}));
  if (parent.empty()) parent = caller;
  for (const proto::Chat& c : gate.chats())
    if (c.id == parent && c.parent_chat_id) {
      const std::string named = c.title && !c.title->empty() ? *c.title : c.id;
      co_return std::unexpected(
          RpcError::failed(named + " is itself a delegated chat: only top-level chats have side chats."));
    }
  const bool known_kind = kind == "side" || kind == "subagent";
  co_return value_of(changed(*params, {{"config", std::move(new_config)},
                                       {"deviceId", json_string(host)},
                                       {"parentChatId", json_string(parent)},
                                       {"childKind", json_string(known_kind ? *kind : "subagent")}}));
}

rpc::Task<RpcResult<json::Value>> screen_mutate(Gate& gate, const json::Value& params) {
  gate.chats();
  const std::string_view op = text_of(params->find("op")).value_or("");
  if (op == "renameChat" || op == "markChatSeen" || op == "setChatArchived") co_return params;
  if (op == "createChat") {
    auto created = screen_create_chat(gate, params);
    co_return co_await std::move(created);
  }
  co_return std::unexpected(
      RpcError::failed("An agent can't " + std::string(op) +
                       ": only create, rename or archive chats (the person changes the rest in Tavik)"));
}

bool is_command_method(std::string_view method) {
  return method == "RunCommand" || method == "StopCommand" || method == "ReadCommandOutput" ||
         method == "ListBackgroundCommands";
}

}  // namespace

rpc::Task<RpcResult<json::Value>> screen_agent_request(const Services* services, std::string_view method,
                                                       json::Value params) {
  const rpc::Caller who = rpc::caller();
  const rpc::Agent* agent = who.agent();
  if (!agent) co_return params;
  Gate gate(services, agent->chat);

  if (auto refused = foreign_device(gate, *params)) co_return std::unexpected(std::move(*refused));

  if (method == "AwaitBackground") {
    if (!gate.chat()) co_return std::unexpected(refusal(kWaitsOnItsWork));
    co_return on_own_chat(gate, method, params);
  }
  if (method == "PublishImage" || method == "PublishVisual") {
    if (gate.chat()) co_return on_own_chat(gate, method, params);
    if (text_of(params->find("chatId")))
      co_return std::unexpected(RpcError::failed(std::string(method) + " acts on the calling chat only"));
    co_return params;
  }
  if (is_command_method(method)) {
    gate.chats();
    if (!gate.chat()) co_return params;
    if (!gate.full_access()) co_return std::unexpected(refusal(kCommandsNeedFullAccess));
    co_return on_own_chat(gate, method, params);
  }
  if (method == "Mutate") {
    auto mutated = screen_mutate(gate, params);
    co_return co_await std::move(mutated);
  }
  if (method == "QueueMessage") co_return screen_queue_message(gate, params);
  if (method == "QueueCommand") {
    bool approval_asked = false;
    if (const auto answer = foreign_answer(gate, *params))
      approval_asked = co_await blocking([services, &answer] { return asks_approval(*services, *answer); });
    co_return screen_queue_command(gate, params, approval_asked);
  }
  if (method == "WatchDocMessages") {
    if (auto refused = unknown_chat(gate, watched_chat(*params)))
      co_return std::unexpected(std::move(*refused));
    co_return params;
  }
  co_return params;
}

}  // namespace tavik::engine
