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
// fdfind, fzf and rg come from scripts/setup; a missing one skips its row.

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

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

bool have(const char* program) {
  return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs a shell line, its output dropped; how many lines it printed.
std::size_t run_lines(const std::string& line) {
  FILE* pipe = ::popen(line.c_str(), "r");
  if (!pipe) return 0;
  std::size_t lines = 0;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe)) ++lines;
  ::pclose(pipe);
  return lines;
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
// path matches, is the dearest.
void BM_WarmNameQueryPerKeystroke(benchmark::State& state) {
  auto index = warm_index();
  const char* query = kKeystrokes[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(query);
  for (auto _ : state) {
    auto hits = index->search_names(query, 200, tavik::search::NameKind::Mixed);
    benchmark::DoNotOptimize(hits);
  }
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  state.counters["rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_WarmNameQueryPerKeystroke)->DenseRange(0, kKeystrokes.size() - 1)->Unit(benchmark::kMillisecond);

void BM_FdPipedToFzfFilter(benchmark::State& state) {
  if (!have("fdfind") || !have("fzf")) {
    state.SkipWithError("fdfind or fzf missing (scripts/setup)");
    return;
  }
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(run_lines("fdfind . '" + tree().string() + "' | fzf --filter '" +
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
  if (!have("rg")) {
    state.SkipWithError("rg missing (scripts/setup)");
    return;
  }
  for (auto _ : state) {
    state.counters["matches"] = static_cast<double>(
        run_lines("rg -F -m 3 needle_in_haystack '" + tree().string() + "' | head -100"));
  }
}
BENCHMARK(BM_RipgrepFixedString)->Unit(benchmark::kMillisecond);

// A rare literal in a real tree nobody here wrote (TAVIK_BENCH_CONTENT_ROOT,
// else /usr/share: text, binaries and compressed files mixed), the search
// with its caps and `rg -F -m 3 | head -100` taking turns in each
// iteration, each one's time a counter beside the other's. Goal: at most
// 1.5x rg's time.
void BM_RareLiteralInARealTreeBesideRipgrep(benchmark::State& state) {
  if (!have("rg")) {
    state.SkipWithError("rg missing (scripts/setup)");
    return;
  }
  const char* given = std::getenv("TAVIK_BENCH_CONTENT_ROOT");
  const fs::path root = given && *given ? fs::path(given) : fs::path("/usr/share");
  auto index = tavik::search::FolderIndex::create(root, {});
  if (!index) {
    state.SkipWithError(index.error().c_str());
    return;
  }
  index.value()->wait_scanned(300s);
  tavik::search::ContentOptions options;
  options.limit = 100;
  options.per_file = 3;
  options.budget = 60s;  // measured whole, not cut at the interactive budget
  using Clock = std::chrono::steady_clock;
  double ours_ms = 0, rg_ms = 0;
  std::size_t ours = 0, theirs = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    ours = index.value()->search_content("ENOTRECOVERABLE", options).hits.size();
    ours_ms += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    start = Clock::now();
    theirs = run_lines("rg -F --hidden -m 3 ENOTRECOVERABLE '" + root.string() + "' | head -100");
    rg_ms += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = ours_ms / n;
  state.counters["rg_ms"] = rg_ms / n;
  state.counters["ours_over_rg"] = rg_ms > 0 ? ours_ms / rg_ms : 0;
  state.counters["matches"] = static_cast<double>(ours);
  state.counters["rg_matches"] = static_cast<double>(theirs);
  state.counters["files"] = static_cast<double>(index.value()->file_count());
}
BENCHMARK(BM_RareLiteralInARealTreeBesideRipgrep)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
