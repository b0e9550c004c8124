#include "update/layout.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.hpp"
#include "update/transaction.hpp"

namespace tavik::update {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

transaction::Transaction tx_with(Layout layout) {
  transaction::Transaction tx;
  tx.id = "0123456789abcdef0123456789abcdef";
  tx.from = "1.0.0";
  tx.target = "2.0.0";
  tx.layout = std::move(layout);
  return tx;
}

void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

TEST(Whoami, VersionedLayoutPairsTheFolderWithTheCurrentLink) {
  TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  touch(root / "1.0.0" / "tavik");
  touch(root / "2.0.0" / "tavik");
  auto tx = tx_with({Layout::Versioned{root}});
  EXPECT_FALSE(tx.layout.whoami_at(root / "1.0.0" / "tavik", tx));  // no current link
  fs::create_directory_symlink(root / "1.0.0", root / "current");
  EXPECT_EQ(tx.layout.whoami_at(root / "1.0.0" / "tavik", tx), VersionPair("1.0.0", "1.0.0"));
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
  EXPECT_FALSE(tx.layout.whoami_at(incoming / "Contents" / "MacOS" / "tavik", tx));
  std::ofstream(bundle / "Contents" / "Info.plist") << "<key>TavikVersion</key><string>1.0.0</string>";
  EXPECT_EQ(tx.layout.whoami_at(incoming / "Contents" / "MacOS" / "tavik", tx), VersionPair("2.0.0", "1.0.0"));
  EXPECT_EQ(tx.layout.whoami_at(bundle / "Contents" / "MacOS" / "tavik", tx), VersionPair("1.0.0", "1.0.0"));
  EXPECT_FALSE(tx.layout.whoami_at(apps / "Other.app" / "Contents" / "MacOS" / "tavik", tx));
  // An earlier staged bundle since moved into place: its folder is gone.
  const fs::path earlier = apps / ".Vessik.app.new-3" / "Contents" / "MacOS" / "tavik";
  EXPECT_EQ(tx.layout.whoami_at(earlier, tx), VersionPair("1.0.0", "1.0.0"));
  touch(earlier);
  EXPECT_FALSE(tx.layout.whoami_at(earlier, tx));
}

TEST(Whoami, FolderLayoutTellsTheIncomingFromTheInstalled) {
  TempDir tmp;
  const fs::path dir = fs::canonical(tmp.path());
  touch(dir / "Vessik" / "tavik.exe");
  touch(dir / "stage" / "tavik.exe");
  auto tx = tx_with({Layout::WindowsFolder{dir / "Vessik", dir / "stage" / "tavik.exe"}});
  EXPECT_EQ(tx.layout.whoami_at(dir / "stage" / "tavik.exe", tx), VersionPair("2.0.0", "1.0.0"));
  EXPECT_EQ(tx.layout.whoami_at(dir / "Vessik" / "tavik.exe", tx), VersionPair("1.0.0", "1.0.0"));
  EXPECT_FALSE(tx.layout.whoami_at(dir / "Vessik" / "other.exe", tx));
}

}  // namespace
}  // namespace tavik::update
