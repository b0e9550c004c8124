// The file search on a generated tree of 100,000 files with ignore files,
// against fd piped to fzf --filter and rg -F in the same run:
//   - a cold index of the whole tree (goal: within 2 s),
//   - a warm name query per keystroke (goal: under 10 ms, never slower than
//     fd | fzf --filter),
//   - a content query with the search's caps (100 matches, 3 a file; goal:
//     at least as fast as a cold rg),
//   - the index's memory (goal: under 64 MiB), as a counter,
//   - a watcher's batch of 1,000 changed files brought into the warm index
//     (what a branch switch or a build asks of it).
//   - a rare literal in a real tree, beside rg in the same iterations.
//   - name queries typed a key at a time on a real tree of about 175,000
//     entries, beside fzf --filter on the same list in the same iterations
//     (goal: under 10 ms at the median on four cores), and on six copies of
//     it, about 1,050,000 entries (goal: under 20 ms).
//   - the index's memory and whether it left entries out, on that tree and
//     on its six copies (goal: a tree of a million entries held whole).
// fdfind, fzf and rg come from scripts/setup; a missing one skips its row.

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "name_tree.hpp"
#include "search/index.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kFolders = 1000;
constexpr int kFilesPerFolder = 100;

const std::array<const char*, 16> kWords = {"engine", "workspace", "files", "search", "index", "router", "session",
                                            "parser", "writer", "reader", "config", "client", "server", "module",
                                            "handler", "buffer"};

// The tree, made once: 1,000 folders of 100 files in three levels, a
// .gitignore that hides a tenth of them, a few lines of text in each file.
const fs::path& tree() {
  static const fs::path root = [] {
    fs::path dir = fs::temp_directory_path() / ("search-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir / ".git");
    std::ofstream(dir / ".gitignore") << "build/\n*.tmp\n";
    std::mt19937 random(7);
    for (int f = 0; f < kFolders; ++f) {
      const std::string a = kWords[f % kWords.size()], b = kWords[(f / 16) % kWords.size()];
      fs::path folder = dir / "src" / a / (b + std::to_string(f));
      if (f % 10 == 0) folder = dir / "build" / a / std::to_string(f);
      fs::create_directories(folder);
      for (int i = 0; i < kFilesPerFolder; ++i) {
        const std::string name =
            std::string(kWords[random() % kWords.size()]) + "_" + kWords[random() % kWords.size()] + std::to_string(i) + ".cpp";
        std::ofstream out(folder / name);
        out << "// " << name << "\nint value_" << i << " = " << random() % 1000 << ";\n";
        if (random() % 500 == 0) out << "const char* marker = \"needle_in_haystack\";\n";
      }
    }
    std::atexit([] { fs::remove_all(fs::temp_directory_path() / ("search-bench-" + std::to_string(::getpid()))); });
    return dir;
  }();
  return root;
}

using tavik::bench::have_program;
using tavik::bench::real_tree;
using tavik::bench::run_counting_lines;

// rg's flag for the search's own cap on a file's size: a larger file is
// read by neither.
std::string rg_file_cap() {
  return "--max-filesize " + std::to_string(tavik::search::ContentOptions{}.largest_file);
}

// Runs a shell line; everything it printed.
std::string run_output(const std::string& line) {
  FILE* pipe = ::popen(line.c_str(), "r");
  if (!pipe) return {};
  std::string out;
  char buffer[4096];
  while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// The lines rg finds for `literal` under `root` with the search's caps (3 a
// file, 100 in all), each "path:line" with the path relative to `root`,
// sorted.
std::vector<std::string> rg_lines(const std::string& literal, const fs::path& root) {
  const std::string out = run_output("rg -F --hidden -m 3 " + rg_file_cap() + " -n --no-heading --null " +
                                     literal + " '" + root.string() + "' | head -100");
  std::vector<std::string> lines;
  const std::string prefix = root.string() + "/";
  for (std::size_t at = 0; at < out.size();) {
    std::size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    const std::string_view line(out.data() + at, end - at);
    at = end + 1;
    const std::size_t nul = line.find('\0');
    if (nul == std::string_view::npos) continue;
    std::string_view path = line.substr(0, nul);
    if (path.starts_with(prefix)) path.remove_prefix(prefix.size());
    const std::string_view rest = line.substr(nul + 1);
    lines.push_back(std::string(path) + ":" + std::string(rest.substr(0, rest.find(':'))));
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// A content search's hits in the same form.
std::vector<std::string> hit_lines(const tavik::search::ContentResult& found) {
  std::vector<std::string> lines;
  for (const auto& h : found.hits) lines.push_back(h.path + ":" + std::to_string(h.line));
  std::sort(lines.begin(), lines.end());
  return lines;
}

// What one of the two lists holds and the other lacks, for an error text.
std::string difference(const std::vector<std::string>& ours, const std::vector<std::string>& theirs) {
  std::vector<std::string> only_ours, only_theirs;
  std::set_difference(ours.begin(), ours.end(), theirs.begin(), theirs.end(), std::back_inserter(only_ours));
  std::set_difference(theirs.begin(), theirs.end(), ours.begin(), ours.end(),
                      std::back_inserter(only_theirs));
  std::string text = "only ours:";
  for (const auto& l : only_ours) text += " " + l;
  text += "; only rg's:";
  for (const auto& l : only_theirs) text += " " + l;
  return text;
}

std::shared_ptr<tavik::search::FolderIndex> warm_index() {
  static auto index = [] {
    auto made = tavik::search::FolderIndex::create(tree(), {});
    made.value()->wait_scanned(60s);
    return *made;
  }();
  return index;
}

void BM_ColdIndex(benchmark::State& state) {
  tree();
  for (auto _ : state) {
    auto index = tavik::search::FolderIndex::create(tree(), {});
    index.value()->wait_scanned(60s);
    state.counters["files"] = static_cast<double>(index.value()->file_count());
    state.counters["arena_MiB"] = static_cast<double>(index.value()->arena_bytes()) / (1024.0 * 1024.0);
  }
}
BENCHMARK(BM_ColdIndex)->Unit(benchmark::kMillisecond)->Iterations(3);

const std::array<const char*, 6> kKeystrokes = {"w", "wo", "wor", "work", "works", "worksp"};

// One row per keystroke of the typed word: the first, which nearly every
// path matches, is the dearest. Each is asked as a first query (an untimed
// one of other letters before it), so that none scores only what the same
// query matched the round before.
void BM_WarmNameQueryPerKeystroke(benchmark::State& state) {
  auto index = warm_index();
  const char* query = kKeystrokes[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(query);
  for (auto _ : state) {
    state.PauseTiming();
    benchmark::DoNotOptimize(index->search_names("zq", 1, tavik::search::NameKind::Mixed));
    state.ResumeTiming();
    auto hits = index->search_names(query, 200, tavik::search::NameKind::Mixed);
    benchmark::DoNotOptimize(hits);
  }
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  state.counters["rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_WarmNameQueryPerKeystroke)->DenseRange(0, kKeystrokes.size() - 1)->Unit(benchmark::kMillisecond);

void BM_FdPipedToFzfFilter(benchmark::State& state) {
  if (!have_program("fdfind") || !have_program("fzf")) {
    state.SkipWithError("fdfind or fzf missing (scripts/setup)");
    return;
  }
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(run_counting_lines("fdfind . '" + tree().string() + "' | fzf --filter '" +
                                       kKeystrokes[i++ % kKeystrokes.size()] + "' | head -200"));
  }
}
BENCHMARK(BM_FdPipedToFzfFilter)->Unit(benchmark::kMillisecond);

void BM_ChangeBatchOfAThousandFiles(benchmark::State& state) {
  auto index = warm_index();
  std::vector<std::string> changed;
  for (const auto& hit : index->search_names("", 1000, tavik::search::NameKind::Files)) changed.push_back(hit.path);
  for (auto _ : state) index->apply_changes(changed);
  state.counters["files"] = static_cast<double>(index->file_count());
}
BENCHMARK(BM_ChangeBatchOfAThousandFiles)->Unit(benchmark::kMillisecond);

void BM_ContentQueryWithCaps(benchmark::State& state) {
  auto index = warm_index();
  tavik::search::ContentOptions options;
  options.limit = 100;
  options.per_file = 3;
  for (auto _ : state) {
    auto found = index->search_content("needle_in_haystack", options);
    state.counters["matches"] = static_cast<double>(found.hits.size());
  }
}
BENCHMARK(BM_ContentQueryWithCaps)->Unit(benchmark::kMillisecond);

void BM_RipgrepFixedString(benchmark::State& state) {
  if (!have_program("rg")) {
    state.SkipWithError("rg missing (scripts/setup)");
    return;
  }
  for (auto _ : state) {
    state.counters["matches"] = static_cast<double>(
        run_counting_lines("rg -F -m 3 needle_in_haystack '" + tree().string() + "' | head -100"));
  }
}
BENCHMARK(BM_RipgrepFixedString)->Unit(benchmark::kMillisecond);

// The index of `root`, its scan finished; none (and the row skipped) when
// it cannot be made.
std::shared_ptr<tavik::search::FolderIndex> scanned_index(benchmark::State& state, const fs::path& root) {
  auto index = tavik::search::FolderIndex::create(root, {});
  if (!index) {
    state.SkipWithError(index.error().c_str());
    return nullptr;
  }
  index.value()->wait_scanned(300s);
  return *index;
}

// A rare literal in a real tree nobody here wrote (TAVIK_BENCH_CONTENT_ROOT,
// else /usr/share: text, binaries and compressed files mixed), the search
// with its caps and `rg -F -m 3 --max-filesize | head -100` (the same
// caps), each one's time a counter beside the other's. Each runs once
// untimed first, then they take turns at going first, so that neither pays
// for reading the tree into the page cache that the other then finds
// there. Goal: at most 1.5x rg's time. Then, untimed, what it found is set
// beside what rg finds: the whole search's lines, and the search at the
// interactive budget (2 s), three at once (interactive_ms the longest),
// each of which either finds them all or says there may be more
// (interactive_more counts those); a different answer is the row's error.
void BM_RareLiteralInARealTreeBesideRipgrep(benchmark::State& state) {
  if (!have_program("rg")) {
    state.SkipWithError("rg missing (scripts/setup)");
    return;
  }
  const fs::path root = real_tree("TAVIK_BENCH_CONTENT_ROOT", "/usr/share");
  const auto index = scanned_index(state, root);
  if (!index) return;
  tavik::search::ContentOptions options;
  options.limit = 100;
  options.per_file = 3;
  options.budget = 60s;  // measured whole, not cut at the interactive budget
  using Clock = std::chrono::steady_clock;
  double ours_ms = 0, rg_ms = 0;
  tavik::search::ContentResult ours;
  std::size_t theirs = 0;
  const auto search_ours = [&] { ours = index->search_content("ENOTRECOVERABLE", options); };
  const auto search_rg = [&] {
    theirs = run_counting_lines("rg -F --hidden -m 3 " + rg_file_cap() + " ENOTRECOVERABLE '" + root.string() +
                       "' | head -100");
  };
  const auto timed = [](const auto& search) {
    const auto start = Clock::now();
    search();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  };
  search_ours();
  search_rg();
  bool ours_first = true;
  for (auto _ : state) {
    if (ours_first) {
      ours_ms += timed(search_ours);
      rg_ms += timed(search_rg);
    } else {
      rg_ms += timed(search_rg);
      ours_ms += timed(search_ours);
    }
    ours_first = !ours_first;
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = ours_ms / n;
  state.counters["rg_ms"] = rg_ms / n;
  state.counters["ours_over_rg"] = rg_ms > 0 ? ours_ms / rg_ms : 0;
  state.counters["matches"] = static_cast<double>(ours.hits.size());
  state.counters["rg_matches"] = static_cast<double>(theirs);
  state.counters["files"] = static_cast<double>(index->file_count());

  // Untimed: what was found, beside what rg finds. The whole search must
  // find the lines rg finds (when both stop at the 100 in all, which 100
  // may differ, but then it must say there are more). At the interactive
  // budget it may stop early, and then it must say there may be more: it
  // never answers a part as if it were all.
  const auto found_by_rg = rg_lines("ENOTRECOVERABLE", root);
  if (found_by_rg.size() < options.limit && hit_lines(ours) != found_by_rg) {
    state.SkipWithError(
        ("the whole search found other lines than rg: " + difference(hit_lines(ours), found_by_rg)).c_str());
    return;
  }
  if (found_by_rg.size() >= options.limit && !ours.more) {
    state.SkipWithError("the whole search stopped at its limit without saying there are more");
    return;
  }
  // Three at once, as a person typing fast starts them, so that on a large
  // tree the budget can end them.
  tavik::search::ContentOptions interactive = options;
  interactive.budget = tavik::search::ContentOptions{}.budget;
  std::array<tavik::search::ContentResult, 3> cut;
  std::array<double, 3> cut_ms{};
  {
    std::vector<std::thread> searches;
    for (std::size_t k = 0; k < cut.size(); ++k)
      searches.emplace_back([&, k] {
        const auto start = Clock::now();
        cut[k] = index->search_content("ENOTRECOVERABLE", interactive);
        cut_ms[k] = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      });
    for (auto& t : searches) t.join();
  }
  double said_more = 0;
  for (std::size_t k = 0; k < cut.size(); ++k) {
    said_more += cut[k].more ? 1 : 0;
    if (!cut[k].more && hit_lines(cut[k]) != found_by_rg) {
      state.SkipWithError(
          ("at the interactive budget a search said it was complete but found other lines than rg: " +
           difference(hit_lines(cut[k]), found_by_rg))
              .c_str());
      return;
    }
  }
  state.counters["interactive_ms"] = *std::max_element(cut_ms.begin(), cut_ms.end());
  state.counters["interactive_least_matches"] =
      static_cast<double>(std::min_element(cut.begin(), cut.end(), [](const auto& a, const auto& b) {
                            return a.hits.size() < b.hits.size();
                          })->hits.size());
  state.counters["interactive_more"] = said_more;
}
BENCHMARK(BM_RareLiteralInARealTreeBesideRipgrep)->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();

// The index of the name rows' tree (one copy, then six): its entries, the
// bytes it holds, whether it left entries out, the first scan's time and
// what the process's peak resident size grew by while it ran.
void BM_IndexOfARealTreeAndItsCopies(benchmark::State& state) {
  const fs::path root = tavik::bench::name_tree(static_cast<int>(state.range(0)));
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  std::shared_ptr<tavik::search::FolderIndex> index;
  for (auto _ : state) {
    index.reset();
    index = scanned_index(state, root);
    if (!index) return;
  }
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  state.counters["entries"] = static_cast<double>(run_counting_lines("find '" + root.string() + "' -mindepth 1"));
  state.counters["files_held"] = static_cast<double>(index->file_count());
  state.counters["arena_MiB"] = static_cast<double>(index->arena_bytes()) / (1024.0 * 1024.0);
  state.counters["left_out"] = index->left_out() ? 1 : 0;
  state.counters["peak_rss_growth_MiB"] = static_cast<double>(after.ru_maxrss - before.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_IndexOfARealTreeAndItsCopies)->Arg(1)->Arg(6)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// Words typed a key at a time in a real tree nobody here wrote
// (name_tree.hpp), each keystroke a name query of the index beside `fzf
// --filter` of the same prefix over the same list of entries (fdfind's,
// written to a file once), the two taking turns at going first. The index
// is warm, as a person's is once the picker opened. Counters: each side's
// median and longest keystroke, and our median over fzf's. Goal: under 10
// ms at the median on four cores (taskset -c with four), and under 20 ms
// on the six copies. The same keystrokes through the engine's RPC are
// name_search_rpc_bench's.
void BM_NameKeystrokesOnARealTreeBesideFzf(benchmark::State& state) {
  if (!have_program("fdfind") || !have_program("fzf")) {
    state.SkipWithError("fdfind or fzf missing (scripts/setup)");
    return;
  }
  const fs::path root = tavik::bench::name_tree(static_cast<int>(state.range(0)));
  const auto index = scanned_index(state, root);
  if (!index) return;
  const tavik::bench::FzfList list(root);
  const std::vector<std::string> keystrokes = tavik::bench::typed_keystrokes();
  std::vector<double> ours, theirs;
  bool ours_first = true;
  for (auto _ : state) {
    for (const std::string& query : keystrokes) {
      const auto search_ours = [&] {
        benchmark::DoNotOptimize(index->search_names(query, 100, tavik::search::NameKind::Mixed));
      };
      const auto search_fzf = [&] { benchmark::DoNotOptimize(list.filter(query, 100)); };
      if (ours_first) {
        ours.push_back(tavik::bench::timed_ms(search_ours));
        theirs.push_back(tavik::bench::timed_ms(search_fzf));
      } else {
        theirs.push_back(tavik::bench::timed_ms(search_fzf));
        ours.push_back(tavik::bench::timed_ms(search_ours));
      }
      ours_first = !ours_first;
    }
  }
  using tavik::bench::median_of;
  tavik::bench::time_counters(state, "ours", ours);
  tavik::bench::time_counters(state, "fzf", theirs);
  state.counters["ours_over_fzf"] = median_of(theirs) > 0 ? median_of(ours) / median_of(theirs) : 0;
  state.counters["keystrokes"] = static_cast<double>(ours.size());
  state.counters["entries"] = static_cast<double>(list.entries());
}
BENCHMARK(BM_NameKeystrokesOnARealTreeBesideFzf)->Arg(1)->Arg(6)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
