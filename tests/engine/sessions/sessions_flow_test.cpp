// A person's message through a whole engine with the mock agent: queued
// over the RPC, dispatched into a run, streamed into the chat's transcript,
// steered, stopped, and ended when the chat is deleted.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "engine/chat_docs/chat_docs.hpp"
#include "engine/doc_host/doc_host.hpp"
#include "engine/method_fixture.hpp"
#include "engine/sessions/sessions.hpp"
#include "support/eventually.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tavik::engine {
namespace {

using tavik::testing::eventually;

using testing::MethodFixture;

using tavik::testing::ScopedEnv;

class SessionsFlow : public ::testing::Test {
 protected:
  void create_chat(std::string_view id) {
    const std::string params = R"({"op":"createChat","chatId":")" + std::string(id) + R"(","deviceId":")" +
                               engine.services().device_id + R"(","cwd":")" + cwd.path().string() +
                               R"(","config":{"harness":"mock","sandbox":"workspace-write"}})";
    ASSERT_EQ(engine.call("Mutate", params), R"({"ok":true})") << params;
  }
  void queue(std::string_view chat, std::string_view text) {
    auto reply = engine.call("QueueMessage", R"({"chatId":")" + std::string(chat) + R"(","text":")" +
                                                 std::string(text) + R"("})");
    ASSERT_EQ(reply.find("error"), std::string::npos) << reply;
  }
  SessionsEngine& sessions() { return *engine.services().sessions; }
  std::vector<doc::SessionMessageEntry> entries(std::string_view chat) {
    auto handle = engine.services().chat_docs->open_local(chat);
    if (!handle) return {};
    return (*handle)->doc()->read_entries();
  }
  // The transcript's user texts and whether a finished assistant answer
  // with text follows the last of them.
  std::vector<std::string> user_texts(std::string_view chat) {
    std::vector<std::string> texts;
    for (const auto& e : entries(chat)) {
      if (e.role != doc::MessageRole::User || e.parts.empty()) continue;
      if (const auto* t = std::get_if<doc::MessagePart::Text>(&e.parts[0].value)) texts.push_back(t->text);
    }
    return texts;
  }
  std::optional<doc::MessageStatus> last_answer(std::string_view chat) {
    auto all = entries(chat);
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      if (it->role == doc::MessageRole::User) return std::nullopt;
      if (it->role == doc::MessageRole::Assistant && !it->parts.empty()) return it->status;
    }
    return std::nullopt;
  }
  bool idle(std::string_view chat) {
    auto row = sessions().session_status(chat);
    return row && row->status == proto::SessionStatus::Idle;
  }

  tavik::testing::TempDir cwd;
  MethodFixture engine;
};

TEST_F(SessionsFlow, AQueuedMessageRunsAndItsAnswerStreamsIntoTheTranscript) {
  create_chat("c1");
  queue("c1", "hello");
  ASSERT_TRUE(eventually([&] { return last_answer("c1") == doc::MessageStatus::Complete && idle("c1"); }))
      << "rows: " << (sessions().session_status("c1") ? "some" : "none");
  EXPECT_EQ(user_texts("c1"), (std::vector<std::string>{"hello"}));
  EXPECT_EQ(sessions().session_status("c1")->last_turn_outcome.has_value(), true);

  // The next message goes to the same chat as a second turn.
  queue("c1", "again");
  ASSERT_TRUE(eventually([&] { return user_texts("c1").size() == 2 && last_answer("c1") && idle("c1"); }))
      << user_texts("c1").size() << " answer " << (last_answer("c1") ? int(*last_answer("c1")) : -1) << " idle "
      << idle("c1") << " entries " << entries("c1").size();
  EXPECT_EQ(user_texts("c1"), (std::vector<std::string>{"hello", "again"}));
}

// A turn of thousands of tool calls is written as it streams, each call's
// result reaching its part, and reads back whole and in order.
TEST_F(SessionsFlow, ALongTurnIsRecordedWholeAndInOrder) {
  constexpr int kSteps = 1000;
  create_chat("c1");
  queue("c1", "/longthread " + std::to_string(kSteps));
  ASSERT_TRUE(eventually([&] { return last_answer("c1") == doc::MessageStatus::Complete && idle("c1"); },
                         std::chrono::minutes(5)));
  const auto all = entries("c1");
  ASSERT_EQ(all.size(), 2u);
  const auto& parts = all[1].parts;
  ASSERT_EQ(parts.size(), 2u * kSteps + 1);
  for (int k = 1; k <= kSteps; ++k) {
    const auto* text = std::get_if<doc::MessagePart::Text>(&parts[2 * (k - 1)].value);
    ASSERT_NE(text, nullptr) << k;
    EXPECT_TRUE(text->text.starts_with("Step " + std::to_string(k) + " of ")) << text->text;
    const auto* tool = (parts[2 * (k - 1) + 1]).get_if<doc::MessagePart::Tool>();
    ASSERT_NE(tool, nullptr) << k;
    const std::string n = std::to_string(k);
    EXPECT_EQ(tool->id, "toolu_long_" + std::string(4 - std::min<std::size_t>(4, n.size()), '0') + n);
    EXPECT_TRUE(tool->resolved && !tool->is_error) << tool->id;
  }
  const auto* last = std::get_if<doc::MessagePart::Text>(&parts.back().value);
  ASSERT_NE(last, nullptr);
  EXPECT_TRUE(last->text.ends_with("LONGTHREAD-END"));
}

// The mock's variables are set before the engine starts and kept until it
// has gone (see EnvFirst).
//
// Each step of the mock's turn takes 20 ms.
class QuickSessionsFlow : protected tavik::testing::EnvFirst, public SessionsFlow {
 protected:
  QuickSessionsFlow() : EnvFirst({{"TAVIK_MOCK_DELAY_MS", "20"}}) {}
};

// Each step of the mock's turn takes 300 ms.
class SlowSessionsFlow : protected tavik::testing::EnvFirst, public SessionsFlow {
 protected:
  SlowSessionsFlow() : EnvFirst({{"TAVIK_MOCK_DELAY_MS", "300"}}) {}
};

// The mock's session stays between turns.
class PersistentSessionsFlow : protected tavik::testing::EnvFirst, public SessionsFlow {
 protected:
  PersistentSessionsFlow() : EnvFirst({{"TAVIK_MOCK_BACKGROUND", "1"}}) {}
};

// The mock's session stays between turns, and an idle one is not stopped.
class LongIdleSessionsFlow : protected tavik::testing::EnvFirst, public SessionsFlow {
 protected:
  LongIdleSessionsFlow() : EnvFirst({{"TAVIK_MOCK_BACKGROUND", "1"}, {"TAVIK_SESSION_IDLE_MS", "+600000"}}) {}
};

// A subagent spawn reaches the parent's transcript by its name alone: its
// prompt is not kept there but opens the subagent's own transcript.
TEST_F(QuickSessionsFlow, ASpawnIsStoredWithoutItsPrompt) {
  create_chat("c1");
  queue("c1", "/fanout 2");
  ASSERT_TRUE(eventually([&] { return last_answer("c1") == doc::MessageStatus::Complete && idle("c1"); }));
  std::vector<std::string> spawns;
  for (const auto& entry : entries("c1"))
    for (const auto& part : entry.parts) {
      const auto* tool = part.get_if<doc::MessagePart::Tool>();
      if (tool == nullptr) continue;
      const auto* call = std::get_if<proto::ToolCall::Unknown>(&tool->call.value);
      ASSERT_NE(call, nullptr) << tool->id;
      EXPECT_TRUE(call->name.starts_with("Agent: ")) << call->name;
      EXPECT_FALSE(call->input.has_value()) << tool->id;
      spawns.push_back(tool->id);
    }
  EXPECT_EQ(spawns, (std::vector<std::string>{"mock-fanout-0", "mock-fanout-1"}));
  const auto sub = entries("c1--sub--mock-fanout-0");
  ASSERT_FALSE(sub.empty());
  EXPECT_EQ(sub[0].role, doc::MessageRole::User);
  ASSERT_FALSE(sub[0].parts.empty());
  const auto* prompt = std::get_if<doc::MessagePart::Text>(&sub[0].parts[0].value);
  ASSERT_NE(prompt, nullptr);
  EXPECT_TRUE(prompt->text.ends_with("and report anything that breaks its invariants.")) << prompt->text;
}

TEST_F(SlowSessionsFlow, AStopEndsTheTurnInFlight) {
  create_chat("c1");
  queue("c1", "take your time");
  ASSERT_TRUE(eventually([&] { return sessions().turn_in_flight("c1"); }));
  const bool stopped = engine.runtime().block_on(sessions().stop_turn("c1"));
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(eventually([&] { return !sessions().turn_in_flight("c1"); }));
  EXPECT_GE(sessions().runs().user_stop_count("c1"), 1u);
}

TEST_F(SlowSessionsFlow, DeletingAChatEndsItsRun) {
  create_chat("c1");
  queue("c1", "work on it");
  ASSERT_TRUE(eventually([&] { return sessions().has_run("c1"); }));
  ASSERT_EQ(engine.call("Mutate", R"({"op":"deleteChat","chatId":"c1"})"), R"({"ok":true})");
  EXPECT_TRUE(eventually([&] { return !sessions().has_run("c1"); }));
}

// The background-commands script keeps its session open and answers each
// steer as a turn of its own; the default turn takes no steers.
TEST_F(PersistentSessionsFlow, ASteerDuringATurnIsWrittenAndTaken) {
  create_chat("c1");
  queue("c1", "start");
  ASSERT_TRUE(eventually([&] { return sessions().turn_in_flight("c1"); }));
  auto outcome = engine.runtime().block_on(sessions().steer_now("c1", "and also this", {}, "m-steer", 0));
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_EQ(*outcome, SteerOutcome::Accepted);
  EXPECT_TRUE(eventually([&] { return user_texts("c1").size() == 2; }));
  EXPECT_EQ(user_texts("c1").back(), "and also this");
}

// Chats whose turns ended and that nobody views go back under the budget
// of open documents while their agents' sessions stay parked for the next
// message; a message to one of them opens it again and its answer is
// written there.
TEST_F(LongIdleSessionsFlow, FinishedChatsNobodyViewsAreClosedWhileTheirSessionsWait) {
  std::vector<std::string> chats;
  for (std::size_t i = 0; i < kOpenDocsBudget + 2; ++i) {
    chats.push_back("c" + std::to_string(i));
    create_chat(chats.back());
    queue(chats.back(), "start");
  }
  // Read from the session rows: reading a transcript would open it.
  auto turn_ended = [&](const std::string& chat) {
    auto row = sessions().session_status(chat);
    return row && row->status == proto::SessionStatus::Idle && row->last_turn_outcome;
  };
  for (const auto& chat : chats)
    ASSERT_TRUE(eventually([&] { return turn_ended(chat); }, std::chrono::minutes(2))) << chat;
  auto& docs = *engine.services().chat_docs;
  ASSERT_TRUE(eventually([&] { return docs.open_count() <= kOpenDocsBudget; }, std::chrono::minutes(1)))
      << docs.open_count();
  for (const auto& chat : chats) EXPECT_TRUE(sessions().has_run(chat)) << chat;

  queue("c0", "and also this");
  ASSERT_TRUE(eventually([&] { return user_texts("c0").size() == 2 && last_answer("c0") && idle("c0"); },
                         std::chrono::minutes(1)));
  EXPECT_EQ(user_texts("c0").back(), "and also this");
  EXPECT_EQ(last_answer("c0"), doc::MessageStatus::Complete);
}

TEST_F(SessionsFlow, DispatchRefusesWhatCannotRun) {
  create_chat("c1");
  proto::RunRequest request;
  request.prompt = "hi";
  request.cwd = cwd.path().string();
  // A steer with no run to take it is refused before anything is written.
  auto steered = engine.runtime().block_on(sessions().steer_now("c1", "hi", {}, std::nullopt, 0));
  ASSERT_TRUE(steered);
  EXPECT_EQ(*steered, SteerOutcome::NotSteerable);
  EXPECT_TRUE(user_texts("c1").empty());

  // A message a later Stop cancelled starts nothing, once.
  sessions().cancel_sent_messages("c1", {"m1"});
  auto dropped = engine.runtime().block_on(
      sessions().dispatch_with("c1", proto::HarnessId::Mock, request, std::string("m1")));
  ASSERT_TRUE(dropped);
  EXPECT_EQ(*dropped, "");
  EXPECT_FALSE(sessions().has_run("c1"));
  auto ran = engine.runtime().block_on(
      sessions().dispatch_with("c1", proto::HarnessId::Mock, request, std::string("m1")));
  ASSERT_TRUE(ran);
  EXPECT_FALSE(ran->empty());
}

TEST_F(SessionsFlow, AChatWithoutAProjectGetsAnOwnerOnlyScratchFolder) {
  create_chat("c1");
  proto::RunRequest request;
  request.prompt = "hi";
  request.cwd = "~/.vessik/scratch/c1-scratch";
  auto ran = engine.runtime().block_on(sessions().dispatch_with("c1", proto::HarnessId::Mock, request, std::nullopt));
  ASSERT_TRUE(ran) << ran.error().display();
  const auto folder = sessions().scratch_root() / "c1-scratch";
  ASSERT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  EXPECT_EQ(sessions().last_request("c1")->cwd, folder.string());

  // A name that leaves the scratch root is refused before anything runs.
  request.cwd = "~/.vessik/scratch/..";
  auto refused =
      engine.runtime().block_on(sessions().dispatch_with("c1", proto::HarnessId::Mock, request, std::nullopt));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "could not create the chat's folder " + (sessions().scratch_root() / "..").string() + ": not a folder name");
}

// An engine that went away mid-turn leaves the turn to the next engine on
// the same data: it closes the cut turn and resumes it.
TEST(SessionsRestart, ATurnCutByTheEngineGoingAwayIsResumedByTheNextEngine) {
  tavik::testing::TempDir data;
  tavik::testing::TempDir cwd;
  std::string device;
  {
    // The first engine's turn has no end in sight: it is cut by the engine
    // going away, however long that takes. (The engine's own stop ends its
    // runs before it writes its documents out; this fixture's teardown does
    // not, so a turn that could end meanwhile would be journaled as ended
    // with its document no longer saved.)
    ScopedEnv slow("TAVIK_MOCK_DELAY_MS", "400");
    ScopedEnv endless("TAVIK_MOCK_REPEAT", "1000000");
    MethodFixture first(data.path());
    device = first.services().device_id;
    const std::string params = R"({"op":"createChat","chatId":"c1","deviceId":")" + device + R"(","cwd":")" +
                               cwd.path().string() + R"(","config":{"harness":"mock","sandbox":"workspace-write"}})";
    ASSERT_EQ(first.call("Mutate", params), R"({"ok":true})");
    ASSERT_EQ(first.call("QueueMessage", R"({"chatId":"c1","text":"long job"})").find("error"), std::string::npos);
    auto& sessions = *first.services().sessions;
    ASSERT_TRUE(eventually([&] { return sessions.turn_in_flight("c1"); }));
    // Some of the answer streamed before the engine went away.
    ASSERT_TRUE(eventually([&] {
      auto handle = first.services().chat_docs->open_local("c1");
      if (!handle) return false;
      for (const auto& e : (*handle)->doc()->read_entries())
        if (e.role == doc::MessageRole::Assistant && !e.parts.empty()) return true;
      return false;
    }));
    // Chat documents reach the store about a second after a change, the
    // journal a second after the chat goes quiet; what an engine that goes
    // away holds back longer than that is lost. Both are written out here,
    // so what the next engine finds does not hang on how busy this machine
    // is.
    auto flushed = first.services().chat_docs->flush_all();
    ASSERT_TRUE(flushed) << flushed.error().display();
    first.services().journal->flush("c1");
    ASSERT_TRUE(sessions.turn_in_flight("c1"));
  }

  MethodFixture second(data.path());
  auto& sessions = *second.services().sessions;
  auto entries = [&] {
    auto handle = second.services().chat_docs->open_local("c1");
    return handle ? (*handle)->doc()->read_entries() : std::vector<doc::SessionMessageEntry>{};
  };
  // The resumed run answers the interrupted message again and completes.
  ASSERT_TRUE(eventually([&] {
    auto all = entries();
    return !all.empty() && all.back().role == doc::MessageRole::Assistant &&
           all.back().status == doc::MessageStatus::Complete && !sessions.turn_in_flight("c1");
  }));
  std::size_t users = 0;
  for (const auto& e : entries()) users += e.role == doc::MessageRole::User;
  EXPECT_EQ(users, 1u);  // the person's message is not written twice
}

}  // namespace
}  // namespace tavik::engine
