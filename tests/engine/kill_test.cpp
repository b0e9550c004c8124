// A real engine killed with SIGKILL: what it acknowledged is there at the
// next start. A chat whose creation was answered is listed, and every
// message whose queueing was answered is in its chat, queued or written,
// however many kills land in a streaming load.

#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "async/run_on.hpp"
#include "engine/chat_docs/chat_docs.hpp"
#include "engine/engine_process.hpp"
#include "engine/method_fixture.hpp"
#include "store/crdt_codec.hpp"
#include "store/docs_store.hpp"

namespace tavik::engine {
namespace {

using namespace std::chrono_literals;
using testing::MethodFixture;

class KilledEngine : public tavik::testing::EngineProcessTest {
 protected:
  void start() { EngineProcessTest::start({"headless"}); }
  void kill() {
    engine_->signal(SIGKILL);
    ASSERT_TRUE(engine_->wait_exit(30s)) << "the killed engine did not end";
  }
};

// Queues `text` to `chat`: the id answered goes to `acknowledged`, anything
// else to `refused`. Bounded, so an engine that stops answering fails the
// round instead of holding the test.
Task<void> queue_message(rpc::RpcClient& client, std::string chat, std::string text,
                         std::vector<std::pair<std::string, std::string>>& acknowledged,
                         std::vector<std::string>& refused) {
  const json::Value params =
      tavik::testing::rpc_params(R"({"chatId":")" + chat + R"(","text":")" + text + R"("})");
  auto reply = co_await async::within(client.call("QueueMessage", params), 30s);
  if (!reply) {
    refused.push_back(chat + ": no answer within 30 s");
  } else if (!*reply) {
    refused.push_back(chat + ": " + reply->error().display());
  } else if (const json::Node* id = (**reply)->find("id"); id && id->is_string()) {
    acknowledged.emplace_back(chat, std::string(id->as_string()));
  } else {
    refused.push_back(chat + ": " + json::to_text(**reply));
  }
}

TEST_F(KilledEngine, AChatWhoseCreationWasAnsweredIsListedAfterAKill) {
  start();
  with_client([&](rpc::RpcClient& client) -> Task<void> {
    EXPECT_EQ(co_await tavik::testing::rpc_create_mock_chat(client, "fresh", tmp_.path().string()), R"({"ok":true})");
  });
  kill();
  start();
  with_client([&](rpc::RpcClient& client) -> Task<void> {
    auto chats = co_await client.subscribe("WatchChats", tavik::testing::rpc_params("{}"));
    EXPECT_TRUE(chats);
    if (!chats) co_return;
    const std::string listed = co_await tavik::testing::rpc_next(*chats);
    EXPECT_NE(listed.find(R"("id":"fresh")"), std::string::npos) << listed;
  });
}

// The chats listed by a fresh watcher.
Task<std::string> listed_chats(rpc::RpcClient& client) {
  auto chats = co_await client.subscribe("WatchChats", tavik::testing::rpc_params("{}"));
  if (!chats) co_return "error: " + chats.error().display();
  co_return co_await tavik::testing::rpc_next(*chats);
}

// One registry change a person makes, answered, and then the engine is
// killed 100 ms later, well inside the second in which the registry's own
// writer would have saved it: at the next start the change is there as it
// was answered. A deleted chat stays gone rather than coming back listed
// with its preview and an empty transcript.
TEST_F(KilledEngine, EveryAnsweredRegistryChangeOutlivesAKill) {
  struct Case {
    std::string_view name;
    std::string_view method;
    std::string_view params;
    std::string_view listed;  // in the chats listed after the restart
    std::string_view absent;  // not in them
  };
  const Case cases[] = {
      {"create", "", "", R"("id":"made")", ""},
      {"fork", "ForkSideChat", R"({"chatId":"side","sourceChatId":"src"})", R"("id":"side")", ""},
      {"rename", "Mutate", R"({"op":"renameChat","chatId":"src","title":"Renamed at last"})",
       R"("title":"Renamed at last")", ""},
      {"delete", "Mutate", R"({"op":"deleteChat","chatId":"gone"})", "", R"("id":"gone")"},
  };
  start();
  with_client([&](rpc::RpcClient& client) -> Task<void> {
    const std::string folder = tmp_.path().string();
    for (const std::string chat : {"src", "gone"}) {
      EXPECT_EQ(co_await tavik::testing::rpc_create_mock_chat(client, chat, folder), R"({"ok":true})");
      const std::string params = R"({"chatId":")" + chat + R"(","text":"hello there"})";
      const std::string queued = co_await tavik::testing::rpc_call(client, "QueueMessage", params);
      EXPECT_TRUE(queued.starts_with(R"({"id":")")) << queued;
      const std::string text = co_await tavik::testing::rpc_transcript_until(client, chat, [](const std::string& t) {
        return tavik::testing::contains(t, R"("role":"assistant")") &&
               !tavik::testing::contains(t, R"("status":"streaming")");
      });
      EXPECT_TRUE(tavik::testing::contains(text, R"("role":"assistant")")) << text;
    }
  });
  // Settled on disk before the first kill, by a stop that saves everything.
  engine_->signal(SIGTERM);
  ASSERT_TRUE(engine_->wait_exit(30s));

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    with_client([&](rpc::RpcClient& client) -> Task<void> {
      // Named, not temporaries: a temporary inside a co_await expression is
      // destroyed twice by the compiler we build with.
      const std::string folder = tmp_.path().string();
      std::string method(c.method);
      std::string params(c.params);
      std::string reply;
      if (method.empty())
        reply = co_await tavik::testing::rpc_create_mock_chat(client, "made", folder);
      else
        reply = co_await tavik::testing::rpc_call(client, method, params);
      EXPECT_FALSE(reply.starts_with("error")) << reply;
      co_await tavik::testing::rpc_pause(100ms);
    });
    kill();
    start();
    with_client([&](rpc::RpcClient& client) -> Task<void> {
      const std::string listed = co_await listed_chats(client);
      if (!c.listed.empty()) {
        EXPECT_TRUE(tavik::testing::contains(listed, c.listed)) << listed;
      }
      if (!c.absent.empty()) {
        EXPECT_FALSE(tavik::testing::contains(listed, c.absent)) << listed;
      }
    });
    engine_->signal(SIGTERM);
    ASSERT_TRUE(engine_->wait_exit(30s));
  }
}

// What waits in a chat's queue, as a fresh watcher is first told it.
Task<std::string> queued_messages(rpc::RpcClient& client, std::string chat) {
  auto queue = co_await client.subscribe("WatchQueue", tavik::testing::rpc_params(R"({"chatId":")" + chat + R"("})"));
  if (!queue) co_return "error: " + queue.error().display();
  co_return co_await tavik::testing::rpc_next(*queue);
}

// A message whose turn the kill cuts in its first moments, before the
// document's own save would have run: after the restart the message is not
// left waiting in its queue, and what the person saw of it is not gone: its
// turn is answered again, or settled as cut.
TEST_F(KilledEngine, AMessageCutInTheFirstMomentOfItsTurnIsTakenUpAfterTheRestart) {
  struct Case {
    std::string_view name;
    bool wait_for_reply;  // kill once the answer streams, else right after the acknowledgement
  };
  const Case cases[] = {{"acknowledged", false}, {"streaming", true}};
  extra_env_["TAVIK_MOCK_DELAY_MS"] = "300";
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string chat = "cut" + std::to_string(round++);
    start();
    with_client([&](rpc::RpcClient& client) -> Task<void> {
      const std::string folder = tmp_.path().string();
      EXPECT_EQ(co_await tavik::testing::rpc_create_mock_chat(client, chat, folder), R"({"ok":true})");
      const std::string params = R"({"chatId":")" + chat + R"(","text":"the first message"})";
      const std::string queued = co_await tavik::testing::rpc_call(client, "QueueMessage", params);
      EXPECT_TRUE(queued.starts_with(R"({"id":")")) << queued;
      if (!c.wait_for_reply) co_return;
      const std::string text = co_await tavik::testing::rpc_transcript_until(client, chat, [](const std::string& t) {
        return tavik::testing::contains(t, R"("role":"assistant")");
      });
      EXPECT_TRUE(tavik::testing::contains(text, R"("role":"assistant")")) << text;
    });
    kill();
    start();
    with_client([&](rpc::RpcClient& client) -> Task<void> {
      const std::string text = co_await tavik::testing::rpc_transcript_until(client, chat, [](const std::string& t) {
        return tavik::testing::contains(t, "the first message") && tavik::testing::contains(t, R"("role":"assistant")") &&
               !tavik::testing::contains(t, R"("status":"streaming")");
      });
      EXPECT_TRUE(tavik::testing::contains(text, "the first message")) << text;
      EXPECT_TRUE(tavik::testing::contains(text, R"("role":"assistant")")) << text << engine_->output();
      EXPECT_FALSE(tavik::testing::contains(text, R"("status":"streaming")")) << text;
      const std::string waiting = co_await queued_messages(client, chat);
      EXPECT_FALSE(tavik::testing::contains(waiting, "the first message")) << waiting;
    });
    engine_->signal(SIGTERM);
    ASSERT_TRUE(engine_->wait_exit(30s));
  }
}

// After a kill the start delivers what waited in a queue behind a cut turn,
// and looks only into chats that hold something: a chat that never had a
// document is not given one. The chats are looked at in the order of their
// ids, so the waiting message, in the last of them, is delivered only once
// every other has been passed.
TEST_F(KilledEngine, TheStartDeliversWhatWaitedAndGivesNoOtherChatADocument) {
  const std::vector<std::string> unused = {"a0", "a1", "a2", "a3", "a4", "a5"};
  extra_env_["TAVIK_MOCK_DELAY_MS"] = "600000";
  start();
  with_client([&](rpc::RpcClient& client) -> Task<void> {
    const std::string folder = tmp_.path().string();
    for (const std::string& chat : unused)
      EXPECT_EQ(co_await tavik::testing::rpc_create_mock_chat(client, chat, folder), R"({"ok":true})");
    EXPECT_EQ(co_await tavik::testing::rpc_create_mock_chat(client, "zz", folder), R"({"ok":true})");
    for (const std::string text : {"the cut one", "the waiting one"}) {
      const std::string queued = co_await tavik::testing::rpc_call(
          client, "QueueMessage", R"({"chatId":"zz","text":")" + text + R"("})");
      EXPECT_TRUE(queued.starts_with(R"({"id":")")) << queued;
    }
    // Its turn has started: the first message is in the transcript.
    const std::string text = co_await tavik::testing::rpc_transcript_until(
        client, "zz", [](const std::string& t) { return tavik::testing::contains(t, "the cut one"); });
    EXPECT_TRUE(tavik::testing::contains(text, "the cut one")) << text;
  });
  kill();
  extra_env_.erase("TAVIK_MOCK_DELAY_MS");
  start();
  with_client([&](rpc::RpcClient& client) -> Task<void> {
    // Answered: an agent's entry after the waiting message, done.
    auto answered = [](const std::string& t) {
      const auto at = t.find("the waiting one");
      const auto reply = t.rfind(R"("role":"assistant")");
      return at != std::string::npos && reply != std::string::npos && reply > at &&
             !tavik::testing::contains(t, R"("status":"streaming")");
    };
    const std::string text = co_await tavik::testing::rpc_transcript_until(client, "zz", answered);
    EXPECT_TRUE(answered(text)) << text << engine_->output();
    const std::string waiting = co_await queued_messages(client, "zz");
    EXPECT_FALSE(tavik::testing::contains(waiting, "the waiting one")) << waiting;
  });
  engine_->signal(SIGTERM);
  ASSERT_TRUE(engine_->wait_exit(30s));
  auto store = store::DocsStore::open(tmp_.path() / "profiles" / "local", store::crdt_codec()).value();
  const std::vector<std::string> stored = store->document_ids().value();
  for (const std::string& id : stored)
    EXPECT_TRUE(std::ranges::find(unused, id) == unused.end()) << id << " was given a document";
}

// A stop with several chats streaming asks every run to end before it
// waits for any, so that runs slow to let go are waited for together: the
// engine ends within one run's grace, not one grace per chat.
TEST_F(KilledEngine, AStopWaitsForStreamingChatsTogether) {
  const std::vector<std::string> chats{"t0", "t1", "t2", "t3"};
  start();
  with_client([&](rpc::RpcClient& client) -> Task<void> {
    const std::string folder = tmp_.path().string();
    for (const auto& chat : chats) {
      EXPECT_EQ(co_await tavik::testing::rpc_create_mock_chat(client, chat, folder), R"({"ok":true})");
      const std::string params = R"({"chatId":")" + chat + R"(","text":"/stream 40"})";
      EXPECT_TRUE((co_await tavik::testing::rpc_call(client, "QueueMessage", params)).starts_with(R"({"id":")"));
    }
    for (const auto& chat : chats) {
      const std::string text = co_await tavik::testing::rpc_transcript_until(
          client, chat, [](const std::string& t) { return tavik::testing::contains(t, R"("status":"streaming")"); });
      EXPECT_TRUE(tavik::testing::contains(text, R"("status":"streaming")")) << text;
    }
  });
  engine_->signal(SIGTERM);
  // Four graces one after another would take 20 s.
  EXPECT_TRUE(engine_->wait_exit(15s)) << "the stop waited for the chats one by one";
}

// Four chats stream long answers while the person sends more to each, and
// a fifth, between its turns, gets two messages in a row, the first of
// which its queue starts delivering as the second is saved. The engine is
// killed right after the last answer of each round; ten rounds, and then
// every message whose queueing was answered is in its chat.
TEST_F(KilledEngine, EveryAcknowledgedMessageOutlivesTenKillsUnderStreamingLoad) {
  constexpr int kRounds = 10;
  const std::vector<std::string> streaming{"s0", "s1", "s2", "s3"};
  const std::string between = "q";
  std::vector<std::pair<std::string, std::string>> acknowledged;  // chat, message id
  std::vector<std::string> refused;
  for (int round = 0; round < kRounds; ++round) {
    start();
    with_client([&](rpc::RpcClient& client) -> Task<void> {
      if (round == 0) {
        for (const auto& chat : streaming)
          EXPECT_EQ(co_await tavik::testing::rpc_create_mock_chat(client, chat, tmp_.path().string()),
                    R"({"ok":true})");
        EXPECT_EQ(co_await tavik::testing::rpc_create_mock_chat(client, between, tmp_.path().string()),
                  R"({"ok":true})");
      }
      for (int n = 0; n < 3; ++n) {
        for (const auto& chat : streaming) {
          std::string text = n == 0 ? "/stream" : "round " + std::to_string(round) + " #" + std::to_string(n);
          co_await queue_message(client, chat, std::move(text), acknowledged, refused);
        }
      }
      // The load is on: an answer streams in the chat that got its first
      // message last.
      auto watch = co_await client.subscribe(
          "WatchDocMessages", tavik::testing::rpc_params(R"({"chatId":")" + streaming.back() + R"("})"));
      EXPECT_TRUE(watch) << (watch ? "" : watch.error().display());
      if (!watch) co_return;
      std::string frame;
      do {
        frame = co_await tavik::testing::rpc_next(*watch);
      } while (frame != "end" && frame != "timed out" &&
               !tavik::testing::contains(frame, R"("status":"streaming")"));
      EXPECT_TRUE(tavik::testing::contains(frame, R"("status":"streaming")")) << frame;
      for (int n = 0; n < 2; ++n) {
        std::string text = "between " + std::to_string(round) + " #" + std::to_string(n);
        co_await queue_message(client, between, std::move(text), acknowledged, refused);
      }
    });
    kill();
  }
  EXPECT_EQ(refused, std::vector<std::string>{});

  MethodFixture after(tmp_.path());
  std::vector<std::string> lost;
  for (const auto& [chat, id] : acknowledged) {
    auto handle = after.runtime().block_on(
        after.runtime().on_blocking([&, chat = chat] { return after.services().chat_docs->open_local(chat); }));
    ASSERT_TRUE(handle) << handle.error().display();
    bool queued = false;
    for (const auto& m : (*handle)->doc()->read_queue()) queued = queued || m.id == id;
    if (!queued && !(*handle)->doc()->has_entry(id)) lost.push_back(chat + "/" + id);
  }
  EXPECT_EQ(acknowledged.size(), static_cast<std::size_t>(kRounds * (3 * 4 + 2)));
  EXPECT_EQ(lost, std::vector<std::string>{}) << "acknowledged, then lost to a kill";
}

}  // namespace
}  // namespace tavik::engine
