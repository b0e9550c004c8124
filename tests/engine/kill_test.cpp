// A real engine killed with SIGKILL: what it acknowledged is there at the
// next start: a chat whose creation was answered is listed.

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "engine/engine_process.hpp"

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

}  // namespace
}  // namespace tavik::engine
