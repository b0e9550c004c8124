// Counts from commit-graph files, against git's own on real repositories,
// and graph files damaged or made up to mislead.

#include "engine/repos/commit_graph.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "engine/repos/repos.hpp"
#include "platform/subprocess.hpp"
#include "support/git.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tavik::engine {
namespace {

namespace fs = std::filesystem;

using tavik::testing::git_in;

// Commits made one by one with git, each of its own message.
struct Builder {
  fs::path repo;
  std::string tree;
  // Every commit shares one tree and one identity, so two commits with the same parent made within
  // the same second would get the same id if their messages matched. This number keeps them apart,
  // which siblings such as o1 and o2 in many_shapes depend on.
  int made = 0;

  explicit Builder(fs::path at, const std::string& format = "sha1") : repo(std::move(at)) {
    fs::create_directories(repo);
    git_in(repo, {"init", "-q", "-b", "main", "--object-format=" + format});
    tree = git_in(repo, {"mktree"});
  }
  // commit-tree writes the commit object and prints its id without moving any ref. The commit
  // counts as reachable only once ref() or a later commit names it.
  std::string commit(const std::vector<std::string>& parents) {
    std::vector<std::string> args{"-c", "user.name=t", "-c", "user.email=t@t", "commit-tree", tree,
                                  "-m", "commit " + std::to_string(++made)};
    // The order of `parents` is kept. The first one is the first parent, which is the one that
    // `main~1` and `main~2` follow in the cases below.
    for (const auto& p : parents) {
      args.emplace_back("-p");
      args.push_back(p);
    }
    return git_in(repo, args);
  }
  // `n` commits in a line on `from` (none: a new root); the last one.
  std::string line(std::string from, int n) {
    // Only the first round can see an empty `from`, so line("", 3) makes a root and two
    // descendants. With n = 0 it returns `from` unchanged.
    for (int i = 0; i < n; ++i) from = commit(from.empty() ? std::vector<std::string>{} : std::vector{from});
    return from;
  }
  void ref(const std::string& name, const std::string& object) { git_in(repo, {"update-ref", name, object}); }
  // `--reachable` starts from the refs as they stand now, so set them before calling this. Commits
  // added or refs moved afterwards stay out of the graph until it is written again.
  void graph(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"commit-graph", "write", "--reachable"};
    args.insert(args.end(), extra.begin(), extra.end());
    git_in(repo, args);
  }
};

// Merges, an octopus of four, three roots (one merged in, one on a branch
// of its own), annotated and plain tags, tags of a tree and of a blob.
void many_shapes(Builder& b) {
  // The finished main reaches 27 commits: 12 up to the first merge, 8 more up to the octopus, 5
  // for the second root and its merge, and 2 on top. The other refs add lonely 3, origin/main 2,
  // plain 1 and annotated 2, so all tips together reach 35.
  const std::string base = b.line("", 6);
  const std::string side = b.line(base, 3);
  std::string main = b.commit({b.line(base, 2), side});
  const std::string o1 = b.line(main, 2), o2 = b.line(main, 1), o3 = b.line(main, 3);
  // Four parents are more than the two a commit-graph record holds directly, so the others go
  // through the graph's extra edge list.
  main = b.commit({b.line(main, 1), o1, o2, o3});
  const std::string other_root = b.line("", 4);
  main = b.commit({main, other_root});
  main = b.line(main, 2);
  b.ref("refs/heads/main", main);
  b.ref("refs/heads/side", side);
  b.ref("refs/heads/lonely", b.line("", 3));
  b.ref("refs/remotes/origin/main", b.line(o2, 2));
  b.ref("refs/tags/plain", b.line(o3, 1));
  // These two commits hang from the tag object alone, so a count that fails to follow the tag to
  // its commit comes out two short.
  git_in(b.repo, {"-c", "user.name=t", "-c", "user.email=t@t", "tag", "-a", "-m", "annotated", "annotated",
                  b.line(base, 2)});
  // Tags that lead to a tree or a blob reach no commits. They must add nothing to the total and
  // must not stop the graph from being used.
  git_in(b.repo, {"-c", "user.name=t", "-c", "user.email=t@t", "tag", "-a", "-m", "a tree", "of-tree", b.tree});
  b.ref("refs/tags/plain-tree", b.tree);
  const std::string blob = git_in(b.repo, {"hash-object", "-w", "--stdin"});
  b.ref("refs/tags/blob", blob);
}

std::string read_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

// Replaces `file` (git writes its graph files read-only).
void write_bytes(const fs::path& file, const std::string& bytes) {
  fs::remove(file);
  std::ofstream(file, std::ios::binary) << bytes;
}

// The options go in front of the caller's tips. stoull throws if git's output does not start with
// a number, so a failed count cannot pass as zero.
std::uint64_t count_by_git(const fs::path& repo, std::vector<std::string> args) {
  args.insert(args.begin(), {"rev-list", "--count"});
  return std::stoull(git_in(repo, args));
}

// The git commands started while `f` runs, as git's own trace lists them.
std::vector<std::string> git_runs(const fs::path& trace, const std::function<void()>& f) {
  // git appends to an existing trace file, so the lines of earlier commands, the Builder's among
  // them, have to go before `f` runs. If `f` starts no git, the file is never made and the result
  // is empty.
  fs::remove(trace);
  f();
  std::vector<std::string> out;
  std::ifstream in(trace);
  for (std::string line; std::getline(in, line);) {
    // " start " is seven characters long, so what is kept is the command line itself, such as "git
    // rev-list --count HEAD". Lines for child_start events do not match, having no space before
    // "start".
    const auto at = line.find(" start ");
    if (at != std::string::npos) out.push_back(line.substr(at + 7));
  }
  return out;
}

// Whether git was asked for a count (the base comparison's ahead/behind
// counts, "--left-right", are not the page's counts).
bool any_count(const std::vector<std::string>& runs) {
  return std::ranges::any_of(runs,
                             [](const std::string& r) { return r.find(" rev-list --count") != std::string::npos; });
}

bool sha256_works() {
  tavik::testing::TempDir dir;
  auto out = platform::run_program("git", {"init", "-q", "--object-format=sha256", (dir / "r").string()}, dir.path());
  return out && out->status.success();
}

// A first page in a fresh engine gives git's counts on every kind of
// repository; where the commit-graph holds every tip, and nothing but the
// graph decides what they reach, it counts without asking git.
TEST(GitHistory, AColdFirstPageCountsFromTheCommitGraphWhereItHoldsEveryTip) {
  struct Case {
    std::string what;
    std::function<void(Builder&)> make;
    bool from_graph;
    std::string format = "sha1";
  };
  const std::vector<Case> cases = {
      {"merges, an octopus, several roots, tags of all kinds", [](Builder& b) { many_shapes(b); b.graph(); }, true},
      {"a split chain of three layers",
       [](Builder& b) {
         // The layers hold 5, 10 and 9 commits, so HEAD reaches 20 and all tips 24. The last merge
         // has parents in both the top and the middle layer, so parent links must be followed
         // across files.
         std::string main = b.line("", 5);
         b.ref("refs/heads/main", main);
         // no-merge stops git from folding a new layer into the older ones, so each write adds
         // exactly one.
         b.graph({"--split=no-merge"});
         const std::string a = b.line(main, 2), c = b.line(main, 3), d = b.line(b.line("", 2), 1);
         main = b.commit({b.line(main, 1), a, c, d});
         b.ref("refs/heads/main", main);
         b.graph({"--split=no-merge"});
         b.ref("refs/heads/main", b.commit({b.line(main, 2), b.line(a, 2)}));
         b.ref("refs/heads/topic", b.line(c, 4));
         b.graph({"--split=no-merge"});
         // The chain file names one layer on each line. Counting them proves that the case really
         // covers three layers.
         std::ifstream chain(b.repo / ".git" / "objects" / "info" / "commit-graphs" / "commit-graph-chain");
         int layers = 0;
         for (std::string l; std::getline(chain, l);) ++layers;
         ASSERT_EQ(layers, 3);
       },
       true},
      {"commits newer than the graph",
       [](Builder& b) {
         many_shapes(b);
         b.graph();
         b.ref("refs/heads/main", b.line(git_in(b.repo, {"rev-parse", "main"}), 2));
       },
       false},
      {"a branch newer than the graph",
       [](Builder& b) {
         many_shapes(b);
         b.graph();
         b.ref("refs/heads/new", b.line("", 2));
       },
       false},
      {"a deleted branch the graph still holds",
       [](Builder& b) {
         many_shapes(b);
         b.graph();
         // The graph still holds the three commits of lonely, but the total must fall from 35 to
         // 32. Taking the number of commits in the graph as the total would be wrong here.
         git_in(b.repo, {"branch", "-D", "lonely"});
       },
       true},
      {"HEAD detached at a commit no ref reaches",
       [](Builder& b) {
         many_shapes(b);
         b.ref("refs/heads/gone", b.line(git_in(b.repo, {"rev-parse", "side"}), 3));
         b.graph();
         // `--no-deref` writes the id into HEAD itself instead of moving main. The graph was
         // written while gone still existed, so it holds the three commits that only HEAD reaches
         // now.
         git_in(b.repo, {"update-ref", "--no-deref", "HEAD", git_in(b.repo, {"rev-parse", "gone"})});
         git_in(b.repo, {"update-ref", "-d", "refs/heads/gone"});
       },
       true},
      {"an unborn HEAD beside refs",
       [](Builder& b) {
         many_shapes(b);
         b.graph();
         git_in(b.repo, {"symbolic-ref", "HEAD", "refs/heads/unborn"});
       },
       true},
      {"a tag of a tag",
       [](Builder& b) {
         many_shapes(b);
         // The new tag reaches no further commits, so the total stays 35, yet this case expects
         // git to be asked.
         git_in(b.repo, {"-c", "user.name=t", "-c", "user.email=t@t", "tag", "-a", "-m", "again", "again",
                         "annotated"});
         b.graph();
       },
       false},
      {"grafts", [](Builder& b) {
         many_shapes(b);
         b.graph();
         // A graft line with a single id gives that commit no parents, so HEAD now reaches three
         // commits while the graph file still records the old parents.
         std::ofstream(b.repo / ".git" / "info" / "grafts") << git_in(b.repo, {"rev-parse", "main~2"}) << "\n";
       },
       false},
      {"a replaced commit", [](Builder& b) {
         many_shapes(b);
         b.graph();
         // With no parents listed, the replacement is a root, so HEAD reaches two commits although
         // the graph still describes the original one.
         git_in(b.repo, {"replace", "--graft", git_in(b.repo, {"rev-parse", "main~1"})});
       },
       false},
      {"a graph whose checksum fails",
       [](Builder& b) {
         many_shapes(b);
         b.graph();
         const fs::path file = b.repo / ".git" / "objects" / "info" / "commit-graph";
         std::string bytes = read_bytes(file);
         // The file ends with its checksum, so flipping one bit of the last byte leaves the commit
         // data intact and only the checksum wrong.
         bytes.back() = static_cast<char>(bytes.back() ^ 0x01);
         write_bytes(file, bytes);
       },
       false},
      {"no graph", [](Builder& b) { many_shapes(b); }, false},
      {"SHA-256: merges, an octopus, several roots, tags of all kinds",
       [](Builder& b) { many_shapes(b); b.graph(); }, true, "sha256"},
      {"SHA-256: a split chain",
       [](Builder& b) {
         const std::string main = b.line("", 4);
         b.ref("refs/heads/main", main);
         b.graph({"--split=no-merge"});
         b.ref("refs/heads/main", b.commit({b.line(main, 2), b.line(main, 1), b.line("", 1)}));
         b.graph({"--split=no-merge"});
       },
       true, "sha256"},
  };
  const bool sha256 = sha256_works();
  tavik::testing::TempDir dir;
  const auto trace = dir / "trace";
  tavik::testing::ScopedEnv traced("GIT_TRACE2", trace.string());
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.format == "sha256" && !sha256) continue;
    Builder b(dir / ("repo" + std::to_string(++n)), c.format);
    c.make(b);
    // An ASSERT inside `make` leaves only that lambda, so the failure has to be looked for here
    // before a half-built repository is used.
    if (::testing::Test::HasFatalFailure()) return;
    auto repos = Repos::create(dir / ("data" + std::to_string(n)), "device");
    // Both stay empty if the page fails, because the ASSERT below also returns from its lambda
    // only. The comparison of the total then fails as well.
    std::optional<std::uint64_t> total, head;
    // The runs are collected before the test asks git for its own counts. Those go to the same
    // trace and would otherwise look like the engine's.
    const auto runs = git_runs(trace, [&] {
      auto page = repos->list_git_history(b.repo.string(), 0, 3);
      ASSERT_TRUE(page) << page.error().display();
      total = page->total_count;
      head = page->head_commit_count;
    });
    // An unborn HEAD makes rev-parse exit with a failure, which is an expected answer here and
    // picks the branch below.
    auto born = platform::run_program("git", {"rev-parse", "--verify", "-q", "HEAD"}, b.repo);
    ASSERT_TRUE(born);
    if (born->status.success()) {
      // HEAD is listed beside the refs because a detached one may reach commits that no ref does.
      EXPECT_EQ(total, count_by_git(b.repo, {"HEAD", "--branches", "--remotes", "--tags"}));
      EXPECT_EQ(head, count_by_git(b.repo, {"HEAD"}));
    } else {
      // rev-list would fail on a HEAD that names no commit, so only the refs are counted.
      EXPECT_EQ(total, count_by_git(b.repo, {"--branches", "--remotes", "--tags"}));
      EXPECT_FALSE(head);
    }
    EXPECT_EQ(any_count(runs), !c.from_graph) << ::testing::PrintToString(runs);
  }
}

}  // namespace
}  // namespace tavik::engine
