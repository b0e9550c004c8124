#include "engine/update/updater.hpp"

#include <gtest/gtest.h>

#include "json/json.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "update/channel.hpp"
#include "update/release.hpp"
#include "update/transaction.hpp"
#include "update/update_fixture.hpp"

namespace tavik::engine {
namespace {

namespace fs = std::filesystem;
namespace tx = update::transaction;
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

}  // namespace
}  // namespace tavik::engine
