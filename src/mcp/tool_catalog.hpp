#pragma once
// What agents are shown of each tool: its name, the description they read to
// decide when and how to call it, and the JSON Schema of its arguments. The
// list is fixed, the same for every caller, in the order agents see it; the
// tool set drops from it what an origin is not offered.
//
//   for (const ListedTool& tool : tools::tool_definitions()) ...

#include <vector>

#include "json/json.hpp"
#include "proto/tool_descriptors.hpp"

namespace tavik::mcp::tools {

// All the tools, in the order agents see them.
std::vector<proto::ListedTool> tool_definitions();

// The four background-command tools, in their order (the list's last four).
std::vector<proto::ListedTool> command_tool_definitions();

// {"type": "string", "description": "Host device id or exact name. Omit for
// the local engine."}
json::Value device_property();

// An object schema whose properties are "chat" followed by every member of
// `extra` (when it is an object), requiring only "chat".
json::Value chat_schema(const json::Node& extra);

}  // namespace tavik::mcp::tools
