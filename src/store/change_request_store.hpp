#pragma once
// A disposable SQLite cache of pull-request lists, "pull-requests.sqlite3":
// one cached list per (account, repository, filter) query, its members in
// order, and each pull request's JSON once per account and URL. A change of
// schema version throws everything away; old and surplus queries are pruned
// on every write.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/sqlite.hpp"

namespace tavik::store {

struct ChangeRequestStoreError {
  enum class Kind { Unavailable, Sqlite };
  Kind kind;
  sqlite::SqliteError error;

  ChangeRequestStoreError(Kind kind, sqlite::SqliteError error) : kind(kind), error(std::move(error)) {}
  // A failed statement passes on as it is.
  ChangeRequestStoreError(sqlite::SqliteError error)  // NOLINT: converts at the boundary
      : ChangeRequestStoreError(Kind::Sqlite, std::move(error)) {}

  // "change-request store is unavailable: unable to open database file"
  std::string display() const;
};

template <class T>
using ChangeRequestResult = std::expected<T, ChangeRequestStoreError>;

struct CachedQuery {
  std::int64_t fetched_at = 0;
  std::optional<std::string> next_cursor;
  std::optional<std::int64_t> total_count;
  std::vector<std::string> items;  // each a ChangeRequestListItem's JSON text, in list order
};

// One fetched page of a list.
struct ChangeRequestPage {
  std::string account;
  std::string repository;
  std::string filter;
  std::int64_t fetched_at = 0;
  std::optional<std::string> next_cursor;
  std::optional<std::int64_t> total_count;
  std::vector<std::pair<std::string, std::string>> pull_requests;  // (url, item JSON), in list order
};

inline constexpr std::string_view kChangeRequestStoreFile = "pull-requests.sqlite3";

// A cheap, copyable handle; copies share one connection. The database is
// opened on first use and kept open; a failed open is retried by the next
// call. Calls block; any thread may make them.
class ChangeRequestStore {
 public:
  explicit ChangeRequestStore(std::filesystem::path path);

  [[nodiscard]] ChangeRequestResult<std::optional<CachedQuery>> load_query(std::string_view account,
                                                                           std::string_view repository,
                                                                           std::string_view filter) const;
  // True when the page was stored; a failed write leaves nothing of it.
  bool save(const ChangeRequestPage& page) const;

 private:
  struct Inner;
  std::shared_ptr<Inner> inner_;
};

// Opens the cache file with its schema in place (emptied when its version
// is not the current one).
[[nodiscard]] sqlite::SqliteResult<sqlite::Connection> open_change_request_db(
    const std::filesystem::path& path);

// Deletes queries older than 30 days or beyond the 200 newest, then the
// members and pull requests no query lists any more.
[[nodiscard]] sqlite::SqliteResult<void> prune(sqlite::Connection& conn);

}  // namespace tavik::store
