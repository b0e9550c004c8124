/*
 * Turns SQLite C calls into owned objects and `SqliteError` values. A connection keeps its handle
 * and its statement cache together in one heap object, and the statements it prepares hold raw
 * pointers into that object. A cached statement travels in a loop: taken out of the cache, bound,
 * stepped, then reset, unbound and put back when dropped. Failing result codes pass through
 * `error_of`, which has to run before another call on the same handle can replace the error text.
 * Transactions are plain BEGIN, COMMIT and ROLLBACK run through `exec`, with SQLite's autocommit
 * state deciding whether a rollback is still needed.
 */
#include "store/sqlite.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <deque>

namespace tavik::store::sqlite {

// The header spells the flag values out so that it need not include sqlite3.h; a mismatch with the
// library's own values stops the build here.
static_assert(kReadOnly == SQLITE_OPEN_READONLY);
static_assert(kReadWrite == SQLITE_OPEN_READWRITE);
static_assert(kCreate == SQLITE_OPEN_CREATE);
static_assert(kUri == SQLITE_OPEN_URI);
static_assert(kNoMutex == SQLITE_OPEN_NOMUTEX);

namespace {

// The low byte of a result code is its primary code: 517 (SQLITE_BUSY_SNAPSHOT) & 0xff gives 5,
// SQLITE_BUSY. The handle's message is used only when its last error has the same primary code as
// `rc`; otherwise it may describe another call, and the generic text for `rc` is used.
SqliteError error_of(sqlite3* db, int rc) {
  SqliteError e;
  e.code = rc & 0xff;
  e.extended_code = rc;
  if (db != nullptr && (sqlite3_errcode(db) & 0xff) == e.code) {
    e.extended_code = sqlite3_extended_errcode(db);
    e.message = sqlite3_errmsg(db);
  } else {
    e.message = sqlite3_errstr(rc);
  }
  return e;
}

}  // namespace

// `code` is already masked to the primary code, so extended forms such as SQLITE_CORRUPT_INDEX
// match too.
bool SqliteError::is_corrupt() const {
  return code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
}
// Prepared statements kept for reuse, most recently used first.
struct Statement::Cache {
  struct Entry {
    std::string sql;
    sqlite3_stmt* stmt;
  };
  std::deque<Entry> entries;

  // Takes the entry out rather than lending it, so a statement is never shared by two users. While
  // one is out, a second request for the same SQL finds nothing and compiles another; both may
  // later sit in the cache.
  sqlite3_stmt* take(std::string_view sql) {
    auto it = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.sql == sql; });
    if (it == entries.end()) return nullptr;
    sqlite3_stmt* s = it->stmt;
    entries.erase(it);
    return s;
  }

  // Takes ownership of `stmt`. Order follows the time of return, so with 16 entries held a 17th
  // finalises the one returned longest ago.
  void put(std::string sql, sqlite3_stmt* stmt) {
    entries.push_front(Entry{std::move(sql), stmt});
    while (entries.size() > Connection::kStatementCacheSize) {
      sqlite3_finalize(entries.back().stmt);
      entries.pop_back();
    }
  }

  void clear() {
    for (auto& e : entries) sqlite3_finalize(e.stmt);
    entries.clear();
  }
};

struct Connection::Inner {
  sqlite3* db = nullptr;
  Statement::Cache cache;
  // Cached statements are finalised first, because sqlite3_close_v2 keeps the database open for as
  // long as any statement on it remains.
  ~Inner() {
    cache.clear();
    if (db != nullptr) sqlite3_close_v2(db);
  }
};

// ---- Statement -------------------------------------------------------------

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)),
      db_(std::exchange(other.db_, nullptr)),
      cache_(std::exchange(other.cache_, nullptr)),
      sql_(std::move(other.sql_)) {}

// The statement held so far goes back to its cache or is finalised before the new one is taken
// over. Without the self check, that release would give away the very statement being moved.
Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    stmt_ = std::exchange(other.stmt_, nullptr);
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::exchange(other.cache_, nullptr);
    sql_ = std::move(other.sql_);
  }
  return *this;
}

Statement::~Statement() {
  release();
}

// Clearing the bindings matters before caching: a blob bound in place would otherwise leave a
// pointer to the caller's memory in the kept statement. The reset ends any unfinished run, so an
// idle cached statement holds no read open. A null `stmt_` marks a moved-from or already released
// object, for which this does nothing.
void Statement::release() {
  if (stmt_ == nullptr) return;
  if (cache_ != nullptr) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    cache_->put(std::move(sql_), stmt_);
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
}

// For calls whose only success is SQLITE_OK; `step` sorts its codes itself because SQLITE_ROW and
// SQLITE_DONE are successes there.
SqliteResult<void> Statement::check(int rc) const {
  if (rc == SQLITE_OK) return {};
  return std::unexpected(error_of(db_, rc));
}

SqliteResult<void> Statement::bind(int index, std::int64_t value) {
  return check(sqlite3_bind_int64(stmt_, index, value));
}
SqliteResult<void> Statement::bind(int index, double value) {
  return check(sqlite3_bind_double(stmt_, index, value));
}
// SQLITE_TRANSIENT makes SQLite copy the text during the call, so the view may end right after it.
SqliteResult<void> Statement::bind_text(int index, std::string_view text) {
  return check(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}
SqliteResult<void> Statement::bind_blob(int index, std::span<const std::byte> bytes) {
  // A zero-length blob still binds as a blob, not as NULL.
  static const char kEmpty = 0;
  // An empty span may have a null data pointer, which SQLite would bind as NULL; any non-null
  // address will do, since no byte is read from it.
  const void* data = bytes.empty() ? static_cast<const void*>(&kEmpty) : bytes.data();
  return check(sqlite3_bind_blob64(stmt_, index, data, bytes.size(), SQLITE_TRANSIENT));
}
SqliteResult<void> Statement::bind_blob(int index, std::string_view bytes) {
  return bind_blob(index, std::as_bytes(std::span(bytes.data(), bytes.size())));
}
SqliteResult<void> Statement::bind_blob_in_place(int index, std::string_view bytes) {
  static const char kEmpty = 0;
  const void* data = bytes.empty() ? static_cast<const void*>(&kEmpty) : bytes.data();
  // SQLITE_STATIC makes SQLite keep the pointer itself. `kEmpty` is static so that the empty case
  // also outlives the statement.
  return check(sqlite3_bind_blob64(stmt_, index, data, bytes.size(), SQLITE_STATIC));
}
SqliteResult<void> Statement::bind_null(int index) {
  return check(sqlite3_bind_null(stmt_, index));
}
SqliteResult<void> Statement::bind_optional(int index, std::optional<std::int64_t> value) {
  return value ? bind(index, *value) : bind_null(index);
}
SqliteResult<void> Statement::bind_optional_text(int index, const std::optional<std::string>& text) {
  return text ? bind_text(index, *text) : bind_null(index);
}
// Each alternative binds as its own storage class, so a value read by `column_value` keeps its
// class when bound here: text and blob stay distinct although both hold a std::string.
SqliteResult<void> Statement::bind_value(int index, const Value& value) {
  struct Binder {
    Statement& s;
    int i;
    SqliteResult<void> operator()(std::monostate) { return s.bind_null(i); }
    SqliteResult<void> operator()(std::int64_t v) { return s.bind(i, v); }
    SqliteResult<void> operator()(double v) { return s.bind(i, v); }
    SqliteResult<void> operator()(const std::string& v) { return s.bind_text(i, v); }
    SqliteResult<void> operator()(const Blob& v) { return s.bind_blob(i, std::string_view(v.bytes)); }
  };
  return std::visit(Binder{*this, index}, value);
}
int Statement::parameter_count() const {
  return sqlite3_bind_parameter_count(stmt_);
}

SqliteResult<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(error_of(db_, rc));
}

SqliteResult<std::int64_t> Statement::execute() {
  for (;;) {
    auto more = step();
    if (!more) {
      // The error was already copied into `more`, so the reset cannot lose it; it leaves the
      // statement ready for another run.
      sqlite3_reset(stmt_);
      return std::unexpected(more.error());
    }
    if (!*more) break;
  }
  // SQLite updates this count only for INSERT, UPDATE and DELETE, so it has meaning only after one
  // of those.
  std::int64_t n = sqlite3_changes64(db_);
  sqlite3_reset(stmt_);
  return n;
}

// sqlite3_reset repeats the error of the last step, so an error here can be that earlier failure
// and not a new one.
SqliteResult<void> Statement::reset() {
  return check(sqlite3_reset(stmt_));
}
int Statement::column_count() const {
  return sqlite3_column_count(stmt_);
}
bool Statement::column_is_null(int col) const {
  return sqlite3_column_type(stmt_, col) == SQLITE_NULL;
}
std::int64_t Statement::column_int64(int col) const {
  return sqlite3_column_int64(stmt_, col);
}
double Statement::column_double(int col) const {
  return sqlite3_column_double(stmt_, col);
}
std::string Statement::column_text(int col) const {
  // The text is fetched before its length: the fetch may convert the value to UTF-8, and the byte
  // count must be of the converted form. Using the count keeps embedded zero bytes. NULL gives an
  // empty string, as empty text does; `column_optional_text` tells them apart.
  auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  int n = sqlite3_column_bytes(stmt_, col);
  return p == nullptr ? std::string() : std::string(p, static_cast<std::size_t>(n));
}
std::string Statement::column_blob(int col) const {
  auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, col));
  int n = sqlite3_column_bytes(stmt_, col);
  // SQLite returns a null pointer for a zero-length blob as well as for NULL; both give an empty
  // string.
  return p == nullptr ? std::string() : std::string(p, static_cast<std::size_t>(n));
}
std::optional<std::int64_t> Statement::column_optional_int64(int col) const {
  if (column_is_null(col)) return std::nullopt;
  return column_int64(col);
}
std::optional<std::string> Statement::column_optional_text(int col) const {
  if (column_is_null(col)) return std::nullopt;
  return column_text(col);
}
Value Statement::column_value(int col) const {
  // The type is read before any column read, since a converting read would make it undefined. The
  // default case is SQLITE_NULL.
  switch (sqlite3_column_type(stmt_, col)) {
    case SQLITE_INTEGER:
      return column_int64(col);
    case SQLITE_FLOAT:
      return column_double(col);
    case SQLITE_TEXT:
      return column_text(col);
    case SQLITE_BLOB:
      return Blob{column_blob(col)};
    default:
      return std::monostate{};
  }
}

// ---- Connection ------------------------------------------------------------

Connection::Connection() = default;
// Defaulted here, where `Inner` is complete. A move hands over only the pointer, so `Inner` stays
// at its address and the statements' pointers to its cache remain valid.
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

SqliteResult<Connection> Connection::open(const std::filesystem::path& path, int flags) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually returns a handle even when opening fails. It carries the message, so the
    // error is read first, and it must still be closed.
    SqliteError e = error_of(db, rc);
    sqlite3_close_v2(db);
    return std::unexpected(std::move(e));
  }
  // From here on calls return extended codes, which `error_of` splits.
  sqlite3_extended_result_codes(db, 1);
  Connection c;
  c.inner_ = std::make_unique<Inner>();
  c.inner_->db = db;
  return c;
}

bool Connection::is_open() const {
  return inner_ != nullptr && inner_->db != nullptr;
}
// Destroys the cache and the handle; `raw` then returns null. Statements must be dropped earlier,
// as a cached one would return itself to a cache that is gone.
void Connection::close() {
  inner_.reset();
}
sqlite3* Connection::raw() const {
  return inner_ ? inner_->db : nullptr;
}

SqliteResult<void> Connection::exec(std::string_view sql) {
  // sqlite3_exec needs a terminated string, which a view does not promise. It stops at the first
  // failing statement; outside a transaction, those before it stay in effect.
  std::string text(sql);
  int rc = sqlite3_exec(raw(), text.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(error_of(raw(), rc));
  return {};
}

SqliteResult<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(raw(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(error_of(raw(), rc));
  // The null cache makes `release` finalise the statement. Only the first statement in `sql` is
  // compiled, as the tail is not asked for.
  return Statement(stmt, raw(), nullptr, std::string());
}

// Lookup is by exact text, so SQL differing in one space gets its own entry.
// SQLITE_PREPARE_PERSISTENT tells SQLite that the statement will be kept for long. The connection
// must be open.
SqliteResult<Statement> Connection::prepare_cached(std::string_view sql) {
  if (sqlite3_stmt* stmt = inner_->cache.take(sql)) {
    return Statement(stmt, raw(), &inner_->cache, std::string(sql));
  }
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(raw(), sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                              &stmt, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(error_of(raw(), rc));
  return Statement(stmt, raw(), &inner_->cache, std::string(sql));
}

SqliteResult<std::string> Connection::read_blob(const char* table, const char* column, std::int64_t rowid,
                                                const char* schema) {
  sqlite3_blob* blob = nullptr;
  int rc = sqlite3_blob_open(raw(), schema, table, column, rowid, 0, &blob);
  if (rc != SQLITE_OK) {
    SqliteError e = error_of(raw(), rc);
    sqlite3_blob_close(blob);
    return std::unexpected(std::move(e));
  }
  const int size = sqlite3_blob_bytes(blob);
  std::string out;
  rc = SQLITE_OK;
  // Every byte kept is written by the read (or the string is dropped).
  // The room given may be more than asked for: `size` bytes are read.
  out.resize_and_overwrite(static_cast<std::size_t>(size), [&](char* data, std::size_t) {
    // The lambda must return the length, so the read's result leaves through `rc`; on failure the
    // string is discarded below.
    if (size > 0) rc = sqlite3_blob_read(blob, data, size, 0);
    return static_cast<std::size_t>(size);
  });
  if (rc != SQLITE_OK) {
    // The error is read before the close, which can replace the handle's last error.
    SqliteError e = error_of(raw(), rc);
    sqlite3_blob_close(blob);
    return std::unexpected(std::move(e));
  }
  rc = sqlite3_blob_close(blob);
  if (rc != SQLITE_OK) return std::unexpected(error_of(raw(), rc));
  return out;
}

SqliteResult<void> Connection::busy_timeout(int ms) {
  int rc = sqlite3_busy_timeout(raw(), ms);
  if (rc != SQLITE_OK) return std::unexpected(error_of(raw(), rc));
  return {};
}

// Autocommit is off exactly while a transaction is open, including one that was begun through
// plain `exec`.
bool Connection::in_transaction() const {
  return raw() != nullptr && sqlite3_get_autocommit(raw()) == 0;
}
std::int64_t Connection::changes() const {
  return sqlite3_changes64(raw());
}

std::int64_t Connection::last_insert_rowid() const {
  return sqlite3_last_insert_rowid(raw());
}

std::optional<std::string> Connection::filename(const char* schema) const {
  const char* name = sqlite3_db_filename(raw(), schema);
  // A null name means no such database is attached; an empty one means it has no file.
  if (name == nullptr || *name == '\0') return std::nullopt;
  return std::string(name);
}

SqliteResult<void> Connection::set_defensive() {
  int rc = sqlite3_db_config(raw(), SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  // Skipped when the first setting fails, so `rc` holds the first failure.
  if (rc == SQLITE_OK) rc = sqlite3_db_config(raw(), SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(error_of(raw(), rc));
  return {};
}

// ---- Transaction -----------------------------------------------------------

SqliteResult<Transaction> Transaction::begin(Connection& conn, Behavior behavior) {
  // IMMEDIATE takes the write lock now, so a busy database shows up here; DEFERRED leaves locking
  // to the first read or write.
  auto r = conn.exec(behavior == Behavior::Immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
  // No guard is made on failure, so a BEGIN refused because a transaction is already open does not
  // roll that outer one back.
  if (!r) return std::unexpected(r.error());
  return Transaction(&conn);
}

Transaction::~Transaction() {
  rollback();
}

SqliteResult<void> Transaction::commit() {
  // Clearing `conn_` first ends the guard's duty whatever COMMIT returns: the destructor then does
  // nothing, and a second `commit` succeeds without effect.
  Connection* conn = std::exchange(conn_, nullptr);
  if (conn == nullptr) return {};
  auto r = conn->exec("COMMIT");
  // A failed COMMIT can leave the transaction open (for example while
  // another connection reads); roll it back so the connection is usable.
  if (!r && conn->in_transaction()) (void)conn->exec("ROLLBACK");
  return r;
}

void Transaction::rollback() {
  Connection* conn = std::exchange(conn_, nullptr);
  // SQLite rolls back by itself on some errors, such as a full disk, and a further ROLLBACK would
  // then fail; hence the check.
  if (conn != nullptr && conn->in_transaction()) (void)conn->exec("ROLLBACK");
}

std::string quote_identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    // Doubling keeps the quote inside the name: a"b becomes "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace tavik::store::sqlite
