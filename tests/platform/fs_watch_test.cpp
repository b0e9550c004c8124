#include "platform/fs_watch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/text.hpp"
#include "support/deep_chain.hpp"
#include "support/own_process.hpp"
#include "support/temp_dir.hpp"

namespace tavik::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

// What one registration heard (of it, what `keep` wants kept: all of it
// unless told otherwise), with a way to wait for a given event.
class Heard {
 public:
  Heard() = default;
  explicit Heard(std::function<bool(const FsEvent&)> keep) : keep_(std::move(keep)) {}
  FsWatchHub::Callback callback() {
    return [this](const FsEvent& e) {
      if (keep_ && !keep_(e)) return;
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
  bool wait_rescans(int n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 10s, [&] {
      int seen = 0;
      for (const auto& e : events_) seen += e.rescan ? 1 : 0;
      return seen >= n;
    });
  }
  int rescans() {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& e : events_) n += e.rescan ? 1 : 0;
    return n;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  std::function<bool(const FsEvent&)> keep_;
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
// Waits (with a generous bound) until the hub has finished more than `n`
// apply steps.
bool applied_beyond(FsWatchHub& hub, std::uint64_t n) {
  for (int i = 0; i < 1000; ++i) {
    if (hub.stats().applies > n) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}


// A hub of the test's own that applies only once registrations have been
// quiet for longer than a test takes to make them, so that what one batch
// does is what the test sees.
std::shared_ptr<FsWatchHub> patient_hub(fs::path home = "/nonexistent-home") {
  return FsWatchHub::create({.quiet = 3s, .at_most = 30s, .home = std::move(home)});
}

TEST(FsWatchHub, AWatchBecomesLiveWithARescanThenHearsItsChildrenOnly) {
  TempDir tmp;
  const fs::path dir = fs::canonical(tmp.path());
  fs::create_directories(dir / "sub" / "deep");
  Heard heard;
  auto watch = FsWatchHub::shared()->watch(dir, false, heard.callback());
  EXPECT_TRUE(heard.wait_for(rescan()));
  EXPECT_TRUE(watch.live());
  std::ofstream(dir / "first") << "x";
  std::ofstream(dir / "sub" / "deep" / "file") << "x";
  std::ofstream(dir / "child") << "x";
  EXPECT_TRUE(heard.wait_for(about(dir / "child")));
  EXPECT_TRUE(heard.any(dir / "first"));
  // Not recursive: nothing from below the direct children.
  EXPECT_FALSE(heard.any(dir / "sub" / "deep" / "file"));
}

TEST(FsWatchHub, RoutingFollowsEachRegistrationsOwnReach) {
  TempDir tmp;
  const fs::path dir = fs::canonical(tmp.path());
  fs::create_directories(dir / "a" / "b");
  fs::create_directories(dir / "ab");
  Heard everything, flat, deep;
  auto hub = patient_hub();
  // The recursive watch of `dir` makes the system deliver every event below
  // it; the routing decides who hears what.
  auto w1 = hub->watch(dir, true, everything.callback());
  auto w2 = hub->watch(dir / "a", false, flat.callback());
  auto w3 = hub->watch(dir / "a" / "", true, deep.callback());  // a trailing separator is the same path
  ASSERT_TRUE(flat.wait_for(rescan()));
  ASSERT_TRUE(deep.wait_for(rescan()));
  std::ofstream(dir / "ab" / "x") << "x";
  std::ofstream(dir / "a" / "b" / "c") << "x";
  std::ofstream(dir / "a" / "direct") << "x";
  ASSERT_TRUE(everything.wait_for(about(dir / "a" / "direct")));
  ASSERT_TRUE(flat.wait_for(about(dir / "a" / "direct")));
  ASSERT_TRUE(deep.wait_for(about(dir / "a" / "direct")));
  EXPECT_TRUE(everything.any(dir / "ab" / "x"));
  EXPECT_TRUE(everything.any(dir / "a" / "b" / "c"));
  EXPECT_TRUE(deep.any(dir / "a" / "b" / "c"));
  EXPECT_FALSE(flat.any(dir / "a" / "b" / "c"));
  EXPECT_FALSE(flat.any(dir / "ab" / "x"));
  EXPECT_FALSE(deep.any(dir / "ab" / "x"));
}

TEST(FsWatchHub, ARecursiveWatchHearsNewFoldersBelow) {
  TempDir tmp;
  const fs::path dir = fs::canonical(tmp.path());
  fs::create_directories(dir / "a");
  Heard heard;
  auto watch = FsWatchHub::shared()->watch(dir, true, heard.callback());
  ASSERT_TRUE(heard.wait_for(rescan()));
  std::ofstream(dir / "a" / "old") << "x";
  EXPECT_TRUE(heard.wait_for(about(dir / "a" / "old")));
  // A tree made at once: what was made before its folders were watched is
  // reported as created.
  fs::create_directories(dir / "b" / "c" / "d");
  ASSERT_TRUE(heard.wait_for(about(dir / "b" / "c" / "d")));
  std::ofstream(dir / "b" / "c" / "d" / "new") << "x";
  EXPECT_TRUE(heard.wait_for(about(dir / "b" / "c" / "d" / "new")));
}

TEST(FsWatchHub, AMissingPathStaysFailedUntilEveryRegistrationOfItIsGone) {
  TempDir tmp;
  const fs::path dir = fs::canonical(tmp.path());
  auto hub = FsWatchHub::create({.quiet = 50ms});
  Heard parent_heard, heard;
  auto parent = hub->watch(dir, false, parent_heard.callback());
  auto watch = std::make_unique<FsWatch>(hub->watch(dir / "later", false, heard.callback()));
  ASSERT_TRUE(parent_heard.wait_for(rescan()));
  EXPECT_FALSE(watch->live());
  fs::create_directory(dir / "later");
  // Creating it changes nothing: the failed path is not retried...
  ASSERT_TRUE(parent_heard.wait_for(about(dir / "later")));
  const auto before = hub->stats().applies;
  Heard other;
  auto again = hub->watch(dir / "later", false, other.callback());
  ASSERT_TRUE(applied_beyond(*hub, before));
  EXPECT_FALSE(watch->live());
  EXPECT_FALSE(again.live());
  EXPECT_EQ(heard.rescans(), 0);
  // ...until every registration of it is gone and a new one is made.
  watch.reset();
  { FsWatch dropped = std::move(again); }
  ASSERT_TRUE(applied_beyond(*hub, hub->stats().applies));
  Heard fresh;
  auto renewed = hub->watch(dir / "later", false, fresh.callback());
  ASSERT_TRUE(fresh.wait_for(rescan()));
  EXPECT_TRUE(renewed.live());
}

TEST(FsWatchHub, AFolderReplacedByAnotherIsWatchedAtItsPathAgain) {
  TempDir tmp;
  const fs::path dir = fs::canonical(tmp.path());
  fs::create_directories(dir / "app");
  fs::create_directories(dir / "staged");
  Heard parent_heard, heard;
  auto parent = FsWatchHub::shared()->watch(dir, false, parent_heard.callback());
  auto watch = FsWatchHub::shared()->watch(dir / "app", false, heard.callback());
  ASSERT_TRUE(heard.wait_for(rescan()));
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
    ASSERT_TRUE(dropped_heard.wait_for(rescan()));
  }
  dropped_heard.clear();
  std::ofstream(dir / "after") << "x";
  // The shared system watch stays for the remaining registration.
  ASSERT_TRUE(kept_heard.wait_for(about(dir / "after")));
  EXPECT_FALSE(dropped_heard.any(dir / "after"));
}

TEST(FsWatchHub, RegistrationsMadeTogetherAreAppliedInOneStep) {
  TempDir tmp;
  const fs::path dir = fs::canonical(tmp.path());
  // Its batch never falls due by itself: the test applies it, once.
  auto hub = FsWatchHub::create({.quiet = std::chrono::hours(1), .at_most = std::chrono::hours(2),
                                 .home = "/nonexistent-home"});
  // What the watches tell outlives them: declared first, it goes last.
  std::vector<Heard> heard(50);
  Heard flat, deep;
  std::vector<FsWatch> watches;
  for (int i = 0; i < 50; ++i) {
    fs::create_directory(dir / std::to_string(i));
    watches.push_back(hub->watch(dir / std::to_string(i), false, heard[static_cast<std::size_t>(i)].callback()));
  }
  // One path twice, recursive and not: one root, watched recursively.
  watches.push_back(hub->watch(dir / "0", false, flat.callback()));
  watches.push_back(hub->watch(dir / "0", true, deep.callback()));
  hub->flush();
  for (auto& h : heard) ASSERT_TRUE(h.wait_for(rescan()));
  ASSERT_TRUE(flat.wait_for(rescan()));
  ASSERT_TRUE(deep.wait_for(rescan()));
  EXPECT_EQ(hub->stats().applies, 1u);
  fs::create_directories(dir / "0" / "x");
  std::ofstream(dir / "0" / "x" / "f") << "x";
  ASSERT_TRUE(deep.wait_for(about(dir / "0" / "x" / "f")));
  EXPECT_EQ(flat.rescans(), 1);
  EXPECT_EQ(deep.rescans(), 1);
}

// inotify changes one root without touching the others: whatever their
// common folder, the watches that stay are neither bridged nor rescanned,
// and they go on hearing their events.
TEST(FsWatchHub, SurvivorsOfTheSystemWatcherNeedNoBridgeNorRescan) {
  ASSERT_TRUE(NativeFsWatcher::changes_leave_other_roots_alone());
  TempDir tmp;
  const fs::path dir = fs::canonical(tmp.path());
  for (const char* p : {"p1", "p2", "p3"}) fs::create_directories(dir / p);
  auto hub = FsWatchHub::create({.quiet = 50ms, .home = dir});
  Heard one, two, three;
  auto w1 = hub->watch(dir / "p1", true, one.callback());
  auto w2 = hub->watch(dir / "p2", true, two.callback());
  ASSERT_TRUE(one.wait_for(rescan()));
  ASSERT_TRUE(two.wait_for(rescan()));
  auto w3 = hub->watch(dir / "p3", true, three.callback());
  ASSERT_TRUE(three.wait_for(rescan()));
  w2 = FsWatch();
  hub->flush();
  std::ofstream(dir / "p1" / "marker") << "x";
  ASSERT_TRUE(one.wait_for(about(dir / "p1" / "marker")));
  EXPECT_EQ(hub->stats().bridges, 0u);
  EXPECT_EQ(one.rescans(), 1);
  EXPECT_EQ(three.rescans(), 1);
}

// A system watcher that restarts to change (as some platforms' do) gets a
// bridge over the survivors, never at or above the home folder.
TEST(FsWatchHub, SurvivorsAreBridgedBelowTheHomeFolderButNeverAtOrAboveIt) {
  for (const bool home_is_common : {false, true}) {
    SCOPED_TRACE(home_is_common ? "common root is the home folder" : "common root below home");
    TempDir tmp;
    const fs::path dir = fs::canonical(tmp.path());
    fs::create_directories(dir / "p1");
    fs::create_directories(dir / "p2");
    fs::create_directories(dir / "p3");
    auto hub = FsWatchHub::create(
        {.quiet = 50ms, .home = home_is_common ? dir : fs::path("/nonexistent-home"), .bridge = true});
    Heard one, two, three;
    auto w1 = hub->watch(dir / "p1", true, one.callback());
    auto w2 = hub->watch(dir / "p2", true, two.callback());
    ASSERT_TRUE(one.wait_for(rescan()));
    ASSERT_TRUE(two.wait_for(rescan()));
    const auto before = hub->stats();
    auto w3 = hub->watch(dir / "p3", true, three.callback());
    ASSERT_TRUE(three.wait_for(rescan()));
    const auto after = hub->stats();
    if (home_is_common) {
      // No bridge: the survivors are told they may have missed events.
      EXPECT_EQ(after.bridges, before.bridges);
      EXPECT_TRUE(one.wait_rescans(2));
      EXPECT_TRUE(two.wait_rescans(2));
    } else {
      EXPECT_EQ(after.bridges, before.bridges + 1);
      EXPECT_EQ(after.last_bridge, dir);
      // Covered throughout, the survivors need no rescan.
      std::ofstream(dir / "p1" / "marker") << "x";
      ASSERT_TRUE(one.wait_for(about(dir / "p1" / "marker")));
      EXPECT_EQ(one.rescans(), 1);
      EXPECT_EQ(two.rescans(), 1);
    }
  }
}

TEST(FsWatchHub, TheBridgeRootIsTheDeepestCommonFolderUnlessThatIsTooLarge) {
  struct Case {
    std::vector<fs::path> surviving;
    fs::path home;
    std::optional<fs::path> bridge;
  };
  const std::vector<Case> cases = {
      {{"/Users/u/p1", "/Users/u/p2"}, "/home/x", fs::path("/Users/u")},
      {{"/Users/u/p1", "/Users/u/p2"}, "/Users/u", std::nullopt},
      {{"/Users/u/p1", "/Users/u/p2/"}, "/Users/u/", std::nullopt},
      {{"/Users/u/p1", "/Users/u/p1/deeper"}, "/Users/u", fs::path("/Users/u/p1")},
      {{"/Users/u/p1"}, "/Users/u", fs::path("/Users/u/p1")},
      {{"/a/b", "/c"}, "/home/x", std::nullopt},
      {{"/a/b/c/d", "/a/b/e"}, "/a/b/c", std::nullopt},
      {{"/"}, "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(bridge_root(c.surviving, c.home), c.bridge) << c.surviving.front();
}

// The system's own queue overflows while nobody reads it: the watcher turns
// that into a rescan.
// A chain of folders nested far deeper than a path can name, made by any
// program in a watched tree, costs a recursive watch about what a chain a
// tenth as deep does, whether it was there before the watch or appears
// under it: what lies beyond a watch's reach is neither walked whole nor
// named nor held. What lies within it is still heard. Each depth is watched
// in a process of its own, this test run again with the depth in its
// environment: in one process the first depth paid what a process pays
// once, and a hub's batch thread, which outlives the hub until its batch is
// applied, could still follow the first chain while the second depth was
// measured.
constexpr const char* kHubChainDepth = "TAVIK_TEST_HUB_CHAIN_DEPTH";
constexpr const char* kHubChainMadeWhileWatched = "TAVIK_TEST_HUB_CHAIN_MADE_WHILE_WATCHED";

TEST(FsWatchHub, AFolderChainTooDeepToNameCostsNoMoreThanAShallowOne) {
  if (const char* depth_text = std::getenv(kHubChainDepth)) {
    const auto depth = base::parse_integer<std::size_t>(depth_text);
    ASSERT_TRUE(depth) << depth_text;
    const char* made_text = std::getenv(kHubChainMadeWhileWatched);
    const bool made_while_watched = made_text && std::string_view(made_text) == "1";
    TempDir tmp;
    const fs::path dir = fs::canonical(tmp.path());
    fs::create_directories(dir / "top");
    if (!made_while_watched) {
      ASSERT_TRUE(testing::make_deep_chain(dir / "top", *depth));
    }
    fs::path within = dir / "top";
    for (int level = 0; level < 200; ++level) within /= "d";
    const fs::path file_within = within / "within.txt";
    auto hub = FsWatchHub::create({.home = "/nonexistent-home"});
    // The child keeps only the events it waits for (the hub's rescan as the
    // watch goes live, and the file within reach): how many creations a
    // chain made while watched is heard with hangs on how its making and
    // the watch interleave, and a store of them all, each naming a path
    // hundreds of folders deep, would be this test's memory, not the hub's.
    Heard heard(
        [want = about(file_within)](const FsEvent& e) { return e.rescan ? e.paths.empty() : want(e); });
    ASSERT_TRUE(testing::reset_peak_memory());
    const auto before = testing::peak_memory();
    ASSERT_TRUE(before);
    {
      auto watch = hub->watch(dir, true, heard.callback());
      hub->flush();
      ASSERT_TRUE(heard.wait_for(rescan()));
      if (made_while_watched) {
        ASSERT_TRUE(testing::make_deep_chain(dir / "top", *depth));
      }
      std::ofstream(file_within) << "x";
      ASSERT_TRUE(heard.wait_for(about(file_within))) << *depth;
      testing::report_peak_growth(*testing::peak_memory() - *before);
    }
    testing::remove_deep_chain(dir / "top");
    return;
  }
  // Both chains go deeper than a watch reaches, so both cost the same here.
  // A watch that went down the deeper one as far as a path can name would
  // hold some 7 MB more for a chain that was there before it (a watch and a
  // path for each folder it reached), and some 35 MB more for one made
  // under it (the creations it reports besides, each naming its path). The
  // slack leaves room for what page sizes may round, and for a chain made
  // while watched also for what a watch that hears late of the folders made
  // under it finds and reports again when it lists them once more, which
  // hangs on how the making and the watch keep pace (up to some 12 MB).
  struct Case {
    bool made_while_watched;
    std::size_t slack;
  };
  for (const Case c : {Case{false, 2u << 20}, Case{true, 24u << 20}}) {
    std::size_t grew[2] = {0, 0};
    const std::size_t depths[2] = {300, 3000};
    for (int i = 0; i < 2; ++i) {
      auto bytes = testing::peak_growth_in_own_process(
          {std::string(kHubChainDepth) + "=" + std::to_string(depths[i]),
           std::string(kHubChainMadeWhileWatched) + "=" + (c.made_while_watched ? "1" : "0")});
      ASSERT_TRUE(bytes) << bytes.error();
      grew[i] = *bytes;
    }
    EXPECT_LT(grew[1], grew[0] + c.slack)
        << "made while watched: " << c.made_while_watched << "; a chain " << depths[0]
        << " deep grew the peak by " << grew[0] << " bytes, " << depths[1] << " deep by " << grew[1];
  }
}

// Arming a large tree asks now and then whether the root is still wanted:
// once nobody wants it the watch gives up, holding and hearing nothing.
TEST(NativeFsWatcher, ArmingATreeNobodyWantsAnyMoreGivesUp) {
  TempDir tmp;
  const fs::path dir = fs::canonical(tmp.path());
  for (int i = 0; i < 600; ++i) fs::create_directories(dir / ("f" + std::to_string(i)));
  Heard heard;
  auto handler = heard.callback();
  auto watcher = NativeFsWatcher::create([&](const FsWatchResult& r) {
    if (r) handler(*r);
  });
  ASSERT_TRUE(watcher);
  int asked = 0;
  auto armed = (*watcher)->watch(dir, true, [&] { return ++asked < 2; });
  ASSERT_FALSE(armed);
  EXPECT_EQ(armed.error(), "no longer wanted");
  EXPECT_EQ(asked, 2);
  // Nothing of it is watched: a root watched after it is heard, it is not.
  fs::create_directories(dir / "other");
  ASSERT_TRUE((*watcher)->watch(dir / "other", false));
  std::ofstream(dir / "f1" / "unheard") << "x";
  std::ofstream(dir / "other" / "marker") << "x";
  ASSERT_TRUE(heard.wait_for(about(dir / "other" / "marker")));
  EXPECT_FALSE(heard.any(dir / "f1" / "unheard"));
  // Wanted throughout, the same tree is watched whole.
  ASSERT_TRUE((*watcher)->watch(dir, true, [] { return true; }));
  std::ofstream(dir / "f599" / "heard") << "x";
  EXPECT_TRUE(heard.wait_for(about(dir / "f599" / "heard")));
}

// A chain made one folder at a time under a recursive watch is followed
// folder by folder as each is made, not found by a walk: the watch still
// stops where its reach ends. Each folder's making is heard before the next
// is made (a file at the root after it marks it: one queue holds both).
TEST(NativeFsWatcher, AChainMadeFolderByFolderIsFollowedNoDeeperThanAWatchReaches) {
  TempDir tmp;
  const fs::path dir = fs::canonical(tmp.path());
  Heard heard;
  auto handler = heard.callback();
  auto watcher = NativeFsWatcher::create([&](const FsWatchResult& r) {
    if (r) handler(*r);
  });
  ASSERT_TRUE(watcher) << watcher.error();
  ASSERT_TRUE((*watcher)->watch(dir, true));
  std::vector<fs::path> levels{dir};
  for (std::size_t level = 1; level <= kRecursiveWatchDepth + 2; ++level) {
    levels.push_back(levels.back() / "d");
    fs::create_directory(levels.back());
    const fs::path mark = dir / ("made-" + std::to_string(level));
    std::ofstream(mark) << "x";
    ASSERT_TRUE(heard.wait_for(about(mark))) << level;
  }
  // The last level it reaches is heard within; the first past it is not.
  const fs::path within = levels[kRecursiveWatchDepth] / "within.txt";
  const fs::path past = levels[kRecursiveWatchDepth + 1] / "past.txt";
  std::ofstream(past) << "x";
  std::ofstream(within) << "x";
  std::ofstream(dir / "last") << "x";
  ASSERT_TRUE(heard.wait_for(about(dir / "last")));
  EXPECT_TRUE(heard.any(within));
  EXPECT_FALSE(heard.any(past));
}

TEST(NativeFsWatcher, ASystemQueueOverflowBecomesARescan) {
  TempDir tmp;
  const fs::path dir = fs::canonical(tmp.path());
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::mutex mutex;
  std::condition_variable cv;
  bool first = false, overflowed = false;
  auto watcher = NativeFsWatcher::create([&](const FsWatchResult& r) {
    bool wait = false;
    {
      std::lock_guard lock(mutex);
      if (!first) wait = first = true;
      if (r && r->rescan && r->paths.empty()) overflowed = true;
      cv.notify_all();
    }
    // The delivery thread stops reading until the test has filled the queue.
    if (wait) released.wait();
  });
  ASSERT_TRUE(watcher) << watcher.error();
  ASSERT_TRUE((*watcher)->watch(dir, false));
  long limit = 16384;
  if (std::ifstream in("/proc/sys/fs/inotify/max_queued_events"); in) in >> limit;
  int a = ::open((dir / "a").c_str(), O_WRONLY | O_CREAT, 0600);
  int b = ::open((dir / "b").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return first; }));
  }
  // Alternate files: the system merges only identical events in a row.
  for (long i = 0; i < limit + 100; ++i) ASSERT_EQ(::write(i % 2 ? a : b, "x", 1), 1);
  ::close(a);
  ::close(b);
  release.set_value();
  std::unique_lock lock(mutex);
  EXPECT_TRUE(cv.wait_for(lock, 20s, [&] { return overflowed; }));
}

TEST(NativeFsWatcher, ARenameInsideTheWatchNamesBothPaths) {
  TempDir tmp;
  const fs::path dir = fs::canonical(tmp.path());
  std::ofstream(dir / "old") << "x";
  Heard heard;
  auto handler = heard.callback();
  auto watcher = NativeFsWatcher::create([&](const FsWatchResult& r) {
    if (r) handler(*r);
  });
  ASSERT_TRUE(watcher);
  ASSERT_TRUE((*watcher)->watch(dir, true));
  EXPECT_FALSE((*watcher)->watch(dir / "missing", false));
  fs::rename(dir / "old", dir / "new");
  EXPECT_TRUE(heard.wait_for([&](const FsEvent& e) {
    return e.kind == FsEvent::Kind::Modify && e.change == FsEvent::Change::Name && e.rename == FsEvent::Rename::Both &&
           e.paths == std::vector<fs::path>{dir / "old", dir / "new"};
  }));
}

// A folder renamed inside the watched tree stays watched at its new place,
// with everything below it; one moved out of the tree is heard no more.
TEST(NativeFsWatcher, FoldersRenamedInsideTheWatchStayWatchedAndThoseMovedOutDoNot) {
  TempDir tmp;
  const fs::path dir = fs::canonical(tmp.path()) / "tree";
  const fs::path outside = fs::canonical(tmp.path()) / "outside";
  fs::create_directories(dir / "parent");
  fs::create_directories(outside);
  Heard heard;
  auto handler = heard.callback();
  auto watcher = NativeFsWatcher::create([&](const FsWatchResult& r) {
    if (r) handler(*r);
  });
  ASSERT_TRUE(watcher);
  struct Move {
    fs::path from, to;
  };
  const std::vector<Move> moves = {
      {"d1", "d2"},                // beside itself
      {"e1", "parent/e2"},         // into another folder of the tree
      {"parent/f1", "f2"},         // up to the top
  };
  for (const auto& m : moves) fs::create_directories(dir / m.from / "sub" / "deep");
  fs::create_directories(dir / "gone" / "sub");
  ASSERT_TRUE((*watcher)->watch(dir, true));
  for (const auto& m : moves) fs::rename(dir / m.from, dir / m.to);
  fs::rename(dir / "gone", outside / "gone");
  std::ofstream(outside / "gone" / "lost.txt") << "x";
  std::ofstream(outside / "gone" / "sub" / "lost.txt") << "x";
  for (const auto& m : moves) {
    std::ofstream(dir / m.to / "after.txt") << "x";
    std::ofstream(dir / m.to / "sub" / "deep" / "after.txt") << "x";
  }
  for (const auto& m : moves) {
    EXPECT_TRUE(heard.wait_for(about(dir / m.to / "after.txt"))) << m.to;
    EXPECT_TRUE(heard.wait_for(about(dir / m.to / "sub" / "deep" / "after.txt"))) << m.to;
  }
  // Written last: once it is heard, whatever came before it has been too.
  std::ofstream(dir / "marker") << "x";
  ASSERT_TRUE(heard.wait_for(about(dir / "marker")));
  EXPECT_FALSE(heard.any(dir / "gone" / "lost.txt"));
  EXPECT_FALSE(heard.any(dir / "gone" / "sub" / "lost.txt"));
}

}  // namespace
}  // namespace tavik::platform
