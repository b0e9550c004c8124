#pragma once
// What the tool side writes besides a tool's own answer: the descriptors of
// the tool list agents are given, and the project entries of `list_projects`.
// A tool list is a JSON array of descriptors in the list's order
// (json::to_value of a std::vector<ListedTool>).
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "proto/entities.hpp"

namespace tavik::proto {

// One tool as agents see it in the tool list.
struct ListedTool {
  std::string name;
  std::string description;
  json::Value input_schema;  // the JSON schema of the tool's arguments, written unchanged

  friend bool operator==(const ListedTool&, const ListedTool&) = default;
  static constexpr auto json =
      json::record<ListedTool>("ListedTool", json::field<&ListedTool::name>("name"),
                               json::field<&ListedTool::description>("description"),
                               json::field<&ListedTool::input_schema>("inputSchema"));
};

// What decides whether a tool is offered: whether the tool set serves a
// calling chat, and whether that chat waits on its background work. Both are
// fixed for a tool set's lifetime.
struct ToolOffer {
  bool calling_chat = false;
  bool waits_on_background = false;  // false without a calling chat
};

// "show_image" and "show_visual" need a calling chat, "wait_on_background"
// one that waits on background work; every other name (one that merely
// starts like these included) is always offered.
bool tool_offered(const ListedTool& tool, ToolOffer offer);

// The offered tools of `tools`, in their order.
std::vector<ListedTool> offered_tools(std::vector<ListedTool> tools, ToolOffer offer);

// One project of the `list_projects` answer.
struct ProjectEntry {
  std::string id;
  std::string name;  // the space's display name
  std::string path;
  std::string device_id;
  std::optional<std::string> device_name;  // none: no fetched device has the space's device id
  bool git = false;

  friend bool operator==(const ProjectEntry&, const ProjectEntry&) = default;
  static constexpr auto json = json::record<ProjectEntry>(
      "ProjectEntry", json::field<&ProjectEntry::id>("id"), json::field<&ProjectEntry::name>("name"),
      json::field<&ProjectEntry::path>("path"), json::field<&ProjectEntry::device_id>("deviceId"),
      json::field<&ProjectEntry::device_name>("deviceName", json::optional, json::null_when_absent),
      json::field<&ProjectEntry::git>("git"));
};

// The answer of `list_projects`: {"projects": [...]}.
struct ProjectList {
  std::vector<ProjectEntry> projects;

  friend bool operator==(const ProjectList&, const ProjectList&) = default;
  static constexpr auto json =
      json::record<ProjectList>("ProjectList", json::field<&ProjectList::projects>("projects"));
};

// One entry per selected space, in their order; a space's device name is that
// of the first fetched device whose id is the space's device id.
ProjectList list_projects_answer(std::span<const Space> spaces, std::span<const Device> devices);

}  // namespace tavik::proto
