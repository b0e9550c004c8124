#pragma once
// The project actions the person saved per project space (its build, its
// tests...), kept in "project-actions.json" in the engine's data folder with
// the project's root they were saved for; the actions the repository itself
// proposes in its "tavik.json", offered for import; and the setup outcome of
// each command that made a chat's new worktree until the application takes
// it.
//
//   auto view = TAVIK_TRY(store->upsert(space, std::nullopt, draft));   // a new action
//   auto action = TAVIK_TRY(store->action(space.id, space.path, view.actions[0].id));
//
// Every operation that touches the file blocks: callers run it on the
// runtime's blocking pool.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/error.hpp"
#include "engine/core/stored_entries.hpp"
#include "engine/terminals/terminals.hpp"
#include "json/json.hpp"
#include "proto/entities.hpp"
#include "proto/project_actions.hpp"

namespace tavik::engine {

inline constexpr std::string_view kProjectActionsFile = "project-actions.json";
inline constexpr std::size_t kMaxProjectActions = 50;
inline constexpr std::size_t kMaxActionNameChars = 80;
inline constexpr std::size_t kMaxActionCommandBytes = 16384;
// A setup outcome nobody took within this long is forgotten.
inline constexpr std::chrono::seconds kSetupHandoffLife{600};

struct ProjectAction {
  std::string id;
  std::string name;
  std::string command;
  proto::ProjectActionIcon icon = proto::ProjectActionIcon::Play;
  bool run_on_worktree_create = false;

  friend bool operator==(const ProjectAction&, const ProjectAction&) = default;

  static constexpr auto json = json::record<ProjectAction>(
      "ProjectAction", json::field<&ProjectAction::id>("id"), json::field<&ProjectAction::name>("name"),
      json::field<&ProjectAction::command>("command"), json::field<&ProjectAction::icon>("icon"),
      json::field<&ProjectAction::run_on_worktree_create>("runOnWorktreeCreate"));
};

// The id of a new action named `name`, unique among `taken`: the name's
// letters and digits lower-cased, runs of anything else one hyphen, at most
// 96 bytes ("action" for a name without any), then "-2", "-3"... when taken.
std::string action_id_from_name(std::string_view name, const std::vector<ProjectAction>& taken);

// What the repository's "tavik.json" in `root` offers: its valid actions not
// saved yet (same command, or same name ignoring case), or why it cannot be
// used ("Invalid tavik.json: ..."). Never fails.
struct ProjectFileOffer {
  std::vector<proto::ProjectActionDraft> importable;
  std::optional<std::string> issue;
};
ProjectFileOffer read_project_file(const std::filesystem::path& root, const std::vector<ProjectAction>& saved);

// A path's bytes as text, each invalid UTF-8 sequence replaced by U+FFFD.
std::string normalize_text(std::string_view bytes);

// A space's actions, and the ones its project's own file offers to import.
struct ProjectActionsView {
  std::string space_id;
  std::vector<ProjectAction> actions;
  std::vector<proto::ProjectActionDraft> importable_actions;
  std::optional<std::string> project_file_issue;  // why the project's file could not be read

  static constexpr auto json = json::record<ProjectActionsView>(
      "ProjectActionsView", json::field<&ProjectActionsView::space_id>("spaceId"),
      json::field<&ProjectActionsView::actions>("actions"),
      json::field<&ProjectActionsView::importable_actions>("importableActions"),
      json::field<&ProjectActionsView::project_file_issue>("projectFileIssue", json::optional,
                                                           json::null_when_absent));
};

// An action started in a terminal.
struct SetupActionLaunch {
  std::string action_id;
  std::string action_name;
  TerminalInfo terminal;

  static constexpr auto json = json::record<SetupActionLaunch>(
      "SetupActionLaunch", json::field<&SetupActionLaunch::action_id>("actionId"),
      json::field<&SetupActionLaunch::action_name>("actionName"),
      json::field<&SetupActionLaunch::terminal>("terminal"));
};

// What the setup of a chat's new worktree came to: the action it started,
// the error that stopped it, either, or neither.
struct SetupOutcome {
  std::optional<SetupActionLaunch> setup_action;
  std::optional<std::string> setup_error;
};

class ProjectActionsStore {
 public:
  // Reads the file (a file that cannot be read as the store starts it
  // empty, with a warning; an earlier form of it is taken over once).
  [[nodiscard]] static EngineResult<std::shared_ptr<ProjectActionsStore>> open(const std::filesystem::path& dir);

  [[nodiscard]] EngineResult<ProjectActionsView> actions(const proto::Space& space);
  // Replaces the action `action_id` ("Project action not found" when the
  // space has none such), or adds a new one, at most 50 per space; one
  // marked to run on new worktrees clears the mark of the others. Every
  // access to a space whose actions were saved for another root fails with
  // "Project identity no longer matches its stored action configuration".
  // The draft
  // is checked first: "Action name is required", "Action name must not
  // exceed 80 characters", "Action command is required", "Action command
  // must not exceed 16384 bytes" (name and command trimmed). The view after
  // the change.
  [[nodiscard]] EngineResult<ProjectActionsView> upsert(const proto::Space& space,
                                                        const std::optional<std::string>& action_id,
                                                        const proto::ProjectActionDraft& draft);
  [[nodiscard]] EngineResult<ProjectActionsView> remove(const proto::Space& space, std::string_view action_id);
  [[nodiscard]] EngineResult<std::optional<ProjectAction>> action(std::string_view space_id,
                                                                  const std::filesystem::path& space_folder,
                                                                  std::string_view action_id);
  // The first action marked to run on each new worktree.
  [[nodiscard]] EngineResult<std::optional<ProjectAction>> setup_action(std::string_view space_id,
                                                                        const std::filesystem::path& space_folder);

  // Keeps the setup outcome of the command that made `chat_id`'s new
  // worktree (replacing that command's earlier one) until it is taken or
  // ten minutes have passed. Each command has an outcome of its own.
  void complete_setup_handoff(std::string_view command_id, std::string_view chat_id, SetupOutcome outcome,
                              std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
  // The outcome of `command_id`, handed over once, and only to the chat it
  // belongs to: asked for by another chat it stays. None when there is none
  // (or it expired).
  std::optional<SetupOutcome> take_setup_handoff(std::string_view command_id, std::string_view chat_id,
                                                 std::chrono::steady_clock::time_point now =
                                                     std::chrono::steady_clock::now());

 private:
  explicit ProjectActionsStore(std::filesystem::path dir) : file_(std::move(dir) / kProjectActionsFile) {}

  struct Project {
    std::string root;  // the identity the actions were saved for; empty: not known yet
    std::vector<ProjectAction> actions;
  };
  // Takes every action of `text`, a file that does not read whole, that
  // reads (what is left out: actions, and spaces without a root); called
  // while opening, alone.
  Unread salvage(std::string_view text);
  using Projects = std::map<std::string, Project, std::less<>>;
  EngineResult<std::vector<ProjectAction>> saved(std::string_view space_id, const std::filesystem::path& root);
  EngineResult<void> save(const Projects& projects);
  template <class Change>
  EngineResult<ProjectActionsView> change(const proto::Space& space, Change change);

  struct PendingSetup {
    std::string chat_id;
    SetupOutcome outcome;
    std::chrono::steady_clock::time_point recorded;
  };
  // Forgets the outcomes recorded ten minutes or more before `now`. Lock held.
  void expire_setups_locked(std::chrono::steady_clock::time_point now);

  const std::filesystem::path file_;
  std::mutex mutex_;  // guards projects_; held across the file's write, never across a call out
  Projects projects_;
  std::mutex pending_mutex_;  // guards pending_; taken alone
  std::map<std::string, PendingSetup, std::less<>> pending_;  // by command id
};

// Opens a terminal in `checkout` running the action's command, with
// TAVIK_PROJECT_ROOT set to `project_root` and, when the checkout is another
// folder (a worktree), TAVIK_WORKTREE_PATH set to it.
[[nodiscard]] EngineResult<SetupActionLaunch> run_setup_action(Terminals& terminals, const ProjectAction& action,
                                                               const std::filesystem::path& project_root,
                                                               const std::filesystem::path& checkout,
                                                               std::uint16_t cols, std::uint16_t rows);

}  // namespace tavik::engine
