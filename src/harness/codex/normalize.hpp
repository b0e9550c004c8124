#pragma once
// The vocabulary that turns the app server's notifications into agent events:
// which thread a notification concerns and whether a subagent's notification
// is routed to it, token usage, rate limits, automatic reviews, plan updates,
// agent message text, and two per-thread state machines: ReasoningStream
// (reasoning deltas as one readable text with blank lines between sections)
// and ChildStream (everything a subagent thread contributes between its
// turns).
//
// Everything here is synchronous, fails never, and is used by one run's task
// only. Returned string_views borrow from the params given.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "harness/codex/errors.hpp"
#include "json/value.hpp"
#include "proto/agent.hpp"

namespace tavik::harness::codex {

// The thread a notification concerns: `thread`.`id` for "thread/started",
// `threadId` (or `thread_id`) for every other method.
std::optional<std::string_view> notification_thread_id(std::string_view method, const json::Node& params);

// What becomes of a notification of a thread other than the run's own.
enum class ChildRoute : std::uint8_t {
  Child,   // the subagent router normalises it with the child's stream
  Ignore,  // dropped
  Parent,  // handled like a notification of the run's own thread
};
ChildRoute route_child_notification(std::string_view method);

// `itemId` (or `item_id`), `turn`.`id` and an item's `type`; empty when
// absent or not strings.
std::string_view item_id(const json::Node& params);
std::string_view turn_id(const json::Node& params);
std::string_view item_type(const json::Node& item);

// `delta` (or `textDelta`) when it is a non-empty string.
std::optional<std::string_view> delta_text(const json::Node& params);

// Token usage of a "thread/tokenUsage/updated": the last request's usage and
// the context's fill against the model's window.
std::optional<proto::AgentEvent> usage_event(const json::Node& params);
std::optional<proto::AgentEvent> context_usage_event(const json::Node& params);

// Copies every non-null member of `rateLimits` into the snapshot.
void merge_rate_limits(RateLimitSnapshot& snapshot, const json::Node& params);

// An automatic reviewer's verdict on a tool call.
std::optional<proto::AgentEvent> auto_review_event(const json::Node& params);

// A plan update as the "acp-plan" todo call and its result.
std::vector<proto::AgentEvent> plan_update_events(const json::Node& params);

// Agent message items ("agentMessage" or "agent_message").
bool is_agent_message(std::string_view type);
// The text events of a completed agent message: its whole text unless it was
// already streamed as deltas, then always a paragraph break.
std::vector<proto::AgentEvent> completed_agent_message_events(const json::Node& item, bool streamed);

// "mcpServer/startupStatus/updated": how the start of one MCP server of a
// thread goes, announced once as it begins and once as it ends.
inline constexpr std::string_view kMcpStartupMethod = "mcpServer/startupStatus/updated";

enum class McpStartupState : std::uint8_t { Starting, Ready, Failed, Cancelled };

struct McpStartupStatus {
  std::string_view name;
  std::optional<std::string_view> thread_id;  // none: not tied to one thread
  McpStartupState state = McpStartupState::Starting;
  std::optional<std::string_view> error;
  std::optional<std::uint64_t> duration_ms;
};

// The status a startup notification carries; none without the server's
// name or with a state not known here.
std::optional<McpStartupStatus> mcp_startup_status(const json::Node& params);

// The most recent ids seen, at most kLimit of them.
class RecentIds {
 public:
  static constexpr std::size_t kLimit = 256;

  // False when `id` is already held; otherwise keeps it (dropping the oldest
  // when full) and answers true. The empty id is never kept and always true.
  bool remember(std::string_view id);
  bool contains(std::string_view id) const;

 private:
  std::deque<std::string> ids_;  // oldest first
};

// The reasoning of one thread as one text: sections (a new item, kind or
// index) are separated by exactly one blank line unless the text already
// provides it. Lives for the whole run.
class ReasoningStream {
 public:
  // For "item/reasoning/textDelta", "item/reasoning/summaryTextDelta" and
  // "item/reasoning/summaryPartAdded".
  std::vector<proto::AgentEvent> map(std::string_view method, const json::Node& params);

 private:
  std::optional<std::string> last_item_;
  bool last_summary_ = false;
  std::uint64_t last_index_ = 0;
  std::optional<std::string> part_item_;
  std::uint64_t part_index_ = 0;
  std::uint64_t trailing_newlines_ = 0;
};

// What a subagent thread contributes: its deltas, items and turn ends, each
// turn closed by one Done. Between a turn's end and the next turn (or a
// completed user message) it is settled and drops everything else.
class ChildStream {
 public:
  std::vector<proto::AgentEvent> map(std::string_view child_thread_id, std::string_view method,
                                     const json::Node& params);

  bool settled() const { return settled_; }

 private:
  std::vector<proto::AgentEvent> end_turn(std::string_view child_thread_id, std::string_view method,
                                          const json::Node& params);

  RecentIds completed_items_;
  RecentIds completed_turns_;
  ReasoningStream reasoning_;
  std::optional<std::string> pending_notice_;
  std::unordered_set<std::string> streamed_items_;
  bool settled_ = false;
};

}  // namespace tavik::harness::codex
