// Chats with the mock agent through a real headless engine, driven over its
// WebSocket as a person's client drives them: Mutate's createChat, a
// WatchDocMessages stream on the chat, QueueMessage, and the transcript's
// frames read until the assistant's entry is complete. Each benchmark starts
// its own `tavik-engine headless` with TAVIK_HARNESS=mock and the mock's
// settings it needs, on a temporary data directory.
//
//   sessions/first_text/new_chat   a new chat's first message: from sending
//                                  QueueMessage to the first assistant text
//                                  on the chat's stream (the iteration time)
//   sessions/first_text/next_turn  the same for the next message of one
//                                  chat, once its previous turn is complete
//   sessions/stream                one turn of about 55,000 text deltas of
//                                  one character each (TAVIK_MOCK_CHARS=1,
//                                  TAVIK_MOCK_REPEAT=100) through the run
//                                  driver, the document and the transcript
//                                  deltas to one watcher: from QueueMessage
//                                  to the completed entry on the watcher
//   sessions/rss/50/repeat:N       50 chats, each with its watcher, streaming
//                                  a turn of one-character deltas at once
//                                  (TAVIK_MOCK_REPEAT=N: about 550 deltas
//                                  for 1, 11,000 for 20): the engine's
//                                  resident memory meanwhile
//
// Counters: first_text_p50_ms and first_text_max_ms, queued_ms (QueueMessage's
// reply), deltas (per turn), deltas_per_s, frames (stream items a watcher
// got per turn), rss_idle_MiB (the engine before the chats stream),
// rss_peak_MiB (VmRSS sampled every 20 ms while they stream), hwm_MiB (the
// engine's VmHWM afterwards), rss_after_MiB (two seconds after the last turn
// completed).
//
// Goals: the first text under 20 ms after the agent gives it (the mock gives
// it as soon as its turn starts, so the time from QueueMessage is an upper
// bound); at least 20,000 deltas a second through one chat; the engine under
// 200 MiB while 50 chats stream.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "async/run_on.hpp"
#include "json/json.hpp"
#include "rpc/client.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = tavik::json;
using Clock = std::chrono::steady_clock;
using tavik::rpc::RpcClient;
using tavik::rpc::RpcSubscription;
using tavik::rpc::Task;
using Env = std::map<std::string, std::string>;

// Longest wait for one stream item before a benchmark gives up.
constexpr std::chrono::seconds kItemLimit{120};
constexpr int kStreamRepeat = 100;
constexpr int kRssChats = 50;

fs::path g_root;  // the run's temporary folder
std::unique_ptr<asio::thread_pool> g_clients;

template <class T>
T block_on(Task<T> task) {
  return asio::co_spawn(*g_clients, std::move(task), asio::use_future).get();
}

double millis(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}
double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  auto k = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

// Characters (Unicode scalar values) of UTF-8 text: the mock cuts its
// deltas by these.
std::size_t code_points(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(
      text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// --- the engine ---------------------------------------------------------------------

// A headless engine on a free port of its own data directory with the mock
// agent, killed when the object goes. Its output goes to a file there, so
// its logging never waits on a pipe nobody reads.
class EngineUnderTest {
 public:
  EngineUnderTest(const fs::path& data_dir, const Env& extra) : output_(data_dir / "engine-output.txt") {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string_view entry = *e;
      if (!entry.starts_with("TAVIK_") && !entry.starts_with("NO_COLOR=")) env.emplace_back(entry);
    }
    Env vars{{"TAVIK_DATA_DIR", data_dir.string()},
             {"TAVIK_IPC_PORT", "0"},
             {"NO_COLOR", "1"},
             {"TAVIK_HARNESS", "mock"}};
    for (const auto& [name, value] : extra) vars[name] = value;
    for (const auto& [name, value] : vars) env.push_back(name + "=" + value);
    std::string bin = engine_binary();
    std::string mode = "headless";
    std::vector<char*> argv{bin.data(), mode.data(), nullptr};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int rc = posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("could not start " + bin);
  }
  EngineUnderTest(const EngineUnderTest&) = delete;
  EngineUnderTest& operator=(const EngineUnderTest&) = delete;

  ~EngineUnderTest() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }

  // The port the engine listens on, once it says so; none when it ends or 30
  // seconds pass first.
  std::optional<std::uint16_t> wait_listening() const {
    constexpr std::string_view kMarker = "IPC server listening port=";
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < deadline) {
      std::ifstream in(output_);
      std::string seen((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (auto at = seen.find(kMarker); at != std::string::npos) {
        std::size_t from = at + kMarker.size();
        std::size_t to = seen.find_first_not_of("0123456789", from);
        if (to != std::string::npos)
          return static_cast<std::uint16_t>(std::stoi(seen.substr(from, to - from)));
      }
      if (::waitpid(pid_, nullptr, WNOHANG) != 0) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }

  // A line of /proc/<pid>/status ("VmRSS", "VmHWM") in MiB; 0 when absent.
  double status_mib(std::string_view key) const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line))
      if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':')
        return std::stod(line.substr(key.size() + 1)) / 1024.0;
    return 0;
  }
  double rss_mib() const { return status_mib("VmRSS"); }

 private:
  static std::string engine_binary() {
    if (const char* b = std::getenv("TAVIK_ENGINE_BIN"); b && *b) return b;
    return TAVIK_ENGINE_BIN;
  }
  fs::path output_;
  pid_t pid_ = -1;
};

// Samples the engine's resident memory every 20 ms while it lives, keeping
// the highest.
class RssPeak {
 public:
  explicit RssPeak(const EngineUnderTest& engine)
      : thread_([this, &engine] {
          while (!stop_.load()) {
            double now = engine.rss_mib();
            double seen = peak_.load();
            while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        }) {}
  ~RssPeak() { stop(); }
  double stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    return peak_.load();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<double> peak_{0};
  std::thread thread_;
};

// --- a chat's transcript as its watcher sees it -----------------------------------

// What a watcher knows of the transcript from the frames it got: each
// entry's role, status and the characters of its text parts. Entries known
// when `mark_old` was called belong to earlier turns.
class TranscriptView {
 public:
  void take(const json::Node& frame) {
    if (const json::Node* reset = frame.find("reset")) {
      entries_.clear();
      for (const json::Node& entry : reset->items()) upsert(entry);
      return;
    }
    if (const json::Node* upserts = frame.find("upsert"))
      for (const json::Node& up : upserts->items())
        if (const json::Node* entry = up.find("entry")) upsert(*entry);
    if (const json::Node* appends = frame.find("append"))
      for (const json::Node& add : appends->items()) {
        const json::Node* entry = add.find("entry");
        const json::Node* part = add.find("part");
        const json::Node* text = add.find("text");
        if (entry && part && text)
          entries_[std::string(entry->as_string())].parts[std::string(part->as_string())] +=
              code_points(text->as_string());
      }
    if (const json::Node* removed = frame.find("remove"))
      for (const json::Node& id : removed->items()) entries_.erase(std::string(id.as_string()));
  }

  void mark_old() {
    for (const auto& [id, entry] : entries_) old_.insert(id);
  }

  // Characters of text in this turn's assistant entries.
  std::size_t new_text() const {
    std::size_t n = 0;
    for (const auto& [id, entry] : entries_)
      if (entry.assistant && !old_.contains(id))
        for (const auto& [part, chars] : entry.parts) n += chars;
    return n;
  }

  // This turn has an assistant entry and all of them are complete.
  bool turn_complete() const {
    bool any = false;
    for (const auto& [id, entry] : entries_) {
      if (!entry.assistant || old_.contains(id)) continue;
      if (entry.status != "complete") return false;
      any = true;
    }
    return any;
  }

 private:
  struct Entry {
    bool assistant = false;
    std::string status;
    std::map<std::string, std::size_t> parts;  // text parts: id → characters
  };

  void upsert(const json::Node& node) {
    const json::Node* id = node.find("id");
    if (!id) return;
    Entry entry;
    if (const json::Node* role = node.find("role")) entry.assistant = role->as_string() == "assistant";
    if (const json::Node* status = node.find("status"); status && status->is_string())
      entry.status = status->as_string();
    if (const json::Node* parts = node.find("parts"))
      for (const json::Node& part : parts->items()) {
        const json::Node* kind = part.find("kind");
        const json::Node* part_id = part.find("id");
        const json::Node* text = part.find("text");
        if (kind && kind->as_string() == "text" && part_id && text)
          entry.parts[std::string(part_id->as_string())] = code_points(text->as_string());
      }
    entries_[std::string(id->as_string())] = std::move(entry);
  }

  std::map<std::string, Entry> entries_;
  std::set<std::string> old_;
};

struct Watcher {
  RpcSubscription stream;
  TranscriptView view;
};

// What a watcher saw of one turn.
struct TurnSeen {
  std::optional<Clock::time_point> first_text;
  std::optional<Clock::time_point> complete;
  std::size_t frames = 0;
  std::size_t text = 0;  // characters of the turn's assistant text
  std::string failure;   // empty when the turn was followed to its end
};

Task<std::optional<json::Value>> next_item(RpcSubscription& stream, std::string& failure) {
  auto next = stream.next();
  auto item = co_await tavik::async::within(std::move(next), kItemLimit);
  if (!item) {
    failure = "no transcript frame within the time limit";
    co_return std::nullopt;
  }
  if (!*item) failure = "the transcript stream ended";
  co_return std::move(*item);
}

// Reads the watcher's frames until this turn's assistant entries are
// complete.
Task<TurnSeen> follow_turn(Watcher& w) {
  TurnSeen seen;
  for (;;) {
    auto item = co_await next_item(w.stream, seen.failure);
    if (!item) co_return seen;
    const auto at = Clock::now();
    ++seen.frames;
    w.view.take(**item);
    seen.text = w.view.new_text();
    if (!seen.first_text && seen.text > 0) seen.first_text = at;
    if (w.view.turn_complete()) {
      seen.complete = at;
      co_return seen;
    }
  }
}

// --- a person's connection ----------------------------------------------------------

Task<std::unique_ptr<RpcClient>> connect(std::uint16_t port, fs::path data_dir) {
  const std::optional<fs::path> dir = std::move(data_dir);
  auto client = co_await tavik::rpc::connect_engine(port, dir);
  if (!client) throw std::runtime_error("connect: " + client.error().display());
  co_return std::make_unique<RpcClient>(std::move(*client));
}

Task<std::string> call(RpcClient& client, std::string method, std::string params) {
  auto args = json::parse(params);
  if (!args) throw std::runtime_error("bad params: " + params);
  auto reply = co_await client.call(std::move(method), std::move(*args));
  if (!reply) co_return "error: " + reply.error().display();
  co_return json::to_text(*reply);
}

Task<std::string> device_id(RpcClient& client) {
  std::string method = "EngineInfo";
  json::Value none;
  auto info = co_await client.call(std::move(method), std::move(none));
  if (!info) throw std::runtime_error("EngineInfo: " + info.error().display());
  co_return std::string((*info)->find("deviceId")->as_string());
}

Task<std::unique_ptr<Watcher>> watch(RpcClient& client, std::string chat) {
  std::string method = "WatchDocMessages";
  auto params = json::parse(R"({"chatId":")" + chat + R"("})");
  auto stream = co_await client.subscribe(std::move(method), std::move(*params));
  if (!stream) throw std::runtime_error("WatchDocMessages: " + stream.error().display());
  auto w = std::make_unique<Watcher>(Watcher{std::move(*stream), {}});
  std::string failure;
  auto first = co_await next_item(w->stream, failure);
  if (!first) throw std::runtime_error(failure);
  w->view.take(**first);
  co_return w;
}

// An engine started for one benchmark, with a person's connection to it.
class Session {
 public:
  Session(std::string_view name, const Env& env) : dir_(g_root / name) {
    fs::create_directories(dir_ / "data");
    fs::create_directories(dir_ / "work");
    engine_ = std::make_unique<EngineUnderTest>(dir_ / "data", env);
    auto port = engine_->wait_listening();
    if (!port) throw std::runtime_error("the engine did not start listening");
    client_ = block_on(connect(*port, dir_ / "data"));
    device_ = block_on(device_id(*client_));
  }
  ~Session() {
    client_.reset();
    engine_.reset();
  }

  RpcClient& client() { return *client_; }
  const EngineUnderTest& engine() const { return *engine_; }

  void create_chat(const std::string& chat) {
    const std::string params = R"({"op":"createChat","chatId":")" + chat + R"(","deviceId":")" + device_ +
                               R"(","cwd":")" + (dir_ / "work").string() +
                               R"(","config":{"harness":"mock","sandbox":"workspace-write"}})";
    const std::string reply = block_on(call(*client_, "Mutate", params));
    if (reply != R"({"ok":true})") throw std::runtime_error("createChat: " + reply);
  }

  std::unique_ptr<Watcher> watch(const std::string& chat) { return block_on(::watch(*client_, chat)); }

 private:
  fs::path dir_;
  std::unique_ptr<EngineUnderTest> engine_;
  std::unique_ptr<RpcClient> client_;
  std::string device_;
};

// One turn of a watched chat: QueueMessage sent while the watcher follows
// the turn. The watcher is followed to the end even when the message is
// refused, so it is never dropped while read.
struct Turn {
  Clock::time_point start;
  double queued_ms = 0;
  TurnSeen seen;
};

Turn run_turn(Session& s, const std::string& chat, Watcher& w) {
  w.view.mark_old();
  auto following = asio::co_spawn(*g_clients, follow_turn(w), asio::use_future);
  Turn turn;
  turn.start = Clock::now();
  const std::string reply =
      block_on(call(s.client(), "QueueMessage", R"({"chatId":")" + chat + R"(","text":"go on"})"));
  turn.queued_ms = millis(Clock::now() - turn.start);
  turn.seen = following.get();
  if (reply.starts_with("error")) throw std::runtime_error("QueueMessage: " + reply);
  if (!turn.seen.failure.empty()) throw std::runtime_error(turn.seen.failure);
  if (!turn.seen.first_text) throw std::runtime_error("the turn completed without text");
  return turn;
}

// --- benchmarks -------------------------------------------------------------------------

void first_text(benchmark::State& state, bool new_chat) {
  try {
    Session s(new_chat ? "first-new" : "first-next", {});
    // The engine's first turn pays for what it starts once.
    s.create_chat("warm");
    auto w = s.watch("warm");
    run_turn(s, "warm", *w);
    std::vector<double> text_ms, queued_ms;
    int n = 0;
    std::string chat = "warm";
    for (auto _ : state) {
      if (new_chat) {
        chat = "c" + std::to_string(n++);
        s.create_chat(chat);
        w = s.watch(chat);
      }
      Turn turn = run_turn(s, chat, *w);
      const auto first = *turn.seen.first_text - turn.start;
      state.SetIterationTime(seconds(first));
      text_ms.push_back(millis(first));
      queued_ms.push_back(turn.queued_ms);
    }
    state.counters["first_text_p50_ms"] = quantile(text_ms, 0.5);
    state.counters["first_text_max_ms"] = *std::max_element(text_ms.begin(), text_ms.end());
    state.counters["queued_ms"] = quantile(queued_ms, 0.5);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}
BENCHMARK_CAPTURE(first_text, new_chat, true)
    ->Name("sessions/first_text/new_chat")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(20);
BENCHMARK_CAPTURE(first_text, next_turn, false)
    ->Name("sessions/first_text/next_turn")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(20);

void BM_Stream(benchmark::State& state) {
  try {
    Session s("stream", {{"TAVIK_MOCK_CHARS", "1"}, {"TAVIK_MOCK_REPEAT", std::to_string(kStreamRepeat)}});
    const double idle = s.engine().rss_mib();
    RssPeak rss(s.engine());
    std::size_t deltas = 0, frames = 0;
    double total_s = 0;
    std::vector<double> text_ms;
    int n = 0;
    for (auto _ : state) {
      const std::string chat = "c" + std::to_string(n++);
      s.create_chat(chat);
      auto w = s.watch(chat);
      Turn turn = run_turn(s, chat, *w);
      const double turn_s = seconds(*turn.seen.complete - turn.start);
      state.SetIterationTime(turn_s);
      total_s += turn_s;
      // One delta per character.
      deltas += turn.seen.text;
      frames += turn.seen.frames;
      text_ms.push_back(millis(*turn.seen.first_text - turn.start));
    }
    const double turns = static_cast<double>(state.iterations());
    state.SetItemsProcessed(static_cast<std::int64_t>(deltas));
    state.counters["deltas"] = static_cast<double>(deltas) / turns;
    state.counters["deltas_per_s"] = static_cast<double>(deltas) / total_s;
    state.counters["frames"] = static_cast<double>(frames) / turns;
    state.counters["first_text_p50_ms"] = quantile(text_ms, 0.5);
    state.counters["rss_idle_MiB"] = idle;
    state.counters["rss_peak_MiB"] = rss.stop();
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}
BENCHMARK(BM_Stream)->Name("sessions/stream")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

void BM_Rss50(benchmark::State& state) {
  try {
    const auto repeat = std::to_string(state.range(0));
    Session s("rss-" + repeat, {{"TAVIK_MOCK_CHARS", "1"}, {"TAVIK_MOCK_REPEAT", repeat}});
    std::vector<std::string> chats;
    std::vector<std::unique_ptr<Watcher>> watchers;
    for (int i = 0; i < kRssChats; ++i) {
      chats.push_back("c" + std::to_string(i));
      s.create_chat(chats.back());
      watchers.push_back(s.watch(chats.back()));
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double idle = s.engine().rss_mib();
    double peak = 0, all_s = 0, slowest_s = 0;
    std::size_t deltas = 0;
    for (auto _ : state) {
      RssPeak rss(s.engine());
      std::vector<std::future<TurnSeen>> following;
      for (auto& w : watchers) {
        w->view.mark_old();
        following.push_back(asio::co_spawn(*g_clients, follow_turn(*w), asio::use_future));
      }
      const auto start = Clock::now();
      std::vector<std::string> replies;
      for (const auto& chat : chats)
        replies.push_back(
            block_on(call(s.client(), "QueueMessage", R"({"chatId":")" + chat + R"(","text":"go on"})")));
      std::string failure;
      for (auto& f : following) {
        TurnSeen seen = f.get();
        if (!seen.failure.empty()) failure = seen.failure;
        if (seen.complete) slowest_s = std::max(slowest_s, seconds(*seen.complete - start));
        deltas += seen.text;
      }
      all_s = seconds(Clock::now() - start);
      peak = rss.stop();
      state.SetIterationTime(all_s);
      for (const auto& reply : replies)
        if (reply.starts_with("error")) throw std::runtime_error("QueueMessage: " + reply);
      if (!failure.empty()) throw std::runtime_error(failure);
    }
    const double hwm = s.engine().status_mib("VmHWM");
    std::this_thread::sleep_for(std::chrono::seconds(2));
    state.counters["rss_idle_MiB"] = idle;
    state.counters["rss_peak_MiB"] = peak;
    state.counters["hwm_MiB"] = hwm;
    state.counters["rss_after_MiB"] = s.engine().rss_mib();
    state.counters["deltas_per_s"] = static_cast<double>(deltas) / all_s;
    state.counters["slowest_turn_s"] = slowest_s;
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}
BENCHMARK(BM_Rss50)
    ->Name("sessions/rss/50")
    ->ArgName("repeat")
    ->Arg(1)
    ->Arg(20)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

fs::path make_temp_dir() {
  std::string pattern = (fs::temp_directory_path() / "tavik-sessions-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // The client reads the person's token from the engine's data directory
  // alone.
  ::unsetenv("TAVIK_IPC_TOKEN_FILE");
  ::unsetenv("TAVIK_IPC_TOKEN");
  ::unsetenv("TAVIK_CHAT_ID");
  g_root = make_temp_dir();
  g_clients = std::make_unique<asio::thread_pool>(2);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_clients->stop();
  g_clients->join();
  g_clients.reset();
  std::error_code ignored;
  fs::remove_all(g_root, ignored);
  return 0;
}
