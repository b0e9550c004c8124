// Checkout diffs computed with real git: the working tree's edits, adds,
// deletes, renames, binary and untracked files, the checksum, repositories
// without a commit, unrelated histories, and a repository whose hooks and
// drivers would run programs of its own.

#include "engine/checkout_diffs/diff_capture.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>

#include "support/fifo.hpp"
#include "support/files.hpp"
#include "support/git.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tavik::engine::diff {
namespace {

namespace fs = std::filesystem;
using proto::DiffFileSummary;
using tavik::testing::git_in;
using tavik::testing::write_file;

void commit_all(const fs::path& repo, const std::string& message) {
  git_in(repo, {"add", "-A"});
  git_in(repo, {"-c", "user.name=Ann", "-c", "user.email=ann@example.com", "commit", "-q", "-m", message});
}

class Repo : public ::testing::Test {
 protected:
  Repo() : root_(fs::canonical(tmp_.path())) { git_in(root_, {"init", "-q", "-b", "main"}); }
  tavik::testing::TempDir tmp_;
  fs::path root_;
};

std::string summary(const std::vector<DiffFileSummary>& files) {
  std::string out;
  for (const auto& f : files) {
    if (!out.empty()) out += ' ';
    out += f.status + ":" + (f.old_path ? *f.old_path + ">" : "") + f.path + "+" + std::to_string(f.additions) + "-" +
           std::to_string(f.deletions) + (f.binary ? "b" : "");
  }
  return out;
}

TEST(DiffOutput, NameStatusNumstatStatusPathsAndBatches) {
  using namespace std::string_literals;
  const std::string names = "M\0a.txt\0R100\0old name\0new name\0A\0bin\0D\0gone\0"s;
  auto files = parse_name_status(names);
  apply_numstat(files, "3\t1\ta.txt\0" "0\t0\t\0old name\0new name\0" "-\t-\tbin\0" "0\t2\tgone\0"s);
  EXPECT_EQ(summary(files), "modified:a.txt+3-1 renamed:old name>new name+0-0 added:bin+0-0b deleted:gone+0-2");

  const auto paths = status_paths(" M b\0R  new\0old\0?? z/u\0?? a\0!! ignored\0"s);
  EXPECT_EQ(paths.changed, (std::vector<std::string>{"b", "new", "old"}));
  EXPECT_EQ(paths.untracked, (std::vector<std::string>{"a", "z/u"}));
  EXPECT_FALSE(has_non_utf8_status_path("?? fine\0"s));
  EXPECT_TRUE(has_non_utf8_status_path("?? bad\xff\0"s));
  EXPECT_TRUE(has_non_utf8_status_path("R  new\0old\xfe\0"s));

  // Each path costs its length and one.
  const auto batches = path_batches({"aaaa", "bbbb", "cc", std::string(20, 'x'), "d"}, 10);
  ASSERT_EQ(batches.size(), 4u);
  EXPECT_EQ(batches[0], (std::vector<std::string>{"aaaa", "bbbb"}));
  EXPECT_EQ(batches[1], (std::vector<std::string>{"cc"}));
  EXPECT_EQ(batches[2], (std::vector<std::string>{std::string(20, 'x')}));
  EXPECT_EQ(batches[3], (std::vector<std::string>{"d"}));

  for (const char* bad : {"", "/etc/passwd", "../x", "a/../../x", "a/./b"})
    EXPECT_FALSE(validate_diff_path(bad)) << bad;
  EXPECT_TRUE(validate_diff_path("src/main.c"));

  // The patch that adds an untracked file: a last line without its line
  // feed reads as one with it; a header path with white space, a quote or
  // a backslash in it is quoted.
  for (const auto& [path, text, patch] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"n.txt", "one\ntwo", "diff --git a/n.txt b/n.txt\nnew file mode 100644\n--- /dev/null\n+++ b/n.txt\n"
                                 "@@ -0,0 +1,2 @@\n+one\n+two\n"},
           {"n.txt", "one\ntwo\n", "diff --git a/n.txt b/n.txt\nnew file mode 100644\n--- /dev/null\n+++ b/n.txt\n"
                                   "@@ -0,0 +1,2 @@\n+one\n+two\n"},
           {"e.txt", "", "diff --git a/e.txt b/e.txt\nnew file mode 100644\n--- /dev/null\n+++ b/e.txt\n"
                         "@@ -0,0 +1,0 @@\n\n"},
           {"with space.txt", "x\ny\n",
            "diff --git \"a/with space.txt\" \"b/with space.txt\"\nnew file mode 100644\n--- /dev/null\n"
            "+++ \"b/with space.txt\"\n@@ -0,0 +1,2 @@\n+x\n+y\n"},
           {"tab\tq\"b\\.txt", "x\n",
            "diff --git \"a/tab\\tq\\\"b\\\\.txt\" \"b/tab\\tq\\\"b\\\\.txt\"\nnew file mode 100644\n--- /dev/null\n"
            "+++ \"b/tab\\tq\\\"b\\\\.txt\"\n@@ -0,0 +1,1 @@\n+x\n"},
       })
    EXPECT_EQ(untracked_patch(path, text), patch) << path;
}

// A file's patch alone is its part of a whole patch only where a header of
// its own begins and another path's (or the end) follows.
TEST(DiffOutput, AFilesPatchIsItsPartOfTheWholePatchOnlyWhereItsOwnPieceBeginsAndEnds) {
  const std::string a = "diff --git a/a.txt b/a.txt\nindex 1..2 100644\n--- a/a.txt\n+++ b/a.txt\n@@ -1 +1 @@\n-x\n+y\n";
  const std::string a_more = a + "@@ -9 +9 @@\n-p\n+q\n";
  const std::string b = "diff --git a/b.txt b/b.txt\nindex 3..4 100644\n--- a/b.txt\n+++ b/b.txt\n@@ -1 +1 @@\n-u\n+v\n";
  const std::string a_gone = "diff --git a/a.txt b/a.txt\ndeleted file mode 100644\nindex 1..0\n--- a/a.txt\n+++ /dev/null\n"
                             "@@ -1 +0,0 @@\n-x\n";
  const std::string a_link = "diff --git a/a.txt b/a.txt\nnew file mode 120000\nindex 0..5\n--- /dev/null\n+++ b/a.txt\n"
                             "@@ -0,0 +1 @@\n+t\n\\ No newline at end of file\n";
  // A line of content that reads as a header is a hunk's line all the same.
  const std::string quoting = "diff --git a/q.txt b/q.txt\n--- a/q.txt\n+++ b/q.txt\n@@ -1 +1 @@\n-x\n+" + a;
  struct Case {
    std::string patch, piece;
    bool held;
  };
  for (const auto& [patch, piece, held] : std::vector<Case>{
           {a + b, a, true},
           {b + a, a, true},
           {a, a, true},
           {a_more + b, a, false},  // the whole patch has more of the file
           {a + b, a_more, false},
           {a + "* Unmerged path c.txt\n", a, true},
           {a + b, b.substr(0, b.size() - 1), false},  // not a whole piece
           {quoting, a, false},
           {a_gone + a_link + b, a_gone + a_link, true},  // a file become a link: two pieces, one path
           {a_gone + a_link + b, a_gone, false},
           {a_gone + a_link + b, a_link, false},
           {b, a, false},
           {a + b, "", false},
           {a + b, "@@ -1 +1 @@\n-x\n+y\n", false},
       })
    EXPECT_EQ(patch_holds_piece(patch, piece), held) << patch << "---\n" << piece;
}

TEST_F(Repo, TheWorkingTreesChangesTrackedAndUntrackedWithAStableChecksum) {
  write_file(root_ / "keep.txt", "one\ntwo\nthree\n");
  write_file(root_ / "gone.txt", "bye\n");
  write_file(root_ / "moved.txt", "a long enough line to be found again after the rename\n");
  write_file(root_ / "image.bin", std::string("\x89PNG\0\0\x01", 7));
  commit_all(root_, "first");
  const std::string head = git_in(root_, {"rev-parse", "HEAD"});

  write_file(root_ / "keep.txt", "one\n2\nthree\nfour\n");
  fs::remove(root_ / "gone.txt");
  git_in(root_, {"mv", "moved.txt", "renamed.txt"});
  write_file(root_ / "image.bin", std::string("\x89PNG\0\0\x02", 7));
  write_file(root_ / "new dir" / "untracked.txt", "u1\nu2\n");
  write_file(root_ / "empty", "");
  write_file(root_ / "zero.bin", std::string("a\0b", 3));

  auto first = capture_diff(root_, std::nullopt);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->head, head);
  EXPECT_EQ(first->branch, "main");
  EXPECT_FALSE(first->truncated);
  EXPECT_EQ(summary(first->files),
            "deleted:gone.txt+0-1 modified:image.bin+0-0b modified:keep.txt+2-1 renamed:moved.txt>renamed.txt+0-0 "
            "added:empty+0-0 added:new dir/untracked.txt+2-0 added:zero.bin+0-0b");
  EXPECT_EQ(first->additions, 4u);
  EXPECT_EQ(first->deletions, 2u);
  EXPECT_NE(first->patch.find("+u2\n"), std::string::npos);
  EXPECT_NE(first->patch.find("+four\n"), std::string::npos);
  EXPECT_EQ(first->checksum.size(), 64u);

  auto again = capture_diff(root_, std::nullopt);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->checksum, first->checksum);
  write_file(root_ / "new dir" / "untracked.txt", "u1\nu2\nu3\n");
  auto changed = capture_diff(root_, std::nullopt);
  ASSERT_TRUE(changed);
  EXPECT_NE(changed->checksum, first->checksum);

  // One commit against its parent.
  commit_all(root_, "second");
  const std::string second = git_in(root_, {"rev-parse", "HEAD"});
  auto commit = capture_commit_diff(root_, second);
  ASSERT_TRUE(commit) << commit.error().display();
  EXPECT_EQ(commit->head, second);
  EXPECT_EQ(commit->files.size(), 7u);
}

TEST_F(Repo, BeforeTheFirstCommitEverythingIsAddedAndUnrelatedHistoriesHaveNoMergeBase) {
  write_file(root_ / "a.txt", "x\n");
  git_in(root_, {"add", "a.txt"});
  auto capture = capture_diff(root_, std::nullopt);
  ASSERT_TRUE(capture) << capture.error().display();
  EXPECT_FALSE(capture->head);
  EXPECT_EQ(summary(capture->files), "added:a.txt+1-0");

  commit_all(root_, "first");
  git_in(root_, {"checkout", "-q", "--orphan", "other"});
  write_file(root_ / "b.txt", "y\n");
  commit_all(root_, "unrelated");
  const std::string main = git_in(root_, {"rev-parse", "main"});
  auto base = merge_base(root_, main, "main");
  ASSERT_FALSE(base);
  EXPECT_EQ(base.error().display(), "no merge base with main");
  EXPECT_EQ(parent_commit(root_, main), std::string(kEmptyTree));
}

// A repository whose configuration would run its own programs from a diff
// or a status: the file-system monitor hook, a textconv driver, an
// external diff and clean/smudge/process filters each write a marker.
TEST_F(Repo, NoProgramOfTheRepositoryRuns) {
  write_file(root_ / "a.txt", "one\n");
  write_file(root_ / "b.dat", "data\n");
  commit_all(root_, "first");
  const fs::path marks = fs::canonical(tmp_.path()) / ".." / ("marks-" + root_.filename().string());
  fs::create_directories(marks);
  auto script = [&](const std::string& name) {
    const fs::path p = marks / name;
    std::ofstream(p) << "#!/bin/sh\ntouch '" << (marks / (name + ".ran")).string() << "'\ncat\n";
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  };
  git_in(root_, {"config", "core.fsmonitor", script("fsmonitor")});
  git_in(root_, {"config", "diff.conv.textconv", script("textconv")});
  git_in(root_, {"config", "diff.external", script("external")});
  git_in(root_, {"config", "filter.f.clean", script("clean")});
  git_in(root_, {"config", "filter.f.smudge", script("smudge")});
  git_in(root_, {"config", "filter.p.process", script("process")});
  write_file(root_ / ".gitattributes", "*.txt diff=conv filter=f\n*.dat filter=p\n");
  write_file(root_ / "a.txt", "two\n");
  write_file(root_ / "b.dat", "more data\n");
  // Make the index's stat data stale so that git must look at the files.
  fs::last_write_time(root_ / "a.txt", fs::last_write_time(root_ / "a.txt") + std::chrono::seconds(5));

  auto capture = capture_diff(root_, std::nullopt);
  ASSERT_TRUE(capture) << capture.error().display();
  EXPECT_NE(capture->patch.find("+two"), std::string::npos) << capture->patch;
  auto blob = read_blob(root_, "HEAD", "a.txt");
  ASSERT_TRUE(blob);
  EXPECT_EQ(blob->out, "one\n");
  for (const auto& entry : fs::directory_iterator(marks))
    EXPECT_FALSE(entry.path().extension() == ".ran") << entry.path() << " ran";
  fs::remove_all(marks);
}

// A submodule's own configuration is never read for its programs: the
// diff shows the submodule moved to another commit, not what is changed
// inside its working tree, and none of its filters runs.
TEST_F(Repo, ASubmoduleShowsItsCommitAndNoneOfItsProgramsRuns) {
  tavik::testing::TempDir upstream;
  const fs::path origin = fs::canonical(upstream.path());
  git_in(origin, {"init", "-q", "-b", "main"});
  write_file(origin / "x.txt", "one\n");
  commit_all(origin, "first");
  write_file(root_ / "a.txt", "one\n");
  git_in(root_, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", origin.string(), "sub"});
  commit_all(root_, "with a submodule");

  const fs::path sub = root_ / "sub";
  const fs::path ran = fs::canonical(tmp_.path()) / ".." / ("submodule-filter-ran-" + root_.filename().string());
  const fs::path filter = origin / "filter.sh";
  std::ofstream(filter) << "#!/bin/sh\ntouch '" << ran.string() << "'\ncat\n";
  fs::permissions(filter, fs::perms::owner_all);
  write_file(sub / ".gitattributes", "*.txt filter=s\n");
  write_file(sub / "y.txt", "in the submodule\n");
  commit_all(sub, "moved");
  git_in(sub, {"config", "filter.s.clean", filter.string()});
  // And changed inside, with stat data git must look past.
  write_file(sub / "x.txt", "two\n");
  fs::last_write_time(sub / "x.txt", fs::last_write_time(sub / "x.txt") + std::chrono::seconds(5));

  auto capture = capture_diff(root_, std::nullopt);
  ASSERT_TRUE(capture) << capture.error().display();
  EXPECT_EQ(summary(capture->files), "modified:sub+1-1");
  EXPECT_NE(capture->patch.find("Subproject commit"), std::string::npos) << capture->patch;
  EXPECT_EQ(parse_git_status(*capture).files.size(), 1u);
  EXPECT_FALSE(fs::exists(ran));
  fs::remove(ran);
}

// The failures of the capped runner: git that cannot start in the
// folder, git that fails saying why, git that fails silently.
TEST_F(Repo, TheCappedRunnersFailuresSayWhatWentWrong) {
  write_file(root_ / "a.txt", "one\n");
  commit_all(root_, "first");
  struct Case {
    fs::path folder;
    std::vector<std::string> args;
    std::string failure;
  };
  const Case cases[] = {
      {root_ / "gone", {"status"}, "git spawn failed: No such file or directory"},
      {root_, {"rev-parse", "--verify", "no-such-ref"}, "git: fatal: Needed a single revision"},
      {root_, {"diff", "--quiet", "HEAD", "--"}, ""},
  };
  write_file(root_ / "a.txt", "two\n");
  for (const Case& c : cases) {
    auto out = run_git_capped(c.folder, c.args, 1024);
    ASSERT_FALSE(out) << c.args[0];
    if (c.failure.empty())
      EXPECT_TRUE(out.error().display().starts_with("git exited ")) << out.error().display();
    else
      EXPECT_EQ(out.error().display(), c.failure);
  }
}

// A patch past its cap is cut at a line's end and says so; a commit's
// patch says it in its own words.
TEST_F(Repo, ACutPatchEndsWithItsMarker) {
  write_file(root_ / "a.txt", "one\n");
  commit_all(root_, "first");
  std::string big;
  for (int i = 0; big.size() <= (std::size_t{7} << 19); ++i) big += "line " + std::to_string(i) + " of a big file\n";
  write_file(root_ / "big.txt", big);
  commit_all(root_, "big");
  const std::string commit = git_in(root_, {"rev-parse", "HEAD"});
  auto of_commit = capture_commit_diff(root_, commit);
  ASSERT_TRUE(of_commit) << of_commit.error().display();
  EXPECT_TRUE(of_commit->truncated);
  EXPECT_TRUE(of_commit->patch.ends_with("of a big file\n# Milvane diff truncated\n"))
      << of_commit->patch.substr(of_commit->patch.size() - 80);
  // The same change, uncommitted.
  git_in(root_, {"reset", "-q", "--soft", "HEAD~1"});
  git_in(root_, {"rm", "-q", "--cached", "big.txt"});
  git_in(root_, {"add", "-N", "big.txt"});
  auto of_tree = capture_diff(root_, std::nullopt);
  ASSERT_TRUE(of_tree) << of_tree.error().display();
  EXPECT_TRUE(of_tree->truncated);
  EXPECT_TRUE(of_tree->patch.ends_with("of a big file\n# Tavik diff truncated\n"))
      << of_tree->patch.substr(of_tree->patch.size() - 80);
}

TEST_F(Repo, ATrackedFileReplacedByASpecialFileIsAChangedEntryNotAFailedDiff) {
  write_file(root_ / "b.txt", "one\n");
  write_file(root_ / "c.txt", "one\n");
  commit_all(root_, "first");
  fs::remove(root_ / "b.txt");
  ASSERT_EQ(::mkfifo((root_ / "b.txt").c_str(), 0644), 0);
  write_file(root_ / "c.txt", "one\ntwo\n");

  auto capture = capture_diff(root_, std::nullopt);
  ASSERT_TRUE(capture) << capture.error().display();
  EXPECT_EQ(summary(capture->files), "modified:b.txt+0-0b modified:c.txt+1-0");
  EXPECT_NE(capture->patch.find("+two"), std::string::npos) << capture->patch;
  EXPECT_EQ(capture->patch.find("b.txt"), std::string::npos) << capture->patch;
}

TEST_F(Repo, AGitThatPrintsPastItsCapIsEndedThereNotReadToItsEnd) {
  // A git that prints far more than the cap, then keeps its output open
  // (asked for the repository's filter drivers, it has none).
  tavik::testing::TempDir bin;
  {
    std::ofstream script(bin.path() / "git");
    script << "#!/bin/sh\n[ \"$1\" = config ] && exit 1\nhead -c 8000000 /dev/zero\nexec sleep 600\n";
  }
  ::chmod((bin.path() / "git").c_str(), 0755);
  tavik::testing::ScopedEnv path("PATH", bin.path().string() + ":" + std::getenv("PATH"));
  constexpr std::size_t kCap = std::size_t{1} << 20;
  auto out = tavik::testing::answered_within(
      std::chrono::seconds(60), [&] { return run_git_capped(root_, {"log"}, kCap); }, [] {});
  ASSERT_TRUE(out) << "git was read on past its cap";
  ASSERT_TRUE(*out) << out->error().display();
  EXPECT_TRUE((*out)->truncated);
  EXPECT_EQ((*out)->out.size(), kCap);
}

}  // namespace
}  // namespace tavik::engine::diff
