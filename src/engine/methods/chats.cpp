// Changes to chats, spaces and devices: Mutate, one registry change per
// request.
//
// Every change is a write of the workspace registry, which publishes it to
// the watch streams; it is saved before the answer, so that an answered
// change outlives a crash, and taken back when it cannot be saved. A few
// changes add checks or follow-up work of their own here. Agents reach Mutate too, to create,
// rename, mark seen or archive chats, within their own permissions (the
// screen below).

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/log.hpp"
#include "base/time.hpp"
#include "engine/assembly/services.hpp"
#include "engine/core/blocking.hpp"
#include "engine/core/runtime.hpp"
#include "engine/chat_docs/chat_docs.hpp"
#include "engine/methods/replies.hpp"
#include "engine/methods/rows.hpp"
#include "engine/repos/repos.hpp"
#include "engine/sessions/chat_deletions.hpp"
#include "engine/sessions/sessions.hpp"
#include "engine/workspace/workspace_host.hpp"
#include "proto/mutate_methods.hpp"
#include "proto/projectless.hpp"
#include "proto/unicode.hpp"

namespace tavik::engine {
namespace {

using rpc::RpcError;
using rpc::RpcResult;
using proto::MutateParams;

constexpr std::string_view kTarget = "tavik_engine::rpc";

// The reply of changeSidebarPin: the sidebar as the change left it.
struct SidebarPinReply {
  bool ok = true;
  SidebarPreferencesState sidebar_preferences;
  static constexpr auto json =
      json::record<SidebarPinReply>("SidebarPinReply", json::field<&SidebarPinReply::ok>("ok"),
                                    json::field<&SidebarPinReply::sidebar_preferences>("sidebarPreferences"));
};

json::Value ok() { return json::to_value(OkReply{}); }

// {"ok": true} for a registry write that succeeded (whether or not it
// changed anything), its error otherwise.
template <class T>
RpcResult<json::Value> written(const EngineResult<T>& result) {
  if (!result) return std::unexpected(failed(result.error()));
  return ok();
}

// {"ok": true} for a write to a chat that took; a chat the registry does
// not list is "no such chat: <id>", and a write that a newer change of a
// listed chat outweighs says it did not take.
RpcResult<json::Value> chat_written(const WorkspaceHost& w, std::string_view chat_id, const EngineResult<bool>& result) {
  if (!result) return std::unexpected(failed(result.error()));
  if (*result) return ok();
  if (auto row = w.chat(chat_id); row && *row)
    return std::unexpected(RpcError::failed("the change did not take: chat " + std::string(chat_id) +
                                            " holds a newer change"));
  return std::unexpected(RpcError::failed("no such chat: " + std::string(chat_id)));
}

// The same for a write to a space: one the registry does not hold is
// `missing` and the space id.
RpcResult<json::Value> space_written(const WorkspaceHost& w, std::string_view space_id,
                                     const EngineResult<bool>& result,
                                     std::string_view missing = "no such space: ") {
  if (!result) return std::unexpected(failed(result.error()));
  if (*result) return ok();
  if (auto row = w.space(space_id); row && *row)
    return std::unexpected(RpcError::failed("the change did not take: space " + std::string(space_id) +
                                            " holds a newer change"));
  return std::unexpected(RpcError::failed(std::string(missing) + std::string(space_id)));
}

// How many characters of a chat's title or a space's name are kept: several
// times what a sidebar row shows, far below what would weigh on every save
// of the registry and every list an agent reads.
constexpr std::size_t kMaxNameChars = 200;

// A chat's title or a space's name as it is kept, whoever gives it: cleaned
// as the engine's own titles are (nothing that would not show, move the
// text around it or break its line) and bounded.
std::string shown_name(std::string_view name) {
  std::string shown = proto::unicode::collapse_white_space(proto::unicode::display_text(name));
  std::size_t end = 0;
  for (std::size_t chars = 0; end < shown.size() && chars < kMaxNameChars; ++chars)
    end += proto::unicode::decode(shown, end).size;
  shown.resize(end);
  return shown;
}

std::optional<std::string> shown_name(const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  return shown_name(std::string_view(*name));
}

// The instant `ms` after the epoch when it lies within the calendar dates
// the engine's timestamps carry (-262144-01-01 to 262143-12-31).
std::optional<base::Timestamp> calendar_time(std::int64_t ms) {
  constexpr std::int64_t kMinDay = -96'465'658;
  constexpr std::int64_t kMaxDay = 95'026'601;
  const base::Timestamp t = base::Timestamp::from_ms(ms);
  std::int64_t day = t.seconds / 86'400;
  if (t.seconds % 86'400 < 0) --day;
  if (day < kMinDay || day > kMaxDay) return std::nullopt;
  return t;
}

// The chats below `chat_id` through `parentChatId`, in discovery order. The
// seen set starts with the chat itself, so a cycle of parents ends.
std::vector<std::string> descendants(const std::vector<proto::Chat>& chats, const std::string& chat_id) {
  std::vector<std::string> found;
  std::set<std::string, std::less<>> seen{chat_id};
  std::vector<std::string> stack{chat_id};
  while (!stack.empty()) {
    const std::string parent = std::move(stack.back());
    stack.pop_back();
    for (const proto::Chat& c : chats) {
      if (c.parent_chat_id != parent || seen.contains(c.id)) continue;
      seen.insert(c.id);
      found.push_back(c.id);
      stack.push_back(c.id);
    }
  }
  return found;
}

// Answers `reply` once the registry's changes are in the store (a save
// shared with the changes made meanwhile). A change that cannot be saved is
// taken back, so that its refusal leaves nothing behind.
Task<RpcResult<json::Value>> kept(WorkspaceHost& w, const WorkspaceHost::ChangeRecord& change, json::Value reply,
                                  std::string refusal) {
  auto saved = co_await blocking([&w, &change] { return w.save_changes(change); });
  if (saved) co_return reply;
  co_return std::unexpected(RpcError::failed(refusal + saved.error().display()));
}

constexpr std::string_view kChangeNotSaved = "the change could not be saved: ";

// Drops a deleted chat's document from the doc host, with its stored
// snapshots and updates.
void purge_document(ChatDocs& docs, std::string_view chat_id) { docs.purge_chat(chat_id); }

// Stops the runs of deleted chats and waits for each, then drops their
// journals, session rows and documents. A chat whose run does not stop is
// purged all the same: its row is gone already.
Task<void> stop_and_purge(std::shared_ptr<SessionsEngine> sessions, std::shared_ptr<ChatDocs> docs,
                          std::vector<std::string> chat_ids) {
  for (const std::string& id : chat_ids) {
    (void)co_await sessions->stop_and_wait_idle(id);
    // The journal of a run that started after the chat list changed is
    // not the list's follower's to remove.
    chat_deletions::forget(*sessions, id);
    purge_document(*docs, id);
  }
}

RpcResult<json::Value> create_chat(const Services& s, const MutateParams::CreateChat& c) {
  TAVIK_LOG_DEBUG(kTarget, "create chat", {"params", json::to_text(json::to_value(c))});
  if (auto problem = proto::chat_id_problem(c.chat_id)) return std::unexpected(RpcError::bad_params(*problem));
  auto created = s.workspace->create_chat_hosted(CreateChatHosted{.chat_id = c.chat_id,
                                                                  .space_id = c.space_id,
                                                                  .device_id = c.device_id,
                                                                  .config = c.config,
                                                                  .cwd = c.cwd,
                                                                  .parent_chat_id = c.parent_chat_id,
                                                                  .child_kind = c.child_kind});
  if (!created) return std::unexpected(failed(created.error()));
  if (c.branch && !c.branch->empty())
    if (auto branched = s.workspace->set_chat_branch(c.chat_id, *c.branch); !branched)
      return std::unexpected(failed(branched.error()));
  return ok();
}

RpcResult<json::Value> set_chat_config(const Services& s, const MutateParams::SetChatConfig& c) {
  TAVIK_LOG_DEBUG(kTarget, "set chat config", {"chat", c.chat_id});
  auto row = s.workspace->chat(c.chat_id);
  if (!row) return std::unexpected(failed(row.error()));
  // Another provider cannot take over a turn that is running.
  if (*row && (*row)->config && (*row)->config->harness != c.config.harness &&
      s.sessions->turn_in_flight(c.chat_id))
    return std::unexpected(RpcError::failed("Wait for the current turn to finish before switching provider"));
  return chat_written(*s.workspace, c.chat_id, s.workspace->set_chat_config(c.chat_id, c.config));
}

// Deletes the chat and every chat below it. Their rows' removal is in the
// store before their documents go, so that a crash never brings back a chat
// listed with its preview and no transcript. The runs of all of them are
// stopped and waited for before their documents are dropped, so no run goes
// on writing into a document that is gone.
Reply<json::Value> delete_chat(std::shared_ptr<const Services> s, MutateParams::DeleteChat c) {
  auto rows = s->workspace->read_chats();
  const std::vector<std::string> below =
      descendants(rows ? *rows : std::vector<proto::Chat>{}, c.chat_id);
  WorkspaceHost& w = *s->workspace;
  WorkspaceHost::ChangeRecord change;
  auto deleted = w.recording(change, [&] {
    auto first = w.delete_chat(c.chat_id);
    if (!first || !*first) return first;
    for (const std::string& child : below) {
      if (auto gone = w.delete_chat(child); !gone)
        TAVIK_LOG_WARN(kTarget, "deleting a deleted chat's child failed", {"chat", child}, {"error", gone.error()});
    }
    return first;
  });
  if (!deleted) co_return std::unexpected(failed(deleted.error()));
  // A chat that is not there, or whose row a newer change keeps listed, is
  // not deleted: the answer says so.
  if (!*deleted || w.chat(c.chat_id).value_or(std::nullopt)) {
    auto said = chat_written(w, c.chat_id, false);
    if (*deleted) {
      json::Value unchanged = ok();
      std::string refused(kChangeNotSaved);
      (void)co_await kept(w, change, std::move(unchanged), std::move(refused));
    }
    co_return said;
  }

  // Named, as every argument of a call awaited here: a temporary inside a
  // co_await expression is destroyed twice by the compiler we build with.
  json::Value reply = ok();
  std::string refusal(kChangeNotSaved);
  auto saved = co_await kept(w, change, std::move(reply), std::move(refusal));
  if (!saved) co_return saved;

  std::vector<std::string> removed{c.chat_id};
  removed.insert(removed.end(), below.begin(), below.end());
  // A plain call on the blocking pool runs to its end before the request
  // resumes, cancelled or not, so it may use the request's own values.
  co_await stop_and_purge(s->sessions, s->chat_docs, removed);
  co_return ok();
}

// Removes the space with its chats, whose runs are to be stopped and
// documents dropped (`torn_down`) once the removal is saved.
RpcResult<json::Value> delete_space(const Services& s, const MutateParams::DeleteSpace& c,
                                    std::vector<std::string>& torn_down) {
  auto deleted = s.workspace->delete_space(c.space_id);
  if (!deleted) return std::unexpected(failed(deleted.error()));
  // A space a newer change keeps listed is not deleted, nor are its chats.
  const bool gone = deleted->existed && !s.workspace->space(c.space_id).value_or(std::nullopt);
  if (!gone) return space_written(*s.workspace, c.space_id, false);
  torn_down = std::move(deleted->chat_ids);
  return ok();
}

RpcResult<json::Value> set_space_icon(const Services& s, MutateParams::SetSpaceIcon c) {
  std::optional<proto::SpaceIcon> icon;
  if (c.icon) {
    auto normalized = std::move(*c.icon).normalized();
    if (!normalized) return std::unexpected(RpcError::bad_params(normalized.error().display()));
    icon = std::move(*normalized);
  }
  return space_written(*s.workspace, c.space_id, s.workspace->set_space_icon(c.space_id, icon),
                       "no such project: ");
}

RpcResult<json::Value> change_sidebar_pin(const Services& s, const MutateParams::ChangeSidebarPin& c) {
  if (auto changed = s.workspace->change_sidebar_pin(c.change); !changed)
    return std::unexpected(failed(changed.error()));
  return json::to_value(SidebarPinReply{.sidebar_preferences = s.workspace->sidebar_preferences_snapshot()});
}

Reply<json::Value> mutate(MethodCall call, MutateParams params) {
  const std::shared_ptr<const Services> services = call.services;
  const Services& s = *services;
  WorkspaceHost& w = *s.workspace;
  using M = MutateParams;

  if (auto* c = std::get_if<M::DeleteChat>(&params.change)) co_return co_await delete_chat(services, std::move(*c));

  const bool creates = std::holds_alternative<M::CreateChat>(params.change);
  // What the change writes, taken back when it cannot be saved.
  WorkspaceHost::ChangeRecord change;
  // The chats of a deleted space, torn down once their removal is saved: a
  // refused removal leaves their documents as they were.
  std::vector<std::string> torn_down;

  auto done = w.recording(change, [&] {
    return std::visit(
      [&](auto& c) -> RpcResult<json::Value> {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, M::CreateChat>) {
          return create_chat(s, c);
        } else if constexpr (std::is_same_v<C, M::CreateSpace>) {
          return written(w.create_space(c.space_id, c.device_id, c.path, view(shown_name(c.name)), c.git_detected));
        } else if constexpr (std::is_same_v<C, M::RenameSpace>) {
          return space_written(w, c.space_id, w.rename_space(c.space_id, view(shown_name(c.name))));
        } else if constexpr (std::is_same_v<C, M::SetSpaceIcon>) {
          return set_space_icon(s, std::move(c));
        } else if constexpr (std::is_same_v<C, M::DeleteSpace>) {
          return delete_space(s, c, torn_down);
        } else if constexpr (std::is_same_v<C, M::RenameChat>) {
          return chat_written(w, c.chat_id, w.rename_chat(c.chat_id, shown_name(std::string_view(c.title))));
        } else if constexpr (std::is_same_v<C, M::SetChatBranch>) {
          return chat_written(w, c.chat_id, w.set_chat_branch(c.chat_id, c.branch));
        } else if constexpr (std::is_same_v<C, M::SetChatCwd>) {
          return chat_written(w, c.chat_id, w.set_chat_cwd(c.chat_id, c.cwd));
        } else if constexpr (std::is_same_v<C, M::SetChatActivity>) {
          return chat_written(w, c.chat_id, w.set_chat_activity(c.chat_id, c.last_message_at, c.created_at));
        } else if constexpr (std::is_same_v<C, M::SetChatHost>) {
          return chat_written(w, c.chat_id, w.set_chat_host(c.chat_id, c.device_id));
        } else if constexpr (std::is_same_v<C, M::SetChatArchived>) {
          return chat_written(w, c.chat_id, w.set_chat_archived(c.chat_id, c.archived));
        } else if constexpr (std::is_same_v<C, M::ChangeSidebarPin>) {
          return change_sidebar_pin(s, c);
        } else if constexpr (std::is_same_v<C, M::SetChatConfig>) {
          return set_chat_config(s, c);
        } else if constexpr (std::is_same_v<C, M::RenameDevice>) {
          return written(w.rename_device(c.device_id, c.name));
        } else if constexpr (std::is_same_v<C, M::RemoveDevice>) {
          // This engine's own device stays: it is the one answering.
          if (c.device_id == w.device_id()) return std::unexpected(RpcError::bad_params("this_device"));
          return written(w.delete_device(c.device_id));
        } else if constexpr (std::is_same_v<C, M::MarkChatSeen>) {
          std::optional<base::Timestamp> at = c.at ? calendar_time(*c.at) : std::nullopt;
          if (!at) at = base::Timestamp::from_ms(base::now_ms());
          return chat_written(w, c.chat_id, w.mark_chat_seen(c.chat_id, *at));
        } else if constexpr (std::is_same_v<C, M::SetChatSleep>) {
          std::optional<base::Timestamp> until;
          if (c.until) {
            until = calendar_time(*c.until);
            if (!until) return std::unexpected(RpcError::bad_params("until is no time"));
          }
          return chat_written(w, c.chat_id, w.set_chat_sleep(c.chat_id, until));
        } else {
          static_assert(std::is_same_v<C, M::DeleteChat>);
          return std::unexpected(RpcError::failed("deleteChat is answered above"));
        }
      },
      params.change);
  });
  // A refused change leaves nothing: what it wrote before it was refused
  // (a deleted space's chats, say) is taken back.
  if (!done) {
    w.take_back(change);
    co_return done;
  }
  std::string refusal = creates ? "the chat could not be saved: " : std::string(kChangeNotSaved);
  auto answer = co_await kept(w, change, std::move(*done), std::move(refusal));
  // Answered once the space's chats are torn down, as a deleted chat is:
  // what the answer says is gone is gone.
  if (answer && !torn_down.empty()) co_await stop_and_purge(s.sessions, s.chat_docs, std::move(torn_down));
  co_return answer;
}

// --- chats an agent creates ---------------------------------------------------

namespace fs = std::filesystem;
using proto::AccessMode;
using proto::SandboxLevel;

constexpr std::string_view kGateTarget = "tavik_engine::rpc::agent_gate";

constexpr std::string_view kNewChatNamesConfig =
    "An agent's new chat names its config (harness, sandbox, access)";
constexpr std::string_view kDelegatedCreates =
    "A delegated chat can't create chats of its own. Do the work in this chat, or ask the chat that started you.";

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

// A chat an agent creates gets at most its creator's sandbox and access, is
// hosted where its project is, works in a folder the creator may name, and
// stands alone or is the child of a top-level chat (its creator's, when it
// names a kind but no parent). Delegation is one level deep.
rpc::Task<RpcResult<void>> screen_create_chat(AgentGate& gate, MutateParams::CreateChat& c) {
  if (!c.config) co_return std::unexpected(agent_refusal(kNewChatNamesConfig));
  if (!gate.chat()) co_return RpcResult<void>{};
  const Services* services = gate.services();
  if (!services) co_return std::unexpected(RpcError::failed("the engine is still starting"));
  const std::string& device = services->device_id;
  const std::string caller = *gate.chat();
  // The new chat is the caller's child, so a caller that is itself a child
  // would make a grandchild.
  if (const proto::Chat* mine = gate.own(); mine && mine->parent_chat_id)
    co_return std::unexpected(agent_refusal(kDelegatedCreates));

  // Capped before it was read too, so this keeps what was written then.
  const AgentPermissions cap = gate.permissions();
  proto::ChatConfig& config = *c.config;
  config.sandbox = std::min(config.sandbox, cap.sandbox);
  config.access = std::min(config.access, cap.access);

  // The new chat is hosted on the device it names, this one by default. Its
  // project must be on that device too.
  const std::string host = c.device_id.value_or(device);
  c.device_id = host;
  std::vector<proto::Space> spaces;
  if (auto list = services->workspace->read_spaces()) spaces = std::move(*list);
  if (c.space_id)
    for (const proto::Space& s : spaces)
      if (s.id == *c.space_id && s.device_id != host)
        co_return std::unexpected(RpcError::failed("An agent's new chat runs where its project is: project " + s.id +
                                                   " is on " + s.device_id + ", not on " + host));

  if (c.cwd) {
    const std::string folder = *c.cwd;
    bool allowed = false;
    if (host == device) {
      FolderRules rules;
      if (auto home = repos::session_home_dir()) rules.home = std::move(*home);
      rules.scratch_dir = services->repos->scratch_dir();
      for (const proto::Space& s : spaces)
        if (s.device_id == device) rules.projects.push_back(s.path);
      if (const proto::Chat* mine = gate.own()) rules.own = mine->cwd;
      for (const proto::Chat& chat : gate.chats())
        if (chat.cwd) rules.chat_folders.push_back(*chat.cwd);
      rules.new_chat = c.chat_id;
      rules.with_space = c.space_id.has_value();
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

  std::string parent = c.parent_chat_id.value_or("");
  if (parent.empty() && !c.child_kind) co_return RpcResult<void>{};
  if (parent.empty()) parent = caller;
  for (const proto::Chat& chat : gate.chats())
    if (chat.id == parent && chat.parent_chat_id) {
      const std::string named = chat.title && !chat.title->empty() ? *chat.title : chat.id;
      co_return std::unexpected(
          RpcError::failed(named + " is itself a delegated chat: only top-level chats have side chats."));
    }
  c.parent_chat_id = parent;
  if (!c.child_kind) c.child_kind = proto::ChildKind::Subagent;
  co_return RpcResult<void>{};
}

// The tag a change is sent with ("deleteChat").
std::string op_name(const MutateParams& params) {
  const json::Value written = json::to_value(params);
  const json::Node* op = written->find("op");
  return op && op->is_string() ? std::string(op->as_string()) : std::string();
}

// Agents create, rename, mark seen or archive chats; the person changes the
// rest. Before the change is read: the op it names (the empty text for one
// that names none), and a new chat's config, which an agent must give and
// whose sandbox and access (the widest for a name that is missing or reads
// as none) are capped at the creator's.
RpcResult<json::Value> screen_mutate_sent(AgentGate& gate, json::Value params) {
  const std::string_view op = text_member(*params, "op");
  if (op == "renameChat" || op == "markChatSeen" || op == "setChatArchived") return params;
  if (op != "createChat")
    return std::unexpected(agent_refusal("An agent can't " + std::string(op) +
                                         ": only create, rename or archive chats (the person changes the rest in Tavik)"));
  const json::Node* config = params->find("config");
  if (!config || !config->is_object()) return std::unexpected(agent_refusal(kNewChatNamesConfig));
  if (!gate.chat()) return params;
  const AgentPermissions cap = gate.permissions();
  auto sandbox = proto::SandboxLevel::DangerFullAccess;
  if (const json::Node* named = config->find("sandbox"))
    sandbox = json::read_value<proto::SandboxLevel>(*named).value_or(sandbox);
  auto access = proto::AccessMode::FullAccess;
  if (const json::Node* named = config->find("access"))
    access = json::read_value<proto::AccessMode>(*named).value_or(access);
  if (sandbox > cap.sandbox || access > cap.access)
    TAVIK_LOG_INFO(kGateTarget, "agents: a new chat's access capped at its creator's", {"chat", *gate.chat()});
  const json::Value capped = with_members(*config, {{"sandbox", json_text(std::min(sandbox, cap.sandbox))},
                                                    {"access", json_text(std::min(access, cap.access))}});
  return with_members(*params, {{"config", json::to_text(*capped)}});
}

rpc::Task<RpcResult<void>> screen_mutate(AgentGate& gate, MutateParams& params) {
  using M = MutateParams;
  if (std::holds_alternative<M::MarkChatSeen>(params.change)) co_return RpcResult<void>{};
  // Renaming or archiving a wider chat would let a narrow one pass for it:
  // agents find chats by their exact titles, the person by the sidebar.
  const auto* renamed = std::get_if<M::RenameChat>(&params.change);
  const auto* archived = std::get_if<M::SetChatArchived>(&params.change);
  if (renamed || archived) {
    const proto::Chat* target = gate.find(renamed ? renamed->chat_id : archived->chat_id);
    if (target)
      if (auto refused = gate.wider_chat(*target, renamed ? "rename" : "archive"))
        co_return std::unexpected(std::move(*refused));
    co_return RpcResult<void>{};
  }
  if (auto* created = std::get_if<M::CreateChat>(&params.change)) {
    auto screening = screen_create_chat(gate, *created);
    co_return co_await std::move(screening);
  }
  co_return std::unexpected(
      RpcError::failed("An agent can't " + op_name(params) +
                       ": only create, rename or archive chats (the person changes the rest in Tavik)"));
}

}  // namespace

void add_chat_methods(MethodTable& table) {
  table.add(proto::kMutate, {.agents = true}, handler(proto::kMutate, mutate),
            screen(proto::kMutate, screen_mutate_sent, screen_mutate));
}

}  // namespace tavik::engine
