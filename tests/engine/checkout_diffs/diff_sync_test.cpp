// The diff sync of an assembled engine: a followed chat's checkout is
// captured when its files change and published; a turn's snapshot gives the
// diff of exactly what changed since the turn began; one file's texts of
// that diff. Interest: guards counted per chat, a checkout dropped once
// nobody follows its chats, every chat under a watched folder. A turn
// snapshot is given up at its time limit, its git ended.

#include "engine/checkout_diffs/diff_sync.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/method_fixture.hpp"
#include "engine/workspace/workspace_host.hpp"
#include "engine/assembly/services.hpp"
#include "engine/history/git_history.hpp"
#include "engine/repos/repos.hpp"
#include "support/eventually.hpp"
#include "support/fifo.hpp"
#include "support/git.hpp"
#include "support/json_text.hpp"
#include "support/temp_dir.hpp"

namespace tavik::engine {
namespace {

namespace fs = std::filesystem;
using tavik::testing::eventually;
using tavik::testing::git_in;
using testing::MethodFixture;

class DiffSyncTest : public ::testing::Test {
 protected:
  DiffSyncTest() : repo_(fs::canonical(work_.path())) {
    git_in(repo_, {"init", "-q", "-b", "main"});
    std::ofstream(repo_ / "a.txt") << "one\n";
    git_in(repo_, {"add", "-A"});
    git_in(repo_, {"-c", "user.name=Ann", "-c", "user.email=ann@example.com", "commit", "-q", "-m", "first"});
    proto::Chat chat;
    chat.id = "c1";
    chat.device_id = engine_.services().device_id;
    chat.cwd = repo_.string();
    EXPECT_TRUE(engine_.services().workspace->import_chat_row(chat));
  }
  CheckoutDiffSync& sync() { return *engine_.services().diff_sync; }
  // A sync of its own over the engine's repositories and chats.
  std::shared_ptr<CheckoutDiffSync> own_sync(CheckoutDiffSync::Timings timings) {
    const auto& s = engine_.services();
    return CheckoutDiffSync::start(s.repos, s.workspace, s.device_id, timings);
  }

  tavik::testing::TempDir work_;
  fs::path repo_;
  MethodFixture engine_;
};

bool lists(const std::vector<proto::CheckoutDiff>& diffs, const std::string& path) {
  for (const auto& d : diffs)
    for (const auto& f : d.files)
      if (f.path == path) return true;
  return false;
}

TEST_F(DiffSyncTest, AFollowedChatsCheckoutIsPublishedAsItsFilesChange) {
  auto diffs = sync().watch_diffs();
  auto status = sync().watch_git_status();
  {
    auto interest = sync().retain_chat("c1");
    // The first capture comes at once, the watch's after a change.
    ASSERT_TRUE(eventually([&] { return diffs.borrow()->size() == 1; }));
    EXPECT_EQ(diffs.borrow()->front().cwd, repo_.string());
    EXPECT_TRUE(diffs.borrow()->front().files.empty());
    std::ofstream(repo_ / "written.txt") << "by the agent\n";
    std::ofstream(repo_ / "a.txt") << "two\n";
    ASSERT_TRUE(eventually([&] { return lists(*diffs.borrow(), "written.txt") && lists(*diffs.borrow(), "a.txt"); }));
    ASSERT_TRUE(eventually([&] {
      auto list = status.borrow();
      return list->size() == 1 && list->front().files.size() == 2;
    }));
  }
  EXPECT_EQ(sync().chat_interest("c1"), 0u);
}

TEST_F(DiffSyncTest, ATurnsDiffListsExactlyWhatChangedSinceTheTurnBegan) {
  std::ofstream(repo_ / "before.txt") << "made before the turn\n";
  // Past the per-file limit of a snapshot: left out of it, never copied.
  {
    // Random bytes: nothing a store could compress away.
    std::mt19937_64 random(7);
    std::string bytes(std::size_t{9} << 20, '\0');
    for (char& b : bytes) b = static_cast<char>(random());
    std::ofstream(repo_ / "huge.bin", std::ios::binary) << bytes;
  }
  std::ofstream(repo_ / "a.txt") << "changed before the turn\n";
  proto::GetCheckoutDiffParams turn{.cwd = repo_.string(), .mode = "turn", .chat_id = "c1"};
  auto none = checkout_diff(sync(), turn);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "no turn recorded");

  sync().note_turn_start("c1", repo_.string());
  ASSERT_TRUE(eventually([&] { return sync().turn_snapshot("c1").has_value(); }));
  // The checkout's own index is left as it was.
  EXPECT_EQ(git_in(repo_, {"status", "--porcelain"}), " M a.txt\n?? before.txt\n?? huge.bin");
  std::uintmax_t stored = 0;
  for (const auto& e : fs::recursive_directory_iterator(sync().turn_snapshot("c1")->snapshot.store->dir()))
    if (e.is_regular_file()) stored += e.file_size();
  EXPECT_LT(stored, std::uintmax_t{1} << 20);

  std::ofstream(repo_ / "a.txt") << "changed in the turn\n";
  fs::create_directories(repo_ / "src");
  std::ofstream(repo_ / "src" / "new.c") << "int x;\n";
  auto diff = checkout_diff(sync(), turn);
  ASSERT_TRUE(diff) << diff.error().display();
  ASSERT_EQ(diff->files.size(), 2u);
  EXPECT_EQ(diff->files[0].path, "a.txt");
  EXPECT_EQ(diff->files[0].status, "modified");
  EXPECT_EQ(diff->files[1].path, "src/new.c");
  EXPECT_EQ(diff->files[1].status, "added");

  proto::GetCheckoutFileDiffTextRequest text{.checkout_id = diff->checkout_id,
                                             .cwd = repo_.string(),
                                             .path = "a.txt",
                                             .mode = "turn",
                                             .chat_id = "c1",
                                             .diff_checksum = diff->checksum};
  auto sides = checkout_file_diff_text(sync(), text);
  ASSERT_TRUE(sides) << sides.error().display();
  EXPECT_EQ(sides->old_text, "changed before the turn\n");
  EXPECT_EQ(sides->new_text, "changed in the turn\n");
  EXPECT_FALSE(sides->stale);
}

// The files and bytes below the turn snapshots' folder of the data folder.
struct StoreTally {
  std::uintmax_t files = 0, bytes = 0;
  bool operator==(const StoreTally&) const = default;
};
StoreTally store_tally(const fs::path& folder) {
  StoreTally t;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (std::error_code type_ec; it->is_regular_file(type_ec)) {
      ++t.files;
      t.bytes += it->file_size(type_ec);
    }
  return t;
}

void write_numbered_files(const fs::path& dir, int count) {
  fs::create_directories(dir);
  for (int i = 0; i < count; ++i) std::ofstream(dir / ("f" + std::to_string(i) + ".txt")) << dir.filename().string() << i << "\n";
}

TEST_F(DiffSyncTest, ATurnsDiffLeavesOutWhatItsSnapshotLeftOutAndShowsWhatTheTurnDeleted) {
  // 11,000 untracked files: the snapshot leaves out the heavier folder.
  write_numbered_files(repo_ / "heavy", 6000);
  write_numbered_files(repo_ / "light", 5000);
  auto taken = sync().take_turn_snapshot("c1", repo_.string());
  ASSERT_TRUE(taken) << taken.error().display();
  // Now both would fit: the fresh tree must still leave out what the
  // snapshot did, or every file of it would count as the turn's work.
  for (int i = 0; i < 2000; ++i) fs::remove(repo_ / "light" / ("f" + std::to_string(i) + ".txt"));
  auto diff = checkout_diff(sync(), {.cwd = repo_.string(), .mode = "turn", .chat_id = "c1"});
  ASSERT_TRUE(diff) << diff.error().display();
  EXPECT_EQ(diff->files.size(), 2000u);
  const auto foreign = std::ranges::find_if(
      diff->files, [](const auto& f) { return !f.path.starts_with("light/") || f.status != "deleted"; });
  EXPECT_EQ(foreign, diff->files.end()) << foreign->path << " " << foreign->status;
}

TEST_F(DiffSyncTest, EverySnapshotsStoreGoesWithItsSnapshot) {
  const fs::path snapshots = sync().repos()->data_dir() / "turn-snapshots";
  auto rewrite = [&](int round) {
    std::mt19937_64 random(round);
    std::string bytes(std::size_t{2} << 20, '\0');
    for (char& b : bytes) b = static_cast<char>('a' + random() % 26);
    std::ofstream(repo_ / "big.txt", std::ios::binary) << bytes;
  };
  rewrite(0);
  ASSERT_TRUE(sync().take_turn_snapshot("c1", repo_.string()));
  const StoreTally after_start = store_tally(snapshots);
  proto::GetCheckoutDiffParams turn{.cwd = repo_.string(), .mode = "turn", .chat_id = "c1"};
  // The fresh tree of each diff is dropped with the diff.
  for (int round = 1; round <= 4; ++round) {
    rewrite(round);
    auto diff = checkout_diff(sync(), turn);
    ASSERT_TRUE(diff) << diff.error().display();
    ASSERT_EQ(diff->files.size(), 1u);
    ASSERT_TRUE(eventually([&] { return store_tally(snapshots) == after_start; }))
        << "round " << round << ": " << store_tally(snapshots).files << " files, " << store_tally(snapshots).bytes << " bytes";
  }
  // A new turn's snapshot replaces the old one, store and all.
  rewrite(5);
  ASSERT_TRUE(sync().take_turn_snapshot("c1", repo_.string()));
  EXPECT_TRUE(eventually([&] {
    const StoreTally now = store_tally(snapshots);
    return now.files == after_start.files && now.bytes < after_start.bytes * 3 / 2;
  }));
  // A deleted chat's snapshot goes with the chat.
  ASSERT_TRUE(engine_.services().workspace->delete_chat("c1"));
  EXPECT_TRUE(eventually([&] { return !sync().turn_snapshot("c1") && store_tally(snapshots).files == 0; }));
}

TEST_F(DiffSyncTest, ASnapshotOnTopOfOneWhoseStoreIsGoneFailsAndLeavesNothing) {
  std::ofstream(repo_ / "new.txt") << "untracked\n";
  auto base = sync().snapshot_within_limit(repo_.string());
  ASSERT_TRUE(base) << base.error().display();
  // Unchanged on top of itself: the same tree.
  auto again = sync().snapshot_within_limit(repo_.string(), &*base);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(again->tree, base->tree);
  *again = TreeSnapshot{};  // released
  const fs::path snapshots = sync().repos()->data_dir() / "turn-snapshots";
  const StoreTally with_base = store_tally(snapshots);
  fs::remove_all(base->store->objects());
  fs::create_directories(base->store->objects());
  auto broken = sync().snapshot_within_limit(repo_.string(), &*base);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().display().starts_with("git read-tree: ")) << broken.error().display();
  EXPECT_LT(store_tally(snapshots).files, with_base.files);
  *base = TreeSnapshot{};
  EXPECT_EQ(store_tally(snapshots).files, 0u);
}

TEST_F(DiffSyncTest, AFollowedChatsFileTextsAreThoseOfThePublishedDiffUntilTheTreeMovesOn) {
  auto diffs = sync().watch_diffs();
  auto interest = sync().retain_chat("c1");
  std::ofstream(repo_ / "a.txt") << "two\n";
  ASSERT_TRUE(eventually([&] { return lists(*diffs.borrow(), "a.txt"); }));
  const proto::CheckoutDiff shown = diffs.borrow()->front();
  proto::GetCheckoutFileDiffTextRequest request{
      .checkout_id = shown.checkout_id, .cwd = repo_.string(), .path = "a.txt", .diff_checksum = shown.checksum};
  auto sides = checkout_file_diff_text(sync(), request);
  ASSERT_TRUE(sides) << sides.error().display();
  EXPECT_FALSE(sides->stale);
  EXPECT_EQ(sides->old_text, "one\n");
  EXPECT_EQ(sides->new_text, "two\n");
  request.path = "missing.txt";
  auto missing = checkout_file_diff_text(sync(), request);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "path is not part of diff snapshot");

  // Whether or not the sync has published the change yet, the texts of the
  // diff shown before it are stale.
  std::ofstream(repo_ / "a.txt") << "three\n";
  request.path = "a.txt";
  auto moved = checkout_file_diff_text(sync(), request);
  ASSERT_TRUE(moved) << moved.error().display();
  EXPECT_TRUE(moved->stale);
  EXPECT_FALSE(moved->new_text);
}

TEST_F(DiffSyncTest, AChatsCheckoutIsDroppedOnceItsLastGuardHasLingeredAndAGuardNeverKeepsTheSync) {
  // The tick and the retention are far away: only the release's own wake-up
  // can drop the checkout in time.
  auto own = own_sync({.interest_linger = std::chrono::milliseconds(200)});
  auto diffs = own->watch_diffs();
  std::optional<CheckoutDiffSync::ChatInterest> first(own->retain_chat("c1"));
  std::optional<CheckoutDiffSync::ChatInterest> second(own->retain_chat("c1"));
  EXPECT_EQ(own->chat_interest("c1"), 2u);
  ASSERT_TRUE(eventually([&] { return diffs.borrow()->size() == 1; }));
  first.reset();
  EXPECT_EQ(own->chat_interest("c1"), 1u);
  EXPECT_TRUE(own->follows_chat("c1"));
  second.reset();
  EXPECT_EQ(own->chat_interest("c1"), 0u);
  ASSERT_TRUE(eventually([&] { return !own->follows_chat("c1") && diffs.borrow()->empty(); }));

  // A guard released after its sync has gone does nothing.
  std::optional<CheckoutDiffSync::ChatInterest> late(own->retain_chat("c1"));
  std::weak_ptr<CheckoutDiffSync> weak = own;
  own->shutdown();
  own.reset();
  EXPECT_TRUE(weak.expired());
  late.reset();
}

TEST_F(DiffSyncTest, AWatchedFolderHoldsEveryChatOfThisDeviceWorkingInsideIt) {
  const fs::path folder = repo_ / "b";
  fs::create_directories(folder / "deep");
  fs::create_directories(repo_ / "bc");
  fs::create_directory_symlink(folder / "deep", work_.path() / "link");
  const std::string device = engine_.services().device_id;
  auto chat = [&](std::string id, std::optional<std::string> cwd) {
    proto::Chat c;
    c.id = std::move(id);
    c.device_id = device;
    c.cwd = std::move(cwd);
    return c;
  };
  std::vector<proto::Chat> chats = {
      chat("itself", folder.string()),
      chat("below", (folder / "deep").string()),
      chat("through-a-link", (work_.path() / "link").string()),
      chat("neighbour", (repo_ / "bc").string()),  // "/bc" is not inside "/b"
      chat("gone", (folder / "removed").string()),
      chat("no-folder", std::nullopt),
      chat("archived", folder.string()),
      chat("elsewhere", folder.string()),
  };
  chats[6].archived = true;
  chats[7].device_id = "another-device";
  auto held = sync().retain_chats_under(fs::canonical(folder), chats);
  EXPECT_EQ(held.size(), 3u);
  for (const auto& [id, count] : std::vector<std::pair<std::string, std::size_t>>{
           {"itself", 1}, {"below", 1}, {"through-a-link", 1}, {"neighbour", 0}, {"gone", 0}, {"no-folder", 0},
           {"archived", 0}, {"elsewhere", 0}})
    EXPECT_EQ(sync().chat_interest(id), count) << id;
  held.clear();
  EXPECT_EQ(sync().chat_interest("itself"), 0u);
}


// Whether some process has the FIFO open for reading (or waits in its open).
bool has_reader(const fs::path& fifo) {
  const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}


// What /proc says of a process, or nothing once it has gone (a read of a
// process that ends under it fails with ESRCH).
std::string proc_text(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

// The git children of this process listing untracked files.
bool lists_untracked_now() {
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    std::istringstream stat(proc_text(it->path() / "stat"));
    std::string pid, comm, state, ppid;
    if (!(stat >> pid >> comm >> state >> ppid) || ppid != std::to_string(::getpid())) continue;
    if (proc_text(it->path() / "cmdline").find("ls-files") != std::string::npos) return true;
  }
  return false;
}

// A second checkout whose git waits in the open of its excludes file (every
// status and untracked listing reads it) until the FIFO is released: a
// checkout on a volume that does not answer.
class HungCheckout {
 public:
  HungCheckout(MethodFixture& engine, const std::string& chat_id)
      : repo_(fs::canonical(work_.path())), excludes_(outside_.path() / "excludes") {
    git_in(repo_, {"init", "-q", "-b", "main"});
    std::ofstream(repo_ / "s.txt") << "slow\n";
    git_in(repo_, {"add", "-A"});
    git_in(repo_, {"-c", "user.name=Ann", "-c", "user.email=ann@example.com", "commit", "-q", "-m", "first"});
    git_in(repo_, {"config", "core.excludesFile", excludes_.path().string()});
    proto::Chat chat;
    chat.id = chat_id;
    chat.device_id = engine.services().device_id;
    chat.cwd = repo_.string();
    EXPECT_TRUE(engine.services().workspace->import_chat_row(chat));
  }
  const fs::path& repo() const { return repo_; }
  const tavik::testing::Fifo& excludes() const { return excludes_; }

 private:
  tavik::testing::TempDir work_, outside_;
  fs::path repo_;
  tavik::testing::Fifo excludes_;
};

// Whether a git child of this process runs `word` in `folder` now.
bool git_runs_in(const fs::path& folder, std::string_view word) {
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    std::istringstream stat(proc_text(it->path() / "stat"));
    std::string pid, comm, state, ppid;
    if (!(stat >> pid >> comm >> state >> ppid) || ppid != std::to_string(::getpid())) continue;
    std::string cmdline = proc_text(it->path() / "cmdline");
    std::ranges::replace(cmdline, '\0', ' ');
    if (cmdline.find(" " + std::string(word) + " ") == std::string::npos) continue;
    std::error_code link_ec;
    if (fs::read_symlink(it->path() / "cwd", link_ec) == folder) return true;
  }
  return false;
}

TEST_F(DiffSyncTest, ACheckoutWhoseGitHangsHoldsBackNoOtherAndStoppingTheSyncEndsItsGit) {
  HungCheckout slow(engine_, "c2");
  auto own = own_sync({});
  auto diffs = own->watch_diffs();
  auto quick = own->retain_chat("c1");
  auto held = own->retain_chat("c2");
  ASSERT_TRUE(eventually([&] { return git_runs_in(slow.repo(), "status"); }));
  // The edit of the other checkout is published while the hung one waits.
  std::ofstream(repo_ / "a.txt") << "edited beside a hung checkout\n";
  EXPECT_TRUE(eventually([&] { return lists(*diffs.borrow(), "a.txt"); }));
  EXPECT_TRUE(git_runs_in(slow.repo(), "status"));
  // Stopping does not wait for the hung git: it is ended.
  auto stopped = tavik::testing::answered_within(
      std::chrono::seconds(60), [&] { own->shutdown(); return true; }, [&] { slow.excludes().release(); });
  EXPECT_TRUE(stopped) << "the sync's stop waited for the hung git";
  EXPECT_TRUE(eventually([&] { return !git_runs_in(slow.repo(), "status"); }));
}

TEST_F(DiffSyncTest, DiffRequestsOfAHungCheckoutHoldNoOtherRepositorysWork) {
  HungCheckout slow(engine_, "c2");
  const std::string params = R"({"cwd":)" + tavik::testing::quoted(slow.repo().string()) + "}";
  std::vector<std::future<std::string>> burst;
  for (int i = 0; i < 12; ++i)
    burst.push_back(std::async(std::launch::async, [&] { return engine_.call("GetCheckoutDiff", params); }));
  ASSERT_TRUE(eventually([&] { return git_runs_in(slow.repo(), "status"); }));
  auto branches = tavik::testing::answered_within(
      std::chrono::seconds(60),
      [&] { return engine_.call("ListBranches", R"({"repo":)" + tavik::testing::quoted(repo_.string()) + "}"); },
      [&] { slow.excludes().release(); });
  EXPECT_EQ(branches, R"(["main"])");
  // Once the checkout answers again its requests are answered in turn.
  while (!std::ranges::all_of(burst, [](auto& f) { return f.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready; }))
    slow.excludes().release();
  for (auto& f : burst) EXPECT_EQ(tavik::testing::member(f.get(), "cwd"), slow.repo().string());
}

TEST_F(DiffSyncTest, TheGitStatusRevisionIsTheDigestOfTheStatusAndAFailedCaptureEmptiesIt) {
  auto own = own_sync({});
  auto status = own->watch_git_status();
  auto interest = own->retain_chat("c1");
  auto published = [&](std::size_t files) {
    std::optional<proto::CheckoutGitStatus> got;
    EXPECT_TRUE(eventually([&] {
      auto list = status.borrow();
      if (list->size() != 1 || list->front().files.size() != files) return false;
      got = list->front();
      return true;
    }));
    return got.value_or(proto::CheckoutGitStatus{});
  };
  const auto clean = published(0);
  // The digest of "[]" and the flag byte of a complete status.
  EXPECT_EQ(clean.revision, "ee8ee11a8db1da3fb99c2062e75633cfca580b1f70532c3c2212a34f367e0340");
  EXPECT_TRUE(clean.complete);
  std::ofstream(repo_ / "a.txt") << "two\n";
  const auto modified = published(1);
  std::ofstream(repo_ / "n.txt") << "new\n";
  const auto untracked = published(2);
  EXPECT_EQ(modified.revision.size(), 64u);
  EXPECT_NE(modified.revision, clean.revision);
  EXPECT_NE(untracked.revision, modified.revision);
  ASSERT_EQ(untracked.files.size(), 2u);
  EXPECT_EQ(untracked.files[0].path, "a.txt");
  EXPECT_EQ(untracked.files[1].path, "n.txt");

  // A path that is no UTF-8 is left out, and the status says it is partial.
  std::ofstream(repo_ / std::string("bad-\xff.txt")) << "x\n";
  ASSERT_TRUE(eventually([&] {
    auto list = status.borrow();
    return list->size() == 1 && !list->front().complete;
  }));
  {
    const auto partial = status.borrow()->front();
    EXPECT_EQ(partial.files.size(), 2u);
    for (const auto& f : partial.files) EXPECT_NE(f.path.find("bad-"), 0u) << f.path;
  }
  fs::remove(repo_ / std::string("bad-\xff.txt"));
  EXPECT_TRUE(eventually([&] {
    auto list = status.borrow();
    return list->size() == 1 && list->front().revision == untracked.revision;
  }));

  // git fails in the checkout: the old status does not stay as if complete.
  std::ofstream(repo_ / ".git" / "index", std::ios::trunc) << "not an index";
  std::ofstream(repo_ / "a.txt") << "three\n";
  ASSERT_TRUE(eventually([&] {
    auto list = status.borrow();
    return list->size() == 1 && list->front().files.empty() && !list->front().complete;
  }));
}

TEST_F(DiffSyncTest, ABurstOfChangesIsCapturedOnceItHasSettled) {
  // A settle time long beside the gaps of the burst, so that only a capture
  // taken before the burst ended can be a second one.
  auto own = own_sync({.capture_delay = std::chrono::seconds(3)});
  auto diffs = own->watch_diffs();
  auto interest = own->retain_chat("c1");
  ASSERT_TRUE(eventually([&] { return diffs.borrow()->size() == 1; }));
  std::atomic<int> published = 0;
  std::atomic<bool> done = false;
  auto seen = own->watch_diffs();
  (void)seen.borrow_and_update();
  std::thread counter([&] {
    while (!done) {
      if (seen.has_changed()) {
        (void)seen.borrow_and_update();
        ++published;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  for (int i = 0; i < 20; ++i) {
    std::ofstream(repo_ / "a.txt") << "write " << i << "\n";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  EXPECT_TRUE(eventually([&] {
    auto list = diffs.borrow();
    return !list->empty() && list->front().patch.find("+write 19\n") != std::string::npos;
  }));
  done = true;
  counter.join();
  // The publication that ended the wait may have come after the counter's
  // last look.
  if (seen.has_changed()) {
    (void)seen.borrow_and_update();
    ++published;
  }
  EXPECT_EQ(published.load(), 1);
}

TEST_F(DiffSyncTest, AWatchedChatMovedToAnotherCheckoutIsFollowedThereAtOnce) {
  tavik::testing::TempDir other_dir;
  const fs::path other = fs::canonical(other_dir.path());
  git_in(other, {"init", "-q", "-b", "main"});
  std::ofstream(other / "o.txt") << "o\n";
  git_in(other, {"add", "-A"});
  git_in(other, {"-c", "user.name=Ann", "-c", "user.email=ann@example.com", "commit", "-q", "-m", "first"});
  auto diffs = sync().watch_diffs();
  auto interest = sync().retain_chat("c1");
  ASSERT_TRUE(eventually([&] { return diffs.borrow()->size() == 1; }));
  ASSERT_TRUE(engine_.services().workspace->set_chat_cwd("c1", other.string()));
  std::ofstream(other / "o.txt") << "edited where the chat moved\n";
  EXPECT_TRUE(eventually([&] {
    auto list = diffs.borrow();
    return std::ranges::any_of(*list, [&](const auto& d) { return d.cwd == other.string() && lists({d}, "o.txt"); });
  }));
}

TEST_F(DiffSyncTest, ATurnsDiffWorksInACheckoutWhosePathHoldsAColon) {
  tavik::testing::TempDir parent;
  const fs::path repo = fs::canonical(parent.path()) / "turn:colon";
  fs::create_directories(repo);
  git_in(repo, {"init", "-q", "-b", "main"});
  std::ofstream(repo / "a.txt") << "one\n";
  // Beside the changed file, one whose content only the repository holds.
  std::ofstream(repo / "b.txt") << "bee\n";
  git_in(repo, {"add", "-A"});
  git_in(repo, {"-c", "user.name=Ann", "-c", "user.email=ann@example.com", "commit", "-q", "-m", "first"});
  proto::Chat chat;
  chat.id = "colon";
  chat.device_id = engine_.services().device_id;
  chat.cwd = repo.string();
  ASSERT_TRUE(engine_.services().workspace->import_chat_row(chat));
  auto taken = sync().take_turn_snapshot("colon", repo.string());
  ASSERT_TRUE(taken) << taken.error().display();
  std::ofstream(repo / "a.txt") << "changed in the turn\n";
  auto diff = checkout_diff(sync(), {.cwd = repo.string(), .mode = "turn", .chat_id = "colon"});
  ASSERT_TRUE(diff) << diff.error().display();
  ASSERT_EQ(diff->files.size(), 1u);
  EXPECT_EQ(diff->files[0].path, "a.txt");
}


TEST_F(DiffSyncTest, ATurnSnapshotPastItsTimeLimitIsGivenUpWithItsGitEnded) {
  // git waits in the open of its excludes file until somebody writes to it.
  tavik::testing::TempDir outside;
  tavik::testing::Fifo excludes(outside.path() / "excludes");
  git_in(repo_, {"config", "core.excludesFile", excludes.path().string()});
  auto own = own_sync({.snapshot_limit = std::chrono::seconds(1)});
  auto taken = own->take_turn_snapshot("c1", repo_.string());
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().display(), "turn snapshot timed out after 1s");
  EXPECT_FALSE(has_reader(excludes.path()));
  EXPECT_FALSE(own->turn_snapshot("c1"));
  // The fresh tree of a turn's diff is bounded the same way.
  auto fresh = own->snapshot_within_limit(repo_.string());
  ASSERT_FALSE(fresh);
  EXPECT_EQ(fresh.error().display(), "turn snapshot timed out after 1s");
  EXPECT_FALSE(has_reader(excludes.path()));
  // Neither left a store behind.
  EXPECT_EQ(store_tally(own->repos()->data_dir() / "turn-snapshots").files, 0u);

  // A checkout held by a capture that does not end is waited for no longer.
  git_in(repo_, {"config", "--unset", "core.excludesFile"});
  auto lock = own->checkout_lock(repo_.string());
  std::lock_guard hold(*lock);
  auto waited = own->take_turn_snapshot("c1", repo_.string());
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().display(), "turn snapshot timed out after 1s");
}

TEST_F(DiffSyncTest, StoppingTheSyncEndsTheGitOfASnapshotInProgress) {
  tavik::testing::TempDir outside;
  tavik::testing::Fifo excludes(outside.path() / "excludes");
  git_in(repo_, {"config", "core.excludesFile", excludes.path().string()});
  auto own = own_sync({});
  own->note_turn_start("c1", repo_.string());
  ASSERT_TRUE(eventually(lists_untracked_now));
  own->shutdown();
  EXPECT_TRUE(eventually([&] { return !lists_untracked_now(); }));
}

// A submodule whose own configuration names a program for everything git
// could start in it: clean, smudge and process filters, a textconv and an
// external diff, the file-system monitor, hooks in its own git folder and
// in a hooks folder of its choosing. The superproject asks for submodule
// diffs inline, summaries and recursion. No road of the engine's own git
// may start any of them.
TEST_F(DiffSyncTest, NoRoadOfBackgroundGitStartsAProgramASubmodulesConfigurationNames) {
  tavik::testing::TempDir upstream;
  const fs::path origin = fs::canonical(upstream.path()) / "origin";
  const fs::path marks = fs::canonical(upstream.path()) / "marks";
  fs::create_directories(origin);
  fs::create_directories(marks);
  git_in(origin, {"init", "-q", "-b", "main"});
  std::ofstream(origin / ".gitattributes") << "*.s filter=subf diff=conv\n";
  std::ofstream(origin / "x.s") << "one\n";
  git_in(origin, {"add", "-A"});
  git_in(origin, {"-c", "user.name=Ann", "-c", "user.email=ann@example.com", "commit", "-q", "-m", "first"});
  git_in(repo_, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", origin.string(), "sub"});
  git_in(repo_, {"-c", "user.name=Ann", "-c", "user.email=ann@example.com", "commit", "-q", "-m", "with a submodule"});
  git_in(repo_, {"config", "diff.submodule", "diff"});
  git_in(repo_, {"config", "status.submoduleSummary", "true"});
  git_in(repo_, {"config", "submodule.recurse", "true"});

  const fs::path sub = repo_ / "sub";
  const fs::path sub_git = fs::path(git_in(sub, {"rev-parse", "--path-format=absolute", "--git-dir"}));
  const auto marker = [&](const fs::path& folder, const std::string& name) {
    fs::create_directories(folder);
    std::ofstream(folder / name) << "#!/bin/sh\ntouch '" << (marks / name).string() << "'\ncat\n";
    fs::permissions(folder / name, fs::perms::owner_all);
    return (folder / name).string();
  };
  const fs::path programs = upstream.path() / "programs";
  for (const char* what : {"clean", "smudge", "process"})
    git_in(sub, {"config", std::string("filter.subf.") + what, marker(programs, what)});
  git_in(sub, {"config", "diff.conv.textconv", marker(programs, "textconv")});
  git_in(sub, {"config", "diff.external", marker(programs, "external")});
  git_in(sub, {"config", "core.fsmonitor", marker(programs, "fsmonitor")});
  for (const char* hook : {"post-index-change", "reference-transaction", "post-checkout", "pre-auto-gc"}) {
    (void)marker(sub_git / "hooks", hook);
    (void)marker(programs / "hooks", std::string(hook));
  }
  // The test's own git in the submodule starts none of them either.
  const auto quiet = [&](std::vector<std::string> args) {
    std::vector<std::string> all = {"-c", "core.hooksPath=/dev/null", "-c", "core.fsmonitor=false",
                                    "-c", "filter.subf.clean=",       "-c", "filter.subf.smudge=",
                                    "-c", "filter.subf.process=",     "-c", "user.name=Ann",
                                    "-c", "user.email=ann@example.com"};
    all.insert(all.end(), args.begin(), args.end());
    return git_in(sub, all);
  };
  std::ofstream(sub / "x.s") << "two\n";
  quiet({"commit", "-q", "-a", "-m", "moved"});
  git_in(sub, {"config", "core.hooksPath", (programs / "hooks").string()});
  // Its file as it was, with stat data git would look past by reading it.
  fs::last_write_time(sub / "x.s", fs::last_write_time(sub / "x.s") + std::chrono::seconds(5));
  const auto ran = [&] {
    std::string out;
    for (const auto& entry : fs::directory_iterator(marks)) out += entry.path().filename().string() + " ";
    return out;
  };
  ASSERT_EQ(ran(), "");

  const auto turn = [&] { return checkout_diff(sync(), {.cwd = repo_.string(), .mode = "turn", .chat_id = "c1"}); };
  struct Road {
    std::string name;
    std::function<void()> run;
  };
  const Road roads[] = {
      {"a turn's snapshot",
       [&] {
         auto taken = sync().take_turn_snapshot("c1", repo_.string());
         ASSERT_TRUE(taken) << taken.error().display();
         auto diff = turn();
         ASSERT_TRUE(diff) << diff.error().display();
         EXPECT_TRUE(diff->files.empty()) << diff->files.front().path;
       }},
      {"a turn's diff of the submodule moved on",
       [&] {
         quiet({"commit", "-q", "--allow-empty", "-m", "moved again"});
         auto diff = turn();
         ASSERT_TRUE(diff) << diff.error().display();
         ASSERT_EQ(diff->files.size(), 1u);
         EXPECT_EQ(diff->files[0].path, "sub");
       }},
      {"the working tree's diff",
       [&] {
         auto diff = checkout_diff(sync(), {.cwd = repo_.string()});
         ASSERT_TRUE(diff) << diff.error().display();
         ASSERT_EQ(diff->files.size(), 1u);
         EXPECT_EQ(diff->files[0].path, "sub");
       }},
      {"the diff of the commit that added the submodule",
       [&] {
         const std::string added = git_in(repo_, {"rev-parse", "HEAD"});
         auto diff = checkout_diff(sync(), {.cwd = repo_.string(), .mode = "commit", .commit_sha = added});
         ASSERT_TRUE(diff) << diff.error().display();
         EXPECT_TRUE(lists({*diff}, "sub"));
       }},
      {"the followed checkout's published diff and status",
       [&] {
         auto diffs = sync().watch_diffs();
         auto status = sync().watch_git_status();
         auto interest = sync().retain_chat("c1");
         EXPECT_TRUE(eventually([&] { return lists(*diffs.borrow(), "sub"); }));
         EXPECT_TRUE(eventually([&] {
           auto list = status.borrow();
           return list->size() == 1 && list->front().files.size() == 1;
         }));
       }},
      {"the history",
       [&] {
         auto page = engine_.services().history->list_git_history(repo_.string(), 0, 10);
         ASSERT_TRUE(page) << page.error().display();
         auto found = engine_.services().history->search_git_history(repo_.string(), "submodule", 0, 10);
         ASSERT_TRUE(found) << found.error().display();
       }},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    road.run();
    EXPECT_EQ(ran(), "") << road.name;
    for (const auto& entry : fs::directory_iterator(marks)) fs::remove(entry.path());
  }
}

}  // namespace
}  // namespace tavik::engine
