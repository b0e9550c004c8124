#pragma once
// Codex thread items ("item/started", "item/completed") as agent events: tool
// calls and their results, errors and generated images. Also what the
// subagent router needs to know about items: which ones spawn a subagent and
// which thread that subagent runs in, and the filter that keeps an agent tool
// call from being announced twice.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "json/value.hpp"
#include "proto/agent.hpp"

namespace tavik::harness::codex {

// The events that stand for one item, started (`completed` false) or
// completed. Items of other kinds (agent messages, reasoning, user messages,
// plans...) yield none.
std::vector<proto::AgentEvent> item_events(bool completed, const json::Node& item);

// A tool's pair of events: the call, and when completed its result (with no
// output, diff, preview paths or exit code).
std::vector<proto::AgentEvent> tool_call_events(bool completed, std::string id, proto::ToolCall call,
                                                bool is_error);

// The text of a user message item: its `text` when that is not blank,
// otherwise the texts of its `content` parts joined by blank lines, when not
// blank.
std::optional<std::string> user_message_text(const json::Node& item);

// Whether the item is a collaboration call that spawns an agent.
bool is_spawn_agent_call(const json::Node& item);
// The thread of the agent a successful spawn call started, when the call
// names exactly one; borrowed from the item.
std::optional<std::string_view> spawned_thread_id(const json::Node& item);

// The ids of agent tool calls already announced and of their results already
// delivered, kept for the whole run.
struct AgentToolIds {
  std::unordered_set<std::string> calls_announced;
  std::unordered_set<std::string> results_delivered;
};

// The events of an item without repeated announcements of an agent tool call
// or repeated results of one; other events pass unchanged, in order.
std::vector<proto::AgentEvent> filter_item_events(std::vector<proto::AgentEvent> events, AgentToolIds& ids);

}  // namespace tavik::harness::codex
