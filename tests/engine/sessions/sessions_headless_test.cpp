// A person's messages through a real headless engine with the mock agent,
// over its WebSocket: a message runs and its answer streams back, a steer is
// taken, a message sent now stops the turn in flight, a deleted chat's run
// ends, and a turn cut by a killed engine is resumed by the next one. The
// transcript is read as a new watcher's opening reset.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "async/run_on.hpp"
#include "engine/engine_process.hpp"
#include "engine/stored_chat.hpp"
#include "json/json.hpp"
#include "rpc/client.hpp"
#include "support/temp_dir.hpp"

namespace tavik::engine {
namespace {

using namespace std::chrono_literals;

using testing::rpc_call;
using testing::rpc_next;
using testing::rpc_params;
using testing::rpc_until_stored;
using testing::StoredChat;
using testing::rpc_transcript;
using testing::rpc_transcript_until;

using tavik::testing::contains;
using tavik::testing::named_in;

class SessionsHeadless : public testing::EngineProcessTest {
 protected:
  void SetUp() override { extra_env_["TAVIK_MOCK_DELAY_MS"] = "300"; }

  void stop_engine() {
    with_client([](rpc::RpcClient& client) -> Task<void> {
      EXPECT_EQ(co_await rpc_call(client, "StopEngine", "{}"), R"({"ok":true})");
    });
    ASSERT_EQ(engine_->wait_exit(15s), 0) << engine_->output();
  }

  // Mutate's createChat for a chat of this engine working in `cwd`.
  static Task<std::string> create_chat(rpc::RpcClient& client, std::string chat, std::string cwd) {
    auto info = co_await client.call("EngineInfo", json::Value());
    if (!info) co_return "error: " + info.error().display();
    const std::string device((*info)->find("deviceId")->as_string());
    co_return co_await rpc_call(client, "Mutate",
                                R"({"op":"createChat","chatId":")" + chat + R"(","deviceId":")" + device +
                                    R"(","cwd":")" + cwd +
                                    R"(","config":{"harness":"mock","sandbox":"workspace-write"}})");
  }

  tavik::testing::TempDir cwd_;
};

// The id in a QueueMessage reply, or the reply itself when it has none.
std::string queued_id(const std::string& reply) {
  auto value = json::parse(reply);
  if (!value || !(*value)->is_object() || !(*value)->find("id")) return reply;
  return std::string((*value)->find("id")->as_string());
}

TEST_F(SessionsHeadless, AMessageRunsAndItsAnswerStreamsBack) {
  extra_env_.erase("TAVIK_MOCK_DELAY_MS");
  start({"headless"});
  with_client([this](rpc::RpcClient& client) -> Task<void> {
    EXPECT_EQ(co_await create_chat(client, "c1", cwd_.path().string()), R"({"ok":true})");
    auto watch = co_await client.subscribe("WatchDocMessages", rpc_params(R"({"chatId":"c1"})"));
    EXPECT_TRUE(watch);
    if (!watch) co_return;
    EXPECT_TRUE((co_await rpc_next(*watch)).starts_with(R"({"reset":[])"));
    EXPECT_FALSE((co_await rpc_call(client, "QueueMessage", R"({"chatId":"c1","text":"hello"})"))
                     .starts_with("error"));
    // The person's message comes first, then the agent's answer streams
    // in and completes.
    std::string item = co_await rpc_next(*watch);
    EXPECT_TRUE(contains(item, R"("role":"user")") && contains(item, R"("text":"hello")")) << item;
    for (int i = 0; i < 40 && !contains(item, R"("status":"complete","durationMs")") && item != "timed out";
         ++i)
      item = co_await rpc_next(*watch);
    EXPECT_TRUE(contains(item, R"("role":"assistant")") && contains(item, "Mock harness reporting in."))
        << item;

    // The next message is a second turn of the chat.
    EXPECT_FALSE((co_await rpc_call(client, "QueueMessage", R"({"chatId":"c1","text":"again"})"))
                     .starts_with("error"));
    const std::string all = co_await rpc_transcript_until(client, "c1", [](const std::string& text) {
      return tavik::testing::occurrences(text, R"("status":"complete","durationMs")") == 2;
    });
    EXPECT_EQ(tavik::testing::occurrences(all, R"("role":"user")"), 2u) << all;
    EXPECT_TRUE(contains(all, R"("text":"again")")) << all;
  });
  stop_engine();
}

// The background-commands script keeps its session open between turns and
// answers each steer with a turn of its own.
TEST_F(SessionsHeadless, AQueuedMessageSteeredNowIsWrittenAndAnswered) {
  extra_env_["TAVIK_MOCK_BACKGROUND"] = "1";
  start({"headless"});
  with_client([this](rpc::RpcClient& client) -> Task<void> {
    EXPECT_EQ(co_await create_chat(client, "c1", cwd_.path().string()), R"({"ok":true})");
    EXPECT_FALSE((co_await rpc_call(client, "QueueMessage", R"({"chatId":"c1","text":"start"})"))
                     .starts_with("error"));
    (void)co_await rpc_transcript_until(
        client, "c1", [](const std::string& text) { return contains(text, R"("status":"streaming")"); });
    const std::string id =
        queued_id(co_await rpc_call(client, "QueueMessage", R"({"chatId":"c1","text":"and this"})"));
    EXPECT_EQ(co_await rpc_call(client, "SteerQueuedMessageNow", R"({"chatId":"c1","id":")" + id + R"("})"),
              R"({"sent":true})");
    const std::string all = co_await rpc_transcript_until(
        client, "c1", [](const std::string& text) { return contains(text, "Noted."); });
    const auto steer = all.find(R"("text":"and this")");
    EXPECT_NE(steer, std::string::npos) << all;
    EXPECT_GT(all.find("Noted."), steer) << all;
  });
  stop_engine();
}

// The long-tool script's turn runs a two-minute tool that an interrupt
// ends: a message sent now stops that turn and starts the next.
TEST_F(SessionsHeadless, AQueuedMessageSentNowStopsTheTurnInFlight) {
  extra_env_["TAVIK_MOCK_LONG_TOOL"] = "1";
  start({"headless"});
  with_client([this](rpc::RpcClient& client) -> Task<void> {
    EXPECT_EQ(co_await create_chat(client, "c1", cwd_.path().string()), R"({"ok":true})");
    EXPECT_FALSE((co_await rpc_call(client, "QueueMessage", R"({"chatId":"c1","text":"start"})"))
                     .starts_with("error"));
    (void)co_await rpc_transcript_until(
        client, "c1", [](const std::string& text) { return contains(text, R"("resolved":false)"); });
    const std::string id =
        queued_id(co_await rpc_call(client, "QueueMessage", R"({"chatId":"c1","text":"instead"})"));
    EXPECT_EQ(co_await rpc_call(client, "SendQueuedMessageNow", R"({"chatId":"c1","id":")" + id + R"("})"),
              R"({"sent":true})");
    const std::string all = co_await rpc_transcript_until(
        client, "c1", [](const std::string& text) { return contains(text, "Heard: instead"); });
    // The cut turn comes first; the message and the agent's answer to it
    // follow (a steered message is written once the run has it, so the two
    // may stand in either order).
    const auto cut = all.find(R"("status":"aborted")");
    const auto sent = all.find(R"("text":"instead")");
    EXPECT_NE(cut, std::string::npos) << all;
    EXPECT_NE(sent, std::string::npos) << all;
    EXPECT_LT(cut, sent) << all;
    EXPECT_LT(cut, all.find("Heard: instead")) << all;
  });
  stop_engine();
}

// Reads the stream until an item names none of `gone`, 40 items at most;
// the last one read ("timed out" when an item waits longer than `limit`).
Task<std::string> next_without(rpc::RpcSubscription& stream, const std::vector<std::string>& gone,
                               std::chrono::milliseconds limit) {
  std::string item = co_await rpc_next(stream, limit);
  for (int i = 0; i < 40 && item != "timed out" && item != "end" && !named_in(item, gone).empty(); ++i)
    item = co_await rpc_next(stream, limit);
  co_return item;
}

// A chat deleted with its turn over while a program in its terminal
// reports its work, one deleted while its turn streams and one deleted
// with its space: once the deletes are answered, the session watch that
// was open moves on to a list without them, a new one never lists them,
// and neither does one of the next engine.
TEST_F(SessionsHeadless, DeletedChatsLeaveTheSessionWatches) {
  const std::vector<std::string> gone{"done-then-deleted", "deleted-mid-turn", "in-deleted-space"};
  start({"headless"});
  with_client([&](rpc::RpcClient& client) -> Task<void> {
    EXPECT_EQ(co_await tavik::testing::rpc_create_space(client, "sp", cwd_.path().string()), R"({"ok":true})");
    std::string folder;
    json::append_string(folder, cwd_.path().string());
    for (const std::string chat : {"done-then-deleted", "deleted-mid-turn", "kept"})
      EXPECT_EQ(co_await create_chat(client, chat, cwd_.path().string()), R"({"ok":true})");
    EXPECT_EQ(co_await rpc_call(client, "Mutate",
                                R"({"op":"createChat","chatId":"in-deleted-space","spaceId":"sp","cwd":)" + folder +
                                    R"(,"config":{"harness":"mock","sandbox":"workspace-write"}})"),
              R"({"ok":true})");
    auto sessions = co_await client.subscribe("WatchSessions", rpc_params("{}"));
    EXPECT_TRUE(sessions);
    if (!sessions) co_return;
    for (const std::string chat : {"done-then-deleted", "kept", "in-deleted-space"}) {
      EXPECT_FALSE((co_await rpc_call(client, "QueueMessage", R"({"chatId":")" + chat + R"(","text":"hello"})"))
                       .starts_with("error"));
      const std::string done = co_await rpc_transcript_until(client, chat, [](const std::string& text) {
        return contains(text, R"("status":"complete","durationMs")");
      });
      EXPECT_TRUE(contains(done, R"("status":"complete","durationMs")")) << chat << ": " << done;
    }
    EXPECT_FALSE((co_await rpc_call(client, "QueueMessage", R"({"chatId":"deleted-mid-turn","text":"/stream 60"})"))
                     .starts_with("error"));
    // A program in a terminal of the first chat reports its work, which
    // shows in that chat's session, and goes on running after the delete.
    const auto opened = json::parse(
        co_await rpc_call(client, "OpenTerminal", R"({"chatId":"done-then-deleted","cols":80,"rows":24})"));
    const json::Node* terminal = opened && (*opened)->is_object() ? (*opened)->find("id") : nullptr;
    EXPECT_TRUE(terminal && terminal->is_string());
    if (!terminal || !terminal->is_string()) co_return;
    std::string write = R"({"terminalId":")" + std::string(terminal->as_string()) + R"(","data":)";
    json::append_string(write, "printf '\\033]7501;id=job:state=working:progress=10\\007'; sleep 60\n");
    EXPECT_EQ(co_await rpc_call(client, "WriteTerminal", write + "}"), R"({"ok":true})");
    // Every chat's session is listed, the one deleted mid-turn working.
    std::string listed = co_await rpc_next(*sessions);
    for (int i = 0; i < 40 && listed != "timed out" &&
                    !(named_in(listed, gone) == gone && contains(listed, R"("status":"working")") &&
                      contains(listed, R"("terminalActivity")"));
         ++i)
      listed = co_await rpc_next(*sessions);
    EXPECT_EQ(named_in(listed, gone), gone) << listed;
    EXPECT_TRUE(contains(listed, R"("status":"working")")) << listed;
    EXPECT_TRUE(contains(listed, R"("terminalActivity")")) << listed;

    for (const std::string chat : {"done-then-deleted", "deleted-mid-turn"})
      EXPECT_EQ(co_await rpc_call(client, "Mutate", R"({"op":"deleteChat","chatId":")" + chat + R"("})"),
                R"({"ok":true})");
    EXPECT_EQ(co_await rpc_call(client, "Mutate", R"({"op":"deleteSpace","spaceId":"sp"})"), R"({"ok":true})");

    const std::string after = co_await next_without(*sessions, gone, 20s);
    EXPECT_EQ(named_in(after, gone), std::vector<std::string>{}) << after;
    EXPECT_TRUE(contains(after, R"("chatId":"kept")")) << after;
    auto fresh = co_await client.subscribe("WatchSessions", rpc_params("{}"));
    EXPECT_TRUE(fresh);
    if (!fresh) co_return;
    const std::string first = co_await rpc_next(*fresh);
    EXPECT_EQ(named_in(first, gone), std::vector<std::string>{}) << first;
    EXPECT_TRUE(contains(first, R"("chatId":"kept")")) << first;
  });
  stop_engine();

  start({"headless"});
  with_client([&](rpc::RpcClient& client) -> Task<void> {
    auto sessions = co_await client.subscribe("WatchSessions", rpc_params("{}"));
    EXPECT_TRUE(sessions);
    if (!sessions) co_return;
    const std::string first = co_await rpc_next(*sessions);
    EXPECT_NE(first, "timed out");
    EXPECT_EQ(named_in(first, gone), std::vector<std::string>{}) << first;
  });
  stop_engine();
}

// An engine killed mid-turn leaves the turn to the next engine on the same
// data: it closes the cut turn and resumes it, without writing the
// person's message again.
TEST_F(SessionsHeadless, ATurnCutByAKilledEngineIsResumedByTheNext) {
  extra_env_["TAVIK_MOCK_DELAY_MS"] = "400";
  start({"headless"});
  with_client([this](rpc::RpcClient& client) -> Task<void> {
    EXPECT_EQ(co_await create_chat(client, "c1", cwd_.path().string()), R"({"ok":true})");
    EXPECT_FALSE((co_await rpc_call(client, "QueueMessage", R"({"chatId":"c1","text":"long job"})"))
                     .starts_with("error"));
    const std::string cut = co_await rpc_transcript_until(
        client, "c1", [](const std::string& text) { return contains(text, R"("role":"assistant")"); });
    EXPECT_TRUE(contains(cut, R"("status":"streaming")")) << cut;
    // Chat documents reach the store about a second after a change, the
    // journal once a batch is due: the engine is killed once both hold the
    // cut turn.
    EXPECT_TRUE(co_await rpc_until_stored(tmp_.path(), "c1", [](const StoredChat& chat) {
      return chat.journal_mid_turn && !chat.entries.empty() &&
             chat.entries.back().role == doc::MessageRole::Assistant && !chat.entries.back().parts.empty();
    }));
  });
  engine_->signal(SIGKILL);
  ASSERT_TRUE(engine_->wait_exit(15s));

  start({"headless"});
  with_client([](rpc::RpcClient& client) -> Task<void> {
    const std::string all = co_await rpc_transcript_until(client, "c1", [](const std::string& text) {
      return contains(text, R"("status":"complete","durationMs")") &&
             !contains(text, R"("status":"streaming")");
    });
    EXPECT_TRUE(contains(all, "Run interrupted by engine restart")) << all;
    EXPECT_EQ(tavik::testing::occurrences(all, R"("role":"user")"), 1u) << all;
  });
  stop_engine();
}

// An engine killed the moment its journal holds the end of a turn that
// ended by itself: the next engine shows that turn ended, with its whole
// answer, and not as a turn still streaming or one to resume.
TEST_F(SessionsHeadless, ATurnThatEndedJustBeforeTheEngineWasKilledReadsEnded) {
  start({"headless"});
  with_client([this](rpc::RpcClient& client) -> Task<void> {
    EXPECT_EQ(co_await create_chat(client, "c1", cwd_.path().string()), R"({"ok":true})");
    EXPECT_FALSE((co_await rpc_call(client, "QueueMessage", R"({"chatId":"c1","text":"hello"})"))
                     .starts_with("error"));
    // The journal is read beside the engine, often, so the kill follows
    // the journaled end closely.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!testing::journal_turn_ended(tmp_.path(), "c1") && std::chrono::steady_clock::now() < deadline)
      co_await testing::rpc_pause(5ms);
    EXPECT_TRUE(testing::journal_turn_ended(tmp_.path(), "c1"));
  });
  engine_->signal(SIGKILL);
  ASSERT_TRUE(engine_->wait_exit(15s));

  start({"headless"});
  with_client([](rpc::RpcClient& client) -> Task<void> {
    const std::string all = co_await rpc_transcript_until(client, "c1", [](const std::string& text) {
      return contains(text, R"("role":"assistant")") && !contains(text, R"("status":"streaming")");
    });
    EXPECT_FALSE(contains(all, R"("status":"streaming")")) << all;
    EXPECT_TRUE(contains(all, R"("status":"complete","durationMs")")) << all;
    EXPECT_TRUE(contains(all, "Mock harness reporting in.")) << all;
    EXPECT_FALSE(contains(all, "Run interrupted")) << all;
    EXPECT_EQ(tavik::testing::occurrences(all, R"("role":"user")"), 1u) << all;
  });
  stop_engine();
}

}  // namespace
}  // namespace tavik::engine
