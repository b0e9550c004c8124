// The chat list of a large workspace through the engine's own methods, over
// a real loopback WebSocket: an engine assembled on a temporary data
// directory (as the engine assembles, so the registry's writer task runs),
// its method table served by the real dispatcher, and a person's client.
//
//   watch/first_item/10000   WatchChats {"changes":true} opened on 10,000
//                            chats: the time from the request to its first
//                            item (the whole list)
//   watch/change/10000       one chat renamed with Mutate while that stream is
//                            open: the time from the request to the change
//                            item reaching the watcher
//
//   watch/follower_rows/N/spliced:S
//                            the rows a change follower holds after a send
//                            that changed one chat of N sessions, made from
//                            those of the send before: S 0 looks at every
//                            row, S 1 puts the changed chat's rows in place
//                            in the chunks of the rows before (N 1,000,
//                            10,000, 100,000)
//
// Goals: the first item under 50 ms; a change reaching the watcher in under
// 1 ms at p50; the follower's rows after one change at the same cost
// whatever N.

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine_in_process.hpp"

#include "engine/assembly/engine_core.hpp"
#include "engine/assembly/services.hpp"
#include "engine/core/runtime.hpp"
#include "engine/methods/dispatcher.hpp"
#include "engine/methods/method_table.hpp"
#include "engine/methods/streams.hpp"
#include "engine/workspace/workspace_host.hpp"
#include "json/json.hpp"
#include "rpc/client.hpp"
#include "rpc/ipc_auth.hpp"
#include "rpc/server.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace engine = tavik::engine;
namespace json = tavik::json;
using Clock = std::chrono::steady_clock;
using tavik::rpc::RpcClient;
using tavik::rpc::RpcSubscription;
using tavik::rpc::Task;

constexpr int kChats = 10'000;
constexpr int kChanges = 500;
bool g_mutate = false;  // the engine answers Mutate

std::string chat_id(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "chat-%05d", i);
  return buf;
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  auto k = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

// An engine of `kChats` chats served on a loopback port, and a client.
class Workspace {
 public:
  Workspace() {
    std::string pattern = (fs::temp_directory_path() / "tavik-watch-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    rt_ = engine::Runtime::create(2).value();
    core_ = tavik::bench::assemble_mock_core(*rt_, dir_);

    const auto& host = core_->services().workspace;
    for (int i = 0; i < kChats; ++i) {
      auto created = host->create_chat_hosted(
          {.chat_id = chat_id(i), .device_id = host->device_id(), .cwd = "/src/project-" + std::to_string(i % 50)});
      if (!created) throw std::runtime_error(created.error().display());
      (void)host->rename_chat(chat_id(i), "A chat about item " + std::to_string(i));
    }
    // Until the writer task has published them all.
    auto chats = host->watch_chats();
    while (chats.borrow_and_update()->size() < kChats) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    auto info = engine::engine_info(dir_, 0);
    if (!info) throw std::runtime_error(info.error().display());
    auto table = std::make_shared<const engine::MethodTable>(engine::engine_methods());
    auto dispatcher = std::make_shared<engine::MethodDispatcher>(
        table, engine::services_ready(core_->shared_services()),
        std::make_shared<const engine::EngineInfo>(std::move(*info)));
    auto tokens = tavik::rpc::issue_tokens(dir_);
    if (!tokens) throw std::runtime_error(tokens.error().display());
    auto listener = tavik::rpc::Listener::bind_loopback(rt_->executor(), 0);
    if (!listener) throw std::runtime_error(listener.error().display());
    const std::uint16_t port = listener->port();
    asio::co_spawn(rt_->executor(),
                   tavik::rpc::serve_ws_listener_scoped(std::move(*listener), dispatcher, table, std::move(*tokens)),
                   asio::detached);
    client_ = block_on([](std::uint16_t port, fs::path dir) -> Task<std::unique_ptr<RpcClient>> {
      auto client = co_await tavik::rpc::connect_engine(port, dir);
      if (!client) throw std::runtime_error(client.error().display());
      co_return std::make_unique<RpcClient>(std::move(*client));
    }(port, dir_));
  }

  ~Workspace() {
    client_.reset();
    clients_.stop();
    clients_.join();
    core_.reset();
    rt_.reset();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  template <class T>
  T block_on(Task<T> task) {
    return asio::co_spawn(clients_, std::move(task), asio::use_future).get();
  }

  RpcClient& client() { return *client_; }
  engine::WorkspaceHost& host() { return *core_->services().workspace; }

 private:
  fs::path dir_;
  std::unique_ptr<engine::Runtime> rt_;
  std::unique_ptr<engine::EngineCore> core_;
  asio::thread_pool clients_{2};
  std::unique_ptr<RpcClient> client_;
};

Workspace& workspace() {
  static Workspace w;
  return w;
}

Task<std::unique_ptr<RpcSubscription>> watch_chats(RpcClient& client) {
  auto sub = co_await client.subscribe("WatchChats", *json::parse(R"({"changes":true})"));
  if (!sub) throw std::runtime_error(sub.error().display());
  co_return std::make_unique<RpcSubscription>(std::move(*sub));
}

// The time from the request to the first item, in microseconds.
Task<double> first_item(RpcClient& client) {
  const auto start = Clock::now();
  auto sub = co_await watch_chats(client);
  auto item = co_await sub->next();
  const double us = micros(Clock::now() - start);
  if (!item || !(*item)->is_array() || (*item)->size() != kChats)
    throw std::runtime_error("the first item is not the whole list");
  co_return us;
}

void BM_WatchFirstItem(benchmark::State& state) {
  Workspace& w = workspace();
  std::vector<double> samples;
  for (auto _ : state) samples.push_back(w.block_on(first_item(w.client())));
  state.counters["p50_ms"] = quantile(samples, 0.5) / 1000;
  state.counters["max_ms"] = *std::max_element(samples.begin(), samples.end()) / 1000;
}
BENCHMARK(BM_WatchFirstItem)
    ->Name("watch/first_item/10000")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(20);

// Renames chats one at a time with Mutate (or, in an engine that does not
// answer Mutate, straight through the workspace host) and times each
// change's way to the open stream: the request leaves, the change item
// arrives.
Task<std::vector<double>> changes(RpcClient& client, engine::WorkspaceHost& host, int round) {
  auto sub = co_await watch_chats(client);
  if (!co_await sub->next()) throw std::runtime_error("no first item");
  std::vector<double> out;
  out.reserve(kChanges);
  for (int i = 0; i < kChanges; ++i) {
    const std::string id = chat_id((i * 7919) % kChats);
    const std::string title = "Renamed " + std::to_string(round) + "." + std::to_string(i);
    auto params = json::parse(R"({"op":"renameChat","chatId":")" + id + R"(","title":")" + title + R"("})");
    const auto start = Clock::now();
    if (g_mutate) {
      auto done = co_await client.call("Mutate", std::move(*params));
      if (!done) throw std::runtime_error("Mutate: " + done.error().display());
    } else if (!host.rename_chat(id, title)) {
      throw std::runtime_error("rename failed");
    }
    for (;;) {
      auto item = co_await sub->next();
      if (!item) throw std::runtime_error("the stream ended");
      const auto changed = (*item)->find("changed")->items();
      if (std::any_of(changed.begin(), changed.end(),
                      [&](const json::Node& chat) { return chat.find("title")->as_string() == title; }))
        break;
    }
    out.push_back(micros(Clock::now() - start));
  }
  co_return out;
}

void BM_WatchChange(benchmark::State& state) {
  Workspace& w = workspace();
  auto probe = w.block_on(w.client().call("Mutate", *json::parse(R"({"op":"renameChat","chatId":"chat-00000","title":"A chat"})")));
  g_mutate = probe.has_value();
  state.SetLabel(g_mutate ? "Mutate" : "workspace host");
  std::vector<double> samples;
  int round = 0;
  for (auto _ : state) {
    auto more = w.block_on(changes(w.client(), w.host(), round++));
    samples.insert(samples.end(), more.begin(), more.end());
  }
  state.counters["p50_us"] = quantile(samples, 0.5);
  state.counters["p99_us"] = quantile(samples, 0.99);
}
BENCHMARK(BM_WatchChange)->Name("watch/change/10000")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_FollowerRows(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const bool spliced = state.range(1) != 0;
  std::vector<tavik::proto::Session> list(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::string number = std::to_string(i);
    list[i].chat_id = "chat-" + std::string(8 - number.size(), '0') + number;
    list[i].device_id = "device-1";
  }
  auto rows = engine::rows_of_every<tavik::proto::Session>(nullptr, list, nullptr);
  std::size_t step = 0;
  for (auto _ : state) {
    tavik::proto::Session& row = list[(step++ * 7919) % n];
    row.updated_at = tavik::base::Timestamp::from_ms(row.updated_at.to_ms() + 1);
    const engine::ChangedKeys changed{row.chat_id};
    rows = spliced ? engine::rows_spliced<tavik::proto::Session>(*rows, list, changed)
                   : engine::rows_of_every<tavik::proto::Session>(rows.get(), list, &changed);
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_FollowerRows)
    ->Name("watch/follower_rows")
    ->ArgNames({"", "spliced"})
    ->ArgsProduct({{1000, 10000, 100000}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
