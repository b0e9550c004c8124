#pragma once
// A small owning layer over the SQLite C library: connections, prepared
// statements with typed binds and reads, a transaction guard and a cache of
// prepared statements per connection. Failures come back as `SqliteError`
// values; nothing throws.
//
// A connection and its statements belong to one thread at a time: callers
// serialise use (the stores keep each connection behind its own mutex).
// Statements must not outlive the connection that prepared them.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace tavik::store::sqlite {

// A failure reported by SQLite: its result code, extended code and message.
struct SqliteError {
  int code = 0;           // primary result code (SQLITE_BUSY, SQLITE_CORRUPT, ...)
  int extended_code = 0;  // the extended code SQLite gave, or `code`
  std::string message;

  // SQLite's own text, for example "database is locked".
  std::string display() const { return message; }
  bool is_corrupt() const;  // SQLITE_CORRUPT or SQLITE_NOTADB
};

template <class T>
using SqliteResult = std::expected<T, SqliteError>;

// A value of any of SQLite's storage classes, for copying rows whose types
// are not known ahead.
struct Blob {
  std::string bytes;
  friend bool operator==(const Blob&, const Blob&) = default;
};
using Value = std::variant<std::monostate, std::int64_t, double, std::string, Blob>;

// Open flags, as SQLite names them.
enum OpenFlags : int {
  kReadOnly = 0x00000001,
  kReadWrite = 0x00000002,
  kCreate = 0x00000004,
  kUri = 0x00000040,
  kNoMutex = 0x00008000,
};
inline constexpr int kReadWriteCreate = kReadWrite | kCreate | kUri | kNoMutex;

class Connection;

class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1, as in "?1".
  [[nodiscard]] SqliteResult<void> bind(int index, std::int64_t value);
  [[nodiscard]] SqliteResult<void> bind(int index, double value);
  [[nodiscard]] SqliteResult<void> bind_text(int index, std::string_view text);
  [[nodiscard]] SqliteResult<void> bind_blob(int index, std::span<const std::byte> bytes);
  [[nodiscard]] SqliteResult<void> bind_blob(int index, std::string_view bytes);
  // Binds the bytes where they are, without the copy `bind_blob` makes: for
  // large values (a document's snapshot) run at once. They must stay alive
  // and unchanged until the statement is dropped or bound anew.
  [[nodiscard]] SqliteResult<void> bind_blob_in_place(int index, std::string_view bytes);
  [[nodiscard]] SqliteResult<void> bind_null(int index);
  [[nodiscard]] SqliteResult<void> bind_optional(int index, std::optional<std::int64_t> value);
  [[nodiscard]] SqliteResult<void> bind_optional_text(int index, const std::optional<std::string>& text);
  [[nodiscard]] SqliteResult<void> bind_value(int index, const Value& value);
  int parameter_count() const;

  // Advances to the next row: true when a row is ready, false at the end.
  [[nodiscard]] SqliteResult<bool> step();
  // Runs the statement to its end, ignoring rows; the number of rows changed.
  [[nodiscard]] SqliteResult<std::int64_t> execute();
  // Makes the statement ready to run again; bindings stay.
  [[nodiscard]] SqliteResult<void> reset();

  int column_count() const;
  bool column_is_null(int col) const;
  std::int64_t column_int64(int col) const;
  double column_double(int col) const;
  std::string column_text(int col) const;
  std::string column_blob(int col) const;  // bytes, whatever the stored class
  std::optional<std::int64_t> column_optional_int64(int col) const;
  std::optional<std::string> column_optional_text(int col) const;
  Value column_value(int col) const;

 private:
  friend class Connection;
  struct Cache;
  Statement(sqlite3_stmt* stmt, sqlite3* db, Cache* cache, std::string sql)
      : stmt_(stmt), db_(db), cache_(cache), sql_(std::move(sql)) {}
  [[nodiscard]] SqliteResult<void> check(int rc) const;
  void release();

  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
  Cache* cache_ = nullptr;  // set when the statement goes back to a cache
  std::string sql_;
};

class Connection {
 public:
  static constexpr std::size_t kStatementCacheSize = 16;

  [[nodiscard]] static SqliteResult<Connection> open(const std::filesystem::path& path,
                                                     int flags = kReadWriteCreate);

  Connection();
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  bool is_open() const;
  void close();

  // Runs one or more statements separated by semicolons.
  [[nodiscard]] SqliteResult<void> exec(std::string_view sql);
  // A statement finalised when dropped.
  [[nodiscard]] SqliteResult<Statement> prepare(std::string_view sql);
  // A statement taken from this connection's cache (or prepared and later
  // kept there); it goes back, reset and unbound, when dropped. The cache
  // keeps the most recently used statements, at most kStatementCacheSize.
  [[nodiscard]] SqliteResult<Statement> prepare_cached(std::string_view sql);
  // The bytes of one row's blob (or text) column, read by incremental I/O
  // straight into the string given back: no copy of the value is made on
  // the way, as a statement's column read makes one. For values of tens of
  // megabytes. Fails (SQLITE_ERROR) when the value is neither blob nor text.
  [[nodiscard]] SqliteResult<std::string> read_blob(const char* table, const char* column, std::int64_t rowid,
                                                    const char* schema = "main");

  [[nodiscard]] SqliteResult<void> busy_timeout(int ms);
  // True while a transaction is open.
  bool in_transaction() const;
  std::int64_t changes() const;
  // The rowid of the row the last successful INSERT added.
  std::int64_t last_insert_rowid() const;
  // The file of the named database, or nothing for an in-memory or
  // temporary one.
  std::optional<std::string> filename(const char* schema = "main") const;
  // Guards against a hostile database file: no functions with side effects
  // from the schema, no writes to the schema through SQL.
  [[nodiscard]] SqliteResult<void> set_defensive();

  sqlite3* raw() const;

 private:
  struct Inner;
  std::unique_ptr<Inner> inner_;
};

// An open transaction, rolled back when dropped without `commit`.
class Transaction {
 public:
  enum class Behavior { Deferred, Immediate };

  [[nodiscard]] static SqliteResult<Transaction> begin(Connection& conn,
                                                       Behavior behavior = Behavior::Deferred);

  Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();

  [[nodiscard]] SqliteResult<void> commit();
  void rollback();

 private:
  explicit Transaction(Connection* conn) : conn_(conn) {}
  Connection* conn_;
};

// Quotes a name for use as an identifier in SQL: wrapped in double quotes,
// embedded double quotes doubled.
std::string quote_identifier(std::string_view name);

}  // namespace tavik::store::sqlite
