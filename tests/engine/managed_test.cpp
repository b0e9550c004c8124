#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "base/file.hpp"
#include "engine/deferred.hpp"
#include "engine/engine_process.hpp"
#include "engine/headless.hpp"
#include "engine/keep_running.hpp"
#include "engine/managed.hpp"
#include "engine/runtime.hpp"
#include "json/json.hpp"
#include "platform/instance_lock.hpp"
#include "rpc/client.hpp"
#include "rpc/server.hpp"
#include "support/temp_dir.hpp"

namespace tavik::engine {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::EngineProcess;
using testing::TempDir;

constexpr auto kStartLimit = 30s;
constexpr auto kStopLimit = 15s;

Task<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// A runtime that, before it goes, lets the tasks of dropped in-memory
// clients wind down, so nothing is left suspended when its threads stop.
struct TestRuntime {
  std::unique_ptr<Runtime> rt = Runtime::create(2).value();
  ~TestRuntime() { std::this_thread::sleep_for(100ms); }
  Runtime* operator->() const { return rt.get(); }
};

std::string reply_text(const rpc::RpcResult<json::Value>& r) {
  return r ? json::to_text(**r) : "error: " + r.error().display();
}

// ---- keep-running setting ----

TEST(KeepRunning, LoadReadsOnlyAWellFormedBoolean) {
  struct Case {
    std::string_view content;
    bool want;
  };
  const Case cases[] = {
      {R"({"keepRunningAfterQuit":true})", true},
      {R"( {"keepRunningAfterQuit":true, "other":[1,2]} )", true},
      {R"({"keepRunningAfterQuit":false})", false},
      {"{}", false},
      {R"({"keepRunningAfterQuit":1})", false},
      {R"({"keepRunningAfterQuit":null})", false},
      {R"({"keepRunningAfterQuit":true,"keepRunningAfterQuit":true})", false},
      {R"({"keepRunningAfterQuit":true} x)", false},
      {"not json", false},
      {"", false},
  };
  for (auto [content, want] : cases) {
    TempDir tmp;
    std::ofstream(tmp / "background.json") << content;
    EXPECT_EQ(keep_running::load(tmp.path()), want) << content;
  }
  TempDir tmp;
  EXPECT_FALSE(keep_running::load(tmp.path()));  // no file
}

TEST(KeepRunning, AFileOverTheLimitReadsFalse) {
  TempDir tmp;
  std::string big = R"({"keepRunningAfterQuit":true,"pad":")" + std::string(70000, 'x') + "\"}";
  std::ofstream(tmp / "background.json") << big;
  EXPECT_FALSE(keep_running::load(tmp.path()));
}

TEST(KeepRunning, SaveReplacesTheFileOwnerOnlyAndCompact) {
  TempDir tmp;
  auto dir = tmp / "new" / "data";
  ASSERT_TRUE(keep_running::save(dir, true));
  EXPECT_EQ(*base::read_file(dir / "background.json"), R"({"keepRunningAfterQuit":true})");
  EXPECT_TRUE(keep_running::load(dir));
  struct stat st{};
  ASSERT_EQ(::stat((dir / "background.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(keep_running::save(dir, false));
  EXPECT_EQ(*base::read_file(dir / "background.json"), R"({"keepRunningAfterQuit":false})");
  // No temporary file is left behind.
  int files = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir)) ++files;
  EXPECT_EQ(files, 1);
}

TEST(KeepRunning, ConcurrentSavesNeverMix) {
  TempDir tmp;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      for (int j = 0; j < 20; ++j) EXPECT_TRUE(keep_running::save(tmp.path(), (i + j) % 2 == 0));
    });
  for (auto& t : threads) t.join();
  auto text = *base::read_file(tmp / "background.json");
  EXPECT_TRUE(text == R"({"keepRunningAfterQuit":true})" || text == R"({"keepRunningAfterQuit":false})") << text;
}

TEST(KeepRunning, SaveIntoAFileInsteadOfADirectoryFails) {
  TempDir tmp;
  std::ofstream(tmp / "file") << "x";
  EXPECT_FALSE(keep_running::save(tmp / "file", true));
}

// ---- quit when idle ----

constexpr IdleTimings kFast{std::chrono::milliseconds(50), std::chrono::milliseconds(300)};

TEST(QuitWhenIdle, CompletesOnceQuitAndIdleAndRestartsWhenTheAppComesBack) {
  auto rt = Runtime::create(2).value();
  auto cell = std::make_shared<EngineCell>();
  QuitWhenIdle flag;
  auto done = asio::co_spawn(rt->executor(), wait_quit_when_idle(cell, flag, kFast), asio::use_future);
  EXPECT_EQ(done.wait_for(400ms), std::future_status::timeout);  // the app has not quit
  flag.set(true);
  std::this_thread::sleep_for(150ms);
  EXPECT_FALSE(flag.set(false) == false);  // it was set: the app comes back
  EXPECT_EQ(done.wait_for(400ms), std::future_status::timeout);
  auto quit_at = std::chrono::steady_clock::now();
  flag.set(true);
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  // The idle clock started afresh at the second quit.
  EXPECT_GE(std::chrono::steady_clock::now() - quit_at, 300ms);
}

TEST(QuitWhenIdle, ACopySharesTheFlag) {
  QuitWhenIdle a;
  QuitWhenIdle b = a;
  EXPECT_FALSE(a.set(true));
  EXPECT_TRUE(b.get());
  EXPECT_TRUE(b.set(false));
  EXPECT_FALSE(a.get());
}

// ---- deferred service ----

class Echo : public rpc::RpcService {
 public:
  rpc::Task<rpc::HandleResult> handle(std::string method, json::Value) override {
    co_return rpc::RpcReply::single(*json::parse("\"" + method + "\""));
  }
};

EngineInfo test_info() { return EngineInfo{"dev-1", {"a-v1", "b-v1"}, "build-1", 0}; }

TEST(DeferredEngineRpc, RequestsWaitForTheBootAndThenReachTheEngine) {
  TestRuntime rt;
  auto state = std::make_shared<BootState>();
  auto cell = std::make_shared<ServiceCell>();
  auto client = rpc::memory_client(rt->executor(), std::make_shared<DeferredEngineRpc>(state, cell, test_info()));
  auto text = rt->block_on([&]() -> Task<std::string> {
    // EngineInfo never waits.
    std::string out = reply_text(co_await client.call("EngineInfo", json::Value()));
    auto ex = co_await asio::this_coro::executor;
    auto pending = asio::co_spawn(ex, client.call("ListChats", json::Value()), asio::use_future);
    auto ready = asio::co_spawn(ex, client.call("EngineReady", json::Value()), asio::use_future);
    co_await sleep_for(200ms);
    EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout);
    EXPECT_EQ(ready.wait_for(0s), std::future_status::timeout);
    EXPECT_TRUE(cell->set(std::make_shared<Echo>()));
    state->set(DeferredState{DeferredState::Ready{}});
    for (int i = 0; i < 250 && pending.wait_for(0s) != std::future_status::ready; ++i) co_await sleep_for(20ms);
    for (int i = 0; i < 250 && ready.wait_for(0s) != std::future_status::ready; ++i) co_await sleep_for(20ms);
    out += "|" + reply_text(pending.get()) + "|" + reply_text(ready.get());
    out += "|" + reply_text(co_await client.call("Other", json::Value()));
    co_return out;
  }());
  EXPECT_EQ(text, R"({"deviceId":"dev-1","workspaceScope":"local","capabilities":["a-v1","b-v1"],"build":"build-1"})"
                  R"(|"ListChats"|{"ready":true}|"Other")");
}

TEST(DeferredEngineRpc, AFailedOrAbandonedBootFailsTheRequests) {
  TestRuntime rt;
  {
    auto state = std::make_shared<BootState>();
    state->set(DeferredState{DeferredState::Failed{"store: sqlite: disk I/O error"}});
    auto client = rpc::memory_client(rt->executor(),
                                     std::make_shared<DeferredEngineRpc>(state, std::make_shared<ServiceCell>(), test_info()));
    auto text = rt->block_on([&]() -> Task<std::string> {
      co_return reply_text(co_await client.call("ListChats", json::Value())) + "|" +
          reply_text(co_await client.call("EngineReady", json::Value()));
    }());
    EXPECT_EQ(text, "error: store: sqlite: disk I/O error|error: store: sqlite: disk I/O error");
  }
  {
    auto state = std::make_shared<BootState>();
    state->close();
    auto client = rpc::memory_client(rt->executor(),
                                     std::make_shared<DeferredEngineRpc>(state, std::make_shared<ServiceCell>(), test_info()));
    auto text = rt->block_on([&]() -> Task<std::string> {
      auto other = co_await client.call("ListChats", json::Value());
      EXPECT_FALSE(other);
      if (!other) {
        // The transport shows the kind by its text.
        EXPECT_EQ(other.error().display(), "connection closed");
      }
      co_return reply_text(co_await client.call("EngineReady", json::Value()));
    }());
    EXPECT_EQ(text, "error: engine assembly ended without a result");
  }
  {
    // Ready, but nothing was put in the cell.
    auto state = std::make_shared<BootState>();
    state->set(DeferredState{DeferredState::Ready{}});
    auto client = rpc::memory_client(rt->executor(),
                                     std::make_shared<DeferredEngineRpc>(state, std::make_shared<ServiceCell>(), test_info()));
    auto text = rt->block_on(
        [&]() -> Task<std::string> { co_return reply_text(co_await client.call("ListChats", json::Value())); }());
    EXPECT_EQ(text, "error: engine became ready without an RPC service");
  }
}

TEST(ServiceCell, IsFilledOnce) {
  ServiceCell cell;
  auto first = std::make_shared<Echo>();
  EXPECT_TRUE(cell.set(first));
  EXPECT_FALSE(cell.set(std::make_shared<Echo>()));
  EXPECT_EQ(cell.get(), first);
}

// ---- lifecycle service ----

TEST(ManagedRpc, AnswersTheApplicationsLifecycleAndPassesTheRest) {
  TempDir tmp;
  TestRuntime rt;
  auto stop = ShutdownRequests::create(rt->executor());
  QuitWhenIdle quit;
  auto service = std::make_shared<ManagedRpc>(tmp.path(), std::make_shared<Echo>(), stop,
                                              std::make_shared<EngineCell>(), quit);
  auto client = rpc::memory_client(rt->executor(), service);
  auto text = rt->block_on([&]() -> Task<std::string> {
    std::string out = reply_text(co_await client.call("GetBackgroundSettings", json::Value()));
    out += "|" + reply_text(co_await client.call("SetBackgroundSettings", *json::parse(R"({"keepRunningAfterQuit":true})")));
    out += "|" + reply_text(co_await client.call("QuitCheck", json::Value()));
    out += "|" + reply_text(co_await client.call("SetBackgroundSettings", *json::parse(R"({"keepRunningAfterQuit":3})")));
    out += "|" + reply_text(co_await client.call("AppQuitting", *json::parse(R"({"stopWork":true})")));
    EXPECT_TRUE(quit.get());
    // QuitCheck does not bring the app back; any other request does.
    out += "|" + reply_text(co_await client.call("QuitCheck", json::Value()));
    EXPECT_TRUE(quit.get());
    out += "|" + reply_text(co_await client.call("ListChats", json::Value()));
    EXPECT_FALSE(quit.get());
    auto asked = std::chrono::steady_clock::now();
    out += "|" + reply_text(co_await client.call("StopEngine", json::Value()));
    out += (co_await stop->receive()) ? "|stop" : "|closed";
    EXPECT_GE(std::chrono::steady_clock::now() - asked, 450ms);
    co_return out;
  }());
  EXPECT_EQ(text, R"({"keepRunningAfterQuit":false}|{"keepRunningAfterQuit":true}|{"keepRunning":true,"working":0})"
                  R"(|error: bad params: invalid type: integer `3`, expected a boolean)"
                  R"(|{"ok":true,"stopped":0}|{"keepRunning":true,"working":0}|"ListChats"|{"ok":true}|stop)");
  EXPECT_TRUE(keep_running::load(tmp.path()));
}

// ---- restart into an update ----

TEST(RestartIntoUpdate, StopsWhenTheAppStartsTheNewEngineAndRefusesOtherwise) {
  struct Case {
    std::optional<std::string_view> phase;
    bool stops;
  };
  const Case cases[] = {
      {std::nullopt, true}, {"updated", true}, {"rolledBack", true}, {"failed", true},
      {"requested", false}, {"trial", false},  {"restoring", false},
  };
  TestRuntime rt;
  for (auto [phase, stops] : cases) {
    TempDir tmp;
    if (phase) std::ofstream(tmp / "update-transaction.json") << R"({"phase":")" << *phase << R"("})";
    auto stop = ShutdownRequests::create(rt->executor());
    auto r = restart_into_update(tmp.path(), *stop);
    EXPECT_EQ(r.has_value(), stops) << phase.value_or("none");
    if (!r) {
      EXPECT_EQ(r.error().display(), "this engine can't start the new version itself, so it kept running the current one");
    }
    bool received = rt->block_on([&]() -> Task<bool> {
      using namespace asio::experimental::awaitable_operators;
      auto first = co_await (stop->receive() || sleep_for(200ms));
      co_return first.index() == 0 && std::get<0>(first);
    }());
    EXPECT_EQ(received, stops) << phase.value_or("none");
  }
}

// ---- the background engine process ----

class BackgroundEngine : public ::testing::Test {
 protected:
  std::map<std::string, std::string> env() const {
    return {{"TAVIK_DATA_DIR", tmp_.path().string()}, {"TAVIK_IPC_PORT", "0"}, {"NO_COLOR", "1"},
            {"TAVIK_HARNESS", "mock"}};
  }
  void start(std::vector<std::string> args = {}) {
    engine_ = std::make_unique<EngineProcess>(args, env());
    auto port = engine_->wait_for("IPC server listening port=", kStartLimit);
    ASSERT_TRUE(port) << engine_->output();
    port_ = static_cast<std::uint16_t>(std::stoi(*port));
  }
  template <class Body>
  void with_client(Body body) {
    testing::with_engine_client(port_, tmp_.path(), std::move(body));
  }

  TempDir tmp_;
  std::unique_ptr<EngineProcess> engine_;
  std::uint16_t port_ = 0;
};

TEST_F(BackgroundEngine, NoArgumentServesThePersonAndStopsOnRequest) {
  start();
  with_client([&](rpc::RpcClient& client) -> Task<void> {
    auto ready = co_await client.call("EngineReady", json::Value());
    EXPECT_EQ(reply_text(ready), R"({"ready":true})");
    auto info = co_await client.call("EngineInfo", json::Value());
    EXPECT_TRUE(info);
    if (info) {
      EXPECT_EQ((*info)->find("deviceId")->as_string(), *base::read_file(tmp_ / "device-id"));
      // An app-managed engine also offers desktop notifications.
      EXPECT_EQ((*info)->find("capabilities")->size(), 14u);
    }
    EXPECT_EQ(reply_text(co_await client.call("QuitCheck", json::Value())), R"({"keepRunning":false,"working":0})");
    EXPECT_EQ(reply_text(co_await client.call("ListRepos", json::Value())), "error: unknown method: ListRepos");
    EXPECT_EQ(reply_text(co_await client.call("StopEngine", json::Value())), R"({"ok":true})");
  });
  ASSERT_EQ(engine_->wait_exit(kStopLimit), 0) << engine_->output();
  auto out = engine_->output();
  auto requested = out.find("background engine stop requested");
  ASSERT_NE(requested, std::string::npos) << out;
  EXPECT_NE(out.find("background engine shutting down", requested), std::string::npos) << out;
  EXPECT_TRUE(std::filesystem::exists(tmp_ / "logs" / "tavik-engine.log"));
  EXPECT_TRUE(platform::InstanceLock::acquire(tmp_.path()));
}

TEST_F(BackgroundEngine, SigtermStopsTheEngineSubcommandInOrder) {
  start({"engine"});
  engine_->signal(SIGTERM);
  ASSERT_EQ(engine_->wait_exit(kStopLimit), 0) << engine_->output();
  EXPECT_NE(engine_->output().find("background engine shutting down"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(tmp_ / "logs" / "tavik-engine.log"));
  auto wal = tmp_ / "profiles" / "local" / "docs.sqlite3-wal";
  EXPECT_TRUE(!std::filesystem::exists(wal) || std::filesystem::file_size(wal) == 0);
  EXPECT_TRUE(platform::InstanceLock::acquire(tmp_.path()));
}

TEST_F(BackgroundEngine, WaitsForTheInstanceLockAndServesOnlyOnceItHoldsIt) {
  auto held = platform::InstanceLock::acquire(tmp_.path());
  ASSERT_TRUE(held);
  engine_ = std::make_unique<EngineProcess>(std::vector<std::string>{}, env());
  // Still waiting after a few attempts: not serving yet.
  EXPECT_FALSE(engine_->wait_for("IPC server listening port=", 2500ms)) << engine_->output();
  held = std::unexpected(platform::InstanceLockError{});  // released
  auto port = engine_->wait_for("IPC server listening port=", kStartLimit);
  ASSERT_TRUE(port) << engine_->output();
  port_ = static_cast<std::uint16_t>(std::stoi(*port));
  with_client([&](rpc::RpcClient& client) -> Task<void> {
    EXPECT_EQ(reply_text(co_await client.call("EngineReady", json::Value())), R"({"ready":true})");
  });
  engine_->signal(SIGTERM);
  EXPECT_EQ(engine_->wait_exit(kStopLimit), 0) << engine_->output();
}

TEST_F(BackgroundEngine, ASignalEndsTheWaitForABusyPort) {
  auto rt = Runtime::create(1).value();
  auto taken = rpc::Listener::bind_loopback(rt->executor(), 0).value();
  auto env_taken = env();
  env_taken["TAVIK_IPC_PORT"] = std::to_string(taken.port());
  engine_ = std::make_unique<EngineProcess>(std::vector<std::string>{}, env_taken);
  ASSERT_TRUE(engine_->wait_for("background engine starting", kStartLimit)) << engine_->output();
  std::this_thread::sleep_for(1500ms);  // retrying the port by now
  engine_->signal(SIGTERM);
  EXPECT_EQ(engine_->wait_exit(5s), 0) << engine_->output();
  EXPECT_TRUE(platform::InstanceLock::acquire(tmp_.path()));
}

TEST_F(BackgroundEngine, AFailedAssemblyEndsTheRunWithItsMessage) {
  // The profile folder is a file: the store cannot be opened.
  std::filesystem::create_directories(tmp_ / "profiles");
  std::ofstream(tmp_ / "profiles" / "local") << "x";
  engine_ = std::make_unique<EngineProcess>(std::vector<std::string>{}, env());
  ASSERT_EQ(engine_->wait_exit(kStartLimit), 1) << engine_->output();
  auto out = engine_->output();
  EXPECT_NE(out.find("engine assembly failed"), std::string::npos) << out;
  EXPECT_NE(out.find("Error: engine assembly failed: "), std::string::npos) << out;
  EXPECT_TRUE(platform::InstanceLock::acquire(tmp_.path()));
}

}  // namespace
}  // namespace tavik::engine
