/*
 * Routes each subagent event by the id of the tool call that started it, first into the parent's
 * parts and then into that subagent's sink, if it has one. An id gets a sink at its first suitable
 * event, or is remembered as chip-only, and moves to the ended set at Done. The number of sinks is
 * the running count given to the hook.
 */
#include "engine/sessions/subagents.hpp"

#include <utility>
#include <variant>

#include "base/id.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "doc/parts.hpp"

namespace tavik::engine {

namespace {

constexpr std::string_view kTarget = "tavik_engine::sessions";

using Event = proto::AgentEvent;

// Matches "Agent" and names such as "Agent: tests", but not "Agents" or "Agent:tests", since the
// prefix includes the space.
bool is_agent_tool(const proto::ToolCall& call) {
  const auto* unknown = std::get_if<proto::ToolCall::Unknown>(&call.value);
  if (unknown == nullptr) return false;
  return unknown->name == "Agent" || unknown->name.starts_with("Agent: ");
}

}  // namespace

SubagentRouter::SubagentRouter(std::string chat_id, std::string device_id,
                               std::shared_ptr<const doc::SessionDoc> parent_doc, SubagentHooks hooks)
    : chat_id_(std::move(chat_id)),
      device_id_(std::move(device_id)),
      parent_doc_(std::move(parent_doc)),
      hooks_(std::move(hooks)) {}

SubagentRouter::~SubagentRouter() = default;
SubagentRouter::SubagentRouter(SubagentRouter&&) noexcept = default;
SubagentRouter& SubagentRouter::operator=(SubagentRouter&&) noexcept = default;

void SubagentRouter::publish_count() {
  // Calling an empty std::function would throw, so the hook may be left unset.
  if (hooks_.set_running_subagents) hooks_.set_running_subagents(static_cast<std::uint32_t>(sinks_.size()));
}

void SubagentRouter::set_chip(std::string_view id, std::optional<std::string> doc_id, std::string_view status) {
  if (!parent_doc_) return;
  if (auto written = parent_doc_->update_subagent_chip(id, std::move(doc_id), std::string(status), std::nullopt);
      !written)
    TAVIK_LOG_WARN(kTarget, "subagent chip write failed", {"chat", chat_id_}, {"error", written.error()});
}

SubagentRouter::Routed SubagentRouter::route(const Event::Subagent& event, doc::TurnParts& parent_parts) {
  Routed routed;
  if (!event.event.has_value()) return routed;
  const Event& inner = *event.event;
  const std::string& id = event.parent_tool_use_id;
  const bool wakes = std::holds_alternative<Event::Steered>(inner.value) ||
                     std::holds_alternative<Event::UserMessage>(inner.value);
  const auto* done = std::get_if<Event::Done>(&inner.value);

  // A steer or user message revives an ended id. Other late events for it stop here, before they
  // can touch the parent's parts or open a document again.
  if (wakes)
    ended_.erase(id);
  else if (ended_.contains(id) && !sinks_.contains(id))
    return routed;

  const std::string doc_id = subagent_doc_id(chat_id_, id);
  const doc::MessagePart::Tool* spawn = parent_parts.tool(id);
  const bool holds_spawn = spawn != nullptr;

  bool open = false;
  // A Done with no sink opens nothing. The chip-only verdict is kept, so later events skip the
  // spawn check until forget_chip_only() clears it.
  if (!sinks_.contains(id) && done == nullptr && !chip_only_.contains(id)) {
    if (parent_doc_ && is_chat_spawn(id, parent_parts, *parent_doc_))
      open = true;
    else
      chip_only_.insert(id);
  }
  if (holds_spawn && !sinks_.contains(id) && is_agent_tool(spawn->call))
    parent_parts.edit_tool(id)->subagent_ref = doc_id;

  parent_parts.fold(Event{event});
  routed.parent_changed = true;

  if (open) {
    auto opened = hooks_.open_doc ? hooks_.open_doc(doc_id)
                                  : EngineResult<std::shared_ptr<const doc::SessionDoc>>(
                                        std::unexpected(EngineError::other("no chat documents")));
    if (!opened) {
      TAVIK_LOG_WARN(kTarget, "subagent doc open failed (chip-only)", {"doc", doc_id}, {"error", opened.error()});
      chip_only_.insert(id);
    } else {
      sinks_.emplace(id, std::make_unique<SubagentSink>(doc_id, std::move(*opened),
                                                        SegmentIds{base::new_id(), device_id_, base::now_ms()}));
      publish_count();
      // With the spawn call outside the open parts, the chip is written straight to the parent's
      // document.
      if (!holds_spawn) set_chip(id, doc_id, "running");
    }
  }

  if (done != nullptr) {
    ended_.insert(id);
    // Only Errored shows as "failed"; an Interrupted subagent shows "done" here while its last
    // message is closed as Aborted.
    if (!holds_spawn) set_chip(id, std::nullopt, done->status == proto::DoneStatus::Errored ? "failed" : "done");
  }

  // Looked up afresh, so a sink opened just above also receives the event that opened it.
  if (auto it = sinks_.find(id); it != sinks_.end()) {
    SubagentSink& sink = *it->second;
    if (const auto* user = std::get_if<Event::UserMessage>(&inner.value)) {
      // Written to the document at once, so sink_changed stays false.
      sink.push_user(user->text);
    } else {
      sink.parts().fold(inner);
      sink.mark_changed();
      routed.sink_changed = true;
    }
    if (done != nullptr) {
      // Done has already been folded, so the closing write includes it. The sink leaves the map
      // before the count goes out: with two live, the hook gets 1.
      auto ending = std::move(it->second);
      sinks_.erase(it);
      publish_count();
      (void)std::move(*ending).finish(done->status == proto::DoneStatus::Interrupted ? doc::MessageStatus::Aborted
                                                                                    : doc::MessageStatus::Complete);
    }
  }
  return routed;
}

void SubagentRouter::flush() {
  for (auto& [id, sink] : sinks_) sink->flush();
}

void SubagentRouter::end_run() {
  // Emptying the map first makes the count published at the end 0.
  auto sinks = std::exchange(sinks_, {});
  for (auto& [id, sink] : sinks) {
    // The chip is set first because finish() consumes the sink that holds the document id.
    set_chip(id, sink->doc_id(), "failed");
    (void)std::move(*sink).finish(doc::MessageStatus::Aborted);
  }
  publish_count();
}

}  // namespace tavik::engine
