// The documents store's delta path against the physical limit of its
// design: raw SQLite inserts of the same bytes, one transaction per delta,
// in the same journal mode.
//
//   append/one_chat     10,000 deltas of 200 bytes to one chat
//   append/100_chats    10,000 deltas of 200 bytes spread over 100 chats
//   raw_insert          the same 10,000 inserts straight into SQLite
//   load/2000_deltas    loading a chat whose base carries 2,000 deltas
//   load/snapshot_30MiB a long chat's base snapshot of 30 MiB read back
//                       by a store opened afresh, with its cursor and
//                       whether that is verified, as opening the chat
//                       after a restart reads them
//   raw_read/30MiB      the same bytes read from a file of their own in
//                       one call: the reading's physical limit
//   journal/<chats>     100,000 agent events appended through the run
//                       journal's writer, to one chat and to 100, until the
//                       journal is dropped (everything on disk)
//   journal_raw_write   the same lines written straight to one file, one
//                       write call per 64 KiB: the journal's physical limit
//   journal_soak/<MiB>  twenty busy chats' runs (streamed text and
//                       reasoning, commands with outputs up to 32 KiB, a
//                       file read, a turn's end) until <MiB> of lines were
//                       appended: about an hour (100) and four hours (400)
//                       of the engine's soak. Reports what was appended,
//                       which is what journals without a bound keep, beside
//                       the journal folder's size once the journal is closed
//   journal_turn/<0|1>  one more busy turn appended to a chat whose journal
//                       is far below its bound (0) or just under it (1: the
//                       turn's end takes it past, so the journal is
//                       rewritten while every chat's appends wait)
//
// Loading goes through a pass-through codec, so the figure is the store's
// own cost (reads, sequence walk), not the CRDT library's merge.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "store/docs_store.hpp"
#include "store/run_journal.hpp"
#include "store/sqlite.hpp"

namespace {

namespace fs = std::filesystem;
using tavik::store::DocsStore;

constexpr int kDeltas = 10'000;
constexpr std::size_t kDeltaBytes = 200;

class PassThroughDoc : public tavik::store::MergeDoc {
 public:
  std::expected<tavik::store::ImportOutcome, std::string> import(std::string_view bytes) override {
    size_ += bytes.size();
    return tavik::store::ImportOutcome{};
  }
  std::expected<std::string, std::string> export_snapshot() override { return std::string(64, 's'); }
  tavik::store::VersionVector version() const override { return {{1, size_}}; }

 private:
  std::uint64_t size_ = 0;
};

class PassThroughCodec : public tavik::store::DocCodec {
 public:
  std::expected<tavik::store::VersionVector, std::string> snapshot_end_version(
      std::string_view) const override {
    return tavik::store::VersionVector{};
  }
  std::unique_ptr<tavik::store::MergeDoc> new_doc() const override {
    return std::make_unique<PassThroughDoc>();
  }
};

class ScratchDir {
 public:
  ScratchDir() {
    path_ = fs::temp_directory_path() /
            ("tavik-store-bench-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

std::shared_ptr<DocsStore> open_store(const fs::path& dir) {
  auto store = DocsStore::open(dir, std::make_shared<PassThroughCodec>());
  if (!store) std::abort();
  return *store;
}

void append(benchmark::State& state, int chats) {
  const std::string delta(kDeltaBytes, 'd');
  for (auto _ : state) {
    state.PauseTiming();
    ScratchDir dir;
    auto store = open_store(dir.path());
    std::vector<std::uint64_t> generations;
    for (int c = 0; c < chats; ++c)
      generations.push_back(store->save_base_snapshot("chat-" + std::to_string(c), "base", 0, 0).value());
    state.ResumeTiming();
    for (int i = 0; i < kDeltas; ++i) {
      const int c = i % chats;
      if (!store->append_snapshot_delta("chat-" + std::to_string(c), generations[c], delta, i)
               .value_or(false))
        std::abort();
    }
    state.PauseTiming();
    store.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kDeltas);
  state.SetBytesProcessed(state.iterations() * kDeltas * kDeltaBytes);
}

void BM_AppendOneChat(benchmark::State& state) {
  append(state, 1);
}
void BM_Append100Chats(benchmark::State& state) {
  append(state, 100);
}

void BM_RawInsert(benchmark::State& state) {
  using namespace tavik::store::sqlite;
  const std::string delta(kDeltaBytes, 'd');
  for (auto _ : state) {
    state.PauseTiming();
    ScratchDir dir;
    auto db = Connection::open(dir.path() / "raw.sqlite3").value();
    (void)db.exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;");
    (void)db.exec(
        "CREATE TABLE deltas (ordinal INTEGER PRIMARY KEY AUTOINCREMENT, doc_id TEXT NOT NULL, "
        "bytes BLOB NOT NULL) STRICT");
    state.ResumeTiming();
    for (int i = 0; i < kDeltas; ++i) {
      auto txn = Transaction::begin(db, Transaction::Behavior::Immediate).value();
      auto insert = db.prepare_cached("INSERT INTO deltas (doc_id, bytes) VALUES (?1, ?2)").value();
      (void)insert.bind_text(1, "chat-0");
      (void)insert.bind_blob(2, std::string_view(delta));
      if (!insert.execute()) std::abort();
      if (!txn.commit()) std::abort();
    }
  }
  state.SetItemsProcessed(state.iterations() * kDeltas);
  state.SetBytesProcessed(state.iterations() * kDeltas * kDeltaBytes);
}

void BM_Load2000Deltas(benchmark::State& state) {
  constexpr int kLoaded = 2000;
  ScratchDir dir;
  {
    auto store = open_store(dir.path());
    auto g = store->save_base_snapshot("chat", std::string(64 * 1024, 'b'), 0, 0).value();
    const std::string delta(kDeltaBytes, 'd');
    for (int i = 0; i < kLoaded; ++i) (void)store->append_snapshot_delta("chat", g, delta, i);
  }
  auto store = open_store(dir.path());
  for (auto _ : state) {
    auto loaded = store->load_snapshot_with_cursor("chat");
    if (!loaded || !*loaded) std::abort();
    benchmark::DoNotOptimize(loaded);
  }
  state.SetItemsProcessed(state.iterations() * kLoaded);
}

// ---- Run journal ---------------------------------------------------------

constexpr int kJournalEvents = 100'000;

// A run's usual mix: mostly streamed text, a tool call and its result now
// and then, and a turn's end (written at once) every 500 events.
std::vector<tavik::proto::AgentEvent> journal_events() {
  using tavik::proto::AgentEvent;
  std::vector<AgentEvent> events;
  events.reserve(kJournalEvents);
  for (int i = 0; i < kJournalEvents; ++i) {
    if (i % 500 == 499) {
      events.push_back(AgentEvent{AgentEvent::Done{}});
    } else if (i % 50 == 10) {
      events.push_back(AgentEvent{
          AgentEvent::ToolCall{"call-" + std::to_string(i),
                               tavik::proto::ToolCall{tavik::proto::ToolCall::Exec{"cargo test --all"}}}});
    } else if (i % 50 == 11) {
      AgentEvent::ToolResult r;
      r.id = "call-" + std::to_string(i - 1);
      r.output = std::string(600, 'o');
      r.exit_code = 0;
      events.push_back(AgentEvent{std::move(r)});
    } else {
      events.push_back(AgentEvent{AgentEvent::TextDelta{std::string(40 + i % 120, 't')}});
    }
  }
  return events;
}

std::int64_t journal_bytes(const std::vector<tavik::proto::AgentEvent>& events) {
  std::int64_t bytes = 0;
  for (std::size_t i = 0; i < events.size(); ++i)
    bytes += static_cast<std::int64_t>(tavik::store::encode_line(i + 1, events[i]).size() + 1);
  return bytes;
}

void BM_Journal(benchmark::State& state) {
  const int chats = static_cast<int>(state.range(0));
  const auto events = journal_events();
  std::vector<std::string> ids;
  for (int c = 0; c < chats; ++c) ids.push_back("chat-" + std::to_string(c));
  for (auto _ : state) {
    state.PauseTiming();
    ScratchDir dir;
    auto journal = tavik::store::RunJournal::open(dir.path()).value();
    state.ResumeTiming();
    for (int i = 0; i < kJournalEvents; ++i)
      if (!journal->append(ids[i % chats], events[i])) std::abort();
    journal.reset();
  }
  state.SetItemsProcessed(state.iterations() * kJournalEvents);
  state.SetBytesProcessed(state.iterations() * journal_bytes(events));
}

// One turn of a busy chat; `n` makes ids and sizes differ from turn to turn.
std::vector<tavik::proto::AgentEvent> soak_turn(std::uint64_t n) {
  using tavik::proto::AgentEvent;
  using tavik::proto::ToolCall;
  std::vector<AgentEvent> events;
  if (n % 10 == 0) {
    AgentEvent::SessionStarted started;
    started.session_id = "session-" + std::to_string(n / 10);
    started.cwd = "/home/me/src/project";
    events.push_back(AgentEvent{std::move(started)});
  }
  std::uint64_t seed = n * 2654435761u + 12345;
  const auto next = [&](std::uint64_t bound) {
    seed = seed * 6364136223846793005u + 1442695040888963407u;
    return (seed >> 33) % bound;
  };
  for (int i = 0; i < 20; ++i) events.push_back(AgentEvent{AgentEvent::ReasoningDelta{std::string(30 + next(90), 'r')}});
  for (int c = 0; c < 3; ++c) {
    const std::string id = "call-" + std::to_string(n) + "-" + std::to_string(c);
    events.push_back(AgentEvent{AgentEvent::ToolCall{id, ToolCall{ToolCall::Exec{"cargo test --all"}}}});
    AgentEvent::ToolResult result;
    result.id = id;
    std::string output;
    const std::size_t size = 200 + next(32 * 1024 - 200);
    while (output.size() < size) output += "test module::case_" + std::to_string(output.size()) + " ... ok\n";
    output.resize(size);
    result.output = std::move(output);
    result.exit_code = 0;
    events.push_back(AgentEvent{std::move(result)});
    for (int i = 0; i < 20; ++i) events.push_back(AgentEvent{AgentEvent::TextDelta{std::string(40 + next(120), 't')}});
  }
  const std::string read = "read-" + std::to_string(n);
  events.push_back(AgentEvent{AgentEvent::ToolCall{read, ToolCall{ToolCall::ReadFile{"src/main.rs"}}}});
  AgentEvent::ToolResult read_result;
  read_result.id = read;
  events.push_back(AgentEvent{std::move(read_result)});
  AgentEvent::Done end;
  end.session_id = "session-" + std::to_string(n / 10);
  events.push_back(AgentEvent{std::move(end)});
  return events;
}

void BM_JournalSoak(benchmark::State& state) {
  constexpr int kChats = 20;
  const std::uint64_t target = static_cast<std::uint64_t>(state.range(0)) * 1024 * 1024;
  std::uint64_t appended = 0;
  std::uint64_t folder = 0;
  std::uint64_t largest = 0;
  for (auto _ : state) {
    ScratchDir dir;
    auto journal = tavik::store::RunJournal::open(dir.path()).value();
    appended = 0;
    std::vector<std::uint64_t> seqs(kChats, 0);
    for (std::uint64_t turn = 0; appended < target; ++turn) {
      const int chat = static_cast<int>(turn % kChats);
      const std::string id = "chat-" + std::to_string(chat);
      for (const auto& event : soak_turn(turn)) {
        appended += tavik::store::encode_line(++seqs[chat], event).size() + 1;
        if (!journal->append(id, event)) std::abort();
      }
    }
    journal.reset();
    state.PauseTiming();
    folder = 0;
    largest = 0;
    for (const auto& entry : fs::directory_iterator(dir.path() / "journals")) {
      folder += entry.file_size();
      largest = std::max<std::uint64_t>(largest, entry.file_size());
    }
    state.ResumeTiming();
  }
  constexpr double kMiB = 1024.0 * 1024.0;
  state.counters["appended_MiB"] = static_cast<double>(appended) / kMiB;
  state.counters["folder_MiB"] = static_cast<double>(folder) / kMiB;
  state.counters["largest_chat_MiB"] = static_cast<double>(largest) / kMiB;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * appended));
}

void BM_JournalTurn(benchmark::State& state) {
  const bool rewrite = state.range(0) == 1;
  const std::uint64_t fill = rewrite ? tavik::store::RunJournal::kCompactBytes : 1024 * 1024;
  const auto last = soak_turn(1'000'000);
  std::uint64_t last_bytes = 0;
  for (const auto& event : last) last_bytes += tavik::store::encode_line(1, event).size() + 1;
  // One chat's journal, filled once, so that only the measured turn's end
  // takes it past the bound.
  ScratchDir seed;
  std::uint64_t filled = 0;
  {
    auto journal = tavik::store::RunJournal::open(seed.path()).value();
    for (std::uint64_t n = 0;; ++n) {
      const auto turn = soak_turn(n);
      std::uint64_t bytes = 0;
      for (const auto& event : turn) bytes += tavik::store::encode_line(1, event).size() + 1;
      if (filled + bytes + last_bytes / 2 > fill) break;
      for (const auto& event : turn)
        if (!journal->append("chat", event)) std::abort();
      filled += bytes;
    }
  }
  for (auto _ : state) {
    state.PauseTiming();
    ScratchDir dir;
    fs::copy(seed.path() / "journals", dir.path() / "journals");
    auto journal = tavik::store::RunJournal::open(dir.path()).value();
    state.ResumeTiming();
    for (const auto& event : last)
      if (!journal->append("chat", event)) std::abort();
    state.PauseTiming();
    journal.reset();
    state.ResumeTiming();
  }
  state.counters["file_MiB"] = static_cast<double>(filled) / (1024.0 * 1024.0);
}

void BM_JournalRawWrite(benchmark::State& state) {
  const auto events = journal_events();
  std::string lines;
  for (std::size_t i = 0; i < events.size(); ++i) lines += tavik::store::encode_line(i + 1, events[i]) + "\n";
  for (auto _ : state) {
    state.PauseTiming();
    ScratchDir dir;
    state.ResumeTiming();
    const int fd =
        ::open((dir.path() / "raw.jsonl").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    for (std::size_t at = 0; at < lines.size(); at += 64 * 1024) {
      const auto n = std::min<std::size_t>(64 * 1024, lines.size() - at);
      if (::write(fd, lines.data() + at, n) != static_cast<ssize_t>(n)) std::abort();
    }
    ::close(fd);
  }
  state.SetItemsProcessed(state.iterations() * kJournalEvents);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(lines.size()));
}

constexpr std::size_t kSnapshotBytes = std::size_t{30} << 20;

// Bytes that do not compress, as a compressed snapshot's are.
std::string snapshot_bytes() {
  std::string out(kSnapshotBytes, '\0');
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (char& c : out) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x);
  }
  return out;
}

void BM_LoadSnapshot(benchmark::State& state) {
  ScratchDir dir;
  auto store = open_store(dir.path());
  if (!store->save_base_snapshot("long", snapshot_bytes(), 0, 0)) std::abort();
  // Opened again, as after a restart: the snapshot lies in the database
  // file, its log checkpointed as the store closed.
  store.reset();
  store = open_store(dir.path());
  for (auto _ : state) {
    auto loaded = store->load_snapshot_with_cursor("long");
    if (!loaded || !*loaded || (*loaded)->bytes.size() != kSnapshotBytes) std::abort();
    benchmark::DoNotOptimize(loaded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSnapshotBytes));
}

void BM_RawReadSnapshot(benchmark::State& state) {
  ScratchDir dir;
  const fs::path path = dir.path() / "snapshot";
  {
    const std::string bytes = snapshot_bytes();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
    ::close(fd);
  }
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) std::abort();
    std::string out;
    out.resize_and_overwrite(kSnapshotBytes, [&](char* data, std::size_t) {
      std::size_t got = 0;
      while (got < kSnapshotBytes) {
        const ssize_t n = ::pread(fd, data + got, kSnapshotBytes - got, static_cast<off_t>(got));
        if (n <= 0) std::abort();
        got += static_cast<std::size_t>(n);
      }
      return got;
    });
    ::close(fd);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSnapshotBytes));
}

BENCHMARK(BM_AppendOneChat)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Append100Chats)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RawInsert)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Load2000Deltas)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadSnapshot)->Name("load/snapshot_30MiB")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawReadSnapshot)->Name("raw_read/30MiB")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Journal)->ArgName("chats")->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_JournalRawWrite)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_JournalTurn)->Name("journal_turn")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_JournalSoak)->Name("journal_soak")->Arg(100)->Arg(400)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
