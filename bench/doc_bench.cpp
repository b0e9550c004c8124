// Session documents under the two loads that matter while a chat is open:
//
//   stream: a 200,000-token assistant reply streamed into one entry through
//           the segment writer, synced every 120 ms of simulated time
//           (a token every 5 ms); reports the cost per token.
//   read:   the transcript of a 2,000-entry chat read through the cached read
//           after each of 1,000 single-entry edits; reports the cost per read
//           and checks that each read decoded only the changed entry.
//   delta:  one streamed token turned into a transcript frame and applied to
//           a watcher's copy, at several transcript lengths, so any growth
//           with the length shows. "token_delta" times only the diff of the
//           changed entry and the apply; "token_delta_doc" adds the writer's
//           sync and the read of what changed a real sender does.
//   open:   a stored chat of 2,000 realistic entries made ready to show:
//           its snapshot imported into a fresh document ("import"), and
//           every entry of the imported document read, as the first
//           transcript frame needs them ("read_all"), and those entries
//           written as the JSON the frame carries ("write_all"), or
//           written straight from the document as a long transcript's
//           first frame writes them ("write_direct"); each entry's head
//           alone read on one thread ("heads", of 100,000 entries too), and the listing a chat
//           just opened publishes ("listing").
//   open/heap/100000: the same for one chat of 100,000 entries, once: the
//           time of the import and of reading every entry (import_ms,
//           read_ms), the resident memory each adds (rss_import_MiB,
//           rss_entries_MiB), the snapshot's size (snapshot_MiB) and the
//           size of one decoded part, before its strings (part_bytes).
//   lookup: one fact of that 100,000-entry chat, with nothing cached (a
//           chat nobody watches, or one whose settled entries are not kept
//           decoded): the last entry's id ("last_id"), the newest user
//           message ("newest_user"), whether an id the chat lacks is there
//           ("absent_id": every stored id compared), every input part
//           ("inputs": every stored part's kind looked at), each beside the
//           whole transcript read these lookups replace ("read_all"), with
//           the resident memory each adds (rss_MiB).

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/memory.hpp"
#include "doc/schema.hpp"
#include "doc/schema_parts.hpp"
#include "doc/transcript_delta.hpp"
#include "sample_transcript.hpp"

namespace {

using namespace tavik::doc;

constexpr int kTokens = 200'000;
constexpr int kTokenEveryMs = 5;
constexpr int kSyncEveryMs = 120;

void BM_StreamReply(benchmark::State& state) {
  for (auto _ : state) {
    auto doc = *SessionDoc::init("bench");
    auto writer = *SegmentWriter::begin(*doc, "a1", "d1", 1);
    std::vector<MessagePart> parts = {MessagePart{MessagePart::Text{"t", ""}}};
    std::string& text = std::get<MessagePart::Text>(parts[0].value).text;
    std::int64_t next_sync = kSyncEveryMs;
    for (int i = 0; i < kTokens; ++i) {
      text += "tok ";
      if (static_cast<std::int64_t>(i + 1) * kTokenEveryMs >= next_sync) {
        if (!writer.sync(parts)) state.SkipWithError("sync failed");
        next_sync += kSyncEveryMs;
      }
    }
    if (!std::move(writer).finish(parts, MessageStatus::Complete)) state.SkipWithError("finish failed");
    benchmark::DoNotOptimize(doc->read_entries_shared());
  }
  state.counters["per_token"] =
      benchmark::Counter(static_cast<double>(kTokens),
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_StreamReply)->Unit(benchmark::kMillisecond)->Iterations(1);

constexpr int kEntries = 2'000;
constexpr int kEdits = 1'000;

void BM_ReadAfterEdit(benchmark::State& state) {
  auto doc = *SessionDoc::init("bench");
  for (int i = 0; i < kEntries; ++i) {
    SessionMessageEntry e;
    e.id = "m" + std::to_string(i);
    e.created_at = 1;
    e.device_id = "d1";
    e.parts = {MessagePart{MessagePart::Text{"p", std::string(400, 'x')}},
               MessagePart{MessagePart::Reasoning{"r", std::string(200, 'y')}}};
    if (!doc->push_message(e)) state.SkipWithError("push failed");
  }
  doc->read_entries_shared();
  std::size_t extra_decodes = 0;
  for (auto _ : state) {
    for (int i = 0; i < kEdits; ++i) {
      state.PauseTiming();
      const auto index = static_cast<std::size_t>((i * 7919) % kEntries);
      if (!doc->set_message_status("m" + std::to_string(index), MessageStatus::Complete))
        state.SkipWithError("edit failed");
      const std::size_t misses = doc->entry_cache_misses();
      state.ResumeTiming();
      benchmark::DoNotOptimize(doc->read_entries_shared());
      state.PauseTiming();
      extra_decodes += doc->entry_cache_misses() - misses - 1;
      state.ResumeTiming();
    }
  }
  state.counters["per_read"] =
      benchmark::Counter(static_cast<double>(kEdits),
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["extra_decodes"] = static_cast<double>(extra_decodes);
  if (extra_decodes != 0)
    std::fprintf(stderr, "read: %zu decodes beyond the changed entries\n", extra_decodes);
}
BENCHMARK(BM_ReadAfterEdit)->Unit(benchmark::kMillisecond)->Iterations(1);

constexpr std::size_t kOpenEntries = 2'000;

const std::string& stored_chat() {
  static const std::string bytes = tavik::bench::transcript_snapshot("bench", kOpenEntries, "d1");
  return bytes;
}

std::shared_ptr<SessionDoc> imported(benchmark::State& state) {
  auto doc = tavik::crdt::Doc::create();
  if (!doc.import(stored_chat())) state.SkipWithError("import failed");
  return SessionDoc::from_doc(std::move(doc));
}

void BM_OpenImport(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(imported(state));
  state.counters["snapshot_KiB"] = static_cast<double>(stored_chat().size()) / 1024;
}
BENCHMARK(BM_OpenImport)->Name("open/import")->Unit(benchmark::kMillisecond);

void BM_OpenReadAll(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto doc = imported(state);
    state.ResumeTiming();
    auto entries = doc->read_entries_shared();
    if (entries.size() != kOpenEntries) state.SkipWithError("entries missing");
    benchmark::DoNotOptimize(entries);
    state.PauseTiming();
    doc.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_OpenReadAll)->Name("open/read_all")->Unit(benchmark::kMillisecond);

void BM_OpenWriteAll(benchmark::State& state) {
  const auto entries = imported(state)->read_entries_shared();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out;
    tavik::json::Writer w(out);
    w.begin_array();
    for (const SharedEntry& e : entries) tavik::json::write(*e, w);
    w.end_array();
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["json_KiB"] = static_cast<double>(bytes) / 1024;
}
BENCHMARK(BM_OpenWriteAll)->Name("open/write_all")->Unit(benchmark::kMillisecond);

// The same entries written straight from the document, as a long
// transcript's first frame writes its settled entries: with the document
// locked once, one writer for all of them, into one buffer.
void BM_OpenWriteDirect(benchmark::State& state) {
  const auto doc = imported(state);
  std::vector<tavik::crdt::ContainerID> maps;
  const auto messages = doc->doc().get_list("messages");
  for (std::size_t i = 0; i < messages.size(); ++i)
    if (auto item = messages.get(i); item && item->is_container()) maps.push_back(item->as_container());
  std::size_t bytes = 0;
  EntryTextWriter writer;
  for (auto _ : state) {
    std::string out;
    out.push_back('[');
    doc->doc().read_deep([&](const tavik::crdt::DeepReader& reader) {
      for (const auto& map : maps) {
        if (out.size() > 1) out.push_back(',');
        if (!writer.write(reader, map, out)) state.SkipWithError("an entry was not written");
      }
    });
    out.push_back(']');
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["json_KiB"] = static_cast<double>(bytes) / 1024;
}
BENCHMARK(BM_OpenWriteDirect)->Name("open/write_direct")->Unit(benchmark::kMillisecond);

// Each entry's head alone (its id, role, continuation and open input), as
// a long chat's listing reads those of its settled entries: with the
// document locked once, on one thread.
void BM_OpenHeads(benchmark::State& state) {
  const auto entries = static_cast<std::size_t>(state.range(0));
  auto doc = imported(state);
  if (entries != kOpenEntries) {
    auto crdt_doc = tavik::crdt::Doc::create();
    if (!crdt_doc.import(tavik::bench::transcript_snapshot("bench", entries, "d1")))
      state.SkipWithError("import failed");
    doc = SessionDoc::from_doc(std::move(crdt_doc));
  }
  std::vector<tavik::crdt::ContainerID> maps;
  const auto messages = doc->doc().get_list("messages");
  for (std::size_t i = 0; i < messages.size(); ++i)
    if (auto item = messages.get(i); item && item->is_container()) maps.push_back(item->as_container());
  for (auto _ : state) {
    std::size_t read = 0;
    doc->doc().read_deep([&](const tavik::crdt::DeepReader& reader) {
      for (const auto& map : maps) read += read_entry_head(reader, map).has_value();
    });
    if (read != maps.size()) state.SkipWithError("a head was not read");
  }
}
BENCHMARK(BM_OpenHeads)->Name("open/heads")->Arg(kOpenEntries)->Arg(100'000)->Unit(benchmark::kMillisecond);

// The listing a chat just opened publishes: its entries' heads, the newest
// entries decoded, read by a fresh session document over the imported one
// that keeps no entries cached, as an opened chat's does.
void BM_OpenListing(benchmark::State& state) {
  const auto doc = imported(state);
  for (auto _ : state) {
    state.PauseTiming();
    auto fresh = SessionDoc::from_doc(doc->doc());
    fresh->set_cache_entries(false);
    fresh->forget_cached_entries();
    state.ResumeTiming();
    auto listing = fresh->read_listing();
    if (listing.size() != kOpenEntries) state.SkipWithError("entries missing");
    benchmark::DoNotOptimize(listing);
  }
}
BENCHMARK(BM_OpenListing)->Name("open/listing")->Unit(benchmark::kMillisecond);

constexpr std::size_t kLongEntries = 100'000;

// The process's resident memory (the release build's allocator hands
// little back, so this is what a document keeps).
double rss_mib() {
  long pages = 0, resident = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1 << 20);
}

void BM_OpenLongHeap(benchmark::State& state) {
  const std::string bytes = tavik::bench::transcript_snapshot("bench", kLongEntries, "d1");
  using Clock = std::chrono::steady_clock;
  auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  for (auto _ : state) {
    // The pages the snapshot's making left free go back first, or the
    // import would reuse them unseen.
    tavik::base::release_free_memory();
    const double before = rss_mib();
    const auto start = Clock::now();
    auto doc = tavik::crdt::Doc::create();
    if (!doc.import(bytes)) state.SkipWithError("import failed");
    auto session = SessionDoc::from_doc(std::move(doc));
    const auto imported_at = Clock::now();
    const double after_import = rss_mib();
    auto entries = session->read_entries_shared();
    const auto read_at = Clock::now();
    if (entries.size() != kLongEntries) state.SkipWithError("entries missing");
    const double after_read = rss_mib();
    state.counters["import_ms"] = ms(imported_at - start);
    state.counters["read_ms"] = ms(read_at - imported_at);
    state.counters["rss_import_MiB"] = after_import - before;
    state.counters["rss_entries_MiB"] = after_read - after_import;
    state.counters["snapshot_MiB"] = static_cast<double>(bytes.size()) / (1 << 20);
    state.counters["part_bytes"] = static_cast<double>(sizeof(MessagePart));
  }
}
BENCHMARK(BM_OpenLongHeap)->Name("open/heap/100000")->Unit(benchmark::kMillisecond)->Iterations(1);

enum class Lookup : std::int64_t { ReadAll, LastId, NewestUser, AbsentId, Inputs };

std::shared_ptr<SessionDoc> long_chat(benchmark::State& state) {
  static const std::shared_ptr<SessionDoc> doc = [&] {
    auto imported = tavik::crdt::Doc::create();
    if (!imported.import(tavik::bench::transcript_snapshot("bench", kLongEntries, "d1")))
      state.SkipWithError("import failed");
    auto session = SessionDoc::from_doc(std::move(imported));
    session->set_cache_entries(false);
    return session;
  }();
  return doc;
}

void BM_Lookup(benchmark::State& state) {
  const SessionDoc& doc = *long_chat(state);
  const auto lookup = static_cast<Lookup>(state.range(0));
  tavik::base::release_free_memory();
  const double before = rss_mib();
  double peak = 0;
  for (auto _ : state) {
    switch (lookup) {
      case Lookup::ReadAll: {
        auto entries = doc.read_entries_shared();
        if (entries.size() != kLongEntries) state.SkipWithError("entries missing");
        peak = std::max(peak, rss_mib() - before);
        benchmark::DoNotOptimize(entries);
        break;
      }
      case Lookup::LastId:
        if (doc.last_entry_id() != "a99999") state.SkipWithError("wrong last id");
        break;
      case Lookup::NewestUser:
        if (doc.newest_entry_id(MessageRole::User) != "u99998") state.SkipWithError("wrong user id");
        break;
      case Lookup::AbsentId:
        if (doc.has_entry("absent")) state.SkipWithError("found an absent id");
        break;
      case Lookup::Inputs: {
        std::size_t given = 0;
        doc.walk_entries_newest_first(SessionDoc::EntriesSought::WithInputs, [&](const SessionMessageEntry&) {
          ++given;
          return true;
        });
        if (given != 0) state.SkipWithError("an entry without inputs was decoded");
        break;
      }
    }
  }
  state.counters["rss_MiB"] = std::max(peak, rss_mib() - before);
}

void register_lookup_benchmarks() {
  const std::pair<const char*, Lookup> lookups[] = {{"lookup/read_all", Lookup::ReadAll},
                                                    {"lookup/last_id", Lookup::LastId},
                                                    {"lookup/newest_user", Lookup::NewestUser},
                                                    {"lookup/absent_id", Lookup::AbsentId},
                                                    {"lookup/inputs", Lookup::Inputs}};
  for (const auto& [name, lookup] : lookups)
    benchmark::RegisterBenchmark(name, BM_Lookup)
        ->Arg(static_cast<std::int64_t>(lookup))
        ->Unit(benchmark::kMicrosecond);
}

constexpr int kDeltaTokens = 1'000;
constexpr std::int64_t kTranscriptLengths[] = {200, 2'000, 20'000};

// A session document holding `entries` finished messages, the transcript a
// reply streams into.
std::shared_ptr<SessionDoc> transcript_of(benchmark::State& state, std::int64_t entries) {
  auto doc = *SessionDoc::init("bench");
  for (std::int64_t i = 0; i < entries; ++i) {
    SessionMessageEntry e;
    e.id = "m" + std::to_string(i);
    e.created_at = 1;
    e.device_id = "d1";
    e.parts = {MessagePart{MessagePart::Text{"p", std::string(200, 'x')}}};
    if (!doc->push_message(e)) state.SkipWithError("push failed");
  }
  return doc;
}

void expect_one_append(benchmark::State& state, const TranscriptFrame& frame) {
  const auto* delta = std::get_if<TranscriptFrame::Delta>(&frame.value);
  if (!delta || delta->append.size() != 1 || !delta->upsert.empty() || !delta->parts.empty())
    state.SkipWithError("a token did not become one append");
}

// Checks that the watcher's copy ended equal to what was sent, and reports
// the run per token.
void finish_token_run(benchmark::State& state, const std::vector<SessionMessageEntry>& copy,
                      const SentTranscript& sent) {
  if (copy.back() != *sent.entries().back()) state.SkipWithError("the copy drifted");
  state.SetItemsProcessed(state.iterations() * kDeltaTokens);
  state.counters["per_token"] =
      benchmark::Counter(static_cast<double>(kDeltaTokens),
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The diff and the apply alone: the streaming entry is the last one, and each
// token replaces it with a copy holding one more token.
void BM_TokenDelta(benchmark::State& state) {
  auto doc = transcript_of(state, state.range(0));
  auto writer = *SegmentWriter::begin(*doc, "a1", "d1", 1);
  if (!writer.sync(std::vector<MessagePart>{MessagePart{MessagePart::Text{"t", ""}}}))
    state.SkipWithError("sync failed");
  SentTranscript sent(doc->read_entries_shared());
  std::vector<SessionMessageEntry> copy;
  for (const SharedEntry& e : sent.entries()) copy.push_back(*e);
  const std::size_t last = sent.entries().size() - 1;

  for (auto _ : state) {
    state.PauseTiming();
    std::vector<SharedEntry> steps;
    steps.reserve(kDeltaTokens);
    for (int i = 0; i < kDeltaTokens; ++i) {
      auto next = std::make_shared<SessionMessageEntry>(i == 0 ? *sent.entries().back() : *steps.back());
      std::get<MessagePart::Text>(next->parts[0].value).text += "tok ";
      steps.push_back(std::move(next));
    }
    state.ResumeTiming();
    for (int i = 0; i < kDeltaTokens; ++i) {
      const ChangedEntry changed{last, steps[static_cast<std::size_t>(i)]};
      TranscriptFrame frame = sent.diff_changed({&changed, 1}, true);
      if (i == 0) expect_one_append(state, frame);
      if (!apply_transcript_frame(copy, std::move(frame))) state.SkipWithError("apply failed");
    }
  }
  finish_token_run(state, copy, sent);
}

// What a sender does per token: sync the writer, read the transcript through
// the cache, diff it against what the watcher holds, and apply the frame.
void BM_TokenDeltaDoc(benchmark::State& state) {
  auto doc = transcript_of(state, state.range(0));
  auto writer = *SegmentWriter::begin(*doc, "a1", "d1", 1);
  std::vector<MessagePart> parts = {MessagePart{MessagePart::Text{"t", ""}}};
  std::string& text = std::get<MessagePart::Text>(parts[0].value).text;
  if (!writer.sync(parts)) state.SkipWithError("sync failed");
  EntryReadSince first = doc->read_entries_since(0);
  std::uint64_t mark = first.mark;
  SentTranscript sent(std::move(first.entries));
  std::vector<SessionMessageEntry> copy;
  for (const SharedEntry& e : sent.entries()) copy.push_back(*e);

  for (auto _ : state) {
    for (int i = 0; i < kDeltaTokens; ++i) {
      text += "tok ";
      if (!writer.sync(parts)) state.SkipWithError("sync failed");
      EntryReadSince read = doc->read_entries_since(mark);
      mark = read.mark;
      if (read.whole) state.SkipWithError("a token read the whole transcript");
      TranscriptFrame frame = read.whole ? sent.diff_to(std::move(read.entries), true)
                                         : sent.diff_changed(read.changed, true);
      if (i == 0) expect_one_append(state, frame);
      if (!apply_transcript_frame(copy, std::move(frame))) state.SkipWithError("apply failed");
    }
  }
  finish_token_run(state, copy, sent);
}

void register_delta_benchmarks() {
  for (std::int64_t n : kTranscriptLengths) {
    benchmark::RegisterBenchmark("token_delta", BM_TokenDelta)->Arg(n)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("token_delta_doc", BM_TokenDeltaDoc)->Arg(n)->Unit(benchmark::kMicrosecond);
  }
}

}  // namespace

int main(int argc, char** argv) {
  register_delta_benchmarks();
  register_lookup_benchmarks();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
