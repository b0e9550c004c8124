#pragma once
// Project actions: the named commands of a space (its build, its tests...),
// their drafts and the parameter records of the methods that list, save,
// delete and run them.
#include <cstdint>
#include <optional>
#include <string>

#include "json/json.hpp"

namespace tavik::proto {

// The icon shown with an action.
enum class ProjectActionIcon : std::uint8_t { Play, Test, Lint, Configure, Build, Debug };
constexpr auto json_description(json::tag<ProjectActionIcon>) {
  using I = ProjectActionIcon;
  return json::enumeration<I>("ProjectActionIcon", {{I::Play, "play"},
                                                    {I::Test, "test"},
                                                    {I::Lint, "lint"},
                                                    {I::Configure, "configure"},
                                                    {I::Build, "build"},
                                                    {I::Debug, "debug"}});
}

// An action as the application sends it, before the engine has given it an
// id.
struct ProjectActionDraft {
  std::string name;
  std::string command;
  ProjectActionIcon icon = ProjectActionIcon::Play;
  // Runs as the setup step of each new worktree of the project.
  bool run_on_worktree_create = false;

  friend bool operator==(const ProjectActionDraft&, const ProjectActionDraft&) = default;

  static constexpr auto json = json::record<ProjectActionDraft>(
      "ProjectActionDraft", json::field<&ProjectActionDraft::name>("name"),
      json::field<&ProjectActionDraft::command>("command"), json::field<&ProjectActionDraft::icon>("icon"),
      json::field<&ProjectActionDraft::run_on_worktree_create>("runOnWorktreeCreate", json::defaulted));
};

// ListProjectActions.
struct ListProjectActionsParams {
  std::string space_id;

  friend bool operator==(const ListProjectActionsParams&, const ListProjectActionsParams&) = default;

  static constexpr auto json = json::record<ListProjectActionsParams>(
      "ListProjectActionsParams", json::field<&ListProjectActionsParams::space_id>("spaceId"));
};

// UpsertProjectAction: replaces the action `action_id`, or adds a new one
// when it is none. In the array form `action` is always the third element
// (a none id is written as null).
struct UpsertProjectActionParams {
  std::string space_id;
  std::optional<std::string> action_id;
  ProjectActionDraft action;

  friend bool operator==(const UpsertProjectActionParams&, const UpsertProjectActionParams&) = default;

  static constexpr auto json = json::record<UpsertProjectActionParams>(
      "UpsertProjectActionParams", json::field<&UpsertProjectActionParams::space_id>("spaceId"),
      json::field<&UpsertProjectActionParams::action_id>("actionId", json::optional_default_none),
      json::field<&UpsertProjectActionParams::action>("action"));
};

// DeleteProjectAction.
struct DeleteProjectActionParams {
  std::string space_id;
  std::string action_id;

  friend bool operator==(const DeleteProjectActionParams&, const DeleteProjectActionParams&) = default;

  static constexpr auto json = json::record<DeleteProjectActionParams>(
      "DeleteProjectActionParams", json::field<&DeleteProjectActionParams::space_id>("spaceId"),
      json::field<&DeleteProjectActionParams::action_id>("actionId"));
};

// RunProjectAction: runs the action in a terminal of `cols` x `rows` cells,
// in the working folder of the chat (which must be of the same space and
// this device; the method checks that).
struct RunProjectActionParams {
  std::string space_id;
  std::string chat_id;
  std::string action_id;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;

  friend bool operator==(const RunProjectActionParams&, const RunProjectActionParams&) = default;

  static constexpr auto json = json::record<RunProjectActionParams>(
      "RunProjectActionParams", json::field<&RunProjectActionParams::space_id>("spaceId"),
      json::field<&RunProjectActionParams::chat_id>("chatId"),
      json::field<&RunProjectActionParams::action_id>("actionId"),
      json::field<&RunProjectActionParams::cols>("cols"), json::field<&RunProjectActionParams::rows>("rows"));
};

// TakeProjectActionSetup: the pending setup hand-off of a new worktree's
// chat, recorded under `command_id`.
struct TakeProjectActionSetupParams {
  std::string chat_id;
  std::string command_id;

  friend bool operator==(const TakeProjectActionSetupParams&, const TakeProjectActionSetupParams&) = default;

  static constexpr auto json = json::record<TakeProjectActionSetupParams>(
      "TakeProjectActionSetupParams", json::field<&TakeProjectActionSetupParams::chat_id>("chatId"),
      json::field<&TakeProjectActionSetupParams::command_id>("commandId"));
};

}  // namespace tavik::proto
