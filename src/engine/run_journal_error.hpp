#pragma once
// The run journal's failure: reading or writing a journal file, or a line
// that is not the JSON it should be.

#include <string>
#include <variant>

#include "base/file.hpp"
#include "json/value.hpp"

namespace tavik::engine {

struct JournalError {
  enum class Kind { Io, Json };
  std::variant<base::IoError, json::Error> error;

  JournalError(base::IoError e) : error(std::move(e)) {}  // NOLINT: converts at the boundary
  JournalError(json::Error e) : error(std::move(e)) {}    // NOLINT

  Kind kind() const { return static_cast<Kind>(error.index()); }
  // "io: …" or "json: …"
  std::string display() const;
  // `Io(…)` or `Json(…)`
  std::string debug() const;
};

}  // namespace tavik::engine
