/*
 * Drives RunTable without an engine around it. The first tests give it a clock they move by hand
 * and hooks that append to vectors, so the rows' times and the hook calls can be compared exactly;
 * they cover runs, status changes and what followers of the session list are told. A second group
 * puts a real run journal in a temporary folder behind the table and checks which harness session
 * a later run may resume. The last tests follow published events into the journal and out to a
 * chat's subscribers, then check the requests, revivals and stop counts kept per chat.
 */
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/sessions/run_table.hpp"
#include "store/run_journal.hpp"
#include "support/temp_dir.hpp"

namespace tavik::engine {
namespace {

using proto::DoneStatus;
using proto::SessionStatus;

// Sets the id alone; the turn flag, the tool set and the steer queue stay as RunHandle creates
// them.
RunHandle handle(std::string run_id) {
  RunHandle h;
  h.run_id = std::move(run_id);
  return h;
}

// A table whose clock the test moves, with its hooks counted.
struct Fixture {
  // The source of the times the table writes: after now_ms += 10, the next row written carries
  // 1'000'010.
  std::int64_t now_ms = 1'000'000;
  std::vector<proto::Session> recorded;
  std::vector<std::string> woken;
  std::vector<std::string> cut;
  // The hooks capture this, so a copied or moved fixture would still write into the old one. The
  // table is declared after the vectors and is therefore destroyed before them, which keeps them
  // valid for as long as a hook can run.
  RunTable table{"dev-1", SessionRowHooks{
                              .record = [this](const proto::Session& row) { recorded.push_back(row); },
                              .wake =
                                  [this](std::string_view chat, base::Timestamp) -> EngineResult<bool> {
                                woken.emplace_back(chat);
                                return true;
                              },
                              .note_shutdown_interrupt =
                                  [this](std::string_view chat, std::int64_t) { cut.emplace_back(chat); },
                          }};
  Fixture() {
    table.set_clock([this] { return base::Timestamp::from_ms(now_ms); });
  }
  // value() throws when the chat has no row, so a test that expects a row fails there instead of
  // comparing an empty one.
  proto::Session row(std::string_view chat) { return table.session(chat).value(); }
  // Returns a copy, so a list read earlier does not change when the table publishes again.
  std::vector<proto::Session> published() { return *table.watch_sessions().borrow(); }
};

// A second insert for the same chat takes the place of the first. Calls that carry a run id must
// then refuse the old id, or late cleanup by the run "old" would remove "new" or answer for its
// steers.
TEST(RunTable, OperationsNamingARunLeaveANewerRunAlone) {
  Fixture f;
  f.table.insert("c1", handle("old"));
  f.table.insert("c1", handle("new"));
  // The push goes through the handle that run() returns, and has_pending_steers sees it below, so
  // the queue is shared with the table's own entry.
  f.table.run("c1")->steer_queue->value.push_back(RoutedSteer{"hi", "m1", nullptr, false});

  EXPECT_FALSE(f.table.is_live("c1", "old"));
  EXPECT_TRUE(f.table.is_live("c1", "new"));
  EXPECT_FALSE(f.table.has_pending_steers("c1", "old"));
  EXPECT_TRUE(f.table.has_pending_steers("c1", "new"));
  EXPECT_FALSE(f.table.remove_run("c1", "old"));
  EXPECT_EQ(f.table.run("c1")->run_id, "new");

  // Shutdown is under way and a turn is live, so the outdated run id is the one reason left for
  // refusing the cut.
  f.table.set_shutting_down();
  f.table.run("c1")->turn_started();
  EXPECT_FALSE(f.table.mark_shutdown_cut("c1", "old"));
  EXPECT_TRUE(f.cut.empty());

  EXPECT_TRUE(f.table.remove_run("c1", "new"));
  EXPECT_FALSE(f.table.has_run("c1"));
  EXPECT_FALSE(f.table.is_live("c1", "new"));
  // A second removal reports false, which tells a caller whether it was the one that took the run
  // out.
  EXPECT_FALSE(f.table.remove_run("c1", "new"));
  EXPECT_TRUE(f.table.chats_with_runs().empty());
}

// A cut needs three things at once: a shutdown under way, a run id that is the chat's current one,
// and a live turn. The steps take away the shutdown, then the turn, then the run itself (c2 has
// none), and the hook must have fired just once, for the call that had all three.
TEST(RunTable, OnlyALiveTurnIsCutByTheShutdown) {
  Fixture f;
  f.table.insert("c1", handle("r1"));
  // A copy of the handle, yet its turn_started and turn_ended decide what mark_shutdown_cut
  // answers, because the turn flag is shared between copies.
  auto run = *f.table.run("c1");

  run.turn_started();
  EXPECT_FALSE(f.table.mark_shutdown_cut("c1", "r1")) << "no shutdown under way";

  f.table.set_shutting_down();
  EXPECT_TRUE(f.table.mark_shutdown_cut("c1", "r1"));
  EXPECT_EQ(f.cut, std::vector<std::string>{"c1"});

  run.turn_ended();
  EXPECT_FALSE(f.table.mark_shutdown_cut("c1", "r1"));
  EXPECT_FALSE(f.table.mark_shutdown_cut("c2", "r1"));
  EXPECT_EQ(f.cut.size(), 1u);
}

// Running tools are a set of ids, not a counter. Starting a, b and a again gives 2, ending a
// leaves 1, ending an id that never started changes nothing, and ending b empties the set.
TEST(RunTable, InToolFollowsTheSetOfRunningTools) {
  RunHandle run = handle("r1");
  // Copied before any tool starts, so whatever the copy reports later must come through state it
  // shares with the original.
  const RunHandle copy = run;
  EXPECT_FALSE(copy.in_tool());

  run.tools_running->started("a");
  run.tools_running->started("b");
  run.tools_running->started("a");  // a repeated start is one tool
  EXPECT_TRUE(copy.in_tool());
  EXPECT_EQ(copy.tools_running->count(), 2u);

  run.tools_running->ended("a");
  EXPECT_TRUE(copy.in_tool()) << "b still runs";
  run.tools_running->ended("unknown");
  EXPECT_EQ(copy.tools_running->count(), 1u);
  run.tools_running->ended("b");
  EXPECT_FALSE(copy.in_tool());

  run.turn_started();
  run.tools_running->started("c");
  EXPECT_TRUE(copy.live_turn->load());
  run.turn_ended();
  EXPECT_FALSE(copy.live_turn->load());
  EXPECT_FALSE(copy.in_tool()) << "a turn's end leaves no tool running";
}

// Follows one row through several turns. The third argument says whether the turn is fresh; the
// optional ones after it name the completed turn and its outcome.
TEST(SessionRows, StatusChangesSetTheTurnTimes) {
  Fixture f;
  f.table.set_status_with_completion("c1", SessionStatus::Working, true);
  auto row = f.row("c1");
  EXPECT_EQ(row.device_id, "dev-1");
  EXPECT_EQ(row.started_at, base::Timestamp::from_ms(1'000'000));
  EXPECT_FALSE(row.last_turn_outcome);

  // Ends with an outcome: the turn's start is forgotten.
  f.now_ms += 10;
  // At 1'000'010 the outcome is stamped with the time of the end, and started_at is cleared, so a
  // row between turns has no start.
  f.table.set_status_with_completion("c1", SessionStatus::Idle, false, "turn-1", DoneStatus::Completed);
  row = f.row("c1");
  EXPECT_EQ(row.last_turn_outcome, (proto::NativeTurnOutcome{DoneStatus::Completed, base::Timestamp::from_ms(1'000'010)}));
  EXPECT_EQ(row.last_completed_turn, "turn-1");
  EXPECT_FALSE(row.started_at);

  // A working row that goes on working keeps its start and outcome unless
  // the turn is fresh.
  f.table.set_status_with_completion("c1", SessionStatus::Working, false);
  // No turn id is passed here, so last_completed_turn is still "turn-1" when it is checked further
  // down.
  f.table.set_status_with_completion("c1", SessionStatus::Idle, false, std::nullopt, DoneStatus::Interrupted);
  f.table.set_status_with_completion("c1", SessionStatus::Working, false);
  const auto started = f.row("c1").started_at;
  f.now_ms += 10;
  // The row is already Working and the turn is not fresh, so updated_at moves to 1'000'020 while
  // started_at stays at the value read before the clock moved.
  f.table.set_status_with_completion("c1", SessionStatus::Working, false);
  row = f.row("c1");
  EXPECT_EQ(row.started_at, started);
  EXPECT_FALSE(row.last_turn_outcome) << "the idle-to-working change began a new turn";
  EXPECT_EQ(row.updated_at, base::Timestamp::from_ms(f.now_ms));
  EXPECT_EQ(row.last_completed_turn, "turn-1");

  f.now_ms += 10;
  // With the fresh flag the start moves to 1'000'030 even though the status does not change.
  f.table.set_status_with_completion("c1", SessionStatus::Working, true);
  EXPECT_EQ(f.row("c1").started_at, base::Timestamp::from_ms(f.now_ms));

  // Errored without an outcome records one.
  f.table.set_status_with_completion("c1", SessionStatus::Errored, false);
  row = f.row("c1");
  EXPECT_EQ(row.last_turn_outcome, (proto::NativeTurnOutcome{DoneStatus::Errored, base::Timestamp::from_ms(f.now_ms)}));
  EXPECT_FALSE(row.started_at);
}

// Here the outcome arrives while the row stays Working. A later Working update that is not fresh
// must leave both outcome and start alone, unlike the change from idle to working, which clears
// the outcome.
TEST(SessionRows, AWorkingRowKeepsItsOutcomeAcrossAStatusWithoutOne) {
  Fixture f;
  f.table.set_status_with_completion("c1", SessionStatus::Working, true);
  f.table.set_status_with_completion("c1", SessionStatus::Working, false, std::nullopt, DoneStatus::Completed);
  const auto before = f.row("c1");
  ASSERT_TRUE(before.last_turn_outcome);
  f.now_ms += 5;
  f.table.set_status_with_completion("c1", SessionStatus::Working, false);
  EXPECT_EQ(f.row("c1").last_turn_outcome, before.last_turn_outcome);
  EXPECT_EQ(f.row("c1").started_at, before.started_at);
}

TEST(SessionRows, ABusyStatusClearsWaitingAndWakesTheChatOnceItChanges) {
  Fixture f;
  f.table.set_status_with_completion("c1", SessionStatus::Working, true);
  // The row has to exist first: set_waiting makes no row for an unknown chat.
  f.table.set_waiting("c1", proto::SessionWaiting{base::Timestamp::from_ms(5), {}});
  ASSERT_TRUE(f.row("c1").waiting);

  f.table.set_status_with_completion("c1", SessionStatus::AwaitingInput, false);
  EXPECT_FALSE(f.row("c1").waiting);
  EXPECT_FALSE(f.row("c1").started_at == std::nullopt) << "awaiting input keeps the turn's start";
  f.table.set_status_with_completion("c1", SessionStatus::AwaitingInput, false);
  // Working and two AwaitingInput updates have left one wake, so the repeated status adds none.
  // Errored and Idle together bring the total to two below.
  EXPECT_EQ(f.woken, std::vector<std::string>{"c1"});
  EXPECT_TRUE(f.table.awaiting_input("c1"));

  f.table.set_status_with_completion("c1", SessionStatus::Errored, false);
  f.table.set_status_with_completion("c1", SessionStatus::Idle, false);
  EXPECT_EQ(f.woken.size(), 2u);
  EXPECT_FALSE(f.table.awaiting_input("c1"));
  EXPECT_FALSE(f.table.awaiting_input("nobody"));
}

// Recording and publishing are separate outlets. After stop_recording the hook is no longer
// called, so recorded stays at one entry, but the Idle status still reaches the published list.
TEST(SessionRows, AreRecordedUntilAFollowerTakesOver) {
  Fixture f;
  f.table.set_status_with_completion("c1", SessionStatus::Working, true);
  ASSERT_EQ(f.recorded.size(), 1u);
  EXPECT_EQ(f.recorded[0].status, SessionStatus::Working);
  f.table.stop_recording();
  f.table.set_status_with_completion("c1", SessionStatus::Idle, false);
  EXPECT_EQ(f.recorded.size(), 1u);
  EXPECT_EQ(f.published().at(0).status, SessionStatus::Idle);
}

// The ids are added out of order, and two of them differ only in case: "Alpha" has to come out
// ahead of "alpha", as two distinct rows.
TEST(SessionRows, ArePublishedInChatIdOrder) {
  Fixture f;
  // Taken before the writes, so has_changed below reports them.
  auto rx = f.table.watch_sessions();
  for (const char* chat : {"zeta", "Alpha", "beta", "alpha"})
    f.table.set_status_with_completion(chat, SessionStatus::Working, true);
  EXPECT_TRUE(rx.has_changed());
  std::vector<std::string> order;
  for (const auto& row : f.published()) order.push_back(row.chat_id);
  EXPECT_EQ(order, (std::vector<std::string>{"Alpha", "alpha", "beta", "zeta"}));
}

// A follower reads the rows with the chats changed since its last read, so
// that it can look at those alone: every change must be in that set, and a
// read the log no longer covers must say it does not know.
TEST(SessionRows, AReadTellsWhichChatsChangedSinceTheLastRead) {
  Fixture f;
  auto rx = f.table.watch_sessions();
  // The reader's place in the change log. Nothing in this test assigns it again, so
  // read_sessions_since has to move it forward itself.
  std::uint64_t since = 0;
  std::vector<std::string> rows;
  std::optional<std::set<std::string, std::less<>>> changed;
  const auto read = [&] {
    // A null set means the changes are not known and all rows must be looked at; an empty set
    // means nothing changed. The optional keeps the two apart, as nullopt and Chats{}.
    f.table.read_sessions_since(rx, since, [&](const std::vector<proto::Session>& list, const auto* which) {
      rows.clear();
      for (const auto& row : list) rows.push_back(row.chat_id);
      changed.reset();
      if (which) changed = *which;
    });
  };
  using Chats = std::set<std::string, std::less<>>;

  f.table.set_status_with_completion("b", SessionStatus::Working, true);
  read();
  EXPECT_EQ(changed, std::nullopt) << "a first read knows nothing of the rows before";
  EXPECT_FALSE(rx.has_changed()) << "the read counts the list as seen";

  f.table.set_status_with_completion("a", SessionStatus::Working, true);
  f.table.set_running_subagents("b", 2);
  f.table.set_running_subagents("c", 2);  // no such row: nothing changes
  read();
  EXPECT_EQ(rows, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(changed, (Chats{"a", "b"}));
  read();
  EXPECT_EQ(changed, Chats{}) << "nothing since";

  // Row a is copied out before the call, and b disappears because it is not in the new list. A
  // follower that looked at named chats alone could miss such a removal, so the set is null.
  f.table.replace_sessions({f.row("a")});
  read();
  EXPECT_EQ(rows, (std::vector<std::string>{"a"}));
  EXPECT_EQ(changed, std::nullopt) << "every row was replaced";

  // The loop alternates Idle and Working, so each pass really changes the row. Only chat a is
  // touched, yet the read no longer knows the set: the log's limit counts changes, not distinct
  // chats.
  for (int i = 0; i < 2'000; ++i) {
    ++f.now_ms;
    f.table.set_status_with_completion("a", i % 2 ? SessionStatus::Working : SessionStatus::Idle, false);
  }
  read();
  EXPECT_EQ(changed, std::nullopt) << "more changes than the log keeps";
  // The read that knew nothing still brought the place up to date, so the next change is named
  // exactly again.
  f.table.set_status_with_completion("d", SessionStatus::Working, true);
  read();
  EXPECT_EQ(changed, Chats{"d"});
}

TEST(SessionRows, WaitingChangesOnlyWhenItDiffers) {
  Fixture f;
  f.table.set_waiting("c1", proto::SessionWaiting{});  // unknown chat
  EXPECT_FALSE(f.table.session("c1"));

  f.table.set_status_with_completion("c1", SessionStatus::Working, true);
  auto rx = f.table.watch_sessions();
  // Marks the current list as seen, so that has_changed answers for the next call alone. The later
  // borrow_and_update calls do the same between steps.
  rx.borrow_and_update();
  const proto::SessionWaiting waiting{base::Timestamp::from_ms(7), {{"t1", proto::WaitingKind::Process, "build"}}};

  f.table.set_waiting("c1", std::nullopt);
  EXPECT_FALSE(rx.has_changed()) << "absent stays absent";
  // The clock moves first, so an updated_at of 1'000'001 proves that this call wrote the row.
  f.now_ms += 1;
  f.table.set_waiting("c1", waiting);
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(f.row("c1").updated_at, base::Timestamp::from_ms(f.now_ms));
  rx.borrow_and_update();

  f.table.set_waiting("c1", waiting);
  EXPECT_FALSE(rx.has_changed()) << "an equal value publishes nothing";
  auto relabelled = waiting;
  // The comparison reaches into the list: one different label, with the same time and task id, is
  // enough to publish.
  relabelled.on[0].label = "test";
  f.table.set_waiting("c1", relabelled);
  EXPECT_TRUE(rx.has_changed());
  rx.borrow_and_update();
  f.table.set_waiting("c1", std::nullopt);
  EXPECT_TRUE(rx.has_changed());
  EXPECT_FALSE(f.row("c1").waiting);
}

// The interval is measured from the row's last update and includes its end: 24'999 ms after it
// nothing happens, at 25'000 ms the row is refreshed. Touching an idle row or an unknown chat
// changes nothing.
TEST(SessionRows, TheHeartbeatRefreshesOnlyBusyRowsEveryTwentyFiveSeconds) {
  Fixture f;
  f.table.set_status_with_completion("busy", SessionStatus::Working, true);
  f.table.set_status_with_completion("idle", SessionStatus::Idle, false);
  const auto start = f.now_ms;

  f.now_ms = start + 24'999;
  f.table.touch_session("busy");
  EXPECT_EQ(f.row("busy").updated_at, base::Timestamp::from_ms(start));
  f.now_ms = start + 25'000;
  f.table.touch_session("busy");
  f.table.touch_session("idle");
  f.table.touch_session("nobody");
  EXPECT_EQ(f.row("busy").updated_at, base::Timestamp::from_ms(start + 25'000));
  EXPECT_EQ(f.row("idle").updated_at, base::Timestamp::from_ms(start)) << "an idle row without work is left";

  // An idle row with background tasks counts as busy.
  f.table.set_background_tasks("idle", {proto::BackgroundTask{"t1", "sleep 9", std::nullopt, {}}});
  // Read after the tasks are set, so that a later time can come only from the heartbeat.
  const auto after_tasks = f.row("idle").updated_at;
  f.now_ms += 25'000;
  f.table.touch_session("idle");
  EXPECT_GT(f.row("idle").updated_at, after_tasks);
}

// The count comes in as 64 bits and is stored in 32, so anything above 4'294'967'295 is held at
// that value.
TEST(SessionRows, RunningSubagentsSaturateAndChangeOnlyWhenDifferent) {
  Fixture f;
  f.table.set_running_subagents("c1", 3);
  EXPECT_FALSE(f.table.session("c1")) << "no row is made for an unknown chat";

  f.table.set_status_with_completion("c1", SessionStatus::Working, true);
  f.table.set_running_subagents("c1", std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(f.row("c1").running_subagents, std::numeric_limits<std::uint32_t>::max());
  auto rx = f.table.watch_sessions();
  rx.borrow_and_update();
  // One more than 32 bits can hold. It saturates to the value already stored, so nothing is
  // published; cutting off the high bits would have given 0 and a change.
  f.table.set_running_subagents("c1", 4'294'967'296ull);
  EXPECT_FALSE(rx.has_changed());
  f.table.set_running_subagents("c1", 0);
  EXPECT_EQ(f.row("c1").running_subagents, 0u);
}

// The harness's tasks and the shown commands are set separately and joined in the row, harness
// tasks first. cmd is set before a and b here and still comes last, and clearing one list leaves
// the other in place.
TEST(SessionRows, BackgroundTasksCombineTheHarnessesWithTheShownCommands) {
  Fixture f;
  f.table.set_status_with_completion("c1", SessionStatus::Working, true);
  const proto::BackgroundTask a{"a", "make", std::nullopt, {}};
  const proto::BackgroundTask b{"b", "npm test", "tests", {}};
  const proto::BackgroundTask cmd{"cmd-1", "server", std::nullopt, {}};

  f.table.set_shown_commands("c1", {cmd});
  f.table.set_background_tasks("c1", {a, b});
  EXPECT_EQ(f.row("c1").background_tasks, (std::vector<proto::BackgroundTask>{a, b, cmd}));

  auto rx = f.table.watch_sessions();
  rx.borrow_and_update();
  f.table.publish_background_tasks("c1");
  EXPECT_FALSE(rx.has_changed()) << "the same list publishes nothing";

  f.table.set_background_tasks("c1", {});
  EXPECT_EQ(f.row("c1").background_tasks, std::vector<proto::BackgroundTask>{cmd});
  f.table.set_shown_commands("c1", {});
  EXPECT_TRUE(f.row("c1").background_tasks.empty());
}

}  // namespace
}  // namespace tavik::engine

namespace tavik::engine {
namespace {

using proto::AgentEvent;
using proto::HarnessId;

// An empty session_id is allowed, and stands for a start whose session is not known yet.
AgentEvent started(std::string session_id, std::string cwd, HarnessId harness) {
  AgentEvent::SessionStarted s;
  s.session_id = std::move(session_id);
  s.cwd = std::move(cwd);
  s.harness = harness;
  return AgentEvent{std::move(s)};
}

// std::nullopt makes a turn end that names no session; the other fields keep their defaults.
AgentEvent done(std::optional<std::string> session_id) {
  AgentEvent::Done d;
  d.session_id = std::move(session_id);
  return AgentEvent{std::move(d)};
}

// A table over a real journal in a temporary data folder.
struct JournalFixture {
  // The order of the members matters: the folder must exist before the journal opens in it, and
  // the journal before the table takes its pointer. Tests can write to the journal directly,
  // behind the table's back.
  tavik::testing::TempDir dir;
  std::shared_ptr<store::RunJournal> journal = store::RunJournal::open(dir.path()).value();
  RunTable table{"dev-1", {}, HarnessSessionLinks{.journal = journal, .workspace = {}}};

  // ASSERT_TRUE returns from this helper only, so after a failed append the test is marked failed
  // but goes on.
  void append(std::string_view chat, const AgentEvent& event) { ASSERT_TRUE(journal->append(chat, event)); }
};

TEST(HarnessSessions, TheJournalNamesTheNewestSession) {
  JournalFixture f;
  EXPECT_FALSE(f.table.harness_session_from_journal("c1")) << "no journal, no session";

  // Two sessions in a row: s2 started last, and the turn end after it names no session, so it
  // takes nothing away from s2.
  f.append("c1", started("old", "/w/old", HarnessId::Codex));
  f.append("c1", done("old"));
  f.append("c1", started("s2", "/w", HarnessId::Mock));
  f.append("c1", done(std::nullopt));
  EXPECT_EQ(f.table.harness_session_from_journal("c1"), (HarnessSessionRef{"s2", "/w", HarnessId::Mock}));

  // A turn end's id wins over its session start's; a start without an id is
  // passed over until one is known.
  f.append("c2", started("s1", "/w", HarnessId::Codex));
  // While no later id is known, this start is ignored as a whole and the answer stays s1 in /w.
  // Once the turn end names s1-forked, the place and harness come from this newest start:
  // /elsewhere and Mock.
  f.append("c2", started("", "/elsewhere", HarnessId::Mock));
  EXPECT_EQ(f.table.harness_session_from_journal("c2"), (HarnessSessionRef{"s1", "/w", HarnessId::Codex}));
  f.append("c2", done("s1-forked"));
  EXPECT_EQ(f.table.harness_session_from_journal("c2"),
            (HarnessSessionRef{"s1-forked", "/elsewhere", HarnessId::Mock}));

  // A turn end alone names the session but not its place or harness.
  f.append("c3", done("lonely"));
  EXPECT_EQ(f.table.harness_session_from_journal("c3"), (HarnessSessionRef{"lonely", "", std::nullopt}));
}

// resume_for gives the id back when both the harness and the folder match what was remembered.
// Folders are compared as places and not as text, which is why a real directory is used here.
TEST(HarnessSessions, ResumeNeedsTheSamePlaceAndHarness) {
  JournalFixture f;
  tavik::testing::TempDir work;
  const std::string cwd = work.path().string();
  f.table.remember_harness_session("c1", "", cwd, HarnessId::Codex);
  EXPECT_EQ(f.table.resume_for("c1", cwd, HarnessId::Codex), std::nullopt) << "an empty id is not remembered";

  f.table.remember_harness_session("c1", "s1", cwd, HarnessId::Codex);
  EXPECT_EQ(f.table.resume_for("c1", cwd, HarnessId::Codex), "s1");
  EXPECT_EQ(f.table.resume_for("c1", cwd + "/.", HarnessId::Codex), "s1") << "the same folder, spelled otherwise";
  EXPECT_EQ(f.table.resume_for("c1", cwd, HarnessId::Mock), std::nullopt);
  EXPECT_EQ(f.table.resume_for("c1", "/nowhere/at/all", HarnessId::Codex), std::nullopt);

  f.table.remember_harness_session("c2", "s2", "", HarnessId::Mock);
  EXPECT_EQ(f.table.resume_for("c2", "/any/folder", HarnessId::Mock), "s2") << "an unknown place fits any";
}

// A rejection does three things: the session is no longer offered, its id is kept for
// resume_was_rejected, and the chat is marked pending until clear_resume_rejected. The kept id
// belongs to one chat, so c2 does not see the rejection of c1.
TEST(HarnessSessions, ARejectedResumeStartsTheNextRunFresh) {
  JournalFixture f;
  f.table.remember_harness_session("c1", "s1", "/w", HarnessId::Codex);
  EXPECT_FALSE(f.table.resume_rejected_pending("c1"));

  f.table.reject_resume("c1", "s1", HarnessId::Codex, "/w");
  EXPECT_EQ(f.table.resume_for("c1", "/w", HarnessId::Codex), std::nullopt);
  EXPECT_TRUE(f.table.resume_was_rejected("c1", "s1"));
  EXPECT_FALSE(f.table.resume_was_rejected("c1", "s2"));
  EXPECT_FALSE(f.table.resume_was_rejected("c2", "s1"));
  EXPECT_TRUE(f.table.resume_rejected_pending("c1"));
  f.table.clear_resume_rejected("c1");
  EXPECT_FALSE(f.table.resume_rejected_pending("c1"));

  // Without an id there is nothing to match later, but the pending mark is still set.
  f.table.reject_resume("c3", std::string(), std::nullopt, "/w");
  EXPECT_FALSE(f.table.resume_was_rejected("c3", "")) << "an empty id is not kept";
  EXPECT_TRUE(f.table.resume_rejected_pending("c3"));
}

// With nothing remembered, resume_for falls back to the journal. The first request names the wrong
// harness and gets nothing, and that refusal must not spoil the next one, which finds s1.
TEST(HarnessSessions, WithoutAMemoryTheJournalDecides) {
  JournalFixture f;
  f.append("c1", started("s1", "/w", HarnessId::Codex));
  f.append("c1", done("s1"));
  EXPECT_EQ(f.table.resume_for("c1", "/w", HarnessId::Mock), std::nullopt);
  EXPECT_EQ(f.table.resume_for("c1", "/w", HarnessId::Codex), "s1") << "remembered from the journal";

  // A session whose harness the journal does not know fits any harness.
  f.append("c2", done("s2"));
  EXPECT_EQ(f.table.resume_for("c2", "/w", HarnessId::Mock), "s2");
  EXPECT_EQ(f.table.resume_for("c3", "/w", HarnessId::Mock), std::nullopt);
}

}  // namespace
}  // namespace tavik::engine

namespace tavik::engine {
namespace {

TEST(RunEvents, AreJournaledThenHandedToTheChatsFollowers) {
  JournalFixture f;
  auto first = f.table.subscribe("c1");
  {
    // Destroyed at the end of the block, so the publishes below meet a subscription whose receiver
    // is gone and must still reach the first follower.
    auto gone = f.table.subscribe("c1");  // a follower that left
  }
  auto other_chat = f.table.subscribe("c2");

  // The stop mark is set before the events so that their effects can be told apart: the session
  // start leaves it, the turn end clears it.
  f.journal->note_user_stop("c1");
  const auto a = f.table.publish("c1", started("s1", "/w", HarnessId::Codex));
  EXPECT_TRUE(f.journal->user_stopped("c1")) << "only a turn's end clears the stop mark";
  const auto b = f.table.publish("c1", done("s1"));
  EXPECT_FALSE(f.journal->user_stopped("c1"));
  EXPECT_GT(a, 0u);
  // The numbers are the journal's sequence for the chat, and a follower receives the same ones.
  // That lets it line up live events with journaled ones.
  EXPECT_EQ(b, a + 1);

  auto got = first.blocking_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->seq, a);
  EXPECT_TRUE(std::holds_alternative<AgentEvent::SessionStarted>(got->event.value));
  got = first.blocking_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->seq, b);
  EXPECT_EQ(f.table.harness_session_from_journal("c1"), (HarnessSessionRef{"s1", "/w", HarnessId::Codex}));

  // Without a journal the event still reaches the followers, numbered 0.
  RunTable bare{"dev-1"};
  auto follower = bare.subscribe("c1");
  EXPECT_EQ(bare.publish("c1", done(std::nullopt)), 0u);
  got = follower.blocking_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->seq, 0u);
}

TEST(RunEvents, AnAbandonedRetryEndsTheTurnInterrupted) {
  JournalFixture f;
  auto follower = f.table.subscribe("c1");
  // The working row and the rejected resume give abandon_retry something to undo: the row must go
  // idle with an outcome, and the pending mark must be gone.
  f.table.set_status_with_completion("c1", SessionStatus::Working, true);
  f.table.reject_resume("c1", "s1", HarnessId::Codex, "/w");

  // The second argument says whether the shutdown cut the run. With true the chat is also marked
  // in the journal, where the mark can outlive this process; the follower gets a turn end with the
  // Interrupted status.
  f.table.abandon_retry("c1", true);
  auto got = follower.blocking_recv();
  ASSERT_TRUE(got);
  const auto& ended = std::get<AgentEvent::Done>(got->event.value);
  EXPECT_EQ(ended.status, DoneStatus::Interrupted);
  EXPECT_EQ(ended.error, "Run interrupted by engine shutdown");
  const auto row = f.table.session("c1").value();
  EXPECT_EQ(row.status, SessionStatus::Idle);
  ASSERT_TRUE(row.last_turn_outcome);
  EXPECT_EQ(row.last_turn_outcome->status, DoneStatus::Interrupted);
  EXPECT_FALSE(f.table.resume_rejected_pending("c1"));
  auto marks = f.journal->shutdown_interrupts();
  ASSERT_TRUE(marks);
  ASSERT_EQ(marks->size(), 1u);
  EXPECT_EQ((*marks)[0].chat_id, "c1");

  f.table.abandon_retry("c2", false);
  EXPECT_EQ(f.journal->shutdown_interrupts()->size(), 1u) << "not cut, no mark";
}

// Built without hooks or journal, so what is read back here comes from the table's own memory.
TEST(RunTable, KeepsRequestsRevivalsAndStopsPerChat) {
  RunTable table{"dev-1"};
  EXPECT_FALSE(table.last_request("c1"));
  proto::RunRequest request;
  request.prompt = "hi";
  table.set_last_request("c1", request);
  EXPECT_EQ(table.last_request("c1"), request);

  table.set_revival("c1", Revival{"m1", "continue"});
  EXPECT_TRUE(table.reviving("c1", "m1"));
  EXPECT_FALSE(table.reviving("c1", "m2"));
  // A revival belongs to a chat and a message together. A drop that names m2 must not cancel the
  // one waiting for m1.
  table.drop_revival("c1", "m2");
  EXPECT_TRUE(table.reviving("c1", "m1")) << "another message's revival is left";
  table.drop_revival("c1", "m1");
  EXPECT_FALSE(table.reviving("c1", "m1"));

  EXPECT_EQ(table.user_stop_count("c1"), 0u);
  table.count_user_stop("c1");
  table.count_user_stop("c1");
  EXPECT_EQ(table.user_stop_count("c1"), 2u);

  EXPECT_FALSE(table.chat_known("c1")) << "no run and no registry";
  table.insert("c1", handle("r1"));
  // A run in the table is enough to make the chat known when there is no registry to ask.
  EXPECT_TRUE(table.chat_known("c1"));
  table.note_message("c1", "hello");  // nowhere to record it: nothing happens
}

}  // namespace
}  // namespace tavik::engine
