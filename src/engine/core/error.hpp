#pragma once
// The engine's common failure. Services of the engine return it, start-up
// reports it, and the RPC layer shows its display text to callers, so the
// text reads as a sentence prefixed by the layer that failed:
//   "store: sqlite: database is locked", "journal: json: EOF while parsing…"

#include <expected>
#include <string>
#include <variant>

#include "base/file.hpp"
#include "base/result.hpp"
#include "doc/doc_error.hpp"
#include "harness/harness_error.hpp"
#include "store/journal_error.hpp"
#include "store/store_error.hpp"

namespace tavik::engine {

using harness::HarnessError;

struct EngineError {
  enum class Kind { Doc, Journal, Store, Harness, Io, Other };
  std::variant<doc::DocError, store::JournalError, store::StoreError, HarnessError, base::IoError, std::string> error;

  // Each wrapped error converts at the boundary where its text gains the
  // engine's prefix.
  EngineError(doc::DocError e) : error(std::move(e)) {}        // NOLINT
  EngineError(store::JournalError e) : error(std::move(e)) {}         // NOLINT
  EngineError(store::StoreError e) : error(std::move(e)) {}    // NOLINT
  EngineError(HarnessError e) : error(std::move(e)) {}         // NOLINT
  EngineError(base::IoError e) : error(std::move(e)) {}        // NOLINT
  // A sentence an engine module composed itself; shown without a prefix.
  static EngineError other(std::string text) { return EngineError(std::in_place_index<5>, std::move(text)); }
  // What a method answers while the service that does its work is not part
  // of this engine yet: "<Method> is not available in this engine yet".
  static EngineError not_available(std::string_view method) {
    return other(std::string(method) + " is not available in this engine yet");
  }

  Kind kind() const { return static_cast<Kind>(error.index()); }
  // "doc: …", "journal: …", "store: …", "harness: …", "io: …", or the text alone.
  std::string display() const;
  // The developer's form for logs: `Store(Sqlite(…))`, `Other("text")`.
  std::string debug() const;

 private:
  template <std::size_t I, class T>
  EngineError(std::in_place_index_t<I> i, T&& v) : error(i, std::forward<T>(v)) {}
};

template <class T>
using EngineResult = std::expected<T, EngineError>;

// A quoted, escaped string in the developer's form.
std::string debug_quoted(std::string_view text);

// The multi-line developer's form of a one-line one: every payload of
// `Name(…)` and every field of `Name { … }` on a line of its own, indented by
// four spaces per level and followed by a comma, the closing bracket on the
// next line. Quoted strings are kept as they are.
std::string debug_pretty(std::string_view one_line);

}  // namespace tavik::engine
