// A file change reaching a watcher of its checkout: a `touch` of one file
// in a tree of 100 folders, from the write to the batch that names it on a
// `WatchWorkspaceFiles` feed (the hub's registration, the burst of events
// collected until 100 ms pass without one, the batch). Goal: within 1.1 s.
// Beside it, the same touch to a bare inotify watch of the file's folder,
// run the same way: what the system alone takes. And a write inside a
// folder just renamed inside the tree, timed from the write the same way:
// it takes what the touch takes.
// Then a chain of 12,000 folders, each inside the one before (far deeper
// than a path can name; any program in a workspace makes one in a moment):
// the peak memory that a `WatchWorkspaceFiles` feed of its checkout and a
// name search of it add, as counters (goal: under 64 MiB each), with the
// time until the watch hears a change within its reach, or the search's
// index does.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "async/run_on.hpp"
#include "engine/core/runtime.hpp"
#include "engine/workspace/checkout_watch.hpp"
#include "engine/workspace/workspace_files.hpp"
#include "engine/workspace/workspace_search.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavik;
using Clock = std::chrono::steady_clock;

// A tree of 100 folders of 10 files, made once per run.
const fs::path& tree() {
  static const fs::path root = [] {
    fs::path dir = fs::temp_directory_path() / ("tavik-watch-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    for (int d = 0; d < 100; ++d) {
      fs::create_directories(dir / ("d" + std::to_string(d)));
      for (int f = 0; f < 10; ++f) std::ofstream(dir / ("d" + std::to_string(d)) / ("f" + std::to_string(f)));
    }
    std::atexit([] { fs::remove_all(fs::temp_directory_path() / ("tavik-watch-bench-" + std::to_string(::getpid()))); });
    return fs::canonical(dir);
  }();
  return root;
}

void touch(const fs::path& file, int i) { std::ofstream(file, std::ios::app) << i; }

void BM_TouchToWatcher(benchmark::State& state) {
  auto runtime = engine::Runtime::create(2).value();
  auto watches = engine::CheckoutWatches::create();
  auto feed = watches->subscribe("bench", tree());
  if (!feed) {
    state.SkipWithError(feed.error().message.c_str());
    return;
  }
  (void)runtime->block_on((*feed)->next());  // the baseline
  const fs::path file = tree() / "d42" / "f7";
  const std::string wanted = "d42/f7";
  int i = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    touch(file, ++i);
    bool seen = false;
    while (!seen) {
      auto batch = runtime->block_on((*feed)->next());
      if (!batch) {
        state.SkipWithError("the feed ended");
        return;
      }
      for (const auto& change : batch->changes) seen = seen || change.path == wanted;
      seen = seen || batch->resync_required;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  watches->shutdown();
}
BENCHMARK(BM_TouchToWatcher)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// Renames a folder of the tree, waits until the watcher has heard of it,
// then times a write inside the renamed folder.
void BM_WriteInRenamedFolderToWatcher(benchmark::State& state) {
  auto runtime = engine::Runtime::create(2).value();
  auto watches = engine::CheckoutWatches::create();
  auto feed = watches->subscribe("bench", tree());
  if (!feed) {
    state.SkipWithError(feed.error().message.c_str());
    return;
  }
  (void)runtime->block_on((*feed)->next());  // the baseline
  // Waits for a batch naming `wanted` (or a resync); false when none comes
  // within a generous bound.
  auto hear = [&](const std::string& wanted) {
    for (;;) {
      auto batch = runtime->block_on(async::within((*feed)->next(), std::chrono::seconds(10)));
      if (!batch || !*batch) return false;
      for (const auto& change : (*batch)->changes)
        if (change.path == wanted) return true;
      if ((*batch)->resync_required) return true;
    }
  };
  int i = 0;
  for (auto _ : state) {
    const std::string from = "d" + std::to_string(i), to = "renamed-" + std::to_string(i);
    ++i;
    state.PauseTiming();
    fs::rename(tree() / from, tree() / to);
    const bool renamed = hear(to);
    state.ResumeTiming();
    if (!renamed) {
      state.SkipWithError("the rename never reached the watcher");
      break;
    }
    const auto start = Clock::now();
    touch(tree() / to / "f3", i);
    if (!hear(to + "/f3")) {
      state.SkipWithError("the write inside the renamed folder never reached the watcher");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  watches->shutdown();
}
BENCHMARK(BM_WriteInRenamedFolderToWatcher)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_TouchToBareInotify(benchmark::State& state) {
  const int fd = inotify_init1(IN_CLOEXEC);
  const fs::path file = tree() / "d42" / "f7";
  inotify_add_watch(fd, file.parent_path().c_str(), IN_MODIFY | IN_CLOSE_WRITE);
  char buffer[4096];
  int i = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    touch(file, ++i);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) {
      state.SkipWithError("no event");
      break;
    }
    while (::read(fd, buffer, sizeof buffer) > 0) {
      pollfd again{fd, POLLIN, 0};
      if (::poll(&again, 1, 0) <= 0) break;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  ::close(fd);
}
BENCHMARK(BM_TouchToBareInotify)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

constexpr int kChainDepth = 12000;

// A folder holding a chain of `kChainDepth` folders named "d", made once
// per run through open folders (its paths are too long to name), with a
// file near its top.
const fs::path& deep_tree() {
  static const fs::path root = [] {
    const fs::path dir = fs::temp_directory_path() / ("tavik-watch-bench-deep-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; i < kChainDepth && fd >= 0; ++i) {
      ::mkdirat(fd, "d", 0755);
      const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(fd);
      fd = next;
    }
    if (fd >= 0) ::close(fd);
    std::ofstream(dir / "d" / "d" / "findme.txt");
    std::atexit([] {
      // Level by level: the rest of the chain moves up beside the emptied
      // folder, which goes, and takes its name.
      const fs::path top = fs::temp_directory_path() / ("tavik-watch-bench-deep-" + std::to_string(::getpid()));
      fs::remove(top / "d" / "d" / "findme.txt");
      fs::remove(top / "d" / "touched");
      fs::remove(top / "d" / "later.txt");
      const int at = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      for (;;) {
        const int first = ::openat(at, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (first < 0) break;
        const bool more = ::renameat(first, "d", at, "rest") == 0;
        ::close(first);
        if (::unlinkat(at, "d", AT_REMOVEDIR) != 0 || !more || ::renameat(at, "rest", at, "d") != 0) break;
      }
      ::close(at);
      fs::remove_all(top);
    });
    return fs::canonical(dir);
  }();
  return root;
}

// The kernel's high-water mark of this process's resident memory, reset
// to what it holds now; in bytes.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }
double peak_bytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) * 1024;
  return 0;
}

void BM_WatchOfADeepChain(benchmark::State& state) {
  auto runtime = engine::Runtime::create(2).value();
  const fs::path root = deep_tree();
  double grew = 0;
  for (auto _ : state) {
    reset_peak();
    const double before = peak_bytes();
    const auto start = Clock::now();
    auto watches = engine::CheckoutWatches::create();
    auto feed = watches->subscribe("bench-deep", root);
    if (!feed) {
      state.SkipWithError(feed.error().message.c_str());
      return;
    }
    (void)runtime->block_on((*feed)->next());  // the baseline
    // The watch is armed: it asks for a read afresh.
    auto live = runtime->block_on(async::within((*feed)->next(), std::chrono::seconds(120)));
    if (!live || !*live) {
      state.SkipWithError("the watch never became live");
      return;
    }
    touch(root / "d" / "touched", 1);
    bool heard = false;
    while (!heard) {
      auto batch = runtime->block_on(async::within((*feed)->next(), std::chrono::seconds(120)));
      if (!batch || !*batch) break;
      for (const auto& change : (*batch)->changes) heard = heard || change.path == "d/touched";
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    grew = peak_bytes() - before;
    feed->reset();
    watches->shutdown();
    if (!heard) state.SkipWithError("the watch never heard the touch");
  }
  state.counters["peak_MiB"] = grew / (1024.0 * 1024.0);
}
BENCHMARK(BM_WatchOfADeepChain)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_NameSearchOfADeepChain(benchmark::State& state) {
  const fs::path root = deep_tree();
  double grew = 0;
  for (auto _ : state) {
    reset_peak();
    const double before = peak_bytes();
    const auto start = Clock::now();
    auto search = engine::WorkspaceSearch::create(std::nullopt);
    auto answer = search->search_names_within(root, "findme", 5, search::NameKind::Files, std::chrono::seconds(30));
    if (!answer || answer->matches.empty()) {
      state.SkipWithError("the search found nothing");
      return;
    }
    // Until the index's watch is armed and has brought in a later file.
    std::ofstream(root / "d" / "later.txt");
    bool found = false;
    for (int i = 0; i < 1200 && !found; ++i) {
      auto later = search->search_names_within(root, "later", 5, search::NameKind::Files, std::chrono::milliseconds(0));
      found = later && !later->matches.empty();
      if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    grew = peak_bytes() - before;
    if (!found) state.SkipWithError("the index never found the later file");
  }
  state.counters["peak_MiB"] = grew / (1024.0 * 1024.0);
}
BENCHMARK(BM_NameSearchOfADeepChain)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
