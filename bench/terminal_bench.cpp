// A terminal's output road: a login shell on a pseudo-terminal, its output
// batched, run through the emulator and the status scanner, and streamed to
// one viewer.
//
//   cat_100mb:      `cat` of a 100 MB file in a terminal until the viewer
//                   has all of it, beside `script -qc cat` of the same file
//                   to /dev/null run the same way. Aim: at least 0.7 times
//                   the throughput of `script`.
//   keystroke_echo: one typed key until its echo reaches the viewer. Aim:
//                   p99 under 10 ms. The keys are typed back to back, each
//                   as soon as the last one's echo is seen, so every echo
//                   falls within the output batching window of the flush
//                   before it: the figure is that 4 ms window, not the
//                   echo a person typing at their own pace sees.
//   lagging_viewer: 100 MB through a terminal three times while a second
//                   viewer reads nothing; the engine's resident memory is
//                   reported before and after. Aim: flat, the same after
//                   100 MB as after 300 MB (the idle viewer is let go).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "async/run_on.hpp"
#include "base/base64.hpp"
#include "engine/core/runtime.hpp"
#include "engine/terminals/terminals.hpp"
#include "json/json.hpp"
#include "own_home.hpp"
#include "platform/subprocess.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavik;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBytes = 100u << 20;

const fs::path& big_file() {
  static const fs::path path = [] {
    const fs::path p = fs::temp_directory_path() / "tavik-terminal-bench.txt";
    if (!fs::exists(p) || fs::file_size(p) != kBytes) {
      std::ofstream out(p, std::ios::binary);
      const std::string line = std::string(79, 'x') + "\n";
      for (std::size_t n = 0; n < kBytes; n += line.size()) out << line.substr(0, std::min(line.size(), kBytes - n));
    }
    return p;
  }();
  return path;
}

long rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      long kib = 0;
      status >> kib;
      return kib;
    }
  }
  return 0;
}

struct Terminal {
  std::unique_ptr<engine::Runtime> rt = engine::Runtime::create(4).value();
  std::shared_ptr<engine::Terminals> terminals = engine::Terminals::create();
  std::string id;
  std::unique_ptr<engine::TerminalFeed> viewer;

  Terminal() {
    bench::use_own_home();
    auto opened = rt->block_on(rt->on_blocking([&] {
      return terminals->open(fs::temp_directory_path(), 120, 40, {std::nullopt, {}, std::string("/bin/bash")});
    }));
    if (!opened) throw std::runtime_error(opened.error().display());
    id = opened->id;
    viewer = terminals->subscribe_viewer(id, std::nullopt, false).value();
  }
  ~Terminal() {
    (void)terminals->close(id);
    terminals.reset();
  }

  void type(std::string_view text) {
    if (!rt->block_on(terminals->write(id, std::string(text)))) throw std::runtime_error("write failed");
  }
  // Reads the viewer until its output ends with `marker`; the bytes read.
  // The engine lets go of a viewer that falls 8 MiB behind (a busy machine
  // can keep this reader from its turn that long): as the desktop app does,
  // it subscribes again after the last event it has, and `rejoins` counts it.
  std::size_t read_until(std::string_view marker) {
    std::string tail;
    std::size_t total = 0;
    for (;;) {
      auto item = rt->block_on(async::within(viewer->next(), 60s));
      if (!item) throw std::runtime_error("the terminal printed nothing for 60 s");
      if (!*item) {
        ++rejoins;
        viewer = terminals->subscribe_viewer(id, last_seq, false).value();
        continue;
      }
      if (const json::Node* seq = (**item)->find("seq")) last_seq = seq->as_unsigned();
      const json::Node* data = (**item)->find("data");
      if (!data) continue;
      auto bytes = base::base64_decode(data->as_string());
      total += bytes->size();
      tail += *bytes;
      if (tail.find(marker) != std::string::npos) return total;
      if (tail.size() > 4096) tail.erase(0, tail.size() - 4096);
    }
  }
  std::uint64_t last_seq = 0;
  int rejoins = 0;
};

void cat_100mb(benchmark::State& state) {
  const fs::path file = big_file();
  Terminal term;
  term.type("stty -echo\n");
  term.read_until("\n");
  double engine_s = 0, script_s = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    term.type("cat " + file.string() + "; echo __END\"\"MARK\n");
    term.read_until("__ENDMARK");
    engine_s += std::chrono::duration<double>(Clock::now() - start).count();

    start = Clock::now();
    // script's own output (what went through its pseudo-terminal) is dropped.
    auto ran = platform::run_program("sh", {"-c", "script -qc 'cat " + file.string() + "' /dev/null >/dev/null"});
    if (!ran) throw std::runtime_error("script failed");
    script_s += std::chrono::duration<double>(Clock::now() - start).count();
  }
  state.counters["engine_MBps"] = benchmark::Counter(static_cast<double>(kBytes) * state.iterations() / (1 << 20) / engine_s);
  state.counters["script_MBps"] = benchmark::Counter(static_cast<double>(kBytes) * state.iterations() / (1 << 20) / script_s);
  state.counters["ratio"] = script_s / engine_s;
  state.counters["rejoins"] = term.rejoins;
}
BENCHMARK(cat_100mb)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void keystroke_echo(benchmark::State& state) {
  Terminal term;
  term.type("cat\n");
  term.read_until("cat\r\n");
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = Clock::now();
    term.type("k");
    term.read_until("k");
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  term.type("\x03");
}
BENCHMARK(keystroke_echo)->Iterations(500)->UseRealTime();

void lagging_viewer(benchmark::State& state) {
  const fs::path file = big_file();
  Terminal term;
  auto idle = term.terminals->subscribe_viewer(term.id, std::nullopt, false).value();
  const long before = rss_kib();
  for (auto _ : state) {
    term.type("cat " + file.string() + "; echo __END\"\"MARK\n");
    term.read_until("__ENDMARK");
  }
  state.counters["rss_before_MiB"] = static_cast<double>(before) / 1024;
  state.counters["rss_after_MiB"] = static_cast<double>(rss_kib()) / 1024;
  state.counters["rejoins"] = term.rejoins;
}
BENCHMARK(lagging_viewer)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
