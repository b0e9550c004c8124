// Session commands executed by the hosting engine with the mock agent:
// each command once, also when an engine stopped between taking a command
// and writing its outcome (the same data directory opened again), with the
// status and resolution the person sees.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.hpp"
#include "base/hash.hpp"
#include "engine/core/profile.hpp"
#include "engine/doc_host/command_drain.hpp"
#include "engine/doc_host/doc_host.hpp"
#include "engine/harness/registry.hpp"
#include "engine/method_fixture.hpp"
#include "engine/sessions/sessions.hpp"
#include "store/chat_persistence.hpp"
#include "store/crdt_codec.hpp"
#include "store/docs_store.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tavik::engine {
namespace {

using doc::SessionCommandEntry;
using doc::SessionCommandPayload;
using doc::SessionCommandStatus;
using tavik::testing::eventually;
using tavik::testing::LogCapture;
using tavik::testing::ScopedEnv;
using testing::MethodFixture;

constexpr std::int64_t kHour = 3'600'000;

// The lock taken on the engine's runtime and held by the test until reset.
Task<std::optional<AsyncMutex::Guard>> take(AsyncMutex& lock) {
  auto guard = co_await lock.lock();
  co_return std::optional<AsyncMutex::Guard>(std::move(guard));
}

std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

SessionCommandPayload interrupt() { return {SessionCommandPayload::Interrupt{}}; }
SessionCommandPayload steer(std::string prompt, std::optional<std::string> message_id = std::nullopt) {
  return {SessionCommandPayload::Steer{std::move(prompt), std::move(message_id)}};
}
SessionCommandPayload answers(std::string request_id, std::vector<proto::UserInputAnswer> given) {
  return {SessionCommandPayload::RespondInput{std::move(request_id), std::move(given)}};
}

// An engine on a data directory of its own, or on one an earlier engine left.
class CommandDrain : public ::testing::Test {
 protected:
  void create_chat(MethodFixture& on, std::string_view id, std::optional<std::string> device = std::nullopt) {
    const std::string params = R"({"op":"createChat","chatId":")" + std::string(id) + R"(","deviceId":")" +
                               device.value_or(on.services().device_id) + R"(","cwd":")" + cwd.path().string() +
                               R"(","config":{"harness":"mock","sandbox":"read-only"}})";
    ASSERT_EQ(on.call("Mutate", params), R"({"ok":true})") << params;
  }
  void create_chat(std::string_view id, std::optional<std::string> device = std::nullopt) {
    create_chat(engine(), id, std::move(device));
  }

  SessionCommandPayload run(std::string prompt, std::string message_id,
                            proto::HarnessId harness = proto::HarnessId::Mock) const {
    proto::RunRequest request;
    request.prompt = std::move(prompt);
    request.harness = harness;
    request.cwd = cwd.path().string();
    return {SessionCommandPayload::Run{std::move(request), std::move(message_id)}};
  }

  MethodFixture& engine() { return *engines.back(); }
  DocHost& host() { return *engine().services().doc_host; }
  SessionsEngine& sessions() { return *engine().services().sessions; }
  store::DocsStore& store() { return *host().chat_docs()->store(); }

  std::shared_ptr<ChatDocHandle> open(std::string_view chat) {
    auto& rt = engine().runtime();
    auto handle = rt.block_on(rt.on_blocking([&] { return host().chat_docs()->open_local(chat); }));
    EXPECT_TRUE(handle) << handle.error().display();
    return handle ? *handle : nullptr;
  }
  // Queued as the person's engine queues it.
  std::string queue(std::string_view chat, SessionCommandPayload payload) {
    open(chat);  // on the engine's runtime, so the chat's tasks start there
    auto id = host().queue_command(chat, std::move(payload));
    EXPECT_TRUE(id) << id.error().display();
    return id ? *id : std::string();
  }
  // Written as given (another device's command, or an old one).
  void put(std::string_view chat, const SessionCommandEntry& entry) {
    ASSERT_TRUE(open(chat)->doc()->queue_command(entry));
  }
  static SessionCommandEntry entry(std::string id, SessionCommandPayload payload, std::int64_t issued_at) {
    SessionCommandEntry e;
    e.id = std::move(id);
    e.payload = std::move(payload);
    e.issued_by = "dev-other";
    e.issued_at = issued_at;
    e.expires_at = issued_at + doc::kCommandLifetimeMs;
    return e;
  }
  // The chat's stored document as another device left it, before this
  // engine opens it.
  void seed(std::string_view chat, const std::vector<doc::SessionMessageEntry>& entries,
            const std::vector<SessionCommandEntry>& commands) {
    auto seeded = doc::SessionDoc::init(chat);
    ASSERT_TRUE(seeded);
    for (const auto& e : entries) ASSERT_TRUE((*seeded)->push_message(e));
    for (const auto& c : commands) ASSERT_TRUE((*seeded)->queue_command(c));
    auto bytes = (*seeded)->export_snapshot();
    ASSERT_TRUE(bytes);
    ASSERT_TRUE(store().save_base_snapshot(chat, *bytes, 0, store::kChatBaseEpoch));
  }
  static doc::SessionMessageEntry said(std::string id, std::int64_t at) {
    doc::SessionMessageEntry e;
    e.id = std::move(id);
    e.role = doc::MessageRole::User;
    e.parts.push_back(doc::MessagePart{doc::MessagePart::Text{.id = "t0", .text = "earlier"}});
    e.created_at = at;
    e.device_id = "dev-other";
    e.status = doc::MessageStatus::Complete;
    return e;
  }
  // Drains of this engine run on their own too; this one may find the
  // command taken by another.
  void drain(std::string_view chat, bool control_only = false) {
    auto handle = open(chat);
    engine().runtime().block_on(host().drain_command_kind(handle, control_only));
  }
  std::optional<SessionCommandEntry> command(std::string_view chat, std::string_view id) {
    for (auto& c : open(chat)->doc()->read_commands())
      if (c.id == id) return c;
    return std::nullopt;
  }
  // Status and resolution as the person sees them: "applied", "rejected:
  // no pending input request".
  std::string outcome(std::string_view chat, std::string_view id) {
    auto c = command(chat, id);
    if (!c) return "missing";
    std::string out(json::name_of(c->status));
    if (c->resolution) out += ": " + *c->resolution;
    return out;
  }
  bool resolved(std::string_view chat, std::string_view id) {
    auto c = command(chat, id);
    return c && c->status != SessionCommandStatus::Pending;
  }
  // The outcome once some drain has written one: this one (an interrupt or
  // answer with a drain that leaves the others), or one of the engine's own.
  std::string settled(std::string_view chat, std::string_view id) {
    if (auto c = command(chat, id)) drain(chat, command_drain::is_control(*c));
    EXPECT_TRUE(eventually([&] { return resolved(chat, id); })) << id;
    return outcome(chat, id);
  }
  std::optional<doc::SessionMessageEntry> message(std::string_view chat, std::string_view id) {
    for (auto& e : open(chat)->doc()->read_entries())
      if (e.id == id) return e;
    return std::nullopt;
  }
  static std::string text_of(const doc::SessionMessageEntry& e) {
    const auto* t = e.parts.empty() ? nullptr : std::get_if<doc::MessagePart::Text>(&e.parts[0].value);
    return t ? t->text : std::string();
  }
  // The question a turn of the chat asks, once it shows in the transcript.
  std::optional<doc::MessagePart::Input> question_in(std::string_view chat) {
    std::optional<doc::MessagePart::Input> asked;
    for (const auto& e : open(chat)->doc()->read_entries())
      for (const auto& p : e.parts)
        if (const auto* input = p.get_if<doc::MessagePart::Input>()) asked = *input;
    return asked;
  }
  // A turn started in the chat that asks the person (the mock's question
  // script), and its question once asked.
  std::optional<doc::MessagePart::Input> asking(std::string_view chat) {
    queue(chat, run("plan the work", "m1"));
    std::optional<doc::MessagePart::Input> asked;
    EXPECT_TRUE(eventually([&] { return (asked = question_in(chat)).has_value(); }));
    return asked;
  }
  // What the agent wrote in the chat's transcript.
  std::string agent_text(std::string_view chat) {
    std::string text;
    for (const auto& e : open(chat)->doc()->read_entries())
      if (e.role == doc::MessageRole::Assistant)
        for (const auto& p : e.parts)
          if (const auto* t = p.get_if<doc::MessagePart::Text>()) text += t->text;
    return text;
  }
  std::vector<std::string> queued_ids(std::string_view chat) {
    std::vector<std::string> ids;
    for (const auto& m : open(chat)->doc()->read_queue()) ids.push_back(m.id);
    return ids;
  }
  // An engine on `data` (a new directory when none).
  MethodFixture& start_engine(std::optional<std::filesystem::path> data = std::nullopt) {
    engines.push_back(std::make_unique<MethodFixture>(std::move(data)));
    return engine();
  }
  // Ends the newest engine; what it stored stays in its data directory.
  void stop_engine() {
    auto& rt = engine().runtime();
    ASSERT_TRUE(rt.block_on(rt.on_blocking([&] { return host().chat_docs()->flush_all(); })));
    engines.pop_back();
  }

  tavik::testing::TempDir cwd;
  tavik::testing::TempDir data;
  std::vector<std::unique_ptr<MethodFixture>> engines;
};

// An engine that took a command (the ledger holds it) and stopped before it
// wrote the outcome leaves it pending. The next engine rejects it once,
// without running it, and says why; later drains and engines leave it be.
TEST_F(CommandDrain, ACommandTakenByAnEngineThatStoppedIsRejectedOnceAfterTheRestart) {
  start_engine(data.path());
  // Nothing runs here but what the test does.
  host().quiesce();
  create_chat("c1");
  const std::string taken = queue("c1", run("build it", "m-taken"));
  const std::string waiting = queue("c1", run("and then this", "m-waiting"));
  const auto profile = EngineProfile::local(data.path());
  ASSERT_TRUE(profile);
  stop_engine();
  {
    // The engine took the command and stopped before it wrote the outcome.
    auto ledger = store::DocsStore::open(profile->profile_dir, store::crdt_codec());
    ASSERT_TRUE(ledger) << ledger.error().display();
    ASSERT_TRUE((*ledger)->mark_processed(taken));
  }

  LogCapture logs;
  start_engine(data.path());
  drain("c1");
  EXPECT_EQ(settled("c1", taken), "rejected: interrupted before completion \u2014 retry to send again");
  EXPECT_FALSE(message("c1", "m-taken"));
  // The command after it was never taken: it runs as usual.
  EXPECT_EQ(settled("c1", waiting), "applied");
  ASSERT_TRUE(message("c1", "m-waiting"));
  EXPECT_EQ(text_of(*message("c1", "m-waiting")), "and then this");
  EXPECT_EQ(sessions().last_request("c1")->prompt, "and then this");

  drain("c1");
  stop_engine();
  start_engine(data.path());
  drain("c1");
  EXPECT_EQ(outcome("c1", taken), "rejected: interrupted before completion \u2014 retry to send again");
  EXPECT_EQ(logs.with_message("command consumed but never resolved (crash mid-execute?); rejecting").size(), 1u);
  EXPECT_FALSE(message("c1", "m-taken"));
}

// A command that one drain is executing is neither executed again nor taken
// for a crashed one by another drain of the same engine.
TEST_F(CommandDrain, ACommandInExecutionIsLeftToTheDrainThatClaimedIt) {
  start_engine();
  create_chat("c1");
  auto handle = open("c1");
  // The Stop waits for the chat's drain lock, held here.
  auto& rt = engine().runtime();
  std::optional<AsyncMutex::Guard> held = rt.block_on(take(handle->drain_lock()));
  host().quiesce();  // only this test's drains run commands
  const std::string stop = queue("c1", interrupt());
  std::thread first([&] { rt.block_on(host().drain_command_kind(handle, true)); });
  ASSERT_TRUE(eventually([&] { return store().is_processed(stop).value_or(false); }));

  drain("c1", true);
  EXPECT_EQ(outcome("c1", stop), "pending");
  held.reset();
  first.join();
  EXPECT_EQ(settled("c1", stop), "applied");
}

// What the drain writes without executing, for commands another device
// left in a chat's document: an old command expires, an interrupt followed
// by a later one or aimed at an earlier turn is superseded. None of them
// starts or stops anything.
TEST_F(CommandDrain, OldAndOvertakenCommandsAreResolvedWithoutRunning) {
  start_engine();
  create_chat("c1");
  create_chat("c2");
  const std::int64_t now = wall_ms();
  seed("c1", {}, {entry("stop-early", interrupt(), now - 3000), entry("stop-later", interrupt(), now - 2000)});
  auto aimed = entry("stop-aimed", interrupt(), now - 1000);
  aimed.based_on = doc::CommandBasedOn{"turn-1", std::nullopt};
  seed("c2", {said("turn-1", now - 2 * kHour), said("turn-2", now - kHour)},
       {entry("run-old", run("too late", "m-old"), now - 25 * kHour), aimed});
  // Aimed at a turn the agent has written on since, with no new message of
  // the person's: that turn is still the one to stop.
  create_chat("c3");
  auto answered = said("reply-1", now - kHour);
  answered.role = doc::MessageRole::Assistant;
  auto aimed_here = entry("stop-written-past", interrupt(), now - 1000);
  aimed_here.based_on = doc::CommandBasedOn{"turn-1", std::nullopt};
  seed("c3", {said("turn-1", now - 2 * kHour), answered}, {aimed_here});

  EXPECT_EQ(settled("c1", "stop-early"), "superseded");
  EXPECT_EQ(settled("c1", "stop-later"), "applied");
  EXPECT_EQ(settled("c2", "run-old"), "expired");
  EXPECT_EQ(settled("c2", "stop-aimed"), "superseded");
  EXPECT_EQ(settled("c3", "stop-written-past"), "applied");
  EXPECT_FALSE(message("c2", "m-old"));
  EXPECT_FALSE(sessions().last_request("c2"));
  EXPECT_EQ(sessions().runs().user_stop_count("c1"), 0u);
  EXPECT_EQ(sessions().runs().user_stop_count("c2"), 0u);
}

// A run command whose upload is still on its way waits, and so does what
// comes after it; the commit of the upload lets both run. One whose upload has not come 15 minutes after it was issued is
// rejected.
TEST_F(CommandDrain, CommandsWaitForTheirUploads) {
  LogCapture logs;
  start_engine();
  create_chat("c1");
  create_chat("c2");
  const std::string ref = "pending://3f2a9c71-aa/pic.png";
  auto with_upload = [&](std::string prompt, std::string message_id) {
    auto payload = run(std::move(prompt), std::move(message_id));
    std::get<SessionCommandPayload::Run>(payload.value).request.attachments = {ref};
    return payload;
  };
  seed("c2", {}, {entry("run-late", with_upload("too late", "m-late"), wall_ms() - 16 * 60'000)});
  EXPECT_EQ(settled("c2", "run-late"), "rejected: attachments never arrived");
  EXPECT_EQ(logs.with_message("command rejected: attachments never arrived").size(), 1u);
  EXPECT_FALSE(message("c2", "m-late"));

  const std::string waiting = queue("c1", with_upload("look", "m1"));
  const std::string after = queue("c1", run("and then", "m2"));
  drain("c1");
  EXPECT_EQ(outcome("c1", waiting), "pending");
  EXPECT_EQ(outcome("c1", after), "pending");
  EXPECT_TRUE(host().attachment_wait_running("c1"));
  const auto deferred = logs.with_message("command deferred: attachment bytes in transit");
  ASSERT_FALSE(deferred.empty());
  EXPECT_EQ(deferred[0].field("missing"), "[\"" + ref + "\"]");

  ASSERT_EQ(engine().call("UploadChunk", R"({"uploadId":"3f2a9c71-aa","data":")" +
                                             base::base64_encode("a picture") + R"(","seq":0})"),
            R"({"ok":true})");
  const std::string stored = engine().call("UploadCommit", R"({"uploadId":"3f2a9c71-aa","fileName":"pic.png"})");
  ASSERT_EQ(stored.find("error"), std::string::npos) << stored;
  EXPECT_EQ(settled("c1", waiting), "applied");
  EXPECT_TRUE(settled("c1", after).starts_with("applied")) << outcome("c1", after);
  EXPECT_TRUE(message("c1", "m1"));
}

// A run command writes the person's message under its id and starts the
// turn with its request; the chat gets the request's configuration when it
// had none.
TEST_F(CommandDrain, ARunCommandWritesTheMessageAndStartsTheTurn) {
  start_engine();
  const std::string id = queue("c-new", run("hello there", "m1"));
  EXPECT_EQ(settled("c-new", id), "applied");
  auto written = message("c-new", "m1");
  ASSERT_TRUE(written);
  EXPECT_EQ(text_of(*written), "hello there");
  ASSERT_TRUE(sessions().last_request("c-new"));
  EXPECT_EQ(sessions().last_request("c-new")->prompt, "hello there");
  auto config = engine().services().workspace->chat_config("c-new");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->harness, proto::HarnessId::Mock);
}

// The mock's variables are set before the engine starts and kept until it
// has gone (see EnvFirst).
//
// Each step of the mock's turn takes 300 ms.
class SlowCommandDrain : protected tavik::testing::EnvFirst, public CommandDrain {
 protected:
  SlowCommandDrain() : EnvFirst({{"TAVIK_MOCK_DELAY_MS", "300"}}) {}
};

// The mock's turns ask their question first.
class AskingCommandDrain : protected tavik::testing::EnvFirst, public CommandDrain {
 protected:
  AskingCommandDrain() : EnvFirst({{"TAVIK_MOCK_QUESTION", "1"}}) {}
};

// A run for another harness than the live run's waits in the queue, with
// its own request, until the turn has ended.
TEST_F(SlowCommandDrain, ARunForAnotherHarnessIsHeldUntilTheTurnEnds) {
  start_engine();
  create_chat("c1");
  const std::string first = queue("c1", run("start", "m1"));
  ASSERT_EQ(settled("c1", first), "applied");
  ASSERT_TRUE(eventually([&] { return sessions().turn_in_flight("c1"); }));

  const std::string other = queue("c1", run("elsewhere", "m2", proto::HarnessId::Codex));
  EXPECT_EQ(settled("c1", other), "applied: held until the turn ends");
  EXPECT_EQ(queued_ids("c1"), std::vector<std::string>{"m2"});
  auto held = open("c1")->take_held_request("m2");
  ASSERT_TRUE(held);
  EXPECT_EQ(held->harness, proto::HarnessId::Codex);
  EXPECT_FALSE(message("c1", "m2"));
}

// A Stop with nothing to stop is applied and leaves the queue free.
TEST_F(CommandDrain, AStopWithNothingRunningLeavesTheQueueFree) {
  start_engine();
  create_chat("c1");
  const std::string stop = queue("c1", interrupt());
  EXPECT_EQ(settled("c1", stop), "applied");
  EXPECT_FALSE(open("c1")->queue_paused());
  EXPECT_EQ(sessions().runs().user_stop_count("c1"), 0u);
}

// A Stop during a turn ends it and leaves the queue paused: the message
// waiting behind the turn is not started by the next queue drain.
TEST_F(SlowCommandDrain, AStopDuringATurnEndsItAndKeepsTheQueuePaused) {
  start_engine();
  create_chat("c1");
  const std::string first = queue("c1", run("take your time", "m1"));
  ASSERT_EQ(settled("c1", first), "applied");
  ASSERT_TRUE(eventually([&] { return sessions().turn_in_flight("c1"); }));
  auto queued = host().queue_message("c1", "afterwards", {}, false);
  ASSERT_TRUE(queued);

  const std::string stop = queue("c1", interrupt());
  EXPECT_EQ(settled("c1", stop), "applied");
  EXPECT_FALSE(sessions().turn_in_flight("c1"));
  EXPECT_GE(sessions().runs().user_stop_count("c1"), 1u);
  auto handle = open("c1");
  EXPECT_TRUE(handle->queue_paused());
  engine().runtime().block_on(host().drain_queue(handle));
  EXPECT_EQ(queued_ids("c1"), std::vector<std::string>{*queued});
}

// A steer sent before a Stop that acted first is not sent to the agent: it
// shows in the transcript and says the Stop cancelled it.
TEST_F(SlowCommandDrain, ASteerBeforeAStopThatActedIsCancelled) {
  start_engine();
  create_chat("c1");
  const std::string first = queue("c1", run("take your time", "m1"));
  ASSERT_EQ(settled("c1", first), "applied");
  ASSERT_TRUE(eventually([&] { return sessions().turn_in_flight("c1"); }));
  host().quiesce();  // the steer waits while the Stop acts
  // The drain that ran the first command may still be looking for more; it
  // would take the steer.
  ASSERT_TRUE(eventually([&] { return host().running_drains() == 0; }));

  const std::string steered = queue("c1", steer("also do this", "m-steer"));
  const std::string stop = queue("c1", interrupt());
  ASSERT_EQ(settled("c1", stop), "applied");
  EXPECT_EQ(outcome("c1", steered), "pending");

  host().lift_quiesce();
  EXPECT_EQ(settled("c1", steered), "applied: cancelled by the Stop sent after it");
  auto written = message("c1", "m-steer");
  ASSERT_TRUE(written);
  EXPECT_EQ(text_of(*written), "also do this");
  EXPECT_EQ(sessions().last_request("c1")->prompt, "take your time");
}

// Answers the live run waits for go to it; the run goes on with them.
TEST_F(AskingCommandDrain, AnswersGoToTheRunThatAsked) {
  start_engine();
  create_chat("c1");
  const std::optional<doc::MessagePart::Input> asked = asking("c1");
  ASSERT_TRUE(asked);
  // Two answers at once, and one more: only the first counts.
  const std::string reply =
      queue("c1", answers(asked->request_id, {{asked->questions.at(0).id, {asked->questions.at(0).options.at(0)}}}));
  const std::string other =
      queue("c1", answers(asked->request_id, {{asked->questions.at(0).id, {asked->questions.at(0).options.back()}}}));
  EXPECT_EQ(settled("c1", reply), "applied");
  EXPECT_EQ(settled("c1", other), "rejected: already answered");
  EXPECT_TRUE(eventually([&] { return !sessions().turn_in_flight("c1"); }));
  const std::string again =
      queue("c1", answers(asked->request_id, {{asked->questions.at(0).id, {asked->questions.at(0).options.at(0)}}}));
  EXPECT_EQ(settled("c1", again), "rejected: already answered");
  EXPECT_FALSE(sessions().turn_in_flight("c1"));
  std::size_t users = 0;
  for (const auto& e : open("c1")->doc()->read_entries()) users += e.role == doc::MessageRole::User;
  EXPECT_EQ(users, 1u) << "a repeated answer started a turn";
}

// Two answers to one question that two drains execute at the same time (the
// chat's own drain and another): the first sent counts and the second finds
// the question answered, whichever drain gets further first. The run's table
// of waiting questions is held here until both drains have taken theirs.
TEST_F(AskingCommandDrain, TwoAnswersExecutedAtOnceCountOnceInTheOrderSent) {
  start_engine();
  create_chat("c1");
  const std::optional<doc::MessagePart::Input> asked = asking("c1");
  ASSERT_TRUE(asked);
  const std::optional<RunHandle> live = sessions().runs().run("c1");
  ASSERT_TRUE(live);
  const auto& q = asked->questions.at(0);
  std::unique_lock held(live->pending_inputs->mutex);
  const std::string first = queue("c1", answers(asked->request_id, {{q.id, {q.options.at(0)}}}));
  const std::string second = queue("c1", answers(asked->request_id, {{q.id, {q.options.back()}}}));
  std::thread other_drain([&] { drain("c1", true); });
  const bool both_taken = eventually([&] {
    return store().is_processed(first).value_or(false) && store().is_processed(second).value_or(false);
  });
  held.unlock();
  other_drain.join();
  ASSERT_TRUE(both_taken) << "two drains took the answers";
  EXPECT_EQ(settled("c1", first), "applied");
  EXPECT_EQ(settled("c1", second), "rejected: already answered");
  std::string said;
  ASSERT_TRUE(eventually([&] { return (said = agent_text("c1")).find("Locked in:") != std::string::npos; }));
  EXPECT_NE(said.find("Locked in: **" + q.options.at(0) + "**"), std::string::npos) << said;
  std::size_t users = 0;
  for (const auto& e : open("c1")->doc()->read_entries()) users += e.role == doc::MessageRole::User;
  EXPECT_EQ(users, 1u) << "an answer started a turn of its own";
}

// While the person's question waits, a steer or a run, from another agent or
// the person's own "steer now", waits behind it: only an answer answers it.
TEST_F(AskingCommandDrain, AWaitingQuestionIsAnsweredOnlyByAnAnswer) {
  start_engine();
  create_chat("c1");
  const std::optional<doc::MessagePart::Input> asked = asking("c1");
  ASSERT_TRUE(asked);

  EXPECT_EQ(settled("c1", queue("c1", steer("extra info", "m-steer"))), "applied: held until the turn ends");
  EXPECT_EQ(settled("c1", queue("c1", run("start over", "m-run"))), "applied: held until the turn ends");
  auto queued = host().queue_message("c1", "steer me now", {}, false);
  ASSERT_TRUE(queued);
  auto steered_now = engine().runtime().block_on(host().steer_queued_message("c1", *queued));
  ASSERT_TRUE(steered_now) << steered_now.error().display();
  EXPECT_TRUE(sessions().turn_in_flight("c1"));
  std::optional<doc::MessagePart::Input> still = question_in("c1");
  ASSERT_TRUE(still);
  EXPECT_FALSE(still->resolved);
  EXPECT_EQ(still->request_id, asked->request_id);

  // The answer reaches the turn that asked, which goes on with it.
  const std::string choice = asked->questions.at(0).options.at(1);
  const std::string reply = queue("c1", answers(asked->request_id, {{asked->questions.at(0).id, {choice}}}));
  EXPECT_EQ(settled("c1", reply), "applied");
  std::string said;
  ASSERT_TRUE(eventually([&] { return (said = agent_text("c1")).find("Locked in:") != std::string::npos; }));
  EXPECT_NE(said.find("Locked in: **" + choice), std::string::npos) << said;
  EXPECT_EQ(said.find("your defaults"), std::string::npos) << said;
}

// A turn stopped while its question waits closes the question as declined:
// the agent was given no answer, and a later answer starts nothing.
TEST_F(AskingCommandDrain, AStoppedTurnClosesItsQuestion) {
  start_engine();
  for (const bool interrupt_command : {true, false}) {
    const std::string chat = interrupt_command ? "c-interrupt" : "c-stop";
    SCOPED_TRACE(chat);
    create_chat(chat);
    const std::optional<doc::MessagePart::Input> asked = asking(chat);
    ASSERT_TRUE(asked);
    if (interrupt_command)
      EXPECT_EQ(settled(chat, queue(chat, interrupt())), "applied");
    else
      engine().runtime().block_on(sessions().stop_turn(chat));
    ASSERT_TRUE(eventually([&] { return !sessions().turn_in_flight(chat); }));
    std::optional<doc::MessagePart::Input> closed;
    EXPECT_TRUE(eventually([&] {
      closed = question_in(chat);
      return closed && closed->resolved;
    }));
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->answers, std::optional<std::vector<proto::UserInputAnswer>>(std::vector<proto::UserInputAnswer>{}));
    const std::string late =
        queue(chat, answers(asked->request_id, {{asked->questions.at(0).id, {asked->questions.at(0).options.at(0)}}}));
    EXPECT_EQ(settled(chat, late), "rejected: already answered");
    EXPECT_FALSE(sessions().turn_in_flight(chat));
    std::size_t users = 0;
    for (const auto& e : open(chat)->doc()->read_entries()) users += e.role == doc::MessageRole::User;
    EXPECT_EQ(users, 1u) << "an answer to a closed question started a turn";
  }
}

// The answer to a question marked secret reaches the agent that asked and
// nothing else: not the chat's document (its command list, its transcript),
// its journal or any stream a watcher reads, neither in memory nor in the
// files the engine leaves.
TEST_F(CommandDrain, ASecretAnswerReachesOnlyTheAgentThatAsked) {
  ScopedEnv asks("TAVIK_MOCK_QUESTION", "secret");
  const std::string secret = "hunter2-S3cret!";
  start_engine(data.path());
  create_chat("c1");
  const std::size_t transcript = engine().subscribe("WatchDocMessages", R"({"chatId":"c1"})");
  const std::optional<doc::MessagePart::Input> asked = asking("c1");
  ASSERT_TRUE(asked);
  ASSERT_EQ(asked->questions.size(), 1u);
  ASSERT_TRUE(asked->questions[0].is_secret);

  // A marker with nothing held beside it (written by another device's
  // engine, or by one that stopped before it carried it out) is no answer:
  // refused in words, and the question stays open.
  const SessionCommandPayload marker =
      answers(asked->request_id, {{asked->questions[0].id, {std::string(proto::kSecretAnswer)}}});
  put("c1", entry("c-lost", marker, wall_ms()));
  EXPECT_EQ(settled("c1", "c-lost"), "rejected: " + std::string(command_drain::kSecretAnswerLost));
  ASSERT_TRUE(question_in("c1"));
  EXPECT_FALSE(question_in("c1")->resolved);
  EXPECT_TRUE(sessions().turn_in_flight("c1"));

  const std::string queued =
      engine().call("QueueCommand", R"({"chatId":"c1","command":{"kind":"respondInput","requestId":")" +
                                        asked->request_id + R"(","answers":[{"questionId":")" +
                                        asked->questions[0].id + R"(","labels":[")" + secret + R"("]}]}})");
  ASSERT_TRUE(queued.starts_with(R"({"commandId":")")) << queued;
  const std::string id = queued.substr(14, queued.size() - 16);
  EXPECT_EQ(settled("c1", id), "applied");

  // The agent got what the person typed.
  const std::string signed_in =
      "Signed in with the password whose SHA-256 is " + base::sha256_hex(secret) + ".";
  std::string frames;
  for (std::string frame; frames.find(signed_in) == std::string::npos;) {
    frame = engine().next(transcript);
    ASSERT_NE(frame, "timed out") << frames;
    ASSERT_NE(frame, "end") << frames;
    frames += frame;
  }
  EXPECT_TRUE(eventually([&] { return !sessions().turn_in_flight("c1"); }));
  EXPECT_EQ(frames.find(secret), std::string::npos) << frames;
  const auto c = command("c1", id);
  ASSERT_TRUE(c);
  EXPECT_EQ(json::to_text(*json::to_value(c->payload)), json::to_text(*json::to_value(marker)));
  for (const auto& e : open("c1")->doc()->read_entries())
    EXPECT_EQ(json::to_text(*json::to_value(e)).find(secret), std::string::npos) << e.id;

  // Nor anywhere in the data directory: the documents store with its log,
  // the run journal, the engine's other files.
  stop_engine();
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(data.path())) {
    if (!entry.is_regular_file()) continue;
    ++files;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find(secret), std::string::npos) << entry.path();
    if (entry.path().filename() == "c1.jsonl") {
      EXPECT_NE(bytes.find(signed_in), std::string::npos);
    }
  }
  EXPECT_GT(files, 1u);
}

// Answers to a question whose run has ended: closed when empty, a new turn
// when given and the chat has run before, refused otherwise.
TEST_F(CommandDrain, AnswersToAQuestionWhoseRunEnded) {
  start_engine();
  proto::UserInputQuestion question{"q1", "Pick", "Which database?", {"sqlite", "postgres"}, false, std::nullopt,
                                    false};
  auto ask = [&](std::string_view chat, std::string request_id) {
    doc::SessionMessageEntry e;
    e.id = "a-" + request_id;
    e.role = doc::MessageRole::Assistant;
    e.created_at = wall_ms();
    e.device_id = "dev";
    e.status = doc::MessageStatus::Complete;
    e.parts.push_back(doc::MessagePart{doc::MessagePart::Input{"in-" + request_id, request_id, {question}, false,
                                                               std::nullopt}});
    ASSERT_TRUE(open(chat)->doc()->push_message(e));
  };
  auto answered = [&](std::string_view chat, std::string_view request_id) -> std::optional<bool> {
    for (const auto& e : open(chat)->doc()->read_entries())
      for (const auto& p : e.parts)
        if (const auto* input = p.get_if<doc::MessagePart::Input>(); input && input->request_id == request_id)
          return input->resolved;
    return std::nullopt;
  };

  create_chat("c1");
  ask("c1", "r-closed");
  ask("c1", "r-answered");
  const std::string closed = queue("c1", answers("r-closed", {}));
  const std::string unknown = queue("c1", answers("r-unknown", {{"q1", {"sqlite"}}}));
  EXPECT_EQ(settled("c1", closed), "applied: closed unanswered");
  EXPECT_EQ(answered("c1", "r-closed"), true);
  EXPECT_EQ(settled("c1", unknown), "rejected: no pending input request");

  proto::RunRequest earlier;
  earlier.prompt = "earlier";
  earlier.harness = proto::HarnessId::Mock;
  earlier.cwd = cwd.path().string();
  sessions().runs().set_last_request("c1", earlier);
  const std::string given = queue("c1", answers("r-answered", {{"q1", {"postgres"}}}));
  EXPECT_EQ(settled("c1", given), "applied: answered as new turn");
  EXPECT_EQ(answered("c1", "r-answered"), true);
  ASSERT_TRUE(sessions().last_request("c1"));
  EXPECT_EQ(sessions().last_request("c1")->prompt, "Answering your earlier question:\nWhich database? \u2014 postgres");
  // A question once answered or closed takes no second answer, empty or not.
  EXPECT_TRUE(eventually([&] { return !sessions().turn_in_flight("c1"); }));
  for (const char* request : {"r-answered", "r-closed"})
    for (bool empty : {false, true}) {
      const std::string late = queue("c1", empty ? answers(request, {}) : answers(request, {{"q1", {"sqlite"}}}));
      EXPECT_EQ(settled("c1", late), "rejected: already answered") << request << " empty=" << empty;
    }
  EXPECT_EQ(sessions().last_request("c1")->prompt, "Answering your earlier question:\nWhich database? \u2014 postgres");

  // A chat without a row and without runs has nothing to start a turn from.
  ask("c-bare", "r-bare");
  const std::string bare = queue("c-bare", answers("r-bare", {{"q1", {"sqlite"}}}));
  EXPECT_EQ(settled("c-bare", bare), "rejected: no pending input request and no prior run config");
}

// Which run or steer a Stop cancels, and when a turn in flight was started
// for another of the person's messages sent earlier.
TEST_F(CommandDrain, StopsCancelWhatCameBeforeThem) {
  start_engine();
  // Hosted elsewhere: nothing here executes its commands.
  create_chat("c1", "dev-other");
  auto handle = open("c1");
  const std::int64_t now = wall_ms();
  put("c1", entry("run-1", run("one", "m1"), now - 5000));
  put("c1", entry("steer-1", steer("two"), now - 4000));
  put("c1", entry("stop", interrupt(), now - 3000));
  put("c1", entry("run-2", run("three", "m3"), now - 2000));
  const auto commands = handle->doc()->read_commands();
  auto cancelled = [&](std::string_view id) {
    return host().cancelled_by_stop(*handle, commands.at(*command_drain::position_of(commands, id)));
  };
  EXPECT_EQ(cancelled("run-1"), std::nullopt);  // no Stop executed yet
  handle->set_last_stop("stop");
  EXPECT_EQ(cancelled("run-1"), "m1");
  EXPECT_EQ(cancelled("steer-1"), "steer-1");  // a steer without a message id
  EXPECT_EQ(cancelled("stop"), std::nullopt);
  EXPECT_EQ(cancelled("run-2"), std::nullopt);

  // The person's last message is m1, sent by run-1.
  ASSERT_TRUE(handle->write_user_message("m1", "one", now - 5000));
  const auto& later = commands.at(*command_drain::position_of(commands, "run-2"));
  const auto& first = commands.at(*command_drain::position_of(commands, "run-1"));
  EXPECT_TRUE(host().live_turn_sent_earlier(*handle, later, "m3"));
  EXPECT_FALSE(host().live_turn_sent_earlier(*handle, later, "m1"));
  EXPECT_FALSE(host().live_turn_sent_earlier(*handle, first, "m0"));
}

}  // namespace
}  // namespace tavik::engine
