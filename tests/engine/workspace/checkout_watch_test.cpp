// Checkout watches: bursts of real file-system events reduced to one change
// per path, baselines, overflow and lag resyncs, the shared watch of one
// checkout, the folder budget, and a real headless engine's
// `WatchWorkspaceFiles` stream.

#include "engine/workspace/checkout_watch.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "async/run_on.hpp"
#include "base/text.hpp"
#include "platform/subprocess.hpp"
#include "engine/engine_process.hpp"
#include "json/json.hpp"
#include "support/deep_chain.hpp"
#include "support/files.hpp"
#include "support/git.hpp"
#include "support/json_text.hpp"
#include "support/own_process.hpp"
#include "support/runtime.hpp"
#include "support/temp_dir.hpp"

namespace tavik::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::FsEvent;
using proto::FileChangeKind;
using proto::WorkspaceFileChange;
using proto::WorkspaceFileChanges;

FsEvent ev(FsEvent::Kind kind, std::vector<fs::path> paths, FsEvent::Change change = FsEvent::Change::Any,
           FsEvent::Rename rename = FsEvent::Rename::Any) {
  return FsEvent{.kind = kind, .change = change, .rename = rename, .paths = std::move(paths)};
}
FsEvent created(fs::path p) { return ev(FsEvent::Kind::Create, {std::move(p)}); }
FsEvent modified(fs::path p) { return ev(FsEvent::Kind::Modify, {std::move(p)}, FsEvent::Change::Data); }
FsEvent removed(fs::path p) { return ev(FsEvent::Kind::Remove, {std::move(p)}); }
FsEvent renamed(fs::path from, fs::path to) {
  return ev(FsEvent::Kind::Modify, {std::move(from), std::move(to)}, FsEvent::Change::Name, FsEvent::Rename::Both);
}

std::string changes_text(const NormalizedChanges& n) {
  std::string out = n.resync ? "resync" : "";
  for (const auto& c : n.changes) {
    if (!out.empty()) out += ' ';
    out += json::to_text(json::to_value(c.kind)) + ":" + c.path + (c.old_path ? "<" + *c.old_path : "");
  }
  return out;
}

TEST(NormalizeWatchEvents, OneChangePerPathByPriorityWithRenamesSavesAndHiddenPaths) {
  const fs::path r = "/w/root";
  const std::string tmp = ".tavik-save-0b7c5a57-6bde-4d57-9e5b-1f4e3c2d1a00.tmp";
  struct Case {
    std::vector<FsEvent> events;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{created(r / "a"), modified(r / "a")}, R"("created":a)"},
      {{created(r / "a"), removed(r / "a")}, R"("removed":a)"},
      {{removed(r / "a"), created(r / "a")}, R"("created":a)"},
      {{modified(r / "a"), removed(r / "a")}, R"("removed":a)"},
      {{ev(FsEvent::Kind::Modify, {r / "a"}, FsEvent::Change::Name, FsEvent::Rename::To)}, R"("created":a)"},
      {{ev(FsEvent::Kind::Modify, {r / "a"}, FsEvent::Change::Name, FsEvent::Rename::From)}, R"("removed":a)"},
      {{removed(r / "new"), renamed(r / "old", r / "new")}, R"("renamed":new<old)"},
      {{created(r / "src" / tmp), modified(r / "src" / tmp), renamed(r / "src" / tmp, r / "src" / "main.c")},
       R"("modified":src/main.c)"},
      {{modified(r / ".git" / "index"), modified(r / "sub" / ".GIT" / "HEAD"), modified(r), modified("/w/rootx/a"),
        modified("/elsewhere")},
       ""},
      {{modified(r / "b"), ev(FsEvent::Kind::Access, {r / "c"}), modified(r / "a" / "z")}, R"("modified":a/z "modified":b)"},
      {{modified(r / "a"), FsEvent{.rescan = true}}, R"(resync "modified":a)"},
  };
  for (const auto& c : cases) EXPECT_EQ(changes_text(normalize_watch_events(r, c.events)), c.want);
}

TEST(ExceedsWatchBudget, CountsRealFoldersOnly) {
  testing::TempDir tmp;
  const fs::path root = tmp.path();
  fs::create_directories(root / "a" / "b");
  fs::create_directories(root / ".git");
  fs::create_directory_symlink(root / "a", root / "link");
  EXPECT_FALSE(exceeds_watch_budget(root, 3));
  EXPECT_TRUE(exceeds_watch_budget(root, 2));
  // A tree that is not counted in time is never watched natively.
  EXPECT_TRUE(exceeds_watch_budget(root, 3, std::chrono::milliseconds(0)));
}

// A chain of folders nested far deeper than a path can name counts as the
// folders a recursive watch of it would hold, one for each level the watch
// reaches: neither fewer, nor all of the chain as far as a path can name.
TEST(ExceedsWatchBudget, CountsNoDeeperThanAWatchReaches) {
  testing::TempDir tmp;
  const fs::path root = tmp.path();
  ASSERT_TRUE(testing::make_deep_chain(root, 3000));
  // Time enough for any machine: what is asked is how far the count goes.
  constexpr auto kAnyTime = std::chrono::minutes(10);
  EXPECT_FALSE(exceeds_watch_budget(root, platform::kRecursiveWatchDepth, kAnyTime));
  EXPECT_TRUE(exceeds_watch_budget(root, platform::kRecursiveWatchDepth - 1, kAnyTime));
  testing::remove_deep_chain(root);
}

// A watch service of the test's own over a real folder.
class CheckoutWatchTest : public ::testing::Test {
 protected:
  CheckoutWatchTest() : root_(fs::canonical(tmp_.path())) {}

  std::unique_ptr<WorkspaceFileFeed> subscribe(CheckoutWatches& watches, const std::string& id = "c1") {
    auto feed = watches.subscribe(id, root_);
    EXPECT_TRUE(feed) << feed.error().message;
    return feed ? std::move(*feed) : nullptr;
  }
  // The feed's next batch; none when it ended or nothing came in time.
  std::optional<WorkspaceFileChanges> next(WorkspaceFileFeed& feed) {
    auto got = rt_.run(async::within(feed.next(), std::chrono::milliseconds(20s)), 30s);
    if (!got) return std::nullopt;
    return *got;
  }
  // Batches until one holds `path` (which is returned), at most `limit` of them.
  std::optional<WorkspaceFileChanges> next_with(WorkspaceFileFeed& feed, const std::string& path, int limit = 20) {
    for (int i = 0; i < limit; ++i) {
      auto batch = next(feed);
      if (!batch) return std::nullopt;
      for (const auto& c : batch->changes)
        if (c.path == path) return batch;
    }
    return std::nullopt;
  }

  testing::TempDir tmp_;
  fs::path root_;
  testing::Runtime rt_;
};

TEST_F(CheckoutWatchTest, ABaselineThenATouchThenABurstAsOneBatch) {
  // A quiet gap no test machine's stall reaches: the burst is one batch.
  auto watches = CheckoutWatches::create({.burst_window = 20s, .quiet_gap = 1500ms});
  auto feed = subscribe(*watches);
  ASSERT_TRUE(feed);
  auto baseline = next(*feed);
  ASSERT_TRUE(baseline);
  EXPECT_EQ(baseline->sequence, 0u);
  EXPECT_TRUE(baseline->resync_required);
  EXPECT_TRUE(baseline->changes.empty());
  // The hub's watch becoming live asks for a read afresh.
  auto live = next(*feed);
  ASSERT_TRUE(live);
  EXPECT_EQ(live->sequence, 1u);
  EXPECT_TRUE(live->resync_required);

  std::ofstream(root_ / "touched");
  auto touched = next(*feed);
  ASSERT_TRUE(touched);
  EXPECT_EQ(touched->sequence, 2u);
  ASSERT_EQ(touched->changes.size(), 1u);
  EXPECT_EQ(touched->changes[0], (WorkspaceFileChange{.kind = FileChangeKind::Created, .path = "touched"}));

  fs::create_directory(root_ / "src");
  for (int i = 0; i < 30; ++i) std::ofstream(root_ / "src" / ("f" + std::to_string(i))) << i;
  std::ofstream(root_ / "touched") << "more";
  fs::create_directories(root_ / ".git" / "objects");
  std::ofstream(root_ / ".git" / "objects" / "x") << "hidden";
  auto burst = next(*feed);
  ASSERT_TRUE(burst);
  EXPECT_EQ(burst->sequence, 3u);
  EXPECT_FALSE(burst->resync_required);
  EXPECT_EQ(burst->changes.size(), 32u);  // src, its 30 files and touched
  for (const auto& c : burst->changes) EXPECT_FALSE(c.path.starts_with(".git")) << c.path;
}

// A chain of folders nested far deeper than a path can name, which any
// program in the checkout can make in a moment, costs a watch of the
// checkout about what a chain a tenth as deep does; what it reaches is
// still heard. Each depth is watched in a process of its own, this test run
// again with the depth in its environment: the peak of a process that
// watched one chain before would count what its watch still did with the
// old chain (the process's hub drops a watch a moment after its last
// registration, and a folder watched again meanwhile is never dropped).
constexpr const char* kWatchedChainDepth = "TAVIK_TEST_WATCHED_CHAIN_DEPTH";

TEST_F(CheckoutWatchTest, AFolderChainTooDeepToNameCostsNoMoreThanAShallowOne) {
  if (const char* depth_text = std::getenv(kWatchedChainDepth)) {
    const auto depth = base::parse_integer<std::size_t>(depth_text);
    ASSERT_TRUE(depth) << depth_text;
    const fs::path top = root_ / "chain";
    fs::create_directories(top);
    ASSERT_TRUE(testing::make_deep_chain(top, *depth));
    ASSERT_TRUE(testing::reset_peak_memory());
    const auto before = testing::peak_memory();
    ASSERT_TRUE(before);
    {
      auto watches = CheckoutWatches::create({.burst_window = 20s, .quiet_gap = 500ms});
      auto feed = subscribe(*watches);
      ASSERT_TRUE(feed);
      ASSERT_TRUE(next(*feed));  // the baseline
      ASSERT_TRUE(next(*feed));  // live
      std::ofstream(top / "d" / "d" / "touched") << "x";
      ASSERT_TRUE(next_with(*feed, "chain/d/d/touched")) << *depth;
      testing::report_peak_growth(*testing::peak_memory() - *before);
    }
    fs::remove(top / "d" / "d" / "touched");
    testing::remove_deep_chain(top);
    return;
  }
  // Both chains go deeper than a watch reaches, so both cost the same here;
  // a system watch that went down the deeper one as far as a path can name
  // would hold some 7 MB more (a count of the folders that did so holds
  // next to nothing: ExceedsWatchBudget guards its reach). The slack leaves
  // room for what the system's page sizes may round.
  constexpr std::size_t kSlack = 2u << 20;
  const std::size_t depths[2] = {300, 3000};
  std::size_t grew[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    auto bytes = testing::peak_growth_in_own_process(
        {std::string(kWatchedChainDepth) + "=" + std::to_string(depths[i])});
    ASSERT_TRUE(bytes) << bytes.error();
    grew[i] = *bytes;
  }
  EXPECT_LT(grew[1], grew[0] + kSlack) << "a chain " << depths[0] << " deep grew the peak by " << grew[0]
                                       << " bytes, " << depths[1] << " deep by " << grew[1];
}

// A burst whose paths would pass what one batch may carry (1 MiB of paths)
// is sent as a resync instead of being held and sent whole.
TEST_F(CheckoutWatchTest, ABurstTooLargeToCarryBecomesAResync) {
  auto watches = CheckoutWatches::create({.burst_window = 20s, .quiet_gap = 1500ms});
  auto feed = subscribe(*watches);
  ASSERT_TRUE(next(*feed));  // the baseline
  ASSERT_TRUE(next(*feed));  // live
  fs::path deep = root_;
  for (int level = 0; level < 8; ++level) deep /= std::string(200, static_cast<char>('a' + level));
  fs::create_directories(deep);
  std::ofstream(root_ / "first") << "x";
  ASSERT_TRUE(next_with(*feed, "first"));
  for (int i = 0; i < 600; ++i) std::ofstream(deep / (std::string(200, 'f') + std::to_string(i))) << i;
  auto burst = next(*feed);
  ASSERT_TRUE(burst);
  std::size_t bytes = 0;
  for (const auto& c : burst->changes) bytes += c.path.size();
  EXPECT_TRUE(burst->resync_required) << burst->changes.size() << " changes, " << bytes << " bytes of paths";
  EXPECT_LE(bytes, std::size_t{1} << 20);
}

TEST_F(CheckoutWatchTest, AFullEventQueueBecomesAResync) {
  // A queue without room: whether the watch would keep up with the hub's
  // thread no longer matters, every event finds the queue full.
  auto watches = CheckoutWatches::create({.burst_window = 20s, .quiet_gap = 1500ms, .event_queue = 0});
  auto feed = subscribe(*watches);
  ASSERT_TRUE(next(*feed));
  ASSERT_TRUE(next(*feed));  // live
  for (int i = 0; i < 50; ++i) std::ofstream(root_ / ("f" + std::to_string(i))) << i;
  auto batch = next(*feed);
  ASSERT_TRUE(batch);
  EXPECT_TRUE(batch->resync_required);
  // The events that found no room are not there.
  EXPECT_TRUE(batch->changes.empty());
}

TEST_F(CheckoutWatchTest, ASubscriberTooFarBehindGetsANewBaseline) {
  fs::create_directories(root_ / "a");
  // Over budget: no native watch, only what is published.
  auto watches = CheckoutWatches::create({.folder_budget = 0, .backlog = 2});
  auto feed = subscribe(*watches);
  auto baseline = next(*feed);
  ASSERT_TRUE(baseline);
  for (int i = 0; i < 5; ++i) watches->publish(root_, false, {{.kind = FileChangeKind::Created, .path = "n"}});
  auto caught_up = next(*feed);
  ASSERT_TRUE(caught_up);
  EXPECT_TRUE(caught_up->resync_required);
  EXPECT_EQ(caught_up->sequence, 5u);
  EXPECT_TRUE(caught_up->changes.empty());
  watches->publish(root_, false, {{.operation_id = "op", .kind = FileChangeKind::Removed, .path = "n"}});
  auto after = next(*feed);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->sequence, 6u);
  ASSERT_EQ(after->changes.size(), 1u);
  EXPECT_EQ(after->changes[0].operation_id, "op");
}

TEST_F(CheckoutWatchTest, OneWatchPerCheckoutUntilItsLastSubscriberLeavesAndShutdownEndsThem) {
  auto watches = CheckoutWatches::create({.folder_budget = 0});
  fs::create_directories(root_ / "a");
  auto first = subscribe(*watches);
  auto second = subscribe(*watches);
  EXPECT_EQ(watches->watched(), 1u);
  watches->publish(root_, false, {});
  ASSERT_TRUE(next(*first));
  ASSERT_TRUE(next(*second));
  first.reset();
  EXPECT_EQ(watches->watched(), 1u);
  second.reset();
  EXPECT_EQ(watches->watched(), 0u);
  // A new watch starts from sequence 0 again.
  auto again = subscribe(*watches);
  EXPECT_EQ(next(*again)->sequence, 0u);

  watches->shutdown();
  auto ended = rt_.run(async::within(again->next(), std::chrono::milliseconds(20s)), 30s);
  ASSERT_TRUE(ended);
  EXPECT_FALSE(*ended);
  auto refused = watches->subscribe("c1", root_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "workspace file service is shutting down");
}

// A chat working in a subfolder of a checkout and a space at the
// checkout's root watch one checkout from two roots: each hears its paths
// from its own root, the subfolder's watcher nothing outside it.
TEST_F(CheckoutWatchTest, WatchesOfOneCheckoutAtTwoRootsNameTheirPathsFromTheirOwnRoot) {
  auto watches = CheckoutWatches::create({.burst_window = 20s, .quiet_gap = 300ms});
  fs::create_directory(root_ / "sub");
  auto whole = subscribe(*watches);
  auto part = watches->subscribe("c1", root_ / "sub");
  ASSERT_TRUE(whole && part);
  EXPECT_EQ(watches->watched(), 2u);
  // Each baseline, then the hub's watch becoming live.
  for (WorkspaceFileFeed* feed : {whole.get(), part->get()})
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(next(*feed));

  std::ofstream(root_ / "top.txt") << "top";
  ASSERT_TRUE(next_with(*whole, "top.txt"));
  std::ofstream(root_ / "sub" / "touched.txt") << "x";
  ASSERT_TRUE(next_with(*whole, "sub/touched.txt"));
  auto heard = next_with(**part, "touched.txt");
  ASSERT_TRUE(heard);
  for (const auto& c : heard->changes) EXPECT_NE(c.path, "top.txt");

  // The engine's own changes, made through either root, reach both
  // watches from their own roots; one outside the subfolder reaches only
  // the whole, one that takes the subfolder away asks it to read afresh.
  auto published = [&](WorkspaceFileFeed& feed, std::string_view op) -> std::optional<WorkspaceFileChanges> {
    for (int i = 0; i < 20; ++i) {
      auto batch = next(feed);
      if (!batch) return std::nullopt;
      if (batch->resync_required && batch->changes.empty() && op.empty()) return batch;
      for (const auto& c : batch->changes)
        if (c.operation_id && (*c.operation_id == op || op == "any")) return batch;
    }
    return std::nullopt;
  };
  auto change = [](std::string op, FileChangeKind kind, std::string path, std::optional<std::string> old = {}) {
    return WorkspaceFileChange{.operation_id = std::move(op), .kind = kind, .path = std::move(path), .old_path = std::move(old)};
  };
  struct Case {
    fs::path made_at;
    WorkspaceFileChange made;
    std::optional<WorkspaceFileChange> whole, part;  // none: a resync for `part`, nothing for `whole`
  };
  const std::vector<Case> cases = {
      {root_ / "sub", change("op1", FileChangeKind::Created, "made.txt"), change("op1", FileChangeKind::Created, "sub/made.txt"),
       change("op1", FileChangeKind::Created, "made.txt")},
      {root_, change("op2", FileChangeKind::Renamed, "sub/in.txt", "out.txt"),
       change("op2", FileChangeKind::Renamed, "sub/in.txt", "out.txt"), change("op2", FileChangeKind::Created, "in.txt")},
      {root_, change("op3", FileChangeKind::Renamed, "gone.txt", "sub/in.txt"),
       change("op3", FileChangeKind::Renamed, "gone.txt", "sub/in.txt"), change("op3", FileChangeKind::Removed, "in.txt")},
      {root_, change("op4", FileChangeKind::Removed, "sub"), change("op4", FileChangeKind::Removed, "sub"), std::nullopt},
  };
  for (const auto& c : cases) {
    watches->publish(c.made_at, false, {c.made});
    auto to_whole = published(*whole, *c.made.operation_id);
    ASSERT_TRUE(to_whole) << *c.made.operation_id;
    EXPECT_EQ(to_whole->changes, std::vector<WorkspaceFileChange>{*c.whole}) << *c.made.operation_id;
    auto to_part = published(**part, c.part ? *c.made.operation_id : "");
    ASSERT_TRUE(to_part) << *c.made.operation_id;
    if (c.part)
      EXPECT_EQ(to_part->changes, std::vector<WorkspaceFileChange>{*c.part}) << *c.made.operation_id;
    else
      EXPECT_TRUE(to_part->resync_required);
  }
  // A change beside the subfolder reaches the whole only: the next thing
  // the subfolder's watch hears is the change after it.
  watches->publish(root_, false, {change("op5", FileChangeKind::Created, "beside.txt")});
  watches->publish(root_ / "sub", false, {change("op6", FileChangeKind::Created, "after.txt")});
  auto beside = published(*whole, "op5");
  ASSERT_TRUE(beside);
  auto after = published(**part, "any");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->changes, std::vector<WorkspaceFileChange>{change("op6", FileChangeKind::Created, "after.txt")});
}

// Watching many checkouts costs no thread per checkout.
TEST_F(CheckoutWatchTest, ManyWatchedCheckoutsShareThreads) {
  auto threads = [] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& task : fs::directory_iterator("/proc/self/task")) ++n;
    return n;
  };
  auto watches = CheckoutWatches::create({.burst_window = 20s, .quiet_gap = 300ms});
  // The process's watch hub is up before the count.
  auto first = watches->subscribe("c0", root_);
  ASSERT_TRUE(first);
  ASSERT_TRUE(next(**first));
  ASSERT_TRUE(next(**first));  // live
  const std::size_t before = threads();
  std::vector<std::unique_ptr<WorkspaceFileFeed>> feeds;
  for (int i = 1; i <= 64; ++i) {
    const fs::path folder = root_ / ("d" + std::to_string(i));
    fs::create_directory(folder);
    auto feed = watches->subscribe("c" + std::to_string(i), folder);
    ASSERT_TRUE(feed);
    ASSERT_TRUE(next(**feed));
    feeds.push_back(std::move(*feed));
  }
  EXPECT_EQ(watches->watched(), 65u);
  EXPECT_LT(threads(), before + 8);
  // Each watch live before its folder is written to.
  for (auto& feed : feeds) ASSERT_TRUE(next(*feed));
  // Every one of them still hears its own folder.
  for (int i : {1, 32, 64}) {
    std::ofstream(root_ / ("d" + std::to_string(i)) / "f.txt") << i;
    EXPECT_TRUE(next_with(*feeds[i - 1], "f.txt")) << i;
  }
}

// ---------------------------------------------------------------------------
// Through a real engine
// ---------------------------------------------------------------------------

class WorkspaceWatchHeadless : public testing::EngineProcessTest {
 protected:
  testing::TempDir work_;
};

TEST_F(WorkspaceWatchHeadless, WatchWorkspaceFilesShowsATouchAndABurstAsOneBatch) {
  start({"headless"});
  const fs::path folder = fs::canonical(work_.path());
  with_client([&](rpc::RpcClient& client) -> Task<void> {
    EXPECT_EQ(co_await testing::rpc_create_mock_chat(client, "c1", folder.string()), R"({"ok":true})");
    EXPECT_EQ(co_await testing::rpc_call(client, "WatchWorkspaceFiles", R"({"chatId":"nope"})"), "error: chat not found");

    auto stream = co_await client.subscribe("WatchWorkspaceFiles", testing::rpc_params(R"({"chatId":"c1"})"));
    EXPECT_TRUE(stream);
    if (!stream) co_return;
    EXPECT_EQ(co_await testing::rpc_next(*stream), R"({"sequence":0,"resyncRequired":true,"changes":[]})");
    EXPECT_EQ(co_await testing::rpc_next(*stream), R"({"sequence":1,"resyncRequired":true,"changes":[]})");

    auto touched = platform::run_program("touch", {(folder / "touched.txt").string()}, folder);
    EXPECT_TRUE(touched && touched->status.success());
    // Its events come together: the first batch names the new file.
    EXPECT_EQ(co_await testing::rpc_next(*stream, 20s),
              R"({"sequence":2,"resyncRequired":false,"changes":[{"kind":"created","path":"touched.txt"}]})");

    // One command writes them all.
    auto burst = platform::run_program("sh", {"-c", "mkdir d && for i in 1 2 3 4 5 6 7 8; do echo $i > d/f$i; done"},
                                       folder);
    EXPECT_TRUE(burst && burst->status.success());
    // A late event of the touch may still come first; the burst is one batch.
    std::string batch;
    for (int i = 0; i < 3 && batch.find(R"("path":"d")") == std::string::npos; ++i)
      batch = co_await testing::rpc_next(*stream, 20s);
    EXPECT_NE(batch.find(R"("resyncRequired":false)"), std::string::npos) << batch;
    for (const char* path : {R"("path":"d")", R"("path":"d/f1")", R"("path":"d/f8")"})
      EXPECT_NE(batch.find(path), std::string::npos) << batch;
  });
}

// A chat working in a subfolder of its space's checkout and the space
// itself watch one checkout from two roots: each stream names paths from
// its own root, and a change made through the chat reaches both.
TEST_F(WorkspaceWatchHeadless, AChatInASubfolderAndItsSpaceEachHearTheirOwnPaths) {
  const fs::path repo = fs::canonical(work_.path());
  testing::git_in(repo, {"init", "-q"});
  fs::create_directory(repo / "sub");
  start({"headless"});
  with_client([&](rpc::RpcClient& client) -> Task<void> {
    const std::string device = testing::member(co_await testing::rpc_call(client, "EngineInfo", "{}"), "deviceId");
    EXPECT_EQ(co_await testing::rpc_call(client, "Mutate",
                                         R"({"op":"createSpace","spaceId":"s1","deviceId":")" + device +
                                             R"(","path":")" + repo.string() + R"(","name":"App"})"),
              R"({"ok":true})");
    EXPECT_EQ(co_await testing::rpc_call(client, "Mutate",
                                         R"({"op":"createChat","chatId":"c1","deviceId":")" + device +
                                             R"(","spaceId":"s1","cwd":")" + (repo / "sub").string() +
                                             R"(","config":{"harness":"mock","sandbox":"workspace-write"}})"),
              R"({"ok":true})");
    auto space = co_await client.subscribe("WatchWorkspaceFiles", testing::rpc_params(R"({"spaceId":"s1"})"));
    auto chat = co_await client.subscribe("WatchWorkspaceFiles", testing::rpc_params(R"({"chatId":"c1"})"));
    EXPECT_TRUE(space && chat);
    if (!space || !chat) co_return;
    // Each its baseline, then its own watch becoming live.
    for (auto* stream : {&*space, &*chat}) {
      EXPECT_EQ(co_await testing::rpc_next(*stream), R"({"sequence":0,"resyncRequired":true,"changes":[]})");
      EXPECT_EQ(co_await testing::rpc_next(*stream, 20s), R"({"sequence":1,"resyncRequired":true,"changes":[]})");
    }
    // The batch of `stream` that holds `text`, or the last one read.
    auto holding = [](rpc::RpcSubscription& stream, std::string text) -> Task<std::string> {
      std::string batch;
      for (int i = 0; i < 10 && batch.find(text) == std::string::npos; ++i)
        batch = co_await testing::rpc_next(stream, 20s);
      co_return batch;
    };
    auto touched = platform::run_program("touch", {(repo / "sub" / "touched.txt").string()}, repo);
    EXPECT_TRUE(touched && touched->status.success());
    const std::string heard_whole = co_await holding(*space, R"("path":"sub/touched.txt")");
    EXPECT_NE(heard_whole.find(R"("path":"sub/touched.txt")"), std::string::npos) << heard_whole;
    const std::string heard_sub = co_await holding(*chat, R"("path":"touched.txt")");
    EXPECT_NE(heard_sub.find(R"({"kind":"created","path":"touched.txt"})"), std::string::npos) << heard_sub;

    const std::string listing = co_await testing::rpc_call(client, "ListWorkspaceDirectory", R"({"chatId":"c1"})");
    const std::string checkout = testing::member(listing, "checkoutId");
    const std::string made = co_await testing::rpc_call(
        client, "CreateWorkspaceEntry",
        R"({"chatId":"c1","operationId":"op1","expectedCheckoutId":")" + checkout + R"(","path":"made.txt","kind":"file"})");
    EXPECT_EQ(testing::member(made, "status"), "applied") << made;
    const std::string to_whole = co_await holding(*space, R"("operationId":"op1")");
    EXPECT_NE(to_whole.find(R"({"operationId":"op1","kind":"created","path":"sub/made.txt"})"), std::string::npos)
        << to_whole;
    const std::string to_sub = co_await holding(*chat, R"("operationId":"op1")");
    EXPECT_NE(to_sub.find(R"({"operationId":"op1","kind":"created","path":"made.txt"})"), std::string::npos) << to_sub;
  });
}

// Marks a file immutable (or no longer) so that even root cannot remove it;
// false where the file system or the container refuses.
bool set_immutable(const fs::path& file, bool on) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return ok;
}

// The person's own creates, moves and deletes reach every watcher of the
// checkout with their operation, also where the checkout is too large to
// be watched natively (so that nothing else could tell them), and a delete
// that stopped half-way asks every watcher to read afresh.
TEST_F(WorkspaceWatchHeadless, EntryMutationsReachEveryWatcherWithTheirOperation) {
  const fs::path folder = fs::canonical(work_.path());
  fs::create_directory(folder / "many");
  for (int i = 0; i <= 8000; ++i) fs::create_directory(folder / "many" / ("d" + std::to_string(i)));
  fs::create_directories(folder / "stuck");
  testing::write_file(folder / "stuck" / "kept.txt", "x");
  if (!set_immutable(folder / "stuck" / "kept.txt", true)) GTEST_SKIP() << "files cannot be made immutable here";
  struct Release {
    fs::path file;
    ~Release() { set_immutable(file, false); }
  } release{folder / "stuck" / "kept.txt"};
  start({"headless"});
  with_client([&](rpc::RpcClient& client) -> Task<void> {
    EXPECT_EQ(co_await testing::rpc_create_mock_chat(client, "c1", folder.string()), R"({"ok":true})");
    const std::string listing = co_await testing::rpc_call(client, "ListWorkspaceDirectory", R"({"chatId":"c1"})");
    const std::string checkout = testing::member(listing, "checkoutId");
    EXPECT_FALSE(checkout.empty()) << listing;
    auto first = co_await client.subscribe("WatchWorkspaceFiles", testing::rpc_params(R"({"chatId":"c1"})"));
    auto second = co_await client.subscribe("WatchWorkspaceFiles", testing::rpc_params(R"({"chatId":"c1"})"));
    EXPECT_TRUE(first && second);
    if (!first || !second) co_return;
    for (auto* stream : {&*first, &*second})
      EXPECT_EQ(co_await testing::rpc_next(*stream), R"({"sequence":0,"resyncRequired":true,"changes":[]})");
    auto mutate = [&](std::string method, std::string op, std::string rest) -> Task<std::string> {
      co_return co_await testing::rpc_call(client, method,
                                           R"({"chatId":"c1","operationId":")" + op + R"(","expectedCheckoutId":")" +
                                               checkout + R"(",)" + rest + "}");
    };
    auto revision = [&](std::string name) -> Task<std::string> {
      const std::string listed = co_await testing::rpc_call(client, "ListWorkspaceDirectory", R"({"chatId":"c1"})");
      auto value = json::parse(listed);
      if (!value) co_return "";
      for (const json::Node& e : value->root().find("entries")->items())
        if (e.find("name")->as_string() == name) co_return std::string(e.find("mutationRevision")->as_string());
      co_return "";
    };

    auto applied = [](const std::string& reply) { return testing::member(reply, "status") == "applied"; };
    const std::string created = co_await mutate("CreateWorkspaceEntry", "op1", R"("path":"made.txt","kind":"file")");
    EXPECT_TRUE(applied(created)) << created;
    for (auto* stream : {&*first, &*second})
      EXPECT_EQ(co_await testing::rpc_next(*stream, 20s),
                R"({"sequence":1,"resyncRequired":false,"changes":[{"operationId":"op1","kind":"created","path":"made.txt"}]})");

    const std::string made = co_await revision("made.txt");
    const std::string move = co_await mutate(
        "MoveWorkspaceEntry", "op2",
        R"("sourcePath":"made.txt","destinationPath":"moved.txt","expectedSourceRevision":")" + made +
            R"(","expectedKind":"file")");
    EXPECT_TRUE(applied(move)) << move;
    for (auto* stream : {&*first, &*second})
      EXPECT_EQ(co_await testing::rpc_next(*stream, 20s),
                R"({"sequence":2,"resyncRequired":false,"changes":[{"operationId":"op2","kind":"renamed","path":"moved.txt","oldPath":"made.txt"}]})");

    const std::string moved = co_await revision("moved.txt");
    const std::string removal = co_await mutate(
        "DeleteWorkspaceEntry", "op3",
        R"("path":"moved.txt","expectedSourceRevision":")" + moved + R"(","expectedKind":"file","recursive":false)");
    EXPECT_TRUE(applied(removal)) << removal;
    for (auto* stream : {&*first, &*second})
      EXPECT_EQ(co_await testing::rpc_next(*stream, 20s),
                R"({"sequence":3,"resyncRequired":false,"changes":[{"operationId":"op3","kind":"removed","path":"moved.txt"}]})");

    const std::string stuck = co_await revision("stuck");
    const std::string partial = co_await mutate(
        "DeleteWorkspaceEntry", "op4",
        R"("path":"stuck","expectedSourceRevision":")" + stuck + R"(","expectedKind":"directory","recursive":true)");
    EXPECT_EQ(testing::member(partial, "reason"), "partialFailure") << partial;
    for (auto* stream : {&*first, &*second})
      EXPECT_EQ(co_await testing::rpc_next(*stream, 20s), R"({"sequence":4,"resyncRequired":true,"changes":[]})");
  });
}

}  // namespace
}  // namespace tavik::engine
