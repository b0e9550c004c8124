// What an answered registry change costs once it is saved before its
// answer, beside the same change left to the registry's writer, on a real
// store file with a registry of 1,000 chats.
//
//   rename, saved later:  the rename alone, as it was answered before;
//                         its save, shared with the changes of the next
//                         second, is not counted.
//   rename, saved:        the rename and its own save, one after another.
//   1,000 renames, N at once: N threads each rename and wait for the save;
//                         concurrent renames share a save, and `saves`
//                         counts the store writes the burst cost.
//   saved changes by registry size, N chats: 4,096 renames, each saved on
//                         its own, on a registry of 1,000, 5,000 or 10,000
//                         chats; `whole_per_1k` counts the whole snapshots
//                         rewritten on the way (per 1,000 changes),
//                         `bytes_per_change` what the saves wrote, and
//                         `snapshot_KiB` the snapshot's size. Goal: the time
//                         and bytes of a change the same at every size.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/workspace/workspace_host.hpp"
#include "store/crdt_codec.hpp"
#include "store/docs_store.hpp"

namespace {

using namespace tavik;
using namespace tavik::engine;

constexpr int kChats = 1'000;
constexpr int kBurst = 1'000;

struct Folder {
  std::filesystem::path path;
  Folder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tavik-registry-save-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("no temporary folder");
    path = pattern;
  }
  ~Folder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

// A host without a runtime: nothing saves but the calls below.
struct Registry {
  Folder folder;
  std::shared_ptr<store::DocsStore> store;
  std::shared_ptr<WorkspaceHost> host;
  explicit Registry(int chats = kChats) {
    store = store::DocsStore::open(folder.path, store::crdt_codec()).value();
    host = WorkspaceHost::open(store, WorkspaceIdentity{"bench-device", "Bench", "linux", "org", "user"}).value();
    for (int i = 0; i < chats; ++i)
      (void)host->create_chat_hosted(CreateChatHosted{.chat_id = "chat-" + std::to_string(i),
                                                      .device_id = std::string("bench-device"),
                                                      .cwd = std::string("/home/me/src/project")});
    (void)host->save_registry(true);
  }
};

void BM_RenameSavedLater(benchmark::State& state) {
  Registry r;
  int n = 0;
  for (auto _ : state) {
    (void)r.host->rename_chat("chat-" + std::to_string(n % kChats), "Title " + std::to_string(n));
    ++n;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RenameSavedLater)->Unit(benchmark::kMicrosecond);

void BM_RenameSaved(benchmark::State& state) {
  Registry r;
  int n = 0;
  for (auto _ : state) {
    (void)r.host->rename_chat("chat-" + std::to_string(n % kChats), "Title " + std::to_string(n));
    if (!r.host->save_changes()) state.SkipWithError("save failed");
    ++n;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RenameSaved)->Unit(benchmark::kMicrosecond);

void BM_ThousandRenamesSaved(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  double saves = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Registry r;
    const RegistrySaveState before = r.host->save_state();
    std::atomic<int> next{0};
    std::atomic<bool> failed{false};
    state.ResumeTiming();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
      workers.emplace_back([&] {
        for (int n = next++; n < kBurst; n = next++) {
          (void)r.host->rename_chat("chat-" + std::to_string(n % kChats), "Burst " + std::to_string(n));
          if (!r.host->save_changes()) failed = true;
        }
      });
    for (auto& w : workers) w.join();
    state.PauseTiming();
    if (failed) state.SkipWithError("save failed");
    // Deltas appended on the same whole snapshot: one per save (-1: the
    // burst passed the delta limit and forced a whole snapshot).
    const RegistrySaveState after = r.host->save_state();
    saves += after.base == before.base ? static_cast<double>(after.appended_count - before.appended_count) : -1;
    state.ResumeTiming();
  }
  state.counters["saves"] = benchmark::Counter(saves, benchmark::Counter::kAvgIterations);
  state.counters["s_per_rename"] =
      benchmark::Counter(static_cast<double>(kBurst), benchmark::Counter::kIsIterationInvariantRate |
                                                          benchmark::Counter::kInvert);
}
BENCHMARK(BM_ThousandRenamesSaved)->Arg(1)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SavedChangesByRegistrySize(benchmark::State& state) {
  const int chats = static_cast<int>(state.range(0));
  Registry r(chats);
  RegistrySaveState last = r.host->save_state();
  double whole = 0;
  double written = 0;
  int n = 0;
  for (auto _ : state) {
    (void)r.host->rename_chat("chat-" + std::to_string(n % chats), "Title " + std::to_string(n));
    if (!r.host->save_changes()) state.SkipWithError("save failed");
    ++n;
    const RegistrySaveState now = r.host->save_state();
    if (now.base != last.base) {
      whole += 1;
      written += static_cast<double>(now.snapshot_len + now.appended_bytes);
    } else {
      written += static_cast<double>(now.appended_bytes - last.appended_bytes);
    }
    last = now;
  }
  state.counters["whole_per_1k"] = whole * 1000 / static_cast<double>(n);
  state.counters["bytes_per_change"] = written / static_cast<double>(n);
  state.counters["snapshot_KiB"] = static_cast<double>(last.snapshot_len) / 1024;
}
BENCHMARK(BM_SavedChangesByRegistrySize)
    ->Name("saved changes by registry size")
    ->Arg(1'000)
    ->Arg(5'000)
    ->Arg(10'000)
    ->Iterations(4'096)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
