// The registry at the size of a heavy user: 10,000 chats, 500 spaces and
// 20,000 sessions.
//
//   load:  a registry read back from its snapshot plus 1,000 saved deltas,
//          as the engine does at start-up.
//   write: one chat write applied in local-only mode and published: the
//          chats re-read (the row cache re-decodes the one changed row) and
//          the delta of the change written.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "doc/registry_doc.hpp"

namespace {

using namespace tavik;
using namespace tavik::doc;

constexpr int kChats = 10'000;
constexpr int kSpaces = 500;
constexpr int kSessions = 20'000;
constexpr int kDeltas = 1'000;

RegistryDoc populated() {
  RegistryDoc reg = RegistryDoc::create("bench-device");
  reg.set_local_only(true);
  for (int i = 0; i < kSpaces; ++i) {
    proto::Space s;
    s.id = "space-" + std::to_string(i);
    s.device_id = "bench-device";
    s.path = "/home/me/src/project-" + std::to_string(i);
    s.repository_id = "github.com/me/project-" + std::to_string(i % 50);
    s.created_at = base::Timestamp{1'700'000'000 + i, 0};
    reg.upsert_space(s);
  }
  for (int i = 0; i < kChats; ++i) {
    proto::Chat c;
    c.id = "chat-" + std::to_string(i);
    c.device_id = "bench-device";
    c.title = "Chat number " + std::to_string(i);
    c.cwd = "/home/me/src/project-" + std::to_string(i % kSpaces);
    c.space_id = "space-" + std::to_string(i % kSpaces);
    c.last_message_preview = "The last thing the agent said in this chat";
    c.last_message_at = base::Timestamp{1'700'100'000 + i, 0};
    c.created_at = base::Timestamp{1'700'000'000 + i, 0};
    (void)reg.upsert_chat(c);
  }
  for (int i = 0; i < kSessions; ++i) {
    proto::Session s;
    s.chat_id = "session-" + std::to_string(i);
    s.device_id = "bench-device";
    s.updated_at = base::Timestamp{1'700'100'000 + i, 0};
    (void)reg.upsert_session(s);
  }
  return reg;
}

struct Saved {
  std::string snapshot;
  std::vector<std::string> deltas;
};

const Saved& saved() {
  static const Saved s = [] {
    Saved out;
    RegistryDoc reg = populated();
    out.snapshot = *reg.to_bytes();
    reg.mark_saved();
    for (int i = 0; i < kDeltas; ++i) {
      reg.rename_chat("chat-" + std::to_string(i * 7 % kChats), "Renamed " + std::to_string(i));
      out.deltas.push_back(**reg.delta_bytes());
      reg.mark_saved();
    }
    return out;
  }();
  return s;
}

void BM_LoadSnapshotAndDeltas(benchmark::State& state) {
  const Saved& s = saved();
  for (auto _ : state) {
    auto loaded = RegistryDoc::from_saved(s.snapshot, s.deltas, {}, "bench-device");
    if (!loaded || !loaded->all_deltas_applied) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(loaded);
  }
  state.counters["snapshot_bytes"] = static_cast<double>(s.snapshot.size());
}
BENCHMARK(BM_LoadSnapshotAndDeltas)->Unit(benchmark::kMillisecond);

void BM_ChatWriteAndPublish(benchmark::State& state) {
  RegistryDoc reg = populated();
  (void)reg.read_chats();  // the first read decodes the whole table
  reg.mark_saved();
  int i = 0;
  for (auto _ : state) {
    reg.set_chat_cwd("chat-" + std::to_string(i % kChats), "/tmp/w" + std::to_string(i));
    auto chats = reg.read_chats();
    auto delta = reg.delta_bytes();
    reg.mark_saved();
    benchmark::DoNotOptimize(chats);
    benchmark::DoNotOptimize(delta);
    ++i;
  }
}
BENCHMARK(BM_ChatWriteAndPublish)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
