// The sessions engine's own answers: its wiring slots, the queries the
// document host and the RPC layer ask, and the person's reach into a run
// (viewers, answers, injected events, shown commands, stops).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/harness/registry.hpp"
#include "engine/sessions/sessions.hpp"
#include "engine/sessions_fixture.hpp"
#include "harness/mock/mock_harness.hpp"

namespace tavik::engine {
namespace {

using proto::SessionStatus;

// Builds a sessions engine over a registry holding the mock harness, and lets a test put run
// records into its table by hand instead of starting an agent. The tests set up state through
// add_run, busy and the run's own shared fields, then check what the engine answers from it. A run
// record and a session status are set separately: add_run alone gives a parked run, and busy puts
// a turn in flight. Events the engine pushes to a run come out of the receiver add_run returns.
struct Engine {
  static std::shared_ptr<HarnessRegistry> mock_registry() {
    auto registry = std::make_shared<HarnessRegistry>();
    registry->register_harness(harness::mock::make_mock_harness());
    return registry;
  }

  // Declared before built, whose initializer hands this same registry to the engine.
  std::shared_ptr<HarnessRegistry> registry = mock_registry();
  TestSessions built{{.device_id = "dev", .harnesses = registry}};
  std::shared_ptr<SessionsEngine> sessions = built.engine;

  // A run record for the chat with its channels; the receiving end of the
  // event queue is kept so the test can read what was pushed.
  async::Receiver<proto::AgentEvent> add_run(const std::string& chat, std::string run_id = "r1") {
    // Unbounded, so a push is not refused for want of room while the test has yet to read.
    auto events = async::make_channel<proto::AgentEvent>(async::kUnbounded);
    RunHandle run;
    run.run_id = std::move(run_id);
    run.harness = registry->resolve(proto::HarnessId::Mock).value();
    run.harness_id = proto::HarnessId::Mock;
    run.event_tx = std::move(events.first);
    // With these three capabilities on, a "no" from the engine in the tests below comes from the
    // run's state and not from what its harness can do.
    run.steerable = true;
    run.stops_turn_in_place = true;
    run.steer_stops_tool = true;
    sessions->runs().insert(chat, std::move(run));
    // A test that ignores the result destroys the receiving end at once, so a test that checks
    // pushed events has to hold on to it.
    return std::move(events.second);
  }
  // Touches only the status, so it also works for a chat that has no run record, as in the
  // shown-command tests.
  void busy(const std::string& chat) {
    sessions->runs().set_status_with_completion(chat, SessionStatus::Working, true);
  }
  // A missing session row reads as no tasks, so an empty list does not prove that the row exists.
  std::vector<proto::BackgroundTask> tasks(std::string_view chat) {
    auto row = sessions->session_status(chat);
    return row ? row->background_tasks : std::vector<proto::BackgroundTask>{};
  }
};

TEST(SessionsEngine, KeepsWhatItWasBuiltWithAndTakesTheLateFactsAsTheyCome) {
  // Without chat documents, create returns an error value instead of an engine.
  auto unbuilt = SessionsEngine::create(SessionsDeps{.device_id = "dev"});
  ASSERT_FALSE(unbuilt);
  EXPECT_EQ(unbuilt.error().display(), "the sessions engine needs the chat documents");

  Engine e;
  auto& s = *e.sessions;
  // With no scratch_root given, the folder comes from HOME, which must be set for this test.
  EXPECT_EQ(s.scratch_root(), std::filesystem::path(std::getenv("HOME")) / ".vessik" / "scratch");
  TestSessions rooted({.device_id = "dev", .scratch_root = "/tmp/a"});
  EXPECT_EQ(rooted.engine->scratch_root(), "/tmp/a");

  s.set_ipc_token_file("/tmp/one");
  // The later path replaces the earlier one.
  s.set_ipc_token_file("/tmp/two");
  EXPECT_EQ(s.ipc_token_file(), std::filesystem::path("/tmp/two"));

  // The chat's document is the one the chat documents hold open.
  auto handle = s.doc_handle("c1");
  ASSERT_TRUE(handle) << handle.error().display();
  EXPECT_EQ(*handle, e.built.docs->open_local("c1").value());
  EXPECT_FALSE(s.doc_handle(""));
}

TEST(SessionsEngine, ViewersCountAndRememberWhenTheLastOneLeft) {
  Engine e;
  auto& s = *e.sessions;
  const auto before = s.viewer_changes().version();
  // Held in optionals so that reset can end each viewer at a chosen moment; destroying a Viewer is
  // what lowers the count.
  std::optional<Viewer> a(s.retain_viewer("c1"));
  std::optional<Viewer> b(s.retain_viewer("c1"));
  a.reset();
  EXPECT_EQ(s.viewer_count("c1"), 1u);
  EXPECT_FALSE(s.viewers()->entry("c1")->released_at);
  b.reset();
  EXPECT_EQ(s.viewer_count("c1"), 0u);
  const auto released = s.viewers()->entry("c1")->released_at;
  ASSERT_TRUE(released);
  Viewer again = s.retain_viewer("c1");
  EXPECT_EQ(s.viewer_count("c1"), 1u);
  // A returning viewer does not clear the time of the last departure, so a set released_at does
  // not mean that nobody is viewing; the count tells that.
  EXPECT_EQ(s.viewers()->entry("c1")->released_at, released);
  EXPECT_TRUE(s.viewed("c1"));
  // Each retain and each release moves the version by one: two retains, two releases and the last
  // retain make five.
  EXPECT_EQ(s.viewer_changes().version(), before + 5);
}

TEST(SessionsEngine, AnAnswerReachesItsQuestionOnceAndIsAnnouncedToTheRun) {
  Engine e;
  auto& s = *e.sessions;
  auto events = e.add_run("c1");
  // run is a local copy, but pending_inputs is a pointer shared with the table's record, so
  // questions added here are the ones respond_input finds.
  auto run = s.runs().run("c1").value();
  auto slot = async::make_slot<std::vector<proto::UserInputAnswer>>();
  run.pending_inputs->value.emplace("q1", std::move(slot.first));
  // q2 stays listed as pending although its receiving end is destroyed just below.
  auto gone = async::make_slot<std::vector<proto::UserInputAnswer>>();
  run.pending_inputs->value.emplace("q2", std::move(gone.first));
  { auto dropped = std::move(gone.second); }

  const std::vector<proto::UserInputAnswer> answers{proto::UserInputAnswer{}};
  EXPECT_TRUE(s.respond_input("c1", "q1", answers));
  EXPECT_FALSE(s.respond_input("c1", "q1", answers));  // answered already: nothing more is pushed
  EXPECT_TRUE(s.respond_input("c1", "q2", answers));   // its asker is gone, the run still learns of it
  EXPECT_FALSE(s.respond_input("other", "q1", answers));

  std::vector<std::string> resolved;
  // The run still holds the sending end, so a receive on an empty queue would block; ready() ends
  // the loop first.
  while (events.ready()) {
    auto event = events.blocking_recv().value();
    resolved.push_back(std::get<proto::AgentEvent::InputResolved>(event.value).request_id);
  }
  // q1 appears once although it was answered twice, and the call for the chat "other" pushed
  // nothing here.
  EXPECT_EQ(resolved, (std::vector<std::string>{"q1", "q2"}));
}

// An event from outside the agent reaches a run only inside a turn (between
// turns the run shows nothing new) and only while its driver reads them.
TEST(SessionsEngine, InjectedEventsNeedALiveTurnAndAnOpenQueue) {
  Engine e;
  auto& s = *e.sessions;
  proto::AgentEvent event{proto::AgentEvent::InputResolved{.request_id = "x"}};
  EXPECT_FALSE(s.inject_event("c1", event));
  auto events = e.add_run("c1");
  EXPECT_FALSE(s.has_live_turn("c1"));
  // The run exists and its queue is open, so the missing turn is the only ground for refusal.
  EXPECT_FALSE(s.inject_event("c1", event));
  s.runs().run("c1").value().turn_started();
  EXPECT_TRUE(s.has_live_turn("c1"));
  EXPECT_TRUE(s.inject_event("c1", event));
  // The turn stays live, so the refusal that follows comes from the closed queue alone.
  events.close();  // the driver ended
  EXPECT_FALSE(s.inject_event("c1", event));
}

// A shown command is told apart by its id together with its qualifier. All three tasks carry
// "cmd", but t1 and t2 have qualifier "q" and t3 has none, so hiding t2 takes t1 with it and
// leaves t3.
TEST(SessionsEngine, HidingACommandRemovesEveryTaskOfThatCommand) {
  Engine e;
  auto& s = *e.sessions;
  e.busy("c1");
  s.show_command("c1", CommandTask{.command_id = "cmd", .task_id = "t1", .command = "make", .qualifier = "q"});
  s.show_command("c1", CommandTask{.command_id = "cmd", .task_id = "t2", .command = "make", .qualifier = "q"});
  s.show_command("c1", CommandTask{.command_id = "cmd", .task_id = "t3", .command = "make"});
  EXPECT_EQ(e.tasks("c1").size(), 3u);
  EXPECT_EQ(s.shown_commands_on("c1", "q"), 2u);
  EXPECT_EQ(s.shown_commands_on("c1", std::nullopt), 1u);

  // An unknown task id removes nothing.
  s.hide_command("c1", "nope");
  EXPECT_EQ(e.tasks("c1").size(), 3u);
  s.hide_command("c1", "t2");
  ASSERT_EQ(e.tasks("c1").size(), 1u);
  EXPECT_EQ(e.tasks("c1")[0].id, "t3");
  EXPECT_EQ(s.shown_commands_on("c1", "q"), 0u);
}

// The commands a chat shows are kept while they run, whatever their device.
TEST(SessionsEngine, ShownCommandsAreKeptWhileTheyRun) {
  Engine e;
  auto& s = *e.sessions;
  e.busy("c1");
  s.show_command("c1", CommandTask{.command_id = "cmd-a", .task_id = "a@d", .command = "make"});
  s.show_command("c1", CommandTask{.command_id = "cmd-b", .task_id = "b@d", .command = "serve", .qualifier = "q"});
  s.show_command("c1", CommandTask{.command_id = "cmd-c", .task_id = "c@d", .command = "watch"});
  // The list holds command ids, not task ids, and one that is not shown, like cmd-z, is ignored.
  s.keep_shown_commands("c1", {"cmd-a", "cmd-b", "cmd-c", "cmd-z"});
  EXPECT_EQ(e.tasks("c1").size(), 3u);
  // Of the three shown, only cmd-b is listed, so cmd-a and cmd-c go, and the count without a
  // qualifier drops from two to zero.
  s.keep_shown_commands("c1", {"cmd-b", "cmd-z"});
  ASSERT_EQ(e.tasks("c1").size(), 1u);
  EXPECT_EQ(e.tasks("c1")[0].id, "b@d");
  EXPECT_EQ(s.shown_commands_on("c1", std::nullopt), 0u);
  s.keep_shown_commands("c1", {});
  EXPECT_TRUE(e.tasks("c1").empty());
  EXPECT_EQ(s.shown_commands_on("c1", "q"), 0u);
  // A chat with nothing shown must be accepted too; the call only has to return.
  s.keep_shown_commands("c-unknown", {});
}

TEST(SessionsEngine, CancelledMessagesAreTakenOnce) {
  Engine e;
  auto& s = *e.sessions;
  s.cancel_sent_messages("c1", {});
  EXPECT_FALSE(s.take_cancelled("c1", "m1"));
  s.cancel_sent_messages("c1", {"m1", "m2"});
  // Taking a mark uses it up, so the second take of m1 fails, while m2 keeps its own mark.
  EXPECT_TRUE(s.take_cancelled("c1", "m1"));
  EXPECT_FALSE(s.take_cancelled("c1", "m1"));
  EXPECT_TRUE(s.take_cancelled("c1", "m2"));
}

TEST(SessionsEngine, AUserStopClearsTheLiveTurnMark) {
  Engine e;
  auto& s = *e.sessions;
  s.note_user_stop("c1");  // no run: only counted
  EXPECT_EQ(s.runs().user_stop_count("c1"), 1u);
  e.add_run("c1");
  s.runs().run("c1")->turn_started();
  s.note_user_stop("c1");
  // The count belongs to the chat and not to a run: the stop noted before add_run is still in it,
  // so this one makes two.
  EXPECT_EQ(s.runs().user_stop_count("c1"), 2u);
  EXPECT_FALSE(s.runs().run("c1")->live_turn->load());
}

TEST(SessionsEngine, QueriesAnswerFromTheCurrentTables) {
  Engine e;
  auto& s = *e.sessions;
  EXPECT_FALSE(s.any_active());
  EXPECT_FALSE(s.turn_in_flight("c1"));
  EXPECT_FALSE(s.live_harness("c1"));
  e.add_run("a");
  e.add_run("b", "rb");
  EXPECT_TRUE(s.is_live("b", "rb"));
  // r1 is a live run, but it belongs to chat "a"; the chat and the run id must match together.
  EXPECT_FALSE(s.is_live("b", "r1"));
  // A parked run: the record exists but no turn is in flight.
  EXPECT_FALSE(s.live_harness("b"));
  EXPECT_FALSE(s.turn_started_ms("b"));
  e.busy("b");
  EXPECT_EQ(s.live_harness("b"), proto::HarnessId::Mock);
  EXPECT_TRUE(s.turn_started_ms("b"));
  // Two run records exist, but only "b" has a turn in flight, so one is active.
  EXPECT_EQ(s.active_count(), 1u);
  // An open background command counts as work even between turns, which is how the parked "a" gets
  // into the list beside "b".
  s.runs().run("a")->turn_control.open_background_commands() = 1;
  s.runs().run("b")->turn_control.open_background_commands() = 1;
  EXPECT_EQ(s.chats_with_work(), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(s.live_run_steerable("b"));
  // The run is still steerable by capability and its turn is still in flight; the stop request
  // alone turns the answer to no.
  s.runs().run("b")->stop_requested->store(true);
  EXPECT_FALSE(s.live_run_steerable("b"));
}

TEST(SessionsEngine, ASteerStopsAToolOnlyWithNoQuestionPending) {
  Engine e;
  auto& s = *e.sessions;
  e.add_run("c1");
  e.busy("c1");
  EXPECT_FALSE(s.steer_stops_tool("c1"));  // no tool runs
  s.runs().run("c1")->tools_running->started("call-1");
  EXPECT_TRUE(s.steer_stops_tool("c1"));
  // slot lives to the end of the test, so its receiving end is still there and the question has an
  // asker.
  auto slot = async::make_slot<std::vector<proto::UserInputAnswer>>();
  s.runs().run("c1")->pending_inputs->value.emplace("q", std::move(slot.first));
  // The tool is still running, so the pending question alone changes the answer.
  EXPECT_FALSE(s.steer_stops_tool("c1"));
}

TEST(SessionsEngine, AMessageDefersToTheTurnEndByHarnessAndRuntime) {
  Engine e;
  auto& s = *e.sessions;
  proto::RunRequest request;
  EXPECT_FALSE(s.defers_to_turn_end("c1", std::nullopt, request));  // no turn in flight
  e.add_run("c1");
  e.busy("c1");
  EXPECT_FALSE(s.defers_to_turn_end("c1", proto::HarnessId::Codex, request));  // another harness
  // The expected value is worked out from the mock's descriptor, so the test holds whichever
  // steering mode the mock declares: a message waits if the harness takes no steering or takes it
  // only at a turn boundary.
  const bool by_descriptor = [&] {
    for (const auto& d : e.registry->descriptors())
      if (d.harness.id == proto::HarnessId::Mock)
        return !d.harness.supports_steering || d.harness.steering_mode == proto::SteeringMode::TurnBoundary;
    return true;
  }();
  // With no harness named, the harness of the running turn decides.
  EXPECT_EQ(s.defers_to_turn_end("c1", std::nullopt, request), by_descriptor);
}

}  // namespace
}  // namespace tavik::engine
