// The search service on real trees: the pool of folder indexes, the home
// index and its walk filter, the workspace name and content searches with
// their filters, and the home-folder and file pickers.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "engine/repos/device_folders.hpp"
#include "engine/workspace/home_index.hpp"
#include "engine/workspace/workspace_files.hpp"
#include "engine/workspace/workspace_search.hpp"
#include "support/deep_chain.hpp"
#include "support/files.hpp"
#include "support/git.hpp"
#include "support/log_capture.hpp"
#include "support/narrowed_cores.hpp"
#include "support/own_process.hpp"
#include "support/scoped_env.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace tavik::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tavik::testing::write_file;

struct Tree {
  tavik::testing::TempDir dir;
  fs::path root = fs::canonical(dir.path());
  void file(const std::string& p, std::string_view bytes = "") { write_file(root / p, bytes); }
};

TEST(WalkEntryFilter, SkipsWhatTheHomeWalkMust) {
  struct Case {
    const char* name;
    std::size_t depth;
    bool user_folders;
    bool keep;
  };
  const Case cases[] = {
      {"OneDrive - Company", 1, false, false}, {"Dropbox (Personal)", 1, false, false}, {"Dropboxes", 1, false, true},
      {"box-sync", 1, false, false},           {"Boxes", 1, false, true},               {"Documents", 1, false, false},
      {"Documents", 1, true, true},            {"Documents", 2, false, true},           {"node_modules", 4, false, false},
      {"Music", 1, true, false},               {"Music", 2, false, true},               {"Library", 1, true, false},
      {".git", 3, false, false},               {"projects", 1, false, true},
  };
  for (const auto& c : cases) EXPECT_EQ(walk_entry_filter(c.name, true, c.depth, c.user_folders), c.keep) << c.name;
  EXPECT_TRUE(walk_entry_filter("node_modules", false, 1, false));  // files are never skipped
}

TEST(HomeIndex, WalksWithinTheRulesAndRanksNames) {
  Tree home;
  for (const char* d : {"proj", "projects", "my-proj", "notes/proj-plan", "Library/x", "Documents/proj-doc", ".config/proj",
                        "code/app/build", "code/app/src", "node_modules/proj-lib"})
    fs::create_directories(home.root / d);
  home.file("notes/proj-plan/readme.md");
  tavik::testing::git_in(home.root / "code/app", {"init", "-q"});
  home.file("code/app/.gitignore", "build/\n");
  fs::create_directory_symlink(home.root / "proj", home.root / "link-to-proj");
  WalkCancel cancel;
  const HomeIndex index = HomeIndex::build_within(home.root, cancel, false);
  std::vector<std::string> got;
  for (const auto& m : index.search("proj", 10, HomeKind::Mixed)) got.push_back(m.path);
  EXPECT_EQ(got, (std::vector<std::string>{"proj", "projects", "notes/proj-plan", "my-proj", "link-to-proj",
                                           "notes/proj-plan/readme.md"}));
  EXPECT_TRUE(index.search("build", 10, HomeKind::Folders).empty());  // ignored inside the repository
  EXPECT_EQ(index.search("src", 10, HomeKind::Folders).size(), 1u);
  EXPECT_TRUE(index.search("", 10, HomeKind::Folders).empty());
  // A protected build walks the user folders too.
  WalkCancel again;
  const HomeIndex thorough = HomeIndex::build_within(home.root, again, true);
  EXPECT_EQ(thorough.search("proj-doc", 10, HomeKind::Folders).size(), 1u);
  WalkCancel cancelled;
  cancelled.cancel();
  EXPECT_EQ(HomeIndex::build_within(home.root, cancelled, false).size(), 0u);
}

// A chain of folders nested far deeper than a path can name, under the
// home folder, holds the home index to what a chain a tenth as deep does:
// it keeps what a workspace path reaches (256 components) and no more.
TEST(HomeIndex, AFolderChainTooDeepToNameCostsNoMoreThanAShallowOne) {
  const std::size_t depths[2] = {300, 3000};
  std::size_t held[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    Tree home;
    fs::create_directories(home.root / "code" / "chain");
    ASSERT_TRUE(tavik::testing::make_deep_chain(home.root / "code" / "chain", depths[i]));
    WalkCancel cancel;
    const HomeIndex index = HomeIndex::build_within(home.root, cancel, false);
    held[i] = index.size();
    EXPECT_EQ(index.search("chain", 1, HomeKind::Folders).size(), 1u);
    tavik::testing::remove_deep_chain(home.root / "code" / "chain");
  }
  EXPECT_LE(held[0], 260u);
  EXPECT_LE(held[1], held[0]) << "a chain " << depths[0] << " deep holds " << held[0] << " entries, " << depths[1]
                              << " deep " << held[1];
}

// The home walk reads folders on no more threads than the cores the
// process may use: an engine held to one or two cores of a large machine
// walks with one or two.
TEST(HomeIndex, WalksOnNoMoreThreadsThanItsCores) {
  Tree home;
  for (int i = 0; i < 400; ++i)
    for (const char* below : {"/a", "/b"})
      fs::create_directories(home.root / ("p" + std::to_string(i) + below));
  // Walks of earlier tests have ended.
  ASSERT_TRUE(tavik::testing::eventually([] { return tavik::testing::threads_named("home-walk") == 0; }));
  for (const std::size_t cores : {1u, 2u}) {
    std::size_t found = 0;
    const auto most = tavik::testing::most_threads_while_narrowed(cores, "home-builder", "home-walk", [&] {
      WalkCancel cancel;
      found = HomeIndex::build_within(home.root, cancel, false).size();
    });
    if (!most) continue;  // this process has fewer cores
    EXPECT_EQ(found, 1200u) << cores;
    EXPECT_LE(*most, cores);
    ASSERT_TRUE(tavik::testing::eventually([] { return tavik::testing::threads_named("home-walk") == 0; }));
  }
}

TEST(WorkspaceSearchPool, CapacityWarmthReleaseAndIdleEviction) {
  auto now = std::chrono::steady_clock::now();
  auto search = WorkspaceSearch::create(std::nullopt, [&now] { return now; });
  std::vector<std::unique_ptr<Tree>> roots;
  for (int i = 0; i < 8; ++i) {
    roots.push_back(std::make_unique<Tree>());
    roots.back()->file("f.txt");
  }
  ASSERT_TRUE(search->warm(roots[0]->root));
  for (int i = 1; i < 7; ++i) {
    now += 1s;
    ASSERT_TRUE(search->search_names_within(roots[i]->root, "f", 5, search::NameKind::Mixed, 0ms));
  }
  EXPECT_EQ(search->open_indexes(), 7u);
  now += 1s;
  ASSERT_TRUE(search->search_names_within(roots[7]->root, "f", 5, search::NameKind::Mixed, 0ms));
  EXPECT_EQ(search->open_indexes(), 7u);  // the least recently used one went
  EXPECT_FALSE(search->release_unless_warmed(roots[0]->root));  // gone already, or warmed
  EXPECT_TRUE(search->release_unless_warmed(roots[7]->root));
  EXPECT_FALSE(search->release_unless_warmed(roots[7]->root));
  now += 901s;
  search->evict_idle();
  EXPECT_EQ(search->open_indexes(), 0u);
  EXPECT_FALSE(search->warm("/"));
}

// An index that had to leave entries out (here a folder chain deeper than
// a path can name) is not called ready once its scan ends: a name search
// on it may miss what the person looks for. The whole tree beside it is.
// The name searches it answers, whose array has no room to say so, are
// told of in the log, once for the index, not once a keystroke.
TEST(WorkspaceSearchPool, ReadyOnlyOnceTheWholeTreeIsIndexed) {
  tavik::testing::LogCapture logs;
  Tree whole;
  Tree cut;
  whole.file("a.txt");
  cut.file("a.txt");
  fs::create_directories(cut.root / "chain");
  ASSERT_TRUE(tavik::testing::make_deep_chain(cut.root / "chain", 300));
  auto search = WorkspaceSearch::create(std::nullopt);
  for (const Tree* t : {&whole, &cut})  // each scan waited for
    ASSERT_TRUE(search->search_names_within(t->root, "a", 1, search::NameKind::Mixed, 60s));
  for (const auto& [t, ready] : {std::pair{&whole, true}, std::pair{&cut, false}}) {
    auto warmed = search->warm(t->root);
    ASSERT_TRUE(warmed) << warmed.error();
    EXPECT_EQ(*warmed, ready) << t->root;
  }
  auto state = warm_search_blocking(*search, cut.root);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->state, WorkspaceSearchState::Building);
  CancelFlag cancel{false};
  for (const Tree* t : {&whole, &cut, &whole, &cut}) {
    auto named = search_workspace_blocking(*search, t->root, "a.txt", false, 5, cancel);
    ASSERT_TRUE(named) << named.error().message;
    ASSERT_FALSE(named->empty()) << t->root;
  }
  const auto told = logs.with_message("workspace name search answered from an index that left entries out");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told.front().field("root"), cut.root.string());
  tavik::testing::remove_deep_chain(cut.root / "chain");
}

TEST(WorkspaceSearchNames, IndexAndWalkPaths) {
  Tree t;
  tavik::testing::git_in(t.root, {"init", "-q"});
  t.file(".gitignore", "build/\n");
  t.file("README.md");
  t.file("docs/reader.txt");
  t.file("spread/x.txt");
  t.file("build/output.log");
  t.file(".tavik-save-1234.tmp");
  t.file("inside/target.txt");
  fs::create_symlink("inside/target.txt", t.root / "reader-link");
  fs::create_directory_symlink(t.root / "inside", t.root / "linked");
  auto search = WorkspaceSearch::create(std::nullopt);
  CancelFlag cancel{false};

  auto walked = search_workspace_blocking(*search, t.root, "read", true, 10, cancel);
  ASSERT_TRUE(walked) << walked.error().message;
  std::vector<std::string> got;
  for (const auto& h : *walked) got.push_back(h.path + ":" + std::to_string(h.score));
  // Names starting with the query, shorter paths first; then names holding
  // it; then paths holding it; the folder docs is no hit.
  EXPECT_EQ(got, (std::vector<std::string>{"README.md:2", "reader-link:2", "docs/reader.txt:2", "spread:1",
                                           "spread/x.txt:0"}));
  auto ignored = search_workspace_blocking(*search, t.root, "output", true, 10, cancel);
  ASSERT_TRUE(ignored);
  EXPECT_EQ(ignored->size(), 1u);
  EXPECT_TRUE(search_workspace_blocking(*search, t.root, "tavik-save", true, 10, cancel)->empty());
  EXPECT_TRUE(search_workspace_blocking(*search, t.root, "read", true, 0, cancel)->empty());

  // The index path: fuzzy, no ignored files, links as links, nothing
  // through a linked folder.
  auto indexed = search_workspace_blocking(*search, t.root, "target", false, 10, cancel);
  ASSERT_TRUE(indexed) << indexed.error().message;
  std::vector<std::string> kinds;
  for (const auto& h : *indexed) kinds.push_back(h.path + "/" + std::string(h.kind == proto::WorkspaceEntryKind::Symlink ? "link" : "file"));
  EXPECT_EQ(kinds, std::vector<std::string>{"inside/target.txt/file"});
  auto link = search_workspace_blocking(*search, t.root, "reader-link", false, 10, cancel);
  ASSERT_TRUE(link);
  ASSERT_FALSE(link->empty());
  EXPECT_EQ(link->front().kind, proto::WorkspaceEntryKind::Symlink);
  EXPECT_TRUE(search_workspace_blocking(*search, t.root, "output", false, 10, cancel)->empty());

  struct Refusal {
    std::string query;
    bool include_ignored;
    std::string want;
  };
  std::string long_query;
  for (int i = 0; i < 257; ++i) long_query += "é";
  const Refusal refusals[] = {
      {"   ", true, "query must not be empty"},
      {long_query, false, "query must not exceed 256 characters"},
  };
  for (const auto& r : refusals) {
    auto got_error = search_workspace_blocking(*search, t.root, r.query, r.include_ignored, 10, cancel);
    ASSERT_FALSE(got_error);
    EXPECT_EQ(got_error.error().message, r.want);
  }
  EXPECT_TRUE(search_workspace_blocking(*search, t.root, "   ", false, 10, cancel));
  EXPECT_TRUE(search_workspace_blocking(*search, t.root, long_query.substr(2), false, 10, cancel));
}

// A name is found by its query in either case, in every script: by the
// walk of the workspace search and by the home index.
TEST(WorkspaceSearchNames, NamesMatchTheirQueryInEitherCaseInEveryScript) {
  struct Case {
    std::string name, query;
  };
  const std::vector<Case> cases = {
      {"Été.txt", "été"},        {"ÉCOLE.txt", "école"}, {"ÅNGSTRÖM.md", "ångström"}, {"ΣΟΦΙΑ.txt", "σοφια"},
      {"Ĺudo.txt", "ĹUDO"},      {"Братья.txt", "БРАТЬЯ"}, {"Ԁobro.txt", "ԁobro"},
  };
  Tree t;
  for (const auto& c : cases) t.file(c.name);
  auto search = WorkspaceSearch::create(std::nullopt);
  CancelFlag cancel{false};
  WalkCancel walk;
  const HomeIndex home = HomeIndex::build_within(t.root, walk, false);
  for (const auto& c : cases) {
    auto walked = search_workspace_blocking(*search, t.root, c.query, true, 10, cancel);
    ASSERT_TRUE(walked) << walked.error().message;
    EXPECT_TRUE(std::ranges::any_of(*walked, [&](const auto& hit) { return hit.path == c.name; })) << c.query;
    const auto found = home.search(c.query, 10, HomeKind::Mixed);
    EXPECT_TRUE(std::ranges::any_of(found, [&](const auto& hit) { return hit.path == c.name; })) << c.query;
  }
}

// An open index follows its folder through the file-watch hub: a file made
// after it was built is found, one removed is gone.
TEST(WorkspaceSearchNames, AnOpenIndexFollowsItsFolder) {
  Tree t;
  t.file("first.txt");
  auto search = WorkspaceSearch::create(std::nullopt);
  CancelFlag cancel{false};
  auto found = [&](const std::string& query) {
    auto hits = search_workspace_blocking(*search, t.root, query, false, 10, cancel);
    return hits && !hits->empty();
  };
  ASSERT_TRUE(tavik::testing::eventually([&] { return found("first"); }));
  t.file("later/made.txt");
  EXPECT_TRUE(tavik::testing::eventually([&] { return found("made"); }));
  fs::remove(t.root / "first.txt");
  EXPECT_TRUE(tavik::testing::eventually([&] { return !found("first"); }));
}

// A chain of folders nested far deeper than a path can name costs a name
// search about what a chain a tenth as deep does: its index and the watch
// that keeps it current reach what a workspace path can name, and the
// answer says that entries were left out. What lies within reach is found.
// Each depth is searched in a process of its own, this test run again with
// the depth in its environment: in one process the first depth paid what
// a process pays once, and the process's watch hub, which drops a watch a
// moment after its last registration, could still follow the first chain's
// removal while the second depth was measured.
constexpr const char* kSearchedChainDepth = "TAVIK_TEST_SEARCHED_CHAIN_DEPTH";

TEST(WorkspaceSearchNames, AFolderChainTooDeepToNameCostsNoMoreThanAShallowOne) {
  if (const char* depth_text = std::getenv(kSearchedChainDepth)) {
    const auto depth = base::parse_integer<std::size_t>(depth_text);
    ASSERT_TRUE(depth) << depth_text;
    Tree t;
    fs::create_directories(t.root / "top");
    ASSERT_TRUE(tavik::testing::make_deep_chain(t.root / "top", *depth));
    t.file("top/d/d/findme.txt");
    ASSERT_TRUE(tavik::testing::reset_peak_memory());
    const auto before = tavik::testing::peak_memory();
    ASSERT_TRUE(before);
    {
      auto search = WorkspaceSearch::create(std::nullopt);
      auto answer = search->search_names_within(t.root, "findme", 5, search::NameKind::Files, 30s);
      ASSERT_TRUE(answer) << answer.error();
      ASSERT_FALSE(answer->matches.empty());
      EXPECT_EQ(answer->matches.front().path, "top/d/d/findme.txt");
      EXPECT_TRUE(answer->indexing) << "nothing said about the entries left out, " << *depth << " deep";
      // The index's watch arms meanwhile; a change it hears is found.
      t.file("top/d/later.txt");
      EXPECT_TRUE(tavik::testing::eventually([&] {
        auto later = search->search_names_within(t.root, "later", 5, search::NameKind::Files, 0ms);
        return later && !later->matches.empty();
      }));
      tavik::testing::report_peak_growth(*tavik::testing::peak_memory() - *before);
      // The walk that looks at ignored files too goes as far.
      CancelFlag cancel{false};
      auto walked = search_workspace_blocking(*search, t.root, "findme", true, 10, cancel);
      ASSERT_TRUE(walked) << walked.error().message;
      ASSERT_EQ(walked->size(), 1u);
      EXPECT_EQ(walked->front().path, "top/d/d/findme.txt");
    }
    fs::remove(t.root / "top/d/d/findme.txt");
    fs::remove(t.root / "top/d/later.txt");
    tavik::testing::remove_deep_chain(t.root / "top");
    return;
  }
  // Both chains go deeper than the index and its watch reach, so both cost
  // the same here; a watch that went down the deeper one as far as a path
  // can name would hold some 6 MB more, an index some 25 MB. The slack
  // leaves room for what page sizes may round.
  constexpr std::size_t kSlack = 2u << 20;
  const std::size_t depths[2] = {300, 3000};
  std::size_t grew[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    auto bytes = tavik::testing::peak_growth_in_own_process(
        {std::string(kSearchedChainDepth) + "=" + std::to_string(depths[i])});
    ASSERT_TRUE(bytes) << bytes.error();
    grew[i] = *bytes;
  }
  EXPECT_LT(grew[1], grew[0] + kSlack) << "a chain " << depths[0] << " deep grew the peak by " << grew[0]
                                       << " bytes, " << depths[1] << " deep by " << grew[1];
}

TEST(WorkspaceSearchContent, LiteralHitsPassTheFilters) {
  Tree t;
  t.file("src/main.c", "int main() {\n    return needle(1);\n}\n");
  t.file(".tavik-save-9.tmp", "needle\n");
  t.file("inside/other.c", "needle\n");
  fs::create_directory_symlink(t.root / "inside", t.root / "linked");
  auto search = WorkspaceSearch::create(std::nullopt);
  CancelFlag cancel{false};
  proto::SearchWorkspaceContentRequest r;
  r.query = "needle";
  auto found = search_content_blocking(*search, t.root, r, cancel);
  ASSERT_TRUE(found) << found.error().message;
  std::vector<std::string> got;
  for (const auto& m : found->matches) got.push_back(m.path + ":" + std::to_string(m.line) + ":" + m.preview);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"inside/other.c:1:needle", "src/main.c:2:return needle(1);"}));
  for (const auto& m : found->matches) {
    if (m.path == "src/main.c") {
      EXPECT_EQ(m.ranges, (std::vector<std::vector<std::uint64_t>>{{7, 13}}));
      EXPECT_EQ(m.column, 12u);
    }
  }
  r.query = "  ";
  EXPECT_EQ(search_content_blocking(*search, t.root, r, cancel).error().message, "query must not be empty");
  EXPECT_TRUE(escapes_through_symlink(t.root, "linked/other.c", false));
  EXPECT_FALSE(escapes_through_symlink(t.root, "linked", true));
  EXPECT_TRUE(escapes_through_symlink(t.root, "linked", false));
  EXPECT_TRUE(escapes_through_symlink(t.root, "../x", true));
  EXPECT_TRUE(escapes_through_symlink(t.root, "missing/x", true));
  EXPECT_FALSE(escapes_through_symlink(t.root, "", false));
}

// The hits of one answer are checked together, each entry they share asked
// about once: every path answers as it does checked alone, whichever of
// the others came before it (a link first met as a hit's last component,
// which may be one, and then inside another hit, which may not), and a
// kept path tells whether it is itself a link.
TEST(WorkspaceSearchNames, HitsCheckedTogetherAnswerAsEachCheckedAlone) {
  Tree t;
  t.file("inside/target.txt");
  t.file("inside/deeper/a.c");
  t.file("other/b.c");
  fs::create_symlink("inside/target.txt", t.root / "reader-link");
  fs::create_directory_symlink(t.root / "inside", t.root / "linked");
  fs::create_directory_symlink(t.root / "other", t.root / "inside/back");
  const char* paths[] = {
      "linked",          "linked/target.txt", "inside/deeper/a.c", "inside/deeper", "inside",
      "inside/",         "inside/back",       "inside/back/b.c",   "reader-link",   "reader-link/x",
      "missing",         "missing/x",         "inside/missing",    "../x",          "./inside",
      "inside/./deeper", "inside//deeper",    "/etc/passwd",       "",              "inside/deeper/a.c",
  };
  for (const bool allow_final_link : {true, false}) {
    SymlinkEscapes together(t.root);
    for (const char* path : paths) {
      const auto checked = together.check(path, allow_final_link);
      EXPECT_EQ(checked.escapes, escapes_through_symlink(t.root, path, allow_final_link))
          << path << (allow_final_link ? " (final link allowed)" : "");
      if (checked.escapes || *path == '\0') continue;
      EXPECT_EQ(checked.is_link, fs::is_symlink(t.root / path)) << path;
    }
  }
}

TEST(Pickers, HomeFoldersAndFilesRankAsPeopleExpect) {
  Tree home;
  for (const char* d : {"proj", "project", "myproj", "deep/er/proj", "work/api", "workspace/api-server", "api"})
    fs::create_directories(home.root / d);
  tavik::testing::git_in(home.root / "deep/er/proj", {"init", "-q"});
  tavik::testing::ScopedEnv env("HOME", home.root.string());
  auto search = WorkspaceSearch::create(home.root);
  auto found = search_home_folders_blocking(*search, "proj", 20);
  ASSERT_TRUE(found) << found.error().display();
  // The first search may meet the walk still running; it says so, and a
  // later one has the index.
  for (int i = 0; i < 100 && found->matches.empty(); ++i) {
    std::this_thread::sleep_for(100ms);
    found = search_home_folders_blocking(*search, "proj", 20);
  }
  std::vector<std::string> got;
  for (const auto& m : found->matches) got.push_back(m.relative + (m.is_repo ? "*" : ""));
  EXPECT_EQ(got, (std::vector<std::string>{"deep/er/proj*", "proj", "project", "myproj"}));
  EXPECT_EQ(found->matches.front().path, (home.root / "deep/er/proj").string());
  auto sub = search_home_folders_blocking(*search, "work/api", 20);
  ASSERT_TRUE(sub);
  got.clear();
  for (const auto& m : sub->matches) got.push_back(m.relative);
  EXPECT_EQ(got, (std::vector<std::string>{"work/api", "workspace/api-server"}));

  Tree ws;
  ws.file("src/engine/workspace_files.cpp");
  ws.file(".git/config");
  for (int i = 0; i < 12; ++i) ws.file("many/file" + std::to_string(i) + ".txt");
  auto files = search_files_blocking(*search, ws.root, "wsfiles", {});
  ASSERT_TRUE(files) << files.error().display();
  ASSERT_FALSE(files->empty());
  EXPECT_EQ(files->front().path, "src/engine/workspace_files.cpp");
  auto recent = search_files_blocking(*search, ws.root, "", {"many/file3.txt", "/etc/hosts", ".git/config", "many/file3.txt"});
  ASSERT_TRUE(recent);
  EXPECT_EQ(recent->size(), 8u);
  EXPECT_EQ(recent->front().path, "many/file3.txt");
  for (const auto& m : *recent) EXPECT_NE(m.path, ".git/config");
}

}  // namespace
}  // namespace tavik::engine
