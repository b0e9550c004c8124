// The fuzzy matcher and the live folder index on real trees: ranking, the
// scan, name and content queries, and change batches.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "search/fuzzy.hpp"
#include "search/index.hpp"
#include "support/deep_chain.hpp"
#include "support/fifo.hpp"
#include "support/files.hpp"
#include "support/git.hpp"
#include "support/narrowed_cores.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tavik::search {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(Fuzzy, MatchesSubsequencesAndRanksNamesAndWordStarts) {
  const auto q = FuzzyQuery::parse("wsfil");
  EXPECT_TRUE(q.score("src/engine/workspace/workspace_files.cpp"));
  EXPECT_FALSE(q.score("README.md"));
  // In the name beats spread over folders; a word start beats the middle.
  const auto name = FuzzyQuery::parse("main");
  EXPECT_GT(*name.score("src/main.cpp"), *name.score("main/src/other.cpp"));
  EXPECT_GT(*name.score("src/main.cpp"), *name.score("src/domain.cpp"));
  EXPECT_GT(*name.score("a/main.cpp"), *name.score("a/b/c/d/main.cpp"));
  // Smart case: a capital asks for itself.
  EXPECT_TRUE(FuzzyQuery::parse("readme").score("README.md"));
  EXPECT_FALSE(FuzzyQuery::parse("ReadMe").score("README.md"));
  // Terms are all required.
  EXPECT_TRUE(FuzzyQuery::parse("eng files").score("src/engine/workspace_files.cpp"));
  EXPECT_FALSE(FuzzyQuery::parse("eng zzz").score("src/engine/workspace_files.cpp"));
}

// The scores the ranking was tuned with, which a faster scorer keeps to the
// point, and the bound that lets a search skip a path without scoring it:
// never below the score, and none exactly where the score is none.
TEST(Fuzzy, ScoresAndTheirBoundsStayWhereTheRankingWasTuned) {
  struct Case {
    std::string_view query;
    std::string_view path;
    std::optional<std::int64_t> score;
  };
  const Case kCases[] = {
      {"wsfil", "src/engine/workspace/workspace_files.cpp", 2392},
      {"main", "src/main.cpp", 2292},
      {"main", "main/src/other.cpp", 1454},
      {"main", "src/domain.cpp", 1938},
      {"readme", "README.md", 2999},
      {"eng files", "src/engine/workspace_files.cpp", 3554},
      {"pyconfig", "include/python3.11/pyconfig.h", 3683},
      {"stdlib h", "include/stdlib.h", 4048},
      {"x86_64", "lib/x86_64-linux-gnu/libc.so.6", 2306},
      {"DataStd", "core/Data3/DataStd12.cpp", 3464},
      {"unic", "share/unicode/ucd/UnicodeData.txt", 2271},
      {"libstdc++", "lib/gcc/x86_64-linux-gnu/12/libstdc++.so", 4024},
      {"u", "bin/u", 1243},
      {"a_b", "x/a_b/a-b.c", 1269},
      {"rEAD", "doc/README", std::nullopt},
      {"@[", "a/`{", std::nullopt},  // a byte one bit off a letter is no letter
  };
  for (const auto& c : kCases) {
    const FuzzyQuery q = FuzzyQuery::parse(c.query);
    EXPECT_EQ(q.score(c.path), c.score) << c.query << " in " << c.path;
    const auto held = q.hold(c.path);
    ASSERT_EQ(held.has_value(), c.score.has_value()) << c.query << " in " << c.path;
    if (held) {
      EXPECT_GE(held->most, *c.score) << c.query << " in " << c.path;
    }
  }
}

// The bounds a search skips paths by, read and unread, never fall below
// the score, over paths of every kind of word start (after a separator, at
// a capital, runs of one letter, digits, separators of their own) and
// queries whose terms hold separators, capitals, repeated and rare
// characters: a bound too low drops a path from an answer it belongs in.
TEST(Fuzzy, NoBoundFallsBelowTheScore) {
  const char* parts[] = {"src",       "Engine",  "workSpace", "x86_64", "lib-std", "README.md", "a.b.c",
                         "__init__", "DataStd12", "dd", "b2B", "s p a c e", "xY", "-", "ccc_c"};
  const char* queries[] = {"s",     "d",    "dd",     "ddd",  "ws",     "wS",   "x86_6", "_",    "__i",
                           "a.b",   "-s",   "DS",     "Data", "README", "rEAD", "src eng", "d s", "12",
                           "b2b",   "B2B",  "c c",    "cc_c", "s p",    "xy",   "XY",     "sEw", "eng x86 d"};
  std::vector<std::string> paths;
  std::uint32_t seed = 12345;
  const auto next = [&seed] { return (seed = seed * 1103515245u + 12345u) >> 16; };
  for (int n = 0; n < 600; ++n) {
    std::string path;
    for (std::uint32_t k = 0, count = 1 + next() % 4; k < count; ++k)
      path += (k ? "/" : "") + std::string(parts[next() % std::size(parts)]);
    paths.push_back(std::move(path));
  }
  std::size_t matched = 0;
  for (const char* text : queries) {
    const FuzzyQuery q = FuzzyQuery::parse(text);
    for (const std::string& path : paths) {
      const auto slash = path.rfind('/');
      const std::size_t name_start = slash == std::string::npos ? 0 : slash + 1;
      const FuzzyQuery::Kinds kinds = FuzzyQuery::kinds_of_path(path, name_start);
      const auto score = q.score(path);
      const auto held = q.hold(path, name_start, kinds);
      ASSERT_EQ(held.has_value(), score.has_value()) << text << " in " << path;
      if (!score) continue;
      ++matched;
      const auto unread = q.most(kinds, path.size());
      ASSERT_TRUE(unread) << text << " in " << path;
      EXPECT_GE(held->most, *score) << text << " in " << path;
      EXPECT_GE(*unread, held->most) << text << " in " << path;
      EXPECT_FALSE(q.out_of_reach(kinds, path.size(), *score)) << text << " in " << path;
    }
  }
  EXPECT_GT(matched, std::size(queries) * 20);  // most queries meet many paths
}

struct Tree {
  testing::TempDir dir;
  fs::path root = fs::canonical(dir.path());
  void file(const std::string& p, std::string_view bytes = "") { testing::write_file(root / p, bytes); }
};

// An empty file at `path`, made without a stream's buffer: the large
// trees are tens of thousands of them.
void index_test_touch(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot make " + path.string());
  ::close(fd);
}

std::vector<std::string> paths(const std::vector<NameHit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.path + (h.is_dir ? "/" : ""));
  return out;
}

TEST(FolderIndex, ScansHonouringIgnoresAndFindsNames) {
  Tree t;
  testing::git_in(t.root, {"init", "-q"});
  t.file(".gitignore", "build/\n");
  t.file("src/workspace_files.cpp");
  t.file("src/main.cpp");
  t.file("build/workspace_files.o");
  t.file(".github/ci.yml");
  auto index = FolderIndex::create(t.root, {});
  ASSERT_TRUE(index) << index.error();
  ASSERT_TRUE((*index)->wait_scanned(30s));
  EXPECT_EQ(paths((*index)->search_names("wsfile", 10, NameKind::Files)), std::vector<std::string>{"src/workspace_files.cpp"});
  EXPECT_EQ(paths((*index)->search_names("ci", 10, NameKind::Files)).front(), ".github/ci.yml");
  EXPECT_EQ(paths((*index)->search_names("src", 10, NameKind::Folders)), std::vector<std::string>{"src/"});
  EXPECT_TRUE((*index)->search_names("", 10, NameKind::Folders).empty());
  EXPECT_EQ((*index)->search_names("", 10, NameKind::Mixed).size(), 4u);  // files only: .gitignore, two sources, ci.yml
  EXPECT_EQ((*index)->search_names("c", 1, NameKind::Files).size(), 1u);
  EXPECT_EQ((*index)->file_count(), 4u);

  EXPECT_FALSE(FolderIndex::create("/", {}));
  EXPECT_FALSE(FolderIndex::create(t.root / "missing", {}));
}

TEST(FolderIndex, ContentSearchIsLiteralWithLimits) {
  Tree t;
  t.file("a.txt", "first line\n    needle here and needle again\nneedle\n");
  t.file("b.txt", "NEEDLE upper\n");
  t.file("c.bin", std::string("needle\0binary", 13));
  t.file("regex.txt", "a.b literal\naxb\n");
  auto index = FolderIndex::create(t.root, {});
  ASSERT_TRUE(index);
  ASSERT_TRUE((*index)->wait_scanned(30s));
  ContentOptions options;
  auto found = (*index)->search_content("needle", options);
  ASSERT_EQ(found.hits.size(), 3u);  // two lines of a.txt and b.txt (either case); never the binary
  std::sort(found.hits.begin(), found.hits.end(), [](const auto& x, const auto& y) {
    return std::tie(x.path, x.line) < std::tie(y.path, y.line);
  });
  EXPECT_EQ(found.hits[0].path, "a.txt");
  EXPECT_EQ(found.hits[0].line, 2u);
  EXPECT_EQ(found.hits[0].column, 5u);
  EXPECT_EQ(found.hits[0].ranges, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{4, 10}, {20, 26}}));
  EXPECT_EQ(found.hits[2].path, "b.txt");
  EXPECT_FALSE(found.more);
  EXPECT_EQ((*index)->search_content("NEEDLE", options).hits.size(), 1u);
  auto literal = (*index)->search_content("a.b", options);
  ASSERT_EQ(literal.hits.size(), 1u);
  EXPECT_EQ(literal.hits[0].line, 1u);
  options.limit = 2;
  EXPECT_TRUE((*index)->search_content("needle", options).more);
  options.limit = 10;
  options.per_file = 1;
  auto one_each = (*index)->search_content("needle", options);
  EXPECT_EQ(one_each.hits.size(), 2u);
  EXPECT_TRUE(one_each.more);
  std::atomic<bool> abandoned{true};
  options.cancel = &abandoned;
  EXPECT_TRUE((*index)->search_content("needle", options).hits.empty());
}

// Text and binary are told apart by a file's first block; a text file is
// searched whole, whatever its size against that block.
TEST(FolderIndex, ContentSearchReadsTextWholeAndSkipsBinaries) {
  Tree t;
  const std::string block(8192, 'x');
  t.file("at_the_block_end.txt", block.substr(0, 8186) + "needle");
  t.file("past_the_block.txt", block + "\nline\nneedle late\n");
  t.file("crlf.txt", block + "\r\nNeedle\r\n");
  t.file("binary_start.bin", std::string("\0", 1) + block + "needle\n");
  t.file("empty.txt", "");
  auto index = FolderIndex::create(t.root, {});
  ASSERT_TRUE(index);
  ASSERT_TRUE((*index)->wait_scanned(30s));
  auto found = (*index)->search_content("needle", ContentOptions{});
  std::sort(found.hits.begin(), found.hits.end(), [](const auto& x, const auto& y) { return x.path < y.path; });
  ASSERT_EQ(found.hits.size(), 3u);
  EXPECT_EQ(found.hits[0].path, "at_the_block_end.txt");
  EXPECT_EQ(found.hits[0].column, 8187u);
  EXPECT_EQ(found.hits[1].path, "crlf.txt");
  EXPECT_EQ(found.hits[1].line, 2u);
  EXPECT_EQ(found.hits[1].line_text, "Needle");
  EXPECT_EQ(found.hits[2].path, "past_the_block.txt");
  EXPECT_EQ(found.hits[2].line, 3u);
  EXPECT_EQ(found.hits[2].line_text, "needle late");
  EXPECT_EQ(found.hits[2].ranges, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, 6}}));

  // Readers keep their buffers from file to file: large and small files in
  // turn, each hit read from its own file alone.
  Tree mixed;
  for (int i = 0; i < 200; ++i)
    mixed.file("f" + std::to_string(i) + ".txt",
               (i % 2 ? std::string(20000, 'y') : std::string("short")) + "\n  Needle " + std::to_string(i) + "\n");
  auto many = FolderIndex::create(mixed.root, {});
  ASSERT_TRUE(many);
  ASSERT_TRUE((*many)->wait_scanned(30s));
  ContentOptions all;
  all.limit = 1000;
  const auto each = (*many)->search_content("needle", all);
  ASSERT_EQ(each.hits.size(), 200u);
  for (const auto& h : each.hits) {
    EXPECT_EQ(h.line, 2u) << h.path;
    EXPECT_EQ(h.column, 3u) << h.path;
    EXPECT_EQ(h.line_text, "  Needle " + h.path.substr(1, h.path.size() - 5)) << h.path;
  }
}

// A search its time budget cut short has not seen every file, so it must
// not answer as if the matches it holds were all there are.
TEST(FolderIndex, AContentSearchCutByItsBudgetSaysThereMayBeMore) {
  Tree t;
  for (int i = 0; i < 64; ++i) t.file("f" + std::to_string(i) + ".txt", "a needle in a file\n");
  auto index = FolderIndex::create(t.root, {});
  ASSERT_TRUE(index);
  ASSERT_TRUE((*index)->wait_scanned(30s));
  ContentOptions options;
  options.budget = 0ms;  // spent before the first file is read
  const auto cut = (*index)->search_content("needle", options);
  EXPECT_LT(cut.hits.size(), 64u);
  EXPECT_TRUE(cut.more);
  options.budget = 60s;
  const auto whole = (*index)->search_content("needle", options);
  EXPECT_EQ(whole.hits.size(), 64u);
  EXPECT_FALSE(whole.more);
}

// A large index is scored in slices on several threads: the merged answer
// is the one a single pass over every path gives.
TEST(FolderIndex, ALargeIndexAnswersAsOnePassWould) {
  Tree t;
  std::vector<std::string> made;
  for (int d = 0; d < 40; ++d) {
    fs::create_directories(t.root / ("d" + std::to_string(d)));
    for (int f = 0; f < 1000; ++f) {
      made.push_back("d" + std::to_string(d) + "/f" + std::to_string(f * 37 % 1000) + (f % 7 ? ".c" : ".txt"));
      index_test_touch(t.root / made.back());
    }
  }
  made.push_back("d7/needle.txt");
  t.file(made.back(), "a needle\n");
  auto index = FolderIndex::create(t.root, {});
  ASSERT_TRUE(index);
  ASSERT_TRUE((*index)->wait_scanned(60s));
  std::vector<std::string> first;
  for (const char* query : {"f1", "d3f9", "txt", "9"}) {
    const FuzzyQuery q = FuzzyQuery::parse(query);
    std::vector<std::pair<std::int64_t, std::string>> want;
    for (const auto& path : made) {
      if (auto score = q.score(path)) want.emplace_back(*score, path);
    }
    std::sort(want.begin(), want.end(), [](const auto& a, const auto& b) {
      if (a.first != b.first) return a.first > b.first;
      if (a.second.size() != b.second.size()) return a.second.size() < b.second.size();
      return a.second < b.second;
    });
    want.resize(std::min<std::size_t>(want.size(), 50));
    std::vector<std::string> want_paths;
    for (const auto& w : want) want_paths.push_back(w.second);
    EXPECT_EQ(paths((*index)->search_names(query, 50, NameKind::Files)), want_paths) << query;
    if (first.empty()) first = want_paths;
  }
  // Held to one or two cores, it answers the same on no more threads than
  // that: the slices of a name search and the readers of a content search.
  for (const std::size_t cores : {1u, 2u}) {
    std::vector<std::string> names;
    ContentResult content;
    const auto most = testing::most_threads_while_narrowed(cores, "index-search", "index-search", [&] {
      names = paths((*index)->search_names("f1", 50, NameKind::Files));
      content = (*index)->search_content("needle", {.budget = 60s});
    });
    if (!most) continue;  // this process has fewer cores
    EXPECT_EQ(names, first) << cores;
    ASSERT_EQ(content.hits.size(), 1u) << cores;
    EXPECT_EQ(content.hits[0].path, "d7/needle.txt");
    EXPECT_LE(*most, cores);
  }
}

// Every entry below `root` once, as the index names it: relative, a
// folder marked by a trailing "/".
std::vector<std::string> entries_below(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    out.push_back(e.path().lexically_relative(root).string() + (e.is_directory() ? "/" : ""));
  return out;
}

// The ASCII letters (either case) and digits `text` holds, one bit each.
std::uint64_t index_test_letters(std::string_view text) {
  std::uint64_t bits = 0;
  for (const char c : text) {
    if (c >= 'a' && c <= 'z') bits |= std::uint64_t{1} << (c - 'a');
    if (c >= 'A' && c <= 'Z') bits |= std::uint64_t{1} << (c - 'A');
    if (c >= '0' && c <= '9') bits |= std::uint64_t{1} << (26 + c - '0');
  }
  return bits;
}

// What a name query over `entries` (as `entries_below` gives them)
// answers when every one is scored: the index's order, the best `limit`.
// With `letters` (each entry's `index_test_letters`), an entry lacking a
// letter or digit of the query is passed over unscored: a fuzzy match takes
// every character of the query from the path, so it has none.
std::vector<std::string> scored_whole(const std::vector<std::string>& entries, std::string_view query,
                                      std::size_t limit, NameKind kind,
                                      const std::vector<std::uint64_t>* letters = nullptr) {
  const FuzzyQuery q = FuzzyQuery::parse(query);
  const std::uint64_t wanted = index_test_letters(query);
  std::vector<std::pair<std::int64_t, const std::string*>> found;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string& entry = entries[i];
    if (letters && (wanted & ~(*letters)[i]) != 0) continue;
    const bool dir = entry.ends_with('/');
    if (kind == NameKind::Files && dir) continue;
    if (kind == NameKind::Folders && !dir) continue;
    const std::string_view path = dir ? std::string_view(entry).substr(0, entry.size() - 1) : entry;
    if (auto score = q.score(path)) found.emplace_back(*score, &entry);
  }
  const auto best = found.begin() + static_cast<std::ptrdiff_t>(std::min(limit, found.size()));
  std::partial_sort(found.begin(), best, found.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    if (a.second->size() != b.second->size()) return a.second->size() < b.second->size();
    return *a.second < *b.second;
  });
  std::vector<std::string> out;
  for (auto f = found.begin(); f != best; ++f) out.push_back(*f->second);
  return out;
}

// What a name query answers, found the long way: every entry below the
// root scored afresh.
std::vector<std::string> names_by_hand(const fs::path& root, std::string_view query, std::size_t limit,
                                       NameKind kind) {
  return scored_whole(entries_below(root), query, limit, kind);
}

// On a tree large enough to be scored in slices on several threads, with
// names whose letters stand in the file name, in the folders or both, at
// word starts, after capitals and in runs, and many paths of one length:
// words typed a key at a time and erased again, a query that starts afresh,
// a change of kind, and files added and a folder removed between
// keystrokes (each keystroke looking only at what the one before may have
// matched, and skipping what cannot reach the best held, read or unread)
// answer as scoring every entry afresh would, each asked as the desktop's
// two pickers ask it, for a hundred and for eight in either order, and
// then for one.
TEST(FolderIndex, KeystrokesOnALargeTreeAnswerAsScoringEveryEntryWould) {
  Tree t;
  const char* words[] = {"unicode", "Data", "py_config", "std-lib", "x86", "read.me", "libStd", "core"};
  for (int d = 0; d < 96; ++d) {
    const std::string folder = std::string(words[d % 8]) + "/" + words[(d / 8) % 8] + std::to_string(d % 5);
    fs::create_directories(t.root / folder);
    for (int f = 0; f < 400; ++f) {
      const std::string name = std::string(words[(f + d) % 8]) + words[(f / 8 + d) % 8] + std::to_string(f % 13) +
                               (f % 3 == 0 ? ".h" : f % 3 == 1 ? ".cpp" : "");
      index_test_touch(t.root / folder / name);
    }
  }
  auto index = FolderIndex::create(t.root, {});
  ASSERT_TRUE(index);
  ASSERT_TRUE((*index)->wait_scanned(60s));
  std::vector<std::string> entries;
  std::vector<std::uint64_t> letters;
  // The whole scoring of each query and kind, until the tree changes: an
  // erased key asks again what was asked before.
  std::map<std::pair<std::string, NameKind>, std::vector<std::string>> scored;
  const auto list_entries = [&] {
    entries = entries_below(t.root);
    scored.clear();
    letters.clear();
    for (const std::string& entry : entries) letters.push_back(index_test_letters(entry));
  };
  list_entries();
  ASSERT_GT(entries.size(), 2u * 16384u);
  struct Step {
    std::string query;
    NameKind kind;
    std::string add = {};     // a file made and told to the index before the query
    std::string remove = {};  // removed and told likewise
  };
  std::vector<Step> steps;
  const auto type = [&](std::string_view from, std::string_view word, NameKind kind) {
    for (std::size_t n = from.size() + 1; n <= word.size(); ++n) steps.push_back({std::string(word.substr(0, n)), kind});
  };
  const auto erase_to = [&](std::string_view word, std::size_t keep, NameKind kind) {
    for (std::size_t n = word.size(); n-- > keep;) steps.push_back({std::string(word.substr(0, n)), kind});
  };
  type("", "unicodedata", NameKind::Mixed);
  erase_to("unicodedata", 3, NameKind::Mixed);
  type("uni", "unix", NameKind::Mixed);
  type("", "pyconfig", NameKind::Mixed);
  steps.push_back({"config", NameKind::Mixed});  // not a longer form of the query before
  type("config", "config.h", NameKind::Mixed);
  type("", "stdlib", NameKind::Mixed);
  // Entries that enter the answer, and entries it held that go, while the
  // word is typed on.
  steps.push_back({"stdlib", NameKind::Mixed, "stdlib.h"});
  steps.push_back({"stdlib ", NameKind::Mixed});
  steps.push_back({"stdlib h", NameKind::Mixed, "stdlib_h.c"});
  steps.push_back({"stdlib h", NameKind::Mixed, {}, "std-lib"});
  steps.push_back({"stdlib hc", NameKind::Mixed, {}, "stdlib_h.c"});
  type("", "x86 core", NameKind::Files);
  type("x86 core", "x86 cored", NameKind::Mixed);
  type("", "DataStd", NameKind::Mixed);
  type("", "readme", NameKind::Folders);
  type("", "lib3", NameKind::Mixed);
  for (const Step& step : steps) {
    if (!step.add.empty()) {
      t.file(step.add);
      (*index)->apply_changes({step.add});
    }
    if (!step.remove.empty()) {
      fs::remove_all(t.root / step.remove);
      (*index)->apply_changes({step.remove});
    }
    if (!step.add.empty() || !step.remove.empty()) list_entries();
    auto [at, fresh] = scored.try_emplace({step.query, step.kind});
    if (fresh) at->second = scored_whole(entries, step.query, 100, step.kind, &letters);
    const std::vector<std::string>& best = at->second;
    const bool eight_first = (&step - steps.data()) % 2 == 1;
    for (const std::size_t limit : {eight_first ? 8u : 100u, eight_first ? 100u : 8u, 1u}) {
      const std::vector<std::string> want(best.begin(), best.begin() + std::min(limit, best.size()));
      EXPECT_EQ(paths((*index)->search_names(step.query, limit, step.kind)), want)
          << "'" << step.query << "' limit " << limit;
    }
  }
}

// Keys typed one after the other, erased, a capital, a second term, a
// change of kind, and change batches between keystrokes: every answer is
// the one a first query of that text would give, although a keystroke that
// narrows the one before looks only at what that one matched.
TEST(FolderIndex, NameQueriesTypedAKeyAtATimeAnswerAsFreshOnesWould) {
  Tree t;
  const char* names[] = {"Workspace", "work_files", "wOrk-Item",  "network",
                         "w0rk",      "WORKS",      "frame.work", "äwork"};
  for (int d = 0; d < 6; ++d) {
    for (int f = 0; f < 60; ++f) {
      const std::string folder = std::string(names[(d + f) % 8]) + std::to_string(d);
      t.file(folder + "/" + names[f % 8] + std::to_string(f) + (f % 3 ? ".cpp" : ".Txt"));
    }
  }
  auto index = FolderIndex::create(t.root, {});
  ASSERT_TRUE(index);
  ASSERT_TRUE((*index)->wait_scanned(30s));
  struct Step {
    const char* query;
    NameKind kind;
    const char* add = nullptr;     // a file made and told to the index before the query
    const char* remove = nullptr;  // a folder removed and told likewise
  };
  const Step steps[] = {
      {"w", NameKind::Mixed},
      {"wo", NameKind::Mixed},
      {"wor", NameKind::Mixed},
      {"work", NameKind::Mixed},
      {"work ", NameKind::Mixed},
      {"work t", NameKind::Mixed},
      {"work tx", NameKind::Mixed},
      {"work t", NameKind::Mixed},
      {"work", NameKind::Mixed},
      {"workS", NameKind::Mixed},
      {"workSp", NameKind::Mixed},
      {"work", NameKind::Files},
      {"worki", NameKind::Files},
      {"worki", NameKind::Folders},
      {"workit", NameKind::Mixed},
      {"W", NameKind::Mixed},
      {"Wo", NameKind::Mixed},
      {"Wor", NameKind::Mixed},
      {"Work", NameKind::Mixed, "late/Workbench.cpp"},
      {"Works", NameKind::Mixed},
      {"Worksp", NameKind::Mixed, nullptr, "Workspace0"},
      {"Workspa", NameKind::Mixed},
      {"0", NameKind::Mixed},
      {"0r", NameKind::Mixed},
      {"0rk", NameKind::Mixed},
      {"äw", NameKind::Mixed},
      {"äwo", NameKind::Mixed},
      {"k.", NameKind::Mixed},
      {"k.t", NameKind::Mixed},
      {"k.tx", NameKind::Mixed},
      {"k.txt", NameKind::Mixed},
  };
  for (const Step& step : steps) {
    if (step.add) {
      t.file(step.add);
      (*index)->apply_changes({"late"});
    }
    if (step.remove) {
      fs::remove_all(t.root / step.remove);
      (*index)->apply_changes({step.remove});
    }
    for (const std::size_t limit : {5u, 1000u}) {
      EXPECT_EQ(paths((*index)->search_names(step.query, limit, step.kind)),
                names_by_hand(t.root, step.query, limit, step.kind))
          << "'" << step.query << "' limit " << limit;
    }
  }
}

// A chain of folders nested far deeper than a path can name costs the index
// what a chain a tenth as deep does, whether its scan meets the chain or a
// change batch brings it: what lies beyond a workspace path's reach (256
// components, 4096 bytes) is left out, and the index says so. What lies
// within it is found.
// A FIFO where the scan reads its rules (any program in the folder can lay
// one) neither stops the scan nor changes what it finds: the scan ends and
// lists what it lists with no file there at all.
TEST(FolderIndex, AFifoInPlaceOfAnIgnoreFileNeitherStopsTheScanNorChangesIt) {
  const std::string kCases[] = {
      ".ignore",           ".gitignore",      "sub/.ignore",   "sub/.gitignore",
      ".git/info/exclude", "home/.gitconfig", "home/excludes",
  };
  for (const auto& fifo_at : kCases) {
    Tree t;
    testing::git_in(t.root, {"init", "-q"});
    const testing::ScopedEnv home("HOME", (t.root / "home").string());
    t.file("home/.gitconfig", "[core]\n\texcludesFile = " + (t.root / "home/excludes").string() + "\n");
    t.file("home/excludes", "*.global\n");
    t.file(".ignore", "*.tmp\n");
    t.file(".gitignore", "*.log\n");
    t.file("sub/.ignore", "*.subtmp\n");
    t.file("sub/.gitignore", "*.sublog\n");
    t.file(".git/info/exclude", "*.excluded\n");
    for (const char* name :
         {"a.tmp", "a.log", "a.global", "a.excluded", "sub/a.subtmp", "sub/a.sublog", "sub/kept.txt"})
      t.file(name);
    const auto names = [&] {
      auto index = FolderIndex::create(t.root, {});
      if (!index) throw std::runtime_error(index.error());
      if (!(*index)->wait_scanned(std::chrono::minutes(10))) throw std::runtime_error("no scan");
      std::vector<std::string> out;
      for (auto& path : paths((*index)->search_names("", 100, NameKind::Mixed)))
        if (path != fifo_at) out.push_back(std::move(path));
      std::ranges::sort(out);
      return out;
    };
    fs::remove(t.root / fifo_at);
    std::optional<std::vector<std::string>> with_fifo;
    {
      testing::Fifo fifo(t.root / fifo_at);
      with_fifo = testing::answered_within(60s, names, [&] { fifo.release(); });
    }
    ASSERT_TRUE(with_fifo) << "the scan stopped at a FIFO in place of " << fifo_at;
    EXPECT_EQ(*with_fifo, names()) << fifo_at;
  }
}

TEST(FolderIndex, AFolderChainTooDeepToNameCostsNoMoreThanAShallowOne) {
  for (const bool by_change : {false, true}) {
    const std::size_t depths[2] = {300, 3000};
    std::size_t held[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
      Tree t;
      fs::create_directories(t.root / "top");
      if (!by_change) {
        ASSERT_TRUE(testing::make_deep_chain(t.root / "top", depths[i]));
      }
      auto index = FolderIndex::create(t.root, {});
      ASSERT_TRUE(index);
      ASSERT_TRUE((*index)->wait_scanned(60s));
      if (by_change) {
        ASSERT_TRUE(testing::make_deep_chain(t.root / "top", depths[i]));
        (*index)->apply_changes({"top"});
      }
      held[i] = (*index)->arena_bytes();
      EXPECT_TRUE((*index)->left_out()) << depths[i];
      EXPECT_EQ(paths((*index)->search_names("top/d/d/d", 1, NameKind::Folders)),
                std::vector<std::string>{"top/d/d/d/"});
      index->reset();
      testing::remove_deep_chain(t.root / "top");
    }
    EXPECT_LE(held[1], held[0] + held[0] / 4) << "by a change batch: " << by_change << "; a chain " << depths[0]
                                              << " deep holds " << held[0] << " bytes, " << depths[1] << " deep "
                                              << held[1];
  }
}

// However wide the tree, an index holds no more than its budget (64 MiB
// unless told otherwise): past it, what a scan, a change batch or a rescan
// finds is left out, and the index says so. One within its budget leaves
// nothing out.
TEST(FolderIndex, AnIndexStaysWithinItsBudgetAndSaysWhatItLeftOut) {
  Tree t;
  const std::string long_name(120, 'n');
  for (int d = 0; d < 20; ++d) {
    fs::create_directories(t.root / ("d" + std::to_string(d)));
    for (int f = 0; f < 100; ++f) std::ofstream(t.root / ("d" + std::to_string(d)) / (long_name + std::to_string(f)));
  }
  auto whole = FolderIndex::create(t.root, {});
  ASSERT_TRUE(whole);
  ASSERT_TRUE((*whole)->wait_scanned(60s));
  EXPECT_FALSE((*whole)->left_out());
  EXPECT_EQ((*whole)->file_count(), 2000u);
  EXPECT_GT((*whole)->arena_bytes(), 256u * 1024);

  constexpr std::size_t kBudget = 64 * 1024;
  IndexOptions options;
  options.budget_bytes = kBudget;
  auto small = FolderIndex::create(t.root, options);
  ASSERT_TRUE(small);
  ASSERT_TRUE((*small)->wait_scanned(60s));
  EXPECT_LE((*small)->arena_bytes(), kBudget);
  EXPECT_TRUE((*small)->left_out());
  EXPECT_GT((*small)->file_count(), 0u);
  EXPECT_LT((*small)->file_count(), 2000u);

  for (int f = 0; f < 300; ++f) testing::write_file(t.root / "later" / (long_name + std::to_string(f)), "");
  (*small)->apply_changes({"later"});
  EXPECT_LE((*small)->arena_bytes(), kBudget);
  (*small)->rescan();
  EXPECT_LE((*small)->arena_bytes(), kBudget);
  EXPECT_TRUE((*small)->left_out());
}

TEST(FolderIndex, ChangeBatchesKeepItCurrent) {
  Tree t;
  t.file("old.txt");
  t.file("dir/inner.txt");
  auto index = FolderIndex::create(t.root, {});
  ASSERT_TRUE(index);
  ASSERT_TRUE((*index)->wait_scanned(30s));
  fs::remove(t.root / "old.txt");
  fs::remove_all(t.root / "dir");
  t.file("fresh.txt");
  t.file("newdir/deep/leaf.txt");
  (*index)->apply_changes({"old.txt", "dir", "fresh.txt", "newdir"});
  EXPECT_EQ(paths((*index)->search_names("", 10, NameKind::Files)),
            (std::vector<std::string>{"fresh.txt", "newdir/deep/leaf.txt"}));
  EXPECT_TRUE((*index)->search_names("inner", 10, NameKind::Mixed).empty());

  // A watcher names a new folder and what it holds in one batch, some paths
  // twice and with a trailing slash: each entry is held once.
  t.file("burst/a.txt");
  t.file("burst/sub/b.txt");
  (*index)->apply_changes({"burst/sub/b.txt", "burst", "burst/a.txt", "burst/", "burst/sub", "fresh.txt"});
  EXPECT_EQ(paths((*index)->search_names("", 10, NameKind::Files)),
            (std::vector<std::string>{"fresh.txt", "burst/a.txt", "burst/sub/b.txt", "newdir/deep/leaf.txt"}));
  EXPECT_EQ(paths((*index)->search_names("sub", 10, NameKind::Folders)), (std::vector<std::string>{"burst/sub/"}));

  // Changes nobody reported come in with a rescan, which replaces the
  // picture whole.
  fs::remove_all(t.root / "burst");
  t.file("unheard/x.txt");
  (*index)->rescan();
  EXPECT_EQ(paths((*index)->search_names("", 10, NameKind::Files)),
            (std::vector<std::string>{"fresh.txt", "unheard/x.txt", "newdir/deep/leaf.txt"}));
}

}  // namespace
}  // namespace tavik::search
