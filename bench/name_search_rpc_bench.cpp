// A name keystroke as the desktop's pickers ask it, through the RPC of a
// real release engine: a headless engine on a data directory of its own,
// a space over a real tree (name_tree.hpp: /usr's 175,000 entries, or its
// six hard-linked copies, about 1,050,000), its index warmed until
// `WarmWorkspaceSearch` says "ready"; then the 144 keystrokes of the typed
// words, each asked as `SearchWorkspaceFiles` (limit 100) and as
// `SearchFiles` (its 8 matches) beside `fzf --filter` of the same prefix
// over fdfind's list of the same tree, the three taking turns at going
// first.
//
//   BM_NameKeystrokesThroughTheRpc/copies:C/engine:E
//       C   1: the tree; 6: its six copies
//       E   0: the engine of this build; 1: the one TAVIK_BEFORE_ENGINE_BIN
//           names (skipped when unset), for a before/after in one run
//
// Counters: workspace_files_p50_ms / _max_ms, files_p50_ms / _max_ms and
// fzf_p50_ms / _max_ms (a call's round trip, or fzf's run), warm_p50_ms
// (`WarmWorkspaceSearch` on the same space, asked in the same turns: the
// target's resolution and the round trip, no search), over_fzf (the
// workspace files median over fzf's), engine_cpu_per_key_ms (the engine's
// processor time, every thread, over the keystrokes of both methods),
// entries (fdfind's), ready_s (from the space's creation until "ready").
//
// Goals: workspace_files_p50_ms under 10 ms on the tree and under 20 ms on
// the six copies. Run pinned, with the before engine beside this one:
//   TAVIK_BEFORE_ENGINE_BIN=/path/to/old/tavik-engine taskset -c 10,11,12
//     build/release/bench/name_search_rpc_bench

#include <benchmark/benchmark.h>

#include "engine_client.hpp"
#include "engine_under_test.hpp"
#include "name_tree.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "json/json.hpp"
#include "json/writer.hpp"
#include "rpc/client.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = tavik::json;
using Clock = std::chrono::steady_clock;
using tavik::bench::connect;
using tavik::bench::EngineUnderTest;
using tavik::rpc::RpcClient;
using tavik::rpc::Task;

// The rows' folder and the clients' threads, made on first use and gone at
// exit, the clients' threads joined first.
struct Shared {
  fs::path root;
  asio::thread_pool clients{2};
  Shared() {
    tavik::bench::forget_callers_tokens();
    root = tavik::bench::make_bench_dir("tavik-name-rpc");
  }
  ~Shared() {
    clients.stop();
    clients.join();
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
};

Shared& shared() {
  static Shared made;
  return made;
}

template <class T>
T block_on(Task<T> task) {
  return asio::co_spawn(shared().clients, std::move(task), asio::use_future).get();
}

// A call's reply; a failed call throws, ending the row with its message.
Task<json::Value> call(RpcClient& client, std::string method, std::string params) {
  auto args = json::parse(params);
  if (!args) throw std::runtime_error("bad params: " + params);
  auto reply = co_await client.call(method, std::move(*args));
  if (!reply) throw std::runtime_error(method + ": " + reply.error().display());
  co_return std::move(*reply);
}

std::string quoted(const std::string& text) {
  std::string out;
  json::append_string(out, text);
  return out;
}

void BM_NameKeystrokesThroughTheRpc(benchmark::State& state) {
  if (!tavik::bench::have_program("fdfind") || !tavik::bench::have_program("fzf")) {
    state.SkipWithError("fdfind or fzf missing (scripts/setup)");
    return;
  }
  std::string binary;
  if (state.range(1) != 0) {
    const char* before = std::getenv("TAVIK_BEFORE_ENGINE_BIN");
    if (!before || !*before) {
      state.SkipWithError("TAVIK_BEFORE_ENGINE_BIN is not set");
      return;
    }
    binary = before;
  }
  const fs::path tree = tavik::bench::name_tree(static_cast<int>(state.range(0)));
  static int rows = 0;
  const fs::path data = shared().root / ("row-" + std::to_string(rows++));
  fs::create_directories(data);
  try {
    EngineUnderTest engine(data, {{"TAVIK_HARNESS", "mock"}}, binary);
    const auto port = engine.wait_listening();
    if (!port) throw std::runtime_error("the engine did not start listening");
    auto client = block_on(connect(*port, data));
    const json::Value info = block_on(call(*client, "EngineInfo", "null"));
    const std::string device(info->find("deviceId")->as_string());
    const auto created = Clock::now();
    block_on(call(*client, "Mutate",
                  R"({"op":"createSpace","spaceId":"tree","deviceId":)" + quoted(device) +
                      R"(,"path":)" + quoted(tree.string()) + "}"));
    const auto ready_by = created + std::chrono::minutes(5);
    while (true) {
      const json::Value warm = block_on(call(*client, "WarmWorkspaceSearch", R"({"spaceId":"tree"})"));
      if (warm->find("state")->as_string() == "ready") break;
      if (Clock::now() > ready_by) throw std::runtime_error("the index was not ready within 5 minutes");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const double ready_s = std::chrono::duration<double>(Clock::now() - created).count();

    const tavik::bench::FzfList list(tree);
    const std::vector<std::string> keystrokes = tavik::bench::typed_keystrokes();
    std::vector<double> workspace_files, files, fzf, warm;
    double cpu_ms = 0;
    std::size_t turn = 0;
    for (auto _ : state) {
      for (const std::string& query : keystrokes) {
        const std::string q = quoted(query);
        const auto ask_workspace_files = [&] {
          const double cpu = engine.cpu_ms();
          workspace_files.push_back(tavik::bench::timed_ms([&] {
            benchmark::DoNotOptimize(
                block_on(call(*client, "SearchWorkspaceFiles", R"({"spaceId":"tree","limit":100,"query":)" + q + "}")));
          }));
          cpu_ms += engine.cpu_ms() - cpu;
        };
        const auto ask_files = [&] {
          const double cpu = engine.cpu_ms();
          files.push_back(tavik::bench::timed_ms([&] {
            benchmark::DoNotOptimize(block_on(call(*client, "SearchFiles", R"({"spaceId":"tree","query":)" + q + "}")));
          }));
          cpu_ms += engine.cpu_ms() - cpu;
        };
        // The same target resolved and answered with no search: what every
        // workspace call pays before its own work.
        const auto ask_warm = [&] {
          warm.push_back(tavik::bench::timed_ms([&] {
            benchmark::DoNotOptimize(block_on(call(*client, "WarmWorkspaceSearch", R"({"spaceId":"tree"})")));
          }));
        };
        const auto ask_fzf = [&] {
          fzf.push_back(tavik::bench::timed_ms([&] { benchmark::DoNotOptimize(list.filter(query, 100)); }));
        };
        // Each of the three goes first in turn.
        switch (turn++ % 3) {
          case 0: ask_workspace_files(); ask_files(); ask_fzf(); ask_warm(); break;
          case 1: ask_files(); ask_fzf(); ask_warm(); ask_workspace_files(); break;
          default: ask_fzf(); ask_warm(); ask_workspace_files(); ask_files(); break;
        }
      }
    }
    using tavik::bench::median_of;
    tavik::bench::time_counters(state, "workspace_files", workspace_files);
    tavik::bench::time_counters(state, "files", files);
    tavik::bench::time_counters(state, "fzf", fzf);
    tavik::bench::time_counters(state, "warm", warm);
    state.counters["over_fzf"] = median_of(fzf) > 0 ? median_of(workspace_files) / median_of(fzf) : 0;
    state.counters["engine_cpu_per_key_ms"] =
        cpu_ms / static_cast<double>(std::max<std::size_t>(1, workspace_files.size() + files.size()));
    state.counters["entries"] = static_cast<double>(list.entries());
    state.counters["ready_s"] = ready_s;
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}
BENCHMARK(BM_NameKeystrokesThroughTheRpc)
    ->ArgNames({"copies", "engine"})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({6, 0})
    ->Args({6, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
