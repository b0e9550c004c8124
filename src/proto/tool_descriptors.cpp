/*
 * Filters a tool list by what the calling chat allows, and joins spaces to devices by id to build
 * the project list. Both keep their input's order and hold no state.
 */
#include "proto/tool_descriptors.hpp"

#include <algorithm>

namespace tavik::proto {

bool tool_offered(const ListedTool& tool, ToolOffer offer) {
  if (tool.name == "show_image" || tool.name == "show_visual") return offer.calling_chat;
  if (tool.name == "wait_on_background") return offer.calling_chat && offer.waits_on_background;
  return true;
}

std::vector<ListedTool> offered_tools(std::vector<ListedTool> tools, ToolOffer offer) {
  // The list is taken by value, so erasing leaves a caller's copied-in vector unchanged.
  std::erase_if(tools, [offer](const ListedTool& tool) { return !tool_offered(tool, offer); });
  return tools;
}

ProjectList list_projects_answer(std::span<const Space> spaces, std::span<const Device> devices) {
  ProjectList list;
  list.projects.reserve(spaces.size());
  for (const Space& space : spaces) {
    // Scans the devices for each space. A device id with no match still yields an entry, only
    // without a device name.
    auto device = std::ranges::find(devices, space.device_id, &Device::id);
    list.projects.push_back(ProjectEntry{
        .id = space.id,
        .name = std::string(space.display_name()),
        .path = space.path,
        .device_id = space.device_id,
        .device_name = device == devices.end() ? std::nullopt : std::optional<std::string>(device->name),
        .git = space.git_detected,
    });
  }
  return list;
}

}  // namespace tavik::proto
