#include "mcp/jsonrpc.hpp"

#include <array>

#include "json/writer.hpp"

namespace tavik::mcp::jsonrpc {

namespace {

constexpr std::string_view kServerName = "tavik";
constexpr std::string_view kServerVersion = "0.0.8";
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

// Replies are written as text and read back once: the buffered value is
// immutable, and the writer keeps keys in the order they are written.
// Ids and params come from a body the transport parsed under the default
// depth limit; a reply wraps them one or two levels deeper.
json::Value built(const std::string& text) {
  auto v = json::parse(text, {.max_depth = 1024});
  return v ? std::move(*v) : json::Value();
}

void open_reply(json::Writer& w, const json::Node& id) {
  w.begin_object();
  w.key("jsonrpc");
  w.string("2.0");
  w.key("id");
  w.value(id);
}

std::string_view protocol_version(const json::Node& params) {
  const json::Node* v = params.find("protocolVersion");
  if (!v || !v->is_string()) return kDefaultVersion;
  for (auto known : kKnownVersions)
    if (v->as_string() == known) return known;
  return kDefaultVersion;
}

json::Value initialize_result(const Tools& tools, const json::Node& params) {
  const Origin& origin = tools.origin();
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("protocolVersion");
  w.string(protocol_version(params));
  w.key("capabilities");
  w.begin_object();
  w.key("tools");
  w.begin_object();
  w.key("listChanged");
  w.boolean(true);
  w.end_object();
  w.end_object();
  w.key("serverInfo");
  w.begin_object();
  w.key("name");
  w.string(kServerName);
  w.key("version");
  w.string(kServerVersion);
  w.end_object();
  w.key("instructions");
  w.string(instructions(origin.chat_id.has_value() && origin.waits_on_background, origin.side_chats_only));
  w.end_object();
  return built(out);
}

json::Value tools_list_result(const Tools& tools) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("tools");
  w.begin_array();
  for (const ListedTool& t : tools.list()) {
    w.begin_object();
    w.key("name");
    w.string(t.name);
    w.key("description");
    w.string(t.description);
    w.key("inputSchema");
    w.value(*t.input_schema);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return built(out);
}

json::Value empty_list(std::string_view key) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key(key);
  w.begin_array();
  w.end_array();
  w.end_object();
  return built(out);
}

json::Value tool_result(const std::expected<json::Value, std::string>& outcome) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("content");
  w.begin_array();
  w.begin_object();
  w.key("type");
  w.string("text");
  w.key("text");
  if (outcome) {
    const json::Node& v = **outcome;
    w.string(v.is_string() ? std::string(v.as_string()) : json::to_text(v, {.indented = true}));
  } else {
    w.string(outcome.error());
  }
  w.end_object();
  w.end_array();
  if (outcome) {
    const json::Node& v = **outcome;
    w.key("structuredContent");
    if (v.is_object()) {
      w.value(v);
    } else {
      w.begin_object();
      w.key("result");
      w.value(v);
      w.end_object();
    }
  }
  w.key("isError");
  w.boolean(!outcome);
  w.end_object();
  return built(out);
}

}  // namespace

json::Value ok_response(const json::Node& id, const json::Node& result) {
  std::string out;
  json::Writer w(out);
  open_reply(w, id);
  w.key("result");
  w.value(result);
  w.end_object();
  return built(out);
}

json::Value error_response(const json::Node& id, std::int64_t code, std::string_view message) {
  std::string out;
  json::Writer w(out);
  open_reply(w, id);
  w.key("error");
  w.begin_object();
  w.key("code");
  w.integer(code);
  w.key("message");
  w.string(message);
  w.end_object();
  w.end_object();
  return built(out);
}

std::string instructions(bool waits_on_background, bool subagents_off) {
  std::string text(kBaseInstructions);
  if (waits_on_background) text += kWaitingParagraph;
  if (subagents_off) text += kSubagentsParagraph;
  return text;
}

rpc::Task<json::Value> handle_method(std::shared_ptr<Tools> tools, std::string method, json::Value params,
                                     json::Value id) {
  if (method == "ping") co_return ok_response(*id, *built("{}"));
  if (method == "initialize") co_return ok_response(*id, *initialize_result(*tools, *params));
  if (method == "tools/list") co_return ok_response(*id, *tools_list_result(*tools));
  if (method == "prompts/list") co_return ok_response(*id, *empty_list("prompts"));
  if (method == "resources/list") co_return ok_response(*id, *empty_list("resources"));
  if (method == "tools/call") {
    const json::Node* name = params->find("name");
    if (!name || !name->is_string()) co_return error_response(*id, kInvalidParams, "tools/call needs a tool name");
    std::string tool(name->as_string());
    if (!tools->has(tool)) co_return error_response(*id, kInvalidParams, "unknown tool: " + tool);
    const json::Node* args = params->find("arguments");
    json::Value arguments = args ? json::Value::copy_of(*args) : built("{}");
    auto outcome = co_await tools->call(std::move(tool), std::move(arguments));
    co_return ok_response(*id, *tool_result(outcome));
  }
  co_return error_response(*id, kMethodNotFound, "unknown method: " + method);
}

}  // namespace tavik::mcp::jsonrpc
