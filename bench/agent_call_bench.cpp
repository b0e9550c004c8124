// What one agent tool call costs, end to end: a real headless engine on a
// data directory of its own, N chats in its registry (Mutate createChat,
// 50 calls in flight, not timed), and the standard-stream `tavik-engine mcp`
// mode of the first chat fed `whoami` calls, all of them written at once as
// an agent in a hurry writes them. Each `whoami` makes the engine answer
// LocalDevice, EngineInfo and three snapshot subscriptions (chats, spaces,
// sessions) as agent requests.
//
//   agent/whoami/N/engine:E
//       N     100, 5,000 chats in the registry
//       E     0: the engine of this build, for both processes; 1: the one
//             TAVIK_BEFORE_ENGINE_BIN names (skipped when unset), for a
//             before/after in one run
//
// Counters: engine_cpu_ms (the engine's processor time, every thread, over
// the calls), mcp_cpu_ms (the mcp mode's, start to end, over the calls),
// calls_per_s (calls over the mode's whole run), unanswered (calls without
// a result, or with a failure: a row with any fails).
//
// Run pinned, with the before engine beside this one:
//   TAVIK_BEFORE_ENGINE_BIN=/path/to/old/tavik-engine taskset -c 2,3,4
//     build/release/bench/agent_call_bench --benchmark_repetitions=3
//     --benchmark_enable_random_interleaving=true
//
// Goal: engine_cpu_ms at 5,000 chats within 1.5 times that at 100, so that
// an agent's call does not grow with the chats beyond what it reads.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine_client.hpp"
#include "engine_under_test.hpp"
#include "json/json.hpp"
#include "rpc/client.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = tavik::json;
using Clock = std::chrono::steady_clock;
using tavik::bench::call;
using tavik::bench::connect;
using tavik::bench::EngineUnderTest;
using tavik::rpc::RpcClient;
using tavik::rpc::Task;

constexpr int kCalls = 1000;
constexpr int kCreatesInFlight = 50;

fs::path g_root;
std::unique_ptr<asio::thread_pool> g_clients;

template <class T>
T block_on(Task<T> task) {
  return asio::co_spawn(*g_clients, std::move(task), asio::use_future).get();
}

Task<void> create_some(RpcClient& client, std::string device, std::atomic<int>& next, int count) {
  for (int i = next++; i < count; i = next++) {
    const std::string reply =
        co_await call(client, "Mutate",
                      R"({"op":"createChat","chatId":"c)" + std::to_string(i) + R"(","deviceId":")" + device +
                          R"(","config":{"harness":"mock","sandbox":"workspace-write"}})");
    if (reply != R"({"ok":true})") throw std::runtime_error("createChat: " + reply);
  }
}

void create_chats(RpcClient& client, int count) {
  auto info = json::parse(block_on(call(client, "LocalDevice", "{}")));
  if (!info || !(*info)->find("deviceId")) throw std::runtime_error("LocalDevice gave no device");
  const std::string device((*info)->find("deviceId")->as_string());
  std::atomic<int> next{0};
  std::vector<std::future<void>> creators;
  for (int c = 0; c < kCreatesInFlight; ++c)
    creators.push_back(asio::co_spawn(*g_clients, create_some(client, device, next, count), asio::use_future));
  for (auto& f : creators) f.get();
}

std::string engine_binary(int which) {
  if (which != 0) {
    const char* before = std::getenv("TAVIK_BEFORE_ENGINE_BIN");
    return before && *before ? before : "";
  }
  const char* bin = std::getenv("TAVIK_ENGINE_BIN");
  return bin && *bin ? bin : TAVIK_ENGINE_BIN;
}

struct ModeRun {
  double cpu_ms = 0;
  double wall_s = 0;
  std::string out;
};

// Runs `binary mcp` for chat c0 with `input` as its whole standard input,
// until it ends by itself.
ModeRun run_mode(const std::string& binary, const fs::path& data_dir, std::uint16_t port, const fs::path& input,
                 const fs::path& output) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry = *e;
    if (!entry.starts_with("TAVIK_")) env.emplace_back(entry);
  }
  env.push_back("TAVIK_DATA_DIR=" + data_dir.string());
  env.push_back("TAVIK_IPC_PORT=" + std::to_string(port));
  env.push_back("TAVIK_CHAT_ID=c0");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string bin = binary;
  std::string mode = "mcp";
  std::vector<char*> argv{bin.data(), mode.data(), nullptr};
  const fs::path errors = output.string() + ".err";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const auto start = Clock::now();
  const int rc = posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("could not start " + bin + " mcp");
  int status = 0;
  struct rusage usage {};
  if (::wait4(pid, &status, 0, &usage) != pid) throw std::runtime_error("lost the mcp mode");
  ModeRun run;
  run.wall_s = std::chrono::duration<double>(Clock::now() - start).count();
  const auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  run.cpu_ms = ms(usage.ru_utime) + ms(usage.ru_stime);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("the mcp mode failed");
  std::ifstream in(output);
  run.out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return run;
}

// The calls of `out` without a result that names chat c0.
int unanswered(const std::string& out, int calls) {
  std::vector<bool> answered(static_cast<std::size_t>(calls), false);
  std::size_t from = 0;
  while (from < out.size()) {
    std::size_t to = out.find('\n', from);
    if (to == std::string::npos) to = out.size();
    auto reply = json::parse(std::string_view(out).substr(from, to - from));
    from = to + 1;
    const json::Node* id = reply ? (*reply)->find("id") : nullptr;
    const json::Node* result = reply ? (*reply)->find("result") : nullptr;
    if (!id || id->kind() != json::Kind::Unsigned || id->as_unsigned() >= static_cast<std::uint64_t>(calls) ||
        !result)
      continue;
    const json::Node* content = result->find("structuredContent");
    const json::Node* chat = content ? content->find("chat") : nullptr;
    const json::Node* chat_id = chat ? chat->find("id") : nullptr;
    if (chat_id && chat_id->is_string() && chat_id->as_string() == "c0") answered[id->as_unsigned()] = true;
  }
  int missing = 0;
  for (bool a : answered) missing += a ? 0 : 1;
  return missing;
}

void BM_Whoami(benchmark::State& state) {
  const int chats = static_cast<int>(state.range(0));
  const int which = static_cast<int>(state.range(1));
  const std::string binary = engine_binary(which);
  if (binary.empty()) {
    state.SkipWithError("TAVIK_BEFORE_ENGINE_BIN is not set");
    return;
  }
  static int rows = 0;
  const fs::path dir = g_root / ("row-" + std::to_string(rows++));
  fs::create_directories(dir / "data");
  try {
    EngineUnderTest engine(dir / "data", {}, which == 0 ? std::string() : binary);
    const auto port = engine.wait_listening();
    if (!port) throw std::runtime_error("the engine did not start listening");
    {
      auto client = block_on(connect(*port, dir / "data"));
      create_chats(*client, chats);
    }
    const fs::path input = dir / "calls.jsonl";
    {
      std::ofstream out(input);
      for (int id = 0; id < kCalls; ++id)
        out << R"({"jsonrpc":"2.0","id":)" << id
            << R"(,"method":"tools/call","params":{"name":"whoami","arguments":{}}})" << '\n';
    }
    int missing = 0;
    for (auto _ : state) {
      const double engine_before = engine.cpu_ms();
      const ModeRun run = run_mode(binary, dir / "data", *port, input, dir / "replies.jsonl");
      const double engine_cpu = engine.cpu_ms() - engine_before;
      state.SetIterationTime(run.wall_s);
      state.counters["engine_cpu_ms"] = engine_cpu / kCalls;
      state.counters["mcp_cpu_ms"] = run.cpu_ms / kCalls;
      state.counters["calls_per_s"] = kCalls / run.wall_s;
      missing = unanswered(run.out, kCalls);
    }
    state.counters["unanswered"] = missing;
    if (missing > 0) state.SkipWithError((std::to_string(missing) + " calls unanswered").c_str());
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}
BENCHMARK(BM_Whoami)
    ->Name("agent/whoami")
    ->ArgNames({"", "engine"})
    ->ArgsProduct({{100, 5000}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  return tavik::bench::run_engine_benchmarks(argc, argv, [] { return tavik::bench::make_bench_dir("tavik-agent-call"); }, g_root, g_clients);
}
