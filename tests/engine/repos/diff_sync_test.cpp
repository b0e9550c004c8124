// The diff sync of an assembled engine: a followed chat's checkout is
// captured when its files change and published; a turn's snapshot gives the
// diff of exactly what changed since the turn began; one file's texts of
// that diff.

#include "engine/repos/diff_sync.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "engine/method_fixture.hpp"
#include "engine/workspace/workspace_host.hpp"
#include "support/eventually.hpp"
#include "support/git.hpp"
#include "support/temp_dir.hpp"

namespace tavik::engine {
namespace {

namespace fs = std::filesystem;
using tavik::testing::eventually;
using tavik::testing::git_in;

// Works on the engine's services inside the test process, without a socket. The repository has one
// commit, and chat "c1" points at it.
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
    // The row is imported directly, with the engine's own device id and the repository as cwd;
    // from here on the tests refer to the chat by its id alone.
    EXPECT_TRUE(engine_.services().workspace->import_chat_row(chat));
  }
  CheckoutDiffSync& sync() { return *engine_.services().diff_sync; }

  tavik::testing::TempDir work_;
  fs::path repo_;
  // Declared last, so it is destroyed first, while the objects for the folder it works on still
  // exist.
  MethodFixture engine_;
};

// True if any of the diffs has a file with exactly this path, relative to the checkout.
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
    // The interest lasts as long as this object. The inner block ends it, and the count is then
    // expected to be back at 0.
    auto interest = sync().retain_chat("c1");
    // The first capture comes at once, the watch's after a change.
    ASSERT_TRUE(eventually([&] { return diffs.borrow()->size() == 1; }));
    EXPECT_EQ(diffs.borrow()->front().cwd, repo_.string());
    EXPECT_TRUE(diffs.borrow()->front().files.empty());
    std::ofstream(repo_ / "written.txt") << "by the agent\n";
    std::ofstream(repo_ / "a.txt") << "two\n";
    ASSERT_TRUE(eventually([&] { return lists(*diffs.borrow(), "written.txt") && lists(*diffs.borrow(), "a.txt"); }));
    // Waited for separately, as the status has a watch of its own and need not change together
    // with the diffs.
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
    // 9 MiB; the fixed seed makes the bytes the same on every run.
    std::string bytes(std::size_t{9} << 20, '\0');
    for (char& b : bytes) b = static_cast<char>(random());
    std::ofstream(repo_ / "huge.bin", std::ios::binary) << bytes;
  }
  // Makes the turn's starting point differ from the commit, so that a diff against HEAD could not
  // pass for the turn's diff.
  std::ofstream(repo_ / "a.txt") << "changed before the turn\n";
  proto::GetCheckoutDiffParams turn{.cwd = repo_.string(), .mode = "turn", .chat_id = "c1"};
  // Without a recorded turn the request fails, rather than falling back to another base or an
  // empty diff.
  auto none = checkout_diff(sync(), turn);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "no turn recorded");

  sync().note_turn_start("c1", repo_.string());
  // The snapshot may be finished after note_turn_start returns. Writing before it exists could put
  // the turn's own edits into its starting point.
  ASSERT_TRUE(eventually([&] { return sync().turn_snapshot("c1").has_value(); }));
  // The checkout's own index is left as it was.
  EXPECT_EQ(git_in(repo_, {"status", "--porcelain"}), " M a.txt\n?? before.txt\n?? huge.bin");
  std::uintmax_t stored = 0;
  for (const auto& e : fs::recursive_directory_iterator(sync().turn_snapshot("c1")->store))
    if (e.is_regular_file()) stored += e.file_size();
  // The store stays under 1 MiB in total, which a copy of the incompressible 9 MiB file would far
  // exceed.
  EXPECT_LT(stored, std::uintmax_t{1} << 20);

  std::ofstream(repo_ / "a.txt") << "changed in the turn\n";
  fs::create_directories(repo_ / "src");
  std::ofstream(repo_ / "src" / "new.c") << "int x;\n";
  auto diff = checkout_diff(sync(), turn);
  ASSERT_TRUE(diff) << diff.error().display();
  // before.txt and huge.bin are still untracked but unchanged since the turn began, so neither is
  // listed. That includes huge.bin, although the snapshot does not hold it.
  ASSERT_EQ(diff->files.size(), 2u);
  EXPECT_EQ(diff->files[0].path, "a.txt");
  EXPECT_EQ(diff->files[0].status, "modified");
  // The file itself is named, not just its new folder, and it comes after a.txt because the checks
  // go by position.
  EXPECT_EQ(diff->files[1].path, "src/new.c");
  EXPECT_EQ(diff->files[1].status, "added");

  // Mode and chat id are repeated from the diff request, since the old side has to come from the
  // same snapshot; the checksum ties the texts to that diff.
  proto::GetCheckoutFileDiffTextRequest text{.checkout_id = diff->checkout_id,
                                             .cwd = repo_.string(),
                                             .path = "a.txt",
                                             .mode = "turn",
                                             .chat_id = "c1",
                                             .diff_checksum = diff->checksum};
  auto sides = checkout_file_diff_text(sync(), text);
  ASSERT_TRUE(sides) << sides.error().display();
  // The text at the start of the turn, not the committed "one".
  EXPECT_EQ(sides->old_text, "changed before the turn\n");
  EXPECT_EQ(sides->new_text, "changed in the turn\n");
  EXPECT_FALSE(sides->stale);
}

}  // namespace
}  // namespace tavik::engine
