// Device statistics through a real engine while a mounted volume has
// stopped answering (a network share gone away): every caller gets an
// answer without that volume, and the person's saves go on.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/engine_process.hpp"
#include "async/run_on.hpp"
#include "json/json.hpp"
#include "rpc/client.hpp"
#include "support/eventually.hpp"
#include "support/hung_folder.hpp"
#include "support/narrowed_cores.hpp"
#include "support/temp_dir.hpp"

namespace tavik::engine {
namespace {

namespace fs = std::filesystem;
using testing::contains;
using testing::rpc_call;

// The reply, or "no answer" when none came within a minute.
Task<std::string> answer_of(rpc::RpcClient& client, std::string method, std::string params) {
  auto reply = co_await async::within(rpc_call(client, std::move(method), std::move(params)), std::chrono::seconds(60));
  co_return reply ? std::move(*reply) : "no answer";
}

class DeviceStatsHeadless : public testing::EngineProcessTest {};

TEST_F(DeviceStatsHeadless, AVolumeThatStoppedAnsweringIsLeftOutAndHoldsUpNobody) {
  tavik::testing::TempDir outside;
  auto hung = tavik::testing::HungFolder::make(outside.path() / "share");
  if (!hung) GTEST_SKIP() << "mounting a file system of our own needs root and /dev/fuse";
  start({"headless"});
  with_client([&](rpc::RpcClient& client) -> Task<void> {
    // More callers at once than the engine has threads for blocking work.
    constexpr int kCallers = 6;
    auto answers = std::make_shared<std::vector<std::string>>();
    auto ex = co_await boost::asio::this_coro::executor;
    for (int i = 0; i < kCallers; ++i)
      boost::asio::co_spawn(
          ex,
          [&client, answers]() -> Task<void> {
            answers->push_back(co_await rpc_call(client, "DeviceStats", "null"));
          },
          boost::asio::detached);
    for (int i = 0; i < 6000 && answers->size() < kCallers; ++i)
      co_await testing::rpc_pause(std::chrono::milliseconds(10));
    EXPECT_EQ(answers->size(), std::size_t{kCallers});
    for (const std::string& answer : *answers) {
      EXPECT_TRUE(contains(answer, R"("volumes":[)")) << answer;
      EXPECT_FALSE(contains(answer, hung->path().string())) << answer;
    }
    // Asked again past the snapshot's life, the volume is not waited for again.
    co_await testing::rpc_pause(std::chrono::seconds(5));
    const std::string again = co_await answer_of(client, "DeviceStats", "null");
    EXPECT_TRUE(contains(again, R"("volumes":[)")) << again;

    auto chat = co_await async::within(testing::rpc_create_mock_chat(client, "c1", outside.path().string()),
                                       std::chrono::seconds(60));
    EXPECT_EQ(chat.value_or("no answer"), R"({"ok":true})");
  });
  // The volume's question waits on one thread of the engine's, not one per
  // caller or per snapshot. The threads of the questions that were answered
  // end on their own once they have handed over their answer, which may be
  // after the caller has gone on.
  const std::string proc = "/proc/" + std::to_string(engine_->pid());
  EXPECT_TRUE(tavik::testing::eventually([&] { return tavik::testing::threads_named("volume-size", proc) <= 1u; }))
      << tavik::testing::threads_named("volume-size", proc) << " threads asking volumes";
}

}  // namespace
}  // namespace tavik::engine
