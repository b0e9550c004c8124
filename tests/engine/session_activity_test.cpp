/*
 * Checks how chat sessions and the reports of programs in terminals become one activity row per
 * chat, and where those rows go. The tests climb in layers: compute merges the two lists as a pure
 * function, sync_terminals copies chat times onto terminals, Tracker::pass does one round against
 * a workspace host, and SessionActivity runs such passes on a runtime. A pass publishes its list
 * to an output and records rows in the host's registry, so the tests look at both. Tests that call
 * pass directly hand it the time and never wait, while those with a running tracker poll or wait
 * with a limit. A final pair compares two ways of reading the run table and tries the assembled
 * engine.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>

#include "engine/chat_docs/chat_docs.hpp"
#include "engine/sessions/run_table.hpp"
#include "engine/sessions/session_activity.hpp"
#include "engine/sessions/sessions.hpp"
#include "engine/method_fixture.hpp"
#include "engine/terminals/terminals.hpp"
#include "engine/workspace/workspace_host.hpp"
#include "json/json.hpp"
#include "store/crdt_codec.hpp"
#include "store/docs_store.hpp"
#include "support/eventually.hpp"
#include "support/runtime.hpp"
#include "support/temp_dir.hpp"

namespace tavik::engine::session_activity {
namespace {

using base::Timestamp;
using proto::ProgramState;

Timestamp at(std::int64_t s) { return Timestamp{s, 0}; }

// The default status, Working, differs from the Idle that an entry without a session gets, so a
// check of the status tells the two kinds apart.
proto::Session session(std::string chat, Timestamp updated, proto::SessionStatus status = proto::SessionStatus::Working) {
  proto::Session s;
  s.chat_id = std::move(chat);
  s.device_id = "dev-1";
  s.status = status;
  s.started_at = updated;
  s.updated_at = updated;
  return s;
}

// The chat id travels beside the activity, not inside it, which is why expectations compare an
// entry's terminal_activity with the pair's second.
ChatTerminalActivity report(std::string chat, ProgramState state, Timestamp updated, std::string terminal = "t1") {
  proto::TerminalActivity a;
  a.terminal_id = std::move(terminal);
  a.report.id = "p1";
  a.report.state = state;
  a.updated_at = updated;
  return {std::move(chat), std::move(a)};
}

// The time rule, traced for a pass at 1000: an active program gives the pass's own time, so c4
// gets 1000 and not 50. Otherwise the later of session and report counts: c1 gets max(100, 200) =
// 200, c2 gets max(500, 300) = 500, and c5, with no session, keeps 70.
TEST(SessionActivityCompute, MergesSessionsAndTerminalReportsByChat) {
  const Timestamp now = at(1000);
  const std::vector<proto::Session> sessions = {session("c3", at(900)), session("c1", at(100)),
                                                session("c2", at(500))};
  const std::vector<ChatTerminalActivity> activities = {
      report("c1", ProgramState::Done, at(200)),     // newer than the session: its time counts
      report("c2", ProgramState::Idle, at(300)),     // older than the session: the session's stays
      report("c4", ProgramState::Working, at(50)),   // no session: an idle entry, active now
      report("c5", ProgramState::Error, at(70)),     // no session, not active: its own time
  };
  auto entries = compute("dev-1", sessions, activities, now);

  // Fatal on failure, because the checks further down index up to entries[4].
  ASSERT_EQ(entries.size(), 5u);
  std::vector<std::string> order;
  for (const auto& e : entries) order.push_back(e.chat_id);
  // The sessions went in as c3, c1, c2, so this order comes from sorting by chat id. The indexes
  // used from here on depend on it.
  EXPECT_EQ(order, (std::vector<std::string>{"c1", "c2", "c3", "c4", "c5"}));

  EXPECT_EQ(entries[0].updated_at, at(200));
  EXPECT_EQ(entries[0].status, proto::SessionStatus::Working);
  // The report is attached whole, even though the status next to it is still the session's.
  EXPECT_EQ(entries[0].terminal_activity, activities[0].second);
  EXPECT_EQ(entries[1].updated_at, at(500));
  EXPECT_EQ(entries[2], sessions[0]);  // no report: the session unchanged

  const auto& fresh = entries[3];
  EXPECT_EQ(fresh.device_id, "dev-1");
  EXPECT_EQ(fresh.status, proto::SessionStatus::Idle);
  EXPECT_EQ(fresh.started_at, std::nullopt);
  EXPECT_EQ(fresh.updated_at, now);
  EXPECT_EQ(fresh.terminal_activity, activities[2].second);
  EXPECT_EQ(fresh.running_subagents, 0u);
  EXPECT_TRUE(fresh.background_tasks.empty());
  EXPECT_EQ(entries[4].updated_at, at(70));
}

// The second session of c1 is later both in the list and in time, so this does not tell which of
// the two decides. The Blocked report is from 5, yet the row gets 99, the time of the call, as it
// would for a working program.
TEST(SessionActivityCompute, BlockedCountsAsActiveAndTheLaterSessionWins) {
  const std::vector<proto::Session> sessions = {session("c1", at(10), proto::SessionStatus::Working),
                                                session("c1", at(20), proto::SessionStatus::AwaitingInput)};
  auto entries = compute("dev-1", sessions, {report("c1", ProgramState::Blocked, at(5))}, at(99));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].status, proto::SessionStatus::AwaitingInput);
  EXPECT_EQ(entries[0].updated_at, at(99));
  EXPECT_TRUE(compute("dev-1", {}, {}, at(1)).empty());
}

// The kept report and the kept time may come from different reports: t2 wins because it stands
// last, while the time is max(40, 30) = 40 from t1.
TEST(SessionActivityCompute, SeveralReportsOfOneChatKeepTheLast) {
  auto entries = compute("dev-1", {},
                         {report("c1", ProgramState::Done, at(40), "t1"), report("c1", ProgramState::Idle, at(30), "t2")},
                         at(100));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].terminal_activity->terminal_id, "t2");
  EXPECT_EQ(entries[0].updated_at, at(40));  // the later of the two times
}

// A chat without a last message has no time to copy, so its terminals end up with an empty copy,
// just like those of a chat that is missing.
proto::Chat chat(std::string id, std::optional<Timestamp> last_message) {
  proto::Chat c;
  c.id = std::move(id);
  c.last_message_at = last_message;
  return c;
}

// A terminal table filled by hand, with its publish callback replaced by a counter. The test
// framework builds a new fixture for each test, so the counter starts at zero.
class SyncTerminalsTest : public ::testing::Test {
 protected:
  // The table and the caller share the terminal, so what sync_terminals writes shows through the
  // returned pointer. A preset copy stands for one left by an earlier sync.
  std::shared_ptr<BoundTerminal> add(std::optional<std::string> chat_id,
                                     std::optional<Timestamp> copy = std::nullopt) {
    auto t = std::make_shared<BoundTerminal>();
    t->chat_id = std::move(chat_id);
    t->chat_activity = copy;
    table_.terminals.push_back(t);
    return t;
  }
  void SetUp() override {
    table_.publish_activity = [this] {
      // Publishing takes the table lock: it must not be held here.
      std::lock_guard lock(table_.mutex);
      ++published_;
    };
  }
  TerminalTable table_;
  int published_ = 0;
};

// All four terminals change: two gain a time, c loses its copy because its chat has no message,
// and loose loses its copy because it belongs to no chat. It is still one publication for the
// whole call, not one for each terminal.
TEST_F(SyncTerminalsTest, CopiesEachChatsActivityOntoItsTerminals) {
  auto a = add("c1");
  auto b = add("c1");
  auto c = add("c2", at(5));
  auto loose = add(std::nullopt, at(9));
  EXPECT_TRUE(sync_terminals(table_, {chat("c1", at(100)), chat("c2", std::nullopt)}));
  EXPECT_EQ(published_, 1);
  EXPECT_EQ(a->chat_activity, at(100));
  EXPECT_EQ(b->chat_activity, at(100));
  EXPECT_EQ(c->chat_activity, std::nullopt);
  EXPECT_EQ(loose->chat_activity, std::nullopt);

  // The same list again changes nothing and publishes nothing.
  EXPECT_FALSE(sync_terminals(table_, {chat("c1", at(100)), chat("c2", std::nullopt)}));
  EXPECT_EQ(published_, 1);
}

// Only a changes, since b already holds 200. One changed copy is enough to return true and
// publish.
TEST_F(SyncTerminalsTest, ATerminalWhoseChatIsGoneLosesItsCopy) {
  auto a = add("c1", at(100));
  auto b = add("c2", at(200));
  EXPECT_TRUE(sync_terminals(table_, {chat("c2", at(200))}));
  EXPECT_EQ(published_, 1);
  EXPECT_EQ(a->chat_activity, std::nullopt);
  EXPECT_EQ(b->chat_activity, at(200));
}

// An empty list means that there are no chats, not that nothing is known yet, so old copies are
// cleared. The terminal of c3 had no copy and stays as it was; on the second call that holds for
// all three.
TEST_F(SyncTerminalsTest, AnEmptyChatListClearsEveryCopy) {
  auto a = add("c1", at(100));
  auto b = add(std::nullopt, at(7));
  auto c = add("c3");
  EXPECT_TRUE(sync_terminals(table_, {}));
  EXPECT_EQ(published_, 1);
  EXPECT_EQ(a->chat_activity, std::nullopt);
  EXPECT_EQ(b->chat_activity, std::nullopt);
  EXPECT_EQ(c->chat_activity, std::nullopt);
  EXPECT_FALSE(sync_terminals(table_, {}));
  EXPECT_EQ(published_, 1);
}

// The return value and the publication follow changes to terminals, not the presence of chat
// times.
TEST_F(SyncTerminalsTest, NoTerminalsNothingToPublish) {
  EXPECT_FALSE(sync_terminals(table_, {chat("c1", at(1))}));
  EXPECT_EQ(published_, 0);
}

// --- the tracker ----------------------------------------------------------------

using proto::SessionStatus;
using tavik::testing::eventually;

// Counts in milliseconds where at counts in seconds: after(at(1'000), 25'000) equals at(1'025).
Timestamp after(Timestamp t, std::int64_t ms) { return Timestamp::from_ms(t.to_ms() + ms); }

// A workspace host on a fresh store (without a runtime it publishes only
// when told), its chats followed by a tracker whose sessions and terminal
// reports the test sends.
class TrackerTest : public ::testing::Test {
 protected:
  // The tracker subscribes to senders and takes pointers that are members too. Members are built
  // in the order of their declaration, so tracker_ has to stay declared last, whatever the order
  // in this list.
  TrackerTest()
      : store_(store::DocsStore::open(dir_.path(), store::crdt_codec()).value()),
        host_(WorkspaceHost::open(store_, WorkspaceIdentity{"dev-1", "Laptop", "linux", "org", "user"}).value()),
        tracker_(Inputs{host_->watch_chats(), sessions_.subscribe(), reports_.subscribe()}, table_, host_,
                 output_) {
    // Nothing here counts the table's publications, but the callback must be callable, because a
    // changed terminal copy is published through it.
    table_->publish_activity = [] {};
  }

  // A pass records rows only for chats the registry knows, so a test that expects recorded rows
  // calls this first. A failed assertion leaves this helper, not the test that called it.
  void add_chat(const std::string& id) {
    ASSERT_TRUE(host_->create_chat_hosted({.chat_id = id, .device_id = "dev-1"}));
    host_->publish();
  }
  // The chat's session row in the registry.
  std::optional<proto::Session> registry_row(std::string_view chat) {
    // The host has to publish before the read, or the watch would still show the rows from before
    // the last pass.
    host_->publish();
    for (const auto& row : *host_->watch_sessions().borrow())
      if (row.chat_id == chat) return row;
    return std::nullopt;
  }
  // An empty result means that the host is gone. A fatal assertion cannot be used in a function
  // that returns a value, so this throws, and the framework reports the exception as a failed
  // test.
  Tracker::PassResult pass(Timestamp now) {
    auto done = tracker_.pass("dev-1", now);
    if (!done) throw std::runtime_error("the workspace host is gone");
    return std::move(*done);
  }

  tavik::testing::TempDir dir_;
  std::shared_ptr<store::DocsStore> store_;
  std::shared_ptr<WorkspaceHost> host_;
  async::WatchSender<std::vector<proto::Session>> sessions_{{}};
  async::WatchSender<std::vector<ChatTerminalActivity>> reports_{{}};
  std::shared_ptr<TerminalTable> table_ = std::make_shared<TerminalTable>();
  std::shared_ptr<Output> output_ = std::make_shared<Output>(std::vector<proto::Session>{});
  Tracker tracker_;
};

// While a program works, compute would give the row a new time on each pass. The tracker holds the
// recorded time instead until 25 s have gone by: at 5'000 and 24'999 ms nothing is recorded, at
// exactly 25'000 the row moves on.
TEST_F(TrackerTest, AWorkingProgramsRowBeatsAboutEveryTwentyFiveSeconds) {
  add_chat("c1");
  const Timestamp t0 = at(1'000);
  reports_.send({report("c1", ProgramState::Working, at(10))});

  auto first = pass(t0);
  ASSERT_EQ(first.recorded.size(), 1u);
  const proto::Session& row = first.recorded[0];
  EXPECT_EQ(row.chat_id, "c1");
  EXPECT_EQ(row.device_id, "dev-1");
  EXPECT_EQ(row.status, SessionStatus::Idle);
  EXPECT_EQ(row.terminal_activity, reports_.borrow()->at(0).second);
  // The report's own time is 10. The row carries the pass's time because a working program counts
  // as active now.
  EXPECT_EQ(row.updated_at, t0);
  EXPECT_TRUE(first.tick);
  EXPECT_EQ(registry_row("c1"), row);
  EXPECT_EQ(*output_->borrow(), std::vector<proto::Session>{row});

  // Subscribed after the first pass, so has_changed tells only of later publications. Nothing
  // reads the value in between, so the same subscription serves for the quiet passes and then for
  // the beat.
  auto published = output_->subscribe();
  for (std::int64_t later : {5'000, 24'999}) {
    auto quiet = pass(after(t0, later));
    EXPECT_TRUE(quiet.recorded.empty()) << later;
    // Nothing was recorded, but the tick stays wanted: without further passes the beat at 25 s
    // would never come.
    EXPECT_TRUE(quiet.tick) << later;
  }
  EXPECT_FALSE(published.has_changed());

  auto beat = pass(after(t0, 25'000));
  ASSERT_EQ(beat.recorded.size(), 1u);
  EXPECT_EQ(beat.recorded[0].updated_at, after(t0, 25'000));
  EXPECT_EQ(registry_row("c1")->updated_at, after(t0, 25'000));
  EXPECT_TRUE(published.has_changed());
}

// The second pass comes 6 s after the first, well inside the 25 s, and still records, because the
// content of the report changed. Done is not active, so the row takes the report's time, 1'003,
// and not the pass's 1'006.
TEST_F(TrackerTest, AChangedReportIsRecordedAtOnceAndAQuietDeviceStopsTheTick) {
  add_chat("c1");
  const Timestamp t0 = at(1'000);
  reports_.send({report("c1", ProgramState::Working, at(10))});
  ASSERT_EQ(pass(t0).recorded.size(), 1u);

  reports_.send({report("c1", ProgramState::Done, at(1'003))});
  auto done = pass(after(t0, 6'000));
  ASSERT_EQ(done.recorded.size(), 1u);
  EXPECT_EQ(done.recorded[0].terminal_activity->report.state, ProgramState::Done);
  EXPECT_EQ(done.recorded[0].updated_at, at(1'003));
  EXPECT_FALSE(done.tick);
  EXPECT_EQ(registry_row("c1")->terminal_activity->report.state, ProgramState::Done);
}

// Without a session or a report the chat drops out of the published list, but its registry row
// would go on showing a working program. The pass therefore writes a closing row, Idle, without
// activity and with the pass's time, and the next pass must not write it again.
TEST_F(TrackerTest, AChatWhoseActivityWentIsClosedOnce) {
  add_chat("c1");
  const Timestamp t0 = at(1'000);
  reports_.send({report("c1", ProgramState::Working, at(10))});
  ASSERT_EQ(pass(t0).recorded.size(), 1u);

  reports_.send({});
  auto gone = pass(after(t0, 7'000));
  ASSERT_EQ(gone.recorded.size(), 1u);
  EXPECT_EQ(gone.recorded[0].terminal_activity, std::nullopt);
  EXPECT_EQ(gone.recorded[0].status, SessionStatus::Idle);
  EXPECT_EQ(gone.recorded[0].updated_at, after(t0, 7'000));
  EXPECT_FALSE(gone.tick);
  EXPECT_TRUE(output_->borrow()->empty());
  EXPECT_EQ(registry_row("c1"), gone.recorded[0]);

  EXPECT_TRUE(pass(after(t0, 8'000)).recorded.empty());
}

// A row that could not be recorded must stay due. If the tracker took it as done after the first
// pass, the second would see equal entries and skip it, and the registry would never get it.
TEST_F(TrackerTest, AChatWithoutARegistryRowIsRecordedOnceTheRowExists) {
  reports_.send({report("c9", ProgramState::Done, at(10))});
  sessions_.send({session("c8", at(20))});
  auto first = pass(at(100));
  EXPECT_TRUE(first.recorded.empty());
  EXPECT_EQ(output_->borrow()->size(), 2u);  // published all the same
  EXPECT_EQ(registry_row("c9"), std::nullopt);

  // Nothing about the entries changed; the rows now exist.
  add_chat("c8");
  add_chat("c9");
  auto second = pass(at(101));
  ASSERT_EQ(second.recorded.size(), 2u);
  EXPECT_EQ(second.recorded[0].chat_id, "c8");
  EXPECT_EQ(second.recorded[1].chat_id, "c9");
  EXPECT_TRUE(registry_row("c8").has_value());
  EXPECT_TRUE(pass(at(102)).recorded.empty());
}

// The first pass holds 1'000, the time of the pass, since the session's 900 is older. In the
// second, at 1'005, the session's 1'003 is later than the held time, so the row moves to 1'003
// although the heartbeat is not due.
TEST_F(TrackerTest, AHeldUpdateTimeFollowsTheChatsSession) {
  add_chat("c1");
  const Timestamp t0 = at(1'000);
  reports_.send({report("c1", ProgramState::Blocked, at(10))});
  sessions_.send({session("c1", at(900))});
  auto first = pass(t0);
  ASSERT_EQ(first.recorded.size(), 1u);
  EXPECT_EQ(first.recorded[0].updated_at, t0);
  EXPECT_EQ(first.recorded[0].status, SessionStatus::Working);

  // The session moved on within the heartbeat: the row takes its time,
  // not the pass's.
  sessions_.send({session("c1", after(t0, 3'000))});
  auto second = pass(after(t0, 5'000));
  ASSERT_EQ(second.recorded.size(), 1u);
  EXPECT_EQ(second.recorded[0].updated_at, after(t0, 3'000));
}

TEST_F(TrackerTest, TheChatsActivityReachesTheirTerminals) {
  auto terminal = std::make_shared<BoundTerminal>();
  terminal->chat_id = "c1";
  table_->terminals.push_back(terminal);
  add_chat("c1");
  // The time is given in milliseconds. The tracker learns of it through the chat list it watches,
  // so the host must publish before the pass; the same goes for the deletion below.
  ASSERT_TRUE(host_->set_chat_activity("c1", 5'000, std::nullopt).value());
  host_->publish();
  pass(at(100));
  EXPECT_EQ(terminal->chat_activity, Timestamp::from_ms(5'000));

  ASSERT_TRUE(host_->delete_chat("c1").value());
  host_->publish();
  pass(at(101));
  EXPECT_EQ(terminal->chat_activity, std::nullopt);
}

// A real sessions engine, terminals service and workspace host on a test
// runtime, the tracker started the way the engine starts it.
class SpawnedTracker : public ::testing::Test {
 protected:
  // Sessions engine and tracker need executors to run on; both roles are given the same one here.
  // This happens before any test calls spawn.
  SpawnedTracker() { engine_->set_runtime(rt_.executor(), rt_.executor()); }
  std::shared_ptr<SessionActivity> spawn() { return SessionActivity::spawn(engine_, terminals_, host_); }

  // Members are destroyed from the bottom up: the services go before the runtime, and the
  // directory goes after the store opened in it. Keep that order when adding members.
  tavik::testing::TempDir dir_;
  tavik::testing::Runtime rt_{2};
  std::shared_ptr<store::DocsStore> store_ = store::DocsStore::open(dir_.path(), store::crdt_codec()).value();
  std::shared_ptr<WorkspaceHost> host_ =
      WorkspaceHost::open(store_, WorkspaceIdentity{"dev-1", "Laptop", "linux", "org", "user"}).value();
  std::shared_ptr<ChatDocs> docs_ =
      ChatDocs::create({.store = store_, .device_id = "dev-1", .workspace = host_}).value();
  std::shared_ptr<SessionsEngine> engine_ =
      SessionsEngine::create({.device_id = "dev-1", .chat_docs = docs_, .workspace = host_}).value();
  std::shared_ptr<Terminals> terminals_ = Terminals::create();
};

// Spawning again returns the running tracker instead of a second one. The zero timeouts make
// wait_ended a plain question, so the second one shows that shutdown has already finished the work
// when it returns.
TEST_F(SpawnedTracker, StartsOnceAndEndsAtShutdown) {
  auto tracker = spawn();
  ASSERT_TRUE(tracker);
  EXPECT_EQ(engine_->activity(), tracker);
  EXPECT_EQ(spawn(), tracker);
  EXPECT_FALSE(tracker->wait_ended(std::chrono::milliseconds(0)));
  tracker->shutdown();
  EXPECT_TRUE(tracker->wait_ended(std::chrono::milliseconds(0)));
  EXPECT_TRUE(tracker->watch().is_closed());
}

// Dropping the fixture's pointer must be enough to close the reports, so this holds only while the
// tracker does not keep the terminals service alive itself.
TEST_F(SpawnedTracker, EndsWhenTheTerminalsActivityCloses) {
  auto tracker = spawn();
  terminals_.reset();
  EXPECT_TRUE(tracker->wait_ended(std::chrono::seconds(10)));
  EXPECT_TRUE(tracker->watch().is_closed());
}

TEST_F(SpawnedTracker, EndsWhenTheSessionsEngineIsGone) {
  auto tracker = spawn();
  engine_.reset();
  // The next pass finds the engine gone.
  ASSERT_TRUE(host_->create_chat_hosted({.chat_id = "c1", .device_id = "dev-1"}));
  // Publishing changes the watched chat list, and that change is what brings about the next pass.
  host_->publish();
  EXPECT_TRUE(tracker->wait_ended(std::chrono::seconds(10)));
}

// Two clocks are at work: the tick comes every 10 ms of real time, while the rows are dated by a
// counter the test sets. The counter is atomic because passes run on the runtime's threads while
// the test stores to it.
TEST_F(SpawnedTracker, TheTickPassesWhileAProgramWorks) {
  async::WatchSender<std::vector<ChatTerminalActivity>> reports({report("c1", ProgramState::Working, at(10))});
  async::WatchSender<std::vector<proto::Session>> sessions({});
  auto clock = std::make_shared<std::atomic<std::int64_t>>(1'000'000);
  auto output = std::make_shared<Output>(std::vector<proto::Session>{});
  auto table = std::make_shared<TerminalTable>();
  Tracker tracker(Inputs{host_->watch_chats(), sessions.subscribe(), reports.subscribe()}, table, host_, output);
  auto running = SessionActivity::start([] { return std::optional<std::string>("dev-1"); }, std::move(tracker),
                                        rt_.executor(),
                                        Timing{std::chrono::milliseconds(10), [clock] {
                                                 return Timestamp::from_ms(clock->load());
                                               }});
  // The output starts empty, so one entry shows that the first pass has published. The chat has no
  // registry row, which does not keep it out of the list.
  ASSERT_TRUE(eventually([&] { return output->borrow()->size() == 1; }));
  EXPECT_EQ(output->borrow()->at(0).updated_at, Timestamp::from_ms(1'000'000));
  // No input changes: only the tick can pass again.
  clock->store(1'030'000);
  EXPECT_TRUE(eventually([&] { return output->borrow()->at(0).updated_at == Timestamp::from_ms(1'030'000); }));
  running->shutdown();
  EXPECT_TRUE(running->wait_ended(std::chrono::milliseconds(0)));
}

TEST_F(SpawnedTracker, EndsWhenTheWorkspaceHostIsGone) {
  async::WatchSender<std::vector<ChatTerminalActivity>> reports({});
  async::WatchSender<std::vector<proto::Session>> sessions({});
  auto output = std::make_shared<Output>(std::vector<proto::Session>{});
  // A host of its own, not the fixture's, which the chat docs and the sessions engine also hold.
  // This one has to die when the local pointer is dropped.
  auto host = WorkspaceHost::open(store_, WorkspaceIdentity{"dev-1", "Laptop", "linux", "org", "user"}).value();
  Tracker tracker(Inputs{host->watch_chats(), sessions.subscribe(), reports.subscribe()},
                  std::make_shared<TerminalTable>(), host, output);
  auto running = SessionActivity::start([] { return std::optional<std::string>("dev-1"); }, std::move(tracker),
                                        rt_.executor());
  // The tracker does not keep the host: once it is dropped, the next pass
  // ends the tracker.
  std::weak_ptr<WorkspaceHost> weak = host;
  host.reset();
  // Polled rather than checked once, since a pass that is under way may hold the host for a
  // moment.
  EXPECT_TRUE(eventually([&] { return weak.expired(); }));
  // The tracker notices the missing host only in a pass, and a change to one of its inputs starts
  // one.
  sessions.send({session("c1", at(1))});
  EXPECT_TRUE(running->wait_ended(std::chrono::seconds(10)));
}

// A pass over the changed chats alone must end where a pass over every chat
// ends: the same published list, the same rows recorded, the same tick.
// Two trackers follow one run table and one list of reports, each with a
// registry of its own; the run table tells one of them which rows changed.
TEST(TrackerOverChangedRows, EndsWhereAPassOverEveryChatEnds) {
  // Passes write to the registry and the output, so each tracker has a set of its own. With a
  // shared one, the second tracker would find the work of the first already done.
  struct Side {
    tavik::testing::TempDir dir;
    std::shared_ptr<store::DocsStore> store = store::DocsStore::open(dir.path(), store::crdt_codec()).value();
    std::shared_ptr<WorkspaceHost> host =
        WorkspaceHost::open(store, WorkspaceIdentity{"dev-1", "Laptop", "linux", "org", "user"}).value();
    std::shared_ptr<Output> output = std::make_shared<Output>(std::vector<proto::Session>{});
    std::vector<proto::Session> registry() {
      host->publish();
      return *host->watch_sessions().borrow();
    }
  };
  std::int64_t now_ms = 1'000'000;
  auto runs = std::make_shared<RunTable>("dev-1");
  // The run table dates its rows by the same variable that step hands to both passes, so times
  // move only when the test moves them.
  runs->set_clock([&] { return Timestamp::from_ms(now_ms); });
  async::WatchSender<std::vector<ChatTerminalActivity>> reports({});
  auto terminals = std::make_shared<TerminalTable>();
  Side told;
  Side untold;
  // Given to one tracker only; the other has no such function and reads the whole watched list.
  // The lambda holds the run table by shared pointer, so the table lives as long as the tracker
  // that asks it.
  SessionsSince since = [runs](auto& rows, std::uint64_t& seen, const auto& f) {
    runs->read_sessions_since(rows, seen, f);
  };
  Tracker fast(Inputs{told.host->watch_chats(), runs->watch_sessions(), reports.subscribe(), since}, terminals,
               told.host, told.output);
  Tracker whole(Inputs{untold.host->watch_chats(), runs->watch_sessions(), reports.subscribe()}, terminals,
                untold.host, untold.output);

  const auto add_chat = [&](const std::string& id) {
    // Both registries must know the same chats, or the recorded rows would differ for a reason
    // that has nothing to do with how changes are read.
    for (Side* side : {&told, &untold}) {
      ASSERT_TRUE(side->host->create_chat_hosted({.chat_id = id, .device_id = "dev-1"}));
      side->host->publish();
    }
  };
  // The order in which a pass records rows is left open, so both lists are sorted before they are
  // compared. The published lists are compared as they are: their order must agree.
  const auto by_chat = [](std::vector<proto::Session> rows) {
    std::ranges::stable_sort(rows, {}, &proto::Session::chat_id);
    return rows;
  };
  // Both trackers pass at the same time over the same inputs. The fast one sees just what changed
  // since its previous pass, so a mistake in one step can also show up in later ones.
  const auto step = [&](const std::string& what) {
    auto a = fast.pass("dev-1", Timestamp::from_ms(now_ms));
    auto b = whole.pass("dev-1", Timestamp::from_ms(now_ms));
    ASSERT_TRUE(a && b) << what;
    // Compared as JSON, so that a difference reads.
    EXPECT_EQ(json::to_text(*told.output->borrow()), json::to_text(*untold.output->borrow())) << what;
    EXPECT_EQ(json::to_text(by_chat(a->recorded)), json::to_text(by_chat(b->recorded))) << what;
    EXPECT_EQ(a->tick, b->tick) << what;
    EXPECT_EQ(json::to_text(told.registry()), json::to_text(untold.registry())) << what;
  };
  using proto::SessionStatus;

  for (int i = 0; i < 10; ++i)
    if (i != 7) add_chat("c" + std::to_string(i));  // c7 has no registry row yet
  runs->set_status_with_completion("c2", SessionStatus::Working, true);
  step("the first pass");

  for (const char* chat : {"c1", "c3", "c7"}) runs->set_status_with_completion(chat, SessionStatus::Working, true);
  step("three rows change, one without a registry row");
  // Equal lists could be equally wrong, so the count is checked by itself: c1, c2, c3 and c7, the
  // last published without a registry row.
  EXPECT_EQ(told.output->borrow()->size(), 4u);

  reports.send({report("c3", ProgramState::Working, at(10)), report("c8", ProgramState::Done, at(20))});
  step("reports come, one for a chat without a session");
  now_ms += 5'000;
  step("the tick, within the heartbeat");
  // Together with the 5 s before, 30 s have passed since c3 was recorded with its working program,
  // so its row is due although no input changed.
  now_ms += 25'000;
  step("the heartbeat");

  runs->set_status_with_completion("c1", SessionStatus::Idle, false, "turn-1", proto::DoneStatus::Completed);
  // Leaves out c3 and repeats c8 unchanged. The session of c3 remains, so its row stays in the
  // list and only loses its terminal activity.
  reports.send({report("c8", ProgramState::Done, at(20))});
  step("a turn ends and a report goes");
  // The run table reports no change for c7 here. The fast tracker has to remember by itself that
  // the row is still to be recorded.
  add_chat("c7");
  step("the row that was missing exists");
  reports.send({});
  step("the last report goes: its chat drops out");

  // Since 7 and 10 share no factor, i * 7 % 10 visits all ten chats in each ten turns: 0, 7, 4, 1,
  // 8, 5, 2, 9, 6, 3. A step follows every fourth change, so a pass usually finds several changes
  // at once; the last step in the loop is at 36, and changes 37 to 39 are left for the one after
  // it.
  for (int i = 0; i < 40; ++i) {
    ++now_ms;
    const std::string chat = "c" + std::to_string(i * 7 % 10);
    if (i % 3 == 0)
      runs->set_running_subagents(chat, static_cast<std::uint64_t>(i));
    else
      runs->set_status_with_completion(chat, i % 2 ? SessionStatus::Working : SessionStatus::Idle, false);
    if (i % 4 == 0) step("change " + std::to_string(i));
  }
  step("after the changes");
  // Rows vanish here without being changed one by one, so the fast tracker must also learn of
  // removals. No reports are left to keep other chats in the list, and c2 alone remains.
  runs->replace_sessions({*runs->session("c2")});
  step("every row replaced");
  EXPECT_EQ(told.output->borrow()->size(), 1u);
}

TEST(SessionActivityEngine, TheAssembledEngineRecordsItsRowsThroughTheTracker) {
  testing::MethodFixture engine;
  const auto& services = engine.services();
  ASSERT_TRUE(services.session_activity);
  EXPECT_EQ(services.sessions->activity(), services.session_activity);
  // The engine started its tracker while it was put together, so this call finds it and starts
  // nothing.
  EXPECT_EQ(SessionActivity::spawn(services.sessions, services.terminals, services.workspace),
            services.session_activity);

  ASSERT_TRUE(services.workspace->create_chat_hosted({.chat_id = "c1", .device_id = services.device_id}));
  services.sessions->runs().set_status_with_completion("c1", SessionStatus::Working, true);
  // Reads the watch without asking the host to publish, unlike the helpers above: here the
  // engine's own work must bring the row this far, which is why the caller polls.
  auto registry_status = [&]() -> std::optional<SessionStatus> {
    for (const auto& row : *services.workspace->watch_sessions().borrow())
      if (row.chat_id == "c1") return row.status;
    return std::nullopt;
  };
  EXPECT_TRUE(eventually([&] { return registry_status() == SessionStatus::Working; }));
  auto watched = services.sessions->watch_activity();
  EXPECT_TRUE(eventually([&] {
    auto list = watched.borrow();
    return list->size() == 1 && list->at(0).chat_id == "c1";
  }));
}

}  // namespace
}  // namespace tavik::engine::session_activity
