// How the cost of one message grows with the number of chats: a real
// headless engine with the mock agent (TAVIK_HARNESS=mock), on a data
// directory of its own, driven over its WebSocket as a person's client or an
// agent sending to each of a project's chats drives it. N chats are created
// (Mutate createChat, 50 calls in flight, not timed); then each chat is given
// one message (QueueMessage, 50 calls in flight at a time) and the run waits
// until every chat's session shows its turn completed, read from a
// WatchSessions snapshot taken every 500 ms (each snapshot opened and
// dropped, so no sessions stream stays open).
//
//   chats/messages/N/stream:S/engine:E
//       N     100, 1,000, 5,000 chats
//       S     0: no chat-list stream open; 1: one whole-list WatchChats {}
//             stream open and read throughout, as the desktop keeps one
//       E     0: the engine of this build; 1: the one TAVIK_BEFORE_ENGINE_BIN
//             names (skipped when unset), for a before/after in one run
//
//   chats/watched/N/changes:C/engine:E
//       N     1,000, 5,000 chats (and 10,000 with change streams), as
//             chats/messages, with 50 WatchChats and
//             50 WatchSessions streams open and read throughout, each pair
//             on a connection of its own; the counters of chats/messages
//       C     0: whole lists ({}, as agents waiting on a turn read the
//             sessions); 1: change streams ({"changes":true})
//       chat_items_per_msg, session_items_per_msg: the items a WatchChats
//       and a WatchSessions stream received a message, on average over the
//       50 of each, until the engine was quiet again. The streams are read
//       on threads of their own (kWatcherThreads).
//       Goal: the same cost a message as with no stream open.
//
//   chats/again/N/watchers:W/changes:C/engine:E
//       N     1,000, 5,000 chats (10,000 with no stream and with change
//             streams), each given a first message and its reply
//             before the round (not timed); the round gives each a second,
//             as chats/messages, and waits for its reply: messages to chats
//             whose sessions are there, as most are
//       W     0: no stream open; 50: 50 WatchChats and 50 WatchSessions
//             streams, as chats/watched, whole lists (C 0) or changes (C 1)
//       The counters of chats/watched.
//
//   chats/start/10000/engine:E
//       10,000 chats in the registry, 100 of them each given two messages
//       while the agent is slow (TAVIK_MOCK_DELAY_MS), so that the first
//       one's turn is running and the second waits in the queue; then the
//       engine is killed (SIGKILL) and started again on the same data
//       directory with a quick agent. Counters: answer_ms (from the start
//       until the socket answers EngineInfo), delivered_s (until every one
//       of the 100 chats shows a completed turn, the iteration time),
//       cpu_at_answer_ms and cpu_start_ms (the engine's processor time by
//       then, and by the time everything was delivered), hwm_MiB.
//       Goals: an answer within 2 s and under 5 s of CPU.
//
// Counters of chats/messages: cpu_per_msg_ms (the engine's processor time, every thread, from
// the first QueueMessage until every chat had its reply, over N),
// cpu_settled_per_msg_ms (the same, until the engine was quiet again after
// the last reply: the work a message leaves behind, its title and saves,
// counted at every size alike; settle_s how long that took after the
// reply), queue_p50_ms and queue_p99_ms (QueueMessage's round trip),
// queue_first_p50_ms (the median of the first 100 calls sent: the burst a
// round of 100 is made of, before the replies and turns of earlier messages
// share the engine with the calls), all_replied_s
// (the iteration time), hwm_MiB (the engine's VmHWM at the end: the peak of
// the whole run, creation included), rss_peak_MiB (VmRSS sampled every 20 ms
// while the messages ran), rss_after_MiB (five seconds after the last reply,
// or once the engine was quiet when that took longer),
// unreplied (chats still without a reply when the run gave up: after 600 s,
// or once the engine passed 3 GiB).
//
// Run pinned, with the before engine beside this one, the engine on cores
// of its own so that the figures are its own and not its clients':
//   TAVIK_BEFORE_ENGINE_BIN=/path/to/old/tavik-engine TAVIK_BENCH_ENGINE_CPUS=2,3,4
//     taskset -c 5-12 build/release/bench/chat_scale_bench
//     --benchmark_repetitions=3 --benchmark_enable_random_interleaving=true
//
// Goals: cpu_per_msg_ms at 1,000 and 5,000 chats at most 1.5 times that at
// 100; hwm_MiB under 200 at 1,000 chats and under 500 at 5,000; queue_p50_ms
// at 1,000 at most 1.5 times that at 100; with and without the stream alike.

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include "engine_client.hpp"
#include "engine_under_test.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <functional>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "async/run_on.hpp"
#include "json/json.hpp"
#include "rpc/client.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = tavik::json;
using Clock = std::chrono::steady_clock;
using tavik::bench::call;
using tavik::bench::connect;
using tavik::bench::EngineUnderTest;
using tavik::bench::RssPeak;
using tavik::rpc::RpcClient;
using tavik::rpc::RpcSubscription;
using tavik::rpc::Task;

constexpr int kInFlight = 50;
// A bound on one row, well past what the largest takes on two busy cores
// (5,000 chats: about 165 s).
constexpr auto kGiveUp = std::chrono::seconds(600);
// How long calls in flight may take to be answered once a row gives up.
constexpr auto kCallsEnd = std::chrono::seconds(30);
constexpr double kMemoryCapMiB = 3072;

fs::path g_root;
std::unique_ptr<asio::thread_pool> g_clients;

template <class T>
T block_on(Task<T> task, asio::thread_pool& pool) {
  return asio::co_spawn(pool, std::move(task), asio::use_future).get();
}
template <class T>
T block_on(Task<T> task) {
  return block_on(std::move(task), *g_clients);
}

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  auto k = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

Task<std::string> device_id(RpcClient& client) {
  auto info = co_await client.call("EngineInfo", json::Value());
  if (!info) throw std::runtime_error("EngineInfo: " + info.error().display());
  co_return std::string((*info)->find("deviceId")->as_string());
}

// `calls` calls of `make(i)` with `kInFlight` at a time; each one's round
// trip in ms, and the first failure's reply.
struct Calls {
  std::vector<double> ms;
  std::vector<double> first_ms;  // the round trips of the first kFirstCalls calls sent
  std::string failure;
};

// The calls of a round's first burst, sent before the replies and turns of
// earlier messages share the engine with them: as many as the smallest row
// sends in all.
constexpr int kFirstCalls = 100;

Task<void> caller(RpcClient& client, std::string method, const std::function<std::string(int)>& make, int calls,
                  std::atomic<int>& next, const std::atomic<bool>& stop, Calls& out, std::mutex& out_mutex) {
  for (int i = next++; i < calls && !stop.load(); i = next++) {
    const auto start = Clock::now();
    std::string reply = co_await call(client, method, make(i));
    const double ms = millis(Clock::now() - start);
    std::lock_guard lock(out_mutex);
    out.ms.push_back(ms);
    if (i < kFirstCalls) out.first_ms.push_back(ms);
    if (reply.starts_with("error") && out.failure.empty()) out.failure = method + ": " + reply;
  }
}

// `stop` starts no further call; the calls in flight still end, answered
// or failed, before this returns, so the client outlives every one.
Calls call_many(RpcClient& client, const std::string& method, const std::function<std::string(int)>& make,
                int calls, const std::atomic<bool>& stop) {
  Calls out;
  std::mutex out_mutex;
  std::atomic<int> next{0};
  std::vector<std::future<void>> callers;
  for (int c = 0; c < kInFlight; ++c)
    callers.push_back(asio::co_spawn(*g_clients, caller(client, method, make, calls, next, stop, out, out_mutex),
                                     asio::use_future));
  for (auto& f : callers) f.get();
  return out;
}

// The sessions rows of one WatchSessions snapshot that `counts`.
Task<std::size_t> count_sessions(RpcClient& client, std::function<bool(const json::Node& row)> counts) {
  auto stream = co_await client.subscribe("WatchSessions", json::Value());
  if (!stream) throw std::runtime_error("WatchSessions: " + stream.error().display());
  auto item = co_await tavik::async::within(stream->next(), std::chrono::seconds(60));
  if (!item || !*item) throw std::runtime_error("no WatchSessions snapshot");
  std::size_t done = 0;
  for (const json::Node& row : (**item)->items()) done += counts(row) ? 1 : 0;
  co_return done;
}

// The chats whose session shows a completed turn.
// The chats whose session shows a completed turn, and, with `before` (each
// chat's last completed turn as turns_now read it), one other than that.
Task<std::size_t> replied(RpcClient& client, const std::map<std::string, std::string>* before = nullptr) {
  return count_sessions(client, [before](const json::Node& row) {
    const json::Node* completed = row.find("lastCompletedTurn");
    const json::Node* status = row.find("status");
    if (!completed || !completed->is_string() || !status || status->as_string() != "idle") return false;
    if (!before) return true;
    const json::Node* chat = row.find("chatId");
    if (!chat || !chat->is_string()) return false;
    auto was = before->find(std::string(chat->as_string()));
    return was == before->end() || was->second != completed->as_string();
  });
}

// Each chat's last completed turn.
Task<std::map<std::string, std::string>> turns_now(RpcClient& client) {
  std::map<std::string, std::string> turns;
  (void)co_await count_sessions(client, [&turns](const json::Node& row) {
    const json::Node* chat = row.find("chatId");
    const json::Node* completed = row.find("lastCompletedTurn");
    if (chat && chat->is_string() && completed && completed->is_string())
      turns[std::string(chat->as_string())] = std::string(completed->as_string());
    return false;
  });
  co_return turns;
}

std::string message_params(int i) {
  return R"({"chatId":"c)" + std::to_string(i) + R"(","text":"hello )" + std::to_string(i) + R"("})";
}

Task<std::unique_ptr<RpcSubscription>> subscribed(RpcClient& client, std::string method, std::string params) {
  auto stream = co_await client.subscribe(method, *json::parse(params));
  if (!stream) throw std::runtime_error(method + ": " + stream.error().display());
  co_return std::make_unique<RpcSubscription>(std::move(*stream));
}

// Reads a stream until it ends or `stop` is set, counting its items in
// `items` when given.
Task<void> follow_chats(RpcSubscription& stream, std::atomic<bool>& stop, std::atomic<long>* items = nullptr) {
  while (!stop.load()) {
    auto item = co_await tavik::async::within(stream.next(), std::chrono::milliseconds(200));
    if (item && !*item) co_return;
    if (item && items) items->fetch_add(1);
  }
}

std::string engine_binary(int which) {
  if (which == 0) return {};
  const char* before = std::getenv("TAVIK_BEFORE_ENGINE_BIN");
  return before && *before ? before : "";
}

// A row's own folder, with the engine's data directory and the chats'
// working folder in it, and the engine it runs; none when the row names an
// older engine that is not given (the row is skipped).
struct Row {
  fs::path dir;
  std::string binary;
  std::string cwd() const { return (dir / "work").string(); }
};

std::optional<Row> row_for(benchmark::State& state, int which) {
  Row row{{}, engine_binary(which)};
  if (which != 0 && row.binary.empty()) {
    state.SkipWithError("TAVIK_BEFORE_ENGINE_BIN is not set");
    return std::nullopt;
  }
  static int rows = 0;
  row.dir = g_root / ("row-" + std::to_string(rows++));
  fs::create_directories(row.dir / "data");
  fs::create_directories(row.dir / "work");
  return row;
}

// Creates the chats c0 … c<count - 1>, hosted here, with the mock agent.
void create_chats(RpcClient& client, const std::string& device, const std::string& cwd, int count) {
  const std::atomic<bool> never{false};
  const auto created = call_many(
      client, "Mutate",
      [&](int i) {
        return R"({"op":"createChat","chatId":"c)" + std::to_string(i) + R"(","deviceId":")" + device +
               R"(","cwd":")" + cwd + R"(","config":{"harness":"mock","sandbox":"workspace-write"}})";
      },
      count, never);
  if (!created.failure.empty()) throw std::runtime_error(created.failure);
}

// The port of an engine that listens, and a client connected to it.
std::pair<std::uint16_t, std::unique_ptr<RpcClient>> connected(EngineUnderTest& engine, const fs::path& data_dir) {
  auto port = engine.wait_listening();
  if (!port) throw std::runtime_error("the engine did not start listening");
  return {*port, block_on(connect(*port, data_dir))};
}

// The work a message leaves behind once its reply is there (its title, the
// saves of its chat and of the registry, the journal) is part of what it
// costs. A round of 100 messages ends within a second, before most of that
// has run; a round of 5,000 ends after nearly all of it has. A round's
// settled counters go on until the engine is quiet: less than kQuietMs of
// processor time in kQuietSpan, or kSettleLimit at most.
constexpr auto kQuietSpan = std::chrono::milliseconds(500);
constexpr double kQuietMs = 10;
constexpr auto kSettleLimit = std::chrono::seconds(20);

struct Settled {
  double cpu_ms = 0;  // the engine's processor time once it was quiet
  Clock::duration took{};
};

Settled settle(const EngineUnderTest& engine) {
  const auto start = Clock::now();
  double last = engine.cpu_ms();
  for (;;) {
    std::this_thread::sleep_for(kQuietSpan);
    const double now = engine.cpu_ms();
    if (now - last < kQuietMs || Clock::now() - start > kSettleLimit) return {now, Clock::now() - start};
    last = now;
  }
}

// One round: each chat given one message, 50 in flight, until every chat's
// session shows its turn completed (one other than in `before`, when given)
// or the round gives up, throwing after `before_giving_up`; the counters of
// chats/messages. Returns when every chat had its reply.
Clock::time_point message_round(benchmark::State& state, EngineUnderTest& engine, RpcClient& client, int chats,
                                const std::function<void()>& before_giving_up,
                                const std::map<std::string, std::string>* before = nullptr) {
  RssPeak rss(engine);
  const double cpu_before = engine.cpu_ms();
  const auto start = Clock::now();
  std::atomic<bool> stop_queueing{false};
  auto queued = std::async(std::launch::async, [&] {
    return call_many(client, "QueueMessage", message_params, chats, stop_queueing);
  });
  std::size_t done = 0;
  const auto deadline = start + kGiveUp;
  bool gave_up = false;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    done = block_on(replied(client, before));
    if (done >= static_cast<std::size_t>(chats)) break;
    if (Clock::now() > deadline || engine.rss_mib() > kMemoryCapMiB) {
      gave_up = true;
      break;
    }
  }
  const auto end = Clock::now();
  const double cpu = engine.cpu_ms() - cpu_before;
  state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  state.counters["rss_peak_MiB"] = rss.stop();
  if (gave_up) {
    // No further message is sent, and the client stays until the calls
    // in flight have ended: they are answered, or, from an engine that
    // no longer answers, end with its connection once it is killed.
    // (Dropping the client under them left them waiting on a client
    // that was gone, and the run hung instead of telling.)
    state.counters["unreplied"] = static_cast<double>(chats) - static_cast<double>(done);
    state.counters["cpu_per_msg_ms"] = cpu / static_cast<double>(std::max<std::size_t>(done, 1));
    state.counters["hwm_MiB"] = engine.status_mib("VmHWM");
    stop_queueing = true;
    std::string why = "gave up after " + std::to_string(kGiveUp.count()) + " s with " +
                      std::to_string(chats - static_cast<int>(done)) + " unreplied";
    if (queued.wait_for(kCallsEnd) != std::future_status::ready) {
      why += "; QueueMessage calls unanswered " + std::to_string(kCallsEnd.count()) + " s later";
      engine.kill_hard();
    }
    const Calls q = queued.get();
    if (!q.failure.empty()) why += "; " + q.failure;
    if (before_giving_up) before_giving_up();
    throw std::runtime_error(why);
  }
  const Calls q = queued.get();
  if (!q.failure.empty()) throw std::runtime_error(q.failure);
  state.counters["cpu_per_msg_ms"] = cpu / chats;
  state.counters["queue_p50_ms"] = quantile(q.ms, 0.5);
  state.counters["queue_p99_ms"] = quantile(q.ms, 0.99);
  state.counters["queue_first_p50_ms"] = quantile(q.first_ms, 0.5);
  state.counters["unreplied"] = 0;
  const Settled settled = settle(engine);
  state.counters["cpu_settled_per_msg_ms"] = (settled.cpu_ms - cpu_before) / chats;
  state.counters["settle_s"] = std::chrono::duration<double>(settled.took).count();
  return end;
}

void BM_Messages(benchmark::State& state) {
  const int chats = static_cast<int>(state.range(0));
  const bool stream_open = state.range(1) != 0;
  const auto row = row_for(state, static_cast<int>(state.range(2)));
  if (!row) return;
  const fs::path& dir = row->dir;
  try {
    EngineUnderTest engine(dir / "data", {{"TAVIK_HARNESS", "mock"}}, row->binary);
    auto [port, client] = connected(engine, dir / "data");
    const std::string device = block_on(device_id(*client));

    std::unique_ptr<RpcSubscription> chat_list;
    std::atomic<bool> stop_following{false};
    std::future<void> following;
    if (stream_open) {
      chat_list = block_on(subscribed(*client, "WatchChats", "{}"));
      following = asio::co_spawn(*g_clients, follow_chats(*chat_list, stop_following), asio::use_future);
    }

    create_chats(*client, device, row->cwd(), chats);
    // What the creation left behind (the registry's saves) is not the
    // messages' work, and a round started under it is slower the more
    // chats were created.
    (void)settle(engine);

    Clock::time_point replied_at;
    for (auto _ : state)
      replied_at = message_round(state, engine, *client, chats, [&] {
        stop_following = true;
        if (following.valid()) following.get();
      });
    state.counters["hwm_MiB"] = engine.status_mib("VmHWM");
    std::this_thread::sleep_until(replied_at + std::chrono::seconds(5));
    state.counters["rss_after_MiB"] = engine.rss_mib();
    stop_following = true;
    if (following.valid()) following.get();
    chat_list.reset();
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}
BENCHMARK(BM_Messages)
    ->Name("chats/messages")
    ->ArgNames({"", "stream", "engine"})
    ->ArgsProduct({{100, 1000, 5000}, {0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

// Many whole-list watches open while the messages run, each read as fast as
// it comes; what each extra subscriber costs the engine a change. Their
// connections have threads of their own, so that reading the lists never
// holds up the calls and the snapshots the row waits on.
constexpr int kWatchers = 50;
constexpr int kWatcherThreads = 4;

struct Watchers {
  asio::thread_pool pool{kWatcherThreads};
  std::vector<std::unique_ptr<RpcClient>> clients;
  std::vector<std::unique_ptr<RpcSubscription>> streams;
  std::atomic<bool> stop{false};
  std::atomic<long> chat_items{0};
  std::atomic<long> session_items{0};
  std::vector<std::future<void>> following;

  void open(std::uint16_t port, const fs::path& data_dir, bool changes) {
    const std::string params = changes ? R"({"changes":true})" : "{}";
    for (int i = 0; i < kWatchers; ++i) {
      auto& client = clients.emplace_back(block_on(connect(port, data_dir), pool));
      for (const char* method : {"WatchChats", "WatchSessions"}) {
        auto stream = block_on(subscribed(*client, method, params), pool);
        auto* items = std::string_view(method) == "WatchChats" ? &chat_items : &session_items;
        following.push_back(asio::co_spawn(pool, follow_chats(*stream, stop, items), asio::use_future));
        streams.push_back(std::move(stream));
      }
    }
  }
  ~Watchers() {
    stop = true;
    for (auto& f : following) f.wait();
  }
};

// Each chat given one message and its reply, not timed; throws when not
// every chat has one within kGiveUp.
void first_messages(RpcClient& client, int chats) {
  std::atomic<bool> stop{false};
  const Calls q = call_many(client, "QueueMessage", message_params, chats, stop);
  if (!q.failure.empty()) throw std::runtime_error(q.failure);
  const auto deadline = Clock::now() + kGiveUp;
  while (block_on(replied(client)) < static_cast<std::size_t>(chats)) {
    if (Clock::now() > deadline) throw std::runtime_error("the first messages were not all replied to");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

// A row of chats/watched or chats/again: `chats` chats, with the watchers
// open when `watched`, reading changes when `changes`; with `again`, each
// chat given a message and its reply before the round, which then waits
// for each chat's next reply.
void watched_row(benchmark::State& state, int chats, bool watched, bool changes, int which, bool again) {
  const auto row = row_for(state, which);
  if (!row) return;
  const fs::path& dir = row->dir;
  try {
    EngineUnderTest engine(dir / "data", {{"TAVIK_HARNESS", "mock"}}, row->binary);
    auto [port, client] = connected(engine, dir / "data");
    const std::string device = block_on(device_id(*client));
    create_chats(*client, device, row->cwd(), chats);
    std::optional<std::map<std::string, std::string>> before;
    if (again) {
      first_messages(*client, chats);
      before = block_on(turns_now(*client));
    }
    Watchers watchers;
    if (watched) watchers.open(port, dir / "data", changes);
    (void)settle(engine);

    const long chat_items = watchers.chat_items.load();
    const long session_items = watchers.session_items.load();
    for (auto _ : state) (void)message_round(state, engine, *client, chats, {}, before ? &*before : nullptr);
    state.counters["hwm_MiB"] = engine.status_mib("VmHWM");
    // The items each stream received a message, until the engine settled.
    const double streams_messages = kWatchers * static_cast<double>(chats);
    state.counters["chat_items_per_msg"] = static_cast<double>(watchers.chat_items.load() - chat_items) / streams_messages;
    state.counters["session_items_per_msg"] =
        static_cast<double>(watchers.session_items.load() - session_items) / streams_messages;
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

void BM_Watched(benchmark::State& state) {
  watched_row(state, static_cast<int>(state.range(0)), true, state.range(1) != 0, static_cast<int>(state.range(2)), false);
}
BENCHMARK(BM_Watched)
    ->Name("chats/watched")
    ->ArgNames({"", "changes", "engine"})
    ->ArgsProduct({{1000, 5000}, {0, 1}, {0, 1}})
    ->ArgsProduct({{10000}, {1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

// As chats/watched, but every chat has had a message and its reply before
// the round (not timed): the round's messages go to chats whose sessions
// are there, as most messages do, and no stream's item carries a new row.
void BM_Again(benchmark::State& state) {
  watched_row(state, static_cast<int>(state.range(0)), state.range(1) != 0, state.range(2) != 0,
              static_cast<int>(state.range(3)), true);
}
BENCHMARK(BM_Again)
    ->Name("chats/again")
    ->ArgNames({"", "watchers", "changes", "engine"})
    ->ArgsProduct({{1000, 5000}, {0}, {0}, {0, 1}})
    ->ArgsProduct({{1000, 5000}, {50}, {0, 1}, {0, 1}})
    ->ArgsProduct({{10000}, {0}, {0}, {0, 1}})
    ->ArgsProduct({{10000}, {50}, {1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

// The chats of `turns` whose session shows a completed turn. A row's last
// completed turn names the turn's reply entry, not the message it answered;
// before the kill no turn of these chats had completed, so any completed
// turn after the start is their waiting message's.
Task<std::size_t> completed(RpcClient& client, const std::map<std::string, std::string>& turns) {
  return count_sessions(client, [&turns](const json::Node& row) {
    const json::Node* chat = row.find("chatId");
    const json::Node* turn = row.find("lastCompletedTurn");
    return chat && turn && turn->is_string() && turns.contains(std::string(chat->as_string()));
  });
}

void BM_Start(benchmark::State& state) {
  const int chats = static_cast<int>(state.range(0));
  constexpr int kQueued = 100;
  const auto row = row_for(state, static_cast<int>(state.range(1)));
  if (!row) return;
  const fs::path& dir = row->dir;
  const std::string& binary = row->binary;
  try {
    std::map<std::string, std::string> second;  // chat → the id of its waiting message
    {
      EngineUnderTest engine(dir / "data", {{"TAVIK_HARNESS", "mock"}, {"TAVIK_MOCK_DELAY_MS", "600000"}}, binary);
      auto port = engine.wait_listening();
      if (!port) throw std::runtime_error("the engine did not start listening");
      auto client = block_on(connect(*port, dir / "data"));
      create_chats(*client, block_on(device_id(*client)), row->cwd(), chats);
      for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < kQueued; ++i) {
          const std::string chat = "c" + std::to_string(i);
          const std::string reply = block_on(
              call(*client, "QueueMessage", R"({"chatId":")" + chat + R"(","text":"round )" + std::to_string(round) + R"("})"));
          if (reply.starts_with("error")) throw std::runtime_error("QueueMessage: " + reply);
          if (round == 1) second[chat] = std::string((*json::parse(reply))->find("id")->as_string());
        }
      }
      std::this_thread::sleep_for(std::chrono::seconds(2));
      client.reset();
      engine.kill_hard();
    }
    for (auto _ : state) {
      const auto start = Clock::now();
      EngineUnderTest engine(dir / "data", {{"TAVIK_HARNESS", "mock"}}, binary);
      auto port = engine.wait_listening();
      if (!port) throw std::runtime_error("the engine did not start listening again");
      auto client = block_on(connect(*port, dir / "data"));
      (void)block_on(device_id(*client));
      state.counters["answer_ms"] = millis(Clock::now() - start);
      state.counters["cpu_at_answer_ms"] = engine.cpu_ms();
      std::size_t done = 0;
      while (done < second.size()) {
        if (Clock::now() - start > kGiveUp) {
          state.counters["undelivered"] = static_cast<double>(second.size() - done);
          throw std::runtime_error("gave up with " + std::to_string(second.size() - done) + " undelivered");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        done = block_on(completed(*client, second));
      }
      state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
      state.counters["cpu_start_ms"] = engine.cpu_ms();
      state.counters["hwm_MiB"] = engine.status_mib("VmHWM");
      state.counters["undelivered"] = 0;
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}
BENCHMARK(BM_Start)
    ->Name("chats/start")
    ->ArgNames({"", "engine"})
    ->ArgsProduct({{10000}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  return tavik::bench::run_engine_benchmarks(argc, argv, [] { return tavik::bench::make_bench_dir("tavik-chat-scale"); }, g_root, g_clients);
}
