// A file change reaching a watcher of its checkout: a `touch` of one file
// in a tree of 100 folders, from the write to the batch that names it on a
// `WatchWorkspaceFiles` feed (the hub's registration, the burst of events
// collected until 100 ms pass without one, the batch). Goal: within 1.1 s.
// Beside it, the same touch to a bare inotify watch of the file's folder,
// run the same way: what the system alone takes. And a write inside a
// folder just renamed inside the tree, timed from the write the same way:
// it takes what the touch takes.

#include <benchmark/benchmark.h>

#include <sys/inotify.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "async/run_on.hpp"
#include "engine/core/runtime.hpp"
#include "engine/workspace/checkout_watch.hpp"
#include "engine/workspace/workspace_files.hpp"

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

}  // namespace

BENCHMARK_MAIN();
