// Commit history pages and searches on histories made with git fast-import.

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/history/git_history.hpp"
#include "engine/repos/repos.hpp"
#include "platform/subprocess.hpp"
#include "support/git.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tavik::engine {
namespace {

namespace fs = std::filesystem;

using tavik::testing::git_in;
using tavik::testing::git_runs;

// Loads a whole history in one git run, far quicker than a commit at a time. The stream file lies
// beside the repository, not in it, so it never shows as an untracked file, and each call
// overwrites it. The shell is there for the redirection; the path stands in single quotes and so
// must not contain one.
void fast_import(const fs::path& repo, const std::string& stream) {
  const auto file = repo / ".." / "stream";
  // The temporary stream closes at the end of this statement, so the file is complete before git
  // reads it.
  std::ofstream(file) << stream;
  auto out = platform::run_program("sh", {"-c", "git fast-import --quiet < '" + file.string() + "'"}, repo);
  if (!out || !out->status.success()) throw std::runtime_error("fast-import failed: " + (out ? out->err : ""));
}

// Writes one fast-import commit command. The mark names the commit for later parents, sets its
// time (a minute per mark, so mark 100 is 6000 seconds after the start) and names the file it
// adds. Parents are marks defined earlier in the same stream.
std::string commit_block(const std::string& ref, int mark, const std::string& subject, std::vector<int> parents,
                         const std::string& author = "Ann <ann@example.com>") {
  std::string s = "commit " + ref + "\nmark :" + std::to_string(mark) + "\n";
  const std::string when = std::to_string(1'700'000'000 + mark * 60) + " +0000";
  s += "author " + author + " " + when + "\ncommitter " + author + " " + when + "\n";
  // The count is in bytes and must match the text exactly, since fast-import takes that many bytes
  // as the message whatever they hold.
  s += "data " + std::to_string(subject.size()) + "\n" + subject + "\n";
  // The first parent is given by "from", the others by "merge", which keeps their order. Without a
  // "from", a commit on a branch the stream has already made would silently get that branch's tip
  // as its parent; the first commit needs none because its branch is new.
  if (!parents.empty()) s += "from :" + std::to_string(parents[0]) + "\n";
  for (std::size_t i = 1; i < parents.size(); ++i) s += "merge :" + std::to_string(parents[i]) + "\n";
  s += "M 644 inline file" + std::to_string(mark) + "\ndata 1\nx\n\n";
  return s;
}

// main: "Step 1 kw", "Step 2", ... "Step <n>"; side: from Step 2, "Fix the
// parser"; then main's "Merge side kw" merges side.
fs::path make_history(const fs::path& dir, int n) {
  // The result has n + 2 commits, all reachable from main. With n = 10 that is ten steps, one
  // commit on side and the merge: 12. The tests below take their totals from this sum.
  const auto repo = dir / "repo";
  fs::create_directories(repo);
  git_in(repo, {"init", "-q", "-b", "main"});
  std::string stream;
  for (int i = 1; i <= n; ++i)
    stream += commit_block("refs/heads/main", i, "Step " + std::to_string(i) + (i == 1 ? " kw" : ""),
                           i == 1 ? std::vector<int>{} : std::vector<int>{i - 1});
  // Marks 100 and 101 may already be taken by steps when n is large. fast-import lets a mark be
  // set again, and by now the steps have used the old meaning; n itself is still the last step, as
  // long as it is not 100.
  stream += commit_block("refs/heads/side", 100, "Fix the parser", {2}, "Bob <bob@example.com>");
  stream += commit_block("refs/heads/main", 101, "Merge side kw", {n, 100});
  fast_import(repo, stream);
  // fast-import writes objects and refs but leaves the index and the working tree alone; the reset
  // fills them, so the checkout matches main.
  git_in(repo, {"reset", "-q", "--hard", "main"});
  return repo;
}

TEST(GitHistory, PagesInTopologicalOrderWithTotalsOnTheFirstPage) {
  tavik::testing::TempDir dir;
  const auto repo = make_history(dir.path(), 10);  // 12 commits in all
  auto repos = GitHistory::create(dir / "data", "device");

  auto first = repos->list_git_history(repo.string(), 0, 5);
  ASSERT_TRUE(first) << first.error().display();
  ASSERT_EQ(first->commits.size(), 5u);
  EXPECT_EQ(first->commits[0].subject, "Merge side kw");
  EXPECT_EQ(first->commits[0].parent_shas.size(), 2u);
  EXPECT_EQ(first->commits[0].author_email, "ann@example.com");
  EXPECT_EQ(first->head_sha, git_in(repo, {"rev-parse", "HEAD"}));
  // The cursor is simply the number of commits already given out: 0 + 5 here, and 5 + 5 on the
  // next page.
  EXPECT_EQ(first->next_cursor, 5u);
  EXPECT_EQ(first->total_count, 12u);
  EXPECT_EQ(first->head_commit_count, 12u);
  // Tips of main and side.
  EXPECT_EQ(first->branch_tips.size(), 2u);
  EXPECT_FALSE(first->comparison);  // no remote to compare with

  // Later pages carry no totals; the last page has no cursor, also when it
  // is exactly full.
  auto second = repos->list_git_history(repo.string(), 5, 5);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->next_cursor, 10u);
  EXPECT_FALSE(second->total_count);
  EXPECT_TRUE(second->branch_tips.empty());
  // 10 + 2 reaches the total of 12 exactly. Telling this from a full page with more behind it
  // takes knowledge of what follows, not just the size of the page.
  auto last = repos->list_git_history(repo.string(), 10, 2);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->commits.size(), 2u);
  EXPECT_FALSE(last->next_cursor);
  EXPECT_EQ(last->commits.back().subject, "Step 1 kw");

  // Limits: 0 is one, more than 200 is 200.
  auto one = repos->list_git_history(repo.string(), 0, 0);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->commits.size(), 1u);
  // 250 steps make 252 commits, so the cap of 200 still leaves some over and a cursor must come
  // back.
  const auto big = make_history(dir / "big", 250);
  auto capped = repos->list_git_history(big.string(), 0, 1000);
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->commits.size(), 200u);
  EXPECT_EQ(capped->next_cursor, 200u);

  // A folder that exists but is in no repository: the failure must come back as an error that
  // names git, not as an empty page.
  fs::create_directories(dir / "data");
  auto outside = repos->list_git_history((dir / "data").string(), 0, 5);
  ASSERT_FALSE(outside);
  EXPECT_TRUE(outside.error().display().starts_with("git: ")) << outside.error().display();
}

// Asks git itself for a count, so the tests compare with its answer on the present graph and not
// with a number worked out by hand. The arguments choose where the walk starts.
std::uint64_t count_by_git(const fs::path& repo, std::vector<std::string> args) {
  args.insert(args.begin(), {"rev-list", "--count"});
  return std::stoull(git_in(repo, args));
}

// The first page's counts are git's own after every kind of change that
// moves them, and after those that do not: tips added, moved on, moved
// back and removed, a shallow history deepened under the same tips, commits
// replaced or grafted, HEAD detached.
TEST(GitHistory, FirstPageCountsFollowEveryChangeOfTheGraph) {
  tavik::testing::TempDir dir;
  const auto origin = make_history(dir / "o", 12);
  const auto clone = dir / "clone";
  git_in(dir.path(), {"clone", "-q", "--depth", "2", "file://" + origin.string(), clone.string()});
  // The identity is given on the command line so that no configuration of the machine is needed.
  // Empty commits move HEAD without touching files.
  auto commit = [&](const std::string& message) {
    git_in(clone, {"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "--allow-empty", "-m", message});
  };
  // A commit no ref reaches yet, on the oldest commit there is.
  auto loose_commit = [&] {
    // In a shallow clone the commit at the cut counts as having no parents, so it is listed here.
    // One hash of 40 characters is kept in case several roots are printed.
    const std::string root = git_in(clone, {"rev-list", "--max-parents=0", "HEAD"}).substr(0, 40);
    // commit-tree writes the object but moves no ref. The count therefore changes only when a step
    // points a branch or tag at the id returned.
    return git_in(clone, {"-c", "user.name=t", "-c", "user.email=t@t", "commit-tree", "-p", root, "-m", "loose",
                          "HEAD^{tree}"});
  };
  struct Step {
    std::string what;
    std::function<void()> change;
  };
  // The steps run in order on one clone and build on each other: "older" exists only after the
  // rename, for instance. A new step must leave what the later ones expect.
  const std::vector<Step> steps = {
      {"as cloned, shallow", [] {}},
      {"asked again", [] {}},
      {"the shallow history deepened", [&] { git_in(clone, {"fetch", "-q", "--deepen", "3"}); }},
      {"a new commit", [&] { commit("one more"); }},
      {"the whole history fetched", [&] { git_in(clone, {"fetch", "-q", "--unshallow"}); }},
      {"a branch behind HEAD", [&] { git_in(clone, {"branch", "old", "HEAD~4"}); }},
      {"a branch moved on", [&] { git_in(clone, {"branch", "-f", "old", "HEAD~1"}); }},
      {"a branch renamed", [&] { git_in(clone, {"branch", "-m", "old", "older"}); }},
      {"a branch moved on to a commit of its own", [&] { git_in(clone, {"branch", "-f", "older", loose_commit()}); }},
      {"a branch force-moved back", [&] { git_in(clone, {"branch", "-f", "older", "HEAD~6"}); }},
      {"a tag at a commit no branch reaches", [&] { git_in(clone, {"tag", "lost", loose_commit()}); }},
      {"the tag deleted", [&] { git_in(clone, {"tag", "-d", "lost"}); }},
      {"a branch deleted", [&] { git_in(clone, {"branch", "-D", "older"}); }},
      {"a branch on a commit of its own, kept below", [&] { git_in(clone, {"branch", "own", loose_commit()}); }},
      {"a commit replaced by one without parents", [&] { git_in(clone, {"replace", "--graft", "HEAD~3"}); }},
      {"a new commit over the replacement", [&] { commit("over the graft"); }},
      {"the replacement removed", [&] {
         // Only one replacement exists at this point, so the list is the single id that the
         // deletion needs.
         const std::string replaced = git_in(clone, {"replace", "--list"});
         git_in(clone, {"replace", "-d", replaced});
       }},
      {"a graft cutting the history", [&] {
         // A line with an id and nothing after it tells git that this commit has no parents. No
         // ref moves and no object changes, so counts kept by the tips alone would go stale here.
         std::ofstream(clone / ".git" / "info" / "grafts") << git_in(clone, {"rev-parse", "HEAD~2"}) << "\n";
       }},
      {"the graft removed", [&] { fs::remove(clone / ".git" / "info" / "grafts"); }},
      {"HEAD detached further back", [&] { git_in(clone, {"checkout", "-q", "--detach", "HEAD~5"}); }},
      {"back on the branch", [&] { git_in(clone, {"checkout", "-q", "main"}); }},
  };
  // One object serves every step, so whatever it kept from the step before is put to the test by
  // the next. A new one for each step would never have anything old to answer with.
  auto repos = GitHistory::create(dir / "data", "device");
  for (const auto& step : steps) {
    step.change();
    auto page = repos->list_git_history(clone.string(), 0, 3);
    ASSERT_TRUE(page) << step.what << ": " << page.error().display();
    // The total is counted from HEAD and all branches, remote branches and tags; the second count
    // from HEAD alone. The steps with a tag or branch on a commit of its own are those where the
    // two differ.
    EXPECT_EQ(page->total_count, count_by_git(clone, {"HEAD", "--branches", "--remotes", "--tags"})) << step.what;
    EXPECT_EQ(page->head_commit_count, count_by_git(clone, {"HEAD"})) << step.what;
  }
}

// Tells whether one of the traced git runs was a count. The spaces on both sides make it match the
// subcommand as a word, not a part of some path or option.
bool any_count(const std::vector<std::string>& runs) {
  return std::ranges::any_of(runs, [](const std::string& r) { return r.find(" rev-list ") != std::string::npos; });
}

TEST(GitHistory, AnUnchangedRepositoryIsNotCountedAgain) {
  tavik::testing::TempDir dir;
  const auto origin = make_history(dir.path(), 10);
  // A clone, whose first page also compares it with its origin.
  const auto repo = dir / "clone";
  git_in(dir.path(), {"clone", "-q", "file://" + origin.string(), repo.string()});
  const auto trace = dir / "trace";
  // With this variable set to a path, git processes write a trace of what they run there. It is
  // set only after the clone, which is of no interest.
  tavik::testing::ScopedEnv traced("GIT_TRACE2", trace.string());
  auto repos = GitHistory::create(dir / "data", "device");

  std::optional<std::uint64_t> total, head;
  // The totals are carried out of the lambda in the optionals above, so the second listing can be
  // held against the first. An ASSERT in here leaves only the lambda.
  auto runs = git_runs(trace, [&] {
    auto page = repos->list_git_history(repo.string(), 0, 5);
    ASSERT_TRUE(page) << page.error().display();
    total = page->total_count;
    head = page->head_commit_count;
  });
  EXPECT_TRUE(any_count(runs));  // the trace is read
  EXPECT_EQ(total, 12u);
  EXPECT_EQ(head, 12u);

  runs = git_runs(trace, [&] {
    auto page = repos->list_git_history(repo.string(), 0, 5);
    ASSERT_TRUE(page) << page.error().display();
    EXPECT_EQ(page->total_count, total);
    EXPECT_EQ(page->head_commit_count, head);
    ASSERT_TRUE(page->comparison);
    EXPECT_EQ(page->comparison->base, "origin/main");
  });
  // The second page must give the same totals, and its comparison with origin/main, without a
  // single rev-list.
  EXPECT_FALSE(any_count(runs)) << ::testing::PrintToString(runs);
  // Some git still runs, since a change of the repository has to be noticed. This also shows that
  // the check above did not pass on an empty trace.
  EXPECT_FALSE(runs.empty());
}

TEST(GitHistory, EmptyAndUnbornRepositories) {
  tavik::testing::TempDir dir;
  auto repos = GitHistory::create(dir / "data", "device");
  const auto empty = dir / "empty";
  fs::create_directories(empty);
  git_in(empty, {"init", "-q"});
  // No commits is an answer, not an error: an empty page whose two counts are present and 0, and
  // no hash for HEAD.
  auto page = repos->list_git_history(empty.string(), 0, 10);
  ASSERT_TRUE(page) << page.error().display();
  EXPECT_TRUE(page->commits.empty());
  EXPECT_EQ(page->total_count, 0u);
  EXPECT_EQ(page->head_commit_count, 0u);
  EXPECT_FALSE(page->head_sha);
  auto found = repos->search_git_history(empty.string(), "kw", 0, 10);
  ASSERT_TRUE(found) << found.error().display();
  EXPECT_TRUE(found->commits.empty());
  EXPECT_EQ(found->total_count, 0u);
  EXPECT_FALSE(found->head_sha);

  // Refs, but HEAD on a branch not born yet: the refs' history.
  const auto repo = make_history(dir.path(), 3);
  // HEAD now names refs/heads/fresh, which does not exist, while main and side stay as they were.
  // The count for HEAD is then absent, unlike the 0 of the repository without any commit.
  git_in(repo, {"checkout", "-q", "--orphan", "fresh"});
  page = repos->list_git_history(repo.string(), 0, 10);
  ASSERT_TRUE(page) << page.error().display();
  EXPECT_FALSE(page->head_sha);
  EXPECT_FALSE(page->head_commit_count);
  // Three steps, the commit on side and the merge, all reached through the branches.
  EXPECT_EQ(page->commits.size(), 5u);
  found = repos->search_git_history(repo.string(), "kw", 0, 10);
  ASSERT_TRUE(found) << found.error().display();
  EXPECT_FALSE(found->head_sha);
  ASSERT_EQ(found->commits.size(), 2u);
  EXPECT_EQ(found->total_count, 2u);
  EXPECT_EQ(found->commits[0].subject, "Merge side kw");
  // Only the merge and the first step match "kw". The commits between them are hidden, so the
  // merge's parent is shown as the first step itself.
  EXPECT_EQ(found->commits[0].parent_shas, (std::vector<std::string>{found->commits[1].sha}));
  EXPECT_FALSE(found->commits[1].author_email.empty());

  // A folder that is no repository fails the search with git's refusal.
  const auto plain = dir / "plain";
  fs::create_directories(plain);
  // Keeps git from looking for a repository above the test's folder; otherwise one that happened
  // to hold the temporary folder would be found and the search would not fail.
  tavik::testing::ScopedEnv ceiling("GIT_CEILING_DIRECTORIES", dir.path().string());
  found = repos->search_git_history(plain.string(), "kw", 0, 10);
  ASSERT_FALSE(found);
  EXPECT_NE(found.error().display().find("not a git repository"), std::string::npos) << found.error().display();
}

TEST(GitHistory, RefsAtACommitAndTheBaseComparison) {
  tavik::testing::TempDir dir;
  const auto origin = make_history(dir / "o", 3);
  git_in(origin, {"branch", "trunk"});
  // Makes trunk the default branch of the origin. A clone records that as origin/HEAD and checks
  // trunk out, which is why origin/trunk is the base below.
  git_in(origin, {"symbolic-ref", "HEAD", "refs/heads/trunk"});
  const auto clone = dir / "clone";
  git_in(dir.path(), {"clone", "-q", "file://" + origin.string(), clone.string()});
  git_in(clone, {"-c", "user.name=t", "-c", "user.email=t@t", "tag", "-a", "-m", "release", "v2"});
  git_in(clone, {"tag", "b-light"});
  // A tag that names a tree belongs to no commit, so it must be missing from the labels below.
  git_in(clone, {"tag", "tree-tag", "HEAD^{tree}"});
  git_in(clone, {"branch", "a-branch"});
  // Ahead of the base by one; the current branch tracks side, not the base.
  git_in(clone, {"checkout", "-q", "-b", "work", "--track", "origin/side"});
  // The branch keeps origin/side as its upstream but now stands at trunk. Were the upstream used
  // as the base, the name and the counts below would both be different.
  git_in(clone, {"reset", "-q", "--hard", "trunk"});
  git_in(clone, {"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "--allow-empty", "-m", "mine"});

  auto repos = GitHistory::create(dir / "data", "device");
  auto page = repos->list_git_history(clone.string(), 0, 10);
  ASSERT_TRUE(page) << page.error().display();
  ASSERT_TRUE(page->comparison);
  EXPECT_EQ(page->comparison->base, "origin/trunk");
  EXPECT_EQ(page->comparison->ahead, 1u);
  EXPECT_EQ(page->comparison->behind, 0u);
  // Index 0 is the commit just made on work; the merge that trunk names comes right after it.
  const auto& at_trunk = page->commits.at(1);
  EXPECT_EQ(at_trunk.subject, "Merge side kw");
  std::vector<std::string> labels;
  for (const auto& r : at_trunk.refs) labels.push_back(r.kind + ":" + r.label);
  // Branches come first, then tags, then remote branches, by name within each kind. origin/HEAD is
  // not among them, being only a pointer to origin/trunk, and neither is work, which stands one
  // commit further on.
  EXPECT_EQ(labels, (std::vector<std::string>{"branch:a-branch", "branch:trunk", "tag:b-light",
                                              "tag:v2", "remote:origin/main", "remote:origin/trunk"}));

  // Detached HEAD stays at the same commit, yet the comparison goes away: it belongs to a current
  // branch, not to a commit.
  git_in(clone, {"checkout", "-q", "--detach"});
  page = repos->list_git_history(clone.string(), 0, 10);
  ASSERT_TRUE(page);
  EXPECT_FALSE(page->comparison);
}

// The comparison is git's own after every change of HEAD, of the base, of
// the graph between them and of where git finds them: commits on either
// side, a graft or a replacement, remote HEADs moved, missing or naming a
// branch the remote lacks, HEAD detached or a link, a linked worktree.
TEST(GitHistory, TheComparisonFollowsEveryChangeOfHeadAndBase) {
  tavik::testing::TempDir dir;
  const auto origin = make_history(dir / "o", 8);
  // trunk stands one commit behind main, so taking the wrong one of the two as the base also
  // changes the counts.
  git_in(origin, {"branch", "trunk", "main~1"});
  const auto clone = dir / "clone";
  git_in(dir.path(), {"clone", "-q", "file://" + origin.string(), clone.string()});
  const auto worktree = dir / "wt";
  auto commit = [](const fs::path& repo, const std::string& message) {
    git_in(repo, {"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "--allow-empty", "-m", message});
  };
  // A commit on top of `parent` that no branch has.
  auto commit_on = [&](const std::string& parent) {
    // Reuses the tree of the parent and moves no ref; the step that calls it points origin/main at
    // the result, which puts one commit on the base's side only.
    return git_in(clone, {"-c", "user.name=t", "-c", "user.email=t@t", "commit-tree", "-p", parent, "-m", "theirs",
                          parent + "^{tree}"});
  };
  // An empty base means that no comparison may be given. Otherwise the name is also handed to git
  // below, so it must be one that git can resolve in that step's folder.
  struct Step {
    std::string what;
    std::function<void()> change;
    std::optional<std::string> base;
    fs::path folder;
  };
  // Run in order on one clone, each step starting from what the last one left. The first two
  // change nothing, so the second asks again about a state already seen.
  const std::vector<Step> steps = {
      {"as cloned", [] {}, "origin/main", clone},
      {"asked again", [] {}, "origin/main", clone},
      {"asked from a folder inside the checkout", [&] { fs::create_directories(clone / "inner" / "deeper"); },
       "origin/main", clone / "inner" / "deeper"},
      {"a new commit", [&] { commit(clone, "mine"); }, "origin/main", clone},
      {"the base moved on",
       [&] { git_in(clone, {"update-ref", "refs/remotes/origin/main", commit_on("refs/remotes/origin/main")}); },
       "origin/main", clone},
      {"the base moved back", [&] { git_in(clone, {"update-ref", "refs/remotes/origin/main", "HEAD~4"}); },
       "origin/main", clone},
      {"a graft cutting the history",
       [&] { std::ofstream(clone / ".git" / "info" / "grafts") << git_in(clone, {"rev-parse", "HEAD~2"}) << "\n"; },
       "origin/main", clone},
      {"the graft removed", [&] { fs::remove(clone / ".git" / "info" / "grafts"); }, "origin/main", clone},
      {"a commit replaced by one without parents", [&] { git_in(clone, {"replace", "--graft", "HEAD~2"}); },
       "origin/main", clone},
      {"the replacement removed",
       [&] { git_in(clone, {"replace", "-d", git_in(clone, {"replace", "--list"})}); }, "origin/main", clone},
      {"origin's HEAD on another branch", [&] { git_in(clone, {"remote", "set-head", "origin", "trunk"}); },
       "origin/trunk", clone},
      {"upstream's HEAD naming a branch it lacks, which git finds through its HEAD",
       [&] {
         // The ref that HEAD names does not exist, but git also tries refs/remotes/<name>/HEAD
         // when it looks up a name, and the next line creates just that. origin's HEAD still names
         // trunk here, so the step also shows that upstream's HEAD is preferred to it.
         git_in(clone, {"symbolic-ref", "refs/remotes/upstream/HEAD", "refs/remotes/upstream/gone"});
         git_in(clone, {"update-ref", "refs/remotes/upstream/gone/HEAD", "HEAD~3"});
       },
       "upstream/gone", clone},
      {"upstream's HEAD removed",
       [&] {
         // Both refs go again, so that the following steps fall back to origin's HEAD.
         git_in(clone, {"update-ref", "-d", "refs/remotes/upstream/gone/HEAD"});
         git_in(clone, {"symbolic-ref", "--delete", "refs/remotes/upstream/HEAD"});
       },
       "origin/trunk", clone},
      {"HEAD detached", [&] { git_in(clone, {"checkout", "-q", "--detach", "HEAD~1"}); }, std::nullopt, clone},
      {"HEAD detached at the branch's own commit",
       [&] {
         // HEAD goes from the branch to the very commit the branch names. The hash is the same
         // before and after, so only the way HEAD is stored tells that there is nothing to
         // compare.
         git_in(clone, {"checkout", "-q", "main"});
         git_in(clone, {"checkout", "-q", "--detach"});
       },
       std::nullopt, clone},
      {"back on the branch", [&] { git_in(clone, {"checkout", "-q", "main"}); }, "origin/trunk", clone},
      {"a tag named like origin's HEAD's branch", [&] { git_in(clone, {"tag", "origin/trunk", "HEAD~2"}); },
       "remotes/origin/trunk", clone},
      {"the tag deleted", [&] { git_in(clone, {"tag", "-d", "origin/trunk"}); }, "origin/trunk", clone},
      {"HEAD on a branch that names an annotated tag",
       [&] {
         git_in(clone, {"-c", "user.name=t", "-c", "user.email=t@t", "tag", "-a", "-m", "t", "annotated", "HEAD~1"});
         // git refuses to write it; the file says it all the same.
         std::ofstream(clone / ".git" / "refs" / "heads" / "tagged") << git_in(clone, {"rev-parse", "annotated"}) << "\n";
         git_in(clone, {"symbolic-ref", "HEAD", "refs/heads/tagged"});
       },
       "origin/trunk", clone},
      {"every ref packed",
       [&] {
         // HEAD returns to main, and then the loose ref files are gathered into packed-refs.
         // Reading refs only as single files would find nothing after this.
         git_in(clone, {"symbolic-ref", "HEAD", "refs/heads/main"});
         git_in(clone, {"pack-refs", "--all"});
       },
       "origin/trunk", clone},
      {"HEAD a symbolic link to the branch",
       [&] {
         // HEAD may also be a symbolic link into the refs folder instead of a file with text. The
         // old file has to go first, since a link cannot be made over it.
         fs::remove(clone / ".git" / "HEAD");
         fs::create_symlink("refs/heads/main", clone / ".git" / "HEAD");
       },
       "origin/trunk", clone},
      {"a linked worktree on a branch of its own",
       [&] {
         git_in(clone, {"symbolic-ref", "HEAD", "refs/heads/main"});
         // A linked worktree has a HEAD of its own but shares branches and remote branches with
         // the clone, so the base stays origin/trunk while the current branch is another.
         git_in(clone, {"worktree", "add", "-q", "-b", "wt", worktree.string(), "HEAD~2"});
       },
       "origin/trunk", worktree},
      {"a commit in the linked worktree", [&] { commit(worktree, "there"); }, "origin/trunk", worktree},
      {"the linked worktree detached", [&] { git_in(worktree, {"checkout", "-q", "--detach"}); }, std::nullopt,
       worktree},
      {"origin's HEAD removed", [&] { git_in(clone, {"remote", "set-head", "-d", "origin"}); }, "origin/main", clone},
  };
  auto repos = GitHistory::create(dir / "data", "device");
  for (const auto& step : steps) {
    step.change();
    auto page = repos->list_git_history(step.folder.string(), 0, 3);
    ASSERT_TRUE(page) << step.what << ": " << page.error().display();
    // ^{commit} follows tags to the commit behind them. It matters in the step where the branch
    // holds the id of an annotated tag: the hash expected is the commit's, not the tag's.
    EXPECT_EQ(page->head_sha, git_in(step.folder, {"rev-parse", "HEAD^{commit}"})) << step.what;
    if (!step.base) {
      EXPECT_FALSE(page->comparison) << step.what;
      continue;
    }
    ASSERT_TRUE(page->comparison) << step.what;
    // The name must be the one git would understand. Once a tag is called origin/trunk too, that
    // short name means the tag, so the longer remotes/origin/trunk is expected instead.
    EXPECT_EQ(page->comparison->base, *step.base) << step.what;
    // With three dots, git counts the commits on one side only and prints left, tab, right: those
    // only HEAD has (ahead), then those only the base has (behind). One ahead and none behind
    // reads "1\t0", which is the text built below.
    const auto sides = git_in(step.folder, {"rev-list", "--left-right", "--count", "HEAD..." + *step.base});
    EXPECT_EQ(std::to_string(page->comparison->ahead) + "\t" + std::to_string(page->comparison->behind), sides)
        << step.what;
  }
}

// The base is the first candidate git reads as a commit, wherever git finds
// the name: a tag of a tree is passed over, a local branch, a ref outside
// the usual folders or a file in the git folder count, and the current
// branch's own upstream comes last.
TEST(GitHistory, TheBaseIsTheFirstCandidateThatNamesACommit) {
  struct Case {
    std::string what;
    std::function<void(const fs::path&)> setup;
    std::optional<std::string> base;
  };
  // Each case gets a new repository and a new history object, since most setups would get in each
  // other's way. The name expected is also given to git for the counts.
  const std::vector<Case> cases = {
      {"nothing to compare with", [](const fs::path&) {}, std::nullopt},
      {"a tag of a tree, then a local branch",
       [](const fs::path& repo) {
         // origin/main exists as a name but leads to a tree, so it cannot be compared with. The
         // search has to go on to a later candidate instead of giving up.
         git_in(repo, {"tag", "origin/main", "HEAD^{tree}"});
         git_in(repo, {"branch", "upstream/master", "HEAD~2"});
       },
       "upstream/master"},
      {"a ref outside the usual folders", [](const fs::path& repo) { git_in(repo, {"update-ref", "refs/origin/main", "HEAD~1"}); },
       "origin/main"},
      {"a ref outside the usual folders, packed",
       [](const fs::path& repo) {
         // The ref lies directly under refs/, outside heads, tags and remotes; git still finds it,
         // because refs/<name> is among the places it tries. Packing it then takes its file away.
         git_in(repo, {"update-ref", "refs/origin/main", "HEAD~1"});
         git_in(repo, {"pack-refs", "--all"});
       },
       "origin/main"},
      {"a local branch, packed",
       [](const fs::path& repo) {
         git_in(repo, {"branch", "upstream/master", "HEAD~2"});
         git_in(repo, {"pack-refs", "--all"});
       },
       "upstream/master"},
      {"an annotated tag",
       [](const fs::path& repo) {
         git_in(repo, {"-c", "user.name=t", "-c", "user.email=t@t", "tag", "-a", "-m", "t", "origin/main", "HEAD~1"});
       },
       "origin/main"},
      {"a tag of an annotated tag",
       [](const fs::path& repo) {
         // A tag that names another annotated tag has to be followed twice to reach the commit;
         // stopping after one step would leave a tag and no base.
         git_in(repo, {"-c", "user.name=t", "-c", "user.email=t@t", "tag", "-a", "-m", "t", "inner", "HEAD~2"});
         git_in(repo, {"-c", "user.name=t", "-c", "user.email=t@t", "tag", "-a", "-m", "t", "upstream/main", "inner"});
       },
       "upstream/main"},
      {"a tag and a remote-tracking branch of one name: the tag",
       [](const fs::path& repo) {
         // Git looks among tags before remote branches. The printed name is the same either way,
         // but the counts tell them apart: HEAD is 2 ahead of HEAD~1 (the merge and the commit on
         // side) and 4 ahead of HEAD~3.
         git_in(repo, {"update-ref", "refs/remotes/origin/main", "HEAD~1"});
         git_in(repo, {"tag", "origin/main", "HEAD~3"});
       },
       "origin/main"},
      {"a file in the git folder",
       [](const fs::path& repo) {
         // Git first tries a name as a path in the git folder itself, as it does for HEAD, so this
         // file counts as a ref called upstream/master.
         fs::create_directories(repo / ".git" / "upstream");
         std::ofstream(repo / ".git" / "upstream" / "master") << git_in(repo, {"rev-parse", "HEAD~3"}) << "\n";
       },
       "upstream/master"},
      {"the branch's own upstream only",
       [](const fs::path& repo) {
         // A remote of "." means this same repository, so the upstream is the local branch side
         // and the base has no remote's name in front.
         git_in(repo, {"config", "branch.main.remote", "."});
         git_in(repo, {"config", "branch.main.merge", "refs/heads/side"});
       },
       "side"},
      {"an upstream on a remote, configured in an included file",
       [](const fs::path& repo) {
         git_in(repo, {"config", "remote.mirror.url", "/nowhere"});
         // This rule maps refs/heads/dev on the remote to refs/remotes/mirror/dev here, which is
         // how the upstream gets the name mirror/dev.
         git_in(repo, {"config", "remote.mirror.fetch", "+refs/heads/*:refs/remotes/mirror/*"});
         git_in(repo, {"update-ref", "refs/remotes/mirror/dev", "HEAD~1"});
         // The upstream is set in a second file that the configuration includes by a path relative
         // to itself. Reading .git/config alone would not find it.
         std::ofstream(repo / ".git" / "branch.inc") << "[branch \"main\"]\n\tremote = mirror\n\tmerge = refs/heads/dev\n";
         git_in(repo, {"config", "include.path", "branch.inc"});
       },
       "mirror/dev"},
      {"an upstream never fetched",
       [](const fs::path& repo) {
         // Everything is configured, but no ref mirror/dev was ever made. An upstream without a
         // commit gives no comparison, and no error.
         git_in(repo, {"config", "remote.mirror.url", "/nowhere"});
         git_in(repo, {"config", "remote.mirror.fetch", "+refs/heads/*:refs/remotes/mirror/*"});
         git_in(repo, {"config", "branch.main.remote", "mirror"});
         git_in(repo, {"config", "branch.main.merge", "refs/heads/dev"});
       },
       std::nullopt},
      {"an upstream whose short name a tag has too",
       [](const fs::path& repo) {
         git_in(repo, {"config", "branch.main.remote", "."});
         git_in(repo, {"config", "branch.main.merge", "refs/heads/side"});
         // "side" would now mean the tag, so the branch has to be told by the longer name
         // heads/side.
         git_in(repo, {"tag", "side", "HEAD~2"});
       },
       "heads/side"},
      {"an upstream whose short name a remote-tracking branch has too",
       [](const fs::path& repo) {
         git_in(repo, {"config", "branch.main.remote", "."});
         git_in(repo, {"config", "branch.main.merge", "refs/heads/side"});
         git_in(repo, {"update-ref", "refs/remotes/side", "HEAD~2"});
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    tavik::testing::TempDir dir;
    const auto repo = make_history(dir.path(), 5);
    c.setup(repo);
    auto repos = GitHistory::create(dir / "data", "device");
    auto page = repos->list_git_history(repo.string(), 0, 2);
    ASSERT_TRUE(page) << c.what << ": " << page.error().display();
    if (!c.base) {
      EXPECT_FALSE(page->comparison) << c.what;
      continue;
    }
    ASSERT_TRUE(page->comparison) << c.what;
    EXPECT_EQ(page->comparison->base, *c.base) << c.what;
    // Git's own counts for the same pair, left side ahead and right side behind, written with a
    // tab between as they are compared below.
    const auto sides = git_in(repo, {"rev-list", "--left-right", "--count", "HEAD..." + *c.base});
    EXPECT_EQ(std::to_string(page->comparison->ahead) + "\t" + std::to_string(page->comparison->behind), sides)
        << c.what;
  }
}

TEST(GitHistory, SearchShowsMatchesAsACompactedGraph) {
  tavik::testing::TempDir dir;
  const auto repo = make_history(dir.path(), 4);
  auto repos = GitHistory::create(dir / "data", "device");

  // Words are found in order, their letters apart.
  auto found = repos->search_git_history(repo.string(), "fx parser", 0, 10);
  ASSERT_TRUE(found) << found.error().display();
  ASSERT_EQ(found->commits.size(), 1u);
  EXPECT_EQ(found->commits[0].subject, "Fix the parser");
  EXPECT_EQ(found->total_count, 1u);
  EXPECT_TRUE(found->branch_tips.empty());
  // The merge points past hidden commits at its nearest shown ancestor,
  // reached through both parents, once.
  auto graph = repos->search_git_history(repo.string(), "kw", 0, 10);
  ASSERT_TRUE(graph) << graph.error().display();
  ASSERT_EQ(graph->commits.size(), 2u);
  EXPECT_EQ(graph->commits[0].subject, "Merge side kw");
  EXPECT_EQ(graph->commits[1].subject, "Step 1 kw");
  EXPECT_EQ(graph->commits[0].parent_shas, (std::vector<std::string>{graph->commits[1].sha}));
  // Every subject has an "e": pages over all six.
  auto paged = repos->search_git_history(repo.string(), "e", 4, 1);
  ASSERT_TRUE(paged);
  EXPECT_EQ(paged->total_count, 6u);
  EXPECT_EQ(paged->commits.size(), 1u);
  EXPECT_EQ(paged->next_cursor, 5u);
  // A page of a search carries each commit whole, as the history does.
  auto listed = repos->list_git_history(repo.string(), 0, 10);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->commits.size(), 6u);
  // Every commit matches "e", so the search's order is the history's order and position 4 is the
  // same commit in both.
  const auto& want = listed->commits[4];
  ASSERT_EQ(paged->commits[0].sha, want.sha);
  EXPECT_FALSE(want.author_email.empty());
  EXPECT_EQ(paged->commits[0].author_name, want.author_name);
  EXPECT_EQ(paged->commits[0].author_email, want.author_email);
  EXPECT_EQ(paged->commits[0].authored_at, want.authored_at);
  EXPECT_EQ(paged->commits[0].refs.size(), want.refs.size());
  // The same of a page that is not whole, read after the walk (the whole
  // page above is read beside it), and of a page whose commits hold
  // someone else's name.
  for (auto [query, from] : {std::pair<std::string_view, std::uint64_t>{"e", 0}, {"fx parser", 0}, {"e", 5}}) {
    auto some = repos->search_git_history(repo.string(), query, from, 10);
    ASSERT_TRUE(some) << query;
    ASSERT_FALSE(some->commits.empty()) << query;
    for (const auto& c : some->commits) {
      // Looks the commit up by its hash in the plain listing, so the fields compared come from the
      // same commit whatever place it has in the search.
      const auto at = std::ranges::find(listed->commits, c.sha, &GitHistoryCommit::sha);
      ASSERT_NE(at, listed->commits.end());
      EXPECT_EQ(c.author_name, at->author_name) << query << " " << c.subject;
      EXPECT_EQ(c.author_email, at->author_email) << query << " " << c.subject;
      EXPECT_EQ(c.authored_at, at->authored_at) << query << " " << c.subject;
    }
  }

  // A query of blanks is answered before the repository is touched: the folder does not exist, and
  // still there is no error, just a total of 0.
  auto blank = repos->search_git_history("/nowhere", " \t ", 0, 10);
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->total_count, 0u);
}

// The query is split into words, and each must occur in the subject or the hash with its letters
// in order, whatever the case, accented letters included. The words themselves may come in another
// order. The author's name is not searched, and a query without words fits any commit, although a
// search with one returns nothing.
TEST(GitHistory, MatchingRules) {
  GitHistoryCommit c;
  c.sha = "abc123def";
  c.subject = "Fix the Parser — ÉTÉ";
  c.author_name = "Zed";
  struct Case {
    std::string_view query;
    bool want;
  };
  const Case cases[] = {
      {"ABC", true},       {"fx parser", true}, {"parser fx", true}, {"été", true},
      {"Zed", false},      {"xif", false},      {"  ", true},        {"ab3f", true},  // the hash's characters in order
      {"parser zz", false},
  };
  for (auto [query, want] : cases) EXPECT_EQ(repos::git_history_matches(query, c), want) << query;
}

// A hidden commit that reaches many shown ones, some twice, and a parent the
// history does not hold: each is named once, in the order first reached.
TEST(GitHistory, CompactionNamesEveryNearestShownAncestorOnce) {
  std::vector<GitHistoryCommit> commits;
  auto commit = [&](std::string sha, std::vector<std::string> parents) {
    GitHistoryCommit c;
    c.sha = std::move(sha);
    c.parent_shas = std::move(parents);
    commits.push_back(std::move(c));
  };
  std::vector<std::string> wide, want;
  for (int i = 0; i < 20; ++i) wide.push_back("v" + std::to_string(i));
  // The expected list is copied before the extra parents are added. v3 comes a second time and
  // must not show twice; h2 is hidden and leads to v0, already named, and to "outside", which
  // comes last because it is reached last.
  want = wide;
  wide.push_back("v3");
  wide.push_back("h2");
  want.push_back("outside");
  // "top" is shown and has only the hidden h1 as its parent, so its whole list of parents comes
  // from walking through hidden commits.
  commit("top", {"h1"});
  commit("h1", wide);
  commit("h2", {"v0", "outside"});
  for (int i = 0; i < 20; ++i) commit("v" + std::to_string(i), {});
  std::unordered_set<std::string> visible{"top"};
  for (int i = 0; i < 20; ++i) visible.insert("v" + std::to_string(i));

  const auto compacted = repos::compact_history_commits(commits, visible);
  // "top" and the twenty v commits. h1 and h2 are hidden, and "outside" is named as a parent
  // without being a commit of the history.
  ASSERT_EQ(compacted.size(), 21u);
  EXPECT_EQ(compacted[0].sha, "top");
  EXPECT_EQ(compacted[0].parent_shas, want);
  EXPECT_TRUE(compacted[1].parent_shas.empty());
}

// Random histories of the shapes below: merges, criss-cross merges,
// parents the history does not hold (some shared), few or many matches,
// matches only among the newest commits above a long history that holds
// none, a history long enough that a search walks its page on several
// threads, and long ones of topic branches merged into a main line (runs of
// single-parent commits, every page commit's walk down the same line). A search page is the slice of the whole history compacted,
// whatever page is asked for; and the whole compaction (of the shorter
// histories) is the plain definition: a hidden commit stands for the
// nearest shown ancestors through each of its parents, in order, each once.
TEST(GitHistory, SearchPagesAreSlicesOfTheWholeHistoryCompacted) {
  // One kind of random history: its size, the chances used while drawing it, and how many times it
  // is drawn. The two large kinds run fewer rounds than the default because they take longer.
  struct Shape {
    int commits;
    double merge;    // chance of a second (and third) parent
    double outside;  // chance of a parent outside the history
    double match;
    // With 300 commits and a share of 0.15, matches can fall only on the newest 45; the 255 below
    // them hold none, yet walks through hidden commits still go down there.
    double newest = 1;  // the share of the history, from its newest commit, where matches can fall
    int rounds = 12;
    bool topics = false;  // topic branches merged into a main line, instead of the parents above
  };
  // The ends are covered too: a single commit, a chance of 0 (no match, every page empty) and a
  // chance of 1 (nothing hidden).
  const Shape shapes[] = {{1, 0, 0, 1},
                          {30, 0, 0, 0.2},
                          {40, 0.3, 0.1, 0.1},
                          {60, 0.5, 0.2, 0.3},
                          {80, 0.6, 0, 0.05},
                          {50, 0.4, 0.3, 0},
                          {50, 0.4, 0.1, 1},
                          {120, 0.7, 0.05, 0.02},
                          {300, 0.5, 0.02, 0.3, 0.15},
                          {12000, 0.4, 0.01, 0.04, 0.3, 2},
                          {6000, 0, 0, 0.02, 1, 2, true},
                          {6000, 0, 0, 0.005, 0.5, 1, true}};
  // A fixed seed, so that a failure can be met again by running the test again; the messages name
  // the shape's size, the round and the position.
  std::mt19937 rng(20261229);
  auto chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; };
  auto hash = [&] {
    std::string h;
    for (int i = 0; i < 40; ++i) h += "0123456789abcdef"[rng() % 16];
    return h;
  };
  for (const auto& shape : shapes) {
    for (int round = 0; round < shape.rounds; ++round) {
      const int n = shape.commits;
      std::vector<std::string> shas;
      for (int i = 0; i < n; ++i) shas.push_back(hash());
      // Hashes that no commit of the history has. There are only three, so several commits often
      // share the same missing parent.
      const std::vector<std::string> strangers = {hash(), hash(), hash()};
      std::vector<std::vector<std::string>> parents(n);
      // The keys are views into the strings of shas, which must stay unchanged while the map is in
      // use.
      std::unordered_map<std::string_view, int> place;  // where a commit first stands in the history
      for (int i = 0; i < n; ++i) place.emplace(shas[i], i);
      for (int i = 0; i < n; ++i) {
        // A parent is one of the next six commits at most, so it always stands later in the list
        // than its child, as in git's topological order. The last commit has nothing after it and
        // gets a stranger, which also keeps the remainder below from dividing by zero.
        auto pick = [&]() -> std::string {
          if (chance(shape.outside) || i + 1 >= n) return strangers[rng() % strangers.size()];
          return shas[i + 1 + rng() % std::min(n - i - 1, 6)];
        };
        // Each commit but the last has at least one parent. Further ones are drawn without looking
        // at those already there, so the same parent can come twice, and the result must still
        // name it once.
        if (i + 1 < n || chance(0.5)) parents[i].push_back(pick());
        while (!parents[i].empty() && parents[i].size() < 3 && chance(shape.merge)) parents[i].push_back(pick());
        // Criss-cross: two merges of the same two commits, in both orders
        // (both older than this one).
        const auto older = [&](const std::string& p) {
          const auto at = place.find(p);
          return at == place.end() || at->second > i;
        };
        if (i > 0 && parents[i - 1].size() == 2 && older(parents[i - 1][0]) && older(parents[i - 1][1]) &&
            chance(0.3))
          parents[i] = {parents[i - 1][1], parents[i - 1][0]};
      }
      // The parents drawn above are replaced here, while the hashes stay. The list is built from
      // the oldest commit, because a topic has to fork from commits that already exist, and is
      // turned round at the end.
      if (shape.topics) {
        // Made oldest first: topics of one to six commits, each forked a
        // little below the main line's tip and merged back, and now and then
        // a plain commit on the main line.
        std::vector<std::vector<int>> made{{}};
        std::vector<int> main_line{0};
        while (static_cast<int>(made.size()) < n) {
          // A topic takes at most six commits and its merge one more. With fewer than eight places
          // left only plain commits are added, so the list ends at exactly n.
          const int room = n - static_cast<int>(made.size());
          if (room < 8 || rng() % 8 == 0) {
            made.push_back({main_line.back()});
          } else {
            // The fork point lies up to 39 places below the tip of the main line, or at its first
            // commit when the line is shorter than that.
            int tip = main_line[main_line.size() - 1 - std::min<std::size_t>(main_line.size() - 1, rng() % 40)];
            for (int k = 1 + static_cast<int>(rng() % 6); k > 0; --k) {
              made.push_back({tip});
              tip = static_cast<int>(made.size()) - 1;
            }
            // The main line is the first parent and the topic's tip the second, as git records a
            // merge made on the main line.
            made.push_back({main_line.back(), tip});
          }
          main_line.push_back(static_cast<int>(made.size()) - 1);
        }
        // Position j from the oldest becomes n - 1 - j from the newest. With n = 6000 the first
        // commit made lands at 5999, and parents again stand after their children.
        for (int j = 0; j < n; ++j) {
          parents[n - 1 - j].clear();
          for (int p : made[j]) parents[n - 1 - j].push_back(shas[n - 1 - p]);
        }
      }
      std::string log;
      std::unordered_set<std::string> visible;
      for (int i = 0; i < n; ++i) {
        // The draw happens only inside the newest share of the history. The commits that match are
        // noted here, so the expected result does not depend on the code that matches queries.
        const bool match = i < shape.newest * n && chance(shape.match);
        if (match) visible.insert(shas[i]);
        std::string ps;
        for (const auto& p : parents[i]) ps += (ps.empty() ? "" : " ") + p;
        // Six fields, each ended by a NUL: hash, parents, subject, name, e-mail (left empty) and
        // date, with a newline between commits. The NULs are added as characters because a string
        // literal would end at one. No hash in hexadecimal holds the letters of "hit", so the
        // subject alone decides a match.
        log += (i ? "\n" : "") + shas[i] + '\0' + ps + '\0' + (match ? "hit " : "nope ") + std::to_string(i) + '\0' +
               "n" + std::to_string(i) + '\0' + '\0' + "d" + '\0';
      }
      // The end as git leaves it (a newline after the last NUL), without
      // anything after the last NUL, or with the last field not ended by one
      // (still whole).
      if (round % 3 == 0) log += "\n";
      // The remaining third of the rounds leaves the log ended by its last NUL.
      if (round % 3 == 1) log.pop_back();

      // The plain definition.
      std::unordered_map<std::string, std::vector<std::string>> parents_of, nearest_memo;
      for (int i = 0; i < n; ++i) parents_of.emplace(shas[i], parents[i]);
      // The rule written out as plainly as it can be: a commit that is shown, or that the history
      // does not hold, stands for itself; any other stands for what its parents stand for, in
      // order and without repeats. The results are remembered, since many merges would otherwise
      // have the same paths walked over and over.
      std::function<std::vector<std::string>(const std::string&)> nearest = [&](const std::string& at) {
        if (visible.contains(at) || !parents_of.contains(at)) return std::vector<std::string>{at};
        if (auto it = nearest_memo.find(at); it != nearest_memo.end()) return it->second;
        std::vector<std::string> out;
        for (const auto& p : parents_of.at(at))
          for (const auto& v : nearest(p))
            if (std::ranges::find(out, v) == out.end()) out.push_back(v);
        nearest_memo[at] = out;
        return out;
      };
      const auto whole = repos::compact_history_commits(repos::parse_history_log(log, {}), visible);
      // Shown commits are kept one for one; compaction changes their parents but neither drops nor
      // adds a commit.
      ASSERT_EQ(whole.size(), visible.size());
      // The definition's recursion reaches as deep as the history.
      for (const auto& c : n <= 1000 ? whole : std::vector<GitHistoryCommit>{}) {
        std::vector<std::string> want;
        for (const auto& p : parents_of.at(c.sha))
          for (const auto& v : nearest(p))
            if (std::ranges::find(want, v) == want.end()) want.push_back(v);
        ASSERT_EQ(c.parent_shas, want) << c.sha;
      }

      // The pages: one commit, a large page from the start, a slice from the middle, one running
      // over the end, one starting right at the end, one starting past it, and the second half.
      // When nothing matches they must all be empty.
      const std::uint64_t total = whole.size();
      const std::pair<std::uint64_t, std::uint64_t> pages[] = {
          {0, 1}, {0, 200}, {3, 5}, {total ? total - 1 : 0, 2}, {total, 3}, {total + 7, 4}, {total / 2, total}};
      const repos::HistoryQuery query("hit");
      for (auto [from, limit] : pages) {
        // The same page is worked out twice, from the log as one text and from the log in pieces,
        // and both are held against the slice of the whole.
        const auto got = repos::search_history_log(log, query, {}, from, limit);
        EXPECT_EQ(got.total, total);
        // Read as git writes it, in pieces cut anywhere (inside a hash, a
        // field, between a NUL and the newline after it): the same page.
        repos::HistorySearch streamed(query, from, limit);
        for (std::size_t at = 0; at < log.size();) {
          // Every fourth round of the shorter histories goes in one byte at a time, which cuts at
          // every possible place. Otherwise the pieces have 1 to 97 bytes; a last piece that is
          // longer than what remains is shortened by substr.
          const std::size_t size = round % 4 == 0 && n <= 1000 ? 1 : 1 + rng() % 97;
          streamed.feed(std::string_view(log).substr(at, size));
          at += size;
        }
        const auto pieces = streamed.finish({});
        EXPECT_EQ(pieces.total, total);
        ASSERT_EQ(pieces.commits.size(), got.commits.size());
        for (std::size_t k = 0; k < got.commits.size(); ++k) {
          EXPECT_EQ(pieces.commits[k].sha, got.commits[k].sha);
          EXPECT_EQ(pieces.commits[k].parent_shas, got.commits[k].parent_shas);
          EXPECT_EQ(pieces.commits[k].author_name, got.commits[k].author_name);
          EXPECT_EQ(pieces.commits[k].authored_at, got.commits[k].authored_at);
        }
        // The bounds are cut to the total. With 5 matches, from 3 and limit 5 give start 3 and end
        // 5, so two commits; a start past the end gives start equal to end and an empty page, not
        // an error.
        const std::uint64_t start = std::min(from, total), end = std::min(start + limit, total);
        ASSERT_EQ(got.commits.size(), end - start) << "from " << from << " limit " << limit;
        for (std::uint64_t k = start; k < end; ++k) {
          const auto& c = got.commits[k - start];
          EXPECT_EQ(c.sha, whole[k].sha);
          EXPECT_EQ(c.subject, whole[k].subject);
          EXPECT_EQ(c.author_name, whole[k].author_name);
          EXPECT_EQ(c.authored_at, whole[k].authored_at);
          EXPECT_EQ(c.parent_shas, whole[k].parent_shas) << "shape " << n << " round " << round << " at " << k;
        }
      }
    }
  }
}

// A commit object written as it stands, however git would judge it: `text`
// holds its headers, a blank line and its message.
std::string raw_commit(const fs::path& repo, const std::string& text) {
  // The helper file lies beside the repository and is overwritten each time. Binary mode keeps
  // carriage returns and NULs as they are, and --literally has git store objects it would
  // otherwise refuse as badly formed. The id comes back and no ref is moved.
  const auto file = repo / ".." / "object";
  std::ofstream(file, std::ios::binary) << text;
  return git_in(repo, {"hash-object", "-t", "commit", "-w", "--literally", file.string()});
}

// An empty file stored as a tree is the empty tree. Git works the id out in the repository's own
// hash format, so this also serves the SHA-256 case, where a fixed id would be wrong.
std::string empty_tree(const fs::path& repo) {
  const auto file = repo / ".." / "empty";
  std::ofstream(file, std::ios::binary).flush();
  return git_in(repo, {"hash-object", "-t", "tree", "-w", file.string()});
}

// The headers of a commit by Ann at `when` (seconds), on the empty tree.
std::string commit_head(const fs::path& repo, const std::vector<std::string>& parents, long when,
                        const std::string& author = "Ann <ann@example.com>") {
  // Ends after the committer line without a blank one, so callers can add more headers before they
  // close them with "\n" and the message. The author's zone differs from the committer's, so a
  // date taken from the wrong line shows.
  std::string s = "tree " + empty_tree(repo) + "\n";
  for (const auto& p : parents) s += "parent " + p + "\n";
  s += "author " + author + " " + std::to_string(when) + " +0100\n";
  s += "committer Ann <ann@example.com> " + std::to_string(when) + " +0000\n";
  return s;
}

// Puts every field of a commit, its parents and its refs into one line, so that a single
// comparison covers them all. The texts are printed escaped, which makes a stray tab, carriage
// return or odd byte visible in a failure.
std::string tip_line(const GitHistoryCommit& c) {
  std::string s = c.sha + " [";
  for (const auto& p : c.parent_shas) s += p + " ";
  s += "] " + ::testing::PrintToString(c.subject) + " " + ::testing::PrintToString(c.author_name) + " " +
       ::testing::PrintToString(c.author_email) + " " + c.authored_at + " {";
  for (const auto& r : c.refs) s += r.kind + ":" + r.label + " ";
  return s + "}";
}

// The branch tips as the tips log tells them: git's log of HEAD (when it
// names a commit), the branches and the remote branches, each once,
// newest first, read with the refs git lists.
std::vector<std::string> tips_by_git(const fs::path& repo) {
  // Hash, parents, subject, author's name and e-mail, and author's date, each ended by a NUL: the
  // layout that parse_history_log reads.
  const std::string format = "--format=%H%x00%P%x00%s%x00%an%x00%ae%x00%aI%x00";
  // The fields with a star tell what an annotated tag points at and are empty for other refs; the
  // last one is filled only for symbolic refs.
  auto refs = platform::run_program(
      "git",
      {"for-each-ref",
       "--format=%(refname)%00%(objectname)%00%(objecttype)%00%(*objectname)%00%(*objecttype)%00%(symref)%00",
       "refs/heads", "refs/remotes", "refs/tags"},
      repo);
  if (!refs || !refs->status.success()) throw std::runtime_error("for-each-ref failed");
  // --no-walk=sorted prints the named commits alone, without their ancestors, ordered by commit
  // time. The other switches keep a user's settings from adding anything between the fields.
  std::vector<std::string> args{
      "log", "--no-walk=sorted", "--no-color", "--no-decorate", "--no-show-signature", "--no-patch", format};
  // An unborn HEAD would make the log fail as a whole, so HEAD is named only when it leads to a
  // commit. It goes before the branches, which can matter where dates tie.
  auto head = platform::run_program("git", {"rev-parse", "--verify", "HEAD^{commit}"}, repo);
  if (head && head->status.success() && !head->out.empty()) args.emplace_back("HEAD");
  args.emplace_back("--branches");
  args.emplace_back("--remotes");
  auto log = platform::run_program("git", args, repo);
  if (!log || !log->status.success()) throw std::runtime_error("log failed: " + (log ? log->err : ""));
  std::vector<std::string> out;
  for (const auto& c : repos::parse_history_log(log->out, repos::parse_history_refs(refs->out)))
    out.push_back(tip_line(c));
  return out;
}

// The first page's branch tips are the tips log's, byte for byte, on
// repositories made to tell apart every way of reading a commit: subjects
// folded over lines, with carriage returns, tabs and white space at either
// end; a commit's own encoding; idents git reads loosely; dates that tie;
// one commit at many refs; HEAD detached or unborn; refs to tags, trees
// and blobs; replaced and grafted commits, a shallow history; SHA-256.
TEST(GitHistory, BranchTipsAreTheTipsLogsOwn) {
  tavik::testing::TempDir dir;
  struct Case {
    std::string what;
    std::function<void(const fs::path&)> make;
    std::string format = "sha1";
    // Told from the refs listing, without a log of the tips.
    bool told = false;
  };
  // A loose ref written as its file, which git reads whatever object it
  // names (update-ref checks what a branch may name).
  const auto set = [](const fs::path& repo, const std::string& ref, const std::string& id) {
    const auto file = repo / ".git" / ref;
    fs::create_directories(file.parent_path());
    std::ofstream(file) << id << "\n";
  };
  // Makes a branch with a single parentless commit, the shortest way to put one message or one
  // author to the test.
  const auto one = [&](const fs::path& repo, const std::string& branch, const std::string& message, long when,
                       const std::string& author = "Ann <ann@example.com>") {
    set(repo, "refs/heads/" + branch, raw_commit(repo, commit_head(repo, {}, when, author) + "\n" + message));
  };
  // Each with whether the refs tell it (else the log does).
  const std::vector<std::pair<std::string, bool>> messages = {
      {"One line", true},
      {"One line ended\n", true},
      {"Two lines\nof a subject\n\nand a body\n", true},
      {"Three\n  indented\nlines\n", true},
      {"Trailing spaces   \nthen more  \n\nbody\n", false},
      {"Trailing tab\t\nnext\n", false},
      {"Tabs\tinside\n", true},
      {"  Leading spaces\n", true},
      {"\tLeading tab\n", true},
      {"\n\nAfter blank lines\n", false},
      {"\n  \n\t\nAfter white-space lines\n", false},
      {"CR LF\r\nline two\r\n\r\nbody\r\n", false},
      {"CR alone\rin the line\n", false},
      {"Ends with CR\r", false},
      {"A white-space line\n   \nends the subject\n", false},
      {"Form\ffeed and\vvertical tab\n", false},
      {"Ends with form feed\f\nnext\n", false},
      {"", true},
      {"\n", false},
      {"   ", false},
      {"-----BEGIN PGP SIGNATURE-----\nnot one\n-----END PGP SIGNATURE-----\n", true},
      {"Subject\n\n-----BEGIN PGP SIGNATURE-----\nx\n-----END PGP SIGNATURE-----\n", true},
      {"Caf\xc3\xa9 \xe2\x9c\x93 UTF-8\n", true},
      {"Not UTF-8 \xff\xfe\n", true},
      {std::string(5000, 'x') + "\n", true},
  };
  // Told from the refs are idents of the plain form, even with an empty e-mail or spaces and tabs
  // inside the name. Blanks at the ends of the name, no name at all, or a second angle bracket
  // leave the reading to git's log.
  const std::vector<std::pair<std::string, bool>> authors = {
      {"Two  Spaces <a@example.com>", true},
      {"Trailing Space  <b@example.com>", false},
      {" Leading <c@example.com>", false},
      {"<d@example.com>", false},
      {"No Mail <>", true},
      {"Odd > Name <e@example.com>", false},
      {"Two <f@example.com> <g@example.com>", false},
      {"Spaced < h@example.com >", true},
      {"Tab\tName <i@example.com>", true},
      {"Caf\xc3\xa9 <j@example.com>", true},
  };
  // The plain form is one space, the seconds, one space, and a sign with four digits, even for a
  // zone as odd as +9999. A missing part, doubled spaces, a leading zero, a short zone or a number
  // that is too large goes to the log. The longest number is 2^64 + 1, which would wrap round to 1
  // in 64 bits.
  const std::vector<std::pair<std::string, bool>> lines = {
      {"author Ann <ann@example.com> 1700000000 +0530\n", true},
      {"author Ann <ann@example.com> 1700000000 -1200\n", true},
      {"author Ann <ann@example.com> 1700000000 +9999\n", true},
      {"author Ann <ann@example.com> 1700000000\n", false},
      {"author Ann <ann@example.com>\n", false},
      {"author Ann <ann@example.com> 0 +0000\n", true},
      {"author Ann <ann@example.com> 99999999999 +0000\n", false},
      {"author Ann <ann@example.com> 18446744073709551617 +0000\n", false},
      {"author Ann <ann@example.com>  1700000000  +0000\n", false},
      {"author Ann <ann@example.com> 01700000000 +0000\n", false},
      {"author Ann <ann@example.com> 1700000000 +00\n", false},
  };
  // The committer's date is not shown, but it orders the tips, so a line that is hard to read can
  // move a commit. These carry no flag: the order and the fields must match the log, however they
  // were found.
  const std::vector<std::string> committers = {
      "committer Ann <ann@example.com> 99999999999 +0000\n",
      "committer Ann <ann@example.com> 17179869184 +0000\n",
      "committer Ann <ann@example.com>\n",
      "committer Ann > x <ann@example.com> 1700000600 +0000\n",
      "committer Ann <ann@example.com> 1700000700 +0000 extra\n",
  };
  std::vector<Case> cases = {
      {"branches, a remote with its HEAD, tags",
       [&](const fs::path& repo) {
         // The second commit is 100 seconds newer than its parent, which fixes the order of the
         // tips.
         const auto a = raw_commit(repo, commit_head(repo, {}, 1'700'000'000) + "\nFirst\n");
         const auto b =
             raw_commit(repo, commit_head(repo, {a}, 1'700'000'100) + "\nSecond\n\nWith a body.\n");
         set(repo, "refs/heads/main", b);
         set(repo, "refs/heads/side", a);
         set(repo, "refs/remotes/origin/main", a);
         git_in(repo, {"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/main"});
         git_in(repo, {"tag", "light", a});
         git_in(repo,
                {"-c", "user.name=t", "-c", "user.email=t@t", "tag", "-a", "-m", "note", "annotated", b});
       },
       "sha1", true},
      {"subjects folded and trimmed",
       [&](const fs::path& repo) {
         // Ten seconds between the commits give each branch its own place in the order, so a
         // difference points to one message.
         long when = 1'700'000'000;
         for (std::size_t i = 0; i < messages.size(); ++i)
           one(repo, "m" + std::to_string(i), messages[i].first, when += 10);
         git_in(repo, {"symbolic-ref", "HEAD", "refs/heads/m0"});
       }},
      {"a commit's own encoding",
       [&](const fs::path& repo) {
         // The name and the message hold single Latin-1 bytes, and the header says so. Git's log
         // converts them to UTF-8 for printing, while the stored object keeps the bytes as
         // written.
         std::string head = commit_head(repo, {}, 1'700'000'000, "Jos\xe9 <jose@example.com>");
         set(repo, "refs/heads/main", raw_commit(repo, head + "encoding ISO-8859-1\n\nCaf\xe9\n"));
         head = commit_head(repo, {}, 1'700'000'010);
         set(repo, "refs/heads/utf8", raw_commit(repo, head + "encoding UTF-8\n\nCaf\xc3\xa9\n"));
         set(repo, "refs/heads/lower", raw_commit(repo, head + "encoding utf8\n\nplain\n"));
       }},
      {"output encoding set in the repository",
       [&](const fs::path& repo) {
         one(repo, "main", "Caf\xc3\xa9\n", 1'700'000'000, "Jos\xc3\xa9 <jose@example.com>");
         // The log now prints in Latin-1, so its bytes differ from those stored in the commit. The
         // tips must follow the log.
         git_in(repo, {"config", "i18n.logOutputEncoding", "ISO-8859-1"});
       }},
      {"commit encoding set in the repository",
       [&](const fs::path& repo) {
         one(repo, "main", "Caf\xc3\xa9\n", 1'700'000'000);
         // Where no output encoding is set, git's log takes this one for its output as well.
         git_in(repo, {"config", "i18n.commitEncoding", "ISO-8859-1"});
       }},
      {"idents git reads loosely",
       [&](const fs::path& repo) {
         long when = 1'700'000'000;
         for (std::size_t i = 0; i < authors.size(); ++i)
           one(repo, "a" + std::to_string(i), "Subject\n", when += 10, authors[i].first);
         // From here the commits are put together by hand, because commit_head would write both
         // the author and the committer line in good form.
         const std::string tree = "tree " + empty_tree(repo) + "\n";
         const std::string c = "committer Ann <ann@example.com> 1700000500 +0000\n";
         for (std::size_t i = 0; i < lines.size(); ++i)
           set(repo, "refs/heads/d" + std::to_string(i),
               raw_commit(repo, tree + lines[i].first + c + "\nDated\n"));
         const std::string a = "author Ann <ann@example.com> 1700000000 +0000\n";
         for (std::size_t i = 0; i < committers.size(); ++i)
           set(repo, "refs/heads/c" + std::to_string(i),
               raw_commit(repo, tree + a + committers[i] + "\nCommitted\n"));
         set(repo, "refs/heads/twice",
             raw_commit(repo,
                        tree + a + c + "author Bob <bob@example.com> 1600000000 +0000\n\nAuthor twice\n"));
         set(repo, "refs/heads/no-message", raw_commit(repo, tree + a + c));
         set(repo, "refs/heads/no-author", raw_commit(repo, tree + c + "\nNo author\n"));
         set(repo, "refs/heads/swapped", raw_commit(repo, tree + c + a + "\nSwapped\n"));
       }},
      {"headers besides the usual ones",
       [&](const fs::path& repo) {
         // Values such as mergetag and gpgsig run over several lines, each further one starting
         // with a space. Some of those lines look like headers or like an empty line, but must not
         // be taken for a parent or for the end of the headers.
         const auto a = raw_commit(repo, commit_head(repo, {}, 1'700'000'000) + "\nBase\n");
         const auto b = raw_commit(repo, commit_head(repo, {}, 1'700'000'010) + "\nOther\n");
         set(repo, "refs/heads/merge",
             raw_commit(
                 repo,
                 commit_head(repo, {a, b}, 1'700'000'020) + "mergetag object " + b +
                     "\n type commit\n tag v1\n tagger T <t@t> 1 +0000\n \n "
                     "a tag\ngpgsig -----BEGIN PGP SIGNATURE-----\n \n abc\n -----END PGP SIGNATURE-----\n"
                     "\nSigned merge\n"));
         set(repo, "refs/heads/twice-parent",
             raw_commit(repo, commit_head(repo, {a, a}, 1'700'000'030) + "\nSame parent\n"));
         // Here a parent line follows the committer line, out of its usual place. The two commits
         // after it hold a NUL, in the message and in a header; their lengths (14 and 23 bytes)
         // are written out because a literal would otherwise end at the NUL.
         std::string late = commit_head(repo, {a}, 1'700'000'040);
         set(repo, "refs/heads/late-parent", raw_commit(repo, late + "parent " + b + "\n\nLate parent\n"));
         set(repo, "refs/heads/nul",
             raw_commit(repo, commit_head(repo, {a}, 1'700'000'050) + std::string("\nBefore\0after\n", 14)));
         set(repo, "refs/heads/nul-header",
             raw_commit(repo, commit_head(repo, {a}, 1'700'000'060) +
                                  std::string("x-note a\0b\n\nNul header\n", 23)));
         set(repo, "refs/heads/space-line",
             raw_commit(repo, commit_head(repo, {a}, 1'700'000'070) + " \n\nA space line ends no header\n"));
       }},
      {"dates that tie, one commit at many refs",
       [&](const fs::path& repo) {
         // Four commits with the same date, so only the order in which git meets the refs decides.
         // The names a-b, a/b and a0 are close on purpose: in byte order "-" comes before "/", and
         // "/" before "0", which differs from sorting folder by folder.
         std::vector<std::string> ids;
         for (int i = 0; i < 4; ++i)
           ids.push_back(
               raw_commit(repo, commit_head(repo, {}, 1'700'000'000) + "\nTie " + std::to_string(i) + "\n"));
         const auto newer = raw_commit(repo, commit_head(repo, {}, 1'700'000'100) + "\nNewer\n");
         set(repo, "refs/heads/z", ids[0]);
         set(repo, "refs/heads/a/b", ids[1]);
         set(repo, "refs/heads/a-b", ids[2]);
         set(repo, "refs/heads/a0", ids[0]);
         set(repo, "refs/heads/b", newer);
         set(repo, "refs/remotes/origin/x", ids[3]);
         set(repo, "refs/remotes/origin/y", ids[1]);
         set(repo, "refs/remotes/a/z", newer);
         git_in(repo, {"tag", "t", ids[3]});
         git_in(repo, {"symbolic-ref", "HEAD", "refs/heads/z"});
         // The refs so far are packed and one more is then written as a loose file, so both kinds
         // must be read and merged into one order.
         git_in(repo, {"pack-refs", "--all"});
         set(repo, "refs/heads/loose", ids[2]);
       },
       "sha1", true},
      {"HEAD detached at a commit no ref names",
       [&](const fs::path& repo) {
         // The listing of refs does not hold this commit at all, so it can reach the tips only
         // through HEAD.
         const auto a = raw_commit(repo, commit_head(repo, {}, 1'700'000'000) + "\nNamed\n");
         const auto b = raw_commit(repo, commit_head(repo, {a}, 1'700'000'100) + "\nNot named\n");
         set(repo, "refs/heads/main", a);
         set(repo, "HEAD", b);
       }},
      {"HEAD detached at a commit a tag names",
       [&](const fs::path& repo) {
         const auto a = raw_commit(repo, commit_head(repo, {}, 1'700'000'000) + "\nBranch\n");
         const auto b = raw_commit(repo, commit_head(repo, {a}, 1'700'000'100) + "\nTagged\n");
         set(repo, "refs/heads/main", a);
         // Tags are not among the tips, so this commit counts because HEAD is there, not because
         // of the tag.
         git_in(repo, {"tag", "there", b});
         set(repo, "HEAD", b);
       }},
      {"HEAD detached at a remote branch's commit",
       [&](const fs::path& repo) {
         const auto a = raw_commit(repo, commit_head(repo, {}, 1'700'000'000) + "\nBranch\n");
         const auto b = raw_commit(repo, commit_head(repo, {a}, 1'700'000'100) + "\nRemote\n");
         set(repo, "refs/heads/main", a);
         set(repo, "refs/remotes/up/main", b);
         set(repo, "HEAD", b);
       },
       "sha1", true},
      {"HEAD not born yet",
       [&](const fs::path& repo) {
         one(repo, "main", "Main\n", 1'700'000'000);
         // HEAD names a branch without a commit and adds no tip; main is still there.
         git_in(repo, {"symbolic-ref", "HEAD", "refs/heads/unborn"});
       },
       "sha1", true},
      {"refs to tags, trees and blobs",
       [&](const fs::path& repo) {
         // This commit is reached only through a tag, and one branch holds the id of the tag
         // object, not of the commit. The tree and the blob below are no commits and have no place
         // among the tips.
         const auto a = raw_commit(repo, commit_head(repo, {}, 1'700'000'000) + "\nTagged commit\n");
         one(repo, "main", "Main\n", 1'700'000'100);
         git_in(repo,
                {"-c", "user.name=t", "-c", "user.email=t@t", "tag", "-a", "-m", "note", "annotated", a});
         set(repo, "refs/heads/at-tag", git_in(repo, {"rev-parse", "refs/tags/annotated"}));
         set(repo, "refs/remotes/o/at-tree", empty_tree(repo));
         const auto file = repo / ".." / "blob";
         std::ofstream(file) << "blob\n";
         set(repo, "refs/heads/at-blob", git_in(repo, {"hash-object", "-w", file.string()}));
       }},
      {"a replaced commit",
       [&](const fs::path& repo) {
         const auto a = raw_commit(repo, commit_head(repo, {}, 1'700'000'000) + "\nOriginal\n");
         const auto b = raw_commit(repo, commit_head(repo, {}, 1'700'000'100) + "\nReplacement\n");
         set(repo, "refs/heads/main", a);
         // The branch still names the first commit, but git reads the content of the second in its
         // place: the old id with the new subject.
         git_in(repo, {"replace", a, b});
       }},
      {"a grafted commit",
       [&](const fs::path& repo) {
         const auto a = raw_commit(repo, commit_head(repo, {}, 1'700'000'000) + "\nRoot\n");
         const auto b = raw_commit(repo, commit_head(repo, {a}, 1'700'000'100) + "\nChild\n");
         set(repo, "refs/heads/main", b);
         fs::create_directories(repo / ".git" / "info");
         // The commit's own text still names its parent, while the graft says that it has none.
         // The log follows the graft; taking the parents from the text would show one too many.
         std::ofstream(repo / ".git" / "info" / "grafts") << b << "\n";
       }},
      {"a shallow history",
       [&](const fs::path& repo) {
         const auto a = raw_commit(repo, commit_head(repo, {}, 1'700'000'000) + "\nRoot\n");
         const auto b = raw_commit(repo, commit_head(repo, {a}, 1'700'000'100) + "\nChild\n");
         set(repo, "refs/heads/main", b);
         // A commit listed in this file is where the history is cut, so git shows it without
         // parents although its text names one.
         std::ofstream(repo / ".git" / "shallow") << b << "\n";
       }},
      {"a commit-graph",
       [&](const fs::path& repo) {
         const auto a = raw_commit(repo, commit_head(repo, {}, 1'700'000'000) + "\nRoot\n");
         set(repo, "refs/heads/main", raw_commit(repo, commit_head(repo, {a}, 1'700'000'100) + "\nChild\n"));
         set(repo, "refs/heads/old", a);
         // The graph file holds parents and dates a second time, apart from the commits. Its
         // presence must not change the tips.
         git_in(repo, {"commit-graph", "write", "--reachable"});
       },
       "sha1", true},
      {"a mailmap, which the author's name as the log prints it does not follow",
       [&](const fs::path& repo) {
         one(repo, "main", "Mapped\n", 1'700'000'000);
         std::ofstream(repo / ".mailmap") << "Other <other@example.com> Ann <ann@example.com>\n";
       },
       "sha1", true},
      // Git reads an id in either case and always prints it in lower case.
      {"a parent and a tree written in upper case",
       [&](const fs::path& repo) {
         const auto a = raw_commit(repo, commit_head(repo, {}, 1'700'000'000) + "\nRoot\n");
         std::string head = commit_head(repo, {a}, 1'700'000'100);
         // Both ids are replaced in place by upper-case ones of the same length, so the commit
         // differs from a usual one in nothing else.
         for (const auto& id : {a, empty_tree(repo)}) {
           std::string upper = id;
           for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
           head.replace(head.find(id), id.size(), upper);
         }
         set(repo, "refs/heads/main", raw_commit(repo, head + "\nUpper\n"));
       }},
      {"a parent written in mixed case",
       [&](const fs::path& repo) {
         const auto a = raw_commit(repo, commit_head(repo, {}, 1'700'000'000) + "\nRoot\n");
         std::string mixed = a;
         // Every other character, starting with the first; digits stay as they are.
         for (std::size_t i = 0; i < mixed.size(); i += 2)
           mixed[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(mixed[i])));
         std::string head = commit_head(repo, {a}, 1'700'000'100);
         head.replace(head.find(a), a.size(), mixed);
         set(repo, "refs/heads/main", raw_commit(repo, head + "\nMixed\n"));
       }},
      // Larger than the refs call may print: the tips are commits, and what
      // else a branch names is never printed.
      {"a branch at a blob of 6 MiB beside branches at commits",
       [&](const fs::path& repo) {
         const auto a = raw_commit(repo, commit_head(repo, {}, 1'700'000'000) + "\nRoot\n");
         set(repo, "refs/heads/main", raw_commit(repo, commit_head(repo, {a}, 1'700'000'100) + "\nChild\n"));
         set(repo, "refs/heads/old", a);
         const auto file = repo / ".." / "large";
         std::ofstream(file, std::ios::binary) << std::string(6 << 20, 'b');
         set(repo, "refs/heads/large", git_in(repo, {"hash-object", "-w", file.string()}));
       }},
      {"SHA-256",
       [&](const fs::path& repo) {
         // Ids have 64 characters here instead of 40, so nothing may rely on the shorter length.
         // The message's two lines also have to be joined into one subject.
         const auto a = raw_commit(repo, commit_head(repo, {}, 1'700'000'000) + "\nRoot\n");
         set(repo, "refs/heads/main",
             raw_commit(repo, commit_head(repo, {a}, 1'700'000'100) + "\nTwo\nlines\n"));
         set(repo, "refs/remotes/o/old", a);
       },
       "sha256", true},
  };
  // Each subject, ident and date alone as well, so that one the refs tell
  // is not hidden by another they leave to the log.
  for (const auto& [m, told] : messages)
    cases.push_back({"the subject " + ::testing::PrintToString(m.substr(0, 80)),
                     [&](const fs::path& repo) { one(repo, "main", m, 1'700'000'000); }, "sha1", told});
  // The lambdas of these loops refer to elements of the vectors above instead of copying them.
  // They are called later, in the loop over the cases, so the vectors must stay as they are until
  // then.
  for (const auto& [a, told] : authors)
    cases.push_back({"the author " + ::testing::PrintToString(a),
                     [&](const fs::path& repo) { one(repo, "main", "Subject\n", 1'700'000'000, a); }, "sha1",
                     told});
  for (const auto& [line, told] : lines)
    cases.push_back(
        {"the author line " + ::testing::PrintToString(line),
         [&](const fs::path& repo) {
           set(repo, "refs/heads/main",
               raw_commit(repo, "tree " + empty_tree(repo) + "\n" + line +
                                    "committer Ann <ann@example.com> 1700000500 +0000\n\nDated\n"));
         },
         "sha1", told});
  for (const auto& line : committers)
    cases.push_back({"the committer line " + ::testing::PrintToString(line), [&](const fs::path& repo) {
                       set(repo, "refs/heads/main",
                           raw_commit(repo, "tree " + empty_tree(repo) + "\n" +
                                                "author Ann <ann@example.com> 1700000000 +0000\n" + line +
                                                "\nCommitted\n"));
                     }});
  // No configuration of the machine's own, but for its system file, which
  // git reads whatever the test sets; one that may change how the log
  // prints a commit (an encoding, an include) keeps every tip to the log.
  tavik::testing::ScopedEnv home("HOME", (dir / "home").string());
  tavik::testing::ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
  // Run once, on the spot. A file that is missing reads as empty text and counts as quiet. The
  // text is put in lower case first because git does not mind the case of names in its
  // configuration, and "include" also finds the conditional kind.
  const bool system_file_quiet = [] {
    std::ifstream in("/etc/gitconfig");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text.find("encoding") == std::string::npos && text.find("include") == std::string::npos;
  }();
  if (!system_file_quiet)
    std::cerr << "/etc/gitconfig names an encoding or an include: no tip is told from the refs here\n";
  const auto trace = dir / "trace";
  auto repos = GitHistory::create(dir / "data", "device");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // Each case has a numbered folder with the repository one level down, so the helper files
    // written to its parent folder stay with their own case.
    const auto repo = dir / std::to_string(i) / "repo";
    fs::create_directories(repo);
    git_in(repo, {"init", "-q", "-b", "main", "--object-format=" + c.format});
    c.make(repo);
    // Asked before tracing is switched on: this helper runs a --no-walk log itself, which would
    // otherwise look like one made by the listing.
    const auto expected = tips_by_git(repo);
    std::optional<EngineResult<GitHistoryPage>> page;
    // Called at once, so the tracing variable is set only while the page is listed. The page comes
    // out through the optional above, and the traced runs are the lambda's result.
    const auto runs = [&] {
      tavik::testing::ScopedEnv traced("GIT_TRACE2", trace.string());
      return git_runs(trace, [&] { page = repos->list_git_history(repo.string(), 0, 5); });
    }();
    ASSERT_TRUE(*page) << c.what << ": " << page->error().display();
    if (c.told && system_file_quiet) {
      // --no-walk is the mark of a log of the tips; the log of the page itself walks the history
      // and does not count. On a machine whose system file may change how the log prints, this
      // check is left out and the comparison below still holds.
      EXPECT_FALSE(std::ranges::any_of(
          runs, [](const std::string& r) { return r.find("--no-walk") != std::string::npos; }))
          << c.what << ": " << ::testing::PrintToString(runs);
    }
    std::vector<std::string> tips;
    for (const auto& t : (*page)->branch_tips) tips.push_back(tip_line(t));
    // The order counts as well as the content, as both are lists and not sets.
    EXPECT_EQ(tips, expected) << c.what;
  }
}

// A git too old to print an object in the refs listing ("%(raw)")
// refuses the refs call that would tell the tips: the first page then
// lists the refs as before and asks the tips log, as on any git.
TEST(GitHistory, AGitWithoutTheObjectAtomStillGivesTheFirstPage) {
  tavik::testing::TempDir dir;
  const auto repo = make_history(dir.path(), 5);
  tavik::testing::ScopedEnv home("HOME", (dir.path() / "home").string());
  tavik::testing::ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
  auto repos = GitHistory::create(dir.path() / "data", "device");
  // The answer with the machine's own git is what the second listing must repeat.
  const auto plain = repos->list_git_history(repo.string(), 0, 5);
  ASSERT_TRUE(plain) << plain.error().display();

  // The older git: refuses the atom as git does an unknown field.
  const auto bin = dir.path() / "bin";
  fs::create_directories(bin);
  // The real program is looked up before PATH changes; later the name would lead to the script,
  // which would then call itself.
  const auto real = platform::run_program("sh", {"-c", "command -v git"}, dir.path());
  ASSERT_TRUE(real && real->status.success());
  std::string real_git = real->out;
  while (!real_git.empty() && (real_git.back() == '\n' || real_git.back() == '\r')) real_git.pop_back();
  {
    std::ofstream script(bin / "git");
    // Looks through the arguments for the atom and fails with git's message and exit code 128 if
    // one has it. Anything else goes to the real git with its arguments unchanged, and exec hands
    // over input, output and exit code as well.
    script << "#!/bin/sh\n"
              "for a in \"$@\"; do case \"$a\" in *'%(raw'*) echo 'fatal: unknown field name: raw' >&2; "
              "exit 128;; esac; done\n"
              "exec '"
           << real_git << "' \"$@\"\n";
  }
  // A new file has no right to be executed, and without it the script would be passed over in the
  // search for git.
  fs::permissions(bin / "git", fs::perms::owner_all);
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  // The folder with the script goes in front, so it is found first, while other programs such as
  // sh are still found behind it.
  tavik::testing::ScopedEnv older("PATH", bin.string() + ":" + path);

  // A second object with a data folder of its own, so nothing kept by the first listing can answer
  // in place of the older git.
  auto other = GitHistory::create(dir.path() / "data2", "device");
  const auto page = other->list_git_history(repo.string(), 0, 5);
  ASSERT_TRUE(page) << page.error().display();
  std::vector<std::string> tips, expected;
  for (const auto& t : page->branch_tips) tips.push_back(tip_line(t));
  for (const auto& t : plain->branch_tips) expected.push_back(tip_line(t));
  // Falling back must not be visible: tips, commits and counts are the same as before, and no
  // error is passed on.
  EXPECT_EQ(tips, expected);
  ASSERT_EQ(page->commits.size(), plain->commits.size());
  for (std::size_t i = 0; i < page->commits.size(); ++i)
    EXPECT_EQ(tip_line(page->commits[i]), tip_line(plain->commits[i]));
  EXPECT_EQ(page->total_count, plain->total_count);
  EXPECT_EQ(page->head_commit_count, plain->head_commit_count);
}

TEST(GitHistory, MalformedGitOutputIsSkippedGroupByGroup) {
  using namespace std::string_literals;
  // The s suffix keeps the NULs inside the text, where a plain literal would end at the first.
  // Each group has six fields: ref, object, its type, the tagged object, that one's type, and the
  // target of a symbolic ref. A digit must not follow \0 directly, as it would become part of the
  // escape.
  const std::string refs = "refs/heads/b\0c1\0commit\0\0\0\0"s      // a branch
                           "refs/remotes/o/HEAD\0c1\0commit\0\0\0refs/remotes/o/main\0"s  // symbolic
                           "refs/tags/t\0t1\0tag\0tree1\0tree\0\0"s  // tag of a tree
                           "refs/notes/x\0c1\0commit\0\0\0\0"s       // not shown
                           "refs/tags/a\0t2\0tag\0c1\0commit\0\0"s    // annotated, at its commit
                           "refs/heads/short\0c1"s;                  // incomplete
  const auto by_commit = repos::parse_history_refs(refs);
  // Four groups leave no trace: the symbolic HEAD, the tag of a tree, the ref outside the shown
  // folders and the one that breaks off. The annotated tag is filed under the commit it points at,
  // c1, and not under its own id t2.
  ASSERT_EQ(by_commit.size(), 1u);
  ASSERT_EQ(by_commit.at("c1").size(), 2u);
  // The refs of a commit keep the order in which they were listed.
  EXPECT_EQ(by_commit.at("c1")[0].label, "b");
  EXPECT_EQ(by_commit.at("c1")[1].label, "a");

  // The first commit is whole. The second group has six fields but an empty hash, and the third
  // stops after three. Neither may be taken for a commit, nor may it shift the fields of the one
  // before.
  const std::string log = "c1\0p1 p2\0subject\0n\0e\0d\0\n\0x\0y\0z\0w\0v\0\nc3\0\0s\0"s;
  const auto commits = repos::parse_history_log(log, by_commit);
  ASSERT_EQ(commits.size(), 1u);
  // Parents are split at the space, and the refs found above are attached by the commit's hash.
  EXPECT_EQ(commits[0].parent_shas, (std::vector<std::string>{"p1", "p2"}));
  EXPECT_EQ(commits[0].refs.size(), 2u);
}

}  // namespace
}  // namespace tavik::engine
