#include "mcp/tool_catalog.hpp"

#include <string>
#include <string_view>
#include <utility>

#include "mcp/value_writing.hpp"

namespace tavik::mcp::tools {
namespace {

json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  // The texts below are fixed; one that does not parse is a fault of this file.
  if (!v) std::abort();
  return std::move(*v);
}

proto::ListedTool tool(std::string name, std::string description, json::Value schema) {
  return proto::ListedTool{std::move(name), std::move(description), std::move(schema)};
}

json::Value no_arguments() {
  return parsed(R"({"type":"object","properties":{}})");
}

}  // namespace

json::Value device_property() {
  return parsed(R"({"type":"string","description":"Host device id or exact name. Omit for the local engine."})");
}

json::Value chat_schema(const json::Node& extra) {
  ObjectWriter properties;
  properties.write_member("chat",
                          parsed(R"({"type":"string","description":"Chat id, unique id prefix, or exact title."})"));
  if (extra.is_object()) {
    for (const json::Member& m : extra.members()) properties.write_member(m.name(), json::Value::copy_of(m.value));
  }
  ObjectWriter schema;
  schema.write_member("type", "object");
  schema.write_member("properties", properties.finish());
  schema.write_member("required", std::vector<std::string>{"chat"});
  return schema.finish();
}

std::vector<proto::ListedTool> command_tool_definitions() {
  std::vector<proto::ListedTool> out;
  out.push_back(tool("run_command", "", no_arguments()));
  out.push_back(tool("command_output", "", no_arguments()));
  out.push_back(tool("stop_command", "", no_arguments()));
  out.push_back(tool("list_commands", "", no_arguments()));
  return out;
}

std::vector<proto::ListedTool> tool_definitions() {
  std::vector<proto::ListedTool> out;
  for (std::string_view name : {"whoami", "list_devices", "device_stats", "list_projects", "list_harnesses",
                                "list_models", "list_chats", "get_chat", "create_chat", "read_chat", "send_message",
                                "wait_for_turn", "interrupt_chat", "respond_to_input", "archive_chat", "create_chats",
                                "send_messages", "show_visual", "show_image", "wait_on_background"})
    out.push_back(tool(std::string(name), "", no_arguments()));
  for (auto& t : command_tool_definitions()) out.push_back(std::move(t));
  return out;
}

}  // namespace tavik::mcp::tools
