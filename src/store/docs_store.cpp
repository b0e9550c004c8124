/*
 * Keeps chat documents and the registry in one SQLite file, as full snapshots plus small deltas
 * appended behind them. A save replaces the snapshot, drops its deltas and hands out a new
 * generation; an append must present the current generation, and a load replays deltas over the
 * snapshot in sequence. Document reads and writes mostly use doc_conn_ under doc_conn_mutex_,
 * while deletes, processed commands and maintenance use conn_ under conn_mutex_, so rows can
 * change under either lock. The maps of bases mirror the disk and are changed after the
 * transaction they describe has ended.
 */
#include "store/docs_store.hpp"

#include <chrono>
#include <system_error>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/result.hpp"
#include "base/time.hpp"
#include "store/store_recovery.hpp"

namespace tavik::store {
namespace {

namespace fs = std::filesystem;
using sqlite::Connection;
using sqlite::SqliteError;
using sqlite::Transaction;

constexpr std::string_view kTarget = "tavik_engine::docs_store";
// The long wait is for real work such as saves and migrations. The short one surrounds checkpoints
// at opening and space reclaiming, which can be left for later when another connection is active.
constexpr int kBusyTimeoutMs = 5000;
constexpr int kShortBusyTimeoutMs = 250;
// 64 MiB: after a checkpoint lets SQLite reuse the log from its start, a log file larger than this
// is cut back to it. The setting belongs to a connection, hence tune() runs on both.
constexpr std::string_view kJournalSizeLimit = "PRAGMA journal_size_limit=67108864";
// One statement, so one write transaction of its own: it adds nothing
// when the document has no snapshot (deleted meanwhile), and takes the
// write lock before it reads. ?5 is the delta's seq.
constexpr const char* kAppendSnapshotDelta =
    "INSERT INTO snapshot_deltas (doc_id, bytes, cursor, base_saved_at, seq) SELECT ?1, ?2, ?3, ?4, ?5 "
    "WHERE EXISTS(SELECT 1 FROM snapshots WHERE doc_id = ?1)";
// The same, the seq taken from the base's newest delta: for a base found on
// disk, until its next seq is known.
constexpr const char* kNextSnapshotDelta =
    "INSERT INTO snapshot_deltas (doc_id, bytes, cursor, base_saved_at, seq) SELECT ?1, ?2, ?3, ?4, "
    "COALESCE((SELECT seq FROM snapshot_deltas WHERE doc_id = ?1 AND base_saved_at = ?4 "
    "ORDER BY ordinal DESC LIMIT 1), 0) + 1 WHERE EXISTS(SELECT 1 FROM snapshots WHERE doc_id = ?1)";
// Has no check that the snapshot exists, because append_row_delta compares the stored stamp in the
// same transaction first. With no delta of this base the inner SELECT gives NULL, so seq is 0 + 1
// = 1; after a newest seq of 4 it is 5.
constexpr const char* kNextRowDelta =
    "INSERT INTO row_deltas (doc_id, bytes, base_saved_at, seq) VALUES (?1, ?2, ?3, "
    "(SELECT COALESCE((SELECT seq FROM row_deltas WHERE doc_id = ?1 AND base_saved_at = ?3 "
    "ORDER BY ordinal DESC LIMIT 1), 0) + 1))";

// Hands a failed statement to the corruption note, then passes it on.
template <class T>
[[nodiscard]] sqlite::SqliteResult<T> noted(sqlite::SqliteResult<T> r) {
  if (!r) note_corruption(r.error());
  return r;
}

// A clock set before 1970 gives 0, so stamps are never negative.
std::int64_t now_ms() {
  return std::max<std::int64_t>(base::now_ms(), 0);
}

[[nodiscard]] sqlite::SqliteResult<std::int64_t> pragma_int(Connection& conn, std::string_view pragma) {
  auto stmt = conn.prepare(std::string("PRAGMA ") + std::string(pragma));
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  return *row ? stmt->column_int64(0) : 0;
}

// Whether `table` has a column named `column`.
[[nodiscard]] StoreResult<bool> has_column(Connection& conn, std::string_view table,
                                           std::string_view column) {
  auto info = TAVIK_TRY(conn.prepare("PRAGMA table_info(" + sqlite::quote_identifier(table) + ")"));
  // Column 1 of table_info is the column's name. A table that does not exist yields no rows and so
  // answers false, which leaves the ALTER TABLE that follows to report the error.
  while (TAVIK_TRY(info.step())) {
    if (info.column_text(1) == column) return true;
  }
  return false;
}

// Only an added column needs a look at the schema first: SQLite has no IF NOT EXISTS for ADD
// COLUMN, while for tables and indexes sql_of writes that clause into the statement itself.
[[nodiscard]] StoreResult<void> run_step(Connection& conn, const migration::Step& step) {
  if (const auto* add = std::get_if<migration::AddColumn>(&step);
      add && add->when_present == migration::WhenPresent::Skip) {
    if (TAVIK_TRY(has_column(conn, add->table, add->column))) return {};
  }
  TAVIK_TRY(conn.exec(migration::sql_of(step)));
  return {};
}

// The steps and the row recording their version share one transaction. A version is therefore
// recorded only together with all its changes, and a migration that failed halfway is run again
// from its first step at the next open.
[[nodiscard]] StoreResult<void> run_migration(Connection& conn, int version,
                                              std::span<const migration::Step> steps) {
  auto txn = TAVIK_TRY(noted(Transaction::begin(conn)));
  for (const auto& step : steps) TAVIK_TRY(run_step(conn, step));
  auto insert =
      TAVIK_TRY(conn.prepare("INSERT INTO schema_migrations (version, applied_at) VALUES (?1, ?2)"));
  TAVIK_TRY(insert.bind(1, static_cast<std::int64_t>(version)));
  TAVIK_TRY(insert.bind(2, now_ms()));
  TAVIK_TRY(insert.execute());
  TAVIK_TRY(txn.commit());
  return {};
}

// Applies the SQL settings shared by both connections after open.
[[nodiscard]] StoreResult<void> tune(Connection& conn) {
  if (auto r = conn.exec(kJournalSizeLimit); !r) return std::unexpected(r.error());
  return {};
}

}  // namespace

// ---- StoreError ------------------------------------------------------------

std::string StoreError::display() const {
  // Relies on an error being one of two kinds: where sqlite() is null, io() is dereferenced
  // without a further check.
  if (const auto* s = sqlite()) return "sqlite: " + s->display();
  const auto* e = io();
  return "io: " + (e->message.empty() ? e->display() : e->message);
}

// Keeps the numeric codes and the path, which display() leaves out when an I/O error has a message
// of its own.
std::string StoreError::debug() const {
  if (const auto* s = sqlite()) {
    return "Sqlite(SqliteError { code: " + std::to_string(s->code) +
           ", extended_code: " + std::to_string(s->extended_code) + ", message: \"" + s->message + "\" })";
  }
  const auto* e = io();
  return "Io(IoError { code: " + std::to_string(e->code) + ", message: \"" + e->message + "\", path: \"" +
         e->path.string() + "\" })";
}

// ---- Migrations ------------------------------------------------------------

namespace migration {

// Names and declarations go into the SQL unquoted, so steps must be built from constants. An
// AddColumn's when_present leaves no trace in the text; run_step acts on it. For example,
// chat_inbox_doc with Skip becomes "CREATE INDEX IF NOT EXISTS chat_inbox_doc ON
// chat_inbox(doc_id,ordinal)".
std::string sql_of(const Step& step) {
  auto if_not_exists = [](WhenPresent when) {
    return std::string(when == WhenPresent::Skip ? "IF NOT EXISTS " : "");
  };
  auto s = [](std::string_view v) { return std::string(v); };
  if (const auto* t = std::get_if<CreateTable>(&step))
    return "CREATE TABLE " + if_not_exists(t->when_present) + s(t->table) + " (" + s(t->columns) + ") STRICT";
  if (const auto* i = std::get_if<CreateIndex>(&step))
    return "CREATE INDEX " + if_not_exists(i->when_present) + s(i->index) + " ON " + s(i->table) + "(" +
           s(i->columns) + ")";
  if (const auto* c = std::get_if<AddColumn>(&step))
    return "ALTER TABLE " + s(c->table) + " ADD COLUMN " + s(c->column) + " " + s(c->declaration);
  // A new kind of step needs its own branch above: std::get throws for anything but a Statement
  // here.
  return s(std::get<Statement>(step).sql);
}

}  // namespace migration

// A migration's version is its position plus one, and stores in use have recorded that number. New
// ones go at the end: inserting, removing or reordering entries would make existing stores skip
// some steps and repeat others.
std::span<const std::vector<migration::Step>> migrations() {
  using namespace migration;
  // Accepts an object that is there already, by name alone: an existing table keeps whatever
  // columns it has, and nothing compares them with the list here.
  constexpr auto kSkip = WhenPresent::Skip;
  // Static, because the returned span only points at the lists and callers go on using it after
  // the call.
  static const std::vector<std::vector<Step>> all = {
      // 1
      {CreateTable{"snapshots", "doc_id TEXT PRIMARY KEY, bytes BLOB NOT NULL, saved_at INTEGER NOT NULL"},
       CreateTable{"processed_commands", "command_id TEXT PRIMARY KEY, processed_at INTEGER NOT NULL"}},
      // 2
      {AddColumn{"snapshots", "cursor", "INTEGER"}, AddColumn{"snapshots", "epoch", "INTEGER"}},
      // 3
      {CreateTable{"chat_outbox",
                   "ordinal INTEGER PRIMARY KEY AUTOINCREMENT, doc_id TEXT NOT NULL, batch_id TEXT NOT NULL "
                   "UNIQUE, bytes BLOB NOT NULL, needs_checkpoint INTEGER NOT NULL DEFAULT 0"},
       CreateIndex{"chat_outbox_doc", "chat_outbox", "doc_id,ordinal"},
       CreateTable{"chat_outbox_initialized", "doc_id TEXT PRIMARY KEY"}},
      // 4
      {AddColumn{"snapshots", "cursor_verified", "INTEGER NOT NULL DEFAULT 0"}},
      // 5
      {CreateTable{"chat_sync_jobs",
                   "doc_id TEXT NOT NULL, kind TEXT NOT NULL, version INTEGER NOT NULL DEFAULT 1, "
                   "PRIMARY KEY(doc_id, kind)"},
       CreateTable{"sync_job_clock", "id INTEGER PRIMARY KEY CHECK(id=1), value INTEGER NOT NULL"},
       Statement{"INSERT INTO sync_job_clock VALUES (1,0)"}},
      // 6
      {AddColumn{"chat_sync_jobs", "cursor", "TEXT NOT NULL DEFAULT ''"}},
      // 7
      {CreateTable{"chat_inbox",
                   "ordinal INTEGER PRIMARY KEY AUTOINCREMENT, doc_id TEXT NOT NULL, bytes BLOB NOT NULL",
                   kSkip},
       CreateIndex{"chat_inbox_doc", "chat_inbox", "doc_id,ordinal", kSkip}},
      // 8; its inbox steps repeat 7's and change nothing where 7 ran
      {CreateTable{
           "held_sends",
           "ordinal INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT NOT NULL UNIQUE, chat_id TEXT NOT NULL, "
           "payload TEXT NOT NULL, created_at INTEGER NOT NULL, failure TEXT",
           kSkip},
       CreateIndex{"held_sends_chat", "held_sends", "chat_id,ordinal", kSkip},
       CreateTable{"chat_inbox",
                   "ordinal INTEGER PRIMARY KEY AUTOINCREMENT, doc_id TEXT NOT NULL, bytes BLOB NOT NULL",
                   kSkip},
       CreateIndex{"chat_inbox_doc", "chat_inbox", "doc_id,ordinal", kSkip}},
      // 9
      {CreateTable{"snapshot_deltas",
                   "ordinal INTEGER PRIMARY KEY AUTOINCREMENT, doc_id TEXT NOT NULL, bytes BLOB NOT NULL, "
                   "cursor INTEGER NOT NULL",
                   kSkip},
       CreateIndex{"snapshot_deltas_doc", "snapshot_deltas", "doc_id,ordinal", kSkip}},
      // 10
      {AddColumn{"snapshot_deltas", "base_saved_at", "INTEGER NOT NULL DEFAULT 0", kSkip}},
      // 11
      {AddColumn{"snapshot_deltas", "seq", "INTEGER NOT NULL DEFAULT 0", kSkip}},
      // 12
      {CreateTable{"row_deltas",
                   "ordinal INTEGER PRIMARY KEY AUTOINCREMENT, doc_id TEXT NOT NULL, bytes BLOB NOT NULL, "
                   "base_saved_at INTEGER NOT NULL, seq INTEGER NOT NULL",
                   kSkip},
       CreateIndex{"row_deltas_doc", "row_deltas", "doc_id,ordinal", kSkip}},
      // 13: the chat deltas without AUTOINCREMENT, whose counter made every
      // append write one page more than its row and its index entry. An
      // ordinal only orders the deltas of one document, and a new row's
      // is above every row's in the table either way. Columns, defaults
      // and index stay as they were, so an older engine still reads and
      // writes the table.
      {CreateTable{"snapshot_deltas_rebuilt",
                   "ordinal INTEGER PRIMARY KEY, doc_id TEXT NOT NULL, bytes BLOB NOT NULL, "
                   "cursor INTEGER NOT NULL, base_saved_at INTEGER NOT NULL DEFAULT 0, "
                   "seq INTEGER NOT NULL DEFAULT 0"},
       Statement{"INSERT INTO snapshot_deltas_rebuilt (ordinal, doc_id, bytes, cursor, base_saved_at, seq) "
                 "SELECT ordinal, doc_id, bytes, cursor, base_saved_at, seq FROM snapshot_deltas"},
       Statement{"DROP TABLE snapshot_deltas"},
       Statement{"ALTER TABLE snapshot_deltas_rebuilt RENAME TO snapshot_deltas"},
       CreateIndex{"snapshot_deltas_doc", "snapshot_deltas", "doc_id,ordinal"}},
      // 14: a snapshot's stamp beside its id, so that the check of a row
      // delta's base reads this index alone. The stamp comes after the
      // snapshot's bytes in the table's row, and reading it there reads
      // every page of them: megabytes of a large registry for each change.
      {CreateIndex{"snapshots_stamp", "snapshots", "doc_id,saved_at"}},
  };
  return all;
}

// Brings the schema up to the last known version, one transaction per migration. A store at
// version 12 runs 13 and then 14; if 14 fails, 13 stays recorded and the next open starts at 14.
// The bookkeeping table is made outside the list, since it must exist before any version can be
// read.
StoreResult<void> migrate(Connection& conn) {
  if (auto r = noted(conn.exec("CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER PRIMARY KEY, "
                               "applied_at INTEGER NOT NULL) STRICT"));
      !r)
    return std::unexpected(r.error());
  std::int64_t version = 0;
  {
    // This block ends the statement before migrations run. Stepped once, it would still be active,
    // and SQLite refuses to drop a table, as migration 13 does, while a statement on the
    // connection is active.
    auto stmt = noted(conn.prepare("SELECT COALESCE(MAX(version), 0) FROM schema_migrations"));
    if (!stmt) return std::unexpected(stmt.error());
    auto row = noted(stmt->step());
    if (!row) return std::unexpected(row.error());
    if (*row) version = stmt->column_int64(0);
  }
  // A store written by a newer engine (recorded above the last migration)
  // is used as it is.
  const auto all = migrations();
  for (std::size_t i = 0; i < all.size(); ++i) {
    const int n = static_cast<int>(i) + 1;
    // Only the highest recorded version counts, so a gap below it would go unnoticed.
    if (n <= version) continue;
    TAVIK_TRY(run_migration(conn, n, all[i]));
  }
  return {};
}

// ---- Opening ---------------------------------------------------------------

DocsStore::DocsStore(fs::path path, Connection conn, Connection doc_conn,
                     std::shared_ptr<const DocCodec> codec)
    : path_(std::move(path)),
      codec_(std::move(codec)),
      conn_(std::move(conn)),
      doc_conn_(std::move(doc_conn)) {}

DocsStore::~DocsStore() = default;

void DocsStore::note_save(std::string_view doc_id, std::optional<std::string> failure) {
  std::lock_guard lock(failures_mutex_);
  // A save that succeeds shows the store takes writes now. The failures of
  // other documents go with it: one still unsaved fails again at its next
  // try, while one never saved again (deleted, or its change taken back)
  // would otherwise be reported for the rest of the run.
  if (!failure) {
    failures_.clear();
    return;
  }
  // The document's latest failure replaces its earlier one.
  failures_.insert_or_assign(std::string(doc_id), std::move(*failure));
}

std::optional<std::string> DocsStore::save_failure() const {
  std::lock_guard lock(failures_mutex_);
  if (failures_.empty()) return std::nullopt;
  // With several documents failing this gives the map's first entry, which need not be the latest
  // failure.
  return failures_.begin()->second;
}

StoreResult<std::shared_ptr<DocsStore>> DocsStore::open(const fs::path& data_dir,
                                                        std::shared_ptr<const DocCodec> codec) {
  // The folders hold transcripts: missing ones are made owner-only.
  TAVIK_TRY(base::create_private_dirs(data_dir));
  const fs::path path = data_dir / kDocsStoreFile;

  std::optional<fs::path> kept_at;
  std::string reason;
  std::error_code ec;
  // symlink_status does not follow a link, so a link whose target is gone still counts as
  // existing. A status that cannot be read counts as no file.
  const bool existed = fs::exists(fs::symlink_status(path, ec));
  if (existed) {
    if (auto found = damage(path)) {
      reason = *found;
      TAVIK_LOG_ERROR(kTarget, "docs store: damaged; rebuilding it", {"reason", reason},
                      {"path", path.string()});
      // The damaged file has to be out of the way before the connection opens, so that the same
      // path starts as an empty store. If it cannot be moved, opening fails and no new store is
      // made over it.
      auto moved = quarantine(path);
      if (!moved) return std::unexpected(moved.error());
      kept_at = *moved;
    }
  }
  // SQLite creates its files with the mode of the main file, so making that
  // one owner-only first covers the "-wal" and "-shm" companions too.
  TAVIK_TRY(base::ensure_private_file(path));

  auto conn = noted(Connection::open(path));
  if (!conn) return std::unexpected(conn.error());
  // WAL mode is stored in the database file, so the second connection below finds it set. The
  // synchronous level is not stored and is set on each. With WAL, NORMAL can lose the last commits
  // in a power failure but keeps the database consistent.
  if (auto r = noted(conn->exec("PRAGMA journal_mode=WAL")); !r) return std::unexpected(r.error());
  if (auto r = noted(conn->exec("PRAGMA synchronous=NORMAL")); !r) return std::unexpected(r.error());
  if (auto r = tune(*conn); !r) return std::unexpected(r.error());
  if (auto r = conn->busy_timeout(kBusyTimeoutMs); !r) return std::unexpected(r.error());
  // Runs under the long timeout, since the store cannot be used without its schema. The checkpoint
  // after it is optional and gets the short one, so that another process using the file does not
  // hold up the start for long.
  if (auto r = migrate(*conn); !r) return std::unexpected(r.error());
  if (auto r = conn->busy_timeout(kShortBusyTimeoutMs); !r) return std::unexpected(r.error());
  // The namespace is spelled out because inside the class the plain name finds the member
  // function, which takes no arguments and works on conn_.
  tavik::store::checkpoint_truncate(*conn, path, "open");
  if (auto r = conn->busy_timeout(kBusyTimeoutMs); !r) return std::unexpected(r.error());

  std::optional<RebuildReport> rebuilt;
  if (kept_at) {
    // Comes after migrate(), so that the tables exist before rows are copied out of the damaged
    // file.
    SalvageReport salvaged = salvage(*kept_at, *conn);
    std::string tables;
    // The names are joined for the log before the list itself is moved into the report below.
    for (const auto& t : salvaged.damaged_tables) tables += (tables.empty() ? "" : ", ") + t;
    TAVIK_LOG_WARN(kTarget, "docs store: rebuilt after corruption",
                   {"salvaged_rows", std::to_string(salvaged.salvaged_rows)},
                   {"damaged_tables", "[" + tables + "]"}, {"kept_at", kept_at->string()});
    rebuilt = RebuildReport{reason, *kept_at, std::move(salvaged.damaged_tables), salvaged.salvaged_rows};
  }

  // Opened last, when the schema is final. With a connection and a lock of their own, large
  // document reads and writes do not make is_processed wait for the mutex; SQLite still lets only
  // one of the two connections write at a time.
  auto doc_conn = Connection::open(path);
  if (!doc_conn) return std::unexpected(doc_conn.error());
  if (auto r = doc_conn->exec("PRAGMA synchronous=NORMAL"); !r) return std::unexpected(r.error());
  if (auto r = tune(*doc_conn); !r) return std::unexpected(r.error());
  if (auto r = doc_conn->busy_timeout(kBusyTimeoutMs); !r) return std::unexpected(r.error());

  std::shared_ptr<DocsStore> store(
      new DocsStore(path, std::move(*conn), std::move(*doc_conn), std::move(codec)));
  store->rebuilt_ = std::move(rebuilt);
  // A damaged store that was rebuilt counts as existing, so it is reported through rebuilt_ and
  // not as newly created.
  store->created_ = !existed;
  return store;
}

void DocsStore::report_loss(std::string reason, fs::path kept_at) {
  // The first report wins: when open() has already rebuilt the store, its fuller account with the
  // damaged tables and the salvaged rows is kept.
  if (!rebuilt_) rebuilt_ = RebuildReport{std::move(reason), std::move(kept_at), {}, 0};
}

// ---- Chat document snapshots and deltas ------------------------------------

StoreResult<std::uint64_t> DocsStore::save(
    std::string_view doc_id, std::string_view bytes,
    std::optional<std::pair<std::int64_t, std::uint32_t>> cursor_epoch) {
  // Held until the new base is registered, because both appends take the same lock before they
  // look up the base. No append can slip in between the commit and the change of generation and
  // attach itself to the wrong snapshot.
  std::lock_guard conn_lock(doc_conn_mutex_);
  // More than a time: each delta copies this stamp as base_saved_at, and loads use it to tell
  // which snapshot a delta was written for.
  const std::int64_t saved_at = now_ms();
  auto txn = noted(Transaction::begin(doc_conn_));
  if (!txn) return std::unexpected(txn.error());
  {
    // Without a cursor the update leaves the stored cursor, epoch and verified flag as they are,
    // and a new row gets NULL, NULL and 0. With one, all three are replaced along with the bytes,
    // so a verified cursor always came with its own snapshot write.
    auto upsert = noted(doc_conn_.prepare(
        cursor_epoch
            ? "INSERT INTO snapshots (doc_id, bytes, saved_at, cursor, epoch, cursor_verified) "
              "VALUES (?1, ?2, ?3, ?4, ?5, 1) ON CONFLICT(doc_id) DO UPDATE SET bytes = excluded.bytes, "
              "saved_at = excluded.saved_at, cursor = excluded.cursor, epoch = excluded.epoch, "
              "cursor_verified = 1"
            : "INSERT INTO snapshots (doc_id, bytes, saved_at) VALUES (?1, ?2, ?3) "
              "ON CONFLICT(doc_id) DO UPDATE SET bytes = excluded.bytes, saved_at = excluded.saved_at"));
    if (!upsert) return std::unexpected(upsert.error());
    // The bytes are bound in place below, so the caller's buffer must stay unchanged until the
    // statement has run.
    TAVIK_TRY(upsert->bind_text(1, doc_id));
    // A long chat's snapshot takes tens of megabytes: not copied once more.
    TAVIK_TRY(upsert->bind_blob_in_place(2, bytes));
    TAVIK_TRY(upsert->bind(3, saved_at));
    if (cursor_epoch) {
      TAVIK_TRY(upsert->bind(4, cursor_epoch->first));
      TAVIK_TRY(upsert->bind(5, static_cast<std::int64_t>(cursor_epoch->second)));
    }
    if (auto r = noted(upsert->execute()); !r) return std::unexpected(r.error());
  }
  // Deltas of both kinds build on the snapshot just replaced. Removing them in the same
  // transaction means a crash leaves either the old snapshot with its deltas or the new one with
  // none.
  for (const char* sql :
       {"DELETE FROM snapshot_deltas WHERE doc_id = ?1", "DELETE FROM row_deltas WHERE doc_id = ?1"}) {
    auto del = noted(doc_conn_.prepare_cached(sql));
    if (!del) return std::unexpected(del.error());
    TAVIK_TRY(del->bind_text(1, doc_id));
    if (auto r = noted(del->execute()); !r) return std::unexpected(r.error());
  }
  // The maps are touched only after this point. If the commit fails, the old generation stays
  // valid and still matches what is on disk.
  if (auto r = noted(txn->commit()); !r) return std::unexpected(r.error());

  {
    // An entry not yet adopted describes the snapshot that was just overwritten.
    std::lock_guard lock(loaded_bases_mutex_);
    if (auto it = loaded_bases_.find(doc_id); it != loaded_bases_.end()) loaded_bases_.erase(it);
  }
  // One counter serves all documents, so a generation is not reused after a document is deleted
  // and saved again. It tells two bases apart even when both were saved in the same millisecond
  // and share a stamp.
  const std::uint64_t generation = next_base_.fetch_add(1);
  {
    std::lock_guard lock(bases_mutex_);
    // Its deltas went with the old base, in the same transaction.
    bases_.insert_or_assign(std::string(doc_id), Base{generation, saved_at, 1});
  }
  return generation;
}

// Drops the new generation, so this caller cannot append to the snapshot. Holders of an earlier
// generation are refused from now on all the same.
StoreResult<void> DocsStore::save_snapshot(std::string_view doc_id, std::string_view bytes) {
  auto r = save(doc_id, bytes, std::nullopt);
  if (!r) return std::unexpected(r.error());
  return {};
}

StoreResult<std::uint64_t> DocsStore::save_base_snapshot(std::string_view doc_id, std::string_view bytes,
                                                         std::int64_t cursor, std::uint32_t epoch) {
  // Passing the pair also marks the cursor as verified.
  return save(doc_id, bytes, std::pair{cursor, epoch});
}

// For a base without a cursor of its own: one already stored for the document stays.
StoreResult<std::uint64_t> DocsStore::save_snapshot_base(std::string_view doc_id, std::string_view bytes) {
  return save(doc_id, bytes, std::nullopt);
}

// Nothing here opens them again. Appends that start afterwards return false without touching the
// database, while one already past its check still finishes. Full saves go on working.
void DocsStore::close_deltas() {
  deltas_closed_.store(true, std::memory_order_release);
}
bool DocsStore::deltas_closed() const {
  return deltas_closed_.load(std::memory_order_acquire);
}

// Hands out a copy, so no caller keeps bases_mutex_ during database work. A generation that does
// not match means the snapshot was replaced or deleted since the caller got its number.
std::optional<DocsStore::Base> DocsStore::current_base(std::string_view doc_id, std::uint64_t generation) {
  std::lock_guard lock(bases_mutex_);
  auto it = bases_.find(doc_id);
  if (it == bases_.end() || it->second.generation != generation) return std::nullopt;
  return it->second;
}

StoreResult<bool> DocsStore::append_snapshot_delta(std::string_view doc_id, std::uint64_t generation,
                                                   std::string_view bytes, std::int64_t cursor) {
  // False means that nothing was written and that retrying with the same generation will not help:
  // deltas are closed, the base has been superseded, or the snapshot is gone. Failures of the
  // database come back as errors.
  if (deltas_closed()) return false;
  std::lock_guard conn_lock(doc_conn_mutex_);
  const auto base = current_base(doc_id, generation);
  if (!base) return false;
  // The sequence counts within one document and one base, so that a later
  // base starts again at 1 while deltas of an older base keep theirs. Each
  // append takes the previous one's seq plus one, so the newest delta of
  // the base holds the largest seq. Every delta of the document is written
  // here, under the connection's lock, so the next seq is kept with the
  // base once known: the index is read for it once per base found on disk,
  // never once per delta.
  const bool known = base->next_seq > 0;
  // A base just saved starts with next_seq 1 and uses the plain statement at once. One registered
  // by a load has none yet: with three deltas on disk the first append computes 3 + 1 = 4 in SQL,
  // reads the 4 back and stores 5, and the next append binds that 5.
  auto insert = noted(doc_conn_.prepare_cached(known ? kAppendSnapshotDelta : kNextSnapshotDelta));
  if (!insert) return std::unexpected(insert.error());
  TAVIK_TRY(insert->bind_text(1, doc_id));
  TAVIK_TRY(insert->bind_blob(2, bytes));
  TAVIK_TRY(insert->bind(3, cursor));
  TAVIK_TRY(insert->bind(4, base->saved_at));
  if (known) TAVIK_TRY(insert->bind(5, base->next_seq));
  auto added = noted(insert->execute());
  if (!added) return std::unexpected(added.error());
  // delete_snapshot works on the other connection under the other lock, so the snapshot can vanish
  // after current_base found it. The statement's own EXISTS then inserts nothing.
  if (*added == 0) return false;
  std::int64_t seq = base->next_seq;
  if (!known) {
    // ordinal is the table's INTEGER PRIMARY KEY and thus the rowid, so last_insert_rowid() finds
    // the row just written. doc_conn_mutex_ keeps another insert on this connection from changing
    // it first.
    auto read = noted(doc_conn_.prepare_cached("SELECT seq FROM snapshot_deltas WHERE ordinal = ?1"));
    // The delta is written either way: failing to learn its seq only means
    // the next append reads the index again.
    if (!read || !read->bind(1, doc_conn_.last_insert_rowid())) return true;
    auto row = noted(read->step());
    if (!row || !*row) return true;
    seq = read->column_int64(0);
  }
  std::lock_guard lock(bases_mutex_);
  // Looked up afresh, since bases_mutex_ was free during the insert and delete_snapshot may have
  // removed the entry.
  if (auto it = bases_.find(doc_id); it != bases_.end() && it->second.generation == generation)
    it->second.next_seq = seq + 1;
  return true;
}

// The outcome of replaying deltas over a snapshot. The other fields mean something only when bytes
// is set, and then at least one delta was applied.
struct DocsStore::Merged {
  std::optional<std::string> bytes;  // nothing: use the snapshot alone
  // Deltas taken, counted from the front of the list, so deltas[applied - 1] is the newest one in
  // the result.
  std::size_t applied = 0;
  bool all = false;
  VersionVector version;
};

DocsStore::Merged DocsStore::merge(std::string_view doc_id, const std::string& snapshot,
                                   const std::vector<DeltaRow>& deltas) {
  // Each early return leaves bytes unset, which tells the load to fall back to the stored
  // snapshot. A broken delta thus costs the changes from that delta on, never the document.
  Merged out;
  auto doc = codec_->new_doc();
  if (auto r = doc->import(snapshot); !r) {
    TAVIK_LOG_WARN(kTarget, "snapshot base did not decode for its deltas; loading it alone",
                   {"doc", std::string(doc_id)}, {"error", r.error()});
    return out;
  }
  std::map<std::int64_t, std::int64_t> expected;  // base_saved_at -> next seq
  std::size_t applied = 0;
  for (const auto& d : deltas) {
    // A stamp not met before expects seq 1. Rows (100, 1), (100, 2), (200, 1) all pass, as each
    // stamp counts on its own.
    auto [it, _] = expected.try_emplace(d.base_saved_at, 1);
    // A gap or a repeat ends the replay for all stamps, not just this one: seqs 1, 2, 4, 5 of one
    // base apply two deltas, since 4 may build on the missing 3.
    if (d.seq != it->second) break;
    auto r = doc->import(d.bytes);
    if (!r) {
      TAVIK_LOG_WARN(kTarget, "a snapshot delta did not decode", {"doc", std::string(doc_id)},
                     {"error", r.error()});
      break;
    }
    // The bytes were readable, but they need changes the document lacks, so the delta does not
    // count as applied.
    if (r->pending) break;
    ++it->second;
    ++applied;
  }
  if (applied == 0) return out;
  if (applied < deltas.size()) {
    // The stopped delta may have left part of itself in the document;
    // replay only the clean prefix into a fresh one.
    doc = codec_->new_doc();
    (void)doc->import(snapshot);
    // The same bytes were imported in the same order without error just above, so the results are
    // not looked at again.
    for (std::size_t i = 0; i < applied; ++i) (void)doc->import(deltas[i].bytes);
  }
  auto exported = doc->export_snapshot();
  if (!exported) {
    TAVIK_LOG_WARN(kTarget, "merged snapshot did not export; loading the base", {"doc", std::string(doc_id)},
                   {"error", exported.error()});
    return out;
  }
  out.bytes = std::move(*exported);
  out.applied = applied;
  // False when a delta was left out; the caller then must not let new deltas be appended behind
  // it.
  out.all = applied == deltas.size();
  out.version = doc->version();
  return out;
}

void DocsStore::record_loaded_base(std::string_view doc_id, std::int64_t saved_at, LoadedBase loaded) {
  // Both locks are held here, bases_mutex_ first. The other methods take them one after the other
  // and never nested, so no opposite order can deadlock; keep it that way when adding code.
  std::lock_guard lock(bases_mutex_);
  // A base already known stays, whether from a save or an earlier load. Giving it a new generation
  // would refuse the appends of whoever holds the current one. This also covers a save that came
  // between the load's read and this call.
  if (bases_.contains(doc_id)) return;
  const std::uint64_t generation = next_base_.fetch_add(1);
  // The next seq stays unset, so the first append works it out from the rows on disk.
  bases_.emplace(std::string(doc_id), Base{generation, saved_at});
  loaded.generation = generation;
  std::lock_guard loaded_lock(loaded_bases_mutex_);
  loaded_bases_.insert_or_assign(std::string(doc_id), std::move(loaded));
}

StoreResult<std::optional<SnapshotWithCursor>> DocsStore::load_snapshot_with_cursor(std::string_view doc_id) {
  std::string bytes;
  std::int64_t cursor = 0;
  std::uint32_t epoch = 0;
  std::int64_t saved_at = 0;
  bool verified = false;
  std::vector<DeltaRow> deltas;
  {
    std::lock_guard conn_lock(doc_conn_mutex_);
    // Snapshot and deltas are read in one transaction, so both show the same moment even if
    // delete_snapshot commits on the other connection meanwhile. Lock and transaction end before
    // the merge, which can take long and needs only the copied bytes.
    auto txn = noted(Transaction::begin(doc_conn_));
    if (!txn) return std::unexpected(txn.error());
    {
      // The row first, then its bytes read on their own (the table is
      // strict: they are a blob): a long chat's snapshot of tens of
      // megabytes goes straight into `bytes`, where a column read would
      // gather it in SQLite's buffer and copy it. Whether the cursor is
      // verified comes with the row, in the same read.
      auto snap = noted(doc_conn_.prepare_cached(
          "SELECT rowid, cursor, epoch, saved_at, cursor_verified FROM snapshots WHERE doc_id = ?1"));
      if (!snap) return std::unexpected(snap.error());
      TAVIK_TRY(snap->bind_text(1, doc_id));
      auto row = noted(snap->step());
      if (!row) return std::unexpected(row.error());
      // No such document is a normal answer, not an error.
      if (!*row) return std::optional<SnapshotWithCursor>();
      // The rowid is used only within this transaction. The table has no INTEGER PRIMARY KEY, so a
      // later VACUUM may number its rows anew.
      const std::int64_t rowid = snap->column_int64(0);
      // Rows saved without a cursor hold NULL, which reads as 0; the verified flag tells such a 0
      // from a real one.
      cursor = snap->column_optional_int64(1).value_or(0);
      epoch = static_cast<std::uint32_t>(snap->column_optional_int64(2).value_or(0));
      saved_at = snap->column_int64(3);
      verified = snap->column_int64(4) != 0;
      auto read = noted(doc_conn_.read_blob("snapshots", "bytes", rowid));
      if (!read) return std::unexpected(read.error());
      bytes = std::move(*read);
    }
    {
      // Takes deltas of every stamp in the order they were written; merge() sorts out which of
      // them follow on.
      auto scan =
          noted(doc_conn_.prepare_cached("SELECT bytes, cursor, base_saved_at, seq FROM snapshot_deltas "
                                         "WHERE doc_id = ?1 ORDER BY ordinal"));
      if (!scan) return std::unexpected(scan.error());
      TAVIK_TRY(scan->bind_text(1, doc_id));
      for (;;) {
        auto row = noted(scan->step());
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        deltas.push_back(DeltaRow{scan->column_blob(0), scan->column_int64(1), scan->column_int64(2),
                                  scan->column_int64(3)});
      }
    }
    if (auto r = noted(txn->commit()); !r) return std::unexpected(r.error());
  }

  if (deltas.empty()) {
    // A header that cannot be read only means no base is recorded and so no delta can be appended
    // after this load. The bytes are returned as they are, for the caller to judge.
    if (auto version = codec_->snapshot_end_version(bytes)) {
      record_loaded_base(
          doc_id, saved_at,
          LoadedBase{std::move(*version), 0, 0, 0, static_cast<std::uint64_t>(bytes.size()), epoch});
    }
    return SnapshotWithCursor{std::move(bytes), cursor, epoch, verified};
  }

  Merged merged = merge(doc_id, bytes, deltas);
  // No delta could be used, so the cursor must be the snapshot's own: a delta's cursor would claim
  // changes that the returned bytes lack.
  if (!merged.bytes) return SnapshotWithCursor{std::move(bytes), cursor, epoch, verified};
  bool same_base = true;
  std::uint64_t delta_bytes = 0;
  for (const auto& d : deltas) {
    same_base = same_base && d.base_saved_at == saved_at;
    delta_bytes += d.bytes.size();
  }
  // A base is recorded only when every delta is in the result and belongs to this very snapshot.
  // Were appending allowed behind a delta that stopped the replay, the next load would stop at the
  // same place and lose the new delta too.
  if (merged.all && same_base) {
    record_loaded_base(doc_id, saved_at,
                       LoadedBase{merged.version, 0, deltas.size(), delta_bytes,
                                  static_cast<std::uint64_t>(bytes.size()), epoch});
  }
  const DeltaRow& last = deltas[merged.applied - 1];
  // The cursor has to match the merged state. With a snapshot stamped 100 at cursor 40, a last
  // applied delta stamped 100 at cursor 47 gives 47; had that delta been stamped 90, its cursor
  // would belong to another base and 40 stays. The index is valid because bytes is only set when
  // applied is at least 1.
  const std::int64_t merged_cursor = last.base_saved_at == saved_at ? last.cursor : cursor;
  return SnapshotWithCursor{std::move(*merged.bytes), merged_cursor, epoch, verified};
}

// Hands over what the last load learned, once: the entry is removed, so a second call finds
// nothing. The generation in it is what a caller needs for append_snapshot_delta without saving
// the whole document first.
std::optional<LoadedBase> DocsStore::adopt_loaded_base(std::string_view doc_id) {
  std::optional<LoadedBase> loaded;
  {
    std::lock_guard lock(loaded_bases_mutex_);
    auto it = loaded_bases_.find(doc_id);
    if (it == loaded_bases_.end()) return std::nullopt;
    loaded = std::move(it->second);
    loaded_bases_.erase(it);
  }
  std::lock_guard lock(bases_mutex_);
  auto it = bases_.find(doc_id);
  // A save or a delete since the load has made the entry stale, and it is dropped.
  if (it == bases_.end() || it->second.generation != loaded->generation) return std::nullopt;
  return loaded;
}

StoreResult<DeltaStats> DocsStore::snapshot_delta_stats(std::string_view doc_id) {
  std::lock_guard conn_lock(doc_conn_mutex_);
  // Counts every stored delta, including those a load would stop before or skip. For a BLOB
  // length() gives bytes, and COALESCE turns the NULL sum of no rows into 0.
  auto stmt = noted(doc_conn_.prepare(
      "SELECT count(*), COALESCE(sum(length(bytes)), 0) FROM snapshot_deltas WHERE doc_id = ?1"));
  if (!stmt) return std::unexpected(stmt.error());
  TAVIK_TRY(stmt->bind_text(1, doc_id));
  auto row = noted(stmt->step());
  if (!row) return std::unexpected(row.error());
  if (!*row) return DeltaStats{};
  return DeltaStats{stmt->column_int64(0), stmt->column_int64(1)};
}

StoreResult<bool> DocsStore::snapshot_cursor_verified(std::string_view doc_id) {
  std::lock_guard conn_lock(doc_conn_mutex_);
  auto stmt = noted(doc_conn_.prepare("SELECT cursor_verified FROM snapshots WHERE doc_id = ?1"));
  if (!stmt) return std::unexpected(stmt.error());
  TAVIK_TRY(stmt->bind_text(1, doc_id));
  auto row = noted(stmt->step());
  if (!row) return std::unexpected(row.error());
  // A missing document answers false, just like one whose cursor is not verified.
  return *row && stmt->column_int64(0) != 0;
}

StoreResult<std::vector<std::string>> DocsStore::document_ids() {
  std::lock_guard conn_lock(doc_conn_mutex_);
  // Saving a document again updates its row in place and keeps its rowid, so it does not move in
  // this order.
  auto stmt = noted(doc_conn_.prepare("SELECT doc_id FROM snapshots ORDER BY rowid"));
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<std::string> ids;
  for (;;) {
    auto row = noted(stmt->step());
    if (!row) return std::unexpected(row.error());
    if (!*row) return ids;
    ids.push_back(stmt->column_text(0));
  }
}

StoreResult<void> DocsStore::delete_snapshot(std::string_view doc_id) {
  // Works on conn_, so it does not wait for a document read or write holding doc_conn_mutex_. That
  // is why appends check in the database itself that the snapshot still exists, and do not trust
  // the map alone.
  std::lock_guard conn_lock(conn_mutex_);
  auto txn = noted(Transaction::begin(conn_));
  if (!txn) return std::unexpected(txn.error());
  for (const char* sql :
       {"DELETE FROM snapshots WHERE doc_id = ?1", "DELETE FROM snapshot_deltas WHERE doc_id = ?1",
        "DELETE FROM row_deltas WHERE doc_id = ?1"}) {
    auto del = noted(conn_.prepare(sql));
    if (!del) return std::unexpected(del.error());
    TAVIK_TRY(del->bind_text(1, doc_id));
    if (auto r = noted(del->execute()); !r) return std::unexpected(r.error());
  }
  if (auto r = noted(txn->commit()); !r) return std::unexpected(r.error());
  {
    // With the entry gone, a generation still held for the document is refused by current_base,
    // until a save or load registers a new base.
    std::lock_guard lock(bases_mutex_);
    if (auto it = bases_.find(doc_id); it != bases_.end()) bases_.erase(it);
  }
  std::lock_guard lock(loaded_bases_mutex_);
  if (auto it = loaded_bases_.find(doc_id); it != loaded_bases_.end()) loaded_bases_.erase(it);
  return {};
}

// ---- Registry and processed commands ---------------------------------------

StoreResult<std::optional<std::string>> DocsStore::load_snapshot(std::string_view doc_id) {
  // Goes through the full load, so it has the same side effect: it may register a base for the
  // document, and with it a LoadedBase to adopt.
  auto loaded = load_snapshot_with_cursor(doc_id);
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded) return std::optional<std::string>();
  return std::optional<std::string>(std::move((*loaded)->bytes));
}

StoreResult<bool> DocsStore::append_row_delta(std::string_view doc_id, std::uint64_t generation,
                                              std::string_view bytes) {
  if (deltas_closed()) return false;
  std::lock_guard conn_lock(doc_conn_mutex_);
  const auto base = current_base(doc_id, generation);
  if (!base) return false;
  const std::int64_t base_saved_at = base->saved_at;
  // Immediate takes the write lock before the stamp is read, so no other connection can replace or
  // delete the snapshot between the check and the insert. A transaction that began by reading
  // would have to upgrade its lock later, which SQLite can refuse at once without waiting.
  auto txn = noted(Transaction::begin(doc_conn_, Transaction::Behavior::Immediate));
  if (!txn) return std::unexpected(txn.error());
  {
    // From the index alone: the row would be read up to the stamp, across
    // the whole snapshot before it.
    auto snap = noted(
        doc_conn_.prepare_cached("SELECT saved_at FROM snapshots INDEXED BY snapshots_stamp WHERE doc_id = ?1"));
    // INDEXED BY makes the statement fail to prepare when the index is absent, so this depends on
    // migration 14.
    if (!snap) return std::unexpected(snap.error());
    TAVIK_TRY(snap->bind_text(1, doc_id));
    auto row = noted(snap->step());
    if (!row) return std::unexpected(row.error());
    // The snapshot was deleted or replaced since the base was registered. Leaving here commits
    // nothing, and the delta is not stored.
    if (!*row || snap->column_int64(0) != base_saved_at) return false;
  }
  {
    // The seq is worked out in SQL on each call; next_seq of the base is used for snapshot deltas
    // only.
    auto insert = doc_conn_.prepare_cached(kNextRowDelta);
    if (!insert) return std::unexpected(insert.error());
    TAVIK_TRY(insert->bind_text(1, doc_id));
    TAVIK_TRY(insert->bind_blob(2, bytes));
    TAVIK_TRY(insert->bind(3, base_saved_at));
    if (auto r = insert->execute(); !r) return std::unexpected(r.error());
  }
  if (auto r = txn->commit(); !r) return std::unexpected(r.error());
  return true;
}

StoreResult<std::optional<RowDeltas>> DocsStore::load_row_deltas(std::string_view doc_id) {
  RowDeltas out;
  std::vector<std::pair<std::int64_t, std::string>> rows;
  std::int64_t saved_at = 0;
  {
    std::lock_guard conn_lock(doc_conn_mutex_);
    // One transaction for both reads: the stamp read with the snapshot selects the deltas, so the
    // two have to come from the same moment.
    auto txn = noted(Transaction::begin(doc_conn_));
    if (!txn) return std::unexpected(txn.error());
    {
      auto snap = noted(doc_conn_.prepare("SELECT bytes, saved_at FROM snapshots WHERE doc_id = ?1"));
      if (!snap) return std::unexpected(snap.error());
      TAVIK_TRY(snap->bind_text(1, doc_id));
      auto row = noted(snap->step());
      if (!row) return std::unexpected(row.error());
      if (!*row) return std::optional<RowDeltas>();
      out.snapshot = snap->column_blob(0);
      saved_at = snap->column_int64(1);
    }
    {
      // Unlike the chat load, this takes only deltas written for the stored snapshot; rows with
      // another stamp are not returned at all.
      auto scan = doc_conn_.prepare(
          "SELECT seq, bytes FROM row_deltas WHERE doc_id = ?1 AND base_saved_at = ?2 ORDER BY ordinal");
      if (!scan) return std::unexpected(scan.error());
      TAVIK_TRY(scan->bind_text(1, doc_id));
      TAVIK_TRY(scan->bind(2, saved_at));
      for (;;) {
        auto row = scan->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        rows.emplace_back(scan->column_int64(0), scan->column_blob(1));
      }
    }
    if (auto r = txn->commit(); !r) return std::unexpected(r.error());
  }
  for (auto& [seq, bytes] : rows) {
    // Accepts seqs that run 1, 2, 3 without a gap. For 1, 2, 4, 5 the first two go in sequence and
    // 4 and 5 are set aside. Once one is set aside all later rows follow it, even if their number
    // would fit.
    if (out.set_aside.empty() && seq == static_cast<std::int64_t>(out.in_sequence.size()) + 1) {
      out.in_sequence.push_back(std::move(bytes));
    } else {
      out.set_aside.push_back(std::move(bytes));
    }
  }
  // With rows set aside no generation is given out, so the caller cannot append behind a gap and
  // has to save a new snapshot first.
  if (out.set_aside.empty()) {
    // Appends check the stored snapshot's stamp against the base's in their
    // own transaction, so a snapshot replaced since this read refuses them.
    std::lock_guard lock(bases_mutex_);
    // An existing base keeps its generation, so those already holding it can go on appending. The
    // 0 is only a placeholder, replaced below when the entry is new.
    auto [it, fresh] = bases_.try_emplace(std::string(doc_id), Base{0, saved_at});
    if (fresh) it->second.generation = next_base_.fetch_add(1);
    // A base with another stamp belongs to a snapshot saved after this read. Its generation is
    // withheld, as the caller's copy is older.
    if (it->second.saved_at == saved_at) out.generation = it->second.generation;
  }
  return std::optional<RowDeltas>(std::move(out));
}

StoreResult<bool> DocsStore::is_processed(std::string_view command_id) {
  std::lock_guard conn_lock(conn_mutex_);
  auto stmt = noted(conn_.prepare("SELECT 1 FROM processed_commands WHERE command_id = ?1"));
  if (!stmt) return std::unexpected(stmt.error());
  TAVIK_TRY(stmt->bind_text(1, command_id));
  auto row = noted(stmt->step());
  if (!row) return std::unexpected(row.error());
  // The query selects a constant, so whether a row came back is the whole answer.
  return *row;
}

StoreResult<void> DocsStore::mark_processed(std::string_view command_id) {
  std::lock_guard conn_lock(conn_mutex_);
  // Marking a command twice succeeds and keeps the time of the first mark.
  auto stmt = noted(
      conn_.prepare("INSERT OR IGNORE INTO processed_commands (command_id, processed_at) VALUES (?1, ?2)"));
  if (!stmt) return std::unexpected(stmt.error());
  TAVIK_TRY(stmt->bind_text(1, command_id));
  TAVIK_TRY(stmt->bind(2, now_ms()));
  if (auto r = noted(stmt->execute()); !r) return std::unexpected(r.error());
  return {};
}

// ---- Maintenance -----------------------------------------------------------

void checkpoint_truncate(Connection& conn, const fs::path& store_path, std::string_view reason) {
  // The log's size is needed for the messages, and to stay quiet when there was no log. SQLite
  // names the log by adding "-wal" to the store's file name, so the replaced extension fits only a
  // store file ending in ".sqlite3".
  fs::path wal = store_path;
  wal.replace_extension("sqlite3-wal");
  std::error_code ec;
  std::uintmax_t before = fs::file_size(wal, ec);
  if (ec) before = 0;

  auto run = [&]() -> sqlite::SqliteResult<std::pair<std::int64_t, std::int64_t>> {
    auto stmt = conn.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
    if (!stmt) return std::unexpected(stmt.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::pair<std::int64_t, std::int64_t>{0, 0};
    return std::pair{stmt->column_int64(0), stmt->column_int64(1)};
  };
  auto result = run();
  if (!result) {
    TAVIK_LOG_WARN(kTarget, "docs store: WAL checkpoint failed", {"reason", std::string(reason)},
                   {"err", result.error().display()});
    return;
  }
  auto [busy, frames] = *result;
  // Not a failure: another connection kept the checkpoint from finishing. The frames stay in the
  // log, where readers still find them, and a later checkpoint can move them.
  if (busy != 0) {
    TAVIK_LOG_WARN(kTarget, "docs store: WAL checkpoint busy (another connection is active); left for later",
                   {"reason", std::string(reason)}, {"frames", std::to_string(frames)},
                   {"wal_bytes", std::to_string(before)});
    return;
  }
  if (before == 0) return;
  std::uintmax_t after = fs::file_size(wal, ec);
  if (ec) after = 0;
  TAVIK_LOG_INFO(kTarget, "docs store: WAL checkpointed and truncated", {"reason", std::string(reason)},
                 {"frames", std::to_string(frames)}, {"wal_bytes_before", std::to_string(before)},
                 {"wal_bytes_after", std::to_string(after)});
}

// True only when the whole log was moved and truncated. Busy and failed both give false, and only
// the failure is logged.
bool DocsStore::checkpoint_truncate() {
  std::lock_guard conn_lock(conn_mutex_);
  auto busy = pragma_int(conn_, "wal_checkpoint(TRUNCATE)");
  if (!busy) {
    TAVIK_LOG_WARN(kTarget, "docs store: wal_checkpoint(TRUNCATE) failed", {"err", busy.error().display()});
    return false;
  }
  return *busy == 0;
}

// Both bounds must be met: a quarter of the pages free, and at least 32 MiB of them. With
// 4096-byte pages and 32768 pages, 8192 free ones reach both exactly (8192 * 4 = 32768, 8192 *
// 4096 = 33554432) and answer true, while 8191 answer false. In a file of 40000 pages, 8192 free
// ones miss the quarter.
bool should_vacuum(std::int64_t page_size, std::int64_t page_count, std::int64_t freelist_count) {
  constexpr std::int64_t kMinFreeBytes = 33'554'432;
  return freelist_count * 4 >= page_count && freelist_count * page_size >= kMinFreeBytes;
}

void DocsStore::reclaim_free_space() {
  std::lock_guard conn_lock(conn_mutex_);
  auto file = conn_.filename("main");
  if (!file) return;
  const fs::path store_path(*file);
  // conn_mutex_ is held throughout, so every wait here also holds up processed commands and
  // deletes. The short timeout gives up quickly when the other connection is busy.
  if (auto r = conn_.busy_timeout(kShortBusyTimeoutMs); !r) {
    TAVIK_LOG_WARN(kTarget, "docs store: reclaim skipped", {"err", r.error().display()});
    return;
  }

  // A lambda, so that each early return still passes the line that restores the long timeout.
  auto decide_and_vacuum = [&]() -> sqlite::SqliteResult<void> {
    tavik::store::checkpoint_truncate(conn_, store_path, "open");
    auto page_size = pragma_int(conn_, "page_size");
    if (!page_size) return std::unexpected(page_size.error());
    auto page_count = pragma_int(conn_, "page_count");
    if (!page_count) return std::unexpected(page_count.error());
    auto freelist = pragma_int(conn_, "freelist_count");
    if (!freelist) return std::unexpected(freelist.error());
    if (!should_vacuum(*page_size, *page_count, *freelist)) return {};
    const auto started = std::chrono::steady_clock::now();
    // Rebuilds the whole file, so it takes time and temporary space in proportion to the data that
    // remains. It cannot run inside a transaction, and conn_mutex_ keeps others from having one
    // open on conn_.
    if (auto r = conn_.exec("VACUUM"); !r) return r;
    auto after = pragma_int(conn_, "page_count");
    if (!after) return std::unexpected(after.error());
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
            .count();
    TAVIK_LOG_INFO(kTarget, "docs store: reclaimed free pages with VACUUM",
                   {"bytes_before", std::to_string(*page_count * *page_size)},
                   {"bytes_after", std::to_string(*after * *page_size)},
                   {"free_bytes", std::to_string(*freelist * *page_size)},
                   {"elapsed_ms", std::to_string(elapsed)});
    // In WAL mode the rebuilt pages go through the log first; the main file shrinks only when a
    // checkpoint moves them over.
    tavik::store::checkpoint_truncate(conn_, store_path, "vacuum");
    return {};
  };
  // Skipping costs nothing but disk space: the free pages stay in the file, for SQLite to reuse or
  // a later call to reclaim.
  if (auto r = decide_and_vacuum(); !r) {
    TAVIK_LOG_WARN(kTarget, "docs store: VACUUM skipped", {"err", r.error().display()});
  }
  if (auto r = conn_.busy_timeout(kBusyTimeoutMs); !r) {
    TAVIK_LOG_WARN(kTarget, "docs store: busy timeout not restored after reclaim",
                   {"err", r.error().display()});
  }
}

}  // namespace tavik::store
