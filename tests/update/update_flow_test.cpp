// An installed engine updating itself, end to end, with real processes: the
// installer's layout under HOME/.vessik/app holding the built engine as
// version 0.0.8, a release feed on a loopback port, a `systemctl` stand-in
// first on PATH.

#include <signal.h>

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <vector>
#include <map>
#include <thread>
#include <sstream>

#include "engine/engine_process.hpp"
#include "support/eventually.hpp"
#include "support/scoped_env.hpp"
#include "update/apply.hpp"
#include "update/release_server.hpp"
#include "update/snapshot.hpp"
#include "update/staging.hpp"
#include "update/transaction.hpp"
#include "update/trial.hpp"
#include "update/update_fixture.hpp"
#include "update/version.hpp"

namespace tavik::testing {
namespace {

namespace fs = std::filesystem;
namespace tx = update::transaction;

class UpdateFlow : public EngineProcessTest {
 protected:
  void SetUp() override {
    // Taken before TAVIK_ENGINE_BIN is pointed at the installed copy, so that `built` stays the
    // file outside the install.
    built = engine_binary();
    home = box / "home";
    root = home / ".vessik" / "app";
    fs::create_directories(root / "0.0.8");
    // A hard link gives the installed path a file of its own without copying the binary. With a
    // symbolic link /proc would name the build's path for the running program, which lies outside
    // the installer's layout. The link needs `box` on the same filesystem as the build.
    fs::create_hard_link(built, root / "0.0.8" / "tavik");
    fs::create_directory_symlink(root / "0.0.8", root / "current");
    systemctl.emplace(box.path());
    installed.emplace("TAVIK_ENGINE_BIN", (root / "0.0.8" / "tavik").string());
    home_env.emplace("HOME", home.string());
    // systemd sets INVOCATION_ID for the processes of a unit, so with it the engine looks like one
    // the service manager started.
    extra_env_ = {{"HOME", home.string()},
                  {"TAVIK_RELEASES_URL", feed.url()},
                  {"PATH", std::getenv("PATH")},
                  {"INVOCATION_ID", "update-flow-test"}};
  }
  void TearDown() override { stop_lock_holders(); }
  // The engine a watchdog started is nobody's child here: it is found by
  // the data folder its environment names, as is a watchdog that may still
  // start one (an engine it starts before it is stopped is found in the
  // next round). The instance lock is taken late in a start, so a
  // relaunched engine may not hold it yet.
  void stop_lock_holders() {
    const std::string data = tmp_.path().string();
    // Compared with whole variables, so a data folder whose path merely begins with this one
    // doesn't match.
    const std::array<std::string, 2> marks = {"TAVIK_DATA_DIR=" + data, "TAVIK_UPDATE_WATCH_DATA=" + data};
    // One round may miss an engine that a watchdog started just before it was killed, so the
    // search repeats until a round finds nothing, at most five times.
    for (int round = 0; round < 5; ++round) {
      std::vector<int> found;
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        // Names in /proc that aren't numbers, such as "self", give 0 and are passed over.
        const int pid = std::atoi(entry.path().filename().c_str());
        // The engine started by the test is left to `engine_`, which still holds its process.
        if (pid <= 0 || pid == ::getpid() || (engine_ && pid == engine_->pid())) continue;
        // The variables are separated by NUL bytes, hence the getline delimiter. A process whose
        // environment can't be read yields no variables and is skipped.
        std::ifstream in(entry.path() / "environ", std::ios::binary);
        for (std::string var; std::getline(in, var, '\0');)
          if (var == marks[0] || var == marks[1]) {
            found.push_back(pid);
            break;
          }
      }
      if (found.empty()) break;
      for (int pid : found) ::kill(pid, SIGKILL);
      // Signal 0 still succeeds for a zombie, and these processes aren't ours to reap, so a zombie
      // counts as gone.
      for (int pid : found) eventually([&] { return ::kill(pid, 0) != 0 || update::process_is_zombie(pid); });
    }
  }
  // Serves version `v` of an engine script doing `body` when run.
  void serve(const std::string& v, const std::string& body) {
    write_fake_engine(box / "src" / ("tavik-" + v) / "tavik", v, body);
    const fs::path archive = box / update::headless_artifact(v);
    make_archive(box / "src", {"tavik-" + v}, archive);
    feed.put("/" + update::headless_artifact(v), read_text(archive));
    // The manifest carries the archive's digest and size, so it is built after the archive is
    // complete.
    feed.put("/manifest.json", manifest_for(v, {{update::headless_artifact(v), archive}}));
  }
  // Records the request as the running 0.0.8 would, from this process and without staging
  // anything. The engine started afterwards finds the record and begins the trial, so the target
  // version must be in place under `root` by then.
  tx::Transaction request(const std::string& target) {
    auto requested = tx::request_within(tmp_.path(), update::Layout{update::Layout::Versioned{root}}, "0.0.8", target,
                                        tx::RestartMode{tx::RestartMode::Relaunch{}}, tx::kTrialAllowance);
    EXPECT_TRUE(requested) << requested.error().display();
    return *requested;
  }
  // Empty when there is no readable record. Comparing that with a phase gives false, so a poll
  // simply goes on.
  std::optional<tx::Phase> phase() const {
    auto t = tx::read(tmp_.path());
    return t ? std::optional(t->phase) : std::nullopt;
  }
  // The port the engine printed: the process started may have been replaced
  // by another version, or ended with its successor writing to its output.
  std::optional<std::uint16_t> listening_port() const {
    constexpr std::string_view marker = "IPC server listening port=";
    std::optional<std::uint16_t> port;
    eventually(
        [&] {
          // The first port in the output wins, even if a later engine wrote another one to the
          // same stream. The test whose trial never gets healthy can rely on this because its
          // trial is a script that prints no port.
          const std::string text = engine_->output();
          auto at = text.find(marker);
          if (at == std::string::npos) return false;
          port = static_cast<std::uint16_t>(std::atoi(text.c_str() + at + marker.size()));
          return true;
        },
        kBound);
    return port;
  }
  // The UpdateStatus item of the engine that serves now that names `state`
  // (the status may be refreshed just after the record is written), or the
  // last one read.
  std::string status_in(std::string_view state) const {
    auto port = listening_port();
    if (!port) return "no engine serves: " + engine_->output();
    std::string first;
    with_engine_client(*port, tmp_.path(), [&](rpc::RpcClient& client) -> engine::Task<void> {
      auto status = co_await client.subscribe("UpdateStatus", rpc_params("{}"));
      if (!status) {
        first = "error: " + status.error().display();
        co_return;
      }
      // Reads up to five items and stops early on a match or a timeout. Callers check the state
      // again, since what comes back may be an item that doesn't match, and its text then explains
      // the failure.
      for (int i = 0; i < 5 && !contains(first, state) && first != "timed out"; ++i) first = co_await rpc_next(*status);
    });
    return first;
  }
  // An upper limit for steps that start real processes. The waits end as soon as their condition
  // holds.
  static constexpr std::chrono::seconds kBound{120};

  TempDir box;
  fs::path built;  // the engine as the build made it, outside any install
  fs::path home, root;
  ReleaseServer feed;
  std::optional<ServiceManagerStandIn> systemctl;
  std::optional<ScopedEnv> installed, home_env;
};

TEST_F(UpdateFlow, TheUpdateCommandChecksAndInstallsWithoutARunningService) {
  serve("0.0.9", "exit 0");
  std::map<std::string, std::string> env = {{"HOME", home.string()},
                                            {"TAVIK_RELEASES_URL", feed.url()},
                                            {"TAVIK_DATA_DIR", tmp_.path().string()}};
  auto checked = run_process({(root / "0.0.8" / "tavik").string(), "update", "--check"}, env);
  // With --check, exit code 1 goes together with an update being available; it doesn't mean that
  // the check failed.
  EXPECT_EQ(checked.exit_code, 1) << checked.err;
  EXPECT_EQ(checked.out, "vessik 0.0.8 → 0.0.9 available\n");

  auto updated = run_process({(root / "0.0.8" / "tavik").string(), "update"}, env);
  EXPECT_EQ(updated.exit_code, 0) << updated.err;
  EXPECT_EQ(updated.out, "vessik 0.0.8 → 0.0.9 available\ndownloading " + update::headless_artifact("0.0.9") +
                             "…\n\ninstalled " + (root / "0.0.9").string() +
                             " (current → 0.0.9)\nengine service restarted.\n");
  EXPECT_EQ(fs::read_symlink(root / "current"), root / "0.0.9");
  EXPECT_NE(systemctl->calls().find("--user restart --no-block tavik.service"), std::string::npos) << systemctl->calls();

  // A copy outside any installer's layout says how to get the release.
  auto unmanaged = run_process({built.string(), "update"}, env);
  EXPECT_NE(unmanaged.exit_code, 0);
  EXPECT_NE(unmanaged.err.find("this binary is not update-managed"), std::string::npos) << unmanaged.err;
}

TEST_F(UpdateFlow, TheUpdateCommandHandsARunningServiceTheUpdateAndReportsItsRollback) {
  // The service manager starts the installed engine as the unit would.
  ServiceManagerStandIn::Options service;
  // 0 from is-active means the unit runs, so the command hands the update over and waits for its
  // outcome instead of switching versions itself.
  service.is_active_status = "0";
  service.on_start = "setsid \"$HOME/.vessik/app/current/tavik\" headless >> '" + (box / "service.log").string() +
                     "' 2>&1 < /dev/null &";
  systemctl.reset();
  systemctl.emplace(box.path(), service);
  // The script answers --version properly, so staging accepts it, but it exits with 3 when run as
  // an engine. The trial therefore ends long before its limit of 20 seconds.
  serve("0.0.9", "exit 3");
  std::map<std::string, std::string> env = {{"HOME", home.string()},          {"TAVIK_RELEASES_URL", feed.url()},
                                            {"TAVIK_DATA_DIR", tmp_.path().string()}, {"TAVIK_IPC_PORT", "0"},
                                            {"TAVIK_HARNESS", "mock"},         {"INVOCATION_ID", "update-flow-test"},
                                            {"TAVIK_UPDATE_TRIAL_SECS", "20"}};
  auto updated = run_process({(root / "0.0.8" / "tavik").string(), "update"}, env);
  EXPECT_NE(updated.exit_code, 0);
  EXPECT_EQ(updated.out, "vessik 0.0.8 → 0.0.9 available\ndownloading " + update::headless_artifact("0.0.9") +
                             "…\nengine service restarting; waiting for 0.0.9 to prove it's ready…\n");
  EXPECT_NE(updated.err.find("the update didn't go through. The new version stopped before it was ready. Vessik went "
                             "back to 0.0.8 instead of 0.0.9."),
            std::string::npos)
      << updated.err << read_text(box / "service.log");
  const std::string calls = systemctl->calls();
  EXPECT_TRUE(contains(calls, "--user restart --no-block tavik.service\n")) << calls;
  // The two calls are matched as neighbouring lines: the unit's pending job is looked up right
  // before the unit is started again.
  EXPECT_TRUE(contains(calls, "--user show tavik.service -p Job --value\n--user --no-block start tavik.service\n"))
      << calls;
  EXPECT_EQ(fs::read_symlink(root / "current"), root / "0.0.8");
}

TEST_F(UpdateFlow, ApplyUpdateStagesRecordsAndRestartsTheService) {
  serve("0.0.9", "exit 0");
  start({"headless"});
  with_client([&](rpc::RpcClient& client) -> engine::Task<void> {
    auto status = co_await client.subscribe("UpdateStatus", rpc_params("{}"));
    EXPECT_TRUE(status);
    if (!status) co_return;
    auto first = co_await rpc_next(*status);
    EXPECT_TRUE(contains(first, R"("currentVersion":"0.0.8")")) << first;
    EXPECT_TRUE(contains(first, R"("install":"linuxService","canApplyRemotely":true)")) << first;
    auto applied = co_await rpc_call(client, "ApplyUpdate", "{}");
    EXPECT_TRUE(contains(applied, R"({"ok":true,"version":"0.0.9","updateId":")")) << applied;
    std::string item;
    for (int i = 0; i < 5 && !contains(item, R"("state":"inProgress")"); ++i) item = co_await rpc_next(*status);
    EXPECT_TRUE(contains(item, R"("update":{"id":")")) << item;
    // The first request is still open in the record, so a second one is refused even though the
    // release is already staged.
    auto again = co_await rpc_call(client, "ApplyUpdate", "{}");
    EXPECT_EQ(again, "error: An update is already in progress on this device.");
  });
  EXPECT_TRUE(update::version_folder_verified(root / "0.0.9"));
  auto t = tx::read(tmp_.path());
  ASSERT_TRUE(t);
  EXPECT_EQ(t->phase, tx::Phase::Requested);
  EXPECT_EQ(t->from, "0.0.8");
  ASSERT_TRUE(std::holds_alternative<tx::RestartMode::Service>(t->restart.value));
  EXPECT_TRUE(eventually([&] { return contains(systemctl->calls(), "--user restart --no-block tavik.service"); }))
      << systemctl->calls();
}

TEST_F(UpdateFlow, ARestartThatFailsEndsTheRequestAndTellsTheWatchers) {
  ServiceManagerStandIn::Options refusing;
  refusing.start_status = "1";
  systemctl.reset();
  systemctl.emplace(box.path(), refusing);
  serve("0.0.9", "exit 0");
  start({"headless"});
  with_client([&](rpc::RpcClient& client) -> engine::Task<void> {
    auto status = co_await client.subscribe("UpdateStatus", rpc_params("{}"));
    EXPECT_TRUE(status);
    if (!status) co_return;
    (void)co_await rpc_next(*status);
    auto applied = co_await rpc_call(client, "ApplyUpdate", "{}");
    EXPECT_TRUE(contains(applied, R"("ok":true)")) << applied;
    std::string item;
    // The engine isn't really restarted, so the subscription stays open and can deliver the
    // failure. Other states may come first, hence up to ten reads.
    for (int i = 0; i < 10 && !contains(item, R"("state":"failed")") && item != "timed out"; ++i)
      item = co_await rpc_next(*status);
    EXPECT_TRUE(contains(item, std::string(R"("reason":")") + std::string(tx::kRestartFailedReason))) << item;
  });
  EXPECT_EQ(tx::read(tmp_.path())->phase, tx::Phase::Failed);
}

TEST_F(UpdateFlow, ATrialThatNeverReportsHealthyRollsBackAndKeepsWhatItWrote) {
  write_file(tmp_ / "custom.sqlite3", "before");
  write_file(tmp_ / "store.json", "{\"before\":1}");
  // The trial changes a covered file and adds one, then hangs. With exec the sleep takes over the
  // script's process, so the trial stays alive under the same process number and only the deadline
  // can end it.
  write_fake_engine(root / "0.0.9" / "tavik", "0.0.9",
                    "printf trial > \"$TAVIK_DATA_DIR/custom.sqlite3\"\n"
                    "printf new > \"$TAVIK_DATA_DIR/made-by-trial.sqlite3\"\nexec sleep 600");
  // Set before request(), which runs in this process and stores the trial's limit in the record.
  ScopedEnv trial_secs("TAVIK_UPDATE_TRIAL_SECS", "2");
  request("0.0.9");
  engine_ = std::make_unique<EngineProcess>(std::vector<std::string>{"headless"}, env());
  ASSERT_TRUE(eventually([&] { return phase() == tx::Phase::RolledBack; }, kBound)) << engine_->output();

  EXPECT_EQ(read_text(tmp_ / "custom.sqlite3"), "before");
  EXPECT_EQ(read_text(tmp_ / "store.json"), "{\"before\":1}");
  EXPECT_FALSE(fs::exists(tmp_ / "made-by-trial.sqlite3"));
  auto t = tx::read(tmp_.path());
  ASSERT_TRUE(t->kept_aside);
  EXPECT_EQ(read_text(tmp_ / *t->kept_aside / "custom.sqlite3"), "trial");
  EXPECT_EQ(read_text(tmp_ / *t->kept_aside / "made-by-trial.sqlite3"), "new");
  // The limit of 2 seconds is told as 1 min: the message counts in minutes and doesn't go down to
  // zero.
  EXPECT_EQ(t->reason, "The new version didn't finish starting within 1 min. Vessik went back to 0.0.8 instead of 0.0.9.");
  EXPECT_TRUE(eventually([&] { return !fs::exists(root / "0.0.9"); })) << "the version given up on goes";

  // The old version the watchdog brought back serves, and names the folder.
  const std::string status = status_in(R"("state":"rolledBack")");
  EXPECT_TRUE(contains(status, R"("state":"rolledBack")")) << status;
  EXPECT_TRUE(contains(status, R"("keptAside":")" + (tmp_ / *t->kept_aside).string())) << status;
}

TEST_F(UpdateFlow, ATrialThatListensButRefusesThePersonsConnectionRollsBack) {
  write_file(tmp_ / "custom.sqlite3", "before");
  fs::create_directories(root / "0.0.9");
  fs::create_hard_link(built, root / "0.0.9" / "tavik");
  // The person's clients hold a token this engine never issued: the trial
  // serves on its port, yet nobody can reach it.
  write_file(box / "stale-ipc-token", std::string(64, 'a') + "\n", 0600);
  // The token file is given to the engine through its environment, and the trial takes it over.
  // Its check that it can be reached then fails as a person's client would.
  auto vars = env();
  vars["TAVIK_IPC_TOKEN_FILE"] = (box / "stale-ipc-token").string();
  request("0.0.9");
  engine_ = std::make_unique<EngineProcess>(std::vector<std::string>{"headless"}, vars);
  ASSERT_TRUE(eventually([&] { return phase() == tx::Phase::RolledBack; }, kBound)) << engine_->output();

  const std::string output = engine_->output();
  EXPECT_TRUE(contains(output, "IPC server listening port=")) << output;
  EXPECT_TRUE(contains(output, "update trial failed")) << output;
  auto t = tx::read(tmp_.path());
  // The reason is matched in three parts, because the text in the brackets may hold details that
  // change from run to run, such as the port.
  EXPECT_TRUE(t->reason &&
              t->reason->starts_with("The new version started, but it isn't answering on its port (") &&
              contains(*t->reason, "rejected this client's IPC token (401)") &&
              t->reason->ends_with(". Vessik went back to 0.0.8 instead of 0.0.9."))
      << t->reason.value_or("no reason");
  EXPECT_EQ(fs::read_symlink(root / "current"), root / "0.0.8");
  EXPECT_EQ(read_text(tmp_ / "custom.sqlite3"), "before");
  // What the trial's assembly created is kept aside, not deleted.
  ASSERT_TRUE(t->kept_aside);
  EXPECT_FALSE(fs::is_empty(tmp_ / *t->kept_aside));
  EXPECT_TRUE(eventually([&] { return !fs::exists(root / "0.0.9"); })) << "the version given up on goes";
}

TEST_F(UpdateFlow, AStartFindingABackupWithoutItsRecordPutsTheDataBack) {
  write_file(tmp_ / "custom.sqlite3", "before");
  auto requested = request("0.0.9");
  ASSERT_TRUE(tx::take_snapshot(tmp_.path(), requested.id));
  // Data that differs from the backup, together with a damaged record, is what an interrupted
  // restore can leave behind.
  write_file(tmp_ / "custom.sqlite3", "half restored");
  write_file(tmp_ / std::string(tx::kFileName), "{damaged");
  start({"headless"});
  EXPECT_EQ(read_text(tmp_ / "custom.sqlite3"), "before");
  // The record can't supply the id any more, so the folder's name has to come from the backup that
  // was found. The data is checked without polling: the restore is over before the engine serves.
  EXPECT_EQ(read_text(tmp_ / tx::kKeptAsideDir / requested.id / "custom.sqlite3"), "half restored");
  EXPECT_FALSE(fs::exists(tmp_ / tx::kSnapshotsDir));
}

TEST_F(UpdateFlow, AHealthyTrialIsCommitted) {
  fs::create_directories(root / "0.0.9");
  fs::create_hard_link(built, root / "0.0.9" / "tavik");
  auto requested = request("0.0.9");
  engine_ = std::make_unique<EngineProcess>(std::vector<std::string>{"headless"}, env());
  ASSERT_TRUE(eventually([&] { return phase() == tx::Phase::Updated; }, kBound)) << engine_->output();
  EXPECT_EQ(fs::read_symlink(root / "current"), root / "0.0.9");
  // The record says Updated before the backup is deleted, so this has to be polled.
  EXPECT_TRUE(eventually([&] { return !fs::exists(tmp_ / tx::kSnapshotsDir); })) << "the backup goes once settled";
  EXPECT_TRUE(contains(engine_->output(), "running as an update trial")) << engine_->output();
  const std::string status = status_in(R"("state":"updated")");
  EXPECT_TRUE(contains(status, R"("id":")" + requested.id + R"(",)")) << status;
  EXPECT_TRUE(contains(status, R"("state":"updated")")) << status;
}

// A StopEngine while the person's own update unpacks its release ends the
// engine within moments, with nothing staged. The decompressor here gives
// its output a little at a time, as one busy with a very large stream
// would, so the staging would otherwise go on for many minutes.
TEST_F(UpdateFlow, StopEngineEndsAStagingUnderWay) {
  const fs::path slow = box / "slow-bin";
  // Stands in for the gzip that tar runs to unpack. It reads the whole input, then hands out 64
  // KiB at a time with a pause of 50 ms; 31 tells zlib to expect a gzip header. For 256 MiB that
  // makes 4096 blocks, or about 205 seconds.
  write_file(slow / "gzip",
             "#!/usr/bin/python3\n"
             "import sys, time, zlib\n"
             "d = zlib.decompressobj(31)\n"
             "data = sys.stdin.buffer.read()\n"
             "out = d.decompress(data, 65536)\n"
             "while out:\n"
             "    sys.stdout.buffer.write(out)\n"
             "    sys.stdout.buffer.flush()\n"
             "    time.sleep(0.05)\n"
             "    out = d.decompress(d.unconsumed_tail, 65536)\n",
             0755);
  write_fake_engine(box / "src" / "tavik-0.0.9" / "tavik", "0.0.9", "exit 0");
  // At 64 KiB every 50 ms, more than three minutes of staging: far past the
  // minute the stop is given.
  write_file(box / "src" / "tavik-0.0.9" / "data", std::string(std::size_t{256} << 20, '\0'));
  const fs::path archive = box / update::headless_artifact("0.0.9");
  make_archive(box / "src", {"tavik-0.0.9"}, archive);
  // The archive holds its own compressed copy, so the 256 MiB file needn't stay on disk.
  fs::remove(box / "src" / "tavik-0.0.9" / "data");
  feed.put("/" + update::headless_artifact("0.0.9"), read_text(archive));
  feed.put("/manifest.json", manifest_for("0.0.9", {{update::headless_artifact("0.0.9"), archive}}));
  // Only the engine's PATH gets the slow folder. The archive was made with this process's PATH and
  // so with the real gzip.
  extra_env_["PATH"] = slow.string() + ":" + std::getenv("PATH");
  start({"headless"});
  std::string applied;
  // The call doesn't return while the release is being staged, so it waits on a thread of its own
  // and the stop goes over a second connection. `applied` is read after the join, when the thread
  // can no longer write to it.
  std::thread asking([&] {
    with_client([&](rpc::RpcClient& client) -> engine::Task<void> {
      applied = co_await rpc_call(client, "ApplyUpdate", "{}");
    });
  });
  // A staging folder for 0.0.9 with an "unpacked" entry means that the archive is being unpacked,
  // which is the moment the stop should hit.
  auto unpacking = [&] {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root, ec))
      if (e.path().filename().native().starts_with(".stage-0.0.9-") && fs::exists(e.path() / "unpacked"))
        return true;
    return false;
  };
  // Kept rather than asserted here: a failed ASSERT returns from the test, and destroying a thread
  // that wasn't joined ends the whole process.
  const bool under_way = eventually(unpacking, kBound);
  with_client([&](rpc::RpcClient& client) -> engine::Task<void> {
    auto stopped = co_await async::within(rpc_call(client, "StopEngine", "{}"), kBound);
    EXPECT_TRUE(stopped && contains(*stopped, R"("ok":true)")) << stopped.value_or("no reply");
  });
  // Within a bound far below what the staging would take.
  EXPECT_TRUE(engine_->wait_exit(std::chrono::seconds(60))) << "the engine went on staging";
  asking.join();
  ASSERT_TRUE(under_way) << engine_->output();
  EXPECT_FALSE(contains(applied, R"("ok":true)")) << applied;
  EXPECT_FALSE(fs::exists(root / "0.0.9"));
}

// A kill -9 of the engine while it asks a staged release for its version
// leaves nothing of that check running: neither the program asked nor a
// child it started, which the engine never saw.
TEST_F(UpdateFlow, AKilledEngineLeavesNothingOfTheVersionCheck) {
  const fs::path pid_file = box / "grandchild.pid";
  // The process number is written to this name and then renamed, so once `pid_file` exists it has
  // its full contents and can be parsed.
  const std::string part = pid_file.string() + ".part";
  write_file(box / "src" / "tavik-0.0.9" / "tavik",
             "#!/bin/sh\nif [ \"$1\" = --version ]; then sleep 600 & echo $! > '" + part + "'; mv '" + part + "' '" +
                 pid_file.string() + "'; wait; fi\nexit 0\n",
             0755);
  const fs::path archive = box / update::headless_artifact("0.0.9");
  make_archive(box / "src", {"tavik-0.0.9"}, archive);
  feed.put("/" + update::headless_artifact("0.0.9"), read_text(archive));
  feed.put("/manifest.json", manifest_for("0.0.9", {{update::headless_artifact("0.0.9"), archive}}));
  start({"headless"});
  std::thread asking([&] {
    with_client([&](rpc::RpcClient& client) -> engine::Task<void> {
      (void)co_await rpc_call(client, "ApplyUpdate", "{}");
    });
  });
  // As in the test above, the result is asserted after the join, so that a failure can't leave the
  // thread running.
  const bool checking = eventually([&] { return fs::exists(pid_file); }, kBound);
  engine_->signal(SIGKILL);
  ASSERT_TRUE(engine_->wait_exit(kBound));
  // The call has no reply to wait for once the engine is dead; its connection ends and the thread
  // can finish.
  asking.join();
  ASSERT_TRUE(checking) << engine_->output();
  const int grandchild = std::stoi(read_text(pid_file));
  // Whoever adopted the process may not have reaped it yet, so a zombie counts as ended.
  const auto gone = [&] { return ::kill(grandchild, 0) != 0 || update::process_is_zombie(grandchild); };
  EXPECT_TRUE(eventually(gone, kBound)) << "the check's child " << grandchild << " outlived the engine";
  // After a failed check the sleep would go on for up to ten minutes, so the test ends it here.
  if (!gone()) ::kill(grandchild, SIGKILL);
}

// Stopped over IPC while on trial, the new version is not counted as
// failed: the old version comes back and will try it again.
TEST_F(UpdateFlow, ATrialStoppedOverIpcIsTriedAgainLater) {
  fs::create_directories(root / "0.0.9");
  fs::create_hard_link(built, root / "0.0.9" / "tavik");
  request("0.0.9");
  // The trial that proved itself stays on trial until it is stopped: a
  // commit before the stop would leave nothing to try again.
  auto vars = env();
  vars["TAVIK_UPDATE_SETTLE_SECS"] = "3600";
  engine_ = std::make_unique<EngineProcess>(std::vector<std::string>{"headless"}, vars);
  ASSERT_TRUE(engine_->wait_for("running as an update trial", kBound)) << engine_->output();
  auto port = listening_port();
  ASSERT_TRUE(port) << engine_->output();
  with_engine_client(*port, tmp_.path(), [&](rpc::RpcClient& client) -> engine::Task<void> {
    auto stopped = co_await async::within(rpc_call(client, "StopEngine", "{}"), kBound);
    EXPECT_TRUE(stopped && contains(*stopped, R"("ok":true)")) << stopped.value_or("no reply") << engine_->output();
  });
  // The stop is answered before the rollback is finished, since another process has to see the
  // trial end and put the data back. The phase is therefore polled.
  ASSERT_TRUE(eventually([&] { return phase() == tx::Phase::RolledBack; }, kBound))
      << "phase " << static_cast<int>(phase().value_or(tx::Phase::Requested)) << ": " << engine_->output();
  auto t = tx::read(tmp_.path());
  EXPECT_TRUE(t->interrupted);
  EXPECT_TRUE(t->reason && t->reason->ends_with("It's on 0.0.8 for now and will try 0.0.9 again."))
      << t->reason.value_or("no reason");
  EXPECT_EQ(fs::read_symlink(root / "current"), root / "0.0.8");
  EXPECT_TRUE(fs::exists(root / "0.0.9" / "tavik")) << "kept for the next try";
}

// What `daemon install` wrote, read as systemd reads it: the program the
// unit starts and the environment it starts it with.
struct InstalledUnit {
  std::string exec;
  std::vector<std::string> args;
  std::map<std::string, std::string> environment;
};

// Drops the outer quotes, takes the character after a backslash as it is and turns %% into %. For
// example "50%%" in quotes gives 50%: at the first % the index moves on to the second, which is
// copied once. A single % stays, and a pair of quotes with nothing between them gives an empty
// string.
std::string unit_unquoted(std::string_view quoted) {
  std::string out;
  for (std::size_t i = 1; i + 1 < quoted.size(); ++i) {
    if (quoted[i] == '\\' && i + 2 < quoted.size()) ++i;
    else if (quoted[i] == '%' && i + 2 < quoted.size() && quoted[i + 1] == '%') ++i;
    out.push_back(quoted[i]);
  }
  return out;
}

// Reads the form these units are written in: ExecStart= with words in double quotes, one space
// apart, and one quoted NAME=value on an Environment= line. Other lines are ignored, and a name
// that appears twice keeps its last value.
InstalledUnit read_unit(const fs::path& path) {
  InstalledUnit unit;
  std::istringstream in(read_text(path));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("ExecStart=")) {
      std::string_view rest = std::string_view(line).substr(10);
      while (!rest.empty()) {
        // Starts behind the opening quote and stops at the next quote without a backslash before
        // it.
        std::size_t end = 1;
        while (end < rest.size() && !(rest[end] == '"' && rest[end - 1] != '\\')) ++end;
        std::string word = unit_unquoted(rest.substr(0, end + 1));
        if (unit.exec.empty()) unit.exec = word;
        else unit.args.push_back(word);
        // Removes the word, its closing quote and the space. For "/x" "headless" the first quote
        // closes at 3, so 5 characters go and the next word starts the rest. The last word has no
        // space after it, and the min keeps the count within the string.
        rest.remove_prefix(std::min(rest.size(), end + 2));
      }
    } else if (line.starts_with("Environment=")) {
      std::string pair = unit_unquoted(std::string_view(line).substr(12));
      // Split at the first equals sign, so a value may contain more of them.
      unit.environment[pair.substr(0, pair.find('='))] = pair.substr(pair.find('=') + 1);
    }
  }
  return unit;
}

// The unit installed from the current version keeps starting whichever
// version is current, and carries what the update needs to restart it by
// its own name.
TEST_F(UpdateFlow, TheInstalledUnitStartsTheCurrentVersionAfterAnUpdate) {
  const fs::path units = box / "config" / "systemd" / "user";
  auto installed_unit = run_process({(root / "current" / "tavik").string(), "daemon", "install"},
                                    {{"HOME", home.string()},
                                     {"XDG_CONFIG_HOME", (box / "config").string()},
                                     {"TAVIK_DATA_DIR", tmp_.path().string()},
                                     {"TAVIK_SERVICE_UNIT", "vessik-engine.service"},
                                     {"TAVIK_RELEASES_URL", feed.url()},
                                     {"TAVIK_IPC_PORT", "0"},
                                     {"TAVIK_HARNESS", "mock"},
                                     {"PATH", std::getenv("PATH")}});
  ASSERT_EQ(installed_unit.exit_code, 0) << installed_unit.err;
  const InstalledUnit unit = read_unit(units / "vessik-engine.service");
  // The path must keep `current` in it. Had the link been resolved at install time, the unit would
  // go on starting 0.0.8 after the update.
  EXPECT_EQ(unit.exec, (root / "current" / "tavik").string());
  EXPECT_EQ(unit.args, std::vector<std::string>{"headless"});
  EXPECT_EQ(unit.environment.count("TAVIK_SERVICE_UNIT"), 1u);
  EXPECT_EQ(unit.environment.count("TAVIK_RELEASES_URL"), 1u);

  // 0.0.9 is tried and committed.
  fs::create_directories(root / "0.0.9");
  fs::create_hard_link(built, root / "0.0.9" / "tavik");
  request("0.0.9");
  engine_ = std::make_unique<EngineProcess>(std::vector<std::string>{"headless"}, env());
  ASSERT_TRUE(eventually([&] { return phase() == tx::Phase::Updated; }, kBound)) << engine_->output();
  // Passes over the process in `engine_`, which the reset below lets go of. Both steps come before
  // the next start, because a data folder has one instance lock.
  stop_lock_holders();
  engine_.reset();

  // The service manager starts the unit again, as after a reboot.
  installed.reset();
  installed.emplace("TAVIK_ENGINE_BIN", unit.exec);
  // Built from the unit's own variables plus a few a service manager would supply. Something the
  // installer failed to write into the unit is thus absent here as well.
  auto service_env = unit.environment;
  service_env["HOME"] = home.string();
  service_env["INVOCATION_ID"] = "the-unit-again";
  service_env["NO_COLOR"] = "1";
  engine_ = std::make_unique<EngineProcess>(unit.args, service_env);
  auto port = engine_->wait_for("IPC server listening port=", kBound);
  ASSERT_TRUE(port) << engine_->output();
  std::error_code ec;
  // The kernel shows the program's path with symbolic links resolved, so this tells which version
  // `current` led to.
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(engine_->pid()) + "/exe", ec), root / "0.0.9" / "tavik");

  // Its update restarts the unit it runs as.
  serve("0.0.10", "exit 0");
  with_engine_client(static_cast<std::uint16_t>(std::stoi(*port)), tmp_.path(),
                     [&](rpc::RpcClient& client) -> engine::Task<void> {
                       auto applied = co_await rpc_call(client, "ApplyUpdate", "{}");
                       EXPECT_TRUE(contains(applied, R"("ok":true,"version":"0.0.10")")) << applied;
                     });
  // The unit's name differs from the default tavik.service, so it can only have reached the engine
  // through the variable stored in the unit.
  EXPECT_TRUE(eventually([&] { return contains(systemctl->calls(), "--user restart --no-block vessik-engine.service"); }))
      << systemctl->calls();
}

}  // namespace
}  // namespace tavik::testing
