/*
 * Runs the engine binary's update-watchdog command as a real child process and judges it by its
 * exit code, by the fate of the process it watches and by what it leaves in a temporary folder. In
 * the fixture tests, trial() writes the transaction to the data folder first, then watch_env()
 * turns the same transaction into the child's environment, so the id and process id agree on both
 * sides. The final test needs no fixture, because its watches are refused.
 */
#include "update/watchdog.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include "support/eventually.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "update/trial.hpp"
#include "update/update_fixture.hpp"

namespace tavik::update::transaction {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A data folder with a trial of 0.0.9 over an installed 0.0.8 whose engine
// records how it was started.
class Watchdog : public ::testing::Test {
 protected:
  void SetUp() override {
    data = dir / "data";
    root = dir / "app";
    fs::create_directories(data);
    const std::string engine_name = fs::path(testing::engine_binary()).filename().native();
    // The installed engine is a shell script under the real binary's file name. It writes its
    // arguments, joined by spaces, into started(), so that file both proves a start and shows how
    // it was made.
    testing::write_file(root / "0.0.8" / engine_name, "#!/bin/sh\necho \"$*\" > '" + started().string() + "'\n", 0755);
    fs::create_directory_symlink(root / "0.0.8", root / "current");
  }
  fs::path started() const { return dir / "started"; }
  // The trial counts as started at the moment of this call, and the deadline is in seconds. The
  // transaction must be on disk before a watchdog is launched for it.
  Transaction trial(pid_t pid, std::uint64_t deadline, RestartMode restart = RestartMode{RestartMode::Relaunch{}}) {
    Transaction tx;
    tx.id = new_id();
    tx.from = "0.0.8";
    tx.target = "0.0.9";
    tx.layout = Layout{Layout::Versioned{root}};
    tx.phase = Phase::Trial;
    tx.restart = std::move(restart);
    tx.requested_at = now_millis();
    tx.trial_started_at = now_millis();
    tx.trial_pid = static_cast<std::uint32_t>(pid);
    tx.deadline_secs = deadline;
    // EXPECT rather than ASSERT, because a gtest ASSERT cannot be used in a function that returns
    // a value.
    EXPECT_TRUE(write(data, tx));
    return tx;
  }
  // Needs a transaction with trial_pid set, as trial() makes it. The arguments travel as a JSON
  // array.
  std::vector<std::string> watch_env(const Transaction& tx) const {
    return {"TAVIK_UPDATE_WATCH_ID=" + tx.id, "TAVIK_UPDATE_WATCH_PID=" + std::to_string(*tx.trial_pid),
            "TAVIK_UPDATE_WATCH_DATA=" + data.string(), "TAVIK_UPDATE_WATCH_ARGS=[\"headless\",\"--x y\"]"};
  }
  TempDir dir;
  fs::path data, root;
};

TEST_F(Watchdog, ATrialPastItsDeadlineIsStoppedAndTheInstalledVersionStarted) {
  testing::EngineLikeChild trial_process({"/bin/sleep", "600"});
  auto tx = trial(trial_process.pid(), 1);
  testing::EngineLikeChild watchdog({testing::engine_binary(), "update-watchdog"}, watch_env(tx));
  EXPECT_EQ(trial_process.wait_exit(std::chrono::seconds(60)), -1) << "killed at the deadline";
  EXPECT_EQ(watchdog.wait_exit(std::chrono::seconds(60)), 0);
  // The note speaks in minutes, so the one-second deadline used here reads as 1 min.
  EXPECT_EQ(testing::read_text(data / kTrialNoteFile), "The new version didn't finish starting within 1 min.");
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(started()); }));
  // The shell creates the file before echo fills it, so its existence alone does not mean the text
  // is there yet.
  EXPECT_TRUE(testing::eventually([&] { return testing::read_text(started()) == "headless --x y\n"; }));
}

TEST_F(Watchdog, NeverSignalsAProcessWhoseStartTimeNoLongerMatches) {
  testing::EngineLikeChild unrelated({"/bin/sleep", "600"});
  // A deadline of 0 has already passed, so only the start time check keeps the process from being
  // stopped.
  auto tx = trial(unrelated.pid(), 0);
  auto env = watch_env(tx);
  env.push_back("TAVIK_UPDATE_WATCH_START=12345");
  testing::EngineLikeChild watchdog({testing::engine_binary(), "update-watchdog"}, env);
  EXPECT_EQ(watchdog.wait_exit(std::chrono::seconds(60)), 0);
  // A wait of zero only polls: no exit code means the process is still running.
  EXPECT_FALSE(unrelated.wait_exit(std::chrono::milliseconds(0))) << "the process with the reused id lives on";
  EXPECT_TRUE(testing::eventually([&] { return fs::exists(started()); })) << "the trial counts as gone";
}

TEST_F(Watchdog, ACommitEndsTheWatchWithoutAStart) {
  testing::EngineLikeChild trial_process({"/bin/sleep", "600"});
  auto tx = trial(trial_process.pid(), 600);
  testing::EngineLikeChild watchdog({testing::engine_binary(), "update-watchdog"}, watch_env(tx));
  // Shows that the watch was still on before the commit; otherwise the later exit with 0 would
  // prove nothing.
  ASSERT_FALSE(watchdog.wait_exit(std::chrono::milliseconds(500)));
  tx.phase = Phase::Updated;
  ASSERT_TRUE(write(data, tx));
  EXPECT_EQ(watchdog.wait_exit(std::chrono::seconds(60)), 0);
  EXPECT_FALSE(trial_process.wait_exit(std::chrono::milliseconds(0)));
  EXPECT_FALSE(fs::exists(started()));
}

TEST_F(Watchdog, InServiceModeTheServiceManagerStartsTheUnit) {
  testing::ServiceManagerStandIn systemctl(dir.path());
  testing::EngineLikeChild gone({"/bin/true"});
  // The trial process must have ended before the watch begins, so the 600-second deadline plays no
  // part.
  ASSERT_TRUE(gone.wait_exit(std::chrono::seconds(30)));
  auto tx = trial(gone.pid(), 600, RestartMode{RestartMode::Service{"tavik.service"}});
  // Started with SIGTERM blocked, as the engine starts it: the signal waits
  // for the handler and only cuts the service grace short.
  testing::EngineLikeChild watchdog({testing::engine_binary(), "update-watchdog"}, watch_env(tx), true);
  ::kill(watchdog.pid(), SIGTERM);
  EXPECT_EQ(watchdog.wait_exit(std::chrono::seconds(60)), 0);
  EXPECT_EQ(systemctl.calls(), "--user show tavik.service -p Job --value\n--user --no-block start tavik.service\n");
}

TEST(WatchdogEnvironment, RefusesAnIncompleteWatch) {
  struct Case {
    std::vector<std::string> env;
    std::string want;
  };
  // The checks run in the order id, process, data directory. 4294967296 is one more than 32 bits
  // hold and is refused, while +42 gets past the process check and fails only at the next one.
  const Case cases[] = {
      {{}, "no update to watch"},
      {{"TAVIK_UPDATE_WATCH_ID=x", "TAVIK_UPDATE_WATCH_PID=-42"}, "no process to watch"},
      {{"TAVIK_UPDATE_WATCH_ID=x", "TAVIK_UPDATE_WATCH_PID=4294967296"}, "no process to watch"},
      {{"TAVIK_UPDATE_WATCH_ID=x", "TAVIK_UPDATE_WATCH_PID=+42"}, "no data directory"},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> env = {{"TAVIK_UPDATE_WATCH_ID", ""}};
    // env first removes watch variables inherited from the test's own environment, then sets those
    // of the case, so a variable the case leaves out is really absent.
    std::vector<std::string> argv = {"/usr/bin/env", "-u", "TAVIK_UPDATE_WATCH_ID", "-u", "TAVIK_UPDATE_WATCH_PID",
                                     "-u", "TAVIK_UPDATE_WATCH_DATA"};
    argv.insert(argv.end(), c.env.begin(), c.env.end());
    argv.insert(argv.end(), {testing::engine_binary(), "update-watchdog"});
    auto r = testing::run_process(argv);
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.err.find(c.want), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace tavik::update::transaction
