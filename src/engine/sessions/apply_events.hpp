#pragma once
// Applies a run's agent events, one at a time and in arrival order, to the
// chat's transcript (the turn's open segment), the run journal and the parts
// of the run's record that other tasks read. The run driver owns one applier
// per run and is its only caller; what it cannot do alone (status rows,
// watchers, the run table's queues) it reaches through hooks.
//
//   EventApplier applier({chat, device, doc, journal, run.tools_running, run.live_turn, hooks});
//   applier.begin_turn(new_id(), now_ms());
//   applier.apply(event, CommitClock::now());
//   if (auto due = applier.commit_deadline(); due && *due <= now) applier.commit(now);

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "doc/parts.hpp"
#include "doc/schema.hpp"
#include "engine/sessions/helpers.hpp"
#include "engine/sessions/run_table.hpp"
#include "engine/sessions/self_schedule.hpp"
#include "engine/sessions/subagents.hpp"
#include "proto/agent.hpp"
#include "proto/entities.hpp"

namespace tavik::store {
class RunJournal;
}

namespace tavik::engine {

// What applying events reaches beyond the transcript and the journal. Every
// member may be left empty; an empty `input_registered` registers nothing.
struct ApplyHooks {
  // Whether the run's `pending_inputs` holds the request.
  std::function<bool(std::string_view request_id)> input_registered;
  // Publishes the event: journals it and hands it to the chat's watchers.
  // When empty the applier appends it to its journal itself.
  std::function<void(const proto::AgentEvent&)> publish;
  std::function<void()> touch_session;
  std::function<void(proto::SessionStatus status, bool fresh)> set_status;
  std::function<void(const proto::AgentEvent::SessionStarted&)> remember_harness_session;
  std::function<void(std::string_view text)> note_message;
  // A steer went into the turn: the oldest routed steer is delivered.
  std::function<void()> steer_delivered;
};

// What became of an applied event.
enum class Applied : std::uint8_t {
  Shown,      // published and folded (or published only, as the event asks)
  Dropped,    // neither published nor folded
  PlanUsage,  // for the run environments; neither published nor folded
  Subagent,   // published; the caller routes it to the subagent's transcript
  TurnEnded,  // a Done: published, folded and the segment closed
};

// How the run's first output relates to the chat's title generation.
enum class TitleTrigger : std::uint8_t { Wait, Fire, Drop };
// Fire on the first event that is real output, drop on a failure that comes
// first, wait on anything else (session start, usage, commands).
TitleTrigger title_trigger_for(const proto::AgentEvent& event);

// The most text (answer and reasoning together) the engine keeps of one
// agent message, and of one turn: what an agent writes past them is left
// out, with a notice in the transcript where it was cut, so that a runaway
// agent can neither fill the memory nor the store. An answer of 2 MiB is
// hundreds of pages, far past any real one.
inline constexpr std::size_t kMessageTextBytes = 2 * 1024 * 1024;
inline constexpr std::size_t kTurnTextBytes = 8 * 1024 * 1024;

// What is kept of one transcript's text within those bounds: its open
// message's and its turn's.
class TextBounds {
 public:
  // Cuts a text or reasoning delta to the room the bounds leave, on a
  // character's start, with a notice where it stops; false when nothing of
  // it is kept. Other events pass as they are.
  bool admit(proto::AgentEvent& event, std::string_view chat_id);
  void new_message() {
    message_text_ = 0;
    message_cut_ = false;
  }
  void new_turn() { *this = TextBounds(); }

 private:
  // Text kept of the open message and of the turn, and whether either was
  // cut (nothing more of it is kept then).
  std::size_t message_text_ = 0;
  std::size_t turn_text_ = 0;
  bool message_cut_ = false;
  bool turn_cut_ = false;
};

// The tool call of the agent's plan, never counted as a running tool.
inline constexpr std::string_view kPlanToolId = "acp-plan";

class EventApplier {
 public:
  using Clock = CommitClock;

  struct Config {
    std::string chat_id;
    std::string device_id;
    std::shared_ptr<const doc::SessionDoc> doc;
    std::shared_ptr<store::RunJournal> journal;  // flushed at commits and turn ends
    // The run record's shared parts (fresh ones when none are given).
    std::shared_ptr<RunningTools> tools_running;
    std::shared_ptr<std::atomic<bool>> live_turn;
    ApplyHooks hooks;
    bool fork_pending = false;  // a native fork waits for the harness session
    SubagentHooks subagents;
  };

  explicit EventApplier(Config config);

  // Opens the turn's segment (nothing is written until it has parts) and
  // marks the turn live.
  void begin_turn(std::string assistant_message_id, std::int64_t started_at_ms);
  // A tool call already shown (behind an image in the transcript): its
  // replays are dropped.
  void note_seen(std::string tool_call_id) { seen_.insert(std::move(tool_call_id)); }
  bool seen(std::string_view tool_call_id) const { return seen_.contains(tool_call_id); }
  // Closes the open segment with the buffered parts and `status`; nothing
  // when there is neither a segment nor a part. The parts stay readable.
  std::optional<doc::DocResult<void>> finish_open(doc::MessageStatus status, Clock::time_point now);
  // Between turns: the next segment is made ready under `assistant_message_id`
  // without a turn being live.
  void park(std::string assistant_message_id, std::int64_t started_at_ms);

  Applied apply(proto::AgentEvent event, Clock::time_point now);
  // A turn's end in two steps, for a caller that saves the transcript in
  // between: `close_turn` folds the Done and closes the turn's segment,
  // `publish_end` then journals it and hands it on. The journal must not
  // hold a turn's end before the store holds the transcript that shows it
  // ended: a start after a crash takes a turn the journal ended as over.
  // `apply` of a Done does both at once.
  void close_turn(const proto::AgentEvent& done, Clock::time_point now);
  void publish_end(const proto::AgentEvent& done);

  // Between turns (no segment open): the chat's document from now on. None
  // lets go of it while the session is parked, so that the document host
  // can close it; events applied meanwhile are published but not written.
  void set_doc(std::shared_ptr<const doc::SessionDoc> doc);

  // When the open segment is next due to be written; none while clean.
  std::optional<Clock::time_point> commit_deadline() const { return commit_deadline_; }
  // Writes the changed segment and the live subagents' transcripts, and
  // flushes the chat's journal.
  void commit(Clock::time_point now);
  // The run is over: subagents still live show as failed.
  void end_run() {
    subagents_.end_run();
    subagent_bounds_.clear();
  }

  // The open segment's parts; those stored that can change no more are let
  // go, and all of them once the turn ends.
  const doc::TurnParts& parts() const { return parts_; }
  const SegmentIds& segment_ids() const { return ids_; }
  bool changed() const { return changed_; }
  bool session_started() const { return session_started_; }
  bool fork_pending() const { return fork_pending_; }
  const std::optional<proto::AgentEvent::SessionStarted>& harness_session() const { return harness_session_; }
  const SelfScheduled& self_scheduled() const { return self_scheduled_; }
  // The agent started a turn of its own: a wake-up it scheduled may be over.
  void woke(Clock::time_point now) { self_scheduled_.woke(now); }
  // The quiet period counts from `now` (a wake turn began).
  void note_activity(Clock::time_point now) { last_event_ = now; }
  std::size_t running_tools() const { return running_.size(); }
  const SubagentRouter& subagents() const { return subagents_; }
  // When the last event other than a subagent's was applied; the quiet
  // period before a parked session goes idle counts from it.
  std::optional<Clock::time_point> last_event() const { return last_event_; }
  // When a subagent last reported; it holds back idle reaping.
  std::optional<Clock::time_point> last_subagent_event() const { return last_subagent_event_; }

 private:
  // The questions marked secret this run has asked, whose answers are
  // masked before anything records them.
  std::vector<proto::UserInputQuestion> secret_questions_;
  bool segment_has_tool(std::string_view id) const;
  bool track_tools(const proto::AgentEvent& event);  // false: a replay, dropped
  void publish(const proto::AgentEvent& event);
  void schedule_commit(Clock::time_point now);
  Applied subagent(const proto::AgentEvent& event, Clock::time_point now);
  void steered(const proto::AgentEvent::Steered& steered, Clock::time_point now);
  void turn_ended(const proto::AgentEvent::Done& done);
  // A subagent's event cut to the bounds of its own transcript; false when
  // nothing of it is kept.
  bool within_subagent_bounds(proto::AgentEvent& event);

  Config config_;
  SelfScheduled self_scheduled_;
  SubagentRouter subagents_;
  std::optional<doc::SegmentWriter> segment_;
  SegmentIds ids_;
  doc::TurnParts parts_;
  std::set<std::string, std::less<>> seen_;
  std::set<std::string, std::less<>> running_;
  std::set<std::string, std::less<>> finished_;
  bool changed_ = false;
  TextBounds text_bounds_;
  // Each subagent's, by the parent's tool call that started it, from its
  // start (or waking) to its end.
  std::map<std::string, TextBounds, std::less<>> subagent_bounds_;
  std::optional<Clock::time_point> commit_deadline_;
  std::optional<Clock::time_point> last_commit_;
  std::optional<Clock::time_point> last_event_;
  std::optional<Clock::time_point> last_subagent_event_;
  bool session_started_ = false;
  bool fork_pending_ = false;
  std::optional<proto::AgentEvent::SessionStarted> harness_session_;
};

}  // namespace tavik::engine
