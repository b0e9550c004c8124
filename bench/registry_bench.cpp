// The registry at the size of a heavy user: 10,000 chats, 500 spaces and
// 20,000 sessions.
//
//   load:  a registry read back from its snapshot plus 1,000 saved deltas,
//          as the engine does at start-up.
//   write: one chat write applied in local-only mode and published: the
//          chats re-read (the row cache re-decodes the one changed row) and
//          the delta of the change written.
//   folder: whether a chat of this device works in a folder, as a request
//          naming a folder asks, after one chat write, at 100, 1,000 and
//          10,000 chats: answered by the folder table (`table`) beside a
//          scan of every chat read (`scan`).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/file.hpp"
#include "doc/registry_doc.hpp"

namespace {

using namespace tavik;
using namespace tavik::doc;

constexpr int kChats = 10'000;
constexpr int kSpaces = 500;
constexpr int kSessions = 20'000;
constexpr int kDeltas = 1'000;

RegistryDoc populated(int chats = kChats) {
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
  for (int i = 0; i < chats; ++i) {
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

void BM_FolderQuestionAfterAChatWrite(benchmark::State& state) {
  const int chats = static_cast<int>(state.range(0));
  const bool table = state.range(1) == 1;
  RegistryDoc reg = populated(chats);
  const std::string folder = "/home/me/src/project-" + std::to_string((chats - 1) % kSpaces) + "/";
  const auto asked = [&] {
    if (table) return reg.has_chat_in_folder("bench-device", folder);
    const auto list = reg.read_chats();
    return std::ranges::any_of(*list, [&](const proto::Chat& c) {
      return c.device_id == "bench-device" && c.cwd && base::folder_text_key(*c.cwd) == base::folder_text_key(folder);
    });
  };
  if (!asked()) state.SkipWithError("the folder is not found");
  int i = 0;
  for (auto _ : state) {
    reg.set_chat_last_message("chat-" + std::to_string(i++ % chats), "a message",
                              base::Timestamp{1'700'200'000 + i, 0});
    benchmark::DoNotOptimize(asked());
  }
  state.SetLabel(table ? "table" : "scan");
}
BENCHMARK(BM_FolderQuestionAfterAChatWrite)
    ->ArgsProduct({{100, 1'000, 10'000}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
