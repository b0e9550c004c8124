/*
 * Reads app server notifications and turns them into agent events. The free functions each
 * interpret one kind of payload and keep no state, except merge_rate_limits, which updates the
 * caller's snapshot. ReasoningStream and ChildStream remember what came before, so notifications
 * must reach them in arrival order. ChildStream follows one subagent thread: it passes items to
 * item_events and reasoning to its own ReasoningStream, drops repeats by id, and ends a turn with
 * one Done event. After that it is settled and stays quiet until a new turn or a user message
 * reopens it.
 */
#include "harness/codex/normalize.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "base/log.hpp"
#include "harness/codex/items.hpp"
#include "harness/codex/lenient.hpp"
#include "json/writer.hpp"

namespace tavik::harness::codex {

namespace {

using proto::AgentEvent;

constexpr std::string_view kTarget = "tavik_harness::codex";

// Methods a subagent's own stream handles. ChildStream::map has a branch for each of them, so an
// entry added here needs one there, or it will yield nothing.
constexpr std::array<std::string_view, 12> kChildMethods = {
    "error",        "turn/started",   "turn/completed",          "turn/failed",
    "turn/aborted", "thread/closed",  "item/started",            "item/completed",
    "item/agentMessage/delta", "item/reasoning/textDelta", "item/reasoning/summaryTextDelta",
    "item/reasoning/summaryPartAdded"};

// Subagent notifications to drop. A method in neither list goes to the parent, so a notification
// that should stay silent has to be listed.
constexpr std::array<std::string_view, 15> kIgnoredChildMethods = {
    "thread/started",         "thread/archived",         "thread/unarchived",
    "thread/compacted",       "thread/name/updated",     "thread/status/changed",
    "thread/settings/updated", "thread/tokenUsage/updated", "turn/plan/updated",
    "turn/diff/updated",      "item/plan/delta",         "item/fileChange/outputDelta",
    "item/fileChange/patchUpdated", "item/commandExecution/outputDelta", "rawResponseItem/completed"};

bool is_reasoning_method(std::string_view method) {
  return method == "item/reasoning/textDelta" || method == "item/reasoning/summaryTextDelta" ||
         method == "item/reasoning/summaryPartAdded";
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // The test subtracts instead of adding because a + b could already have wrapped, and unsigned
  // wrapping would give a small total that looks valid.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::size_t leading_newlines(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size() && s[n] == '\n') ++n;
  return n;
}

std::size_t trailing_newlines(std::string_view s) {
  // For text made only of newlines this equals the whole length, as leading_newlines does;
  // ReasoningStream::map uses that to notice such text.
  std::size_t n = 0;
  while (n < s.size() && s[s.size() - 1 - n] == '\n') ++n;
  return n;
}

}  // namespace

// A thread's start carries its id inside the `thread` object, while the other notifications are
// read from a top-level member.
std::optional<std::string_view> notification_thread_id(std::string_view method, const json::Node& params) {
  if (method == "thread/started") {
    const json::Node* thread = params.find("thread");
    return thread != nullptr ? lenient::text(*thread, "id") : std::nullopt;
  }
  return lenient::text(params, "threadId", "thread_id");
}

// The match is on the whole method name, not a prefix, so a new "item/..." method goes to the
// parent until it is listed.
ChildRoute route_child_notification(std::string_view method) {
  if (std::ranges::find(kChildMethods, method) != kChildMethods.end()) return ChildRoute::Child;
  if (std::ranges::find(kIgnoredChildMethods, method) != kIgnoredChildMethods.end()) return ChildRoute::Ignore;
  return ChildRoute::Parent;
}

std::string_view item_id(const json::Node& params) { return lenient::text_or_empty(params, "itemId", "item_id"); }

std::string_view turn_id(const json::Node& params) {
  const json::Node* turn = params.find("turn");
  return turn != nullptr ? lenient::text_or_empty(*turn, "id") : std::string_view();
}

std::string_view item_type(const json::Node& item) { return lenient::text_or_empty(item, "type"); }

std::optional<std::string_view> delta_text(const json::Node& params) {
  // If `delta` is present but not a string, `textDelta` is not tried, since the first spelling
  // counts whenever it exists. Empty text reads as no text, so callers never emit an empty delta.
  auto text = lenient::text(params, "delta", "textDelta");
  if (!text || text->empty()) return std::nullopt;
  return text;
}

std::optional<AgentEvent> context_usage_event(const json::Node& params) {
  const json::Node* usage = lenient::object(params, "tokenUsage", "token_usage");
  if (usage == nullptr) return std::nullopt;
  std::optional<std::uint64_t> tokens;
  if (const json::Node* last = usage->find("last"); last != nullptr && last->is_object()) {
    // A reported total is preferred. Without one, the sum of input and output stands in, with a
    // missing half as 0: input 120 and no output gives 120. If both are missing the count stays
    // unknown rather than 0.
    tokens = lenient::count(*last, "totalTokens", "total_tokens");
    if (!tokens) {
      const auto input = lenient::count(*last, "inputTokens", "input_tokens");
      const auto output = lenient::count(*last, "outputTokens", "output_tokens");
      if (input || output) tokens = saturating_add(input.value_or(0), output.value_or(0));
    }
  }
  std::optional<std::uint64_t> window = lenient::count(*usage, "modelContextWindow", "model_context_window");
  // A window of 0 is treated as unknown, so a reader cannot take it for a real size or divide by
  // it.
  if (window == 0u) window.reset();
  if (!tokens && !window) return std::nullopt;
  return AgentEvent{AgentEvent::ContextUsage{tokens, window}};
}

std::optional<AgentEvent> usage_event(const json::Node& params) {
  const json::Node* usage = lenient::object(params, "tokenUsage", "token_usage");
  const json::Node* last = usage != nullptr ? usage->find("last") : nullptr;
  if (last == nullptr) return std::nullopt;
  // A `last` that is present but not an object still yields a usage event, with default counts;
  // only a missing one yields none. Inside an object, a count that cannot be read becomes 0.
  if (!last->is_object()) return AgentEvent{AgentEvent::Usage{}};
  return AgentEvent{AgentEvent::Usage{lenient::count(*last, "inputTokens", "input_tokens").value_or(0),
                                      lenient::count(*last, "outputTokens", "output_tokens").value_or(0)}};
}

// Merges top-level members only: a nested object in the update replaces the old one whole. From
// {"a":1,"b":2} and the update {"a":3,"b":null,"c":4} comes {"a":3,"b":2,"c":4}. An update without
// a `rateLimits` object leaves the snapshot as it was.
void merge_rate_limits(RateLimitSnapshot& snapshot, const json::Node& params) {
  const json::Node* limits = params.find("rateLimits");
  if (limits == nullptr || !limits->is_object()) return;
  if (snapshot && !(*snapshot)->is_object()) return;

  // Names and values are borrowed from the old snapshot and from the params, so neither may change
  // until everything is written out as text.
  std::vector<std::pair<std::string_view, const json::Node*>> merged;
  if (snapshot)
    for (const json::Member& m : (*snapshot)->members()) merged.emplace_back(m.name(), &m.value);
  for (const json::Member& m : limits->members()) {
    // Null means "not given in this update", so the earlier value is kept; a null for a new name
    // is left out altogether.
    if (m.value.is_null()) continue;
    auto same = std::ranges::find(merged, m.name(), &std::pair<std::string_view, const json::Node*>::first);
    if (same != merged.end())
      same->second = &m.value;
    else
      merged.emplace_back(m.name(), &m.value);
  }

  std::string text;
  json::Writer w(text);
  w.begin_object();
  for (const auto& [name, value] : merged) {
    w.key(name);
    w.value(*value);
  }
  w.end_object();
  // Both sources stay alive until the new value is parsed from the text.
  snapshot = json::parse_own(text);
}

std::optional<AgentEvent> auto_review_event(const json::Node& params) {
  const auto id = lenient::text(params, "targetItemId", "target_item_id");
  const json::Node* review = params.find("review");
  // Without a target item there is no tool call to attach the review to, so such a notification is
  // dropped.
  if (!id || id->empty() || review == nullptr || !review->is_object()) return std::nullopt;
  const auto status = lenient::text(*review, "status");
  proto::ToolReviewStatus mapped;
  if (status == "inProgress" || status == "in_progress")
    mapped = proto::ToolReviewStatus::Reviewing;
  else if (status == "approved")
    mapped = proto::ToolReviewStatus::Approved;
  else if (status == "denied")
    mapped = proto::ToolReviewStatus::Denied;
  else if (status == "timedOut" || status == "timed_out")
    mapped = proto::ToolReviewStatus::TimedOut;
  else
    return std::nullopt;
  // Blank text counts as absent, so a rationale of spaces is not shown as if it said something.
  // Text that does say something is kept as it came, surrounding white space included.
  const auto meaningful = [](std::optional<std::string_view> s) -> std::optional<std::string> {
    if (!s || lenient::blank(*s)) return std::nullopt;
    return std::string(*s);
  };
  return AgentEvent{AgentEvent::ToolReviewed{
      std::string(*id), proto::ToolReview{mapped, meaningful(lenient::text(*review, "riskLevel", "risk_level")),
                                          meaningful(lenient::text(*review, "rationale"))}}};
}

// An empty plan still yields events, with an empty list; only a missing or ill-typed one yields
// none.
std::vector<AgentEvent> plan_update_events(const json::Node& params) {
  const json::Node* plan = lenient::array(params, "plan");
  if (plan == nullptr) return {};
  proto::ToolCall::Todo todo;
  todo.items.reserve(plan->size());
  for (const json::Node& step : plan->items()) {
    proto::TodoItem item{std::string(lenient::text_or_empty(step, "step")), false, std::nullopt};
    // Finished steps set `done` and leave the status unset; active ones do the reverse. Any other
    // word, such as "pending", leaves both at their starting values, so the step shows as not
    // done.
    const std::string_view status = lenient::text_or_empty(step, "status");
    if (status == "done" || status == "complete" || status == "completed") {
      item.done = true;
    } else if (status == "active" || status == "inProgress" || status == "in_progress" ||
               status == "in-progress") {
      item.status = proto::TodoStatus::InProgress;
    }
    todo.items.push_back(std::move(item));
  }
  // Every update uses the same fixed id and carries the full list, together with a result, so no
  // later notification is needed to complete it.
  return tool_call_events(true, "acp-plan", {std::move(todo)}, false);
}

bool is_agent_message(std::string_view type) { return type == "agentMessage" || type == "agent_message"; }

// The text is sent only when no delta delivered it before, otherwise it would appear twice. The
// blank line follows in both cases, to part this message from the next.
std::vector<AgentEvent> completed_agent_message_events(const json::Node& item, bool streamed) {
  std::vector<AgentEvent> events;
  if (!streamed)
    if (auto text = lenient::text(item, "text"); text && !text->empty())
      events.push_back({AgentEvent::TextDelta{std::string(*text)}});
  events.push_back({AgentEvent::TextDelta{"\n\n"}});
  return events;
}

std::optional<McpStartupStatus> mcp_startup_status(const json::Node& params) {
  auto name = lenient::text(params, "name");
  auto state = lenient::text(params, "status");
  // A name and a known state are required; the thread, error and duration are optional and simply
  // stay absent when missing or ill-typed.
  if (!name || !state) return std::nullopt;
  McpStartupStatus status;
  status.name = *name;
  if (*state == "starting")
    status.state = McpStartupState::Starting;
  else if (*state == "ready")
    status.state = McpStartupState::Ready;
  else if (*state == "failed")
    status.state = McpStartupState::Failed;
  else if (*state == "cancelled")
    status.state = McpStartupState::Cancelled;
  else
    return std::nullopt;
  status.thread_id = lenient::text(params, "threadId", "thread_id");
  status.error = lenient::text(params, "error");
  status.duration_ms = lenient::count(params, "durationMs", "duration_ms");
  return status;
}

// ---------------------------------------------------------------------------

bool RecentIds::remember(std::string_view id) {
  // An empty id identifies nothing, so it always counts as new and is never stored. Otherwise the
  // first item without an id would make all later ones look like repeats.
  if (id.empty()) return true;
  if (contains(id)) return false;
  // The oldest id makes room at the limit, which bounds memory. Seeing an id again does not move
  // it back in the queue, and an id pushed out counts as new once more.
  if (ids_.size() >= kLimit) ids_.pop_front();
  ids_.emplace_back(id);
  return true;
}

bool RecentIds::contains(std::string_view id) const { return std::ranges::find(ids_, id) != ids_.end(); }

// ---------------------------------------------------------------------------

std::vector<AgentEvent> ReasoningStream::map(std::string_view method, const json::Node& params) {
  const std::string_view item = lenient::text_or_empty(params, "itemId", "item_id");
  const bool summary = method != "item/reasoning/textDelta";
  std::optional<std::uint64_t> given = summary ? lenient::count(params, "summaryIndex", "summary_index")
                                               : lenient::count(params, "contentIndex", "content_index");
  // A summary delta without an index belongs to the part last announced for the same item; for
  // another item, or for raw reasoning text, the index is 0.
  const std::uint64_t index = given ? *given : (summary && part_item_ == item ? part_index_ : 0);

  if (method == "item/reasoning/summaryPartAdded") {
    // The announcement only records the part. The break between parts is added with the part's
    // first text, so a part that never gets text leaves no gap.
    part_item_ = std::string(item);
    part_index_ = index;
    return {};
  }
  const auto text = delta_text(params);
  if (!text) return {};

  std::vector<AgentEvent> events;
  // A change of item, of kind or of index starts a new section, which needs a blank line before
  // it. The very first text has no predecessor and gets none.
  if (last_item_ && (*last_item_ != item || last_summary_ != summary || last_index_ != index)) {
    const std::uint64_t leading = leading_newlines(*text);
    // Newlines already there on both sides count towards the two required. After "abc\n", the text
    // "def" gets one more, "\ndef" gets none, and after plain "abc" the text "def" gets two. The
    // test also keeps the unsigned subtraction below from going under zero.
    if (trailing_newlines_ + leading <= 1) {
      const std::uint64_t missing = 2 - trailing_newlines_ - leading;
      events.push_back({AgentEvent::ReasoningDelta{std::string(missing, '\n')}});
      trailing_newlines_ += missing;
    }
  }
  const std::size_t trailing = trailing_newlines(*text);
  // Text made only of newlines extends the run before it, so "\n" followed by "\n" counts as 2.
  // Any other text starts the count afresh from its own end.
  if (trailing == text->size())
    trailing_newlines_ += trailing;
  else
    trailing_newlines_ = trailing;

  last_item_ = std::string(item);
  last_summary_ = summary;
  last_index_ = index;
  events.push_back({AgentEvent::ReasoningDelta{std::string(*text)}});
  return events;
}

// ---------------------------------------------------------------------------

std::vector<AgentEvent> ChildStream::map(std::string_view child_thread_id, std::string_view method,
                                         const json::Node& params) {
  if (method == "turn/started") {
    const std::string_view turn = turn_id(params);
    // A late start for a turn that already ended must not reopen the stream. A start while a turn
    // is still running adds nothing either, so Steered appears only when a settled stream resumes.
    if (!turn.empty() && completed_turns_.contains(turn)) return {};
    if (!settled_) return {};
    settled_ = false;
    return {AgentEvent{AgentEvent::Steered{}}};
  }

  if (method == "item/started" || method == "item/completed") {
    static const json::Node kNull;
    const json::Node* found = params.find("item");
    const json::Node& item = found != nullptr ? *found : kNull;
    const bool completed = method == "item/completed";
    // The id is remembered before the settled check, so an item completed while the stream is
    // settled stays known, and a repeat after reopening is dropped as well.
    if (completed && !completed_items_.remember(lenient::text_or_empty(item, "id"))) return {};
    const std::string_view type = item_type(item);
    if (type == "userMessage" || type == "user_message") {
      if (!completed) return {};
      auto text = user_message_text(item);
      if (!text) return {};
      // A user message with text reopens a settled stream even if no turn start was seen. This is
      // why the branch stands before the settled check.
      settled_ = false;
      return {AgentEvent{AgentEvent::UserMessage{std::move(*text)}}};
    }
    if (settled_) return {};
    if (is_agent_message(type)) {
      if (!completed) return {};
      const std::string_view id = lenient::text_or_empty(item, "id");
      return completed_agent_message_events(item, streamed_items_.contains(std::string(id)));
    }
    return item_events(completed, item);
  }

  // From here on everything needs an open turn. It also means that a thread closing after its turn
  // has ended does not produce a second Done.
  if (settled_) return {};

  if (method == "error") {
    ErrorNotice notice = error_notice(params, std::nullopt);
    if (notice.will_retry)
      TAVIK_LOG_DEBUG(kTarget, "subagent retrying: " + notice.message);
    else
      pending_notice_ = std::move(notice.message);
    return {};
  }
  if (method == "turn/completed" || method == "turn/failed" || method == "turn/aborted") {
    // Remembering the turn id both drops a repeated ending and lets the turn/started branch
    // recognise a late start.
    if (!completed_turns_.remember(turn_id(params))) return {};
    return end_turn(child_thread_id, method, params);
  }
  if (method == "thread/closed") return end_turn(child_thread_id, method, params);
  if (method == "item/agentMessage/delta") {
    const std::string_view id = item_id(params);
    // A delta arriving after its message was completed would repeat text already given in full.
    if (!id.empty() && completed_items_.contains(id)) return {};
    // This mark tells the item's completion that its text was streamed, so only the closing blank
    // line is sent then.
    streamed_items_.emplace(id);
    if (auto text = delta_text(params)) return {AgentEvent{AgentEvent::TextDelta{std::string(*text)}}};
    return {};
  }
  if (is_reasoning_method(method)) return reasoning_.map(method, params);
  return {};
}

// Closes the turn: resets the per-turn state, then builds the events with Done last, so an error
// notice comes before the end it belongs to.
std::vector<AgentEvent> ChildStream::end_turn(std::string_view child_thread_id, std::string_view method,
                                              const json::Node& params) {
  settled_ = true;
  streamed_items_.clear();
  // Taking the notice out clears it, so it cannot be reported again by the next turn.
  std::optional<std::string> notice = std::exchange(pending_notice_, std::nullopt);
  TurnSettlement settlement = settle_turn_error(params, std::move(notice), std::nullopt);

  std::vector<AgentEvent> events;
  AgentEvent::Done done;
  done.session_id = std::string(child_thread_id);
  // A turn reported as failed is errored even when no error was found in it; the held-back notice,
  // if there is one, then serves as the message.
  if (method == "turn/failed" && !settlement.error) {
    done.status = proto::DoneStatus::Errored;
    done.error = std::move(settlement.leftover_notice);
  } else if (settlement.error) {
    done.status = proto::DoneStatus::Errored;
    done.error = std::move(settlement.error);
  } else {
    const json::Node* turn = params.find("turn");
    // A thread that closes without an error or an "interrupted" turn status counts as completed.
    const bool interrupted =
        method == "turn/aborted" || (turn != nullptr && lenient::text(*turn, "status") == "interrupted");
    done.status = interrupted ? proto::DoneStatus::Interrupted : proto::DoneStatus::Completed;
    // The turn itself did not fail, so the notice goes out as a separate error event and the Done
    // status is unaffected.
    if (settlement.leftover_notice) events.push_back({AgentEvent::Error{std::move(*settlement.leftover_notice)}});
  }
  events.push_back({std::move(done)});
  return events;
}

}  // namespace tavik::harness::codex
