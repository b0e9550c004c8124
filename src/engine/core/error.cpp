/*
 * Renders an engine error as text, either as a short prefixed message or as a nested one-line
 * debug form. Nested texts in the debug form go through debug_quoted, and debug_pretty relies on
 * that escaping: it copies quoted strings whole and breaks lines only at brackets and commas
 * outside them.
 */
#include "engine/core/error.hpp"

#include <fmt/core.h>

namespace tavik::engine {
namespace {

std::string debug_io(const base::IoError& e) {
  // Doubled braces are fmt's escape for literal ones, giving IoError { operation: "open", ... }.
  return fmt::format("IoError {{ operation: {}, path: {}, code: {}, message: {} }}", debug_quoted(e.operation),
                     debug_quoted(e.path.string()), e.code, debug_quoted(e.message));
}

std::string debug_doc(const doc::DocError& e) {
  const char* kind = e.kind == doc::DocError::Kind::Crdt ? "Crdt" : e.kind == doc::DocError::Kind::Json ? "Json" : "Schema";
  return fmt::format("{}({})", kind, debug_quoted(e.message));
}

}  // namespace

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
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

std::string debug_pretty(std::string_view in) {
  std::string out;
  int depth = 0;
  auto newline = [&] {
    out += '\n';
    out.append(static_cast<std::size_t>(depth) * 4, ' ');
  };
  // Drops the blank that followed an opening bracket or a comma in the
  // one-line form; the line break takes its place.
  auto skip_blank = [&](std::size_t& i) {
    while (i + 1 < in.size() && in[i + 1] == ' ') ++i;
  };
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '"') {
      // A quoted string, escapes included, is copied whole.
      std::size_t j = i + 1;
      while (j < in.size() && in[j] != '"') j += in[j] == '\\' ? 2 : 1;
      // In an unclosed string j ends at or past the end of the input; substr clamps the length and
      // the outer loop then stops.
      out.append(in.substr(i, j + 1 - i));
      i = j;
    } else if (c == '(' || c == '{') {
      out += c;
      ++depth;
      newline();
      skip_blank(i);
    } else if (c == ')' || c == '}') {
      // "a)" or "a }": the last payload also gets its comma; "()" stays empty.
      while (!out.empty() && (out.back() == ' ' || out.back() == '\n')) out.pop_back();
      // Lowered before the line break, so the closing bracket lines up with the line that opened
      // it: "A(B { c: 2 })" puts "c: 2," at eight spaces, "}," at four and ")" at none.
      --depth;
      if (out.empty() || (out.back() != '(' && out.back() != '{')) {
        out += ',';
        newline();
      }
      out += c;
    } else if (c == ',') {
      out += ',';
      newline();
      skip_blank(i);
    } else {
      out += c;
    }
  }
  return out;
}

// Each index passed to std::get must be the alternative kind() reports, since a mismatch throws
// bad_variant_access. Other carries its text without a prefix.
std::string EngineError::display() const {
  switch (kind()) {
    case Kind::Doc: return "doc: " + std::get<0>(error).display();
    case Kind::Journal: return "journal: " + std::get<1>(error).display();
    case Kind::Store: return "store: " + std::get<2>(error).display();
    case Kind::Harness: return "harness: " + std::get<3>(error).display();
    case Kind::Io: return "io: " + std::get<4>(error).display();
    case Kind::Other: return std::get<5>(error);
  }
  // Reached only for a kind outside the cases above; yields an empty text.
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
