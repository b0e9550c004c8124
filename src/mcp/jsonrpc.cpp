#include "mcp/jsonrpc.hpp"

#include <array>
#include <expected>
#include <optional>
#include <variant>
#include <vector>

#include "base/version.hpp"

namespace tavik::mcp::jsonrpc {

namespace {

constexpr std::string_view kServerName = "tavik";
constexpr std::string_view kServerVersion = base::kVersion;
constexpr std::string_view kDefaultVersion = "2025-06-18";
constexpr std::array<std::string_view, 3> kKnownVersions = {"2025-06-18", "2025-03-26", "2024-11-05"};

constexpr std::string_view kBaseInstructions =
    "Tavik runs coding agents in chats, each on a device and optionally in a project there. These tools find "
    "devices, projects, harnesses, models and chats; create chats to delegate work to, on any connected provider "
    "(not only your own); and message, wait on, read and answer them, on any of the person's devices. "
    "`run_command` runs shell commands on any online device as your own shell tool does here. Chats are named by "
    "id, unique id prefix, or exact title; `whoami` gives yours. For parallel work, start every chat before "
    "waiting on any: `create_chats` or `send_messages` (or `wait: false`, then `wait_for_turn`)."
    "\n\n"
    "Where `show_visual` is offered and a chart, table, diagram, dashboard, or 3D view would say more than prose, "
    "show one with it before your final reply, and don't restate it there. Show an image file with `show_image`.";
constexpr std::string_view kWaitingParagraph =
    "\n\nBefore ending a turn while background work you'll come back to is still running (tests, a build), call "
    "`wait_on_background` with its task id; never for a dev server or a watcher.";
constexpr std::string_view kSubagentsParagraph =
    "\n\nYour own subagent tools are turned off in Tavik's settings: where you would start a subagent, delegate "
    "through Tavik chats instead, with `create_chats` (or `create_chat`).";

std::string_view protocol_version(const json::Node& params) {
  const json::Node* v = params.find("protocolVersion");
  if (!v || !v->is_string()) return kDefaultVersion;
  for (auto known : kKnownVersions)
    if (v->as_string() == known) return known;
  return kDefaultVersion;
}

// The results, each declared once with the keys in the order agents see.

struct Empty {
  static constexpr auto json = json::record<Empty>("Empty");
};

struct ToolsCapability {
  bool list_changed = true;
  static constexpr auto json =
      json::record<ToolsCapability>("ToolsCapability", json::field<&ToolsCapability::list_changed>("listChanged"));
};

struct Capabilities {
  ToolsCapability tools;
  static constexpr auto json = json::record<Capabilities>("Capabilities", json::field<&Capabilities::tools>("tools"));
};

struct ServerInfo {
  std::string name;
  std::string version;
  static constexpr auto json = json::record<ServerInfo>("ServerInfo", json::field<&ServerInfo::name>("name"),
                                                        json::field<&ServerInfo::version>("version"));
};

struct InitializeResult {
  std::string protocol_version;
  Capabilities capabilities;
  ServerInfo server_info;
  std::string instructions;
  static constexpr auto json = json::record<InitializeResult>(
      "InitializeResult", json::field<&InitializeResult::protocol_version>("protocolVersion"),
      json::field<&InitializeResult::capabilities>("capabilities"),
      json::field<&InitializeResult::server_info>("serverInfo"),
      json::field<&InitializeResult::instructions>("instructions"));
};

struct ToolsList {
  std::vector<ListedTool> tools;
  static constexpr auto json = json::record<ToolsList>("ToolsList", json::field<&ToolsList::tools>("tools"));
};

// "prompts/list" and "resources/list": this server offers neither.
struct NoPrompts {
  std::vector<Empty> prompts;
  static constexpr auto json = json::record<NoPrompts>("NoPrompts", json::field<&NoPrompts::prompts>("prompts"));
};

struct NoResources {
  std::vector<Empty> resources;
  static constexpr auto json =
      json::record<NoResources>("NoResources", json::field<&NoResources::resources>("resources"));
};

struct TextContent {
  std::string type = "text";
  std::string text;
  static constexpr auto json = json::record<TextContent>("TextContent", json::field<&TextContent::type>("type"),
                                                         json::field<&TextContent::text>("text"));
};

// Structured content must be an object: any other value is wrapped as
// {"result": value}.
struct Wrapped {
  json::Value result;
  static constexpr auto json = json::record<Wrapped>("Wrapped", json::field<&Wrapped::result>("result"));
};

struct StructuredContent {
  std::variant<json::Value, Wrapped> value;
  static constexpr auto json = json::untagged<&StructuredContent::value>(
      "StructuredContent", json::newtype<json::Value>("object"), json::newtype<Wrapped>("wrapped"));
};

struct ToolResult {
  std::vector<TextContent> content;
  std::optional<StructuredContent> structured_content;
  bool is_error = false;
  static constexpr auto json = json::record<ToolResult>(
      "ToolResult", json::field<&ToolResult::content>("content"),
      json::field<&ToolResult::structured_content>("structuredContent", json::optional),
      json::field<&ToolResult::is_error>("isError"));
};

// Tools are always called with an object of arguments.
json::Value no_arguments() {
  static const json::Value empty = *json::parse("{}");
  return empty;
}

InitializeResult initialize_result(const Tools& tools, const json::Node& params) {
  const Origin& origin = tools.origin();
  return {std::string(protocol_version(params)),
          {},
          {std::string(kServerName), std::string(kServerVersion)},
          instructions(origin.chat_id.has_value() && origin.waits_on_background, origin.side_chats_only)};
}

ToolResult tool_result(const std::expected<json::Value, std::string>& outcome) {
  ToolResult out;
  if (!outcome) {
    out.content.push_back({.text = outcome.error()});
    out.is_error = true;
    return out;
  }
  const json::Node& v = **outcome;
  out.content.push_back({.text = v.is_string() ? std::string(v.as_string()) : json::to_text(v, {.indented = true})});
  if (v.is_object())
    out.structured_content = StructuredContent{*outcome};
  else
    out.structured_content = StructuredContent{Wrapped{*outcome}};
  return out;
}

}  // namespace

std::string instructions(bool waits_on_background, bool subagents_off) {
  std::string text(kBaseInstructions);
  if (waits_on_background) text += kWaitingParagraph;
  if (subagents_off) text += kSubagentsParagraph;
  return text;
}

rpc::Task<std::string> handle_method(std::shared_ptr<Tools> tools, proto::jsonrpc::Request request) {
  using proto::jsonrpc::write_error;
  using proto::jsonrpc::write_result;
  const json::Node& id = *request.id;
  const json::Node& params = *request.params;
  const std::string& method = request.method;
  if (method == "ping") co_return write_result(id, Empty{});
  if (method == "initialize") co_return write_result(id, initialize_result(*tools, params));
  if (method == "tools/list") co_return write_result(id, ToolsList{tools->list()});
  if (method == "prompts/list") co_return write_result(id, NoPrompts{});
  if (method == "resources/list") co_return write_result(id, NoResources{});
  if (method == "tools/call") {
    const json::Node* name = params.find("name");
    if (!name || !name->is_string())
      co_return write_error(id, proto::jsonrpc::kInvalidParams, "tools/call needs a tool name");
    std::string tool(name->as_string());
    if (!tools->has(tool))
      co_return write_error(id, proto::jsonrpc::kInvalidParams, "unknown tool: " + tool);
    const json::Node* args = params.find("arguments");
    json::Value arguments = args ? json::Value::copy_of(*args) : no_arguments();
    auto outcome = co_await tools->call(std::move(tool), std::move(arguments));
    co_return write_result(id, tool_result(outcome));
  }
  co_return write_error(id, proto::jsonrpc::kMethodNotFound, "unknown method: " + method);
}

}  // namespace tavik::mcp::jsonrpc
