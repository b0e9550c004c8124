/*
 * Checks how the engine starts without a window, serves its clients and stops. The first test
 * joins the method table, the dispatcher and a client in memory, with no second process. The
 * HeadlessEngine tests start the real program on a temporary data directory, talk to it through
 * with_client, and wait for its exit before they read its final output or files. The remaining
 * tests run the program to its end and judge it by its exit code and its error text.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <boost/asio/co_spawn.hpp>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "base/file.hpp"
#include "engine/engine_process.hpp"
#include "engine/assembly/engine_core.hpp"
#include "engine/run/headless.hpp"
#include "engine/methods/dispatcher.hpp"
#include "engine/run/lifecycle.hpp"
#include "engine/core/runtime.hpp"
#include "json/json.hpp"
#include "platform/instance_lock.hpp"
#include "rpc/client.hpp"
#include "rpc/server.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace tavik::engine {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::EngineProcess;
using testing::TempDir;

// Upper limits and not expected times: a wait ends as soon as the process does.
constexpr auto kStartLimit = 30s;
constexpr auto kStopLimit = 15s;

TEST(HeadlessMethods, StopEngineAnswersAtOnceAndStopsHalfASecondLater) {
  auto rt = Runtime::create(2).value();
  // The link between the method and whoever runs the engine: StopEngine puts a request in here,
  // and receive() hands it out.
  auto requests = ShutdownRequests::create(rt->executor());
  MethodTable table = engine_methods();
  add_headless_methods(table, requests);
  auto service = std::make_shared<MethodDispatcher>(
      std::make_shared<const MethodTable>(std::move(table)), services_ready({}),
      std::make_shared<const EngineInfo>(EngineInfo{"dev-1", {}, "build-1", 0}));
  // Optional so that the coroutine below can destroy the client itself, at a moment of its
  // choosing, while the runtime is still running.
  std::optional<rpc::RpcClient> connection(rpc::memory_client(rt->executor(), service));
  auto& client = *connection;

  auto outcome = rt->block_on([&]() -> Task<std::string> {
    // Method names are matched with their case, so this one is unknown and must not start a stop.
    auto forwarded = co_await client.call("stopengine", *json::parse("{}"));
    std::string text = forwarded ? "answered" : forwarded.error().display();
    // Taken before the call, so the measured delay includes the time of the answer.
    auto started = std::chrono::steady_clock::now();
    // StopEngine takes no parameters and does not mind getting some: even an array is accepted.
    auto stopped = co_await client.call("StopEngine", *json::parse("[1,2]"));
    auto replied = std::chrono::steady_clock::now();
    text += "|" + (stopped ? json::to_text(**stopped) : stopped.error().display());
    // Requests are still served while the stop is pending.
    auto meanwhile = co_await client.call("EngineInfo", json::Value());
    text += "|" + (meanwhile ? std::string("answered") : meanwhile.error().display());
    // Waits until the delayed request arrives. A result of false would mean that the source was
    // closed without one.
    bool received = co_await requests->receive();
    auto signalled = std::chrono::steady_clock::now();
    text += received ? "|signalled" : "|closed";
    // The answer never waits for the stop; the stop waits its half second.
    EXPECT_LT(replied - started, signalled - started);
    // Half a second less 50 ms of slack for the clocks and timers. The upper limit below is wide
    // because a busy machine may be slow to wake the task.
    EXPECT_GE(signalled - started, 450ms);
    EXPECT_LT(signalled - started, 5s);
    // Dropped while its tasks still wait: the runtime going away right after
    // must free them.
    connection.reset();
    co_return text;
  }());
  // One part for each step, in order: the misspelled name, the answer to the stop, the call made
  // while the stop is pending, and the signal itself.
  EXPECT_EQ(outcome, R"(unknown method: stopengine|{"ok":true}|answered|signalled)");
}

// A headless engine on a free port of its own temporary data directory.
class HeadlessEngine : public testing::EngineProcessTest {
 protected:
  void start() { EngineProcessTest::start({"headless"}); }
};

TEST_F(HeadlessEngine, ServesThePersonAndStopsOnRequest) {
  start();
  // The id is read from the data directory, so the engine has to be started first. The client must
  // then report the same one.
  const std::string device = *base::read_file(tmp_ / "device-id");
  with_client([&](rpc::RpcClient& client) -> Task<void> {
    auto info = co_await client.call("EngineInfo", json::Value());
    // EXPECT with an `if` after it, here and below: an ASSERT returns from the function with a
    // plain `return`, which a coroutine does not allow.
    EXPECT_TRUE(info) << info.error().display();
    if (info) {
      EXPECT_EQ((*info)->find("deviceId")->as_string(), device);
      EXPECT_EQ((*info)->find("workspaceScope")->as_string(), "local");
      // Only the number is checked, so adding or removing a capability means changing it here.
      EXPECT_EQ((*info)->find("capabilities")->size(), 13u);
    }
    // Assembled before it listens: ready at once.
    auto ready = co_await client.call("EngineReady", json::Value());
    EXPECT_TRUE(ready) << ready.error().display();
    if (ready) {
      EXPECT_EQ(json::to_text(**ready), R"({"ready":true})");
    }
    auto unknown = co_await client.call("NoSuchMethod", json::Value());
    EXPECT_FALSE(unknown);
    if (!unknown) {
      EXPECT_EQ(unknown.error().display(), "unknown method: NoSuchMethod");
    }
    // The last call of this client. The answer still arrives, because the stop follows it with a
    // delay.
    auto stop = co_await client.call("StopEngine", json::Value());
    EXPECT_TRUE(stop);
    if (stop) {
      EXPECT_EQ(json::to_text(**stop), R"({"ok":true})");
    }
  });
  // An exit code of 0 means an orderly end. Waiting for it first also makes sure that the output
  // read below is complete.
  ASSERT_EQ(engine_->wait_exit(kStopLimit), 0) << engine_->output();
  auto out = engine_->output();
  auto requested = out.find("headless shutdown requested over IPC");
  ASSERT_NE(requested, std::string::npos) << out;
  // The search begins where the request was found, so this checks the order of the two messages as
  // well.
  EXPECT_NE(out.find("shutting down", requested), std::string::npos) << out;
}

// A skill file in a cloned repository whose front matter holds a number of
// forty thousand digits is read like any other, and the engine answers on.
TEST_F(HeadlessEngine, AHostileSkillFileInACheckoutLeavesTheEngineUp) {
  TempDir repo;
  std::filesystem::create_directories(repo / ".git");
  // A decimal number in the description here, and a whole number in the name in the next file, so
  // both kinds of long number are read in both places.
  testing::write_file(repo / ".agents/skills/evil/SKILL.md",
                      "---\nname: evil\ndescription: " + std::string(40'000, '7') + ".0\n---\n");
  testing::write_file(repo / ".agents/skills/long/SKILL.md",
                      "---\nname: " + std::string(50'000, '1') + "\ndescription: fine\n---\n");
  start();
  const std::string device = *base::read_file(tmp_ / "device-id");
  with_client([&](rpc::RpcClient& client) -> Task<void> {
    // ListSkills finds the folder through the space, so the space has to be made first, with the
    // repository as its path.
    auto made = co_await client.call(
        "Mutate", *json::parse(R"({"op":"createSpace","spaceId":"s1","deviceId":")" + device + R"(","path":")" +
                               repo.path().string() + R"(","name":"proj","gitDetected":true})"));
    EXPECT_TRUE(made) << made.error().display();
    auto skills = co_await client.call("ListSkills", *json::parse(R"({"harness":"mock","spaceId":"s1"})"));
    EXPECT_TRUE(skills) << skills.error().display();
    if (skills) {
      std::vector<std::string> found;
      for (const json::Node& skill : (*skills)->items())
        found.push_back(std::string(skill.find("name")->as_string()) + ": " +
                        std::string(skill.find("description")->as_string()));
      // Sorted here, so the check does not depend on the order in which the engine lists them.
      std::ranges::sort(found);
      // A number is no text: the folder's name stands for the name, and no
      // description is shown.
      EXPECT_EQ(found, (std::vector<std::string>{"evil: ", "long: fine"}));
    }
    // The point of the test: after reading both files the engine still answers, and then stops
    // with code 0.
    auto info = co_await client.call("EngineInfo", json::Value());
    EXPECT_TRUE(info) << info.error().display();
    auto stop = co_await client.call("StopEngine", json::Value());
    EXPECT_TRUE(stop);
  });
  EXPECT_EQ(engine_->wait_exit(kStopLimit), 0) << engine_->output();
}

TEST_F(HeadlessEngine, SigtermStopsInOrderAndFreesTheDataDirectory) {
  start();
  engine_->signal(SIGTERM);
  ASSERT_EQ(engine_->wait_exit(kStopLimit), 0) << engine_->output();
  EXPECT_NE(engine_->output().find("shutting down"), std::string::npos);
  // The signal takes its own way into the shutdown. This message belongs to StopEngine and must
  // not appear.
  EXPECT_EQ(engine_->output().find("headless shutdown requested over IPC"), std::string::npos);
  // Checkpointed: the write-ahead log is empty, or gone with the last connection.
  auto wal = tmp_ / "profiles" / "local" / "docs.sqlite3-wal";
  EXPECT_TRUE(!std::filesystem::exists(wal) || std::filesystem::file_size(wal) == 0);
  // The lock of the data directory can be taken again, so the next engine is able to start there.
  EXPECT_TRUE(platform::InstanceLock::acquire(tmp_.path()));
}

TEST_F(HeadlessEngine, ASecondEngineOnTheSameDataDirectoryIsRefused) {
  start();
  // Given the same environment as the running engine, and with it the same data directory. It has
  // to end by itself, as nothing here stops it.
  EngineProcess second({"headless"}, env());
  ASSERT_EQ(second.wait_exit(kStartLimit), 1) << second.output();
  // The message names the folder and the process that holds it, so the first engine's id must be
  // in it.
  EXPECT_NE(second.output().find("Error: another tavik engine is already running on " + tmp_.path().string() +
                                 " (pid " + std::to_string(engine_->pid()) + ")"),
            std::string::npos)
      << second.output();
  // The first one still serves.
  with_client([](rpc::RpcClient& client) -> Task<void> {
    auto info = co_await client.call("EngineInfo", json::Value());
    EXPECT_TRUE(info);
  });
}

TEST_F(HeadlessEngine, AccessTokenCommandAsksTheRunningEngine) {
  start();
  auto port = std::to_string(port_);
  auto base_env = env();
  // The command is a process of its own and learns from its environment which port to ask.
  base_env["TAVIK_IPC_PORT"] = port;
  {
    // Nobody is signed in: the engine's own explanation comes through.
    auto r = testing::run_process({testing::engine_binary(), "access-token"}, base_env);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: no Vessik access token: signed out\n");
  }
  {
    // A stale token in the environment gives way to the file's.
    auto stale_env = base_env;
    stale_env["TAVIK_IPC_TOKEN"] = std::string(64, 'a');
    auto r = testing::run_process({testing::engine_binary(), "access-token"}, stale_env);
    // Getting the engine's own explanation proves that the request was let in, although the token
    // in the variable is wrong.
    EXPECT_TRUE(r.err.starts_with("Error: no Vessik access token: ")) << r.err;
  }
  {
    std::ofstream(tmp_ / "stale-token") << std::string(64, 'b') << "\n";
    auto stale_env = base_env;
    // A token file named outright is used as it is. There is no second try with the engine's own
    // file, so the wrong token in it ends in a refusal.
    stale_env["TAVIK_IPC_TOKEN_FILE"] = (tmp_ / "stale-token").string();
    auto r = testing::run_process({testing::engine_binary(), "access-token"}, stale_env);
    EXPECT_EQ(r.exit_code, 1);
    // The engine does run here. The command reports the refused token under the same opening words
    // as an unreachable engine and gives the real reason after "transport".
    EXPECT_TRUE(r.err.starts_with("Error: no engine listening on 127.0.0.1:" + port + " (transport: ")) << r.err;
    EXPECT_NE(r.err.find("rejected this client's IPC token (401)"), std::string::npos) << r.err;
  }
}

TEST(AccessTokenCommand, NothingListening) {
  TempDir tmp;
  // A port that was free a moment ago.
  auto rt = Runtime::create(1).value();
  // Port 0 lets the system choose a free one. The listener is a temporary that is gone at the end
  // of this statement, so only the number is left.
  std::uint16_t port = rpc::Listener::bind_loopback(rt->executor(), 0).value().port();
  auto r = testing::run_process({testing::engine_binary(), "access-token"},
                                {{"TAVIK_DATA_DIR", tmp.path().string()}, {"TAVIK_IPC_PORT", std::to_string(port)}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("Error: no engine listening on 127.0.0.1:" + std::to_string(port) + " (transport: "))
      << r.err;
}

TEST(HeadlessRun, AnUncreatableDataDirectoryEndsTheRun) {
  TempDir tmp;
  // A plain file where a folder is needed: nothing can be created below it, whatever rights the
  // user running the test has.
  std::ofstream(tmp / "file") << "x";
  auto r = testing::run_process({testing::engine_binary(), "headless"},
                                {{"TAVIK_DATA_DIR", (tmp / "file" / "data").string()}, {"TAVIK_IPC_PORT", "0"},
                                 {"NO_COLOR", "1"}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Error: io: could not create"), std::string::npos) << r.err << r.out;
}

TEST(HeadlessRun, ATakenPortEndsTheRunAfterIssuingTokens) {
  TempDir tmp;
  auto rt = Runtime::create(1).value();
  // Kept in a variable so that the port stays taken until the program has ended.
  auto taken = rpc::Listener::bind_loopback(rt->executor(), 0).value();
  auto r = testing::run_process({testing::engine_binary(), "headless"},
                                {{"TAVIK_DATA_DIR", tmp.path().string()},
                                 {"TAVIK_IPC_PORT", std::to_string(taken.port())},
                                 {"NO_COLOR", "1"}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
  // The token file is there although the port was never opened, so tokens are issued before the
  // engine tries to listen.
  EXPECT_TRUE(std::filesystem::exists(tmp / "ipc-token"));
  // A start that fails halfway must not leave the data directory locked.
  EXPECT_TRUE(platform::InstanceLock::acquire(tmp.path()));
}

}  // namespace
}  // namespace tavik::engine
