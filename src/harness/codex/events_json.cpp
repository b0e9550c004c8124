#include "harness/codex/events_json.hpp"

#include <variant>

#include "json/json.hpp"

namespace tavik::harness::codex {

namespace {

using proto::AgentEvent;

void write_event(const AgentEvent& event, json::Writer& w);

// A todo call, whose items carry their status as null when they have none.
void write_todo_call(const AgentEvent::ToolCall& call, const proto::ToolCall::Todo& todo, json::Writer& w) {
  w.begin_object();
  w.key("type");
  w.string("toolCall");
  w.key("id");
  w.string(call.id);
  w.key("call");
  w.begin_object();
  w.key("kind");
  w.string("todo");
  w.key("items");
  w.begin_array();
  for (const proto::TodoItem& item : todo.items) {
    w.begin_object();
    w.key("text");
    w.string(item.text);
    w.key("done");
    w.boolean(item.done);
    w.key("status");
    if (item.status)
      json::write(*item.status, w);
    else
      w.null();
    w.end_object();
  }
  w.end_array();
  w.end_object();
  w.end_object();
}

void write_subagent(const AgentEvent::Subagent& sub, json::Writer& w) {
  w.begin_object();
  w.key("type");
  w.string("subagent");
  w.key("parentToolUseId");
  w.string(sub.parent_tool_use_id);
  w.key("event");
  if (sub.event.has_value())
    write_event(*sub.event, w);
  else
    w.null();
  w.end_object();
}

void write_event(const AgentEvent& event, json::Writer& w) {
  if (const auto* call = std::get_if<AgentEvent::ToolCall>(&event.value)) {
    // Tool calls of any other kind fall through to json::write below.
    if (const auto* todo = std::get_if<proto::ToolCall::Todo>(&call->call.value))
      return write_todo_call(*call, *todo, w);
  } else if (const auto* sub = std::get_if<AgentEvent::Subagent>(&event.value)) {
    return write_subagent(*sub, w);
  }
  json::write(event, w);
}

}  // namespace

void write_event_json(const AgentEvent& event, std::string& out) {
  json::Writer w(out);
  write_event(event, w);
}

}  // namespace tavik::harness::codex
