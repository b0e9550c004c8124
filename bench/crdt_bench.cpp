// The document library on a real editing trace (a paper typed character by
// character: 259,778 edits) and on a session-shaped document.
//
// Before the Google Benchmark runs it prints, for comparison from run to run:
//
//   trace: apply <ms> ms, snapshot <bytes> B, import <ms> ms, rss <MiB> MiB
//   session: 2000 messages, snapshot <bytes> B, memory <bytes> B (<ratio>x snapshot)
//
// apply: every edit into one text, a commit after each (median of 3);
// import: the snapshot into a fresh document in a fresh process (median of 3);
// rss: what the import added to that process's resident memory (the process
// itself, with its shared libraries, is printed on the next line); memory:
// the same growth for the session document's snapshot.
//
// BM_LongSessionImport imports a stored chat of 100,000 transcript entries
// (some 210,000 lists and texts, nearly all of one run) in a fresh process
// and reports what the import keeps (rss_MiB) and its peak (peak_MiB);
// BM_LongSessionUpdates exports that chat's last operations.
//
// `crdt_bench --write-long-session <file>` writes that chat's snapshot, and
// `crdt_bench --import-child <file>` imports a snapshot file once and prints
// its time, resident growth and peak: one import to profile by itself.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "base/memory.hpp"
#include "crdt/doc.hpp"
#include "crdt/sequence.hpp"
#include "sample_transcript.hpp"

namespace {

using namespace tavik::crdt;
using Clock = std::chrono::steady_clock;

struct Edit {
  std::uint32_t pos;
  std::uint32_t del;
  std::string ins;
};

struct Trace {
  std::vector<Edit> edits;
  std::vector<std::uint32_t> txn_ends;  // edit index after each transaction
  std::string end;
};

std::string gunzip(const std::string& path) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(("gzip -dc '" + path + "'").c_str(), "r"), pclose);
  if (!p) return out;
  char buf[1 << 16];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, p.get())) > 0;) out.append(buf, n);
  return out;
}

const Trace& trace() {
  static const Trace t = [] {
    Trace t;
    auto doc = boost::json::parse(gunzip(std::string(TAVIK_SHARED_DIR) + "/bench-data/automerge-paper.json.gz"));
    const auto& o = doc.as_object();
    for (const auto& txn : o.at("txns").as_array()) {
      for (const auto& patch : txn.at("patches").as_array()) {
        const auto& p = patch.as_array();
        const auto& ins = p[2].as_string();
        t.edits.push_back(Edit{static_cast<std::uint32_t>(p[0].as_int64()), static_cast<std::uint32_t>(p[1].as_int64()),
                               std::string(ins.data(), ins.size())});
      }
      t.txn_ends.push_back(static_cast<std::uint32_t>(t.edits.size()));
    }
    const auto& end = o.at("endContent").as_string();
    t.end.assign(end.data(), end.size());
    return t;
  }();
  return t;
}

Doc replay(const Trace& t) {
  auto doc = Doc::create();
  auto text = doc.get_text("text");
  std::size_t e = 0;
  for (std::uint32_t end : t.txn_ends) {
    for (; e < end; ++e) {
      const Edit& ed = t.edits[e];
      if (ed.del) (void)text.remove(ed.pos, ed.del);
      if (!ed.ins.empty()) (void)text.insert(ed.pos, ed.ins);
    }
    doc.commit();
  }
  return doc;
}

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// A figure of /proc/self/status, such as "VmRSS:" (resident now) or "VmHWM:"
// (the peak of it), in bytes.
std::size_t status_bytes(std::string_view key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with(key)) return std::stoull(line.substr(key.size())) * 1024;
  return 0;
}

std::size_t rss_bytes() { return status_bytes("VmRSS:"); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Session-shaped: 2,000 message maps, each with a parts list whose text part
// was streamed in chunks, committed as the session document commits.
Doc session_doc() {
  auto doc = Doc::create();
  auto meta = doc.get_map("meta");
  (void)meta.set("chatId", "4f6c1f0e-8d0b-4f57-a1f4-0c8f6b1b7a11");
  (void)meta.set("schemaVersion", 1);
  doc.commit();
  auto messages = doc.get_list("messages");
  for (int i = 0; i < 2000; ++i) {
    auto entry = messages.push_container(ContainerKind::Map)->map();
    (void)entry.set("id", "msg-" + std::to_string(100000 + i));
    (void)entry.set("role", i % 2 ? "assistant" : "user");
    (void)entry.set("createdAt", std::int64_t{1760000000000} + i * 1000);
    (void)entry.set("deviceId", "dev-7d1e");
    (void)entry.set("status", "streaming");
    auto parts = entry.insert_container("parts", ContainerKind::List)->list();
    auto part = parts.push_container(ContainerKind::Map)->map();
    (void)part.set("kind", "text");
    (void)part.set("id", "part-" + std::to_string(i));
    auto text = part.insert_container("text", ContainerKind::Text)->text();
    doc.commit();
    for (int k = 0; k < 12; ++k) {
      (void)text.insert(text.len_chars(), "streamed words of an answer, chunk " + std::to_string(k) + ". ");
      doc.commit();
    }
    (void)entry.set("status", "complete");
    doc.commit();
  }
  return doc;
}

// Child mode: import a snapshot file in this fresh process and report.
int import_child(const char* path) {
  std::ifstream f(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::size_t before = rss_bytes();
  auto t0 = Clock::now();
  auto doc = Doc::create();
  auto st = doc.import(bytes);
  double ms = ms_since(t0);
  if (!st) {
    std::fprintf(stderr, "import failed: %s\n", st.error().display().c_str());
    return 1;
  }
  std::string().swap(bytes);
  // As the engine does after loading a document: hand back what decoding freed.
  tavik::base::release_free_memory();
  std::size_t after = rss_bytes();
  std::size_t peak = status_bytes("VmHWM:");
  std::printf("%.3f %zu %zu %zu\n", ms, after, after > before ? after - before : 0, peak > before ? peak - before : 0);
  return 0;
}

struct ChildResult {
  double ms = 0;
  std::size_t rss = 0;
  std::size_t growth = 0;
  std::size_t peak_growth = 0;  // the peak of the resident memory, over what the process held before
};

ChildResult run_child(const std::string& path) {
  ChildResult r;
  std::string cmd = "/proc/" + std::to_string(getpid()) + "/exe --import-child '" + path + "'";
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
  if (p && std::fscanf(p.get(), "%lf %zu %zu %zu", &r.ms, &r.rss, &r.growth, &r.peak_growth) != 4) r = {};
  return r;
}

std::string write_temp(const std::string& bytes, const char* name) {
  auto path = std::filesystem::temp_directory_path() / (std::string(name) + "-" + std::to_string(getpid()));
  std::ofstream(path, std::ios::binary) << bytes;
  return path.string();
}

void print_figures() {
  const Trace& t = trace();
  std::vector<double> apply;
  std::string snap;
  for (int run = 0; run < 3; ++run) {
    auto t0 = Clock::now();
    Doc doc = replay(t);
    apply.push_back(ms_since(t0));
    if (run == 0) {
      if (doc.get_text("text").to_string() != t.end) std::fprintf(stderr, "trace: final text differs!\n");
      snap = *doc.export_snapshot();
    }
  }
  std::string path = write_temp(snap, "crdt-bench-trace");
  std::vector<double> import;
  ChildResult last;
  for (int run = 0; run < 3; ++run) {
    last = run_child(path);
    import.push_back(last.ms);
  }
  std::filesystem::remove(path);
  constexpr double kMiB = 1024.0 * 1024.0;
  std::printf("trace: apply %.1f ms, snapshot %zu B, import %.2f ms, rss %.2f MiB\n", median(apply), snap.size(),
              median(import), static_cast<double>(last.growth) / kMiB);
  std::printf("trace: the importing process holds %.2f MiB in all, %.2f MiB before the import\n",
              static_cast<double>(last.rss) / kMiB, static_cast<double>(last.rss - last.growth) / kMiB);

  std::string session = *session_doc().export_snapshot();
  std::string spath = write_temp(session, "crdt-bench-session");
  ChildResult c = run_child(spath);
  std::filesystem::remove(spath);
  std::printf("session: 2000 messages, snapshot %zu B, memory %zu B (%.2fx snapshot), import %.2f ms\n",
              session.size(), c.growth, static_cast<double>(c.growth) / static_cast<double>(session.size()), c.ms);
  std::fflush(stdout);
}

void BM_TraceApply(benchmark::State& state) {
  const Trace& t = trace();
  for (auto _ : state) benchmark::DoNotOptimize(replay(t));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * t.edits.size()));
}
BENCHMARK(BM_TraceApply)->Unit(benchmark::kMillisecond);

// The trace's edits on the ordered state alone, without the document's
// changes, events and commits around them.
void BM_TraceSequence(benchmark::State& state) {
  using namespace tavik::crdt::detail;
  const Trace& t = trace();
  for (auto _ : state) {
    std::string arena;
    std::vector<PeerId> peers{1};
    SeqContext ctx{&arena, &peers};
    Sequence seq(SeqKind::Text, &ctx);
    Counter counter = 0;
    std::vector<IdSpan> removed;
    for (const Edit& e : t.edits) {
      if (e.del) {
        removed.clear();
        seq.local_delete(e.pos, e.del, removed);
      }
      if (e.ins.empty()) continue;
      auto chars = static_cast<std::uint32_t>(
          std::count_if(e.ins.begin(), e.ins.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xc0) != 0x80; }));
      auto content = static_cast<std::uint32_t>(arena.size());
      arena += e.ins;
      seq.local_insert(e.pos, 0, counter, static_cast<std::uint32_t>(counter), chars, content,
                       static_cast<std::uint32_t>(e.ins.size()));
      counter += static_cast<Counter>(chars);
    }
    if (seq.bytes() != t.end.size()) state.SkipWithError("the text differs from the trace's end");
    benchmark::DoNotOptimize(seq.len());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * t.edits.size()));
}
BENCHMARK(BM_TraceSequence)->Unit(benchmark::kMillisecond);

void BM_TraceExportSnapshot(benchmark::State& state) {
  Doc doc = replay(trace());
  for (auto _ : state) benchmark::DoNotOptimize(doc.export_snapshot());
}
BENCHMARK(BM_TraceExportSnapshot)->Unit(benchmark::kMillisecond);

void BM_TraceImportSnapshot(benchmark::State& state) {
  std::string snap = *replay(trace()).export_snapshot();
  for (auto _ : state) {
    auto doc = Doc::create();
    benchmark::DoNotOptimize(doc.import(snap));
  }
}
BENCHMARK(BM_TraceImportSnapshot)->Unit(benchmark::kMillisecond);

void BM_SessionDocBuild(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(session_doc());
}
BENCHMARK(BM_SessionDocBuild)->Unit(benchmark::kMillisecond);

// A reply streamed into a chat: 55,000 one-character appends to a text, each
// committed. With the argument 1 a second text takes turns with it, so no
// append continues the run before it and the text grows a node per append.
void BM_StreamedText(benchmark::State& state) {
  const bool interleaved = state.range(0) != 0;
  for (auto _ : state) {
    auto doc = Doc::create();
    auto parts = doc.get_list("parts");
    auto text = parts.push_container(ContainerKind::Text)->text();
    auto other = parts.push_container(ContainerKind::Text)->text();
    for (int i = 0; i < 55'000; ++i) {
      (void)text.insert(text.len_chars(), "x");
      if (interleaved) (void)other.insert(other.len_chars(), "y");
      doc.commit();
    }
    benchmark::DoNotOptimize(doc);
  }
}
BENCHMARK(BM_StreamedText)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

constexpr std::size_t kLongEntries = 100'000;

const std::string& long_session_snapshot() {
  static const std::string snap = tavik::bench::transcript_snapshot("bench", kLongEntries, "d1");
  return snap;
}

// Each iteration is one import in a fresh process; the time is the import's.
void BM_LongSessionImport(benchmark::State& state) {
  const std::string& snap = long_session_snapshot();
  std::string path = write_temp(snap, "crdt-bench-long-session");
  std::vector<double> rss, peak;
  for (auto _ : state) {
    ChildResult r = run_child(path);
    if (r.rss == 0) {
      state.SkipWithError("the import failed");
      break;
    }
    state.SetIterationTime(r.ms / 1000);
    rss.push_back(static_cast<double>(r.growth));
    peak.push_back(static_cast<double>(r.peak_growth));
  }
  std::filesystem::remove(path);
  if (rss.empty()) return;
  constexpr double kMiB = 1024.0 * 1024.0;
  state.counters["rss_MiB"] = median(rss) / kMiB;
  state.counters["peak_MiB"] = median(peak) / kMiB;
  state.counters["snapshot_MiB"] = static_cast<double>(snap.size()) / kMiB;
}
BENCHMARK(BM_LongSessionImport)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// The updates a device asks for after opening the long chat: its last few
// operations, read from the middle of a long sealed log (the argument: how
// many counters back the version is).
void BM_LongSessionUpdates(benchmark::State& state) {
  static const Doc doc = [] {
    Doc d = Doc::create();
    (void)d.import(long_session_snapshot());
    return d;
  }();
  const VersionVector have = doc.version();
  VersionVector since;
  for (const auto& [peer, end] : have.entries())
    since.set(peer, std::max<Counter>(0, end - static_cast<Counter>(state.range(0))));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto blob = doc.export_updates(since);
    bytes = blob ? blob->size() : 0;
    benchmark::DoNotOptimize(blob);
  }
  state.counters["blob_B"] = static_cast<double>(bytes);
}
BENCHMARK(BM_LongSessionUpdates)->Arg(10)->Arg(10'000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--import-child") == 0) return import_child(argv[2]);
  // The long chat's snapshot to a file, for `--import-child` under a profiler.
  if (argc == 3 && std::strcmp(argv[1], "--write-long-session") == 0) {
    std::ofstream(argv[2], std::ios::binary) << long_session_snapshot();
    return 0;
  }
  print_figures();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
