// Session documents under the two loads that matter while a chat is open:
//
//   stream: a 200,000-token assistant reply streamed into one entry through
//           the segment writer, synced every 120 ms of simulated time
//           (a token every 5 ms); reports the cost per token.
//   read:   the transcript of a 2,000-entry chat read through the cached read
//           after each of 1,000 single-entry edits; reports the cost per read
//           and checks that each read decoded only the changed entry.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "doc/schema.hpp"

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

}  // namespace

BENCHMARK_MAIN();
