/*
 * Decides how a chat's turn ended and writes the JSON report of it. wait_turn first has
 * wait_for_turn put each session report before one TurnJudge, whose memory outlives reconnects,
 * then steps through the transcript until a finished reply or the open question is there. Both
 * stages spend the same time limit, so a long turn leaves less time for its answer.
 * await_pending_turn runs that wait from a stored turn and reads the report to see whether the
 * turn can be dropped.
 */
#include "mcp/turn_wait.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "async/run_on.hpp"
#include "base/co_try.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "mcp/engine_view.hpp"
#include "mcp/resolve.hpp"
#include "mcp/snapshots.hpp"
#include "mcp/transcript_follow.hpp"
#include "mcp/value_writing.hpp"
#include "proto/view.hpp"

namespace tavik::mcp {

namespace {

constexpr std::string_view kTarget = "tavik_mcp::tavik";

using Clock = std::chrono::steady_clock;

base::Timestamp utc_now() {
  return base::Timestamp::from_ms(base::now_ms());
}

// Never negative, so callers can test for 0. The cast truncates: 0.4 ms left comes back as 0 and
// counts as out of time.
std::chrono::milliseconds left_until(Clock::time_point deadline) {
  const auto now = Clock::now();
  if (now >= deadline) return std::chrono::milliseconds(0);
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
}

rpc::Task<void> pause_for(std::chrono::milliseconds how_long) {
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(ex, how_long);
  auto waiting = timer.async_wait(boost::asio::use_awaitable);
  co_await std::move(waiting);
  co_return;
}

rpc::Task<std::optional<json::Value>> next_item(rpc::RpcSubscription& subscription) {
  auto waiting = subscription.next();
  auto item = co_await std::move(waiting);
  co_return item;
}

// Empty without terminal activity; an empty optional equals no ProgramState, so the comparisons in
// judge come out false.
std::optional<proto::ProgramState> terminal_state(const proto::Session& s) {
  if (!s.terminal_activity) return std::nullopt;
  return s.terminal_activity->report.state;
}

json::Value empty_object() {
  return json::parse_own("{}");
}

// One step of following the transcript: open the follow when there is
// none, then read until it is whole, or one more frame once it is.
rpc::Task<TavikResult<void>> follow_step(Tavik tavik, const proto::Chat& chat, const std::optional<std::string>& after,
                                         std::optional<TranscriptFollow>& follow) {
  // The follow belongs to the caller, so a step cut off by its time limit keeps the frames applied
  // so far and the next step reads on from there.
  if (!follow) {
    TranscriptWindow window{kWaitWindow, 0, after};
    auto opening = mcp::follow(tavik, chat.id, chat.device_id, std::move(window));
    TAVIK_CO_TRY(opened, co_await std::move(opening));
    follow.emplace(std::move(opened));
  }
  auto reading = read_transcript(*follow);
  auto read = co_await std::move(reading);
  co_return read;
}

// The chat as the engine has it now; the record in hand when it cannot be
// read.
rpc::Task<proto::Chat> current_chat(Tavik tavik, proto::Chat chat) {
  auto reading = chats(std::move(tavik));
  auto listed = co_await std::move(reading);
  if (listed) {
    for (proto::Chat& c : *listed)
      if (c.id == chat.id) co_return std::move(c);
  }
  co_return chat;
}

}  // namespace

std::chrono::seconds wait_limit(std::optional<std::uint64_t> timeout_secs) {
  if (!timeout_secs) return kDefaultWaitLimit;
  const auto longest = static_cast<std::uint64_t>(kLongestWait.count());
  // The minimum is taken while still unsigned, so a huge request cannot turn negative in the cast:
  // 7200 becomes 3600, and so does the largest 64-bit value.
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(*timeout_secs, longest)));
}

bool TurnJudge::moved(const proto::Session& s) const {
  if (!baseline) return true;
  if (s.updated_at > baseline->updated_at) return true;
  return s.last_completed_turn != baseline->last_completed_turn ||
         s.last_turn_outcome != baseline->last_turn_outcome;
}

// The order of the checks matters: requests for input and running work come first, so an outcome
// left over from an earlier turn cannot end the wait while the report shows work.
std::optional<TurnWaitOutcome> TurnJudge::judge(const proto::Session& s, base::Timestamp now) {
  using proto::ProgramState;
  using proto::SessionStatus;
  const auto term = terminal_state(s);
  const SessionStatus st = s.status;
  const std::int64_t age = now.to_ms() - s.updated_at.to_ms();
  const bool stale = age > proto::kSessionStaleMs;
  const bool has_moved = moved(s);

  if (st == SessionStatus::AwaitingInput || term == ProgramState::Blocked) {
    if (stale) return std::nullopt;
    // A question already shown before the send must not end the wait. Without a baseline, moved is
    // true and a fresh question is accepted at once.
    if (has_moved || seen_active) return TurnWaitOutcome::AwaitingInput;
    return std::nullopt;
  }
  if (st == SessionStatus::Working || term == ProgramState::Working) {
    // A terminal program busy on its own is not the turn a send started.
    if (!stale) seen_active = seen_active || !expects_turn || st == SessionStatus::Working;
    return std::nullopt;
  }
  if (term == ProgramState::Error || st == SessionStatus::Errored) {
    // Age is not checked here: an old error report still counts if it differs from the baseline or
    // the turn was seen running.
    if (has_moved || seen_active) return TurnWaitOutcome::Errored;
    return std::nullopt;
  }
  if (s.waiting && !stale) {
    seen_active = true;
    return std::nullopt;
  }
  if (s.last_turn_outcome && s.last_turn_outcome->status == proto::DoneStatus::Interrupted) {
    // After a send, a newer report alone does not prove a new interruption. If baseline and report
    // carry the same interrupted outcome and updated_at went from 1000 to 2000, has_moved is true
    // but outcome_changed is false; unless seen_active is set, the report falls through to the
    // completed-turn checks.
    const bool outcome_changed = !baseline || baseline->last_turn_outcome != s.last_turn_outcome;
    if (!expects_turn || seen_active || !baseline || (has_moved && outcome_changed))
      return TurnWaitOutcome::Interrupted;
  }
  if (!baseline) {
    // First message of a new chat: nothing has completed and no work was seen, so the report
    // cannot show the turn's end.
    if (expects_turn && !s.last_completed_turn && !seen_active) return std::nullopt;
    // A plain look at a chat that has never finished a turn: nothing
    // completed, it is simply idle.
    if (!expects_turn && !seen_active && !s.last_completed_turn && !s.last_turn_outcome)
      return TurnWaitOutcome::Idle;
    return TurnWaitOutcome::Completed;
  }
  // A newer updated_at is not enough: the last completed turn must have changed, unless the turn
  // was seen running, when reaching this line is taken as its end.
  if (s.last_completed_turn == baseline->last_completed_turn && !seen_active) return std::nullopt;
  return TurnWaitOutcome::Completed;
}

rpc::Task<TavikResult<SessionWait>> wait_for_turn(Tavik tavik, proto::Chat chat, std::chrono::milliseconds limit,
                                                  std::optional<proto::Session> baseline, bool expects_turn) {
  const Clock::time_point deadline = Clock::now() + limit;
  // The judge copies baseline before the next line moves it away, so this order must stay. It sits
  // outside the loop so that a turn seen running is remembered across resubscriptions.
  TurnJudge judge{baseline, expects_turn, false};
  SessionWait result{TurnWaitOutcome::TimedOut, std::move(baseline)};
  // A plain wait given no time still looks once, and answers what the chat
  // shows now; after a send there is nothing to look for yet.
  const bool look_once = limit.count() == 0 && !expects_turn;

  for (;;) {
    if (left_until(deadline).count() == 0 && !look_once) co_return result;
    json::Value params = empty_object();
    auto opening = tavik.subscribe("WatchSessions", std::move(params));
    TAVIK_CO_TRY(opened, co_await std::move(opening));
    rpc::RpcSubscription subscription = std::move(opened);

    bool ended = false;
    while (!ended) {
      const std::chrono::milliseconds left = look_once ? kFirstSnapshotLimit : left_until(deadline);
      if (left.count() == 0) co_return result;
      auto taking = next_item(subscription);
      auto waiting = async::within(std::move(taking), left);
      std::optional<std::optional<json::Value>> won = co_await std::move(waiting);
      // The outer optional is empty when time ran out, the inner one when the stream ended. On a
      // time-out the result still says TimedOut.
      if (!won) co_return result;
      if (!*won) {
        if (look_once) co_return result;
        ended = true;
        break;
      }
      const json::Value& item = **won;
      auto sessions = read_sessions(*item);
      if (!sessions) {
        TAVIK_LOG_WARN(kTarget, "WatchSessions: unexpected item", {"error", sessions.error().display()});
        continue;
      }
      std::optional<proto::Session> s = session_for(*sessions, chat);
      if (!s) {
        if (expects_turn) continue;
        // A chat without a session has never run.
        co_return SessionWait{TurnWaitOutcome::Idle, std::nullopt};
      }
      const std::optional<TurnWaitOutcome> decided = judge.judge(*s, utc_now());
      // Moved only after the judge has read it. Undecided reports are stored too, so a later
      // time-out can show the newest state.
      result.last = std::move(s);
      if (decided) {
        result.outcome = *decided;
        co_return result;
      }
      if (look_once) co_return result;
    }
    // The engine ended the stream: pause, then watch again.
    auto pausing = pause_for(kWaitRetryPause);
    co_await std::move(pausing);
  }
}

TurnRecord turn_record_of(const transcript::RenderedMessage& m) {
  TurnRecord r;
  r.id = m.id;
  r.role = m.role;
  r.created_at = m.created_at_ms;
  r.created_at_iso = m.time;
  r.device_id = m.device_id;
  r.status = m.status;
  r.text = m.text;
  r.reasoning = m.reasoning;
  r.tools = m.lines;
  r.pending_input = m.pending_question;
  r.errors = m.errors;
  return r;
}

rpc::Task<TavikResult<json::Value>> wait_turn(Tavik tavik, proto::Chat chat, std::chrono::milliseconds limit,
                                              std::optional<proto::Session> baseline,
                                              std::optional<std::string> after, bool expects_turn) {
  // Taken before the session stage so that both share the limit: of 600 s, a turn that takes 590 s
  // leaves 10 s for the transcript.
  const Clock::time_point deadline = Clock::now() + limit;
  auto deciding = wait_for_turn(tavik, chat, limit, std::move(baseline), expects_turn);
  TAVIK_CO_TRY(decided, co_await std::move(deciding));
  TurnWaitOutcome outcome = decided.outcome;
  std::optional<proto::Session> last = std::move(decided.last);

  std::vector<transcript::RenderedMessage> replies;
  std::optional<proto::PendingInput> pending_input;
  std::optional<TranscriptFollow> follow;
  std::optional<std::string> transcript_error;
  std::optional<Clock::time_point> first_error_at;
  // A run reports that it waits for input a moment before its transcript
  // holds the question: the question is waited for, briefly.
  std::optional<Clock::time_point> question_until;
  // As the session's look above: a plain wait given no time still reads
  // the transcript once.
  bool look_once = limit.count() == 0 && !expects_turn;

  for (;;) {
    // The exchange grants the extra time to the first pass alone; on a second pass a zero limit
    // leaves 0 ms and the loop ends.
    std::chrono::milliseconds left = std::exchange(look_once, false) ? kFirstSnapshotLimit : left_until(deadline);
    // With a transcript error on record the outcome stays Completed, and the report carries the
    // error instead.
    if (left.count() == 0) {
      // The turn ended but its answer never finished arriving.
      if (outcome == TurnWaitOutcome::Completed && expects_turn && !transcript_error)
        outcome = TurnWaitOutcome::TimedOut;
      break;
    }
    if (question_until) {
      const std::chrono::milliseconds question_left = left_until(*question_until);
      // Giving up on the question keeps the AwaitingInput outcome, with pendingInput written as
      // null.
      if (question_left.count() == 0) break;
      left = std::min(left, question_left);
    }
    // Read before the step, because the failure path resets the follow.
    const bool was_whole = follow && follow->ready;
    auto stepping = follow_step(tavik, chat, after, follow);
    auto waiting = async::within(std::move(stepping), left);
    std::optional<TavikResult<void>> stepped = co_await std::move(waiting);
    if (!stepped) continue;  // out of time: the check above ends the loop
    if (!*stepped) {
      follow.reset();
      const auto pause = std::min<std::chrono::milliseconds>(left_until(deadline), kWaitRetryPause);
      if (was_whole) {
        // A stream that had delivered the transcript broke: open it again.
        auto pausing = pause_for(pause);
        co_await std::move(pausing);
        continue;
      }
      transcript_error = stepped->error().display();
      const Clock::time_point now = Clock::now();
      // Starts an unbroken run of failures; a successful step clears it. With the first failure at
      // second 0, one at second 29 is retried and one at second 30 ends the loop.
      if (!first_error_at) first_error_at = now;
      const bool within_window = now < *first_error_at + kTranscriptRetryWindow;
      if (expects_turn && outcome == TurnWaitOutcome::Completed && within_window) {
        auto pausing = pause_for(pause);
        co_await std::move(pausing);
        continue;
      }
      break;
    }
    transcript_error.reset();
    first_error_at.reset();
    // Each view covers the whole selection, so replies are rebuilt; appending would repeat earlier
    // ones.
    const TranscriptView view = follow->view();
    pending_input = view.pending_input;
    std::vector<transcript::RenderedMessage> rendered = transcript::render_entries(view.entries, false, true);
    replies.clear();
    for (auto& m : rendered)
      if (m.role == doc::MessageRole::Assistant) replies.push_back(std::move(m));
    if (expects_turn && outcome == TurnWaitOutcome::Completed) {
      // One reply that is no longer streaming is enough. With no replies yet any_of is false, and
      // the loop reads another frame.
      const bool finished = std::any_of(replies.begin(), replies.end(), [](const transcript::RenderedMessage& m) {
        return m.status != doc::MessageStatus::Streaming;
      });
      if (!finished) continue;  // the answer is still being written
    }
    if (outcome == TurnWaitOutcome::AwaitingInput && !pending_input) {
      // Set once: moving it at each frame would let a busy transcript postpone the end again and
      // again.
      if (!question_until) question_until = Clock::now() + kQuestionWindow;
      continue;
    }
    break;
  }
  // Dropping the follow cancels its stream, so it does not stay open during the chat lookup below.
  follow.reset();

  // The shown status is the chat's as it is now, not as it was when the
  // wait began: the person may have read it meanwhile.
  auto refreshing = current_chat(tavik, chat);
  const proto::Chat now_chat = co_await std::move(refreshing);
  const base::Timestamp now = utc_now();
  const proto::Session* session = last ? &*last : nullptr;
  const bool stale = session && proto::session_stale(*session, now);

  ObjectWriter o;
  o.write_member("outcome", outcome);
  o.write_member("status", proto::display_status_from(now_chat.last_message_at, now_chat.last_seen_at, session, now));
  if (last)
    o.write_member("sessionStatus", last->status);
  else
    o.write_member("sessionStatus", std::optional<std::string>());
  o.write_member("lastTurnOutcome", last ? last->last_turn_outcome : std::nullopt);
  o.write_member("statusStale", stale);
  o.write_member("terminalActivity", last ? last->terminal_activity : std::nullopt);
  o.write_member("timedOut", outcome == TurnWaitOutcome::TimedOut);
  if (pending_input && !stale)
    o.write_member("pendingInput", *pending_input);
  else
    o.write_member("pendingInput", std::optional<std::string>());
  // The newest replies that fit in one answer; the older are read with read_chat.
  const std::size_t fitting = transcript::newest_within_answer(replies);
  // The oldest replies stand at the front and are the ones dropped: if 9 of 12 fit, left_out is 3
  // and the span starts at index 3.
  const std::size_t left_out = replies.size() - fitting;
  o.key("replies");
  {
    std::string text = "[";
    for (const auto& m : std::span(replies).subspan(left_out)) {
      if (text.size() > 1) text += ',';
      text += json::to_text(*turn_record_value(turn_record_of(m)));
    }
    text += ']';
    o.value(json::parse_own(text));
  }
  if (left_out > 0)
    o.write_member("note", std::to_string(left_out) + " older replies are left out, to keep the answer within " +
                               std::to_string(transcript::kAnswerBytes / 1024) + " KiB: read them with read_chat");
  if (transcript_error) o.write_member("transcriptError", *transcript_error);
  co_return o.finish();
}

rpc::Task<TavikResult<json::Value>> await_pending_turn(Tavik tavik, PendingTurns& pending, proto::Chat chat,
                                                       std::chrono::milliseconds limit,
                                                       std::shared_ptr<const PendingTurn> turn) {
  const std::string chat_id = chat.id;
  auto waiting = wait_turn(std::move(tavik), std::move(chat), limit, turn->session, turn->message_id, true);
  auto report = co_await std::move(waiting);
  if (!report) co_return report;
  // A completed turn with a transcript error also reports timedOut as false, so it is retired too.
  const json::Node* timed_out = (*report)->is_object() ? (*report)->find("timedOut") : nullptr;
  if (timed_out && timed_out->is_bool() && !timed_out->as_bool()) pending.clear_if(chat_id, turn);
  co_return report;
}

}  // namespace tavik::mcp
