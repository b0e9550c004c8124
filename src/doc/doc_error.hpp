#pragma once
// The failure of session-document operations, apart from the document
// records, so that layers which only pass the failure on need not read them.

#include <expected>
#include <string>

#include "crdt/error.hpp"
#include "json/value.hpp"

namespace tavik::doc {

// The failure of every fallible operation on session documents. CRDT and
// JSON failures convert into it where a document operation passes them on,
// so `TAVIK_TRY` propagates them with their own kind.
struct DocError {
  enum class Kind { Crdt, Schema, Json };
  Kind kind = Kind::Schema;
  std::string message;

  DocError() = default;
  DocError(Kind kind, std::string message) : kind(kind), message(std::move(message)) {}
  DocError(const crdt::CrdtError& e) : DocError(Kind::Crdt, e.display()) {}  // NOLINT: converts at the boundary
  DocError(const json::Error& e) : DocError(Kind::Json, e.display()) {}      // NOLINT

  // "crdt: <library text>", "schema: <message>" or "json: <error text>".
  std::string display() const;

  static DocError schema(std::string message) { return {Kind::Schema, std::move(message)}; }
  friend bool operator==(const DocError&, const DocError&) = default;
};

template <class T>
using DocResult = std::expected<T, DocError>;

}  // namespace tavik::doc
