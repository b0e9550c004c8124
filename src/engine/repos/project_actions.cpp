/*
 * Keeps the actions of every space in one JSON file, read on first use and then served from memory
 * under `mutex_`. An edit changes a copy of one space's list, swaps it into memory, saves the
 * whole map and swaps the old list back if the save fails. The `_locked` methods expect the caller
 * to hold `mutex_`, and saving or building a view also needs a successful load first. Setup
 * outcomes waiting to be picked up are kept apart, in memory only and under their own mutex.
 */
#include "engine/repos/project_actions.hpp"

#include <algorithm>

#include "base/file.hpp"
#include "base/id.hpp"
#include "base/utf8.hpp"

namespace tavik::engine {
namespace {

// The file: every space's actions under its id.
struct StoredProjectActions {
  std::map<std::string, std::vector<ProjectAction>> spaces;

  static constexpr auto json = json::record<StoredProjectActions>(
      "StoredProjectActions", json::field<&StoredProjectActions::spaces>("spaces", json::defaulted));
};

// Counts UTF-8 code points by skipping continuation bytes (10xxxxxx): "é" is C3 A9, where C3
// counts and A9 does not, giving 1. A letter followed by a combining mark counts as 2.
std::size_t count_chars(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

EngineError refusal(std::string text) { return EngineError::other(std::move(text)); }

// Both limits apply to the trimmed text, so surrounding white space neither fills an empty field
// nor counts towards a limit. The name is measured in characters, the command in bytes.
EngineResult<void> check_draft(const proto::ProjectActionDraft& draft) {
  const std::string_view name = base::trim_white_space(draft.name);
  if (name.empty()) return std::unexpected(refusal("Action name is required"));
  if (count_chars(name) > kMaxActionNameChars)
    return std::unexpected(
        refusal("Action name must not exceed " + std::to_string(kMaxActionNameChars) + " characters"));
  const std::string_view command = base::trim_white_space(draft.command);
  if (command.empty()) return std::unexpected(refusal("Action command is required"));
  if (command.size() > kMaxActionCommandBytes)
    return std::unexpected(
        refusal("Action command must not exceed " + std::to_string(kMaxActionCommandBytes) + " bytes"));
  return {};
}

// The action as saved: name and command trimmed, as they were checked.
ProjectAction saved(std::string id, const proto::ProjectActionDraft& draft) {
  return ProjectAction{std::move(id), std::string(base::trim_white_space(draft.name)),
                       std::string(base::trim_white_space(draft.command)), draft.icon, draft.run_on_worktree_create};
}

EngineError not_found() { return refusal("Project action not found"); }

}  // namespace

// The pointer leads into `spaces_`, so use it only while holding `mutex_`. On a failed read
// `spaces_` stays unset: the next call reads the file again, and no edit gets as far as saving
// over a file that could not be parsed.
EngineResult<ProjectActionsStore::Spaces*> ProjectActionsStore::loaded_locked() {
  if (spaces_) return &*spaces_;
  std::error_code ec;
  if (!std::filesystem::exists(file_, ec)) {
    spaces_.emplace();
    return &*spaces_;
  }
  auto text = base::read_file(file_);
  if (!text) return std::unexpected(EngineError(std::move(text.error())));
  auto stored = json::read_text<StoredProjectActions>(*text);
  if (!stored)
    return std::unexpected(refusal("project actions file " + file_.string() + " is unreadable: " + stored.error().display()));
  spaces_.emplace(std::move(stored->spaces));
  return &*spaces_;
}

EngineResult<void> ProjectActionsStore::save_locked() {
  // Pruning works on a copy, so the empty lists that `spaces[space.id]` leaves in memory are
  // untouched.
  StoredProjectActions stored{*spaces_};
  // Spaces without actions leave the file.
  std::erase_if(stored.spaces, [](const auto& entry) { return entry.second.empty(); });
  if (auto created = base::create_private_dirs(file_.parent_path()); !created)
    return std::unexpected(EngineError(std::move(created.error())));
  if (auto written = base::write_file_atomic(file_, json::to_text(stored)); !written)
    return std::unexpected(EngineError(std::move(written.error())));
  return {};
}

// The project's own file is not read yet: nothing to import, nothing wrong
// with it.
ProjectActionsView ProjectActionsStore::view_locked(const proto::Space& space) {
  ProjectActionsView view{space.id, {}, {}, std::nullopt};
  // Looked up with `find`, so viewing a space without actions adds no entry for it.
  if (auto it = spaces_->find(space.id); it != spaces_->end()) view.actions = it->second;
  return view;
}

EngineResult<ProjectActionsView> ProjectActionsStore::actions(const proto::Space& space) {
  std::lock_guard lock(mutex_);
  TAVIK_TRY(loaded_locked());
  return view_locked(space);
}

EngineResult<ProjectActionsView> ProjectActionsStore::upsert(const proto::Space& space,
                                                             const std::optional<std::string>& action_id,
                                                             const proto::ProjectActionDraft& draft) {
  // Checked before locking and loading: a bad draft is refused without touching the file.
  TAVIK_TRY(check_draft(draft));
  std::lock_guard lock(mutex_);
  Spaces& spaces = *TAVIK_TRY(loaded_locked());
  // An unknown space gets an empty list here, which stays in memory even if the edit is refused;
  // it reads as no actions and is left out when saving.
  std::vector<ProjectAction> actions = spaces[space.id];
  if (action_id) {
    auto it = std::ranges::find(actions, *action_id, &ProjectAction::id);
    if (it == actions.end()) return std::unexpected(not_found());
    *it = saved(*action_id, draft);
  } else {
    // Only adding is capped; an action in a full list can still be edited, keeping its id and
    // position.
    if (actions.size() >= kMaxProjectActions)
      return std::unexpected(
          refusal("A project can have at most " + std::to_string(kMaxProjectActions) + " actions"));
    actions.push_back(saved(base::new_id(), draft));
  }
  // The file and the memory change together: a failed save keeps the old list.
  std::swap(spaces[space.id], actions);
  // After the swap `actions` holds the previous list. Adding B to [A] leaves [A, B] in memory and
  // [A] here, so a second swap restores [A].
  if (auto written = save_locked(); !written) {
    std::swap(spaces[space.id], actions);
    return std::unexpected(std::move(written.error()));
  }
  return view_locked(space);
}

EngineResult<ProjectActionsView> ProjectActionsStore::remove(const proto::Space& space, std::string_view action_id) {
  std::lock_guard lock(mutex_);
  Spaces& spaces = *TAVIK_TRY(loaded_locked());
  std::vector<ProjectAction> actions = spaces[space.id];
  // Nothing erased means the id is unknown, and the file is not rewritten.
  if (std::erase_if(actions, [&](const ProjectAction& a) { return a.id == action_id; }) == 0)
    return std::unexpected(not_found());
  std::swap(spaces[space.id], actions);
  if (auto written = save_locked(); !written) {
    std::swap(spaces[space.id], actions);
    return std::unexpected(std::move(written.error()));
  }
  return view_locked(space);
}

// An unknown space or action is an empty result; an error means the actions could not be loaded.
EngineResult<std::optional<ProjectAction>> ProjectActionsStore::action(std::string_view space_id,
                                                                       const std::filesystem::path&,
                                                                       std::string_view action_id) {
  std::lock_guard lock(mutex_);
  Spaces& spaces = *TAVIK_TRY(loaded_locked());
  auto it = spaces.find(std::string(space_id));
  if (it == spaces.end()) return std::nullopt;
  auto found = std::ranges::find(it->second, action_id, &ProjectAction::id);
  if (found == it->second.end()) return std::nullopt;
  return *found;
}

EngineResult<std::optional<ProjectAction>> ProjectActionsStore::setup_action(std::string_view space_id,
                                                                             const std::filesystem::path&) {
  std::lock_guard lock(mutex_);
  Spaces& spaces = *TAVIK_TRY(loaded_locked());
  auto it = spaces.find(std::string(space_id));
  if (it == spaces.end()) return std::nullopt;
  // Several actions may carry the flag; the first in list order wins. With lint (false), install
  // (true), build (true), the answer is install.
  auto found = std::ranges::find(it->second, true, &ProjectAction::run_on_worktree_create);
  if (found == it->second.end()) return std::nullopt;
  return *found;
}

void ProjectActionsStore::record_setup_handoff(std::string_view chat_id, std::string_view command_id,
                                               SetupOutcome outcome, std::int64_t now_ms) {
  std::lock_guard lock(pending_mutex_);
  // One outcome is kept per chat: a newer one replaces the older, even for another command.
  pending_.insert_or_assign(std::string(chat_id), PendingSetup{std::string(command_id), std::move(outcome), now_ms});
}

std::optional<SetupOutcome> ProjectActionsStore::take_setup_handoff(std::string_view chat_id,
                                                                    std::string_view command_id, std::int64_t now_ms) {
  std::lock_guard lock(pending_mutex_);
  // Expired outcomes of all chats are dropped here, not just this chat's. An age of exactly
  // `kSetupHandoffMs` already counts as expired.
  std::erase_if(pending_, [&](const auto& entry) { return now_ms - entry.second.recorded_ms >= kSetupHandoffMs; });
  auto it = pending_.find(chat_id);
  // An outcome recorded for another command stays in place for that command to take.
  if (it == pending_.end() || it->second.command_id != command_id) return std::nullopt;
  // Moved out before the entry is erased, so a second take finds nothing.
  SetupOutcome outcome = std::move(it->second.outcome);
  pending_.erase(it);
  return outcome;
}

EngineResult<SetupActionLaunch> run_setup_action(Terminals& terminals, const ProjectAction& action,
                                                 const std::filesystem::path& project_root,
                                                 const std::filesystem::path& checkout, std::uint16_t cols,
                                                 std::uint16_t rows) {
  TerminalLaunch launch{action.command, {{"TAVIK_PROJECT_ROOT", project_root.string()}}};
  // Set only when the checkout differs from the project root, so a command can tell a separate
  // worktree by this variable. Paths are compared as written, without resolving links.
  if (checkout != project_root) launch.env.emplace_back("TAVIK_WORKTREE_PATH", checkout.string());
  auto terminal = TAVIK_TRY(terminals.open(checkout, cols, rows, launch));
  return SetupActionLaunch{action.id, action.name, std::move(terminal)};
}

}  // namespace tavik::engine
