// Commit history pages and searches on histories made with git fast-import.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "engine/repos/repos.hpp"
#include "platform/subprocess.hpp"
#include "support/git.hpp"
#include "support/temp_dir.hpp"

namespace tavik::engine {
namespace {

namespace fs = std::filesystem;

using tavik::testing::git_in;

void fast_import(const fs::path& repo, const std::string& stream) {
  const auto file = repo / ".." / "stream";
  std::ofstream(file) << stream;
  auto out = platform::run_program("sh", {"-c", "git fast-import --quiet < '" + file.string() + "'"}, repo);
  if (!out || !out->status.success()) throw std::runtime_error("fast-import failed: " + (out ? out->err : ""));
}

std::string commit_block(const std::string& ref, int mark, const std::string& subject, std::vector<int> parents,
                         const std::string& author = "Ann <ann@example.com>") {
  std::string s = "commit " + ref + "\nmark :" + std::to_string(mark) + "\n";
  const std::string when = std::to_string(1'700'000'000 + mark * 60) + " +0000";
  s += "author " + author + " " + when + "\ncommitter " + author + " " + when + "\n";
  s += "data " + std::to_string(subject.size()) + "\n" + subject + "\n";
  if (!parents.empty()) s += "from :" + std::to_string(parents[0]) + "\n";
  for (std::size_t i = 1; i < parents.size(); ++i) s += "merge :" + std::to_string(parents[i]) + "\n";
  s += "M 644 inline file" + std::to_string(mark) + "\ndata 1\nx\n\n";
  return s;
}

// main: "Step 1 kw", "Step 2", ... "Step <n>"; side: from Step 2, "Fix the
// parser"; then main's "Merge side kw" merges side.
fs::path make_history(const fs::path& dir, int n) {
  const auto repo = dir / "repo";
  fs::create_directories(repo);
  git_in(repo, {"init", "-q", "-b", "main"});
  std::string stream;
  for (int i = 1; i <= n; ++i)
    stream += commit_block("refs/heads/main", i, "Step " + std::to_string(i) + (i == 1 ? " kw" : ""),
                           i == 1 ? std::vector<int>{} : std::vector<int>{i - 1});
  stream += commit_block("refs/heads/side", 100, "Fix the parser", {2}, "Bob <bob@example.com>");
  stream += commit_block("refs/heads/main", 101, "Merge side kw", {n, 100});
  fast_import(repo, stream);
  git_in(repo, {"reset", "-q", "--hard", "main"});
  return repo;
}

TEST(GitHistory, PagesInTopologicalOrderWithTotalsOnTheFirstPage) {
  tavik::testing::TempDir dir;
  const auto repo = make_history(dir.path(), 10);  // 12 commits in all
  auto repos = Repos::create(dir / "data", "device");

  auto first = repos->list_git_history(repo.string(), 0, 5);
  ASSERT_TRUE(first) << first.error().display();
  ASSERT_EQ(first->commits.size(), 5u);
  EXPECT_EQ(first->commits[0].subject, "Merge side kw");
  EXPECT_EQ(first->commits[0].parent_shas.size(), 2u);
  EXPECT_EQ(first->commits[0].author_email, "ann@example.com");
  EXPECT_EQ(first->head_sha, git_in(repo, {"rev-parse", "HEAD"}));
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
  auto last = repos->list_git_history(repo.string(), 10, 2);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->commits.size(), 2u);
  EXPECT_FALSE(last->next_cursor);
  EXPECT_EQ(last->commits.back().subject, "Step 1 kw");

  // Limits: 0 is one, more than 200 is 200.
  auto one = repos->list_git_history(repo.string(), 0, 0);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->commits.size(), 1u);
  const auto big = make_history(dir / "big", 250);
  auto capped = repos->list_git_history(big.string(), 0, 1000);
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->commits.size(), 200u);
  EXPECT_EQ(capped->next_cursor, 200u);

  fs::create_directories(dir / "data");
  auto outside = repos->list_git_history((dir / "data").string(), 0, 5);
  ASSERT_FALSE(outside);
  EXPECT_TRUE(outside.error().display().starts_with("git: ")) << outside.error().display();
}

TEST(GitHistory, EmptyAndUnbornRepositories) {
  tavik::testing::TempDir dir;
  auto repos = Repos::create(dir / "data", "device");
  const auto empty = dir / "empty";
  fs::create_directories(empty);
  git_in(empty, {"init", "-q"});
  auto page = repos->list_git_history(empty.string(), 0, 10);
  ASSERT_TRUE(page) << page.error().display();
  EXPECT_TRUE(page->commits.empty());
  EXPECT_EQ(page->total_count, 0u);
  EXPECT_EQ(page->head_commit_count, 0u);
  EXPECT_FALSE(page->head_sha);

  // Refs, but HEAD on a branch not born yet: the refs' history.
  const auto repo = make_history(dir.path(), 3);
  git_in(repo, {"checkout", "-q", "--orphan", "fresh"});
  page = repos->list_git_history(repo.string(), 0, 10);
  ASSERT_TRUE(page) << page.error().display();
  EXPECT_FALSE(page->head_sha);
  EXPECT_FALSE(page->head_commit_count);
  EXPECT_EQ(page->commits.size(), 5u);
}

TEST(GitHistory, RefsAtACommitAndTheBaseComparison) {
  tavik::testing::TempDir dir;
  const auto origin = make_history(dir / "o", 3);
  git_in(origin, {"branch", "trunk"});
  git_in(origin, {"symbolic-ref", "HEAD", "refs/heads/trunk"});
  const auto clone = dir / "clone";
  git_in(dir.path(), {"clone", "-q", "file://" + origin.string(), clone.string()});
  git_in(clone, {"-c", "user.name=t", "-c", "user.email=t@t", "tag", "-a", "-m", "release", "v2"});
  git_in(clone, {"tag", "b-light"});
  git_in(clone, {"tag", "tree-tag", "HEAD^{tree}"});
  git_in(clone, {"branch", "a-branch"});
  // Ahead of the base by one; the current branch tracks side, not the base.
  git_in(clone, {"checkout", "-q", "-b", "work", "--track", "origin/side"});
  git_in(clone, {"reset", "-q", "--hard", "trunk"});
  git_in(clone, {"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "--allow-empty", "-m", "mine"});

  auto repos = Repos::create(dir / "data", "device");
  auto page = repos->list_git_history(clone.string(), 0, 10);
  ASSERT_TRUE(page) << page.error().display();
  ASSERT_TRUE(page->comparison);
  EXPECT_EQ(page->comparison->base, "origin/trunk");
  EXPECT_EQ(page->comparison->ahead, 1u);
  EXPECT_EQ(page->comparison->behind, 0u);
  const auto& at_trunk = page->commits.at(1);
  EXPECT_EQ(at_trunk.subject, "Merge side kw");
  std::vector<std::string> labels;
  for (const auto& r : at_trunk.refs) labels.push_back(r.kind + ":" + r.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"branch:a-branch", "branch:trunk", "tag:b-light",
                                              "tag:v2", "remote:origin/main", "remote:origin/trunk"}));

  git_in(clone, {"checkout", "-q", "--detach"});
  page = repos->list_git_history(clone.string(), 0, 10);
  ASSERT_TRUE(page);
  EXPECT_FALSE(page->comparison);
}

TEST(GitHistory, SearchShowsMatchesAsACompactedGraph) {
  tavik::testing::TempDir dir;
  const auto repo = make_history(dir.path(), 4);
  auto repos = Repos::create(dir / "data", "device");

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
  const auto& want = listed->commits[4];
  ASSERT_EQ(paged->commits[0].sha, want.sha);
  EXPECT_FALSE(want.author_email.empty());
  EXPECT_EQ(paged->commits[0].author_name, want.author_name);
  EXPECT_EQ(paged->commits[0].author_email, want.author_email);
  EXPECT_EQ(paged->commits[0].authored_at, want.authored_at);
  EXPECT_EQ(paged->commits[0].refs.size(), want.refs.size());

  auto blank = repos->search_git_history("/nowhere", " \t ", 0, 10);
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->total_count, 0u);
}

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
  want = wide;
  wide.push_back("v3");
  wide.push_back("h2");
  want.push_back("outside");
  commit("top", {"h1"});
  commit("h1", wide);
  commit("h2", {"v0", "outside"});
  for (int i = 0; i < 20; ++i) commit("v" + std::to_string(i), {});
  std::unordered_set<std::string> visible{"top"};
  for (int i = 0; i < 20; ++i) visible.insert("v" + std::to_string(i));

  const auto compacted = repos::compact_history_commits(commits, visible);
  ASSERT_EQ(compacted.size(), 21u);
  EXPECT_EQ(compacted[0].sha, "top");
  EXPECT_EQ(compacted[0].parent_shas, want);
  EXPECT_TRUE(compacted[1].parent_shas.empty());
}

TEST(GitHistory, MalformedGitOutputIsSkippedGroupByGroup) {
  using namespace std::string_literals;
  const std::string refs = "refs/heads/b\0c1\0commit\0\0\0\0"s      // a branch
                           "refs/remotes/o/HEAD\0c1\0commit\0\0\0refs/remotes/o/main\0"s  // symbolic
                           "refs/tags/t\0t1\0tag\0tree1\0tree\0\0"s  // tag of a tree
                           "refs/notes/x\0c1\0commit\0\0\0\0"s       // not shown
                           "refs/tags/a\0t2\0tag\0c1\0commit\0\0"s    // annotated, at its commit
                           "refs/heads/short\0c1"s;                  // incomplete
  const auto by_commit = repos::parse_history_refs(refs);
  ASSERT_EQ(by_commit.size(), 1u);
  ASSERT_EQ(by_commit.at("c1").size(), 2u);
  EXPECT_EQ(by_commit.at("c1")[0].label, "b");
  EXPECT_EQ(by_commit.at("c1")[1].label, "a");

  const std::string log = "c1\0p1 p2\0subject\0n\0e\0d\0\n\0x\0y\0z\0w\0v\0\nc3\0\0s\0"s;
  const auto commits = repos::parse_history_log(log, by_commit);
  ASSERT_EQ(commits.size(), 1u);
  EXPECT_EQ(commits[0].parent_shas, (std::vector<std::string>{"p1", "p2"}));
  EXPECT_EQ(commits[0].refs.size(), 2u);
}

}  // namespace
}  // namespace tavik::engine
