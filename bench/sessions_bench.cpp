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
//   sessions/open/1000x2000        a data directory of 1,000 chats holding
//                                  2,000 transcript entries each; one chat
//                                  after another (50, each opened cold and
//                                  its stream dropped before the next) is
//                                  followed with WatchDocMessages
//                                  {"chatId": ...}: from subscribing to the
//                                  first frame read and parsed by the client
//                                  (the iteration time)
//   sessions/open/100000           one chat of 100,000 entries opened cold
//                                  the same way, and the engine's memory
//                                  while it opens, streams and is followed
//   sessions/longthread/chats:N    N chats (1, 10, 50), none of them
//                                  followed, each given "/longthread 20000"
//                                  at once (60,002 agent events a turn,
//                                  produced as fast as the engine takes
//                                  them): from the first QueueMessage until
//                                  every chat's session row shows its turn
//                                  completed (the iteration time), the
//                                  engine's memory meanwhile and afterwards,
//                                  and how long EngineInfo takes meanwhile
//
// The open benchmarks make their data before anything is timed: the chats
// are created over the RPC, the engine is stopped (StopEngine), each chat's
// session document is written straight into the engine's documents store
// as a base snapshot (one document of realistic entries, built once: the
// person's messages and the agent's answers of a few hundred bytes, shell
// commands with their output, some reasoning; copied under each chat's id),
// and the engine is started again on the directory.
//
// Counters: first_text_p50_ms and first_text_max_ms, queued_ms (QueueMessage's
// reply), deltas (per turn), deltas_per_s, frames (stream items a watcher
// got per turn), rss_idle_MiB (the engine before the chats stream or open),
// rss_peak_MiB (VmRSS sampled every 20 ms while they stream or open),
// hwm_MiB (the engine's VmHWM afterwards), rss_after_MiB (two seconds after
// the last turn completed or stream was dropped). The open benchmarks add
// first_frame_p50_ms, first_frame_max_ms and first_frame_ms, last_byte_ms
// (to when the first frame's last byte arrived, before the client parsed it),
// engine_cpu_ms and client_cpu_ms (the processor time the engine, all its
// threads, and this process used from the subscription to the first frame
// read and parsed: on shared cores the first frame waits for about their
// sum),
// engine_first_open_ms (the engine's first open, not counted with the
// others), rss_10_opened_MiB (right after the tenth chat opened),
// rss_opened_MiB (right after the last open), rss_watched_MiB (two seconds
// later with the stream still followed), rss_closed_MiB (two seconds after
// another chat was opened, which closes the long one), snapshot_KiB and
// snapshot_MiB (one stored document), store_MiB (the documents store's file)
// and setup_s (making the data). The longthread benchmarks add
// rss_after_10s_MiB (ten seconds after the last turn completed) and
// engine_info_max_ms (the slowest of the EngineInfo calls made every 200 ms
// while the chats run) and unfinished_turns (the turns still running when
// the benchmark gave up waiting, after 15 minutes; then "after" is measured
// from then on).
//
// Goals: the first text under 20 ms after the agent gives it (the mock gives
// it as soon as its turn starts, so the time from QueueMessage is an upper
// bound); at least 20,000 deltas a second through one chat; the engine under
// 200 MiB while 50 chats stream. The first frame of a 2,000-entry chat under
// 30 ms, with the engine's memory flat however many chats were opened (it
// keeps at most three idle documents, 80 MiB, open); the engine under
// 200 MiB resident while a 100,000-entry chat opens and is followed. An
// agent that produces events faster than the engine records them waits for
// it, so the engine's memory while long turns run grows with what their
// open transcript entries hold, not with how far their agents run ahead,
// and falls back once the turns finished.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine_client.hpp"
#include "engine_under_test.hpp"
#include "sample_transcript.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <array>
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
#include "crdt/doc.hpp"
#include "doc/schema.hpp"
#include "json/json.hpp"
#include "proto/agent.hpp"
#include "rpc/client.hpp"
#include "store/chat_persistence.hpp"
#include "store/crdt_codec.hpp"
#include "store/docs_store.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = tavik::json;
namespace crdt = tavik::crdt;
namespace doc = tavik::doc;
namespace proto = tavik::proto;
using Clock = std::chrono::steady_clock;
using tavik::rpc::RpcClient;
using tavik::rpc::RpcSubscription;
using tavik::rpc::Task;
using Env = std::map<std::string, std::string>;
using tavik::bench::transcript_snapshot;

// Longest wait for one stream item before a benchmark gives up.
constexpr std::chrono::seconds kItemLimit{120};
constexpr int kStreamRepeat = 100;
constexpr int kRssChats = 50;
constexpr int kManyChats = 1000;
constexpr std::size_t kManyEntries = 2000;
constexpr int kOpenedChats = 50;
constexpr std::size_t kLongEntries = 100'000;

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

// The processor time this process (the client, mostly) used so far, in ms.
double process_cpu_ms() {
  rusage used{};
  ::getrusage(RUSAGE_SELF, &used);
  const auto ms = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1000 + static_cast<double>(t.tv_usec) / 1000;
  };
  return ms(used.ru_utime) + ms(used.ru_stime);
}

// --- the engine ---------------------------------------------------------------------

using tavik::bench::call;
using tavik::bench::connect;
using tavik::bench::EngineUnderTest;
using tavik::bench::RssPeak;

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

  std::size_t size() const { return entries_.size(); }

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
  Clock::time_point first_frame_at{};  // when the first frame was read, before it was looked at
  // When the last byte of the message that brought it had arrived, before
  // the client parsed it.
  std::optional<Clock::time_point> first_frame_arrived_at;
  // The processor time the client and the engine had used when the first
  // frame was read (process_cpu_ms, EngineUnderTest::cpu_ms).
  double client_cpu_at_first_frame = 0;
  double engine_cpu_at_first_frame = 0;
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

Task<std::string> device_id(RpcClient& client) {
  std::string method = "EngineInfo";
  json::Value none;
  auto info = co_await client.call(std::move(method), std::move(none));
  if (!info) throw std::runtime_error("EngineInfo: " + info.error().display());
  co_return std::string((*info)->find("deviceId")->as_string());
}

Task<std::unique_ptr<Watcher>> watch(RpcClient& client, std::string chat, const EngineUnderTest& engine) {
  std::string method = "WatchDocMessages";
  auto params = json::parse(R"({"chatId":")" + chat + R"("})");
  auto stream = co_await client.subscribe(std::move(method), std::move(*params));
  if (!stream) throw std::runtime_error("WatchDocMessages: " + stream.error().display());
  auto w = std::make_unique<Watcher>(Watcher{std::move(*stream), {}});
  std::string failure;
  auto first = co_await next_item(w->stream, failure);
  w->first_frame_at = Clock::now();
  w->first_frame_arrived_at = client.last_message_at();
  w->client_cpu_at_first_frame = process_cpu_ms();
  w->engine_cpu_at_first_frame = engine.cpu_ms();
  if (!first) throw std::runtime_error(failure);
  w->view.take(**first);
  co_return w;
}

// An engine started for one benchmark, with a person's connection to it.
// It can be stopped and started again on the same data directory.
class Session {
 public:
  Session(std::string_view name, Env env) : dir_(g_root / name), env_(std::move(env)) {
    env_.emplace("TAVIK_HARNESS", "mock");  // the mock agent unless a benchmark names another
    fs::create_directories(dir_ / "data");
    fs::create_directories(dir_ / "work");
    start();
  }
  ~Session() {
    client_.reset();
    engine_.reset();
  }

  // Starts the engine and connects; `limit` bounds the wait for it to
  // listen (a large documents store takes a while to check).
  void start(std::chrono::seconds limit = std::chrono::seconds(30)) {
    engine_ = std::make_unique<EngineUnderTest>(dir_ / "data", env_);
    auto port = engine_->wait_listening(limit);
    if (!port) throw std::runtime_error("the engine did not start listening");
    client_ = block_on(connect(*port, dir_ / "data"));
    device_ = block_on(device_id(*client_));
  }

  // Asks the engine to stop (StopEngine) and waits for it to end, so what
  // it holds is saved and its files are free.
  void stop() {
    const std::string reply = block_on(call(*client_, "StopEngine", "{}"));
    client_.reset();
    if (reply.starts_with("error")) throw std::runtime_error("StopEngine: " + reply);
    if (!engine_->wait_exit(std::chrono::seconds(60))) throw std::runtime_error("the engine did not stop");
    engine_.reset();
  }

  RpcClient& client() { return *client_; }
  const EngineUnderTest& engine() const { return *engine_; }
  const std::string& device() const { return device_; }
  fs::path data_dir() const { return dir_ / "data"; }
  // Removes the benchmark's folder; the engine must be gone.
  void remove_files() {
    client_.reset();
    engine_.reset();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  void create_chat(const std::string& chat) {
    const std::string params = R"({"op":"createChat","chatId":")" + chat + R"(","deviceId":")" + device_ +
                               R"(","cwd":")" + (dir_ / "work").string() +
                               R"(","config":{"harness":"mock","sandbox":"workspace-write"}})";
    const std::string reply = block_on(call(*client_, "Mutate", params));
    if (reply != R"({"ok":true})") throw std::runtime_error("createChat: " + reply);
  }

  std::unique_ptr<Watcher> watch(const std::string& chat) {
    return block_on(::watch(*client_, chat, *engine_));
  }

 private:
  fs::path dir_;
  Env env_;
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

// --- transcripts written straight into the documents store -----------------------

// The same document as `snapshot`, made the document of `chat`: the
// document names its chat under "meta".
std::string for_chat(std::string_view snapshot, const std::string& chat) {
  auto doc = crdt::Doc::create();
  if (auto imported = doc.import(snapshot); !imported)
    throw std::runtime_error("import: " + imported.error().display());
  if (auto set = doc.get_map("meta").set("chatId", chat); !set)
    throw std::runtime_error("chatId: " + set.error().display());
  doc.commit();
  auto bytes = doc.export_snapshot();
  if (!bytes) throw std::runtime_error("export: " + bytes.error().display());
  return std::move(*bytes);
}

// The engine's documents store in a data directory it has run on (the
// store lives in the profile folder inside it).
fs::path docs_store_dir(const fs::path& data_dir) {
  for (const auto& file : fs::recursive_directory_iterator(data_dir))
    if (file.path().filename() == tavik::store::kDocsStoreFile) return file.path().parent_path();
  throw std::runtime_error("no documents store under " + data_dir.string());
}

// Stores each chat's document (`document(chat)`) as its base snapshot, as
// the engine saves a chat it closes. The engine must be stopped.
template <class MakeDocument>
void store_documents(const fs::path& data_dir, const std::vector<std::string>& chats, MakeDocument document) {
  auto store = tavik::store::DocsStore::open(docs_store_dir(data_dir), tavik::store::crdt_codec());
  if (!store) throw std::runtime_error("documents store: " + store.error().display());
  for (const std::string& chat : chats) {
    const std::string bytes = document(chat);
    if (auto saved = (*store)->save_base_snapshot(chat, bytes, 0, tavik::store::kChatBaseEpoch); !saved)
      throw std::runtime_error("save " + chat + ": " + saved.error().display());
  }
  (void)(*store)->checkpoint_truncate();
}

double file_mib(const fs::path& file) {
  std::error_code failed;
  const auto size = fs::file_size(file, failed);
  return failed ? 0 : static_cast<double>(size) / (1 << 20);
}

// Subscribes to the chat's transcript and reads its first frame: the time
// from the subscription to the frame read and parsed by the client, and the
// entries the frame holds.
struct FirstFrame {
  double ms = 0;
  double arrived_ms = 0;  // to the frame's last byte, before it was parsed
  std::size_t entries = 0;
  std::unique_ptr<Watcher> watcher;
};

FirstFrame first_frame(Session& s, const std::string& chat) {
  const auto start = Clock::now();
  FirstFrame out;
  out.watcher = s.watch(chat);
  out.ms = millis(out.watcher->first_frame_at - start);
  if (out.watcher->first_frame_arrived_at) out.arrived_ms = millis(*out.watcher->first_frame_arrived_at - start);
  out.entries = out.watcher->view.size();
  return out;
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

// 1,000 chats of 2,000 entries each; a different chat opened cold on each
// iteration, its stream dropped before the next.
void BM_OpenMany(benchmark::State& state) {
  try {
    Session s("open-many", {});
    std::vector<std::string> chats;
    for (int i = 0; i < kManyChats; ++i) {
      chats.push_back("c" + std::to_string(i));
      s.create_chat(chats.back());
    }
    const std::string device = s.device();
    s.stop();
    const auto made = Clock::now();
    const std::string base = transcript_snapshot("template", kManyEntries, device);
    store_documents(s.data_dir(), chats, [&](const std::string& chat) { return for_chat(base, chat); });
    const double setup_s = seconds(Clock::now() - made);
    const double store_mib = file_mib(docs_store_dir(s.data_dir()) / tavik::store::kDocsStoreFile);
    s.start(std::chrono::seconds(300));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double idle = s.engine().rss_mib();

    // The engine's first open pays for what it starts once.
    FirstFrame warm = first_frame(s, chats.back());
    if (warm.entries != kManyEntries)
      throw std::runtime_error("the first frame held " + std::to_string(warm.entries) + " entries");
    warm.watcher.reset();

    RssPeak rss(s.engine());
    std::vector<double> frame_ms;
    std::size_t next = 0;
    double after_ten = 0;
    for (auto _ : state) {
      FirstFrame frame = first_frame(s, chats.at(next++));
      if (frame.entries != kManyEntries)
        throw std::runtime_error("the first frame held " + std::to_string(frame.entries) + " entries");
      state.SetIterationTime(frame.ms / 1000);
      frame_ms.push_back(frame.ms);
      if (next == 10) after_ten = s.engine().rss_mib();
    }
    const double opened = s.engine().rss_mib();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    state.counters["first_frame_p50_ms"] = quantile(frame_ms, 0.5);
    state.counters["first_frame_max_ms"] = *std::max_element(frame_ms.begin(), frame_ms.end());
    state.counters["engine_first_open_ms"] = warm.ms;
    state.counters["snapshot_KiB"] = static_cast<double>(base.size()) / 1024;
    state.counters["store_MiB"] = store_mib;
    state.counters["setup_s"] = setup_s;
    state.counters["rss_idle_MiB"] = idle;
    state.counters["rss_10_opened_MiB"] = after_ten;
    state.counters["rss_opened_MiB"] = opened;
    state.counters["rss_peak_MiB"] = rss.stop();
    state.counters["rss_after_MiB"] = s.engine().rss_mib();
    state.counters["hwm_MiB"] = s.engine().status_mib("VmHWM");
    s.remove_files();
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}
BENCHMARK(BM_OpenMany)
    ->Name("sessions/open/1000x2000")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(kOpenedChats);

// One chat of 100,000 entries, opened cold once.
void BM_OpenLong(benchmark::State& state) {
  try {
    Session s("open-long", {});
    s.create_chat("warm");
    s.create_chat("long");
    const std::string device = s.device();
    s.stop();
    const auto made = Clock::now();
    std::size_t snapshot_bytes = 0;
    store_documents(s.data_dir(), {"long"}, [&](const std::string& chat) {
      std::string bytes = transcript_snapshot(chat, kLongEntries, device);
      snapshot_bytes = bytes.size();
      return bytes;
    });
    const double setup_s = seconds(Clock::now() - made);
    s.start(std::chrono::seconds(300));
    // The engine's first open, of an empty chat, pays for what it starts once.
    s.watch("warm").reset();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double idle = s.engine().rss_mib();

    double peak = 0, opened = 0, watched = 0, after = 0, closed = 0;
    for (auto _ : state) {
      RssPeak rss(s.engine());
      const double engine_cpu = s.engine().cpu_ms();
      const double client_cpu = process_cpu_ms();
      FirstFrame frame = first_frame(s, "long");
      state.counters["engine_cpu_ms"] = frame.watcher->engine_cpu_at_first_frame - engine_cpu;
      state.counters["client_cpu_ms"] = frame.watcher->client_cpu_at_first_frame - client_cpu;
      if (frame.entries != kLongEntries)
        throw std::runtime_error("the first frame held " + std::to_string(frame.entries) + " entries");
      state.SetIterationTime(frame.ms / 1000);
      state.counters["first_frame_ms"] = frame.ms;
      state.counters["last_byte_ms"] = frame.arrived_ms;
      opened = s.engine().rss_mib();
      // Still followed: what the open document and its stream keep.
      std::this_thread::sleep_for(std::chrono::seconds(2));
      watched = s.engine().rss_mib();
      peak = rss.stop();
      frame.watcher.reset();
      std::this_thread::sleep_for(std::chrono::seconds(2));
      after = s.engine().rss_mib();
      // Another chat opened: the long one, no longer followed, is closed.
      s.watch("warm").reset();
      std::this_thread::sleep_for(std::chrono::seconds(2));
      closed = s.engine().rss_mib();
    }
    state.counters["snapshot_MiB"] = static_cast<double>(snapshot_bytes) / (1 << 20);
    state.counters["setup_s"] = setup_s;
    state.counters["rss_idle_MiB"] = idle;
    state.counters["rss_opened_MiB"] = opened;
    state.counters["rss_watched_MiB"] = watched;
    state.counters["rss_peak_MiB"] = peak;
    state.counters["rss_after_MiB"] = after;
    state.counters["rss_closed_MiB"] = closed;
    state.counters["hwm_MiB"] = s.engine().status_mib("VmHWM");
    s.remove_files();
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}
BENCHMARK(BM_OpenLong)
    ->Name("sessions/open/100000")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

Task<std::unique_ptr<RpcSubscription>> watch_sessions(RpcClient& client) {
  std::string method = "WatchSessions";
  json::Value none;
  auto stream = co_await client.subscribe(std::move(method), std::move(none));
  if (!stream) throw std::runtime_error("WatchSessions: " + stream.error().display());
  co_return std::make_unique<RpcSubscription>(std::move(*stream));
}

// Waits until every chat's row in the WatchSessions frames shows a
// completed turn, at most `limit`: the chats whose turns did not complete
// (none), or the failure of the stream.
struct Completion {
  std::size_t unfinished = 0;
  std::string failure;
};

Task<Completion> wait_completed(RpcSubscription& sessions, std::set<std::string> chats,
                                std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!chats.empty()) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) co_return Completion{chats.size(), {}};
    auto next = sessions.next();
    auto item = co_await tavik::async::within(std::move(next),
                                               std::chrono::duration_cast<std::chrono::milliseconds>(left));
    if (!item) co_return Completion{chats.size(), {}};
    if (!*item) co_return Completion{chats.size(), "the sessions stream ended"};
    for (const json::Node& row : (**item)->items()) {
      const json::Node* chat = row.find("chatId");
      const json::Node* completed = row.find("lastCompletedTurn");
      const json::Node* status = row.find("status");
      if (chat && completed && completed->is_string() && status && status->as_string() == "idle")
        chats.erase(std::string(chat->as_string()));
    }
  }
  co_return Completion{};
}

void BM_LongThread(benchmark::State& state) {
  try {
    const auto count = static_cast<int>(state.range(0));
    Session s("longthread-" + std::to_string(count), {});
    std::vector<std::string> chats;
    for (int i = 0; i < count; ++i) {
      chats.push_back("c" + std::to_string(i));
      s.create_chat(chats.back());
    }
    auto sessions = block_on(watch_sessions(s.client()));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double idle = s.engine().rss_mib();
    double peak = 0, info_max_ms = 0;
    std::size_t unfinished = 0;
    for (auto _ : state) {
      RssPeak rss(s.engine());
      auto waiting = asio::co_spawn(*g_clients,
                                    wait_completed(*sessions, std::set<std::string>(chats.begin(), chats.end()),
                                                   std::chrono::seconds(900)),
                                    asio::use_future);
      const auto start = Clock::now();
      for (const auto& chat : chats) {
        const std::string reply = block_on(
            call(s.client(), "QueueMessage", R"({"chatId":")" + chat + R"(","text":"/longthread 20000"})"));
        if (reply.starts_with("error")) throw std::runtime_error("QueueMessage: " + reply);
      }
      while (waiting.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
        const auto asked = Clock::now();
        block_on(device_id(s.client()));
        info_max_ms = std::max(info_max_ms, millis(Clock::now() - asked));
      }
      const Completion completion = waiting.get();
      state.SetIterationTime(seconds(Clock::now() - start));
      peak = rss.stop();
      if (!completion.failure.empty()) throw std::runtime_error(completion.failure);
      unfinished = completion.unfinished;
    }
    const double hwm = s.engine().status_mib("VmHWM");
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double after = s.engine().rss_mib();
    std::this_thread::sleep_for(std::chrono::seconds(8));
    state.counters["rss_idle_MiB"] = idle;
    state.counters["rss_peak_MiB"] = peak;
    state.counters["hwm_MiB"] = hwm;
    state.counters["rss_after_MiB"] = after;
    state.counters["rss_after_10s_MiB"] = s.engine().rss_mib();
    state.counters["engine_info_max_ms"] = info_max_ms;
    state.counters["unfinished_turns"] = static_cast<double>(unfinished);
    s.remove_files();
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}
BENCHMARK(BM_LongThread)
    ->Name("sessions/longthread")
    ->ArgName("chats")
    ->Arg(1)
    ->Arg(10)
    ->Arg(50)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

fs::path make_temp_dir() { return tavik::bench::make_bench_dir("tavik-sessions-bench"); }

}  // namespace

int main(int argc, char** argv) {
  return tavik::bench::run_engine_benchmarks(argc, argv, make_temp_dir, g_root, g_clients);
}
