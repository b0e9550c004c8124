/*
 * Turns a run's events, taken one at a time, into transcript parts, journal records, status
 * changes and one verdict per event. An ordinary event passes the filters of `apply` in a fixed
 * order, is published, is folded into `parts_` and sets a commit deadline; `commit` later writes
 * what has gathered, so many events share one write. A steer closes the segment and opens the next
 * one in the same turn, a Done closes the last one, and a subagent's event goes to the router
 * instead. The sets of tool ids outlive a segment, which is how a replayed call is told from a new
 * one.
 */
#include "engine/sessions/apply_events.hpp"

#include <algorithm>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/id.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "doc/parts.hpp"
#include "store/run_journal.hpp"

namespace tavik::engine {

namespace {

constexpr std::string_view kTarget = "tavik_engine::sessions";

using Event = proto::AgentEvent;

template <class T>
bool is(const Event& event) {
  return std::holds_alternative<T>(event.value);
}

}  // namespace

// A Done that did not end in an error falls through to Fire, and so does a kind not named here: a
// new event kind counts as real output unless it is added to the first test.
TitleTrigger title_trigger_for(const Event& event) {
  if (is<Event::SessionStarted>(event) || is<Event::ContextUsage>(event) || is<Event::PlanUsage>(event) ||
      is<Event::Usage>(event) || is<Event::AvailableCommands>(event))
    return TitleTrigger::Wait;
  if (is<Event::Error>(event)) return TitleTrigger::Drop;
  if (const auto* done = std::get_if<Event::Done>(&event.value); done && done->status == proto::DoneStatus::Errored)
    return TitleTrigger::Drop;
  return TitleTrigger::Fire;
}

// `config_` is declared ahead of `subagents_` and `fork_pending_` and so is built first; both read
// the member, because the parameter has been moved from by then.
EventApplier::EventApplier(Config config)
    : config_(std::move(config)),
      subagents_(config_.chat_id, config_.device_id, config_.doc, config_.subagents),
      fork_pending_(config_.fork_pending) {
  // The rest of the class dereferences these two without a check, so they must be set before the
  // constructor returns.
  if (!config_.tools_running) config_.tools_running = std::make_shared<RunningTools>();
  if (!config_.live_turn) config_.live_turn = std::make_shared<std::atomic<bool>>(false);
}

// Starts the segment's state afresh but leaves `seen_` alone, so a call shown in an earlier turn
// is still recognised when the harness repeats it.
void EventApplier::begin_turn(std::string assistant_message_id, std::int64_t started_at_ms) {
  ids_ = SegmentIds{std::move(assistant_message_id), config_.device_id, started_at_ms};
  segment_.reset();
  // Given back, not only emptied: a long turn's parts take many megabytes,
  // which a session parked for half an hour would otherwise keep.
  parts_.clear();
  changed_ = false;
  commit_deadline_.reset();
  // Resets the agent's own bounds; a subagent's stay until its own Done or `end_run`.
  text_bounds_.new_turn();
  config_.live_turn->store(true, std::memory_order_release);
}

// Neither count passes its limit, so the two subtractions below cannot wrap. The notice itself is
// not counted.
bool TextBounds::admit(Event& event, std::string_view chat_id) {
  std::string* text = nullptr;
  if (auto* delta = std::get_if<Event::TextDelta>(&event.value))
    text = &delta->text;
  else if (auto* reasoning = std::get_if<Event::ReasoningDelta>(&event.value))
    text = &reasoning->text;
  if (!text) return true;
  if (message_cut_ || turn_cut_) return false;
  const std::size_t message_room = kMessageTextBytes - message_text_;
  const std::size_t turn_room = kTurnTextBytes - turn_text_;
  // With 1.5 MiB of the message and 7.75 MiB of the turn kept, the rooms are 0.5 and 0.25 MiB: the
  // delta is cut at 0.25 MiB and the notice names the turn. When both rooms are equal the message
  // is named; the next message then finds no room in the turn, and its first text becomes the
  // turn's notice alone.
  const std::size_t room = std::min(message_room, turn_room);
  if (text->size() <= room) {
    message_text_ += text->size();
    turn_text_ += text->size();
    return true;
  }
  // Cut on a character's start, then say so where the text stops.
  const std::size_t keep = base::utf8_character_start(*text, room);
  text->resize(keep);
  const bool turn = turn_room < message_room;
  if (turn)
    *text += "\n\n[\u2026 the rest of this turn's text is left out: the engine keeps at most " +
             std::to_string(kTurnTextBytes / (1024 * 1024)) + " MiB of one turn's text]";
  else
    *text += "\n\n[\u2026 the rest of this message is left out: the engine keeps at most " +
             std::to_string(kMessageTextBytes / (1024 * 1024)) + " MiB of one message's text]";
  TAVIK_LOG_WARN(kTarget, turn ? "left out the rest of an agent's turn text" : "left out the rest of an agent's message",
                 {"chat", chat_id});
  // The cut delta still returns true because it carries the notice; these flags make the following
  // deltas return false, so the notice shows once. `new_message` lifts the message's flag but not
  // the turn's.
  message_cut_ = true;
  turn_cut_ = turn_cut_ || turn;
  message_text_ += keep;
  turn_text_ += keep;
  return true;
}

// `text` ends at the innermost event, while the bounds are looked up by the outermost subagent's
// tool call, so nested subagents use up the room of the one that contains them.
bool EventApplier::within_subagent_bounds(Event& event) {
  auto& sub = std::get<Event::Subagent>(event.value);
  if (!sub.event.has_value()) return true;
  Event& inner = *sub.event;
  // A subagent's own subagents write into its transcript's bounds.
  Event* text = &inner;
  while (auto* nested = std::get_if<Event::Subagent>(&text->value)) {
    if (!nested->event.has_value()) return true;
    text = &*nested->event;
  }
  // Tests `inner`, not `*text`: the Done of a nested subagent must not drop the count of the
  // subagent around it.
  if (is<Event::Done>(inner)) {
    subagent_bounds_.erase(sub.parent_tool_use_id);
    return true;
  }
  TextBounds& bounds = subagent_bounds_.try_emplace(sub.parent_tool_use_id).first->second;
  // A message to the subagent closes its message: the next has room.
  if (is<Event::UserMessage>(inner)) bounds.new_message();
  return bounds.admit(*text, config_.chat_id);
}

// Also empty when the applier has no document. The parts are not cleared here, so a caller can
// still read them; `begin_turn` or the end of the turn does that.
std::optional<doc::DocResult<void>> EventApplier::finish_open(doc::MessageStatus status, Clock::time_point now) {
  std::optional<doc::DocResult<void>> finished;
  if (config_.doc) finished = finish_segment(*config_.doc, segment_, ids_, parts_, status);
  segment_.reset();
  changed_ = false;
  commit_deadline_.reset();
  last_commit_ = now;
  return finished;
}

void EventApplier::park(std::string assistant_message_id, std::int64_t started_at_ms) {
  begin_turn(std::move(assistant_message_id), started_at_ms);
  // `begin_turn` has just marked the turn live, so the flag has to be lowered after that call, not
  // before it.
  config_.live_turn->store(false, std::memory_order_release);
  config_.tools_running->clear();
}

void EventApplier::set_doc(std::shared_ptr<const doc::SessionDoc> doc) {
  // A writer points into the document it began in.
  segment_.reset();
  // The router takes its copy before the next line moves the pointer away.
  subagents_.set_parent_doc(doc);
  config_.doc = std::move(doc);
}

bool EventApplier::segment_has_tool(std::string_view id) const {
  return parts_.tool(id) != nullptr;
}

// `seen_` holds the calls shown during the run, `running_` those without a result, and `finished_`
// those with one. A call sent as call, call, result, call is reported started once and ended once:
// the second insert into `running_` fails, and `finished_` stops the last one.
bool EventApplier::track_tools(const Event& event) {
  const std::string* id = nullptr;
  if (const auto* call = std::get_if<Event::ToolCall>(&event.value)) id = &call->id;
  if (const auto* result = std::get_if<Event::ToolResult>(&event.value)) id = &result->id;
  if (id != nullptr && *id != kPlanToolId) {
    // A call the harness repeats after its segment was closed (or one behind
    // an image the transcript already shows) must not open a second chip.
    if (seen_.contains(*id) && !segment_has_tool(*id)) return false;
    if (is<Event::ToolCall>(event)) {
      seen_.insert(*id);
      subagents_.forget_chip_only(*id);
      if (!finished_.contains(*id) && running_.insert(*id).second) config_.tools_running->started(*id);
    } else {
      // Noted even when no call came before it, so that a call arriving after its own result is
      // not counted as running.
      finished_.insert(*id);
      if (running_.erase(*id) != 0) config_.tools_running->ended(*id);
    }
  } else if (is<Event::Done>(event)) {
    // Calls without a result end with the turn. `seen_` is kept, for replays in later turns.
    running_.clear();
    finished_.clear();
    config_.tools_running->clear();
  }
  return true;
}

void EventApplier::publish(const Event& event) {
  if (config_.hooks.publish) {
    config_.hooks.publish(event);
    return;
  }
  if (!config_.journal) return;
  // A failed append is only logged: the event still goes on to the transcript.
  if (auto appended = config_.journal->append(config_.chat_id, event); !appended)
    TAVIK_LOG_WARN(kTarget, "run journal append failed", {"chat", config_.chat_id}, {"error", appended.error()});
}

void EventApplier::schedule_commit(Clock::time_point now) {
  // Once `changed_` is set the deadline stands, and later events join that write instead of
  // pushing it back; a steady stream of deltas could otherwise delay it without end.
  if (parts_.empty() || changed_) return;
  changed_ = true;
  commit_deadline_ = next_commit(last_commit_, now);
}

void EventApplier::close_turn(const Event& event, Clock::time_point now) {
  const auto* done = std::get_if<Event::Done>(&event.value);
  if (!done) return;
  self_scheduled_.observe(event, now);
  if (config_.hooks.touch_session) config_.hooks.touch_session();
  last_event_ = now;
  (void)track_tools(event);
  // From here to `finish_segment` the order matters: the Done is folded, then open calls and
  // questions are settled, and only then are the parts written, so the stored segment shows none
  // of them as still waiting.
  turn_ended(*done);
  parts_.fold(event);
  // Calls left unfinished end with the turn, and so do its questions: the
  // agent no longer waits for them, and a later answer must start nothing.
  parts_.resolve_tools();
  parts_.decline_open_inputs();
  // Any status but Interrupted, Errored included, closes the segment as Complete.
  const auto status =
      done->status == proto::DoneStatus::Interrupted ? doc::MessageStatus::Aborted : doc::MessageStatus::Complete;
  if (config_.doc)
    if (auto finished = finish_segment(*config_.doc, segment_, ids_, parts_, status); finished && !*finished)
      TAVIK_LOG_WARN(kTarget, "final segment finish failed", {"chat", config_.chat_id}, {"error", finished->error()});
  segment_.reset();
  changed_ = false;
  commit_deadline_.reset();
  last_commit_ = now;
  // Reads the folded text, so it must come before the parts are cleared.
  if (config_.hooks.note_message) config_.hooks.note_message(parts_.folded_text());
  // The turn is stored: its parts are given back now, not when the next
  // turn begins, which may be long after or never.
  parts_.clear();
}

void EventApplier::publish_end(const Event& event) {
  publish(event);
  // The turn's end is flushed at once, because no commit is due any more to do it.
  if (config_.journal) config_.journal->flush(config_.chat_id);
}

// The tests are ordered so that a dropped event has not been published or folded: bounds, masking
// and replay checks all come before `publish`. A Done leaves first, since `close_turn` does its
// own bookkeeping.
Applied EventApplier::apply(Event event, Clock::time_point now) {
  if (is<Event::Done>(event)) {
    close_turn(event, now);
    publish_end(event);
    return Applied::TurnEnded;
  }
  self_scheduled_.observe(event, now);

  // Leaves before `last_event_` is set, so a subagent's reports do not restart the parent's quiet
  // period.
  if (is<Event::Subagent>(event)) {
    if (!within_subagent_bounds(event)) return Applied::Dropped;
    return subagent(event, now);
  }
  if (config_.hooks.touch_session) config_.hooks.touch_session();
  last_event_ = now;

  if (const auto* input = std::get_if<Event::InputRequested>(&event.value)) {
    if (!config_.hooks.input_registered || !config_.hooks.input_registered(input->request_id)) {
      TAVIK_LOG_WARN(kTarget,
                     "dropping harness-emitted InputRequested (unknown id; the engine input bridge owns this "
                     "lifecycle)",
                     {"chat", config_.chat_id}, {"request", input->request_id});
      return Applied::Dropped;
    }
  }
  // Secret answers leave here masked: this is where events are journaled,
  // folded into the transcript and published to watchers.
  if (const auto* input = std::get_if<Event::InputRequested>(&event.value)) {
    // Kept beyond this event, because the answers arrive in a later InputResolved and are masked
    // by these questions.
    for (const proto::UserInputQuestion& q : input->questions)
      if (q.is_secret) secret_questions_.push_back(q);
  } else if (auto* resolved = std::get_if<Event::InputResolved>(&event.value); resolved && resolved->answers) {
    resolved->answers = proto::masked_answers(secret_questions_, std::move(*resolved->answers));
  }
  // Written straight to the document, not at a commit, and reported as Dropped whether or not the
  // write worked.
  if (const auto* usage = std::get_if<Event::ContextUsage>(&event.value)) {
    if (config_.doc)
      if (auto written = config_.doc->update_context_usage(usage->tokens, usage->window); !written)
        TAVIK_LOG_WARN(kTarget, "context usage write failed", {"chat_id", config_.chat_id},
                       {"error", written.error()});
    return Applied::Dropped;
  }
  if (is<Event::PlanUsage>(event)) return Applied::PlanUsage;
  // An empty reasoning delta would otherwise mark the segment changed and cause a write for
  // nothing.
  if (const auto* reasoning = std::get_if<Event::ReasoningDelta>(&event.value); reasoning && reasoning->text.empty())
    return Applied::Dropped;
  if (!text_bounds_.admit(event, config_.chat_id)) return Applied::Dropped;
  if (!track_tools(event)) return Applied::Dropped;


  if (const auto* started = std::get_if<Event::SessionStarted>(&event.value)) {
    session_started_ = true;
    if (config_.hooks.remember_harness_session) config_.hooks.remember_harness_session(*started);
    // A start without a session id leaves the fork pending, for a later start that names one.
    if (fork_pending_ && !started->session_id.empty()) {
      if (config_.doc)
        if (auto cleared = config_.doc->clear_fork_source(); !cleared)
          TAVIK_LOG_WARN(kTarget, "fork source clear failed", {"chat", config_.chat_id},
                         {"error", cleared.error()});
      fork_pending_ = false;
    }
    harness_session_ = *started;
    publish(event);
    // A late session start must not wipe output already folded.
    if (parts_.empty()) parts_.fold(event);
    schedule_commit(now);
    return Applied::Shown;
  }
  if (const auto* steered_event = std::get_if<Event::Steered>(&event.value)) {
    // Published but not folded: `steered` clears the parts, and the event belongs to neither
    // segment.
    publish(event);
    steered(*steered_event, now);
    return Applied::Shown;
  }
  if (is<Event::InputRequested>(event) && config_.hooks.set_status)
    config_.hooks.set_status(proto::SessionStatus::AwaitingInput, false);
  if (is<Event::InputResolved>(event) && config_.hooks.set_status)
    config_.hooks.set_status(proto::SessionStatus::Working, false);

  publish(event);
  parts_.fold(event);
  schedule_commit(now);
  return Applied::Shown;
}

Applied EventApplier::subagent(const Event& event, Clock::time_point now) {
  publish(event);
  last_subagent_event_ = now;
  // The count is the one from before this event is routed.
  if (subagents_.live() != 0 && config_.hooks.touch_session) config_.hooks.touch_session();
  const auto routed = subagents_.route(std::get<Event::Subagent>(event.value), parts_);
  if (routed.parent_changed) schedule_commit(now);
  // A subagent's own transcript is written at the parent's commits.
  if (routed.sink_changed && (!commit_deadline_ || *commit_deadline_ <= now))
    commit_deadline_ = next_commit(last_commit_, now);
  return Applied::Subagent;
}

// The old segment is finished and its text handed on before the parts go. With them gone,
// `segment_has_tool` is false for the earlier calls, so `track_tools` drops their replays in the
// new segment.
void EventApplier::steered(const Event::Steered& steered, Clock::time_point) {
  if (config_.doc)
    if (auto finished = finish_segment(*config_.doc, segment_, ids_, parts_, doc::MessageStatus::Complete);
        finished && !*finished)
      TAVIK_LOG_WARN(kTarget, "segment finish failed", {"chat", config_.chat_id}, {"error", finished->error()});
  segment_.reset();
  if (config_.hooks.note_message) config_.hooks.note_message(parts_.folded_text());
  parts_.clear();
  changed_ = false;
  commit_deadline_.reset();
  // Gives the next message its full room while the turn's total goes on counting.
  text_bounds_.new_message();
  ids_.entry_id = steered.next_assistant_message_id ? *steered.next_assistant_message_id : base::new_id();
  ids_.created_at = base::now_ms();
  if (config_.hooks.set_status) config_.hooks.set_status(proto::SessionStatus::Working, true);
  if (config_.hooks.steer_delivered) config_.hooks.steer_delivered();
}

void EventApplier::turn_ended(const Event::Done&) {
  config_.live_turn->store(false, std::memory_order_release);
  config_.tools_running->clear();
}

void EventApplier::commit(Clock::time_point now) {
  last_commit_ = now;
  commit_deadline_.reset();
  if (changed_) {
    TAVIK_LOG_DEBUG(kTarget, "segment commit", {"chat", config_.chat_id});
    if (!config_.doc)
      parts_.take_changes();  // nowhere to write them
    else if (auto synced = sync_segment(*config_.doc, segment_, ids_, parts_); synced && !*synced)
      TAVIK_LOG_WARN(kTarget, "segment sync failed", {"chat", config_.chat_id}, {"error", synced->error()});
    changed_ = false;
  }
  // Outside the test of `changed_`, since a deadline may have been set for a subagent's transcript
  // alone.
  subagents_.flush();
  if (config_.journal) config_.journal->flush(config_.chat_id);
}

}  // namespace tavik::engine
