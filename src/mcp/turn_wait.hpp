#pragma once
// Waiting for a chat's turn to end. The first stage watches the engine's
// session reports (WatchSessions) and decides, from those alone, whether the
// turn completed, wants input, failed, was interrupted, or the time ran out;
// the second follows the chat's transcript for the agent's answer and builds
// the report a waiting tool returns.
//
//   auto ended = co_await mcp::wait_for_turn(tavik, chat, 600s, baseline, true);
//   auto report = co_await mcp::wait_turn(tavik, chat, wait_limit(args.timeout_secs),
//                                         pending.baseline, pending.after, true);
//
// A plain wait (no baseline, not expecting a turn) decides on the first fresh
// report; a wait after a send ignores reports that still show the chat as it
// was before the message went out. A busy report older than 45 s is never
// believed: it neither ends a wait nor counts as the turn having started.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "json/json.hpp"
#include "mcp/follow_records.hpp"
#include "mcp/tavik.hpp"
#include "mcp/tools.hpp"
#include "mcp/transcript.hpp"
#include "proto/entities.hpp"

namespace tavik::mcp {

// How a waited turn ended. `Idle`: a plain wait found a chat that has never
// run a turn, so there is nothing to have completed.
enum class TurnWaitOutcome : std::uint8_t { Completed, AwaitingInput, Errored, Interrupted, TimedOut, Idle };
constexpr auto json_description(json::tag<TurnWaitOutcome>) {
  using enum TurnWaitOutcome;
  return json::enumeration<TurnWaitOutcome>("TurnWaitOutcome", {{Completed, "completed"},
                                                                {AwaitingInput, "awaitingInput"},
                                                                {Errored, "errored"},
                                                                {Interrupted, "interrupted"},
                                                                {TimedOut, "timedOut"},
                                                                {Idle, "idle"}});
}

// The longest a tool waits when asked for `timeout_secs`: that many seconds
// but at most an hour; ten minutes when not asked. 0 stays 0.
inline constexpr std::chrono::seconds kDefaultWaitLimit{600};
inline constexpr std::chrono::seconds kLongestWait{3600};
std::chrono::seconds wait_limit(std::optional<std::uint64_t> timeout_secs);

// Pause after a session stream ends before subscribing again, and between
// failed transcript reads.
inline constexpr std::chrono::milliseconds kWaitRetryPause{300};
// How long transcript failures are retried while a completed turn's answer
// is still expected.
inline constexpr std::chrono::seconds kTranscriptRetryWindow{30};
// The transcript window a wait follows: this many messages after the one
// the wait follows.
inline constexpr std::uint64_t kWaitWindow = 500;
// How long a wait that ended on a request for input waits for the
// transcript to show the question.
inline constexpr std::chrono::seconds kQuestionWindow{10};

// What the session stage decided, and on which report (the last one looked
// at when the time ran out; the baseline when none was).
struct SessionWait {
  TurnWaitOutcome outcome = TurnWaitOutcome::TimedOut;
  std::optional<proto::Session> last;
};

// One decision on the chat's current report `s`; none: keep waiting.
// `seen_active` is the wait's memory that the turn was seen running.
struct TurnJudge {
  std::optional<proto::Session> baseline;
  bool expects_turn = false;
  bool seen_active = false;

  std::optional<TurnWaitOutcome> judge(const proto::Session& s, base::Timestamp now);
  // Whether `s` differs from the baseline in when it was reported, its
  // last completed turn or its last turn's outcome (always, without one).
  bool moved(const proto::Session& s) const;
};

// The session stage. Fails only when WatchSessions cannot be opened.
rpc::Task<TavikResult<SessionWait>> wait_for_turn(Tavik tavik, proto::Chat chat, std::chrono::milliseconds limit,
                                                  std::optional<proto::Session> baseline, bool expects_turn);

// A rendered message as agents are given it.
TurnRecord turn_record_of(const transcript::RenderedMessage& message);

// The whole wait and its report:
// {"outcome", "status", "sessionStatus", "lastTurnOutcome", "statusStale",
//  "terminalActivity", "timedOut", "pendingInput", "replies", "note"?,
//  "transcriptError"?}: the newest replies that fit in one answer, and a
//  "note" of how many older ones were left out when some were. "status" is the chat's shown status when the wait
// ends, from the chat as the engine has it then (the given record when it
// cannot be read). Fails only as `wait_for_turn` does.
rpc::Task<TavikResult<json::Value>> wait_turn(Tavik tavik, proto::Chat chat, std::chrono::milliseconds limit,
                                              std::optional<proto::Session> baseline,
                                              std::optional<std::string> after, bool expects_turn);

// Waits for a pending turn (`wait_turn` from its baseline and message,
// expecting a turn) and retires it once a wait ends without timing out; a
// timed-out or failed wait leaves it for a later wait to resume.
rpc::Task<TavikResult<json::Value>> await_pending_turn(Tavik tavik, PendingTurns& pending, proto::Chat chat,
                                                       std::chrono::milliseconds limit,
                                                       std::shared_ptr<const PendingTurn> turn);

}  // namespace tavik::mcp
