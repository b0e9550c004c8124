// The turn wait's decisions on session reports, and its session stage over
// an engine whose WatchSessions stream is written in advance: what ends a
// wait, what keeps it going, and what a timed-out wait reports.

#include "mcp/turn_wait.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "mcp/tool_catalog.hpp"
#include "mcp_support.hpp"
#include "scripted_engine.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tavik::mcp::testing {
namespace {

using proto::DoneStatus;
using proto::ProgramState;
using proto::SessionStatus;
using Outcome = TurnWaitOutcome;
using tavik::testing::ScopedEnv;

const base::Timestamp kTurnNow = base::Timestamp::from_ms(1'740'821'400'000);

struct Report {
  SessionStatus status = SessionStatus::Idle;
  std::int64_t age_ms = 1000;
  std::optional<std::string> completed;  // lastCompletedTurn
  std::optional<DoneStatus> outcome;     // lastTurnOutcome's status
  std::optional<ProgramState> term;
  bool waiting = false;
};

proto::Session session_for(const Report& r) {
  proto::Session s;
  s.chat_id = "chat-1";
  s.device_id = "dev-1";
  s.status = r.status;
  s.updated_at = base::Timestamp::from_ms(kTurnNow.to_ms() - r.age_ms);
  s.last_completed_turn = r.completed;
  if (r.outcome) s.last_turn_outcome = proto::NativeTurnOutcome{*r.outcome, base::Timestamp::from_ms(5)};
  if (r.term) {
    proto::TerminalActivity t;
    t.terminal_id = "t1";
    t.report.state = *r.term;
    t.updated_at = s.updated_at;
    s.terminal_activity = t;
  }
  if (r.waiting) s.waiting = proto::SessionWaiting{s.updated_at, {}};
  return s;
}

std::string word(std::optional<Outcome> o) {
  if (!o) return "wait";
  const std::string quoted = json::to_text(*o);
  return quoted.substr(1, quoted.size() - 2);
}

TEST(TurnJudge, APlainWaitDecidesOnTheFirstFreshReport) {
  struct Case {
    Report report;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{SessionStatus::Idle, 1000, "turn-1"}, "completed"},
      {{SessionStatus::Idle, 1000, "turn-1", DoneStatus::Interrupted}, "interrupted"},
      {{SessionStatus::Idle, 1000, "turn-1", DoneStatus::Completed}, "completed"},
      // Never ran a turn: nothing completed.
      {{SessionStatus::Idle}, "idle"},
      {{SessionStatus::AwaitingInput}, "awaitingInput"},
      {{SessionStatus::Idle, 1000, std::nullopt, std::nullopt, ProgramState::Blocked}, "awaitingInput"},
      {{SessionStatus::Errored}, "errored"},
      {{SessionStatus::Idle, 1000, "turn-1", std::nullopt, ProgramState::Error}, "errored"},
      {{SessionStatus::Working}, "wait"},
      {{SessionStatus::Idle, 1000, std::nullopt, std::nullopt, ProgramState::Working}, "wait"},
      // Exactly 45 s is still fresh; a busy report older than that is not
      // believed, and waits on.
      {{SessionStatus::AwaitingInput, 45'000}, "awaitingInput"},
      {{SessionStatus::AwaitingInput, 45'001}, "wait"},
      {{SessionStatus::Working, 46'000}, "wait"},
      // Waiting on background work reads as busy while fresh.
      {{SessionStatus::Idle, 1000, "turn-1", std::nullopt, std::nullopt, true}, "wait"},
      {{SessionStatus::Idle, 46'000, "turn-1", std::nullopt, std::nullopt, true}, "completed"},
  };
  for (const auto& c : cases) {
    TurnJudge judge{std::nullopt, false, false};
    EXPECT_EQ(word(judge.judge(session_for(c.report), kTurnNow)), c.want)
        << json::to_text(session_for(c.report)) << " age " << c.report.age_ms;
  }
}

TEST(TurnJudge, AfterASendTheReportAsItWasBeforeDoesNotEndTheWait) {
  const proto::Session before = session_for({SessionStatus::Idle, 5000, "turn-1", DoneStatus::Completed});
  {
    TurnJudge judge{before, true, false};
    // The same report again, and one only newer in time, wait on.
    EXPECT_FALSE(judge.judge(before, kTurnNow));
    EXPECT_FALSE(judge.judge(session_for({SessionStatus::Idle, 1000, "turn-1", DoneStatus::Completed}), kTurnNow));
    // A new completed turn ends it.
    EXPECT_EQ(judge.judge(session_for({SessionStatus::Idle, 500, "turn-2", DoneStatus::Completed}), kTurnNow),
              Outcome::Completed);
  }
  {
    // A busy terminal program alone is not the turn the message started.
    TurnJudge judge{before, true, false};
    EXPECT_FALSE(judge.judge(session_for({SessionStatus::Idle, 900, "turn-1", DoneStatus::Completed, ProgramState::Working}),
                             kTurnNow));
    EXPECT_FALSE(judge.seen_active);
    EXPECT_FALSE(judge.judge(session_for({SessionStatus::Idle, 800, "turn-1", DoneStatus::Completed}), kTurnNow));
    // The session working is; then idle ends the wait even with the same
    // completed turn.
    EXPECT_FALSE(judge.judge(session_for({SessionStatus::Working, 700, "turn-1", DoneStatus::Completed}), kTurnNow));
    EXPECT_TRUE(judge.seen_active);
    EXPECT_EQ(judge.judge(session_for({SessionStatus::Idle, 600, "turn-1", DoneStatus::Completed}), kTurnNow),
              Outcome::Completed);
  }
  {
    // An unchanged question is the old one; a newer report of it is news.
    const proto::Session asking = session_for({SessionStatus::AwaitingInput, 5000, "turn-1"});
    TurnJudge judge{asking, true, false};
    EXPECT_FALSE(judge.judge(asking, kTurnNow));
    EXPECT_EQ(judge.judge(session_for({SessionStatus::AwaitingInput, 100, "turn-1"}), kTurnNow), Outcome::AwaitingInput);
  }
  {
    // An interruption already there before the send is not this turn's.
    const proto::Session stopped = session_for({SessionStatus::Idle, 5000, "turn-1", DoneStatus::Interrupted});
    TurnJudge judge{stopped, true, false};
    EXPECT_FALSE(judge.judge(stopped, kTurnNow));
    proto::Session again = session_for({SessionStatus::Idle, 100, "turn-1", DoneStatus::Interrupted});
    again.last_turn_outcome->finished_at = base::Timestamp::from_ms(9);
    EXPECT_EQ(judge.judge(again, kTurnNow), Outcome::Interrupted);
  }
  {
    // A new chat (no baseline) waits until a turn completed or was seen.
    TurnJudge judge{std::nullopt, true, false};
    EXPECT_FALSE(judge.judge(session_for({SessionStatus::Idle}), kTurnNow));
    EXPECT_EQ(judge.judge(session_for({SessionStatus::Idle, 100, "turn-1"}), kTurnNow), Outcome::Completed);
  }
}

TEST(WaitLimit, CapsAtAnHourAndDefaultsToTenMinutes) {
  EXPECT_EQ(wait_limit(std::nullopt), std::chrono::seconds(600));
  EXPECT_EQ(wait_limit(0), std::chrono::seconds(0));
  EXPECT_EQ(wait_limit(30), std::chrono::seconds(30));
  EXPECT_EQ(wait_limit(7200), std::chrono::seconds(3600));
}

// ---------------------------------------------------------------------------
// The session stage over a scripted stream
// ---------------------------------------------------------------------------

proto::Chat chat_1() {
  proto::Chat c;
  c.id = "chat-1";
  c.device_id = "dev-1";
  return c;
}

std::string list_of(const std::vector<proto::Session>& sessions) {
  return json::to_text(sessions);
}

proto::Session fresh(Report r) {
  proto::Session s = session_for(r);
  s.updated_at = base::Timestamp::from_ms(base::now_ms() - r.age_ms);
  return s;
}

struct Waited {
  std::string outcome;
  std::optional<proto::Session> last;
  std::string failure;
};

Waited wait_over(std::shared_ptr<ScriptedEngine> engine, std::chrono::milliseconds limit,
                 std::optional<proto::Session> baseline, bool expects_turn) {
  Runtime rt;
  auto tavik = tavik_over(rt.executor(), engine);
  auto got = rt.run(wait_for_turn(tavik, chat_1(), limit, std::move(baseline), expects_turn), std::chrono::seconds(20));
  if (!got) return {"", std::nullopt, got.error().display()};
  return {word(got->outcome), got->last, ""};
}

TEST(SessionWait, AZeroLimitTimesOutWithTheBaselineWithoutWatching) {
  auto engine = std::make_shared<ScriptedEngine>();
  const proto::Session before = session_for({SessionStatus::Idle, 1000, "turn-1"});
  Waited got = wait_over(engine, std::chrono::milliseconds(0), before, true);
  EXPECT_EQ(got.outcome, "timedOut");
  EXPECT_EQ(got.last, before);
  EXPECT_TRUE(engine->calls().empty());
}

// A plain wait with no time to wait still looks once: it answers what the
// chat shows now, as a longer wait would at once.
TEST(SessionWait, AZeroLimitOnAPlainWaitAnswersWhatTheChatShowsNow) {
  struct Case {
    Report report;
    std::string zero;
    std::string longer;
  };
  const Case cases[] = {
      {{SessionStatus::Idle, 100, "turn-1", DoneStatus::Completed}, "completed", "completed"},
      {{SessionStatus::Working, 100}, "timedOut", "timedOut"},
      {{SessionStatus::AwaitingInput, 100, "turn-1"}, "awaitingInput", "awaitingInput"},
  };
  for (const auto& c : cases) {
    const proto::Session mine = fresh(c.report);
    for (auto [limit, want] : {std::pair{std::chrono::milliseconds(0), c.zero},
                               std::pair{std::chrono::milliseconds(600), c.longer}}) {
      auto engine = std::make_shared<ScriptedEngine>();
      engine->stream("WatchSessions", {list_of({mine})});
      Waited got = wait_over(engine, limit, std::nullopt, false);
      EXPECT_EQ(got.outcome, want) << word(std::optional<Outcome>()) << " limit " << limit.count() << " "
                                   << json::to_text(mine.status);
      EXPECT_EQ(got.last, mine);
    }
  }
}

TEST(SessionWait, DecidesOnTheChatsOwnReport) {
  auto engine = std::make_shared<ScriptedEngine>();
  proto::Session other = fresh({SessionStatus::Working});
  other.chat_id = "chat-2";
  const proto::Session mine = fresh({SessionStatus::Idle, 100, "turn-1"});
  engine->stream("WatchSessions", {list_of({other, mine})});
  Waited got = wait_over(engine, std::chrono::seconds(10), std::nullopt, false);
  EXPECT_EQ(got.outcome, "completed");
  EXPECT_EQ(got.last, mine);
  ASSERT_EQ(engine->calls().size(), 1u);
  EXPECT_EQ(engine->calls()[0], (std::pair<std::string, std::string>("WatchSessions", "{}")));
}

TEST(SessionWait, AChatWithoutASessionIsIdleToAPlainWaitAndAwaitedAfterASend) {
  auto engine = std::make_shared<ScriptedEngine>();
  proto::Session other = fresh({SessionStatus::Idle, 100, "turn-1"});
  other.chat_id = "chat-2";
  engine->stream("WatchSessions", {list_of({other})});
  Waited plain = wait_over(engine, std::chrono::seconds(10), std::nullopt, false);
  EXPECT_EQ(plain.outcome, "idle");
  EXPECT_FALSE(plain.last);
  // After a send the session may not exist yet: the wait goes on, watching
  // again each time the stream ends, until the limit.
  Waited sent = wait_over(engine, std::chrono::milliseconds(800), std::nullopt, true);
  EXPECT_EQ(sent.outcome, "timedOut");
  EXPECT_FALSE(sent.last);
}

// An agent switches on the outcome words the tool's description promises, so
// every outcome the wait can give is among them.
TEST(SessionWait, TheToolDescriptionNamesEveryOutcome) {
  std::string description;
  for (const auto& t : tools::tool_definitions())
    if (t.name == "wait_for_turn") description = t.description;
  ASSERT_FALSE(description.empty());
  using enum Outcome;
  for (Outcome o : {Completed, AwaitingInput, Errored, Interrupted, TimedOut, Idle})
    EXPECT_NE(description.find(word(o)), std::string::npos) << word(o) << " in: " << description;
}

TEST(SessionWait, AStaleWorkingReportNeverEndsTheWait) {
  auto engine = std::make_shared<ScriptedEngine>();
  const proto::Session stale = fresh({SessionStatus::Working, 46'000});
  engine->stream("WatchSessions", {list_of({stale})});
  Waited got = wait_over(engine, std::chrono::milliseconds(700), std::nullopt, false);
  EXPECT_EQ(got.outcome, "timedOut");
  EXPECT_EQ(got.last, stale);
}

TEST(SessionWait, AnUnreadableItemIsSkippedWithAWarning) {
  tavik::testing::LogCapture logs;
  auto engine = std::make_shared<ScriptedEngine>();
  const proto::Session mine = fresh({SessionStatus::Idle, 100, "turn-1", DoneStatus::Interrupted});
  engine->stream("WatchSessions", {R"({"not":"a list"})", R"([{"chatId":5}])", list_of({mine})});
  Waited got = wait_over(engine, std::chrono::seconds(10), std::nullopt, false);
  EXPECT_EQ(got.outcome, "interrupted");
  EXPECT_EQ(logs.with_message("WatchSessions: unexpected item").size(), 2u);
}

// The report of a whole wait: the transcript that cannot be read is named in
// it, and a session of the chat that reads as unseen shows as completed.
TEST(WaitTurn, ATranscriptThatCannotBeReadIsReportedNotFailed) {
  auto engine = std::make_shared<ScriptedEngine>();
  const proto::Session mine = fresh({SessionStatus::Idle, 100, "turn-1", DoneStatus::Completed});
  engine->stream("WatchSessions", {list_of({mine})});
  Runtime rt;
  auto tavik = tavik_over(rt.executor(), engine);
  proto::Chat chat = chat_1();
  chat.last_message_at = base::Timestamp::from_ms(base::now_ms() - 1000);
  auto got = rt.run(wait_turn(tavik, chat, std::chrono::seconds(10), std::nullopt, std::nullopt, false),
                    std::chrono::seconds(20));
  ASSERT_TRUE(got) << got.error().display();
  const std::string report = json::to_text(*got);
  EXPECT_TRUE(report.starts_with(R"({"outcome":"completed","status":"completed","sessionStatus":"idle",)"
                                 R"("lastTurnOutcome":{"status":"completed","finishedAt":)"))
      << report;
  EXPECT_TRUE(report.ends_with(R"("statusStale":false,"terminalActivity":null,"timedOut":false,)"
                               R"("pendingInput":null,"replies":[],)"
                               R"("transcriptError":"WatchDocMessages: stream ended before the transcript arrived"})"))
      << report;
}

// A pending turn leaves the table only when a wait on that very turn ended
// without running out of time: a timed-out wait leaves it to be resumed,
// and a newer send's turn is never taken out by a wait on an older one.
TEST(AwaitPendingTurn, RetiresOnlyItsOwnTurnAndOnlyOnceWaitedOut) {
  const proto::Session before = fresh({SessionStatus::Idle, 2000, "turn-1", DoneStatus::Completed});
  auto older = std::make_shared<const PendingTurn>(PendingTurn{before, std::string("m1")});
  auto newer = std::make_shared<const PendingTurn>(PendingTurn{before, std::string("m2")});
  PendingTurns pending;
  Runtime rt;

  auto unchanged = std::make_shared<ScriptedEngine>();
  unchanged->stream("WatchSessions", {list_of({before})});
  pending.put("chat-1", older);
  auto timed_out = rt.run(
      await_pending_turn(tavik_over(rt.executor(), unchanged), pending, chat_1(), std::chrono::milliseconds(500), older),
      std::chrono::seconds(20));
  ASSERT_TRUE(timed_out);
  EXPECT_TRUE(json::to_text(*timed_out).starts_with(R"({"outcome":"timedOut",)")) << json::to_text(*timed_out);
  EXPECT_EQ(pending.find("chat-1"), older);

  auto finished = std::make_shared<ScriptedEngine>();
  finished->stream("WatchSessions", {list_of({fresh({SessionStatus::Idle, 100, "turn-2", DoneStatus::Completed})})});
  pending.put("chat-1", newer);
  auto done = rt.run(
      await_pending_turn(tavik_over(rt.executor(), finished), pending, chat_1(), std::chrono::milliseconds(700), older),
      std::chrono::seconds(20));
  ASSERT_TRUE(done);
  // The turn ended; its transcript could not be read, which the report says.
  EXPECT_TRUE(json::to_text(*done).starts_with(R"({"outcome":"completed",)")) << json::to_text(*done);
  EXPECT_EQ(pending.find("chat-1"), newer);
  auto own = rt.run(
      await_pending_turn(tavik_over(rt.executor(), finished), pending, chat_1(), std::chrono::milliseconds(700), newer),
      std::chrono::seconds(20));
  ASSERT_TRUE(own);
  EXPECT_EQ(pending.find("chat-1"), nullptr);
}

TEST(SessionWait, FailsWhenTheSessionsCannotBeWatched) {
  Runtime rt;
  tavik::testing::TempDir data;
  ScopedEnv file("TAVIK_IPC_TOKEN_FILE", nullptr);
  // A loopback port nobody listens on.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::address_v4::loopback(), 0});
  const std::uint16_t port = acceptor.local_endpoint().port();
  acceptor.close();
  auto tavik = Tavik::connecting(port, data.path(), Origin{});
  auto got = rt.run(wait_for_turn(tavik, chat_1(), std::chrono::seconds(5), std::nullopt, false));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().display().starts_with("no Tavik engine reachable at ")) << got.error().display();
}

}  // namespace
}  // namespace tavik::mcp::testing
