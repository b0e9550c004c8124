/*
 * Exercises how the background engine starts, keeps running, stops and restarts, from plain
 * functions on temporary folders up to a spawned engine process. The in-memory tests share one
 * path: a method table is filled, wrapped in a dispatcher with a BootState, called through a
 * client or directly, and the replies are compared as text. A QuitWhenIdle flag and a
 * ShutdownRequests channel connect the lifecycle methods with the code that waits on them, so the
 * tests watch those two to see an effect. Where nothing should happen, a test waits a bounded
 * time, which has to stay longer than the short timings it passes in.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <fstream>
#include <future>
#include <latch>
#include <thread>

#include "base/file.hpp"
#include "engine/assembly/services.hpp"
#include "engine/core/runtime.hpp"
#include "engine/engine_process.hpp"
#include "engine/methods/dispatcher.hpp"
#include "engine/methods/method_table.hpp"
#include "engine/run/deferred.hpp"
#include "engine/run/headless.hpp"
#include "engine/run/keep_running.hpp"
#include "engine/run/lifecycle.hpp"
#include "engine/run/managed.hpp"
#include "engine/sessions/sessions.hpp"
#include "engine/sessions_fixture.hpp"
#include "engine/terminals/terminals.hpp"
#include "engine/update/updater.hpp"
#include "json/json.hpp"
#include "platform/instance_lock.hpp"
#include "rpc/client.hpp"
#include "rpc/ipc_auth.hpp"
#include "rpc/server.hpp"
#include "support/eventually.hpp"
#include "support/lock_holder.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "update/transaction.hpp"

namespace tavik::engine {
namespace {

using tavik::testing::eventually;

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::EngineProcess;
using testing::TempDir;

// Also bounds the exit of a run whose assembly fails, because that exit ends a start and does not
// follow a stop request.
constexpr auto kStartLimit = 30s;
constexpr auto kStopLimit = 15s;

// Suspends the coroutine without blocking its worker. With as_tuple the timer's error comes back
// as a value, so a sleep that is cancelled on losing a race against another awaitable returns and
// does not throw.
Task<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// A runtime that, before it goes, lets the tasks of dropped in-memory
// clients wind down, so nothing is left suspended when its threads stop.
struct TestRuntime {
  // The uninstall fixture blocks this many tasks at once to hold the whole runtime, so the thread
  // count and that loop must use the same constant.
  static constexpr std::size_t kWorkers = 2;
  std::unique_ptr<Runtime> rt = Runtime::create(kWorkers).value();
  // The destructor body runs before the member rt is destroyed, so the workers are still running
  // during these 100 ms. Clients must be declared after the TestRuntime: locals go in reverse
  // order, so a client is then dropped before this wait begins.
  ~TestRuntime() { std::this_thread::sleep_for(100ms); }
  Runtime* operator->() const { return rt.get(); }
};

// Turns success and failure alike into one string, so a test can join a series of replies and
// compare them in a single check that also fixes their order.
std::string reply_text(const rpc::RpcResult<json::Value>& r) {
  return r ? json::to_text(**r) : "error: " + r.error().display();
}

// ---- keep-running setting ----

TEST(KeepRunning, LoadReadsOnlyAWellFormedBoolean) {
  struct Case {
    std::string_view content;
    bool want;
  };
  // True needs a document that parses as a whole and holds the key once with a real boolean. The
  // number 1, null, a repeated key and text after the closing brace read as false, even where the
  // file contains a literal true, so a damaged file means the engine does not keep running.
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
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before load reads it. A named stream would still be open, and perhaps unflushed, at
    // that point.
    std::ofstream(tmp / "background.json") << content;
    EXPECT_EQ(keep_running::load(tmp.path()), want) << content;
  }
  TempDir tmp;
  EXPECT_FALSE(keep_running::load(tmp.path()));  // no file
}

TEST(KeepRunning, AFileOverTheLimitReadsFalse) {
  TempDir tmp;
  // The text is valid JSON with the setting at true, so only its size can make load return false:
  // 36 bytes before the padding, 70000 of padding and 2 after it, 70038 in all.
  std::string big = R"({"keepRunningAfterQuit":true,"pad":")" + std::string(70000, 'x') + "\"}";
  std::ofstream(tmp / "background.json") << big;
  EXPECT_FALSE(keep_running::load(tmp.path()));
}

TEST(KeepRunning, SaveReplacesTheFileOwnerOnlyAndCompact) {
  TempDir tmp;
  // Neither "new" nor "data" exists yet, so save has to create the missing parents too.
  auto dir = tmp / "new" / "data";
  ASSERT_TRUE(keep_running::save(dir, true));
  EXPECT_EQ(*base::read_file(dir / "background.json"), R"({"keepRunningAfterQuit":true})");
  EXPECT_TRUE(keep_running::load(dir));
  struct stat st{};
  ASSERT_EQ(::stat((dir / "background.json").c_str(), &st), 0);
  // The mask drops the file type bits from st_mode and leaves the permissions: read and write for
  // the owner, nothing for the group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(keep_running::save(dir, false));
  EXPECT_EQ(*base::read_file(dir / "background.json"), R"({"keepRunningAfterQuit":false})");
  // No temporary file is left behind.
  int files = 0;
  // The iterator skips just "." and "..", so a temporary file with a leading dot would be counted
  // as well.
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir)) ++files;
  EXPECT_EQ(files, 1);
}

TEST(KeepRunning, ConcurrentSavesNeverMix) {
  TempDir tmp;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      // Neighbouring threads write opposite values at the same step: at j = 0 thread 0 saves true
      // and thread 1 saves false. The two texts differ in length, so a partly overwritten file
      // would match neither of the accepted contents.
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
  // The waiting coroutine runs on the runtime's threads while the test thread changes the flag and
  // watches the future. The cell stays as it was created, with no engine put into it.
  auto done = asio::co_spawn(rt->executor(), wait_quit_when_idle(cell, flag, kFast), asio::use_future);
  EXPECT_EQ(done.wait_for(400ms), std::future_status::timeout);  // the app has not quit
  flag.set(true);
  // 150 ms is half of the 300 ms in kFast, so the idle period has begun but cannot be complete
  // when the flag is cleared. The 400 ms wait that follows is longer than the whole period, so a
  // waiter that missed the clearing would finish within it and fail the test.
  std::this_thread::sleep_for(150ms);
  // set returns the previous value, here true, so the comparison with false is itself false.
  EXPECT_FALSE(flag.set(false) == false);  // it was set: the app comes back
  EXPECT_EQ(done.wait_for(400ms), std::future_status::timeout);
  // Taken before the flag is set, so the measured time can be longer than the real idle period but
  // not shorter.
  auto quit_at = std::chrono::steady_clock::now();
  flag.set(true);
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  // The idle clock started afresh at the second quit.
  EXPECT_GE(std::chrono::steady_clock::now() - quit_at, 300ms);
}

TEST(QuitWhenIdle, ACopySharesTheFlag) {
  QuitWhenIdle a;
  // lifecycle_engine takes its flag by value while the lifecycle tests read their own object, so
  // those tests depend on copies sharing one state.
  QuitWhenIdle b = a;
  EXPECT_FALSE(a.set(true));
  EXPECT_TRUE(b.get());
  EXPECT_TRUE(b.set(false));
  EXPECT_FALSE(a.get());
}

// ---- deferred service ----

// A row that answers with its own name, as a stand-in for an engine method;
// `before_boot` rows answer without waiting for the assembly.
MethodRow echo(std::string_view name, bool before_boot) {
  // The reply is the method name put in quotes and parsed as JSON, so a name given here must need
  // no escaping.
  return {name, {.before_boot = before_boot}, [](MethodCall call) -> rpc::Task<rpc::HandleResult> {
            co_return rpc::RpcReply::single(*json::parse("\"" + call.method + "\""));
          }};
}

std::shared_ptr<const EngineInfo> test_info() {
  // The boot test compares the EngineInfo reply literally, so a change to the device, the
  // capabilities or the build here needs the same change in that text.
  return std::make_shared<const EngineInfo>(EngineInfo{"dev-1", {"a-v1", "b-v1"}, "build-1", 0});
}

// The background mode's dispatcher: the engine's methods, the boot's
// readiness and two methods that wait for the boot.
std::shared_ptr<MethodDispatcher> booting_engine(std::shared_ptr<BootState> state) {
  MethodTable table = engine_methods();
  // The boot rows and the dispatcher must get the same state object: one set() then answers
  // EngineReady and releases the calls held back for the boot.
  add_boot_methods(table, state);
  table.add(echo("ListChats", false));
  table.add(echo("Other", false));
  return std::make_shared<MethodDispatcher>(std::make_shared<const MethodTable>(std::move(table)), state, test_info());
}

TEST(DeferredBoot, RequestsWaitForTheBootAndThenReachTheEngine) {
  TestRuntime rt;
  auto state = std::make_shared<BootState>();
  auto client = rpc::memory_client(rt->executor(), booting_engine(state));
  auto text = rt->block_on([&]() -> Task<std::string> {
    // EngineInfo never waits.
    std::string out = reply_text(co_await client.call("EngineInfo", json::Value()));
    auto ex = co_await asio::this_coro::executor;
    // Both calls are spawned as coroutines of their own. Awaiting one of them here would never
    // return, because the state they wait for is set further down in this same coroutine.
    auto pending = asio::co_spawn(ex, client.call("ListChats", json::Value()), asio::use_future);
    auto ready = asio::co_spawn(ex, client.call("EngineReady", json::Value()), asio::use_future);
    co_await sleep_for(200ms);
    // A wait of zero only asks whether the future is ready, so it does not block the worker.
    EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout);
    EXPECT_EQ(ready.wait_for(0s), std::future_status::timeout);
    EXPECT_EQ(state->current(), nullptr);
    // An empty Services is enough, since the echo handlers use nothing but the method name.
    auto services = std::make_shared<const Services>();
    state->set(DeferredState{DeferredState::Ready{services}});
    EXPECT_EQ(state->current(), services);
    // Polls up to 250 times at 20 ms, about 5 s for each future. The awaited sleep leaves the
    // worker free to run the pending calls, which a blocking get() at this point would not.
    for (int i = 0; i < 250 && pending.wait_for(0s) != std::future_status::ready; ++i) co_await sleep_for(20ms);
    for (int i = 0; i < 250 && ready.wait_for(0s) != std::future_status::ready; ++i) co_await sleep_for(20ms);
    out += "|" + reply_text(pending.get()) + "|" + reply_text(ready.get());
    out += "|" + reply_text(co_await client.call("Other", json::Value()));
    co_return out;
  }());
  EXPECT_EQ(text, R"({"deviceId":"dev-1","workspaceScope":"local","capabilities":["a-v1","b-v1"],"build":"build-1"})"
                  R"(|"ListChats"|{"ready":true}|"Other")");
}

TEST(DeferredBoot, AFailedOrAbandonedBootFailsTheRequests) {
  TestRuntime rt;
  {
    auto state = std::make_shared<BootState>();
    // The outcome is set before any call is made, so this also shows that the state keeps it for
    // later callers. Both methods pass the message on unchanged behind the "error: " that
    // reply_text adds.
    state->set(DeferredState{DeferredState::Failed{"store: sqlite: disk I/O error"}});
    auto client = rpc::memory_client(rt->executor(), booting_engine(state));
    auto text = rt->block_on([&]() -> Task<std::string> {
      co_return reply_text(co_await client.call("ListChats", json::Value())) + "|" +
          reply_text(co_await client.call("EngineReady", json::Value()));
    }());
    EXPECT_EQ(text, "error: store: sqlite: disk I/O error|error: store: sqlite: disk I/O error");
  }
  {
    auto state = std::make_shared<BootState>();
    // Closing without a result is a different end from Failed, as there is no message to pass on.
    // A held method then reports a closed connection, while EngineReady answers with a text of its
    // own.
    state->close();
    auto client = rpc::memory_client(rt->executor(), booting_engine(state));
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
}

// ---- lifecycle methods ----

// The background mode's lifecycle rows, with two stand-ins answered before
// the boot, on an engine that is still booting.
std::shared_ptr<MethodDispatcher> lifecycle_engine(const fs::path& data_dir, std::shared_ptr<ShutdownRequests> stop,
                                                   QuitWhenIdle quit) {
  MethodTable table = engine_methods();
  add_managed_methods(table, ManagedLifecycle{data_dir, std::move(stop), quit});
  // Marked as answering before the boot because the BootState below is never set: a row that waits
  // for the boot would leave its caller hanging.
  table.add(echo("ListChats", true));
  // The hook from application_back shares the flag with the AppQuitting row, so the one sets it
  // and a later request through the dispatcher clears it.
  return std::make_shared<MethodDispatcher>(std::make_shared<const MethodTable>(std::move(table)),
                                            std::make_shared<BootState>(), test_info(), application_back(quit));
}

TEST(ManagedLifecycle, AnswersTheApplicationsLifecycleAndPassesTheRest) {
  TempDir tmp;
  TestRuntime rt;
  auto stop = ShutdownRequests::create(rt->executor());
  QuitWhenIdle quit;
  auto client = rpc::memory_client(rt->executor(), lifecycle_engine(tmp.path(), stop, quit));
  auto text = rt->block_on([&]() -> Task<std::string> {
    std::string out = reply_text(co_await client.call("GetBackgroundSettings", json::Value()));
    out += "|" + reply_text(co_await client.call("SetBackgroundSettings", *json::parse(R"({"keepRunningAfterQuit":true})")));
    out += "|" + reply_text(co_await client.call("QuitCheck", json::Value()));
    // The number 3 is rejected before anything is stored: the next QuitCheck still reports
    // keepRunning as true, and so does the file read at the end.
    out += "|" + reply_text(co_await client.call("SetBackgroundSettings", *json::parse(R"({"keepRunningAfterQuit":3})")));
    out += "|" + reply_text(co_await client.call("AppQuitting", *json::parse(R"({"stopWork":true})")));
    EXPECT_TRUE(quit.get());
    // QuitCheck does not bring the app back; any other request does, even
    // one of a method the engine does not know.
    out += "|" + reply_text(co_await client.call("QuitCheck", json::Value()));
    EXPECT_TRUE(quit.get());
    out += "|" + reply_text(co_await client.call("ListChats", json::Value()));
    EXPECT_FALSE(quit.get());
    // ListChats has just cleared the flag, so it is set again by hand to show that an unknown
    // method clears it too.
    quit.set(true);
    out += "|" + reply_text(co_await client.call("NoSuchMethod", json::Value()));
    EXPECT_FALSE(quit.get());
    auto asked = std::chrono::steady_clock::now();
    out += "|" + reply_text(co_await client.call("StopEngine", json::Value()));
    out += (co_await stop->receive()) ? "|stop" : "|closed";
    // The clock starts before the call, so the 450 ms cover the reply and the delay until the stop
    // request is delivered. That delay gives the reply time to reach its caller before the engine
    // goes down.
    EXPECT_GE(std::chrono::steady_clock::now() - asked, 450ms);
    co_return out;
  }());
  EXPECT_EQ(text, R"({"keepRunningAfterQuit":false}|{"keepRunningAfterQuit":true}|{"keepRunning":true,"working":0})"
                  R"(|error: bad params: invalid type: integer `3`, expected a boolean)"
                  R"(|{"ok":true,"stopped":0}|{"keepRunning":true,"working":0}|"ListChats")"
                  R"(|error: unknown method: NoSuchMethod|{"ok":true}|stop)");
  EXPECT_TRUE(keep_running::load(tmp.path()));
}

// ---- restart into an update ----

// A versioned installation in a temporary folder: one folder per version,
// each with an engine executable, and "current" naming the installed one.
struct VersionedInstall {
  // Must stay the first member: root and data are initialized from it, and members are built in
  // the order of their declaration.
  TempDir tmp;
  fs::path root = tmp / "app";
  fs::path data = tmp / "data";
  VersionedInstall() {
    for (auto v : {"1.0.0", "2.0.0", "3.0.0"}) {
      fs::create_directories(root / v);
      std::ofstream(root / v / "tavik") << "#!/bin/sh\n";
    }
    fs::create_directories(data);
  }
  void make_current(const std::string& version) {
    std::error_code ec;
    // Removes the link itself and not the version folder it points to. Creating a link fails if
    // the name exists, so the old one has to go first; on the first call there is none, which is
    // no error.
    fs::remove(root / "current", ec);
    fs::create_directory_symlink(root / version, root / "current");
  }
  fs::path exe(const std::string& version) const { return root / version / "tavik"; }
  // Each record describes an update from 1.0.0 to 2.0.0, and the versions in the test tables are
  // to be read against that. ASSERT_TRUE returns from this method alone, which therefore has to
  // return void.
  void write(update::transaction::Phase phase) const {
    update::transaction::Transaction tx;
    tx.id = "0123456789abcdef0123456789abcdef";
    tx.from = "1.0.0";
    tx.target = "2.0.0";
    tx.layout.value = update::Layout::Versioned{root};
    tx.phase = phase;
    tx.requested_at = 1700000000000;
    tx.deadline_secs = 600;
    ASSERT_TRUE(update::transaction::write(data, tx));
  }
};

TEST(RestartIntoUpdate, StopsOnlyWhenTheAppOrThisEngineCanStartTheNewVersion) {
  using Phase = update::transaction::Phase;
  // AppStarts means success with a stop request and restart left false, ThisEngineStarts is the
  // same with restart set to true, and Refused means an error, no stop request and restart left
  // false.
  enum class Want { AppStarts, ThisEngineStarts, Refused };
  struct Case {
    std::string_view name;
    std::optional<Phase> phase;  // none: no record
    std::optional<std::string> current;
    std::optional<std::string> running;  // none: the executable cannot be found
    Want want;
  };
  // The outcome depends on the phase, the installed version and the running one together. With a
  // requested update from 1.0.0, an engine running 1.0.0 with "current" at 1.0.0 does the restart
  // itself; with "current" at 3.0.0 the app takes over; and with no "current" link or no known
  // executable the engine refuses and keeps running.
  const Case cases[] = {
      {"no update", std::nullopt, "1.0.0", "1.0.0", Want::AppStarts},
      {"updated", Phase::Updated, "2.0.0", "1.0.0", Want::AppStarts},
      {"rolled back", Phase::RolledBack, "1.0.0", "1.0.0", Want::AppStarts},
      {"failed", Phase::Failed, "1.0.0", std::nullopt, Want::AppStarts},
      {"requested, old version running", Phase::Requested, "1.0.0", "1.0.0", Want::ThisEngineStarts},
      {"requested, a newer app installed", Phase::Requested, "3.0.0", "1.0.0", Want::AppStarts},
      {"requested, executable unknown", Phase::Requested, "1.0.0", std::nullopt, Want::Refused},
      {"requested, cannot be placed", Phase::Requested, std::nullopt, "1.0.0", Want::Refused},
      {"trial, old version running", Phase::Trial, "1.0.0", "1.0.0", Want::Refused},
      {"restoring, new version running", Phase::Restoring, "1.0.0", "2.0.0", Want::Refused},
  };
  TestRuntime rt;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VersionedInstall install;
    if (c.current) install.make_current(*c.current);
    if (c.phase) install.write(*c.phase);
    auto stop = ShutdownRequests::create(rt->executor());
    std::atomic<bool> restart{false};
    auto exe = c.running ? std::optional<fs::path>(install.exe(*c.running)) : std::nullopt;
    auto r = restart_into_update(install.data, exe, *stop, restart);
    EXPECT_EQ(r.has_value(), c.want != Want::Refused);
    if (!r) {
      EXPECT_EQ(r.error().display(), "this engine can't start the new version itself, so it kept running the current one");
    }
    EXPECT_EQ(restart.load(), c.want == Want::ThisEngineStarts);
    bool received = rt->block_on([&]() -> Task<bool> {
      using namespace asio::experimental::awaitable_operators;
      // Whichever finishes first wins and the other is cancelled. Index 0 means that receive()
      // won, and its value must be true as well, because a closed channel also ends the wait. For
      // the refused cases the 200 ms pass without a request.
      auto first = co_await (stop->receive() || sleep_for(200ms));
      co_return first.index() == 0 && std::get<0>(first);
    }());
    EXPECT_EQ(received, c.want != Want::Refused);
  }
}

// ---- after a failed update ----

TEST(AfterAFailedUpdate, ComesBackWhenThisEngineHoldsTheLockAndLeavesItToAnotherHolder) {
  TempDir tmp;
  {
    // The lock object stays in scope during the call below, so the function meets a lock held by
    // its own process and must tell that apart from one held by somebody else.
    auto own = platform::InstanceLock::acquire(tmp.path());
    ASSERT_TRUE(own);
    testing::LogCapture logs;
    EXPECT_FALSE(after_a_failed_update(tmp.path()));
    EXPECT_EQ(logs.with_message("this engine still holds its own data-directory lock; coming back").size(), 1u);
  }
  {
    testing::LockHolder other(tmp.path());
    // True tells the caller to leave the data directory to the other holder, and false that this
    // engine comes back.
    EXPECT_TRUE(after_a_failed_update(tmp.path()));
  }
}

TEST(AfterAFailedUpdate, WithTheLockFreeTheRecordDecides) {
  using Phase = update::transaction::Phase;
  struct Case {
    std::optional<Phase> phase;
    bool elsewhere;
  };
  // With the lock free, Trial and Restoring still return true and log no message about coming
  // back. The other five cases, including the one without a record, return false and log it once.
  const Case cases[] = {
      {std::nullopt, false},     {Phase::Updated, false}, {Phase::RolledBack, false}, {Phase::Failed, false},
      {Phase::Requested, false}, {Phase::Trial, true},    {Phase::Restoring, true},
  };
  for (auto [phase, elsewhere] : cases) {
    SCOPED_TRACE(phase ? std::string(update::transaction::phase_name(*phase)) : "none");
    VersionedInstall install;
    if (phase) install.write(*phase);
    testing::LogCapture logs;
    EXPECT_EQ(after_a_failed_update(install.data), elsewhere);
    EXPECT_EQ(logs.with_message("the update didn't start; coming back on the installed version").size(),
              elsewhere ? 0u : 1u);
    // A requested update is recorded as failed, with the reason for the person.
    if (phase == Phase::Requested) {
      auto tx = update::transaction::read(install.data);
      ASSERT_TRUE(tx);
      EXPECT_EQ(tx->phase, Phase::Failed);
      EXPECT_EQ(tx->reason, "Vessik couldn't start the new version, so it stayed on this one.");
      EXPECT_TRUE(tx->finished_at);
    }
    // The lock it took is released.
    EXPECT_TRUE(platform::InstanceLock::acquire(install.data));
  }
}

// ---- uninstall watch ----

struct UninstallFixture {
  TempDir tmp;
  // canonical() resolves links in the temporary path, so the paths built here have the form that
  // the system reports. It needs an existing folder, which tmp has already made.
  fs::path bundle = fs::canonical(tmp.path()) / "Vessik.app";
  fs::path installed = bundle / "Contents" / "MacOS" / "tavik-engine";
  TestRuntime rt;
  std::shared_ptr<ShutdownRequests> stop = ShutdownRequests::create(rt->executor());
  std::shared_ptr<Updater> updater = Updater::create("", [] { return true; });
  TestSessions engine{{.device_id = "device"}};
  // Moved out of the TestSessions, so this is the strong reference the fixture holds; one test
  // resets it and expects the object to be gone at once.
  std::shared_ptr<SessionsEngine> sessions = std::move(engine.engine);
  std::shared_ptr<Terminals> terminals = Terminals::create();

  UninstallFixture() {
    make_bundle(bundle);
    UninstallWatch watch;
    watch.installed = installed;
    watch.watched = bundle;
    watch.updater = updater;
    watch.sessions = sessions;
    watch.terminals = terminals;
    watch.stop = stop;
    // The tests that expect no stop wait 300 ms, three settle times, so a longer value here would
    // let them pass without proving anything.
    watch.timings.settle = 100ms;
    start_uninstall_watch(*rt.rt, std::move(watch));
  }
  static void make_bundle(const fs::path& at) {
    fs::create_directories(at / "Contents" / "MacOS");
    std::ofstream(at / "Contents" / "MacOS" / "tavik-engine") << "engine";
  }
  // Runs `change` while every worker of the runtime is held, so that the
  // watch checks nothing before the whole change is made: the changes an
  // installer makes within one settle time, however slowly this machine
  // makes them.
  template <class F>
  void while_the_watch_waits(F change) {
    // A blocked worker cannot take a second task, so the latch reaches zero only when each of the
    // threads is held by a task of its own. Call this from the test thread: on a worker of this
    // runtime it would wait for itself.
    std::latch held(TestRuntime::kWorkers);
    std::promise<void> release;
    // Each task captures its own copy of the shared future, so a worker that wakes late does not
    // touch a local of this function after it has returned.
    std::shared_future<void> released = release.get_future().share();
    for (std::size_t i = 0; i < TestRuntime::kWorkers; ++i)
      asio::post(rt->executor(), [&held, released] {
        held.count_down();
        released.wait();
      });
    held.wait();
    // The workers are released in a destructor, so they go on whether change() returns or throws,
    // as the filesystem calls made in it can.
    struct Release {
      std::promise<void>& release;
      ~Release() { release.set_value(); }
    } on_exit{release};
    change();
  }
  bool stop_received(std::chrono::milliseconds within) {
    return rt->block_on([&]() -> Task<bool> {
      using namespace asio::experimental::awaitable_operators;
      auto first = co_await (stop->receive() || sleep_for(within));
      co_return first.index() == 0 && std::get<0>(first);
    }());
  }
};

TEST(UninstallWatch, StopsTheEngineOnceTheInstallationIsRemovedAndNothingIsInUse) {
  // Declared before the fixture, so the capture is in place when the watch starts and is still
  // there when the fixture is destroyed.
  testing::LogCapture logs;
  UninstallFixture f;
  // Once both watches are live the updater is told, and woken.
  ASSERT_TRUE(eventually([&] { return f.updater->watching(); }));
  EXPECT_GE(f.updater->wake_count(), 1u);
  fs::remove_all(f.bundle);
  EXPECT_TRUE(f.stop_received(10s));
  auto gone = logs.with_message("the app is gone; stopping the background engine");
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].field("path"), f.installed.string());
}

TEST(UninstallWatch, AReplacedInstallationOnlyWakesTheUpdater) {
  UninstallFixture f;
  ASSERT_TRUE(eventually([&] { return f.updater->watching(); }));
  // Starting the watch already wakes the updater, so the test compares with this count and not
  // with zero.
  const auto before = f.updater->wake_count();
  // An installer swapping in a new copy: the path is there again once the
  // burst has settled.
  f.while_the_watch_waits([&] {
    UninstallFixture::make_bundle(f.tmp / "staged.app");
    // Between the two renames the path does not exist, which looks just like an uninstall. All
    // three folders lie in the same temporary folder, so each rename is a single step and not a
    // copy.
    fs::rename(f.bundle, f.tmp / "old.app");
    fs::rename(f.tmp / "staged.app", f.bundle);
  });
  ASSERT_TRUE(eventually([&] { return f.updater->wake_count() > before; }));
  EXPECT_FALSE(f.stop_received(300ms));
  // The watch follows the path, not the copy that moved aside.
  fs::remove_all(f.bundle);
  EXPECT_TRUE(f.stop_received(10s));
}

TEST(UninstallWatch, EndsOnceTheEngineHasShutDown) {
  UninstallFixture f;
  ASSERT_TRUE(eventually([&] { return f.updater->watching(); }));
  // Taken before the reset, so the test can see whether anything else still owns the sessions
  // object.
  std::weak_ptr<SessionsEngine> sessions = f.sessions;
  f.sessions.reset();
  // The watch holds the engine's services weakly: they are gone at once.
  EXPECT_TRUE(sessions.expired());
  const auto before = f.updater->wake_count();
  // Any change inside the bundle triggers a check. The fixture still holds the updater, so its
  // wake count can show that the check ran although the sessions are gone.
  std::ofstream(f.bundle / "touched") << "x";
  ASSERT_TRUE(eventually([&] { return f.updater->wake_count() > before; }));
  // Its next check finds the engine gone and ends without a stop request.
  fs::remove_all(f.bundle);
  EXPECT_FALSE(f.stop_received(300ms));
}

TEST(RecvWithTimeout, TellsAnEventAClosedChannelAndATimeOut) {
  TestRuntime rt;
  ChangeEvents events;
  // Two events are sent before the first receive and both must arrive, so the channel keeps them
  // apart. The third receive finds it empty and times out after 50 ms.
  events.send();
  events.send();
  auto got = rt->block_on([&]() -> Task<std::vector<Received>> {
    std::vector<Received> out;
    out.push_back(co_await recv_with_timeout(events, 50ms));
    out.push_back(co_await recv_with_timeout(events, 50ms));
    out.push_back(co_await recv_with_timeout(events, 50ms));
    events.close();
    // The channel was closed while empty, and the result must be Closed and not TimedOut, even
    // though this call could wait 5 s.
    out.push_back(co_await recv_with_timeout(events, 5s));
    co_return out;
  }());
  EXPECT_EQ(got, (std::vector<Received>{Received::Event, Received::Event, Received::TimedOut, Received::Closed}));
}

// ---- installed engine and the application ----

TEST(InstalledEngine, FollowsTheInstallKind) {
  using update::InstallKind;
  // The two paths differ on purpose: the result is built from the installed bundle, not from the
  // executable that happens to be running.
  EXPECT_EQ(installed_engine("/tmp/x/Vessik.app/Contents/MacOS/tavik-engine", {InstallKind::MacApp{"/Apps/Vessik.app"}}),
            fs::path("/Apps/Vessik.app/Contents/MacOS/tavik-engine"));
  // The version folder 1.2.3 is replaced by "current", so the path stays valid when an update
  // moves that link. An unmanaged engine has no such place and keeps its own path.
  EXPECT_EQ(installed_engine("/home/u/.vessik/app/1.2.3/tavik", {InstallKind::Headless{"/home/u/.vessik/app"}}),
            fs::path("/home/u/.vessik/app/current/tavik"));
  EXPECT_EQ(installed_engine("/opt/tavik/tavik", {InstallKind::Unmanaged{}}), fs::path("/opt/tavik/tavik"));
}

// A real process started from a copy of a system program placed at `path`.
class ChildAt {
 public:
  explicit ChildAt(const fs::path& path) {
    fs::create_directories(path.parent_path());
    // A copy and not a link, because /proc shows the resolved file and a link would appear as the
    // original program. For the same reason the given path must itself be free of links, and
    // nothing may exist there yet.
    fs::copy_file("/bin/sleep", path);
    // Until the exec the child calls nothing but execl and _exit, which may be used after a fork
    // even if other threads held locks. _exit also skips the parent's exit handlers and buffered
    // output.
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl(path.c_str(), path.c_str(), "60", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // The exec has happened once the process shows its new image.
    const auto link = "/proc/" + std::to_string(pid_) + "/exe";
    eventually([&] {
      std::error_code ec;
      return fs::read_symlink(link, ec) == path;
    });
  }
  // The kill alone would leave a zombie in the process table; waitpid returns once the child has
  // ended and been reaped.
  ~ChildAt() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_ = -1;
};

TEST(AppStartsEngine, SeesAnApplicationProcessButNotTheEngineItself) {
  TempDir tmp;
  const fs::path app = fs::canonical(tmp.path()) / "Vessik.app";
  {
    testing::ScopedEnv unset("TAVIK_APP", nullptr);
    EXPECT_FALSE(app_starts_engine());
  }
  testing::ScopedEnv env("TAVIK_APP", app.string());
  EXPECT_FALSE(app_starts_engine());
  {
    // Three near misses: the engine itself, an engine under its other name in the same folder, and
    // a program with the application's name in a different folder. They are killed at the end of
    // this block, so the true result further down can come only from the application started
    // there.
    ChildAt engine(app / "Contents" / "MacOS" / "tavik-engine");
    ChildAt other_engine(app / "Contents" / "MacOS" / "Vessik Engine");
    ChildAt elsewhere(app / "Contents" / "Helpers" / "Vessik");
    EXPECT_FALSE(app_starts_engine());
  }
  ChildAt application(app / "Contents" / "MacOS" / "Vessik");
  EXPECT_TRUE(app_starts_engine());
}

// ---- the application quitting ----

TEST(ManagedLifecycle, AppQuittingStopsWorkOnlyForABooleanTrue) {
  struct Case {
    std::string_view params;
    bool stop_work;
  };
  // The call succeeds for all nine values, including those that are not objects, and each sets the
  // quit flag. Only stop_work depends on them: the string "true" and the number 1 do not count as
  // true.
  const Case cases[] = {
      {R"({"stopWork":true})", true},  {R"({"stopWork":false})", false}, {R"({"stopWork":"true"})", false},
      {R"({"stopWork":1})", false},    {R"({"other":true})", false},     {"{}", false},
      {"[true]", false},               {"null", false},                  {"true", false},
  };
  TempDir tmp;
  TestRuntime rt;
  for (auto [params, stop_work] : cases) {
    SCOPED_TRACE(params);
    QuitWhenIdle quit;
    // The flag and the engine are new for each case, because the case before has left its flag
    // set.
    auto service = lifecycle_engine(tmp.path(), ShutdownRequests::create(rt->executor()), quit);
    testing::LogCapture logs;
    auto reply = rt->block_on(service->handle("AppQuitting", *json::parse(params)));
    ASSERT_TRUE(reply);
    auto quitting = logs.with_message("the app quit: stopping once nothing is pending");
    ASSERT_EQ(quitting.size(), 1u);
    EXPECT_EQ(quitting[0].field("stop_work"), stop_work ? "true" : "false");
    EXPECT_EQ(quitting[0].field("stopped"), "0");
    EXPECT_TRUE(quit.get());
  }
}

// ---- the background engine process ----

class BackgroundEngine : public testing::EngineProcessTest {};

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
    EXPECT_EQ(reply_text(co_await client.call("NoSuchMethod", json::Value())), "error: unknown method: NoSuchMethod");
    EXPECT_EQ(reply_text(co_await client.call("StopEngine", json::Value())), R"({"ok":true})");
  });
  ASSERT_EQ(engine_->wait_exit(kStopLimit), 0) << engine_->output();
  auto out = engine_->output();
  // The position found here is where the next search starts, so the test checks the order too: the
  // shutdown line must come after the line for the request.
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
  // SQLite moves the write-ahead log into the database and deletes it when the last connection
  // closes. Content left here after the exit would mean that the store was not closed in order.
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
  // Assigning an error destroys the InstanceLock inside the expected, which frees the lock while
  // the variable stays in scope.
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
  // Port 0 lets the system pick a free port, and the listener keeps it bound until the test ends,
  // so each attempt of the engine to bind it fails.
  auto taken = rpc::Listener::bind_loopback(rt->executor(), 0).value();
  auto env_taken = env();
  env_taken["TAVIK_IPC_PORT"] = std::to_string(taken.port());
  engine_ = std::make_unique<EngineProcess>(std::vector<std::string>{}, env_taken);
  ASSERT_TRUE(engine_->wait_for("background engine starting", kStartLimit)) << engine_->output();
  // Each attempt at the port mints a new person's token first: a second
  // token shows the engine waiting to try again.
  const auto token_file = tmp_ / std::string(rpc::kClientTokenFile);
  std::optional<std::string> first_token;
  ASSERT_TRUE(tavik::testing::eventually([&] {
    auto token = rpc::read_token(token_file);
    if (!token || !*token) return false;
    // The first token read is stored and compared with itself, so that poll returns false; a later
    // poll succeeds once the file holds a different one.
    if (!first_token) first_token = **token;
    return **token != *first_token;
  })) << engine_->output();
  engine_->signal(SIGTERM);
  // Shorter than kStopLimit: the signal has to break off the wait for the port, with no serving
  // engine to wind down.
  EXPECT_EQ(engine_->wait_exit(5s), 0) << engine_->output();
  EXPECT_TRUE(platform::InstanceLock::acquire(tmp_.path()));
}

TEST_F(BackgroundEngine, AFailedAssemblyEndsTheRunWithItsMessage) {
  // The profile folder is a file: the store cannot be opened.
  std::filesystem::create_directories(tmp_ / "profiles");
  std::ofstream(tmp_ / "profiles" / "local") << "x";
  engine_ = std::make_unique<EngineProcess>(std::vector<std::string>{}, env());
  // A failed assembly exits with 1, while the stops by request or signal in the tests above exit
  // with 0. The lock must be free again in both cases.
  ASSERT_EQ(engine_->wait_exit(kStartLimit), 1) << engine_->output();
  auto out = engine_->output();
  EXPECT_NE(out.find("engine assembly failed"), std::string::npos) << out;
  EXPECT_NE(out.find("Error: engine assembly failed: "), std::string::npos) << out;
  EXPECT_TRUE(platform::InstanceLock::acquire(tmp_.path()));
}

}  // namespace
}  // namespace tavik::engine
