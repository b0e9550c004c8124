#pragma once
// The documents store's failure, apart from the store, so that layers which
// only pass the failure on need not read the store's interface.

#include <expected>
#include <string>
#include <variant>

#include "base/file.hpp"
#include "store/sqlite.hpp"

namespace tavik::store {

// The failure of a store operation.
struct StoreError {
  enum class Kind { Sqlite, Io };
  std::variant<sqlite::SqliteError, base::IoError> error;

  StoreError(sqlite::SqliteError e) : error(std::move(e)) {}  // NOLINT: converts at the boundary
  StoreError(base::IoError e) : error(std::move(e)) {}        // NOLINT

  Kind kind() const { return error.index() == 0 ? Kind::Sqlite : Kind::Io; }
  const sqlite::SqliteError* sqlite() const { return std::get_if<sqlite::SqliteError>(&error); }
  const base::IoError* io() const { return std::get_if<base::IoError>(&error); }
  // "sqlite: database is locked", "io: Permission denied"
  std::string display() const;
  // `Sqlite(...)` / `Io(...)`: the developer-facing form for diagnostics.
  std::string debug() const;
};

template <class T>
using StoreResult = std::expected<T, StoreError>;

}  // namespace tavik::store
