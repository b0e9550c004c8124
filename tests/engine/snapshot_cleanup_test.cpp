/*
 * Checks the removal of leftover folders under a "turn-snapshots" root, using real temporary
 * directories. Most tests fill a root with make_file, run the sweep directly or through
 * start_snapshot_sweep, and then read back the names that remain. Work that may finish on another
 * thread is polled with eventually, while direct sweeps and drops outside a runtime are checked at
 * once. The last tests cover SnapshotStoreFolder, whose folder goes when the owner is dropped or
 * replaced.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "engine/core/runtime.hpp"
#include "engine/sessions/snapshot_cleanup.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace tavik::engine {
namespace {

using tavik::testing::eventually;

namespace fs = std::filesystem;
using testing::TempDir;

using tavik::testing::names_in;

void make_file(const fs::path& path, std::string_view body = "x") {
  // An ofstream does not create missing folders, so without this the write would fail silently and
  // only a later check would show it.
  fs::create_directories(path.parent_path());
  std::ofstream(path) << body;
}

TEST(SnapshotCleanup, InstanceNameIsFixedForTheProcess) {
  const std::string& name = snapshot_instance_name();
  const std::string pid = std::to_string(::getpid());
  ASSERT_TRUE(name.starts_with(pid + "-")) << name;
  const std::string micros = name.substr(pid.size() + 1);
  ASSERT_FALSE(micros.empty());
  EXPECT_TRUE(std::ranges::all_of(micros, [](char c) { return c >= '0' && c <= '9'; })) << name;
  // Current time is about 1.7e15 in microseconds but 1.7e12 in milliseconds and 1.7e9 in seconds,
  // so either coarser unit fails this bound.
  EXPECT_GT(std::stoll(micros), 1'600'000'000'000'000LL);  // microseconds, not seconds
  // Comparing addresses shows that each call hands out the same string object, not an equal one
  // built again.
  EXPECT_EQ(&snapshot_instance_name(), &name);
  EXPECT_EQ(snapshot_instance_name(), name);
  EXPECT_EQ(store_root("/data"), fs::path("/data") / "turn-snapshots" / name);
}

TEST(SnapshotCleanup, SweepKeepsOnlyTheNamedEntry) {
  TempDir tmp;
  const fs::path root = tmp / "turn-snapshots";
  make_file(root / "111-1700000000000000" / "objects" / "ab" / "cdef");
  make_file(root / "222-1700000000500000" / "store.db");
  make_file(root / "stray.txt");
  make_file(root / "live" / "objects" / "kept");
  // A link into a folder outside: the link goes, its target stays.
  make_file(tmp / "outside" / "precious");
  fs::create_directory_symlink(tmp / "outside", root / "link");

  sweep(root, "live");
  EXPECT_EQ(names_in(root), std::vector<std::string>{"live"});
  EXPECT_TRUE(fs::exists(root / "live" / "objects" / "kept"));
  EXPECT_TRUE(fs::exists(tmp / "outside" / "precious"));
}

TEST(SnapshotCleanup, SweepMatchesTheKeptNameExactly) {
  TempDir tmp;
  // "live-2" starts with the kept name and "liv" is the start of it, so a prefix comparison in
  // either direction would leave one of them behind.
  fs::create_directories(tmp / "live-2");
  fs::create_directories(tmp / "liv");
  sweep(tmp.path(), "live");
  EXPECT_TRUE(names_in(tmp.path()).empty());
}

TEST(SnapshotCleanup, SweepOfAMissingFolderDoesNothing) {
  TempDir tmp;
  sweep(tmp / "turn-snapshots", "live");
  EXPECT_FALSE(fs::exists(tmp / "turn-snapshots"));
}

TEST(SnapshotCleanup, StartedSweepLeavesOnlyThisProcessFolder) {
  TempDir tmp;
  const fs::path root = tmp / "turn-snapshots";
  make_file(root / "1-1" / "a");
  make_file(root / "2-2" / "b");
  make_file(root / "stray");
  make_file(store_root(tmp.path()) / "objects" / "kept");

  start_snapshot_sweep(tmp.path());  // from a plain thread: a thread of its own
  // The root starts with four entries and the sweep runs on another thread, so the count is
  // polled; the next check tells which entry was left.
  ASSERT_TRUE(eventually([&] { return names_in(root).size() == 1; }));
  EXPECT_EQ(names_in(root), std::vector<std::string>{snapshot_instance_name()});
  EXPECT_TRUE(fs::exists(store_root(tmp.path()) / "objects" / "kept"));
}

TEST(SnapshotCleanup, StartedSweepWithoutTheCurrentFolderLeavesNothing) {
  auto runtime = Runtime::create(1);
  ASSERT_TRUE(runtime);
  TempDir tmp;
  const fs::path root = tmp / "turn-snapshots";
  // No folder is made for this process, so the name to keep matches nothing and both entries must
  // go.
  make_file(root / "1-1" / "a");
  make_file(root / "2-2" / "b");
  (*runtime)->block_on([&]() -> Task<void> {
    start_snapshot_sweep(tmp.path());  // inside the runtime: its blocking pool
    co_return;
  }());
  EXPECT_TRUE(eventually([&] { return names_in(root).empty(); }));
}

TEST(SnapshotCleanup, StoreFolderGoesWithItsOwner) {
  TempDir tmp;
  const fs::path folder = tmp / "store";
  make_file(folder / "objects" / "x");
  {
    SnapshotStoreFolder owner(folder);
    SnapshotStoreFolder moved = std::move(owner);  // the moved-from owner removes nothing
    EXPECT_EQ(moved.path(), folder);
    EXPECT_TRUE(fs::exists(folder));
  }
  // Dropped outside any runtime: gone before the drop returned.
  EXPECT_FALSE(fs::exists(folder));
}

TEST(SnapshotCleanup, StoreFolderDroppedInTheRuntimeGoesOnTheBlockingPool) {
  auto runtime = Runtime::create(1);
  ASSERT_TRUE(runtime);
  TempDir tmp;
  const fs::path folder = tmp / "store";
  make_file(folder / "objects" / "x");
  (*runtime)->block_on([&]() -> Task<void> {
    // The owner is destroyed as the coroutine ends, still inside the runtime, so the removal may
    // outlast block_on and the check below has to poll.
    SnapshotStoreFolder owner(folder);
    co_return;
  }());
  EXPECT_TRUE(eventually([&] { return !fs::exists(folder); }));
}

TEST(SnapshotCleanup, ReplacingAStoreFolderRemovesTheOldOne) {
  TempDir tmp;
  make_file(tmp / "a" / "x");
  make_file(tmp / "b" / "x");
  SnapshotStoreFolder owner(tmp / "a");
  // The assignment must remove "a" before taking over "b", and the emptied temporary must not
  // remove "b" when it dies at the end of this statement.
  owner = SnapshotStoreFolder(tmp / "b");
  EXPECT_FALSE(fs::exists(tmp / "a"));
  EXPECT_TRUE(fs::exists(tmp / "b"));
}

}  // namespace
}  // namespace tavik::engine
