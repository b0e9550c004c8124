// One chat's road through a real headless engine with the mock agent, over
// its WebSocket, as the desktop application drives it: a queued message is
// drained into a turn whose answer streams back to the transcript's
// watcher while the chat's session goes from working to idle; a side chat
// is forked from the finished answer; a message waiting behind a turn is
// edited under a lease; then the engine is killed in the middle of a turn,
// and the next engine on the same data resumes the cut turn and has
// everything it had acknowledged: the answers, the person's messages, the
// edited and the last queued message (which go in order once the resumed
// turn ends), and the side chat. A second road: a chat's first
// message gives it a title, and a file the person attaches is uploaded, read
// back and sent with a message.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "async/run_on.hpp"
#include "base/base64.hpp"
#include "base/hash.hpp"
#include "engine/engine_process.hpp"
#include "engine/stored_chat.hpp"
#include "json/json.hpp"
#include "rpc/client.hpp"
#include "support/json_text.hpp"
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
using tavik::testing::stored_text;
using tavik::testing::member;

// The texts of the person's messages in a transcript frame's "reset", in
// order.
std::vector<std::string> person_said(const std::string& frame) {
  std::vector<std::string> said;
  auto value = json::parse(frame);
  if (!value || !(*value)->is_object() || !(*value)->find("reset")) return said;
  for (const auto& entry : (*value)->find("reset")->items()) {
    if (entry.find("role")->as_string() != "user") continue;
    const auto& parts = entry.find("parts")->items();
    said.push_back(parts.empty() ? std::string() : std::string(parts.front().find("text")->as_string()));
  }
  return said;
}

// The texts of a WatchQueue item, head first.
std::vector<std::string> queue_texts(const std::string& item) {
  std::vector<std::string> texts;
  auto value = json::parse(item);
  if (!value || !(*value)->is_object() || !(*value)->find("items")) return texts;
  for (const auto& m : (*value)->find("items")->items()) texts.emplace_back(m.find("text")->as_string());
  return texts;
}

class Road : public testing::EngineProcessTest {
 protected:
  // What one item, and what a whole step of the road, may take on a machine
  // loaded many times over: nothing here waits out these bounds when the
  // engine works; they only end a wait for what does not come.
  static constexpr std::chrono::seconds kWait{120};
  static constexpr std::chrono::seconds kRoadWait{180};

  void stop_engine() {
    with_client([](rpc::RpcClient& client) -> Task<void> {
      EXPECT_EQ(co_await rpc_call(client, "StopEngine", "{}"), R"({"ok":true})");
    });
    ASSERT_EQ(engine_->wait_exit(15s), 0) << engine_->output();
  }

  static Task<std::string> create_chat(rpc::RpcClient& client, std::string chat, std::string cwd) {
    auto info = co_await client.call("EngineInfo", json::Value());
    if (!info) co_return "error: " + info.error().display();
    const std::string device((*info)->find("deviceId")->as_string());
    co_return co_await rpc_call(client, "Mutate",
                                R"({"op":"createChat","chatId":")" + chat + R"(","deviceId":")" + device +
                                    R"(","cwd":")" + cwd +
                                    R"(","config":{"harness":"mock","sandbox":"read-only"}})");
  }

  // The chat's queue as a new watcher's first item.
  static Task<std::string> queue(rpc::RpcClient& client, std::string chat) {
    auto watch = co_await client.subscribe("WatchQueue", rpc_params(R"({"chatId":")" + chat + R"("})"));
    if (!watch) co_return "error: " + watch.error().display();
    co_return co_await rpc_next(*watch, kWait);
  }

  static Task<std::string> queue_message(rpc::RpcClient& client, std::string chat, std::string text) {
    co_return member(
        co_await rpc_call(client, "QueueMessage", R"({"chatId":")" + chat + R"(","text":")" + text + R"("})"),
        "id");
  }

  tavik::testing::TempDir cwd_;
};

TEST_F(Road, AMessagesRoadThroughAnEngineThatIsKilledAndStartedAgain) {
  // The mock's plain answers come in steps a watcher sees one by one, and
  // this engine's have no end: the engine is killed in the middle of the
  // second turn however busy this machine is. The first message asks for
  // an answer streamed over 8 seconds instead, which neither the step delay
  // nor the repeat touches: long enough to watch the session work.
  extra_env_["TAVIK_MOCK_DELAY_MS"] = "4000";
  extra_env_["TAVIK_MOCK_REPEAT"] = "1000000";
  static constexpr std::string_view kFirst = "/stream 8";
  static constexpr std::string_view kStreamed = "Section 1. The invoice totals";
  start({"headless"});
  with_client([this](rpc::RpcClient& client) -> Task<void> {
    EXPECT_EQ(co_await create_chat(client, "c1", cwd_.path().string()), R"({"ok":true})");
    auto sessions = co_await client.subscribe("WatchSessions", rpc_params("{}"));
    auto messages = co_await client.subscribe("WatchDocMessages", rpc_params(R"({"chatId":"c1"})"));
    EXPECT_TRUE(sessions && messages);
    if (!sessions || !messages) co_return;
    EXPECT_EQ(co_await rpc_next(*sessions, kWait), "[]");
    EXPECT_TRUE((co_await rpc_next(*messages, kWait)).starts_with(R"({"reset":[])"));

    // Queued, drained into a turn: the person's words come first, then the
    // answer streams in and completes.
    EXPECT_FALSE((co_await queue_message(client, "c1", std::string(kFirst))).empty());
    std::string item = co_await rpc_next(*messages, kWait);
    EXPECT_TRUE(contains(item, R"("role":"user")") && contains(item, R"("text":"/stream 8")")) << item;
    bool streamed = contains(item, R"("status":"streaming")");
    for (int i = 0; i < 2000 && !contains(item, R"("status":"complete","durationMs")") && item != "timed out";
         ++i) {
      item = co_await rpc_next(*messages, kWait);
      streamed = streamed || contains(item, R"("append":[{)") || contains(item, R"("status":"streaming")");
    }
    EXPECT_TRUE(streamed);
    EXPECT_TRUE(contains(item, R"("role":"assistant")") && contains(item, kStreamed))
        << item;

    // The session worked the turn, then went idle.
    std::string row = co_await rpc_next(*sessions, kWait);
    for (int i = 0; i < 20 && !contains(row, R"("status":"working")") && row != "timed out"; ++i)
      row = co_await rpc_next(*sessions, kWait);
    EXPECT_TRUE(contains(row, R"("chatId":"c1")") && contains(row, R"("status":"working")")) << row;
    for (int i = 0; i < 20 && !contains(row, R"("status":"idle")") && row != "timed out"; ++i)
      row = co_await rpc_next(*sessions, kWait);
    EXPECT_TRUE(contains(row, R"("status":"idle")")) << row;

    // A side chat from the finished answer.
    const std::string side =
        co_await rpc_call(client, "ForkSideChat", R"({"chatId":"c1-side","sourceChatId":"c1"})");
    EXPECT_EQ(member(side, "id"), "c1-side") << side;
    EXPECT_EQ(member(side, "parentChatId"), "c1") << side;
    const std::string side_text = co_await rpc_transcript(client, "c1-side", kWait);
    EXPECT_EQ(person_said(side_text), std::vector<std::string>{std::string(kFirst)}) << side_text;
    EXPECT_TRUE(contains(side_text, kStreamed)) << side_text;
    EXPECT_TRUE(contains(side_text, R"("id":"fork:c1-side")")) << side_text;

    // A long turn; a message waits behind it and is edited under a lease.
    // (A plain message: one that invokes a command is not sent again after
    // a restart.)
    EXPECT_FALSE((co_await queue_message(client, "c1", "long job")).empty());
    (void)co_await rpc_transcript_until(
        client, "c1", [](const std::string& text) { return contains(text, R"("status":"streaming")"); },
        kRoadWait, kWait);
    const std::string waiting = co_await queue_message(client, "c1", "edit me");
    const std::string begun = co_await rpc_call(
        client, "BeginQueuedMessageEdit",
        R"({"chatId":"c1","id":")" + waiting + R"(","editorDeviceId":"desk","editorInstanceId":"window-1"})");
    EXPECT_EQ(member(begun, "outcome"), "acquired") << begun;
    EXPECT_EQ(member(begun, "text"), "edit me");
    EXPECT_EQ(member(begun, "baseTextHash"), base::sha256_hex("edit me"));
    const std::string lease = member(begun, "leaseId");
    // Another window of the same device finds it locked.
    const std::string other = co_await rpc_call(
        client, "BeginQueuedMessageEdit",
        R"({"chatId":"c1","id":")" + waiting + R"(","editorDeviceId":"desk","editorInstanceId":"window-2"})");
    EXPECT_EQ(member(other, "outcome"), "locked") << other;
    const std::string renewed =
        co_await rpc_call(client, "RenewQueuedMessageEdit",
                          R"({"chatId":"c1","id":")" + waiting + R"(","leaseId":")" + lease + R"("})");
    EXPECT_EQ(member(renewed, "outcome"), "renewed") << renewed;
    const std::string finished =
        co_await rpc_call(client, "FinishQueuedMessageEdit",
                          R"({"chatId":"c1","id":")" + waiting + R"(","leaseId":")" + lease +
                              R"(","action":"commit","text":"edited","expectedTextHash":")" +
                              member(begun, "baseTextHash") + R"("})");
    EXPECT_EQ(member(finished, "outcome"), "committed") << finished;
    const std::string queued = co_await queue(client, "c1");
    EXPECT_EQ(queue_texts(queued), std::vector<std::string>{"edited"}) << queued;
    EXPECT_FALSE(contains(queued, "deliveryGate")) << queued;

    // The turn's own writes reach the store about a second after they are
    // made, its journal once a batch is due: the engine dies once the store
    // holds the cut turn and the edit. The last message is acknowledged
    // just before.
    EXPECT_TRUE(co_await rpc_until_stored(
        tmp_.path(), "c1",
        [](const StoredChat& chat) {
          const auto& entries = chat.entries;
          const auto asked =
              std::find_if(entries.begin(), entries.end(), [](const doc::SessionMessageEntry& e) {
                return e.role == doc::MessageRole::User && stored_text(e) == "long job";
              });
          const bool answering = asked != entries.end() &&
                                 entries.back().role == doc::MessageRole::Assistant &&
                                 &entries.back() != &*asked && !entries.back().parts.empty();
          return chat.journal_mid_turn && answering && chat.queue.size() == 1 &&
                 chat.queue.front().text == "edited";
        },
        kRoadWait));
    const std::string running = co_await rpc_transcript(client, "c1", kWait);
    EXPECT_TRUE(contains(running, R"("status":"streaming")")) << running;
    EXPECT_FALSE((co_await queue_message(client, "c1", "last words")).empty());
  });
  engine_->signal(SIGKILL);
  ASSERT_TRUE(engine_->wait_exit(kWait));

  // The next engine answers at once.
  extra_env_.erase("TAVIK_MOCK_DELAY_MS");
  extra_env_.erase("TAVIK_MOCK_REPEAT");
  start({"headless"});
  with_client([](rpc::RpcClient& client) -> Task<void> {
    // The cut turn is closed and resumed, and once it ends the
    // acknowledged messages go after it, in order.
    const std::string resumed = co_await rpc_transcript_until(
        client, "c1",
        [](const std::string& text) {
          return contains(text, "Run interrupted by engine restart — resuming") &&
                 !contains(text, R"("status":"streaming")") &&
                 contains(text, "last words");
        },
        kRoadWait, kWait);
    EXPECT_TRUE(contains(resumed, "Run interrupted by engine restart — resuming")) << resumed;
    EXPECT_EQ(person_said(resumed),
              (std::vector<std::string>{std::string(kFirst), "long job", "edited", "last words"}))
        << resumed;
    EXPECT_TRUE(contains(resumed, kStreamed)) << resumed;
    EXPECT_TRUE(contains(resumed, "Mock harness reporting in.")) << resumed;
    const std::string queued = co_await queue(client, "c1");
    EXPECT_EQ(queue_texts(queued), std::vector<std::string>{}) << queued;

    // The side chat is whole.
    const std::string side_text = co_await rpc_transcript(client, "c1-side", kWait);
    EXPECT_EQ(person_said(side_text), std::vector<std::string>{std::string(kFirst)}) << side_text;
    EXPECT_TRUE(contains(side_text, R"("id":"fork:c1-side")")) << side_text;

    // The person's next message is a turn of its own after them.
    EXPECT_FALSE((co_await queue_message(client, "c1", "go on")).empty());
    const std::string all = co_await rpc_transcript_until(
        client, "c1",
        [](const std::string& text) {
          return tavik::testing::occurrences(text, R"("role":"user")") == 5 &&
                 !contains(text, R"("status":"streaming")");
        },
        kRoadWait, kWait);
    EXPECT_EQ(person_said(all),
              (std::vector<std::string>{std::string(kFirst), "long job", "edited", "last words", "go on"}))
        << all;
    EXPECT_TRUE(queue_texts(co_await queue(client, "c1")).empty());
  });
  stop_engine();
}

TEST_F(Road, AChatIsTitledAndCarriesAnUploadedFile) {
  start({"headless"});
  with_client([this](rpc::RpcClient& client) -> Task<void> {
    EXPECT_EQ(co_await create_chat(client, "c2", cwd_.path().string()), R"({"ok":true})");
    auto chats = co_await client.subscribe("WatchChats", rpc_params("{}"));
    EXPECT_TRUE(chats.has_value());
    if (!chats) co_return;

    // The file goes up in two chunks and is committed into the upload
    // store under its id.
    std::string bytes(100'000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 % 251);
    const std::string text = base::base64_encode(bytes);
    const std::size_t half = text.size() / 8 * 4;
    for (int seq = 0; seq < 2; ++seq) {
      const std::string data = seq == 0 ? text.substr(0, half) : text.substr(half);
      EXPECT_EQ(co_await rpc_call(client, "UploadChunk",
                                  R"({"uploadId":"0a1b2c3d-road","seq":)" + std::to_string(seq) +
                                      R"(,"data":")" + data + R"("})"),
                R"({"ok":true})");
    }
    const std::string committed =
        co_await rpc_call(client, "UploadCommit", R"({"uploadId":"0a1b2c3d-road","fileName":"road.bin"})");
    const std::string stored = member(committed, "path");
    EXPECT_TRUE(stored.ends_with("/profiles/local/uploads/0a1b2c3d-" + base::sha256_hex("0a1b2c3d-road").substr(0, 8) + "-road.bin"))
        << committed;

    // Read back by its pending reference, chunk by chunk.
    std::string back;
    std::vector<std::string> offsets;
    std::string offset = "0";
    for (int i = 0; i < 5; ++i) {
      const std::string chunk = co_await rpc_call(
          client, "ReadAttachmentChunk",
          R"({"path":"pending://0a1b2c3d-road/road.bin","offset":)" + offset + "}");
      back += base::base64_decode(member(chunk, "data")).value_or("?");
      offset = member(chunk, "nextOffset");
      offsets.push_back(offset);
      if (member(chunk, "done") == "true") break;
    }
    EXPECT_EQ(offsets, (std::vector<std::string>{"45000", "90000", "100000"}));
    EXPECT_TRUE(back == bytes);

    // The first message carries the file; the person's entry names where
    // it is stored, and the chat is titled from the first words.
    const std::string queued = co_await rpc_call(
        client, "QueueMessage",
        R"({"chatId":"c2","text":"please add a dark mode toggle to the settings page and test it",)"
        R"("attachments":["pending://0a1b2c3d-road/road.bin"]})");
    EXPECT_FALSE(member(queued, "id").empty()) << queued;
    const std::string transcript = co_await rpc_transcript_until(client, "c2", [](const std::string& t) {
      return contains(t, R"("status":"complete","durationMs")");
    });
    EXPECT_TRUE(contains(transcript, stored)) << transcript;
    std::string item = co_await rpc_next(*chats);
    for (int i = 0; i < 40 && !contains(item, R"("title":"please add a dark mode toggle to)") &&
                    item != "timed out";
         ++i)
      item = co_await rpc_next(*chats);
    EXPECT_TRUE(contains(item, R"("title":"please add a dark mode toggle to)")) << item;
  });
  stop_engine();
}

}  // namespace
}  // namespace tavik::engine
