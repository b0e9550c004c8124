#include "engine/update/updater.hpp"
#include "engine/update/update_trial.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <fstream>

#include "json/json.hpp"
#include "support/eventually.hpp"
#include "support/fifo.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "update/channel.hpp"
#include "update/release.hpp"
#include "update/release_server.hpp"
#include "update/staging.hpp"
#include "update/transaction.hpp"
#include "update/trial.hpp"
#include "update/update_fixture.hpp"
#include "update/version.hpp"

namespace tavik::engine {
namespace {

namespace fs = std::filesystem;
namespace tx = update::transaction;
using namespace std::chrono_literals;
using testing::eventually;
using testing::ScopedEnv;
using testing::TempDir;

update::LatestRelease release(std::string version) {
  update::LatestRelease r;
  r.manifest.version = std::move(version);
  return r;
}

TEST(Updater, PublishesWhatItLearnsAndWhatTheTransactionSays) {
  TempDir dir;
  update::channel::set_data_dir(dir.path());
  auto updater = Updater::create("", [] { return true; });
  // Before any check: this version, nothing available, what this copy may do.
  auto first = json::to_text(updater->status());
  EXPECT_TRUE(first.starts_with(R"({"currentVersion":"0.0.8","updateAvailable":false,"install":"unmanaged",)")) << first;
  EXPECT_EQ(first.find("latestVersion"), std::string::npos);

  updater->publish(release("0.0.9"));
  auto s = updater->status();
  EXPECT_EQ(s.latest_version, "0.0.9");
  EXPECT_TRUE(s.update_available);
  EXPECT_EQ(s.channel, "stable");
  EXPECT_TRUE(s.checked_at);
  EXPECT_FALSE(s.switch_);
  updater->publish(release("0.0.8"));
  EXPECT_FALSE(updater->status().update_available);

  // A rollback from the latest release keeps the loop from trying it again,
  // unless it was only interrupted.
  updater->publish(release("0.0.9"));
  tx::Transaction t;
  t.id = tx::new_id();
  t.from = "0.0.8";
  t.target = "0.0.9";
  t.layout = update::Layout{update::Layout::Versioned{dir / "app"}};
  t.phase = tx::Phase::RolledBack;
  t.reason = "went back";
  ASSERT_TRUE(tx::write(dir.path(), t));
  EXPECT_TRUE(updater->went_back_from_latest());
  updater->refresh_update_report();
  ASSERT_TRUE(updater->status().update);
  EXPECT_EQ(updater->status().update->state, proto::UpdateState::RolledBack);
  EXPECT_EQ(updater->status().update->reason, "went back");
  t.interrupted = true;
  ASSERT_TRUE(tx::write(dir.path(), t));
  EXPECT_FALSE(updater->went_back_from_latest());

  // ApplyUpdate on a copy no installer placed touches nothing.
  auto applied = updater->apply_update();
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().display(), "This copy of Vessik wasn't installed by the installer, so it can't replace itself.");
  updater->stop();
}

TEST(Updater, AFailedCheckLeavesItsCauseInTheStatus) {
  ScopedEnv feed("TAVIK_RELEASES_URL", "http://feed.example/releases");
  auto updater = Updater::create("", [] { return true; });
  EXPECT_FALSE(updater->check_once());
  EXPECT_EQ(updater->status().error, "update feed must use HTTPS");
  updater->stop();
}

// A trial that proves itself is committed, and its updater is told: the
// commit flag is raised and the updater woken.
TEST(Updater, HearsThatItsTrialWasCommitted) {
  TempDir dir;
  const fs::path root = dir / "app", data = dir / "data";
  testing::write_fake_engine(root / "0.0.8" / "tavik", "0.0.8");
  testing::write_fake_engine(root / "0.0.9" / "tavik", "0.0.9");
  fs::create_directory_symlink(root / "0.0.8", root / "current");
  fs::create_directories(data);
  tx::Transaction t;
  t.id = tx::new_id();
  t.from = "0.0.8";
  t.target = "0.0.9";
  t.layout = update::Layout{update::Layout::Versioned{root}};
  t.phase = tx::Phase::Trial;
  t.requested_at = t.trial_started_at.emplace(tx::now_millis());
  t.deadline_secs = 600;
  ASSERT_TRUE(tx::write(data, t));
  tx::register_trial(tx::TrialRegistration{t.layout, t.id, t.target, data, std::chrono::steady_clock::now() + 600s});

  UpdaterOptions options;
  options.times.start_delay = 3600s;
  auto updater = Updater::create("", [] { return true; }, options);
  EXPECT_FALSE(updater->committed());
  const auto wakes = updater->wake_count();
  std::atomic<bool> after{false};
  update_trial::prove_and_commit(update_trial::Proof{.updater = updater, .after_commit = [&] { after = true; }});
  ASSERT_TRUE(eventually([&] { return after.load(); }, 120s));
  EXPECT_TRUE(updater->committed());
  EXPECT_GT(updater->wake_count(), wakes);
  EXPECT_EQ(tx::read(data)->phase, tx::Phase::Updated);
  EXPECT_EQ(fs::read_symlink(root / "current"), root / "0.0.9");
  EXPECT_FALSE(tx::in_trial());
  updater->stop();
}

// The check loop of a service install of 0.0.8 under HOME/.vessik/app, with
// a release feed on a loopback port and a `systemctl` stand-in first on
// PATH. The loop starts checking at once; `busy` stands for a chat run.
class CheckLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::write_fake_engine(root / "0.0.8" / "tavik", "0.0.8");
    fs::create_directory_symlink(root / "0.0.8", root / "current");
    fs::create_directories(data);
    update::channel::set_data_dir(data);
    testing::write_fake_engine(box / "src" / "tavik-0.0.9" / "tavik", "0.0.9");
    const fs::path archive = box / update::headless_artifact("0.0.9");
    testing::make_archive(box / "src", {"tavik-0.0.9"}, archive);
    feed.put("/" + update::headless_artifact("0.0.9"), testing::read_text(archive));
    feed.put("/manifest.json",
             testing::manifest_for("0.0.9", {{update::headless_artifact("0.0.9"), archive}}));
  }
  std::shared_ptr<Updater> start(std::chrono::milliseconds interval = 3600s) {
    UpdaterOptions options;
    options.times = CheckTimes{.start_delay = 0ms, .interval = interval, .quiet_wait = 10ms};
    options.executable = root / "0.0.8" / "tavik";
    return Updater::create(
        "", [this] { return !busy.load(); }, options);
  }
  std::size_t asked(const std::string& request) const {
    auto all = feed.requests();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), request));
  }

  TempDir box;
  fs::path home = box / "home";
  fs::path root = home / ".vessik" / "app";
  fs::path data = box / "data";
  testing::ReleaseServer feed;
  ScopedEnv home_env{"HOME", home.string()};
  ScopedEnv feed_env{"TAVIK_RELEASES_URL", feed.url()};
  ScopedEnv service_env{"INVOCATION_ID", "check-loop-test"};
  testing::ServiceManagerStandIn systemctl{box.path()};
  std::atomic<bool> busy{true};
};

TEST_F(CheckLoop, StagesANewReleaseAtOnceAndAppliesItWhenTheEngineIsQuiet) {
  ScopedEnv automatic("TAVIK_AUTO_UPDATE", "yes");
  auto updater = start();
  ASSERT_TRUE(eventually([&] { return update::version_folder_verified(root / "0.0.9"); }, 120s))
      << "requests: " << feed.requests().size();
  EXPECT_TRUE(updater->status().update_available);
  // Staged while a run is active: nothing is asked of the service yet.
  EXPECT_FALSE(tx::read(data));
  EXPECT_EQ(systemctl.calls(), "");

  busy = false;
  ASSERT_TRUE(eventually([&] { return tx::read(data).has_value(); }, 120s));
  auto t = tx::read(data);
  EXPECT_EQ(t->phase, tx::Phase::Requested);
  EXPECT_EQ(t->from, "0.0.8");
  EXPECT_EQ(t->target, "0.0.9");
  EXPECT_TRUE(std::holds_alternative<tx::RestartMode::Service>(t->restart.value));
  EXPECT_TRUE(eventually(
      [&] { return systemctl.calls().find("--user restart --no-block tavik.service") != std::string::npos; },
      120s))
      << systemctl.calls();
  ASSERT_TRUE(updater->status().update);
  EXPECT_EQ(updater->status().update->state, proto::UpdateState::InProgress);
  EXPECT_EQ(updater->status().update->id, t->id);
  // Downloaded once: the apply uses the folder it verifies again.
  EXPECT_EQ(asked("GET /" + update::headless_artifact("0.0.9")), 1u);
  EXPECT_EQ(fs::read_symlink(root / "current"), root / "0.0.8") << "the switch is the trial's";
  updater->stop();
}

// A restart asked of a service manager that never answers is given up when
// the loop stops: stop() ends the systemctl it waits on and returns once
// the loop has ended, so the engine's teardown neither waits on it nor
// leaves anything of the updater running.
TEST_F(CheckLoop, StoppingEndsARestartTheServiceManagerNeverAnswers) {
  // 0.0.9 was installed under the running 0.0.8.
  testing::write_fake_engine(root / "0.0.9" / "tavik", "0.0.9");
  fs::remove(root / "current");
  fs::create_directory_symlink(root / "0.0.9", root / "current");
  const fs::path hung = box / "hung";
  fs::create_directories(hung);
  testing::Fifo began(hung / "began");
  testing::Fifo never(hung / "never");  // nobody writes: its reader waits until the test ends
  const fs::path pid_file = hung / "pid";
  testing::ServiceManagerStandIn systemctl_hung{
      hung,
      {.on_start = "echo $$ > '" + pid_file.string() + "'\n    echo began > '" + began.path().string() +
                   "'\n    exec cat '" + never.path().string() + "' > /dev/null"}};
  busy = false;
  auto updater = start();
  updater->set_running_as_service(true);
  ASSERT_TRUE(updater->restart_when_superseded());
  {
    std::ifstream call(began.path());
    std::string line;
    ASSERT_TRUE(std::getline(call, line));
  }
  const pid_t pid = std::stoi(testing::read_text(pid_file));

  std::weak_ptr<Updater> alive = updater;
  // Past a minute it is taken for hung: the systemctl is let go so that
  // the test fails rather than hangs.
  ASSERT_TRUE(testing::answered_within(
      60s,
      [&] {
        updater->stop();
        return true;
      },
      [&] { never.release(); }))
      << "stop() waited on the hung systemctl";
  EXPECT_NE(::kill(pid, 0), 0) << "the hung systemctl still runs";
  updater.reset();
  EXPECT_TRUE(alive.expired()) << "the loop still holds the updater";
}

// Stopping the loop abandons the check or the automatic update it is at:
// what the feed sends afterwards is neither published nor staged, nothing
// is left half-staged, no update is requested and the loop ends.
struct InFlight {
  const char* name;
  bool check;      // the manifest is held; otherwise the release archive
  bool trickle;    // sent a byte at a time, never to end; otherwise held, then sent whole once stopped
  bool published;  // the check had got through before the stop
  friend void PrintTo(const InFlight& c, std::ostream* os) { *os << c.name; }
};

class StoppingTheCheckLoop : public CheckLoop, public ::testing::WithParamInterface<InFlight> {};

TEST_P(StoppingTheCheckLoop, Abandons) {
  const InFlight& c = GetParam();
  ScopedEnv automatic("TAVIK_AUTO_UPDATE", "yes");
  busy = false;
  const std::string artefact = "/" + update::headless_artifact("0.0.9");
  const std::string held_path = c.check ? "/manifest.json" : artefact;
  auto release = std::make_shared<std::atomic<bool>>(false);
  {
    testing::ReleaseServer::Route route;
    route.body = c.check ? testing::manifest_for("0.0.9", {{update::headless_artifact("0.0.9"),
                                                             box / update::headless_artifact("0.0.9")}})
                         : testing::read_text(box / update::headless_artifact("0.0.9"));
    if (c.trickle) {
      // A release far larger than would ever arrive: its download only
      // ends when the loop leaves it.
      const fs::path large = box / "large";
      testing::write_file(large, std::string(std::size_t{1} << 20, 'x'));
      feed.put("/manifest.json", testing::manifest_for("0.0.9", {{update::headless_artifact("0.0.9"), large}}));
      route.body = testing::read_text(large);
      route.trickle = true;
    } else {
      route.hold = release;
    }
    feed.put(held_path, std::move(route));
  }
  auto updater = start();
  auto status = updater->watch_status();
  ASSERT_TRUE(eventually([&] { return asked("GET " + held_path) >= 1; }, 120s));
  updater->stop();
  release->store(true);
  std::weak_ptr<Updater> alive = updater;
  updater.reset();
  ASSERT_TRUE(eventually([&] { return alive.expired(); }, 120s)) << "the loop is still at its work";

  EXPECT_EQ(status.borrow()->latest_version.has_value(), c.published);
  EXPECT_FALSE(fs::exists(root / "0.0.9"));
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(root)) left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"0.0.8", "current"}));
  EXPECT_FALSE(tx::read(data));
  EXPECT_EQ(systemctl.calls(), "");
  if (c.check) {
    EXPECT_EQ(asked("GET " + artefact), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(CheckLoop, StoppingTheCheckLoop,
                         ::testing::Values(InFlight{"WhileItChecks", true, false, false},
                                           InFlight{"WhileItStages", false, false, true},
                                           InFlight{"WhileADownloadTrickles", false, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The loop goes on checking but downloads nothing: the second check is
// the sign that the first one's decision is made.
struct Untouched {
  const char* name;
  const char* auto_update;  // TAVIK_AUTO_UPDATE, none when null
  bool went_back;           // the last update to 0.0.9 rolled back
  friend void PrintTo(const Untouched& c, std::ostream* os) { *os << c.name; }
};

class CheckLoopLeavesTheRelease : public CheckLoop, public ::testing::WithParamInterface<Untouched> {};

TEST_P(CheckLoopLeavesTheRelease, Alone) {
  const Untouched& c = GetParam();
  std::optional<ScopedEnv> automatic;
  if (c.auto_update) automatic.emplace("TAVIK_AUTO_UPDATE", c.auto_update);
  if (c.went_back) {
    tx::Transaction t;
    t.id = tx::new_id();
    t.from = "0.0.8";
    t.target = "0.0.9";
    t.layout = update::Layout{update::Layout::Versioned{root}};
    t.phase = tx::Phase::RolledBack;
    ASSERT_TRUE(tx::write(data, t));
  }
  busy = false;
  auto updater = start(0ms);
  ASSERT_TRUE(eventually([&] { return asked("GET /manifest.json") >= 2; }, 120s));
  EXPECT_TRUE(updater->status().update_available);
  EXPECT_EQ(asked("GET /" + update::headless_artifact("0.0.9")), 0u);
  EXPECT_FALSE(fs::exists(root / "0.0.9"));
  EXPECT_EQ(systemctl.calls(), "");
  updater->stop();
}

INSTANTIATE_TEST_SUITE_P(CheckLoop, CheckLoopLeavesTheRelease,
                         ::testing::Values(Untouched{"WithoutAutomaticUpdates", nullptr, false},
                                           Untouched{"WhenAutomaticUpdatesAreOff", "0", false},
                                           Untouched{"AfterItsUpdateRolledBack", "1", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavik::engine
