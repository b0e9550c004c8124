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

#include "engine/chat_docs/chat_docs.hpp"
#include "engine/engine_process.hpp"
#include "engine/method_fixture.hpp"

namespace tavik::engine {
namespace {

using namespace std::chrono_literals;

class KilledEngine : public tavik::testing::EngineProcessTest {
 protected:
  void start() { EngineProcessTest::start({"headless"}); }
  void kill() {
    engine_->signal(SIGKILL);
    ASSERT_TRUE(engine_->wait_exit(30s)) << "the killed engine did not end";
  }
};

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

// Four chats stream long answers while the person sends more to each; the
// engine is killed right after the last answer of each round.
TEST_F(KilledEngine, EveryAcknowledgedMessageOutlivesTenKillsUnderStreamingLoad) {
  constexpr int kRounds = 10;
  const std::vector<std::string> chats{"s0", "s1", "s2", "s3"};
  std::vector<std::pair<std::string, std::string>> acknowledged;  // chat, message id
  for (int round = 0; round < kRounds; ++round) {
    start();
    with_client([&](rpc::RpcClient& client) -> Task<void> {
      if (round == 0) {
        for (const auto& chat : chats) {
          EXPECT_EQ(co_await tavik::testing::rpc_create_mock_chat(client, chat, tmp_.path().string()),
                    R"({"ok":true})");
        }
      }
      for (int n = 0; n < 3; ++n) {
        for (const auto& chat : chats) {
          const std::string text = n == 0 ? "/stream 200" : "round " + std::to_string(round) + " #" + std::to_string(n);
          const std::string reply = co_await tavik::testing::rpc_call(
              client, "QueueMessage", R"({"chatId":")" + chat + R"(","text":")" + text + R"("})");
          EXPECT_TRUE(reply.starts_with(R"({"id":")")) << reply;
          if (reply.starts_with(R"({"id":")")) acknowledged.emplace_back(chat, reply.substr(7, reply.size() - 9));
        }
      }
    });
    kill();
  }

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
  EXPECT_EQ(acknowledged.size(), static_cast<std::size_t>(kRounds * 3 * 4));
  EXPECT_EQ(lost, std::vector<std::string>{}) << "acknowledged, then lost to a kill";
}

}  // namespace
}  // namespace tavik::engine
