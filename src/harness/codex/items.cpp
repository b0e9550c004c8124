/*
 * Turns one thread item, read as JSON, into the agent events that stand for it. item_events picks
 * a branch by the item's type; several branches build a ToolCall and hand it to tool_call_events,
 * which adds a result once the item is completed. Commands and MCP calls instead yield the call
 * when started and only the result when completed. The events can then pass through
 * filter_item_events, which relies on the caller's AgentToolIds to drop repeats and recognises
 * agent calls by the titles the subagent and collaboration branches give them.
 */
#include "harness/codex/items.hpp"

#include <limits>
#include <utility>

#include "harness/codex/lenient.hpp"
#include "proto/redact.hpp"

namespace tavik::harness::codex {

namespace {

using proto::AgentEvent;
using proto::ToolCall;

std::string str(std::string_view s) { return std::string(s); }

// Only the id and the error flag are filled in here; command_result is the one that also sets an
// exit code and output.
AgentEvent tool_result(std::string id, bool is_error) {
  AgentEvent::ToolResult result;
  result.id = std::move(id);
  result.is_error = is_error;
  return {std::move(result)};
}

// Both spellings are compared exactly, so "webSearch" and "web_search" match but "WebSearch" does
// not.
bool is_type(std::string_view type, std::string_view camel, std::string_view snake) {
  return type == camel || type == snake;
}

// A call can name one path, so only an item with exactly one change is mapped by its kind. No
// change, several changes or a `changes` that is not an array give a patch without a path.
ToolCall file_change_call(const json::Node& item) {
  const json::Node* changes = lenient::array(item, "changes");
  if (changes == nullptr || changes->size() != 1) return {ToolCall::ApplyPatch{}};
  const json::Node& change = changes->items()[0];
  std::string path = str(lenient::text_or_empty(change, "path"));
  // A kind is a word or, in newer app servers, an object naming it in `type`.
  std::string_view kind;
  if (const json::Node* k = change.find("kind")) {
    if (k->is_string())
      kind = k->as_string();
    else if (k->is_object())
      kind = lenient::text_or_empty(*k, "type");
  }
  // An added file reads as a write and a deleted one as a patch that names its path. Every other
  // kind, a missing one included, falls through to an edit: {"path":"a.txt","kind":{"type":"add"}}
  // becomes a write of a.txt, and the same change without `kind` an edit of it.
  if (kind == "add") return {ToolCall::WriteFile{std::move(path), std::nullopt}};
  if (kind == "delete") return {ToolCall::ApplyPatch{std::move(path)}};
  return {ToolCall::EditFile{std::move(path), std::nullopt, std::nullopt}};
}

std::optional<std::int32_t> exit_code(const json::Node& item) {
  const json::Node* n = lenient::member(item, "exitCode", "exit_code");
  if (n == nullptr) return std::nullopt;
  // The range is tested on the wide value before the cast, so 3000000000 reads as no exit code
  // instead of wrapping to a negative one. Negative numbers have their own kind and need the
  // matching lower bound.
  if (n->kind() == json::Kind::Unsigned && n->as_unsigned() <= std::numeric_limits<std::int32_t>::max())
    return static_cast<std::int32_t>(n->as_unsigned());
  if (n->kind() == json::Kind::Negative && n->as_negative() >= std::numeric_limits<std::int32_t>::min())
    return static_cast<std::int32_t>(n->as_negative());
  return std::nullopt;
}

AgentEvent command_result(std::string id, const json::Node& item) {
  AgentEvent::ToolResult result;
  result.id = std::move(id);
  result.exit_code = exit_code(item);
  // Redaction sees the whole output, so that a cap falling inside a key block
  // cannot leave its lines behind; only the end it keeps is copied.
  if (auto output = lenient::text(item, "aggregatedOutput", "aggregated_output"))
    result.output = proto::command_output_cap(proto::redact_command_output_tail(*output, proto::kCommandOutputCap));
  // Either sign is enough: status "failed" marks an error even without an exit code, and exit code
  // 2 does so whatever the status says. A missing exit code alone is not an error.
  result.is_error = lenient::text(item, "status") == "failed" || (result.exit_code && *result.exit_code != 0);
  return {std::move(result)};
}

// The last component of a path, as path components count: trailing
// separators and current-directory steps do not hide it; none for the root,
// "." or a path ending in a parent-directory step.
std::string_view last_component(std::string_view path) {
  // Stripping repeats because removing one ending can expose another: "/a/b/./" becomes "/a/b/.",
  // then "/a/b", where nothing more matches and the last component is "b".
  for (;;) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    if (path.size() >= 2 && path.ends_with("/.")) {
      path.remove_suffix(2);
      continue;
    }
    break;
  }
  const std::size_t slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // A lone "." survives the loop, which strips only "/." after something, and ".." names no file,
  // so both give an empty name. The root was already reduced to the empty string.
  if (last == ".." || last == ".") return {};
  return last;
}

// A started item gives only the call. A completed one gives the call, its result and then one more
// event: an error or the generated image.
std::vector<AgentEvent> image_generation_events(bool completed, std::string id, const json::Node& item) {
  ToolCall call{ToolCall::Unknown{"Generate image", std::nullopt}};
  if (!completed) return tool_call_events(false, std::move(id), std::move(call), false);

  const std::string_view path = lenient::text_or_empty(item, "savedPath", "saved_path");
  std::optional<std::string_view> failure;
  // The checks run from most to least specific. A non-null `failure` wins over the status, and the
  // status over a missing path, so an item that failed on its usage limit and also has no path
  // reports the limit. A `failure` that is not an object still counts, with the general message.
  if (const json::Node* f = item.find("failure"); f != nullptr && !f->is_null()) {
    const auto type = f->is_object() ? lenient::text(*f, "type") : std::nullopt;
    failure = type == "usage_limit_exceeded" || type == "usageLimitExceeded"
                  ? "Image generation usage limit exceeded"
                  : "Image generation failed";
  } else if (const auto status = lenient::text(item, "status");
             status == "failed" || status == "canceled" || status == "cancelled") {
    failure = "Image generation failed";
  } else if (lenient::blank(path)) {
    failure = "Image generation completed without a saved file";
  }

  // The id is copied rather than moved because the image event below derives its own id from it.
  std::vector<AgentEvent> events = tool_call_events(true, id, std::move(call), failure.has_value());
  if (failure) {
    events.push_back({AgentEvent::Error{str(*failure)}});
  } else {
    std::string_view name = last_component(path);
    // A saved path such as "/out/.." has no usable last component, but the image still needs a
    // display name.
    if (name.empty()) name = "generated.png";
    events.push_back({AgentEvent::GeneratedImage{id + ":image", str(path), str(name), ""}});
  }
  return events;
}

std::vector<AgentEvent> subagent_activity_events(bool completed, std::string id, const json::Node& item) {
  const auto kind = lenient::text(item, "kind");
  // Other activity kinds yield nothing, so only the start of a subagent becomes a call.
  if (kind != "started" && kind != "spawned") return {};
  std::string title = "Agent";
  std::string_view path = lenient::text_or_empty(item, "agentPath");
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // When there is no slash, rfind returns npos and adding 1 wraps to 0, which keeps the whole
  // path. "/root/scout/" has already lost its trailing slash and gives "Agent: scout".
  if (!path.empty()) title = "Agent: " + str(path.substr(path.rfind('/') + 1));
  return tool_call_events(completed, std::move(id), {ToolCall::Unknown{std::move(title), json::Value::copy_of(item)}},
                          false);
}

std::vector<AgentEvent> collab_call_events(bool completed, std::string id, const json::Node& item) {
  const std::string_view tool = lenient::text_or_empty(item, "tool");
  std::string title;
  // The exact title "Agent" matters: agent_tool_name looks for it, so spawn calls are deduplicated
  // by filter_item_events. The other titles here do not match, not even "Agent control: ", because
  // the prefix it tests is "Agent: " with the colon right after the word.
  if (is_spawn_agent_call(item))
    title = "Agent";
  else if (tool == "wait")
    title = "Wait for agents";
  else if (is_type(tool, "sendInput", "send_input"))
    title = "Send agent message";
  else if (is_type(tool, "closeAgent", "close_agent"))
    title = "Close agent";
  else if (is_type(tool, "resumeAgent", "resume_agent"))
    title = "Resume agent";
  else
    title = "Agent control: " + str(tool);
  const auto status = lenient::text(item, "status");
  return tool_call_events(completed, std::move(id), {ToolCall::Unknown{std::move(title), json::Value::copy_of(item)}},
                          status == "errored" || status == "failed");
}

}  // namespace

// The call always comes before its result and both carry the same id, which is copied into the
// call first and moved only into the last event that needs it.
std::vector<AgentEvent> tool_call_events(bool completed, std::string id, ToolCall call, bool is_error) {
  std::vector<AgentEvent> events;
  events.reserve(completed ? 2 : 1);
  if (completed) {
    events.push_back({AgentEvent::ToolCall{id, std::move(call)}});
    events.push_back(tool_result(std::move(id), is_error));
  } else {
    events.push_back({AgentEvent::ToolCall{std::move(id), std::move(call)}});
  }
  return events;
}

std::vector<AgentEvent> item_events(bool completed, const json::Node& item) {
  const std::string_view type = lenient::text_or_empty(item, "type");
  std::string id = str(lenient::text_or_empty(item, "id"));

  // An error item yields its event whether it is started or completed.
  if (type == "error") return {AgentEvent{AgentEvent::Error{str(lenient::text_or_empty(item, "message"))}}};
  if (is_type(type, "todoList", "todo_list")) {
    ToolCall::Todo todo;
    if (const json::Node* items = lenient::array(item, "items"))
      for (const json::Node& entry : items->items())
        todo.items.push_back({str(lenient::text_or_empty(entry, "text")),
                              lenient::boolean(lenient::member(entry, "completed", "done")).value_or(false),
                              std::nullopt});
    return tool_call_events(completed, std::move(id), {std::move(todo)}, false);
  }
  if (is_type(type, "imageView", "image_view"))
    return tool_call_events(completed, std::move(id), {ToolCall::ReadFile{str(lenient::text_or_empty(item, "path"))}},
                            false);
  if (is_type(type, "webSearch", "web_search"))
    return tool_call_events(completed, std::move(id),
                            {ToolCall::WebSearch{str(lenient::text_or_empty(item, "query"))}}, false);
  if (is_type(type, "fileChange", "file_change")) {
    const auto status = lenient::text(item, "status");
    return tool_call_events(completed, std::move(id), file_change_call(item),
                            status == "declined" || status == "failed");
  }
  if (is_type(type, "mcpToolCall", "mcp_tool_call")) {
    // The call was given by the started item, so completion adds only the result. This differs
    // from the branches using tool_call_events, which repeat the call on completion.
    if (completed)
      return {tool_result(std::move(id), lenient::text(item, "status") == "failed")};
    std::optional<json::Value> input;
    // Absent and null arguments both leave the input unset; any other value is copied, so the
    // event does not depend on the item's lifetime.
    if (const json::Node* args = item.find("arguments"); args != nullptr && !args->is_null())
      input = json::Value::copy_of(*args);
    return {AgentEvent{AgentEvent::ToolCall{
        std::move(id), {ToolCall::Mcp{str(lenient::text_or_empty(item, "server")),
                                      str(lenient::text_or_empty(item, "tool")), std::move(input)}}}}};
  }
  if (is_type(type, "commandExecution", "command_execution")) {
    if (completed) return {command_result(std::move(id), item)};
    return {AgentEvent{
        AgentEvent::ToolCall{std::move(id), {ToolCall::Exec{str(lenient::text_or_empty(item, "command"))}}}}};
  }
  if (is_type(type, "imageGeneration", "image_generation")) return image_generation_events(completed, std::move(id), item);
  if (is_type(type, "subAgentActivity", "sub_agent_activity"))
    return subagent_activity_events(completed, std::move(id), item);
  if (is_type(type, "collabAgentToolCall", "collab_agent_tool_call"))
    return collab_call_events(completed, std::move(id), item);
  // An unknown type is not an error; it simply has no events.
  return {};
}

std::optional<std::string> user_message_text(const json::Node& item) {
  if (auto text = lenient::text(item, "text"); text && !lenient::blank(*text)) return str(*text);
  const json::Node* content = lenient::array(item, "content");
  if (content == nullptr) return std::nullopt;
  std::string joined;
  // A flag, not a test for an empty `joined`, decides on the separator, so an empty first part
  // still counts as a part: "" and "a" give "\n\na". Parts without text are skipped and add no
  // separator.
  bool first = true;
  for (const json::Node& part : content->items()) {
    auto text = lenient::text(part, "text");
    if (!text) continue;
    if (!first) joined += "\n\n";
    joined += *text;
    first = false;
  }
  if (lenient::blank(joined)) return std::nullopt;
  return joined;
}

bool is_spawn_agent_call(const json::Node& item) {
  return is_type(lenient::text_or_empty(item, "type"), "collabAgentToolCall", "collab_agent_tool_call") &&
         is_type(lenient::text_or_empty(item, "tool"), "spawnAgent", "spawn_agent");
}

// The view points into the item, so it must not outlive it. A failed spawn, several receivers or
// an id that is not a string give no thread.
std::optional<std::string_view> spawned_thread_id(const json::Node& item) {
  if (!is_spawn_agent_call(item)) return std::nullopt;
  if (const auto status = lenient::text(item, "status"); status == "errored" || status == "failed")
    return std::nullopt;
  const json::Node* ids = lenient::array(item, "receiverThreadIds", "receiver_thread_ids");
  if (ids == nullptr || ids->size() != 1) return std::nullopt;
  return lenient::text(&ids->items()[0]);
}

namespace {

// Whether a tool name stands for an agent: "Agent" or "Agent: <name>".
bool agent_tool_name(std::string_view name) {
  return name == "Agent" || name.starts_with("Agent: ");
}

bool is_agent_call(const proto::ToolCall& call) {
  if (const auto* unknown = std::get_if<ToolCall::Unknown>(&call.value)) return agent_tool_name(unknown->name);
  // An MCP tool is matched by its tool name alone; the server plays no part.
  if (const auto* mcp = std::get_if<ToolCall::Mcp>(&call.value)) return agent_tool_name(mcp->tool);
  return false;
}

}  // namespace

// For an agent call with id "c1", the started item's call is kept. Completion brings the call
// again, which is dropped, and the first result, which is kept; a second completion loses both.
// The ids live in the caller's struct, so the same one must be passed for every item of the run.
std::vector<AgentEvent> filter_item_events(std::vector<AgentEvent> events, AgentToolIds& ids) {
  std::vector<AgentEvent> kept;
  kept.reserve(events.size());
  for (AgentEvent& event : events) {
    if (const auto* call = std::get_if<AgentEvent::ToolCall>(&event.value); call && is_agent_call(call->call)) {
      // Insertion both tests and records the id: `second` is false when it was already there.
      if (!ids.calls_announced.insert(call->id).second) continue;
    } else if (const auto* result = std::get_if<AgentEvent::ToolResult>(&event.value);
               result && ids.calls_announced.contains(result->id)) {
      if (!ids.results_delivered.insert(result->id).second) continue;
    }
    kept.push_back(std::move(event));
  }
  return kept;
}

}  // namespace tavik::harness::codex
