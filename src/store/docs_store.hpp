#pragma once
// The engine's SQLite database of documents, "docs.sqlite3" in the profile
// directory: chat session documents and the registry as full snapshots plus
// the deltas appended between saves, and the ids of commands already
// carried out.
//
// Every operation is a synchronous, blocking call and safe from any thread;
// the async layer runs them on its blocking pool. Snapshot and delta bytes
// are opaque here: chat documents are CRDT snapshots and updates (merged at
// load through the `DocCodec`), the registry's are its JSON texts.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/file.hpp"
#include "store/doc_codec.hpp"
#include "store/sqlite.hpp"
#include "store/store_error.hpp"

namespace tavik::store {

// What an open found and did when the file was damaged.
struct RebuildReport {
  std::string reason;
  std::filesystem::path kept_at;
  std::vector<std::string> damaged_tables;
  std::uint64_t salvaged_rows = 0;
};

// A chat document's state as loaded: its bytes with the caller's cursor and
// epoch that travel with them, and whether the cursor is verified (as
// snapshot_cursor_verified tells).
struct SnapshotWithCursor {
  std::string bytes;
  std::int64_t cursor = 0;
  std::uint32_t epoch = 0;
  bool cursor_verified = false;
};

// What a load recorded for the caller that opened the document.
struct LoadedBase {
  VersionVector version;  // what the stored snapshot plus its deltas cover
  std::uint64_t generation = 0;
  std::uint64_t delta_count = 0;
  std::uint64_t delta_bytes = 0;
  std::uint64_t base_len = 0;
  std::uint32_t epoch = 0;
};

struct DeltaStats {
  std::int64_t count = 0;
  std::int64_t bytes = 0;
  friend bool operator==(const DeltaStats&, const DeltaStats&) = default;
};

// The registry's saved form: its snapshot and the row deltas appended on it,
// split into the run in sequence and the rest.
struct RowDeltas {
  std::string snapshot;
  std::vector<std::string> in_sequence;
  std::vector<std::string> set_aside;
  // The stamp to append further deltas on this snapshot with
  // (`append_row_delta`), given when none was set aside: a writer whose
  // document holds everything loaded goes on from it rather than saving it
  // whole again.
  std::optional<std::uint64_t> generation;
};

inline constexpr std::string_view kDocsStoreFile = "docs.sqlite3";

class DocsStore {
 public:
  // Opens (creating, checking, repairing and migrating as needed)
  // "docs.sqlite3" in `data_dir`.
  [[nodiscard]] static StoreResult<std::shared_ptr<DocsStore>> open(const std::filesystem::path& data_dir,
                                                                    std::shared_ptr<const DocCodec> codec);

  DocsStore(const DocsStore&) = delete;
  DocsStore& operator=(const DocsStore&) = delete;
  ~DocsStore();

  const std::filesystem::path& path() const { return path_; }
  const std::optional<RebuildReport>& rebuilt() const { return rebuilt_; }
  // A loss this start found beyond the file itself (a record that does not
  // decode, chats the store no longer holds), reported as a rebuild is; the
  // first report of a start stands. Called only while the engine is being
  // put together, before anything reads the report.
  void report_loss(std::string reason, std::filesystem::path kept_at);
  // The store file was not there when this start opened it.
  bool created() const { return created_; }
  // Taken by chat persistence around each background write so that those
  // writes run one at a time; no operation of the store takes it.
  std::mutex& compaction_lock() { return compaction_lock_; }

  // Documents whose last save failed, and why: written by their savers,
  // read for the engine's status. A successful save of any document clears
  // them all: the status says whether saves succeed now.
  void note_save(std::string_view doc_id, std::optional<std::string> failure);
  // The failure of a save since the last one that succeeded ("sqlite:
  // database or disk is full"), or none.
  std::optional<std::string> save_failure() const;

  // Chat documents.
  [[nodiscard]] StoreResult<void> save_snapshot(std::string_view doc_id, std::string_view bytes);
  [[nodiscard]] StoreResult<std::uint64_t> save_base_snapshot(std::string_view doc_id, std::string_view bytes,
                                                              std::int64_t cursor, std::uint32_t epoch);
  [[nodiscard]] StoreResult<bool> append_snapshot_delta(std::string_view doc_id, std::uint64_t generation,
                                                        std::string_view bytes, std::int64_t cursor);
  [[nodiscard]] StoreResult<std::optional<SnapshotWithCursor>> load_snapshot_with_cursor(
      std::string_view doc_id);
  std::optional<LoadedBase> adopt_loaded_base(std::string_view doc_id);
  [[nodiscard]] StoreResult<DeltaStats> snapshot_delta_stats(std::string_view doc_id);
  [[nodiscard]] StoreResult<bool> snapshot_cursor_verified(std::string_view doc_id);
  [[nodiscard]] StoreResult<void> delete_snapshot(std::string_view doc_id);
  // The ids of every stored snapshot, chats' and others', oldest row first.
  [[nodiscard]] StoreResult<std::vector<std::string>> document_ids();
  // Refuses every later append of either kind, for the rest of the process,
  // so the last writes at shutdown are full snapshots.
  void close_deltas();
  bool deltas_closed() const;

  // The registry and processed commands.
  [[nodiscard]] StoreResult<std::uint64_t> save_snapshot_base(std::string_view doc_id,
                                                              std::string_view bytes);
  [[nodiscard]] StoreResult<std::optional<std::string>> load_snapshot(std::string_view doc_id);
  [[nodiscard]] StoreResult<bool> append_row_delta(std::string_view doc_id, std::uint64_t generation,
                                                   std::string_view bytes);
  [[nodiscard]] StoreResult<std::optional<RowDeltas>> load_row_deltas(std::string_view doc_id);
  [[nodiscard]] StoreResult<bool> is_processed(std::string_view command_id);
  [[nodiscard]] StoreResult<void> mark_processed(std::string_view command_id);

  // Maintenance: failures are logged, never returned.
  // True when the log was checkpointed without being blocked.
  bool checkpoint_truncate();
  // Vacuums the file when at least a quarter of it, and at least 32 MiB, is
  // free pages.
  void reclaim_free_space();

 private:
  struct Base {
    std::uint64_t generation = 0;
    std::int64_t saved_at = 0;
    // The seq the next snapshot delta of this base takes; 0 until known (a
    // base found on disk, with deltas of its own).
    std::int64_t next_seq = 0;
  };
  // The document's base when `generation` is still its current one; none
  // when the base moved on (a stale writer must not append).
  std::optional<Base> current_base(std::string_view doc_id, std::uint64_t generation);
  struct DeltaRow {
    std::string bytes;
    std::int64_t cursor = 0;
    std::int64_t base_saved_at = 0;
    std::int64_t seq = 0;
  };
  struct Merged;

  DocsStore(std::filesystem::path path, sqlite::Connection conn, sqlite::Connection doc_conn,
            std::shared_ptr<const DocCodec> codec);

  [[nodiscard]] StoreResult<std::uint64_t> save(
      std::string_view doc_id, std::string_view bytes,
      std::optional<std::pair<std::int64_t, std::uint32_t>> cursor_epoch);
  void record_loaded_base(std::string_view doc_id, std::int64_t saved_at, LoadedBase loaded);
  Merged merge(std::string_view doc_id, const std::string& snapshot, const std::vector<DeltaRow>& deltas);

  std::filesystem::path path_;
  std::optional<RebuildReport> rebuilt_;
  bool created_ = false;
  std::shared_ptr<const DocCodec> codec_;
  std::mutex compaction_lock_;
  mutable std::mutex failures_mutex_;  // guards failures_
  std::map<std::string, std::string, std::less<>> failures_;

  // Lock order: a connection (conn_ or doc_conn_), then bases_, then
  // loaded_bases_. No operation holds both connections, and none takes a
  // connection while it holds a map lock.
  std::mutex conn_mutex_;
  sqlite::Connection conn_;  // migrations, maintenance, processed commands, deletion
  std::mutex doc_conn_mutex_;
  sqlite::Connection doc_conn_;  // snapshots and deltas
  std::mutex bases_mutex_;
  std::map<std::string, Base, std::less<>> bases_;
  std::mutex loaded_bases_mutex_;
  std::map<std::string, LoadedBase, std::less<>> loaded_bases_;
  std::atomic<std::uint64_t> next_base_{1};
  std::atomic<bool> deltas_closed_{false};
};

// Brings the database behind `conn` to the newest schema.
[[nodiscard]] StoreResult<void> migrate(sqlite::Connection& conn);

// The steps a schema migration is made of. A migration's steps run in order
// inside one transaction, which also records the migration's number.
namespace migration {

// What a step that creates something does when it is there already: fail,
// or leave it as it is.
enum class WhenPresent : std::uint8_t { Fail, Skip };

// CREATE TABLE [IF NOT EXISTS] <table> (<columns>) STRICT
struct CreateTable {
  std::string_view table;
  std::string_view columns;
  WhenPresent when_present = WhenPresent::Fail;
};

// CREATE INDEX [IF NOT EXISTS] <index> ON <table>(<columns>)
struct CreateIndex {
  std::string_view index;
  std::string_view table;
  std::string_view columns;
  WhenPresent when_present = WhenPresent::Fail;
};

// ALTER TABLE <table> ADD COLUMN <column> <declaration>. With Skip the step
// first reads the table's columns and adds nothing when the column is there.
struct AddColumn {
  std::string_view table;
  std::string_view column;
  std::string_view declaration;
  WhenPresent when_present = WhenPresent::Fail;
};

// A statement run as written, such as the first row of a new table.
struct Statement {
  std::string_view sql;
};

using Step = std::variant<CreateTable, CreateIndex, AddColumn, Statement>;

// The statement `step` runs; an AddColumn that skips present columns runs it
// only when the column is missing.
std::string sql_of(const Step& step);

}  // namespace migration

// The schema's migrations, in order: migration N is entry N - 1.
std::span<const std::vector<migration::Step>> migrations();

// Checkpoints and truncates the write-ahead log through `conn` and logs the
// outcome with `reason`.
void checkpoint_truncate(sqlite::Connection& conn, const std::filesystem::path& store_path,
                         std::string_view reason);

// Whether a store with these page figures is worth a VACUUM.
bool should_vacuum(std::int64_t page_size, std::int64_t page_count, std::int64_t freelist_count);

}  // namespace tavik::store
