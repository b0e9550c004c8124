/*
 * Saves each fetched page in one transaction and reads a query's list back by joining its members
 * to their items. Queries, ordered member URLs and item JSON sit in three tables tied by account
 * and key columns, not foreign keys, so pruning cascades by hand inside the same write. Timestamps
 * decide conflicts: a page older than what is cached replaces neither the list nor newer items.
 * Both public calls hold one mutex throughout, and the first to need the connection opens it.
 */
#include "store/change_request_store.hpp"

#include <mutex>
#include <system_error>

#include "base/file.hpp"
#include "base/result.hpp"
#include "base/time.hpp"

namespace tavik::store {
namespace {

namespace fs = std::filesystem;
using sqlite::Connection;
using sqlite::SqliteResult;

// Raise this with any change to kSchema: CREATE TABLE IF NOT EXISTS leaves an existing table in
// its old shape, and only a version mismatch makes the open drop it first.
constexpr int kSchemaVersion = 3;
constexpr int kBusyTimeoutMs = 2000;
// Exceeds a signed 32-bit integer (2,147,483,647), hence the 64-bit type.
constexpr std::int64_t kMaxQueryAgeMs = 2'592'000'000;  // 30 days
constexpr int kMaxQueries = 200;

// Has to name each table kSchema creates, or an old shape would survive a version change. The
// index needs no line, since SQLite drops it with its table.
constexpr std::string_view kDropAll =
    "DROP TABLE IF EXISTS change_request_pages;"
    "DROP TABLE IF EXISTS query_results;"
    "DROP TABLE IF EXISTS queries;"
    "DROP TABLE IF EXISTS pull_requests;";

// The index serves the last step of prune, which looks members up by account and URL; the primary
// key of query_results has repository and filter before any URL, so it can't narrow that search by
// URL.
constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS pull_requests (account TEXT NOT NULL, url TEXT NOT NULL, "
    "fetched_at INTEGER NOT NULL, item TEXT NOT NULL, PRIMARY KEY (account, url));"
    "CREATE TABLE IF NOT EXISTS queries (account TEXT NOT NULL, repository TEXT NOT NULL, filter TEXT NOT "
    "NULL, "
    "fetched_at INTEGER NOT NULL, next_cursor TEXT, total_count INTEGER, PRIMARY KEY (account, repository, "
    "filter));"
    "CREATE TABLE IF NOT EXISTS query_results (account TEXT NOT NULL, repository TEXT NOT NULL, "
    "filter TEXT NOT NULL, position INTEGER NOT NULL, url TEXT NOT NULL, "
    "PRIMARY KEY (account, repository, filter, position));"
    "CREATE INDEX IF NOT EXISTS query_results_by_pull_request ON query_results(account, url);";

// Binds all texts first, then all integers, on one running index, so the SQL must number its
// placeholders that way: two texts and one integer are ?1, ?2 and ?3, and with no texts the first
// integer is ?1.
[[nodiscard]] SqliteResult<void> run(Connection& conn, std::string_view sql,
                                     std::initializer_list<std::string_view> texts,
                                     std::initializer_list<std::int64_t> ints = {}) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  int i = 1;
  for (auto t : texts)
    if (auto r = stmt->bind_text(i++, t); !r) return r;
  for (auto n : ints)
    if (auto r = stmt->bind(i++, n); !r) return r;
  if (auto r = stmt->execute(); !r) return std::unexpected(r.error());
  return {};
}

// Expects the caller to have a transaction open: it returns at the first failure with earlier
// statements already executed, and relies on the rollback to undo them.
[[nodiscard]] SqliteResult<void> write_page(Connection& conn, const ChangeRequestPage& page) {
  {
    // The WHERE clause turns the update into a no-op when the stored item is newer, because the
    // same pull request may have arrived through another query. With 2000 stored, a page from 1500
    // leaves the item alone; one from 2000 rewrites it.
    auto upsert = conn.prepare(
        "INSERT INTO pull_requests (account, url, fetched_at, item) VALUES (?1, ?2, ?3, ?4) "
        "ON CONFLICT(account, url) DO UPDATE SET fetched_at = excluded.fetched_at, item = excluded.item "
        "WHERE excluded.fetched_at >= pull_requests.fetched_at");
    if (!upsert) return std::unexpected(upsert.error());
    for (const auto& [url, item] : page.pull_requests) {
      TAVIK_TRY(upsert->bind_text(1, page.account));
      TAVIK_TRY(upsert->bind_text(2, url));
      TAVIK_TRY(upsert->bind(3, page.fetched_at));
      TAVIK_TRY(upsert->bind_text(4, item));
      if (auto r = upsert->execute(); !r) return std::unexpected(r.error());
    }
  }
  bool newer_cached = false;
  {
    // The comparison is strict, so a page fetched in the same millisecond as the cached one still
    // replaces it.
    auto newer = conn.prepare(
        "SELECT 1 FROM queries WHERE account = ?1 AND repository = ?2 AND filter = ?3 AND fetched_at > ?4");
    if (!newer) return std::unexpected(newer.error());
    TAVIK_TRY(newer->bind_text(1, page.account));
    TAVIK_TRY(newer->bind_text(2, page.repository));
    TAVIK_TRY(newer->bind_text(3, page.filter));
    TAVIK_TRY(newer->bind(4, page.fetched_at));
    auto row = newer->step();
    if (!row) return std::unexpected(row.error());
    newer_cached = *row;
  }
  if (!newer_cached) {
    auto query = conn.prepare(
        "INSERT INTO queries (account, repository, filter, fetched_at, next_cursor, total_count) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(account, repository, filter) DO UPDATE SET "
        "fetched_at = excluded.fetched_at, next_cursor = excluded.next_cursor, total_count = "
        "excluded.total_count");
    if (!query) return std::unexpected(query.error());
    TAVIK_TRY(query->bind_text(1, page.account));
    TAVIK_TRY(query->bind_text(2, page.repository));
    TAVIK_TRY(query->bind_text(3, page.filter));
    TAVIK_TRY(query->bind(4, page.fetched_at));
    TAVIK_TRY(query->bind_optional_text(5, page.next_cursor));
    TAVIK_TRY(query->bind_optional(6, page.total_count));
    if (auto r = query->execute(); !r) return std::unexpected(r.error());

    // The old members must go first: positions restart at 0 and would collide with the primary
    // key, and a list shrinking from five to three would otherwise keep positions 3 and 4.
    if (auto r = run(conn, "DELETE FROM query_results WHERE account = ?1 AND repository = ?2 AND filter = ?3",
                     {page.account, page.repository, page.filter});
        !r)
      return r;
    auto member = conn.prepare(
        "INSERT INTO query_results (account, repository, filter, position, url) VALUES (?1, ?2, ?3, ?4, ?5)");
    if (!member) return std::unexpected(member.error());
    std::int64_t position = 0;
    for (const auto& [url, item] : page.pull_requests) {
      TAVIK_TRY(member->bind_text(1, page.account));
      TAVIK_TRY(member->bind_text(2, page.repository));
      TAVIK_TRY(member->bind_text(3, page.filter));
      TAVIK_TRY(member->bind(4, position++));
      TAVIK_TRY(member->bind_text(5, url));
      if (auto r = member->execute(); !r) return std::unexpected(r.error());
    }
  }
  // Runs even when the list was left alone, which also removes items upserted above from an older
  // page that no cached query lists.
  return prune(conn);
}

}  // namespace

std::string ChangeRequestStoreError::display() const {
  if (kind == Kind::Unavailable) return "change-request store is unavailable: " + error.display();
  return error.display();
}

SqliteResult<Connection> open_change_request_db(const fs::path& path) {
  // The cache holds what the person's account can see: its folder and file
  // are the owner's alone before SQLite opens it, so its journal files take
  // the same mode. A failure here shows up as the open's own failure.
  if (path.has_parent_path()) (void)base::create_private_dirs(path.parent_path());
  (void)base::ensure_private_file(path);
  auto conn = Connection::open(path);
  if (!conn) return std::unexpected(conn.error());
  if (auto r = conn->exec("PRAGMA journal_mode=WAL"); !r) return std::unexpected(r.error());
  if (auto r = conn->busy_timeout(kBusyTimeoutMs); !r) return std::unexpected(r.error());
  auto version = conn->prepare("PRAGMA user_version");
  if (!version) return std::unexpected(version.error());
  auto row = version->step();
  if (!row) return std::unexpected(row.error());
  // A new database file reports version 0, so it takes the drop path too, where IF EXISTS makes
  // the drops do nothing.
  const std::int64_t current = *row ? version->column_int64(0) : 0;
  // Releases the statement, still standing on its row, before the drops: SQLite refuses to drop a
  // table while a read is pending on the same connection.
  version = SqliteResult<sqlite::Statement>(sqlite::Statement());
  if (current != kSchemaVersion) {
    if (auto r = conn->exec(kDropAll); !r) return std::unexpected(r.error());
  }
  if (auto r = conn->exec(kSchema); !r) return std::unexpected(r.error());
  // Stamped last, so an open interrupted after the drops leaves the old number and the next open
  // starts over.
  if (auto r = conn->exec("PRAGMA user_version = " + std::to_string(kSchemaVersion)); !r)
    return std::unexpected(r.error());
  return conn;
}

// The order matters: each step deletes what the step before left without a parent. Queries go
// first, then their members, then pull requests without members.
SqliteResult<void> prune(Connection& conn) {
  if (auto r = run(conn, "DELETE FROM queries WHERE fetched_at < ?1", {}, {base::now_ms() - kMaxQueryAgeMs});
      !r)
    return r;
  // The limit counts queries of all accounts together, so a busy account can push out another's
  // older lists.
  if (auto r = run(conn,
                   "DELETE FROM queries WHERE rowid NOT IN "
                   "(SELECT rowid FROM queries ORDER BY fetched_at DESC LIMIT ?1)",
                   {}, {kMaxQueries});
      !r)
    return r;
  if (auto r =
          conn.exec("DELETE FROM query_results WHERE NOT EXISTS (SELECT 1 FROM queries q WHERE q.account = "
                    "query_results.account AND q.repository = query_results.repository AND q.filter = "
                    "query_results.filter)");
      !r)
    return r;
  return conn.exec(
      "DELETE FROM pull_requests WHERE NOT EXISTS (SELECT 1 FROM query_results r WHERE r.account = "
      "pull_requests.account AND r.url = pull_requests.url)");
}

struct ChangeRequestStore::Inner {
  fs::path path;
  std::mutex mutex;  // guards conn
  std::optional<Connection> conn;

  // The open connection, opening it first when needed; caller holds mutex.
  [[nodiscard]] SqliteResult<Connection*> connection() {
    if (!conn) {
      auto opened = open_change_request_db(path);
      if (!opened) return std::unexpected(opened.error());
      // Assigned only after a successful open, so a failure leaves the optional empty and the next
      // call tries again.
      conn = std::move(*opened);
    }
    return &*conn;
  }
};

ChangeRequestStore::ChangeRequestStore(fs::path path) : inner_(std::make_shared<Inner>()) {
  inner_->path = std::move(path);
}

bool ChangeRequestStore::save(const ChangeRequestPage& page) const {
  std::lock_guard lock(inner_->mutex);
  auto conn = inner_->connection();
  if (!conn) return false;
  Connection& c = **conn;
  // Declared after the lock, so on an early return the rollback finishes before another thread can
  // use the connection.
  auto txn = sqlite::Transaction::begin(c);
  if (!txn) return false;
  if (!write_page(c, page)) return false;  // the guard rolls the page back
  return txn->commit().has_value();
}

// An empty optional means the query was never cached or has been pruned; a cached query with no
// pull requests returns a value with empty items. Age isn't checked here: fetched_at is handed out
// for the caller to judge.
ChangeRequestResult<std::optional<CachedQuery>> ChangeRequestStore::load_query(
    std::string_view account, std::string_view repository, std::string_view filter) const {
  std::lock_guard lock(inner_->mutex);
  auto conn = inner_->connection();
  if (!conn)
    return std::unexpected(ChangeRequestStoreError{ChangeRequestStoreError::Kind::Unavailable, conn.error()});
  Connection& c = **conn;
  CachedQuery out;
  {
    // Statement errors from here on convert to Kind::Sqlite through the implicit constructor, so
    // Unavailable is left for a failed open.
    auto query = TAVIK_TRY(c.prepare(
        "SELECT fetched_at, next_cursor, total_count FROM queries WHERE account = ?1 AND repository = ?2 AND "
        "filter = ?3"));
    TAVIK_TRY(query.bind_text(1, account));
    TAVIK_TRY(query.bind_text(2, repository));
    TAVIK_TRY(query.bind_text(3, filter));
    if (!TAVIK_TRY(query.step())) return std::optional<CachedQuery>();
    out.fetched_at = query.column_int64(0);
    out.next_cursor = query.column_optional_text(1);
    out.total_count = query.column_optional_int64(2);
  }
  // Items are shared between queries, so one may be newer than the list's fetched_at: if this list
  // dates from 1000 and another query refreshed the same URL at 2000, the later JSON is returned.
  auto members = TAVIK_TRY(c.prepare(
      "SELECT p.item FROM query_results r JOIN pull_requests p ON p.account = r.account AND p.url = r.url "
      "WHERE r.account = ?1 AND r.repository = ?2 AND r.filter = ?3 ORDER BY r.position"));
  TAVIK_TRY(members.bind_text(1, account));
  TAVIK_TRY(members.bind_text(2, repository));
  TAVIK_TRY(members.bind_text(3, filter));
  while (TAVIK_TRY(members.step())) out.items.push_back(members.column_text(0));
  return std::optional<CachedQuery>(std::move(out));
}

}  // namespace tavik::store
