#include "platform/fs_watch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <vector>

#include "support/temp_dir.hpp"

namespace tavik::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

// What one registration heard, with a way to wait for a given event.
class Heard {
 public:
  FsWatchHub::Callback callback() {
    return [this](const FsEvent& e) {
      std::lock_guard lock(mutex_);
      events_.push_back(e);
      cv_.notify_all();
    };
  }
  // Waits (generously: it is a limit, not a measure) for an event that
  // satisfies `want`.
  template <class F>
  bool wait_for(F want) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 10s, [&] {
      for (const auto& e : events_)
        if (want(e)) return true;
      return false;
    });
  }
  bool any(const fs::path& p) {
    std::lock_guard lock(mutex_);
    for (const auto& e : events_)
      for (const auto& q : e.paths)
        if (q == p) return true;
    return false;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<FsEvent> events_;
};

auto about(const fs::path& p) {
  return [p](const FsEvent& e) { return !e.paths.empty() && e.paths.front() == p; };
}
auto rescan() {
  return [](const FsEvent& e) { return e.rescan; };
}

TEST(FsWatchHub, AWatchIsLiveAndToldToRescanThenHearsItsChildrenOnly) {
  TempDir tmp;
  const fs::path dir = fs::canonical(tmp.path());
  fs::create_directories(dir / "sub" / "deep");
  Heard heard;
  auto watch = FsWatchHub::shared()->watch(dir, false, heard.callback());
  EXPECT_TRUE(watch.live());
  EXPECT_TRUE(heard.wait_for(rescan()));
  std::ofstream(dir / "first") << "x";
  std::ofstream(dir / "sub" / "deep" / "file") << "x";
  std::ofstream(dir / "child") << "x";
  EXPECT_TRUE(heard.wait_for(about(dir / "child")));
  EXPECT_TRUE(heard.any(dir / "first"));
  // Not recursive: nothing from below the direct children.
  EXPECT_FALSE(heard.any(dir / "sub" / "deep" / "file"));
}

TEST(FsWatchHub, ARecursiveWatchHearsNewFoldersBelow) {
  TempDir tmp;
  const fs::path dir = fs::canonical(tmp.path());
  fs::create_directories(dir / "a");
  Heard heard;
  auto watch = FsWatchHub::shared()->watch(dir, true, heard.callback());
  std::ofstream(dir / "a" / "old") << "x";
  EXPECT_TRUE(heard.wait_for(about(dir / "a" / "old")));
  fs::create_directories(dir / "b");
  // The new folder is armed when its creation is read; a file made after
  // that is heard.
  ASSERT_TRUE(heard.wait_for(about(dir / "b")));
  std::ofstream(dir / "b" / "new") << "x";
  EXPECT_TRUE(heard.wait_for(about(dir / "b" / "new")));
}

TEST(FsWatchHub, AMissingPathStaysDownUntilItAppearsInAWatchedFolder) {
  TempDir tmp;
  const fs::path dir = fs::canonical(tmp.path());
  Heard parent_heard, heard;
  auto parent = FsWatchHub::shared()->watch(dir, false, parent_heard.callback());
  auto watch = FsWatchHub::shared()->watch(dir / "later", false, heard.callback());
  EXPECT_FALSE(watch.live());
  fs::create_directory(dir / "later");
  ASSERT_TRUE(heard.wait_for(rescan()));
  EXPECT_TRUE(watch.live());
  // Removed: the system drops the watch and the flag goes down.
  fs::remove(dir / "later");
  ASSERT_TRUE(parent_heard.wait_for([&](const FsEvent& e) {
    return e.kind == FsEvent::Kind::Remove && !e.paths.empty() && e.paths.front() == dir / "later";
  }));
  ASSERT_TRUE(heard.wait_for([&](const FsEvent& e) { return e.kind == FsEvent::Kind::Remove; }));
  // IN_IGNORED follows the removal in the same stream: a marker file made
  // afterwards is read after it.
  parent_heard.clear();
  std::ofstream(dir / "marker") << "x";
  ASSERT_TRUE(parent_heard.wait_for(about(dir / "marker")));
  EXPECT_FALSE(watch.live());
}

TEST(FsWatchHub, AFolderReplacedByAnotherIsWatchedAtItsPathAgain) {
  TempDir tmp;
  const fs::path dir = fs::canonical(tmp.path());
  fs::create_directories(dir / "app");
  fs::create_directories(dir / "staged");
  Heard parent_heard, heard;
  auto parent = FsWatchHub::shared()->watch(dir, false, parent_heard.callback());
  auto watch = FsWatchHub::shared()->watch(dir / "app", false, heard.callback());
  ASSERT_TRUE(watch.live());
  heard.clear();
  // An installer's swap: the old copy moves aside, the new one takes its name.
  fs::rename(dir / "app", dir / "old");
  fs::rename(dir / "staged", dir / "app");
  ASSERT_TRUE(heard.wait_for(rescan()));
  EXPECT_TRUE(watch.live());
  std::ofstream(dir / "old" / "in-old") << "x";
  std::ofstream(dir / "app" / "in-new") << "x";
  EXPECT_TRUE(heard.wait_for(about(dir / "app" / "in-new")));
  EXPECT_FALSE(heard.any(dir / "app" / "in-old"));
}

TEST(FsWatchHub, ADroppedWatchHearsNothingMore) {
  TempDir tmp;
  const fs::path dir = fs::canonical(tmp.path());
  Heard kept_heard, dropped_heard;
  auto kept = FsWatchHub::shared()->watch(dir, false, kept_heard.callback());
  {
    auto dropped = FsWatchHub::shared()->watch(dir, false, dropped_heard.callback());
    EXPECT_TRUE(dropped.live());
  }
  dropped_heard.clear();
  std::ofstream(dir / "after") << "x";
  // The shared system watch stays for the remaining registration.
  ASSERT_TRUE(kept_heard.wait_for(about(dir / "after")));
  EXPECT_FALSE(dropped_heard.any(dir / "after"));
}

}  // namespace
}  // namespace tavik::platform
