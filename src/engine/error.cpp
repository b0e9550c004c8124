/*
 * Turns harness and engine errors into text in two forms: display gives a prefixed message, debug
 * gives the case name around its quoted and escaped payload. Both switch on kind() and take the
 * matching alternative by index. EngineError hands nested errors on to their own text, so prefixes
 * add up from the outside in: a missing codex binary displays as "harness: harness binary not
 * found: codex" and debugs as Harness(NotInstalled("codex")).
 */
#include "engine/error.hpp"

#include <fmt/core.h>

namespace tavik::engine {
namespace {

std::string debug_io(const base::IoError& e) {
  return fmt::format("IoError {{ operation: {}, path: {}, code: {}, message: {} }}", debug_quoted(e.operation),
                     debug_quoted(e.path.string()), e.code, debug_quoted(e.message));
}

// A kind that is neither Crdt nor Json prints as Schema.
std::string debug_doc(const doc::DocError& e) {
  const char* kind = e.kind == doc::DocError::Kind::Crdt ? "Crdt" : e.kind == doc::DocError::Kind::Json ? "Json" : "Schema";
  return fmt::format("{}({})", kind, debug_quoted(e.message));
}

}  // namespace

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  // Reading bytes as unsigned keeps those from 0x80 up from turning negative and passing the c <
  // 0x20 test, so UTF-8 text goes through unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

// Each index must match the alternative its kind stands for, as std::get throws
// std::bad_variant_access for one that is not held.
std::string HarnessError::display() const {
  switch (kind()) {
    case Kind::NotInstalled: return "harness binary not found: " + std::get<0>(error);
    case Kind::Protocol: return "harness protocol error: " + std::get<1>(error);
    case Kind::Install: return "adapter install failed: " + std::get<2>(error);
    case Kind::Discovery: {
      const auto& f = std::get<3>(error);
      return "model discovery " + f.code + ": " + f.message;
    }
    case Kind::Io: return "io: " + std::get<4>(error).display();
    // This message is returned as it is, with no prefix.
    case Kind::NotSignedIn: return std::get<5>(error);
  }
  return {};
}

std::string HarnessError::debug() const {
  switch (kind()) {
    case Kind::NotInstalled: return "NotInstalled(" + debug_quoted(std::get<0>(error)) + ")";
    case Kind::Protocol: return "Protocol(" + debug_quoted(std::get<1>(error)) + ")";
    case Kind::Install: return "Install(" + debug_quoted(std::get<2>(error)) + ")";
    case Kind::Discovery: {
      const auto& f = std::get<3>(error);
      return fmt::format("Discovery(CatalogFailure {{ code: {}, message: {} }})", debug_quoted(f.code),
                         debug_quoted(f.message));
    }
    case Kind::Io: return "Io(" + debug_io(std::get<4>(error)) + ")";
    case Kind::NotSignedIn: return "NotSignedIn(" + debug_quoted(std::get<5>(error)) + ")";
  }
  return {};
}

std::string EngineError::display() const {
  switch (kind()) {
    case Kind::Doc: return "doc: " + std::get<0>(error).display();
    case Kind::Journal: return "journal: " + std::get<1>(error).display();
    case Kind::Store: return "store: " + std::get<2>(error).display();
    case Kind::Harness: return "harness: " + std::get<3>(error).display();
    case Kind::Io: return "io: " + std::get<4>(error).display();
    case Kind::Other: return std::get<5>(error);
  }
  // Reached only when kind() yields a value outside the cases above.
  return {};
}

std::string EngineError::debug() const {
  switch (kind()) {
    case Kind::Doc: return "Doc(" + debug_doc(std::get<0>(error)) + ")";
    case Kind::Journal: return "Journal(" + std::get<1>(error).debug() + ")";
    case Kind::Store: return "Store(" + std::get<2>(error).debug() + ")";
    case Kind::Harness: return "Harness(" + std::get<3>(error).debug() + ")";
    case Kind::Io: return "Io(" + debug_io(std::get<4>(error)) + ")";
    case Kind::Other: return "Other(" + debug_quoted(std::get<5>(error)) + ")";
  }
  return {};
}

}  // namespace tavik::engine
