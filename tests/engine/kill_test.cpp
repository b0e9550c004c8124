// A real engine killed with SIGKILL: what it acknowledged is there at the
// next start. A chat whose creation was answered is listed, and every
// message whose queueing was answered is in its chat, queued or written,
// however many kills land in a streaming load.

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "async/run_on.hpp"
#include "engine/chat_docs/chat_docs.hpp"
#include "engine/engine_process.hpp"
#include "engine/method_fixture.hpp"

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
