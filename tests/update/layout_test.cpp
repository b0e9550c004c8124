/*
 * Checks how a layout works out, from an executable's path, which version is running and which one
 * is installed, and what tidying a versioned install removes. Each Whoami test builds a small tree
 * of placeholder files, wraps the layout in a transaction from 1.0.0 to 2.0.0 and asks for the
 * pair, running version first. An empty answer means the path or the installed version can't be
 * placed. The tidy test runs once for each kind of device and compares the names left in the
 * folder.
 */
#include "update/layout.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "update/transaction.hpp"
#include "update/update_fixture.hpp"

namespace tavik::update {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The two versions matter to the results: where neither folder names nor files tell a version, as
// in the Windows layout, they can only come from this transaction.
transaction::Transaction tx_with(Layout layout) {
  transaction::Transaction tx;
  tx.id = "0123456789abcdef0123456789abcdef";
  tx.from = "1.0.0";
  tx.target = "2.0.0";
  tx.layout = std::move(layout);
  return tx;
}

// The parents are made first because a file stream does not create folders, and its failure would
// go unnoticed here.
void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

TEST(Whoami, VersionedLayoutPairsTheFolderWithTheCurrentLink) {
  TempDir tmp;
  // Resolved up front, since the temporary folder may itself lie behind a link; what is left to
  // resolve is then just the "current" link of the test.
  const fs::path root = fs::canonical(tmp.path());
  touch(root / "1.0.0" / "tavik");
  touch(root / "2.0.0" / "tavik");
  auto tx = tx_with({Layout::Versioned{root}});
  EXPECT_FALSE(tx.layout.whoami_at(root / "1.0.0" / "tavik", tx));  // no current link
  fs::create_directory_symlink(root / "1.0.0", root / "current");
  EXPECT_EQ(tx.layout.whoami_at(root / "1.0.0" / "tavik", tx), VersionPair("1.0.0", "1.0.0"));
  // The state in the middle of an update: 2.0.0 already runs while the link still names 1.0.0.
  EXPECT_EQ(tx.layout.whoami_at(root / "2.0.0" / "tavik", tx), VersionPair("2.0.0", "1.0.0"));
  // Started through the link: placed by where it really lies.
  EXPECT_EQ(tx.layout.whoami_at(root / "current" / "tavik", tx), VersionPair("1.0.0", "1.0.0"));
}

TEST(Whoami, BundleLayoutNeedsTheInstalledBundlesVersion) {
  TempDir tmp;
  const fs::path apps = fs::canonical(tmp.path());
  const fs::path bundle = apps / "Vessik.app";
  const fs::path incoming = apps / ".Vessik.app.new-7";
  touch(bundle / "Contents" / "MacOS" / "tavik");
  touch(incoming / "Contents" / "MacOS" / "tavik");
  auto tx = tx_with({Layout::MacBundle{bundle, incoming}});
  // The incoming bundle is recognised by its path, but the installed one has no Info.plist yet, so
  // half of the pair is missing and there is no answer at all.
  EXPECT_FALSE(tx.layout.whoami_at(incoming / "Contents" / "MacOS" / "tavik", tx));
  std::ofstream(bundle / "Contents" / "Info.plist") << "<key>TavikVersion</key><string>1.0.0</string>";
  EXPECT_EQ(tx.layout.whoami_at(incoming / "Contents" / "MacOS" / "tavik", tx), VersionPair("2.0.0", "1.0.0"));
  EXPECT_EQ(tx.layout.whoami_at(bundle / "Contents" / "MacOS" / "tavik", tx), VersionPair("1.0.0", "1.0.0"));
  EXPECT_FALSE(tx.layout.whoami_at(apps / "Other.app" / "Contents" / "MacOS" / "tavik", tx));
  // An earlier staged bundle since moved into place: its folder is gone.
  const fs::path earlier = apps / ".Vessik.app.new-3" / "Contents" / "MacOS" / "tavik";
  // Once its folder is gone, the older staged path counts as the installed bundle. When the file
  // is there again, it is a staged bundle other than the transaction's ".new-7", and the answer is
  // empty.
  EXPECT_EQ(tx.layout.whoami_at(earlier, tx), VersionPair("1.0.0", "1.0.0"));
  touch(earlier);
  EXPECT_FALSE(tx.layout.whoami_at(earlier, tx));
}

TEST(Whoami, FolderLayoutTellsTheIncomingFromTheInstalled) {
  TempDir tmp;
  const fs::path dir = fs::canonical(tmp.path());
  touch(dir / "Vessik" / "tavik.exe");
  touch(dir / "stage" / "tavik.exe");
  // The incoming side is given as the executable itself, the installed side as a folder. Lying in
  // that folder is not enough: "other.exe" there gets no answer.
  auto tx = tx_with({Layout::WindowsFolder{dir / "Vessik", dir / "stage" / "tavik.exe"}});
  EXPECT_EQ(tx.layout.whoami_at(dir / "stage" / "tavik.exe", tx), VersionPair("2.0.0", "1.0.0"));
  EXPECT_EQ(tx.layout.whoami_at(dir / "Vessik" / "tavik.exe", tx), VersionPair("1.0.0", "1.0.0"));
  EXPECT_FALSE(tx.layout.whoami_at(dir / "Vessik" / "other.exe", tx));
}

// What tidying a versioned install leaves: the current version and what a
// live process still stages or runs always; an older version only off a
// cloud device; the left-overs of stagings, prunes and switches that were
// cut short (by processes now gone) only off a cloud device too.
struct TidyCase {
  const char* name;
  const char* platform;  // TAVIK_DEVICE_PLATFORM, none when null
  std::vector<std::string> left;
  // GoogleTest finds this by argument lookup and prints the case's name in place of the raw bytes
  // of the struct.
  friend void PrintTo(const TidyCase& c, std::ostream* os) { *os << c.name; }
};

class TidyVersioned : public ::testing::TestWithParam<TidyCase> {};

TEST_P(TidyVersioned, KeepsWhatTheDeviceUses) {
  const TidyCase& c = GetParam();
  // An optional declared out here keeps the setting alive until the end of the test, so that it
  // still holds when tidying runs.
  std::optional<testing::ScopedEnv> platform;
  if (c.platform) platform.emplace("TAVIK_DEVICE_PLATFORM", c.platform);
  TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  // Waited for, so that its pid belongs to a process that has ended; the second child sleeps for
  // ten minutes and stands for one still at work.
  testing::EngineLikeChild gone({"/bin/true"});
  ASSERT_TRUE(gone.wait_exit(std::chrono::seconds(60)));
  testing::EngineLikeChild live({"/bin/sleep", "600"});
  const std::string dead = std::to_string(gone.pid()), alive = std::to_string(live.pid());
  // With "current" on 1.3.0 there is one older and one newer version; on the cloud device just the
  // older one goes.
  for (const char* v : {"1.2.0", "1.3.0", "1.4.0"}) touch(root / v / "tavik");
  fs::create_directory_symlink(root / "1.3.0", root / "current");
  touch(root / (".stage-1.4.0-" + dead) / "tavik-1.4.0-macos-arm64.tar.gz");
  touch(root / (".stage-1.4.0-" + dead + ".unverified") / "tavik");
  touch(root / (".prune-1.1.0-" + dead) / "tavik");
  fs::create_directory_symlink(root / "1.3.0", root / (".current-" + dead));
  touch(root / (".stage-1.5.0-" + alive) / "tavik-1.5.0-macos-arm64.tar.gz");

  Layout{Layout::Versioned{root}}.tidy(std::nullopt);

  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(root)) {
    std::string name = entry.path().filename().string();
    // Pids differ from run to run, so they are replaced by fixed words. With a dead pid of 4711,
    // ".stage-1.4.0-4711.unverified" becomes ".stage-1.4.0-DEAD.unverified". Matching at the end
    // of the name keeps digits in the version untouched.
    for (const std::string& pid : {dead, alive})
      if (name.ends_with("-" + pid) || name.ends_with("-" + pid + ".unverified"))
        name.replace(name.rfind("-" + pid), pid.size() + 1, pid == dead ? "-DEAD" : "-LIVE");
    left.push_back(name);
  }
  // A folder is listed in no particular order. Sorted, names with a leading dot come before the
  // versions and "current" comes last, as the expected lists are written.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, c.left);
  EXPECT_TRUE(fs::exists(root / "1.3.0" / "tavik")) << "a switch's left-over link goes, never what it names";
}

// On the ordinary device all nine entries stay; on the cloud device five of them go. The last
// argument names the instances, which must be unique and free of blanks or punctuation.
INSTANTIATE_TEST_SUITE_P(
    Tidy, TidyVersioned,
    ::testing::Values(TidyCase{"OnAnOrdinaryDevice",
                               nullptr,
                               {".current-DEAD", ".prune-1.1.0-DEAD", ".stage-1.4.0-DEAD", ".stage-1.4.0-DEAD.unverified",
                                ".stage-1.5.0-LIVE", "1.2.0", "1.3.0", "1.4.0", "current"}},
                      TidyCase{"OnACloudDevice", "cloud", {".stage-1.5.0-LIVE", "1.3.0", "1.4.0", "current"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavik::update
