#pragma once
// The run journal's failure, apart from the journal, so that layers which
// only pass the failure on need not read the journal's interface.

#include <expected>
#include <string>
#include <variant>

#include "base/file.hpp"
#include "json/value.hpp"

namespace tavik::store {

// The failure of a journal operation.
struct JournalError {
  enum class Kind { Io, Json };
  std::variant<base::IoError, json::Error> error;

  JournalError(base::IoError e) : error(std::move(e)) {}  // NOLINT: converts at the boundary
  JournalError(json::Error e) : error(std::move(e)) {}    // NOLINT

  Kind kind() const { return error.index() == 0 ? Kind::Io : Kind::Json; }
  const base::IoError* io() const { return std::get_if<base::IoError>(&error); }
  const json::Error* json_error() const { return std::get_if<json::Error>(&error); }
  // "io: No space left on device", "json: ..."
  std::string display() const;
  // `Io(...)` / `Json(...)`: the developer-facing form for diagnostics.
  std::string debug() const;
};

template <class T>
using JournalResult = std::expected<T, JournalError>;

}  // namespace tavik::store
