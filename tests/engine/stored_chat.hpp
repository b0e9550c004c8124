#pragma once
// What an engine process has stored of a chat, read beside the running
// engine: its transcript and queue as the documents store holds them, and
// whether its run journal shows a turn under way. A test that kills an
// engine waits for these instead of guessing how long the store lags.
//
//   co_await rpc_until_stored(tmp_.path(), "c1", [](const StoredChat& c) { return has_answer(c); });

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crdt/doc.hpp"
#include "doc/schema.hpp"
#include "engine/engine_process.hpp"
#include "store/crdt_codec.hpp"
#include "store/docs_store.hpp"
#include "store/run_journal.hpp"
#include "store/sqlite.hpp"
#include "support/temp_dir.hpp"

namespace tavik::testing {

struct StoredChat {
  std::vector<doc::SessionMessageEntry> entries;
  std::vector<doc::QueuedMessage> queue;
  // The journal's newest event is not a turn end: a turn was journaled as
  // under way.
  bool journal_mid_turn = false;
};

// The profile folder of an engine on `data_dir`.
inline std::filesystem::path stored_profile_dir(const std::filesystem::path& data_dir) {
  return data_dir / "profiles" / "local";
}

// Whether the newest whole event of the chat's run journal is a turn end;
// none while the journal holds no whole event.
inline std::optional<bool> newest_journal_event_ends_turn(const std::filesystem::path& data_dir,
                                                          std::string_view chat_id) {
  const auto path = store::chat_path(stored_profile_dir(data_dir) / "journals", chat_id);
  auto reader = store::RevLines::open(path);
  if (!reader || !*reader) return std::nullopt;
  for (;;) {
    auto line = (*reader)->next_line();
    if (!line || !*line) return std::nullopt;
    if ((*line)->empty()) continue;
    // A line still being written reads as malformed; the next poll sees it whole.
    auto parsed = store::parse_line(path, **line);
    if (!parsed) return std::nullopt;
    return std::holds_alternative<proto::agent_event::Done>(parsed->event.value);
  }
}

// Whether the newest event of the chat's run journal is one other than a
// turn end.
inline bool journal_mid_turn(const std::filesystem::path& data_dir, std::string_view chat_id) {
  const auto ends = newest_journal_event_ends_turn(data_dir, chat_id);
  return ends && !*ends;
}

// Whether the newest event of the chat's run journal is a turn end.
inline bool journal_turn_ended(const std::filesystem::path& data_dir, std::string_view chat_id) {
  const auto ends = newest_journal_event_ends_turn(data_dir, chat_id);
  return ends && *ends;
}

// The chat as the engine's store holds it now, or none while it holds no
// document for it. The live file is copied through a read-only connection
// (which sees its write-ahead log), so the engine's own connections are
// never held up or written to.
inline std::optional<StoredChat> read_stored_chat(const std::filesystem::path& data_dir, std::string_view chat_id) {
  const auto live = stored_profile_dir(data_dir) / store::kDocsStoreFile;
  TempDir copy_dir;
  {
    auto conn = store::sqlite::Connection::open(live, store::sqlite::kReadOnly);
    if (!conn || !conn->busy_timeout(5000)) return std::nullopt;
    auto vacuum = conn->prepare("VACUUM INTO ?1");
    if (!vacuum || !vacuum->bind_text(1, (copy_dir.path() / store::kDocsStoreFile).string()) ||
        !vacuum->execute())
      return std::nullopt;
  }
  auto docs = store::DocsStore::open(copy_dir.path(), store::crdt_codec());
  if (!docs) return std::nullopt;
  auto stored = (*docs)->load_snapshot_with_cursor(chat_id);
  if (!stored || !*stored) return std::nullopt;
  auto crdt_doc = crdt::Doc::create();
  if (!crdt_doc.import((*stored)->bytes)) return std::nullopt;
  auto session = doc::SessionDoc::from_doc(std::move(crdt_doc));
  return StoredChat{session->read_entries(), session->read_queue(), journal_mid_turn(data_dir, chat_id)};
}

// Reads the stored chat again until `done` holds for it, for `bound` at
// most; whether it did.
template <class Done>
engine::Task<bool> rpc_until_stored(std::filesystem::path data_dir, std::string chat_id, Done done,
                                    std::chrono::seconds bound = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    auto chat = read_stored_chat(data_dir, chat_id);
    if (chat && done(*chat)) co_return true;
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    co_await rpc_pause(std::chrono::milliseconds(100));
  }
}

// The text of an entry's first part that has one ("" when none does).
inline std::string stored_text(const doc::SessionMessageEntry& entry) {
  for (const auto& part : entry.parts)
    if (const auto* text = std::get_if<doc::MessagePart::Text>(&part.value)) return text->text;
  return "";
}

}  // namespace tavik::testing
