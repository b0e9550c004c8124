/*
 * Ties the events of child agent threads to the tool call in the parent thread that started them.
 * parent_item learns the binding from a child thread to a tool item id, while notification maps a
 * child's traffic to events and wraps them under that id. Events that arrive before their binding
 * are held in a backlog with a size limit shared by all children, and parent_item releases them
 * once the binding is known.
 */
#include "harness/codex/subagents.hpp"

#include <limits>
#include <utility>

#include "base/log.hpp"
#include "harness/codex/events_json.hpp"
#include "harness/codex/lenient.hpp"

namespace tavik::harness::codex {

namespace {

using proto::AgentEvent;

constexpr std::string_view kTarget = "tavik_harness::codex::subagents";

bool is_subagent_activity(const json::Node& item) {
  const std::string_view type = lenient::text_or_empty(item, "type");
  return type == "subAgentActivity" || type == "sub_agent_activity";
}

// The item with its `id` replaced, other members kept in place.
json::Value with_id(const json::Node& item, std::string_view id) {
  std::string text;
  json::Writer w(text);
  w.begin_object();
  // Only the first "id" member is replaced. An item without one gets the id appended at the end.
  bool replaced = false;
  for (const json::Member& m : item.members()) {
    w.key(m.name());
    if (m.name() == "id" && !replaced) {
      w.string(id);
      replaced = true;
    } else {
      w.value(m.value);
    }
  }
  if (!replaced) {
    w.key("id");
    w.string(id);
  }
  w.end_object();
  return json::parse_own(text);
}

// The length of the event's JSON text serves as its size for the backlog limit, not its memory
// use.
std::uint64_t measured_size(const AgentEvent& event) {
  std::string text;
  write_event_json(event, text);
  return text.size();
}

}  // namespace

Subagents::Subagents(std::string parent_thread_id) : parent_thread_id_(std::move(parent_thread_id)) {}

// Replays the stored spawn items as completed to rebuild the bindings. The resulting events are
// discarded, including any backlog this would release, so it belongs before live notifications.
void Subagents::restore(const json::Node& thread) {
  const json::Node* turns = lenient::array(thread, "turns");
  if (turns == nullptr) return;
  for (const json::Node& turn : turns->items()) {
    const json::Node* items = lenient::array(turn, "items");
    if (items == nullptr) continue;
    for (const json::Node& item : items->items())
      if (item.is_object() && (is_spawn_agent_call(item) || is_subagent_activity(item)))
        (void)parent_item(true, item);
  }
}

std::vector<AgentEvent> Subagents::parent_item(bool completed, const json::Node& item) {
  std::optional<std::string_view> child;
  if (is_subagent_activity(item)) {
    const std::string_view path = lenient::text_or_empty(item, "agentPath");
    // The root agent is not a child, so its activity yields no events; neither does activity that
    // doesn't report a start.
    if (path == "/root" || path == "/") return {};
    const auto kind = lenient::text(item, "kind");
    if (kind != "started" && kind != "spawned") return {};
    child = lenient::text(item, "agentThreadId");
  } else {
    child = spawned_thread_id(item);
  }
  if (child && *child == parent_thread_id_) return {};

  std::vector<AgentEvent> flushed;
  std::optional<json::Value> rewritten;
  if (child) {
    const std::string child_id(*child);
    const std::string_view tool_item = lenient::text_or_empty(item, "id");
    if (!child_id.empty() && !tool_item.empty()) {
      // The first tool item seen for a child stays its binding. If call_1 spawned the child and
      // act_9 later reports it started, try_emplace keeps call_1 and act_9 is rewritten to that id
      // below.
      auto binding = bindings_.try_emplace(child_id, tool_item).first;
      if (auto pending = pending_.find(child_id); pending != pending_.end()) {
        pending_bytes_ -= pending->second.bytes;
        flushed = wrap(binding->second, std::move(pending->second.events));
        pending_.erase(pending);
      }
    }
    if (auto binding = bindings_.find(child_id); binding != bindings_.end())
      rewritten = with_id(item, binding->second);
  }

  std::vector<AgentEvent> events =
      filter_item_events(item_events(completed, rewritten ? **rewritten : item), agent_tools_);
  // Held child events follow the item's own events, so the tool call comes before what is nested
  // under it.
  events.reserve(events.size() + flushed.size());
  for (AgentEvent& e : flushed) events.push_back(std::move(e));
  return events;
}

std::vector<AgentEvent> Subagents::notification(std::string_view thread_id, std::string_view method,
                                                const json::Node& params) {
  const std::string child_id(thread_id);
  // Each thread has its own stream, and it is fed before the checks, even if the mapped events are
  // then dropped.
  std::vector<AgentEvent> events = streams_[child_id].map(thread_id, method, params);
  if (child_id.empty() || child_id == parent_thread_id_ || events.empty()) return {};
  if (auto binding = bindings_.find(child_id); binding != bindings_.end())
    return wrap(binding->second, std::move(events));
  hold(child_id, std::move(events));
  return {};
}

std::vector<AgentEvent> Subagents::wrap(const std::string& parent_tool_use_id, std::vector<AgentEvent> events) const {
  std::vector<AgentEvent> wrapped;
  wrapped.reserve(events.size());
  for (AgentEvent& e : events)
    wrapped.push_back({AgentEvent::Subagent{parent_tool_use_id, proto::Boxed<AgentEvent>(std::move(e))}});
  return wrapped;
}

void Subagents::hold(const std::string& thread_id, std::vector<AgentEvent> events) {
  for (AgentEvent& event : events) {
    const std::uint64_t size = measured_size(event);
    // The sum saturates instead of wrapping round, so a huge size can't slip under the limit. A
    // total equal to the limit is still kept; an event that would exceed it is dropped, while
    // later smaller ones may still fit.
    const std::uint64_t total = pending_bytes_ > std::numeric_limits<std::uint64_t>::max() - size
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : pending_bytes_ + size;
    if (total > kBacklogLimit) {
      if (!backlog_warned_) {
        TAVIK_LOG_WARN(kTarget, "Codex unbound child backlog full; dropping excess events");
        backlog_warned_ = true;
      }
      continue;
    }
    pending_bytes_ = total;
    Pending& pending = pending_[thread_id];
    pending.bytes += size;
    pending.events.push_back(std::move(event));
  }
}

}  // namespace tavik::harness::codex
