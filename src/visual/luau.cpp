/*
 * Translates a Luau script into Lua 5.4 source text. The lexer produces a vector of tokens that
 * ends in Eof or Error; the parser walks it with one token of lookahead and builds lists of text
 * pieces with line numbers; the renderer joins these into the output. Where the two languages
 * differ, the output calls "__iter", "__cat" and "__tostr", which the environment running the
 * chunk has to supply. Script errors and a passed deadline travel as exceptions to the entry
 * point, which returns either one as a VisualError.
 */
#include "visual/luau.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

// The translator reads the whole script into tokens, then parses it with one
// recursive-descent pass that writes Lua 5.4 pieces, each tagged with the
// source line it belongs to. Rendering places every piece on its line, so the
// Lua compiler numbers the emitted code exactly as the script is numbered.
// Syntax errors are thrown inside this file only and turned into a
// VisualError at the entry point.

namespace tavik::visual::luau {
namespace {

struct SyntaxError {
  int line;
  std::string message;
};

// Thrown when the deadline passes while translating.
struct OutOfTime {};

// Tokens read or parsed between two looks at the clock.
constexpr size_t kClockStride = 1024;

// An interpolated string is split around its expressions: the text a{x}b{y}c between backticks
// gives InterpBegin "a", the tokens of x, InterpMid "b", the tokens of y and InterpEnd "c".
// Without braces it is a single InterpSimple.
enum class Tok { Eof, Error, Name, Keyword, Number, String, InterpSimple, InterpBegin, InterpMid, InterpEnd, Attribute, Symbol };

struct Token {
  Tok kind = Tok::Eof;
  std::string text;  // name, keyword, symbol, attribute, decoded string bytes, or error message
  std::string raw;   // the token as written, for messages
  double number = 0;
  int line = 1;
};

// Words missing from this table are read as names. So "continue", "type", "export" and "goto"
// reach the parser as Name tokens, and it decides from the token that follows what they mean.
constexpr std::array<std::string_view, 21> kKeywords = {
    "and", "break", "do", "else", "elseif", "end", "false", "for", "function", "if", "in",
    "local", "nil", "not", "or", "repeat", "return", "then", "true", "until", "while"};

bool is_keyword(std::string_view word) {
  return std::find(kKeywords.begin(), kKeywords.end(), word) != kKeywords.end();
}

// The cast to unsigned char is needed because the <cctype> functions have undefined behaviour for
// negative values, which a plain char above 0x7F can have.
bool name_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool hex_digit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Picks one to four bytes by range. 0x20AC lies below 0x10000 and becomes E2 82 AC: 0xE0 with the
// top four bits (2), then 0x80 with six bits (2), then 0x80 with the last six (0x2C). The caller
// has already refused values above 0x10FFFF, which four bytes of this form are used for here.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// ---------------------------------------------------------------- lexer

class Lexer {
 public:
  // Keeps a view of the source and a reference to the deadline, so both must outlive the lexer.
  // The tokens own copies of their text and may be used after it is gone.
  Lexer(std::string_view source, const Deadline& deadline) : src_(source), deadline_(deadline) {}

  // Every token up to the end; a lexical error becomes a final Error token so
  // that the parser reports whichever error comes first in the text.
  std::vector<Token> run() {
    std::vector<Token> out;
    try {
      for (;;) {
        // The clock is first looked at with 1023 tokens in the list, then after every further
        // 1024. OutOfTime is not caught below as SyntaxError is, so it ends the whole translation
        // instead of becoming an Error token.
        if (out.size() % kClockStride == kClockStride - 1 && deadline_.passed()) throw OutOfTime{};
        Token token = next();
        bool end = token.kind == Tok::Eof;
        out.push_back(std::move(token));
        if (end) break;
      }
    } catch (const SyntaxError& error) {
      Token token;
      token.kind = Tok::Error;
      token.text = error.message;
      token.line = error.line;
      out.push_back(std::move(token));
    }
    return out;
  }

 private:
  bool eof(size_t ahead = 0) const { return pos_ + ahead >= src_.size(); }
  // Reading past the end gives '\0', so lookahead needs no bounds test of its own, and the loops
  // that skip names, digits or '=' stop there. Code that must tell the end from a NUL byte in the
  // source asks eof().
  char at(size_t ahead = 0) const { return eof(ahead) ? '\0' : src_[pos_ + ahead]; }

  [[noreturn]] void fail(int line, std::string message) const { throw SyntaxError{line, std::move(message)}; }

  // Returns the number of '=' of a long bracket opening at pos_, or -1.
  int long_bracket_level() const {
    // With pos_ on the '[', "[[" gives 0 and "[==[" gives 2, because k stops on the second bracket
    // at 3. "[x" and "[=x" give -1. Nothing is consumed, so the caller can still read the '[' as a
    // symbol.
    size_t k = 1;
    while (at(k) == '=') ++k;
    return at(k) == '[' ? static_cast<int>(k - 1) : -1;
  }

  // Starts on the opening bracket and ends behind the closing one, returning the text between them
  // with escapes left as written. One line break directly after the opening bracket is counted but
  // not part of the text. An unfinished string or comment is reported at the line where it began,
  // not at the end of the file.
  std::string read_long(int level, int start_line, bool comment) {
    pos_ += static_cast<size_t>(level) + 2;
    if (at() == '\r') ++pos_;
    if (at() == '\n') {
      ++pos_;
      ++line_;
    }
    std::string out;
    for (;;) {
      if (eof()) fail(start_line, comment ? "Unfinished long comment" : "Unfinished long string");
      char c = at();
      if (c == ']') {
        size_t k = 1;
        while (at(k) == '=') ++k;
        // Brackets close only at their own level: in a level 1 string "]]" is ordinary text and
        // "]=]" ends it. A ']' that does not match is taken alone, so in "]]=]" the second one is
        // tried as a closer next.
        if (at(k) == ']' && static_cast<int>(k - 1) == level) {
          pos_ += k + 1;
          return out;
        }
      }
      if (c == '\n') ++line_;
      out += c;
      ++pos_;
    }
  }

  void skip_space() {
    for (;;) {
      if (eof()) return;
      char c = at();
      if (c == '\n') {
        ++line_;
        ++pos_;
      } else if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
        ++pos_;
      } else if (c == '-' && at(1) == '-') {
        pos_ += 2;
        if (at() == '[') {
          // A '[' after the dashes opens a long comment only when a full long bracket follows.
          // "--[x" has level -1 and falls through to the line comment below, which leaves its line
          // break for this loop to count.
          int level = long_bracket_level();
          if (level >= 0) {
            read_long(level, line_, true);
            continue;
          }
        }
        while (!eof() && at() != '\n') ++pos_;
      } else {
        return;
      }
    }
  }

  // Starts on the backslash, appends the decoded bytes to `out` and leaves pos_ behind the escape.
  // Quoted and interpolated strings share it. Escapes that take in line breaks advance line_ too,
  // so the tokens that follow keep their source lines.
  void read_escape(std::string& out, int start_line) {
    ++pos_;  // the backslash
    if (eof()) fail(start_line, "Unfinished string");
    char e = at();
    switch (e) {
      case 'a': out += '\a'; ++pos_; return;
      case 'b': out += '\b'; ++pos_; return;
      case 'f': out += '\f'; ++pos_; return;
      case 'n': out += '\n'; ++pos_; return;
      case 'r': out += '\r'; ++pos_; return;
      case 't': out += '\t'; ++pos_; return;
      case 'v': out += '\v'; ++pos_; return;
      case '\n':
        out += '\n';
        ++line_;
        ++pos_;
        return;
      // A backslash before "\r\n" stands for one line break: a single '\n' goes into the text and
      // the line is counted once, at the '\n'.
      case '\r':
        out += '\n';
        ++pos_;
        if (at() == '\n') {
          ++line_;
          ++pos_;
        }
        return;
      case 'z':
        ++pos_;
        // Skips white space including line breaks, so a quoted string can go on over several
        // lines, although a bare line break inside it is an error.
        while (!eof() && std::isspace(static_cast<unsigned char>(at()))) {
          if (at() == '\n') ++line_;
          ++pos_;
        }
        return;
      case 'x': {
        // Past the end of the source at() gives '\0', which is no hex digit, so the substr below
        // has both of its digits. "\x41" gives the one byte 'A'.
        if (!hex_digit(at(1)) || !hex_digit(at(2))) fail(line_, "Invalid hexadecimal escape sequence");
        out += static_cast<char>(std::stoi(std::string(src_.substr(pos_ + 1, 2)), nullptr, 16));
        pos_ += 3;
        return;
      }
      case 'u': {
        if (at(1) != '{') fail(line_, "Invalid Unicode escape sequence");
        pos_ += 2;
        uint32_t cp = 0;
        size_t count = 0;
        while (hex_digit(at())) {
          cp = cp * 16 + static_cast<uint32_t>(std::stoi(std::string(1, at()), nullptr, 16));
          // Tested at every digit, so cp cannot overflow: it is at most 0x10FFFF before a step and
          // at most 0x10FFFFF after it. Leading zeros are accepted in any number.
          if (cp > 0x10FFFF) fail(line_, "Invalid Unicode escape sequence");
          ++pos_;
          ++count;
        }
        if (count == 0 || at() != '}') fail(line_, "Invalid Unicode escape sequence");
        ++pos_;
        append_utf8(out, cp);
        return;
      }
      default:
        break;
    }
    if (digit(e)) {
      int value = 0;
      // Takes at most three decimal digits: "\0651" is byte 65 followed by the character '1'.
      // Three digits can reach 999, hence the test against 255 afterwards.
      for (int k = 0; k < 3 && digit(at()); ++k) {
        value = value * 10 + (at() - '0');
        ++pos_;
      }
      if (value > 255) fail(line_, "Escape sequence too large");
      out += static_cast<char>(value);
      return;
    }
    // Any other escaped character stands for itself (this is how "\{" and
    // "\`" write braces and backticks in interpolated strings).
    out += e;
    ++pos_;
  }

  Token read_string(int start_line) {
    char quote = at();
    size_t start = pos_;
    ++pos_;
    Token token;
    token.kind = Tok::String;
    token.line = start_line;
    for (;;) {
      if (eof() || at() == '\n' || at() == '\r') fail(start_line, "Unfinished string");
      char c = at();
      if (c == quote) {
        ++pos_;
        break;
      }
      if (c == '\\') {
        read_escape(token.text, start_line);
      } else {
        token.text += c;
        ++pos_;
      }
    }
    // The raw form is shown in error messages and cut to 40 bytes for that; the full decoded value
    // is in `text`.
    token.raw = std::string(src_.substr(start, std::min<size_t>(pos_ - start, 40)));
    return token;
  }

  // Reads the text of an interpolated string after its opening backtick or
  // after the '}' that closes one of its expressions.
  Token read_interp(bool first, int start_line) {
    Token token;
    token.line = start_line;
    token.raw = "`";
    for (;;) {
      if (eof() || at() == '\n' || at() == '\r') fail(start_line, "Unfinished string");
      char c = at();
      if (c == '`') {
        ++pos_;
        token.kind = first ? Tok::InterpSimple : Tok::InterpEnd;
        return token;
      }
      if (c == '{') {
        ++pos_;
        if (at() == '{') {
          fail(line_, "Double braces are not permitted within interpolated strings; did you mean '\\{'?");
        }
        token.kind = first ? Tok::InterpBegin : Tok::InterpMid;
        // The mark says that the matching '}' goes back into this string: next() pops it and calls
        // read_interp again with `first` false. Table braces inside the expression push their own
        // 'b' on top, so their '}' is matched first and stays an ordinary symbol.
        braces_.push_back('i');
        return token;
      }
      if (c == '\\') {
        read_escape(token.text, start_line);
      } else {
        token.text += c;
        ++pos_;
      }
    }
  }

  Token read_number(int line) {
    size_t start = pos_;
    bool radix = at() == '0' && (at(1) == 'x' || at(1) == 'X' || at(1) == 'b' || at(1) == 'B');
    if (radix) {
      pos_ += 2;
      while (name_char(at())) ++pos_;
    } else {
      // Takes letters and further points greedily, so "3x" and "1..2" become one malformed number
      // instead of two tokens. A sign belongs to the number only right after an e: "1e-5" is one
      // token, "1-5" is three.
      while (name_char(at()) || at() == '.') {
        if ((at() == 'e' || at() == 'E') && (at(1) == '+' || at(1) == '-')) {
          pos_ += 2;
        } else {
          ++pos_;
        }
      }
    }
    Token token;
    token.kind = Tok::Number;
    token.line = line;
    token.raw = std::string(src_.substr(start, pos_ - start));
    std::string text;
    for (char c : token.raw) {
      if (c != '_') text += c;
    }
    if (radix) {
      bool hex = text[1] == 'x' || text[1] == 'X';
      std::string_view body = std::string_view(text).substr(2);
      if (body.empty()) fail(line, "Malformed number");
      uint64_t value = 0;
      for (char c : body) {
        int d = 0;
        if (hex && hex_digit(c)) {
          d = digit(c) ? c - '0' : (std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
        } else if (!hex && (c == '0' || c == '1')) {
          d = c - '0';
        } else {
          fail(line, "Malformed number");
        }
        uint64_t shift = hex ? 4 : 1;
        // Tests, before shifting, the bits that the shift would push out. Sixteen hex digits F
        // fit; a seventeenth digit finds the top four bits set and fails. Leading zeros do not
        // count against the limit.
        if (value >> (64 - shift)) fail(line, "Integer number value is out of range");
        value = (value << shift) | static_cast<uint64_t>(d);
      }
      // The conversion rounds above 2^53: 0xFFFFFFFFFFFFFFFF becomes 18446744073709551616.
      token.number = static_cast<double>(value);
      return token;
    }
    for (char c : text) {
      if (!digit(c) && c != '.' && c != 'e' && c != 'E' && c != '+' && c != '-') fail(line, "Malformed number");
    }
    // from_chars, unlike strtod, ignores the process locale's decimal mark.
    const char* begin = text.data();
    const char* end = begin + text.size();
    auto [stop, status] = std::from_chars(begin, end, token.number);
    // The comparison with `end` refuses literals of which from_chars reads just the beginning,
    // such as "1e" or "1.2.3". A value out of range is well formed and goes on; from_chars leaves
    // token.number untouched in that case, so it has to be set below.
    if (text.empty() || status == std::errc::invalid_argument || stop != end) fail(line, "Malformed number");
    if (status == std::errc::result_out_of_range) {
      // Too large gives infinity (too small gives zero), as Luau reads it.
      token.number = decimal_exponent(text) < 0 ? 0.0 : HUGE_VAL;
    }
    return token;
  }

  // The power of ten of the first significant digit of a decimal literal
  // (digits, an optional point, an optional exponent), saturating far
  // beyond any double.
  static long decimal_exponent(std::string_view text) {
    // The exponent alone does not tell which way a literal left the range, so the digits count
    // too. In "0.001e-400" the point is at 1 and the first nonzero digit at 4, which gives -3, and
    // -3 - 400 = -403 means zero. In "123e400" the position is 3 - 0 - 1 = 2, and 402 means
    // infinity.
    size_t e = text.find_first_of("eE");
    std::string_view mantissa = text.substr(0, e);
    long exponent = 0;
    if (e != std::string_view::npos) {
      std::string_view rest = text.substr(e + 1);
      bool negative = !rest.empty() && rest.front() == '-';
      if (!rest.empty() && (rest.front() == '-' || rest.front() == '+')) rest.remove_prefix(1);
      // The cap keeps a very long exponent from overflowing: from 100000 the next digit gives at
      // most 1000009, which is brought back to 100000.
      for (char c : rest) exponent = std::min(exponent * 10 + (c - '0'), 100000L);
      if (negative) exponent = -exponent;
    }
    size_t point = std::min(mantissa.find('.'), mantissa.size());
    size_t first = mantissa.find_first_of("123456789");
    if (first == std::string_view::npos) return 0;  // zero is never out of range
    long position = first < point ? static_cast<long>(point - first) - 1 : -static_cast<long>(first - point);
    return position + exponent;
  }

  // The order of the tests matters. A point before a digit must be taken as a number before the
  // symbols see it, a '[' must be tried as a long bracket before it counts as an index, and a '}'
  // may have to go back into an interpolated string. What no branch takes ends in an error.
  Token next() {
    skip_space();
    Token token;
    token.line = line_;
    if (eof()) {
      token.kind = Tok::Eof;
      token.raw = "<eof>";
      return token;
    }
    char c = at();
    if (name_start(c)) {
      size_t start = pos_;
      while (name_char(at())) ++pos_;
      token.text = std::string(src_.substr(start, pos_ - start));
      token.raw = token.text;
      token.kind = is_keyword(token.text) ? Tok::Keyword : Tok::Name;
      return token;
    }
    if (digit(c) || (c == '.' && digit(at(1)))) return read_number(line_);
    if (c == '"' || c == '\'') return read_string(line_);
    if (c == '`') {
      ++pos_;
      return read_interp(true, line_);
    }
    if (c == '[') {
      int level = long_bracket_level();
      if (level >= 0) {
        // Kept because read_long moves line_ on. The token belongs to the line where the string
        // begins, and the output writes its text there on a single line with the breaks escaped.
        int start_line = line_;
        token.kind = Tok::String;
        token.text = read_long(level, start_line, false);
        token.raw = "[[";
        token.line = start_line;
        return token;
      }
      if (at(1) == '=') fail(line_, "Invalid long string delimiter");
    }
    if (c == '@') {
      ++pos_;
      if (!name_start(at())) fail(line_, "Expected identifier after '@'");
      size_t start = pos_;
      while (name_char(at())) ++pos_;
      token.kind = Tok::Attribute;
      token.text = std::string(src_.substr(start, pos_ - start));
      token.raw = "@" + token.text;
      return token;
    }
    if (c == '{') {
      braces_.push_back('b');
    } else if (c == '}') {
      // A '}' that closes a table, or that has no open brace at all, falls through to the symbols,
      // and the parser judges whether it fits.
      if (!braces_.empty()) {
        char kind = braces_.back();
        braces_.pop_back();
        if (kind == 'i') {
          ++pos_;
          return read_interp(false, line_);
        }
      }
    }
    // Longer symbols must precede their own beginnings: "..." and "..=" before "..", "//=" before
    // "//". "<<" and ">>" are left out, so the end of "Array<Array<number>>" arrives as two '>'
    // tokens that close one list each.
    static constexpr std::array<std::string_view, 17> kLong = {"...", "..=", "//=", "==", "~=", "<=", ">=", "//", "..",
                                                               "::", "->", "+=", "-=", "*=", "/=", "%=", "^="};
    for (std::string_view symbol : kLong) {
      if (src_.substr(pos_, symbol.size()) == symbol) {
        pos_ += symbol.size();
        token.kind = Tok::Symbol;
        token.text = std::string(symbol);
        token.raw = token.text;
        return token;
      }
    }
    static constexpr std::string_view kShort = "+-*/%^#<>=(){}[];:,.?|&~";
    if (kShort.find(c) != std::string_view::npos) {
      ++pos_;
      token.kind = Tok::Symbol;
      token.text = std::string(1, c);
      token.raw = token.text;
      return token;
    }
    if (c == '!') fail(line_, at(1) == '=' ? "Unexpected '!='; did you mean '~='?" : "Unexpected '!'; did you mean 'not'?");
    // Control bytes and bytes from 0x7F on are reported by number, since a single byte of a UTF-8
    // sequence would not print as a character. Inside strings such bytes are accepted and kept.
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) {
      fail(line_, "Unexpected character (code " + std::to_string(static_cast<unsigned char>(c)) + ")");
    }
    fail(line_, std::string("Unexpected character '") + c + "'");
  }

  std::string_view src_;
  const Deadline& deadline_;
  size_t pos_ = 0;
  int line_ = 1;
  std::vector<char> braces_;  // 'b' for a table brace, 'i' for an interpolation
};

// ---------------------------------------------------------------- output

struct Piece {
  // Must hold no line break: render() counts lines by the tags alone, so a break inside a piece
  // would shift the number of every line after it. quote() escapes line breaks for this reason.
  std::string text;
  int line;
};
using Code = std::vector<Piece>;

void add(Code& code, std::string text, int line) { code.push_back(Piece{std::move(text), line}); }
void append(Code& code, const Code& more) { code.insert(code.end(), more.begin(), more.end()); }
// Punctuation the translator adds takes its line from the code next to it by way of these two
// functions. Tagged with a later line, it would push the code after it onto a wrong line. The
// fallback serves code without pieces.
int first_line(const Code& code, int fallback) { return code.empty() ? fallback : code.front().line; }
int last_line(const Code& code, int fallback) { return code.empty() ? fallback : code.back().line; }

// Control bytes are written as decimal escapes with all three digits, so that a digit after them
// is not read as part of the escape: a line break followed by 1 becomes "\0101", byte 10 and then
// '1'. Bytes from 0x80 on are copied, which keeps UTF-8 text as it is.
std::string quote(std::string_view bytes) {
  std::string out = "\"";
  for (char c : bytes) {
    auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03u", static_cast<unsigned>(u));
      out += buf;
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

// A numeric literal as a Lua float literal, so that 5.4 never makes it an
// integer (integer division by zero and overflow would behave differently).
std::string float_literal(double value) {
  // Lua has no name for infinity, but it reads a literal beyond the range of a double as one.
  if (std::isinf(value)) return "1e999";
  char buf[64];
  auto result = std::to_chars(buf, buf + sizeof buf, value);
  std::string text(buf, result.ptr);
  // to_chars writes the shortest form, which for 3 is "3" and would be an integer in Lua, so it
  // becomes "3.0". A form with a point or an exponent, such as "1e+300", is a float already.
  if (text.find_first_of(".en") == std::string::npos) text += ".0";
  return text;
}

std::string render(const Code& code) {
  std::string out;
  int line = 1;
  bool fresh = true;
  for (const Piece& piece : code) {
    if (piece.line > line) {
      out.append(static_cast<size_t>(piece.line - line), '\n');
      line = piece.line;
      fresh = true;
    }
    // The blank keeps neighbouring words apart, and also signs: in "a - -b" the two minus signs
    // written together would start a comment.
    if (!fresh) out += ' ';
    out += piece.text;
    fresh = false;
  }
  out += '\n';
  return out;
}

// ---------------------------------------------------------------- parser

struct Expr {
  // The kind tells callers what may be done with the expression. Name and Index can be assigned
  // to, Call can stand as a statement, and Call and Vararg can yield several values. Other covers
  // the rest, including anything in parentheses, so "(x) = 1" is refused.
  enum class Kind { Other, Name, Index, Call, Vararg };
  Kind kind = Kind::Other;
  Code code;
  // For t.a.b the code is the pieces "t", ".a", ".b", object_end is 2 and the key is the quoted
  // string "b". compound_assignment uses this to evaluate object and key separately.
  size_t object_end = 0;  // Index: the indexed value is code's first object_end pieces
  Code key;             // Index: the key (a quoted string for `.name`)
  bool truthy = false;       // a literal that is never nil or false
  bool helper_call = false;  // the whole expression is a call of a runtime helper
  bool stable = false;       // Index: a variable indexed by a variable or a constant
};

// How deeply the emitted Lua may nest, counted in the nesting levels of Lua's
// own parser (which stops at 200, including the C calls that load the
// chunk): forms that emit more nesting than they have count for it.
constexpr int kMaxDepth = 180;

// Names that are plain to Luau but special to Lua 5.4: `goto` is reserved
// there, and `_ENV` would reach the chunk's environment.
std::string lua_name(const std::string& name) {
  // Applied to variables, parameters, loop variables and the first name of a function statement.
  // Field names are not renamed, since they are keys that other code may use: t._ENV stays as
  // written.
  if (name == "goto" || name == "_ENV") return "__luau_" + name;
  return name;
}

// A parsing method starts on the first token of its form, leaves cur() on the first token behind
// it and returns the Lua pieces for it, or nothing for types. Errors throw and are not recovered
// from. References from cur() stay valid after advance(), because tokens_ is not resized while
// parsing.
class Parser {
 public:
  Parser(std::vector<Token> tokens, const Deadline& deadline) : tokens_(std::move(tokens)), deadline_(deadline) {}

  Code chunk() {
    // The chunk itself counts as a vararg function, so '...' is allowed at its top level. block()
    // also stops at a stray "end", "else", "elseif" or "until", hence the test for Eof after it.
    functions_.push_back(Function{{}, true});
    Code code = block(nullptr);
    if (cur().kind != Tok::Eof) fail_expected("<eof>");
    functions_.pop_back();
    return code;
  }

 private:
  // `used` is set when a continue emits its goto, and a label is written for such loops only. The
  // id is unique in the whole chunk, because Lua refuses a label whose name is already visible
  // from an enclosing block.
  struct Loop {
    int id;
    bool used = false;
  };
  // One entry for each function being parsed, the innermost last. Its own list of loops keeps
  // break and continue in a nested function from reaching a loop outside it.
  struct Function {
    std::vector<Loop> loops;
    bool vararg;
  };
  // What a repeat loop needs from its body: where the first `continue` is and
  // which locals the body declares at its top level.
  struct BodyInfo {
    // SIZE_MAX means that no continue was seen; repeat_statement takes the smaller of this and the
    // statement count, which then leaves nothing to split off.
    size_t first_continue = SIZE_MAX;
    std::vector<std::pair<size_t, std::string>> locals;  // (statement index, name)
    std::vector<Code> statements;
  };

  class Depth {
   public:
    // `levels`: how many nesting levels of the emitted Lua this form adds.
    explicit Depth(Parser& parser, int levels = 1) : parser_(parser), levels_(levels) {
      // Adds the levels before testing them. When fail() throws, the destructor does not run and
      // depth_ stays raised, which has no effect because the exception ends the parse. The limit
      // also bounds the recursion of this parser itself.
      parser_.depth_ += levels;
      if (parser_.depth_ > kMaxDepth) {
        parser_.fail(parser_.cur().line,
                     "Exceeded allowed recursion depth; simplify your expression to make the code compile");
      }
    }
    ~Depth() { parser_.depth_ -= levels_; }
    Depth(const Depth&) = delete;
    Depth& operator=(const Depth&) = delete;

   private:
    Parser& parser_;
    int levels_;
  };

  // -------- tokens

  const Token& cur() {
    // An Error token raises its message here, at the moment the parser reaches it.
    const Token& token = tokens_[pos_];
    if (token.kind == Tok::Error) throw SyntaxError{token.line, token.text};
    return token;
  }
  // Unlike cur() this does not throw on an Error token, so looking ahead cannot raise a lexical
  // error before the parser gets there. The index is held at the last token.
  const Token& peek(size_t ahead = 1) const {
    size_t index = std::min(pos_ + ahead, tokens_.size() - 1);
    return tokens_[index];
  }
  const Token& prev() const { return tokens_[pos_ == 0 ? 0 : pos_ - 1]; }
  void advance() {
    // The position stays on the final Eof or Error token, so tokens_[pos_] is in range however
    // often this is called.
    if (tokens_[pos_].kind != Tok::Eof && tokens_[pos_].kind != Tok::Error) ++pos_;
    if (++steps_ % kClockStride == 0 && deadline_.passed()) throw OutOfTime{};
  }
  bool is(std::string_view symbol) {
    const Token& token = cur();
    return (token.kind == Tok::Symbol || token.kind == Tok::Keyword) && token.text == symbol;
  }
  static bool token_is(const Token& token, std::string_view symbol) {
    return (token.kind == Tok::Symbol || token.kind == Tok::Keyword) && token.text == symbol;
  }
  bool accept(std::string_view symbol) {
    if (!is(symbol)) return false;
    advance();
    return true;
  }

  [[noreturn]] void fail(int line, std::string message) { throw SyntaxError{line, std::move(message)}; }

  static std::string describe(const Token& token) {
    if (token.kind == Tok::Eof) return "<eof>";
    if (token.kind == Tok::InterpBegin || token.kind == Tok::InterpSimple) return "interpolated string";
    if (token.kind == Tok::String) return token.raw;
    return "'" + token.raw + "'";
  }

  [[noreturn]] void fail_expected(std::string_view what) {
    const Token& token = cur();
    fail(token.line, "Expected " + std::string(what) + ", got " + describe(token));
  }

  // Returns the line of the symbol it consumed, so that a caller can emit the same symbol on that
  // line.
  int expect(std::string_view symbol) {
    if (!is(symbol)) fail_expected("'" + std::string(symbol) + "'");
    int line = cur().line;
    advance();
    return line;
  }

  int expect_close(std::string_view closer, std::string_view opener, int open_line) {
    if (!is(closer)) {
      const Token& token = cur();
      fail(token.line, "Expected '" + std::string(closer) + "' (to close '" + std::string(opener) + "' at line " +
                           std::to_string(open_line) + "), got " + describe(token));
    }
    int line = cur().line;
    advance();
    return line;
  }

  Token expect_name(std::string_view context) {
    const Token& token = cur();
    if (token.kind != Tok::Name) fail_expected("identifier when parsing " + std::string(context));
    Token copy = token;
    advance();
    return copy;
  }

  // -------- blocks and statements

  bool block_follow() {
    const Token& token = cur();
    if (token.kind == Tok::Eof) return true;
    return token.kind == Tok::Keyword &&
           (token.text == "end" || token.text == "else" || token.text == "elseif" || token.text == "until");
  }

  Code join(const std::vector<Code>& statements) {
    Code code;
    for (const Code& statement : statements) append(code, statement);
    return code;
  }

  Code block(BodyInfo* info) {
    BodyInfo local_info;
    BodyInfo& body = info ? *info : local_info;
    // Indices, not pointers: nested loops and functions grow these vectors.
    size_t function = functions_.size() - 1;
    // The loop whose body this is, if any, sits at loop - 1. Inner loops are pushed and popped
    // beyond it, and functions in the body get entries of their own, so both indices stay right
    // while the vectors grow.
    size_t loop = functions_[function].loops.size();
    while (!block_follow()) {
      if (accept(";")) continue;
      bool last = false;
      size_t index = body.statements.size();
      std::vector<std::string> declared;
      Code code = statement(last, declared);
      for (std::string& name : declared) body.locals.emplace_back(index, std::move(name));
      // Looked at after each statement of the body's top level, so a continue deep inside an if is
      // credited to that whole if. Later ones change nothing: only the position of the first
      // decides where a repeat body is split.
      if (info && loop > 0 && functions_[function].loops[loop - 1].used && body.first_continue == SIZE_MAX) {
        body.first_continue = index;
      }
      body.statements.push_back(std::move(code));
      // Nothing may follow return, break or continue in a block. The loop stops here, and the
      // caller, which expects a closing word, reports whatever comes next.
      if (last) {
        accept(";");
        break;
      }
    }
    // Loops pass `info` and take the statements from there one by one, since they may have to wrap
    // some of them; the returned code is then empty.
    return info ? Code{} : join(body.statements);
  }

  // Adds the statement separator that keeps Lua from reading the next
  // statement's opening parenthesis as a call.
  static void end_statement(Code& code, int line) { add(code, ";", last_line(code, line)); }

  Code statement(bool& last, std::vector<std::string>& declared) {
    Depth depth(*this);
    const Token& token = cur();
    int line = token.line;
    if (token.kind == Tok::Keyword) {
      if (token.text == "if") return if_statement();
      if (token.text == "while") return while_statement();
      if (token.text == "do") {
        advance();
        Code code;
        add(code, "do", line);
        append(code, block(nullptr));
        add(code, "end", expect_close("end", "do", line));
        return code;
      }
      if (token.text == "for") return for_statement();
      if (token.text == "repeat") return repeat_statement();
      if (token.text == "function") return function_statement();
      if (token.text == "local") return local_statement(declared);
      if (token.text == "return") {
        last = true;
        return return_statement();
      }
      if (token.text == "break") {
        advance();
        if (functions_.back().loops.empty()) fail(line, "break statement must be inside a loop");
        last = true;
        Code code;
        add(code, "break", line);
        end_statement(code, line);
        return code;
      }
    }
    // Attributes leave no trace in the output. They are read past, and the only thing checked is
    // that a function follows.
    if (token.kind == Tok::Attribute) {
      while (cur().kind == Tok::Attribute) advance();
      if (is("function")) return function_statement();
      if (is("local") && token_is(peek(), "function")) return local_statement(declared);
      fail_expected("'function' after attributes");
    }
    if (is("::")) fail(line, "Labels are not supported; use 'break', 'continue' or a function instead");
    if (token.kind == Tok::Name) {
      const Token& next = peek();
      // "continue" is an ordinary name to the lexer, so the next token decides: "continue = 1"
      // goes on to be parsed as an assignment to a variable.
      if (token.text == "continue" && !continues_expression(next)) {
        advance();
        if (functions_.back().loops.empty()) fail(line, "continue statement must be inside a loop");
        Loop& loop = functions_.back().loops.back();
        // Marks the innermost loop, which makes loop_body or repeat_statement write the label this
        // goto needs. For loop 3 the output is "goto __continue_3 ;".
        loop.used = true;
        last = true;
        Code code;
        add(code, "goto", line);
        add(code, "__continue_" + std::to_string(loop.id), line);
        end_statement(code, line);
        return code;
      }
      // "type Point = ..." is an alias, while in "type(x)" or "type = 1" the word is a plain name
      // and goes on to the expression. The alias returns no pieces, and since later pieces carry
      // their own lines, dropping it shifts nothing.
      if (token.text == "type" && (next.kind == Tok::Name || token_is(next, "function"))) {
        type_alias();
        return {};
      }
      if (token.text == "export" && next.kind == Tok::Name && next.text == "type") {
        advance();
        type_alias();
        return {};
      }
      // Only a name on the same line makes this a jump. "goto = 1" goes on as a variable, which
      // lua_name renames in the output.
      if (token.text == "goto" && next.kind == Tok::Name && next.line == line) {
        fail(line, "goto is not supported; use 'break', 'continue' or a function instead");
      }
    }
    return expression_statement();
  }

  // After the word `continue`, these tokens make it a variable rather than
  // the statement (`continue = 1`, `continue(x)`, `continue.x`).
  static bool continues_expression(const Token& next) {
    if (next.kind == Tok::String || next.kind == Tok::InterpSimple || next.kind == Tok::InterpBegin) return true;
    if (next.kind != Tok::Symbol) return false;
    static constexpr std::array<std::string_view, 15> kFollow = {"(", "[", ".", ":", "=", ",", "{", "+=", "-=",
                                                                 "*=", "/=", "//=", "%=", "^=", "..="};
    return std::find(kFollow.begin(), kFollow.end(), next.text) != kFollow.end();
  }

  Code if_statement() {
    int open_line = cur().line;
    Code code;
    add(code, "if", open_line);
    advance();
    append(code, expr().code);
    add(code, "then", expect("then"));
    append(code, block(nullptr));
    while (is("elseif")) {
      add(code, "elseif", cur().line);
      advance();
      append(code, expr().code);
      add(code, "then", expect("then"));
      append(code, block(nullptr));
    }
    if (is("else")) {
      add(code, "else", cur().line);
      advance();
      append(code, block(nullptr));
    }
    add(code, "end", expect_close("end", "if", open_line));
    return code;
  }

  int new_loop() {
    int id = ++labels_;
    functions_.back().loops.push_back(Loop{id});
    return id;
  }

  // A loop body up to its `end`; a `continue` target goes right before `end`,
  // where Lua lets a goto reach it past the body's locals.
  Code loop_body(std::string_view opener, int open_line) {
    int id = new_loop();
    BodyInfo body;
    block(&body);
    // Read before pop_back removes the entry, and through back() again, because parsing the body
    // may have moved the vector's storage.
    bool used = functions_.back().loops.back().used;
    functions_.back().loops.pop_back();
    int end_line = expect_close("end", opener, open_line);
    Code code;
    for (size_t i = 0; i < body.statements.size(); ++i) {
      const Code& statement = body.statements[i];
      // Lua wants `return` last in its block, and the label follows it.
      bool wrap = used && i + 1 == body.statements.size() && !statement.empty() && statement.front().text == "return";
      // The result is "do return x end ::__continue_1:: end". The extra block makes return the
      // last statement of a block again while the label stays at the end of the loop body.
      if (wrap) add(code, "do", statement.front().line);
      append(code, statement);
      if (wrap) add(code, "end", last_line(statement, end_line));
    }
    if (used) add(code, "::__continue_" + std::to_string(id) + "::", end_line);
    add(code, "end", end_line);
    return code;
  }

  Code while_statement() {
    int open_line = cur().line;
    advance();
    Code code;
    add(code, "while", open_line);
    append(code, expr().code);
    add(code, "do", expect("do"));
    append(code, loop_body("while", open_line));
    return code;
  }

  Code for_statement() {
    int open_line = cur().line;
    advance();
    Code code;
    add(code, "for", open_line);
    Token first = expect_name("for loop");
    if (accept(":")) skip_type();
    add(code, lua_name(first.text), first.line);
    // A '=' after the first name makes this a numeric loop with two or three values; otherwise
    // more names may follow and the values come after "in".
    if (is("=")) {
      add(code, "=", cur().line);
      advance();
      append(code, expr().code);
      add(code, ",", expect(","));
      append(code, expr().code);
      if (is(",")) {
        add(code, ",", cur().line);
        advance();
        append(code, expr().code);
      }
    } else {
      while (is(",")) {
        add(code, ",", cur().line);
        advance();
        Token name = expect_name("for loop");
        if (accept(":")) skip_type();
        add(code, lua_name(name.text), name.line);
      }
      add(code, "in", expect("in"));
      std::vector<Expr> values = expr_list();
      if (values.size() == 1) {
        // Generalized iteration: the runtime turns a table into `next, t`
        // (or its __iter) and passes a function through.
        int line = first_line(values[0].code, open_line);
        add(code, "__iter", line);
        add(code, "(", line);
        append(code, values[0].code);
        add(code, ")", last_line(values[0].code, line));
      } else if (values.size() > 3 || values.back().kind == Expr::Kind::Call ||
                 values.back().kind == Expr::Kind::Vararg) {
        // Lua takes a fourth value as a variable to close and refuses most
        // values there; Luau ignores everything after the third.
        int line = first_line(values.front().code, open_line);
        // Builds "(function(__f, __s, __c) return __f, __s, __c end)(" with the list as its
        // arguments, so at most three values come out. A trailing call or '...' needs it even in a
        // short list, since how many values it yields is not known while translating.
        for (std::string_view piece : {"(", "function", "(", "__f", ",", "__s", ",", "__c", ")", "return", "__f",
                                       ",", "__s", ",", "__c", "end", ")", "("}) {
          add(code, std::string(piece), line);
        }
        Code list = join_list(values);
        append(code, list);
        add(code, ")", last_line(list, line));
      } else {
        append(code, join_list(values));
      }
    }
    add(code, "do", expect("do"));
    append(code, loop_body("for", open_line));
    return code;
  }

  Code repeat_statement() {
    int open_line = cur().line;
    advance();
    int id = new_loop();
    BodyInfo body;
    block(&body);
    functions_.back().loops.pop_back();
    int until_line = expect_close("until", "repeat", open_line);
    std::vector<std::string> seen;
    std::vector<std::string>* outer = names_seen_;
    // While the condition is parsed, primary_expr notes each variable it reads in `seen`. The
    // earlier pointer is put back afterwards because this loop may stand in a function inside
    // another loop's condition.
    names_seen_ = &seen;
    Expr condition = expr();
    names_seen_ = outer;

    Code code;
    add(code, "repeat", open_line);
    // Without a continue the split is the statement count, and the body is written whole, so the
    // condition sees its locals. With statements s0, s1, s2 and the first continue in s1 the
    // output is "repeat s0 do s1 s2 end ::__continue_1:: until c".
    size_t split = std::min(body.first_continue, body.statements.size());
    for (size_t i = 0; i < split; ++i) append(code, body.statements[i]);
    if (split < body.statements.size()) {
      // A goto may not jump forward into the scope of a local, and the label
      // cannot end the block because `until` follows; so the body from the
      // first `continue` on gets a block of its own.
      for (const auto& [index, name] : body.locals) {
        // Locals declared from the split on live in the inner block, where the condition cannot
        // see them; Lua would look the name up further out without an error. Both lists hold the
        // names as the script spells them, so renamed ones match too.
        if (index >= split && std::find(seen.begin(), seen.end(), name) != seen.end()) {
          fail(until_line, "Local " + name +
                               " used in the repeat..until condition is declared after the first continue statement");
        }
      }
      add(code, "do", first_line(body.statements[split], open_line));
      for (size_t i = split; i < body.statements.size(); ++i) append(code, body.statements[i]);
      add(code, "end", until_line);
      add(code, "::__continue_" + std::to_string(id) + "::", until_line);
    }
    add(code, "until", until_line);
    append(code, condition.code);
    return code;
  }

  Code function_statement() {
    int line = cur().line;
    advance();
    Code code;
    add(code, "function", line);
    Token name = expect_name("function name");
    add(code, lua_name(name.text), name.line);
    while (is(".") || is(":")) {
      bool colon = is(":");
      advance();
      Token field = expect_name("function name");
      // A colon may come only before the last part of the name, so the loop ends after it and the
      // parameter list must follow.
      add(code, (colon ? ":" : ".") + field.text, field.line);
      if (colon) break;
    }
    append(code, function_body(line));
    return code;
  }

  Code local_statement(std::vector<std::string>& declared) {
    int line = cur().line;
    advance();
    Code code;
    add(code, "local", line);
    if (is("function")) {
      advance();
      add(code, "function", line);
      Token name = expect_name("variable name");
      add(code, lua_name(name.text), name.line);
      declared.push_back(name.text);
      append(code, function_body(line));
      return code;
    }
    for (;;) {
      Token name = expect_name("variable name");
      add(code, lua_name(name.text), name.line);
      declared.push_back(name.text);
      if (accept(":")) skip_type();
      if (is("<")) fail(cur().line, "Local attributes such as <const> and <close> are not supported");
      if (!is(",")) break;
      add(code, ",", cur().line);
      advance();
    }
    if (is("=")) {
      add(code, "=", cur().line);
      advance();
      append(code, join_list(expr_list()));
    }
    end_statement(code, line);
    return code;
  }

  Code return_statement() {
    int line = cur().line;
    advance();
    Code code;
    add(code, "return", line);
    if (!block_follow() && !is(";")) {
      std::vector<Expr> values = expr_list();
      if (values.size() == 1 && values[0].helper_call) {
        // `return a .. b` must not become a tail call of the helper: the
        // script's frame would be gone and an error could not name its line.
        int start = first_line(values[0].code, line);
        add(code, "(", start);
        append(code, values[0].code);
        add(code, ")", last_line(values[0].code, start));
      } else {
        append(code, join_list(values));
      }
    }
    return code;
  }

  void type_alias() {
    int line = cur().line;
    advance();  // `type`
    if (is("function")) {
      // A type function runs only in the type checker: parse and drop it.
      advance();
      expect_name("type function name");
      // The code this returns is thrown away, but the body is still parsed, so syntax errors in it
      // are reported.
      function_body(line);
      return;
    }
    expect_name("type name");
    if (is("<")) skip_generics(true);
    expect("=");
    skip_type();
  }

  Code expression_statement() {
    int line = cur().line;
    Expr first = suffixed_expr();
    const Token& token = cur();
    // A compound operator is recognised as a symbol of two or more characters that ends in '=' and
    // is none of the four comparisons. This takes in "+=" and "..=" as well as the three-character
    // "//=".
    if (token.kind == Tok::Symbol && token.text.size() >= 2 && token.text.back() == '=' && token.text != "==" &&
        token.text != "~=" && token.text != "<=" && token.text != ">=") {
      return compound_assignment(std::move(first), line);
    }
    if (is("=") || is(",")) {
      std::vector<Expr> targets;
      targets.push_back(std::move(first));
      while (accept(",")) targets.push_back(suffixed_expr());
      Code code;
      for (size_t i = 0; i < targets.size(); ++i) {
        if (targets[i].kind != Expr::Kind::Name && targets[i].kind != Expr::Kind::Index) {
          fail(first_line(targets[i].code, line), "Assigned expression must be a variable or a field");
        }
        if (i > 0) add(code, ",", first_line(targets[i].code, line));
        append(code, targets[i].code);
      }
      add(code, "=", expect("="));
      append(code, join_list(expr_list()));
      end_statement(code, line);
      return code;
    }
    if (first.kind != Expr::Kind::Call) {
      // Tested before the general message, so that "a & b" as a statement gets the hint about
      // bit32.
      if (token.kind == Tok::Symbol && (token.text == "&" || token.text == "|" || token.text == "~")) bitwise();
      fail(line, "Incomplete statement: expected assignment or a function call");
    }
    Code code = std::move(first.code);
    end_statement(code, line);
    return code;
  }

  Code compound_assignment(Expr target, int line) {
    std::string op = cur().text;
    op.pop_back();
    int op_line = cur().line;
    advance();
    if (target.kind != Expr::Kind::Name && target.kind != Expr::Kind::Index) {
      fail(line, "Assigned expression must be a variable or a field");
    }
    Expr value = expr();
    // The parentheses around the value are needed for priority: "x *= a + b" becomes "x = x * (a +
    // b)", where without them only a would be multiplied. `current` is the target as written, or
    // the slot made of temporaries.
    auto combine = [&](const Code& current) {
      Code out;
      if (op == "..") {
        add(out, "__cat", op_line);
        add(out, "(", op_line);
        append(out, current);
        add(out, ",", op_line);
        append(out, value.code);
        add(out, ")", last_line(value.code, op_line));
      } else {
        append(out, current);
        add(out, op, op_line);
        add(out, "(", op_line);
        append(out, value.code);
        add(out, ")", last_line(value.code, op_line));
      }
      return out;
    };
    Code code;
    // A value without calls cannot reassign the target's variables, so a
    // variable indexed by a variable or a constant may then be read twice;
    // keeping the script's own form keeps its names in error messages.
    bool calls = std::any_of(value.code.begin(), value.code.end(),
                             [](const Piece& piece) { return piece.text == "(" || piece.text == "function"; });
    if (target.kind == Expr::Kind::Name || (target.stable && !calls)) {
      append(code, target.code);
      add(code, "=", op_line);
      append(code, combine(target.code));
    } else {
      // The object and the key are evaluated once, as the script wrote them.
      int n = ++temps_;
      std::string object = "__luau_o" + std::to_string(n);
      std::string key = "__luau_k" + std::to_string(n);
      add(code, "do", line);
      add(code, "local", line);
      add(code, object, line);
      add(code, ",", line);
      add(code, key, line);
      add(code, "=", line);
      code.insert(code.end(), target.code.begin(),
                  target.code.begin() + static_cast<std::ptrdiff_t>(target.object_end));
      // The comma also narrows an object that is a call to its first value, as a list keeps
      // several values from its last entry only.
      add(code, ",", line);
      append(code, target.key);
      add(code, ";", op_line);
      Code slot;
      add(slot, object, op_line);
      add(slot, "[", op_line);
      add(slot, key, op_line);
      add(slot, "]", op_line);
      append(code, slot);
      add(code, "=", op_line);
      append(code, combine(slot));
      add(code, "end", last_line(value.code, op_line));
    }
    end_statement(code, line);
    return code;
  }

  // -------- functions

  // Parameters and body after the function's name; a method's `self` comes
  // from the colon in its name, as in Lua.
  Code function_body(int line) {
    if (is("<")) skip_generics(false);
    Code code;
    add(code, "(", expect("("));
    bool vararg = false;
    bool first = true;
    while (!is(")")) {
      if (!first) add(code, ",", expect(","));
      first = false;
      if (is("...")) {
        add(code, "...", cur().line);
        advance();
        vararg = true;
        if (accept(":")) skip_variadic_annotation();
        break;
      }
      Token name = expect_name("function parameter");
      add(code, lua_name(name.text), name.line);
      if (accept(":")) skip_type();
    }
    add(code, ")", expect(")"));
    if (accept(":")) skip_return_type();
    // The entry is pushed when the header has been read and popped before "end" is expected, so it
    // covers exactly the body. It starts without loops, and its vararg flag decides whether '...'
    // may be used there.
    functions_.push_back(Function{{}, vararg});
    append(code, block(nullptr));
    functions_.pop_back();
    add(code, "end", expect_close("end", "function", line));
    return code;
  }

  // -------- expressions

  std::vector<Expr> expr_list() {
    std::vector<Expr> list;
    list.push_back(expr());
    while (accept(",")) list.push_back(expr());
    return list;
  }

  static Code join_list(const std::vector<Expr>& list) {
    Code code;
    for (size_t i = 0; i < list.size(); ++i) {
      if (i > 0) add(code, ",", first_line(list[i].code, last_line(code, 1)));
      append(code, list[i].code);
    }
    return code;
  }

  Expr expr() { return subexpr(0); }

  struct Priority {
    int left;
    int right;
  };

  // The left number is compared with the limit of the operand being read, and the right number is
  // the limit for the operand that follows. Equal numbers group to the left: in "a - b - c" the
  // operand after the first minus stops at the second (6 <= 6). A smaller right number groups to
  // the right: in "a ^ b ^ c" 10 > 9, so b ^ c is read first.
  static bool binary_priority(const Token& token, Priority& priority) {
    if (token.kind != Tok::Symbol && token.kind != Tok::Keyword) return false;
    const std::string& op = token.text;
    if (op == "or") priority = {1, 1};
    else if (op == "and") priority = {2, 2};
    else if (op == "<" || op == ">" || op == "<=" || op == ">=" || op == "~=" || op == "==") priority = {3, 3};
    else if (op == "..") priority = {5, 4};
    else if (op == "+" || op == "-") priority = {6, 6};
    else if (op == "*" || op == "/" || op == "//" || op == "%") priority = {7, 7};
    else if (op == "^") priority = {10, 9};
    else return false;
    return true;
  }

  // Lies between '*' with 7 and '^' with 10: "-x ^ 2" is the negative of x ^ 2, while "-x * 2"
  // multiplies the negative of x.
  static constexpr int kUnaryPriority = 8;

  [[noreturn]] void bitwise() {
    const Token& token = cur();
    const Token& next = peek();
    // "&&" arrives as two '&' tokens, because the lexer does not join them; on one line they get
    // the hint to write "and", and "||" the hint to write "or".
    if ((token.text == "&" || token.text == "|") && token_is(next, token.text) && next.line == token.line) {
      fail(token.line, "Unexpected '" + token.text + token.text + "'; did you mean '" +
                           (token.text == "&" ? "and" : "or") + "'?");
    }
    fail(token.line, "Bitwise operators are not supported; use the bit32 library (bit32.band, bit32.bor, bit32.bxor, "
                     "bit32.bnot, bit32.lshift, bit32.rshift)");
  }

  // Reads an operand and then every binary operator that binds tighter than `limit`. The operators
  // are written out without added parentheses, because Lua 5.4 ranks them in the same order as the
  // table above.
  Expr subexpr(int limit) {
    Depth depth(*this);
    Expr left;
    const Token& token = cur();
    if (token_is(token, "not") || token_is(token, "-") || token_is(token, "#")) {
      std::string op = token.text;
      int line = token.line;
      advance();
      // Only the code of the operand is taken over, not its flags. So -1 does not count as truthy,
      // and an if expression with it uses the table form, which gives the same value.
      Expr operand = subexpr(kUnaryPriority);
      add(left.code, op, line);
      append(left.code, operand.code);
    } else if (token_is(token, "~")) {
      bitwise();
    } else {
      left = simple_expr();
    }
    for (;;) {
      const Token& op_token = cur();
      if (op_token.kind == Tok::Symbol) {
        const std::string& text = op_token.text;
        // The lexer gives "<<" and ">>" as two tokens, so a shift is recognised here by a pair on
        // one line.
        bool doubled = (text == "<" || text == ">") && token_is(peek(), text) && peek().line == op_token.line;
        if (text == "&" || text == "|" || text == "~" || doubled) bitwise();
      }
      Priority priority{};
      if (!binary_priority(op_token, priority) || priority.left <= limit) break;
      std::string op = op_token.text;
      int line = op_token.line;
      advance();
      Expr combined;
      if (op == "..") {
        // The whole chain at once, without recursing per operand: a long
        // chain must not exhaust the parser's depth.
        std::vector<Expr> operands;
        std::vector<int> lines{line};
        operands.push_back(std::move(left));
        // With limit 5 the operand stops at the next ".." (5 <= 5) and leaves it to this loop, but
        // takes in a '+' (6): "a .. b + c .. d" has the operands a, b + c and d.
        operands.push_back(subexpr(priority.left));
        while (is("..")) {
          lines.push_back(cur().line);
          advance();
          operands.push_back(subexpr(priority.left));
        }
        combined = concatenation(operands, lines, 0, operands.size());
        // Released at the end of this branch. It is here for the test in its constructor: the
        // calls just built must fit into the limit at the depth where this chain stands.
        Depth calls(*this, chain_depth(operands.size()));
      } else {
        Expr right = subexpr(priority.right);
        combined.code = std::move(left.code);
        add(combined.code, op, line);
        append(combined.code, right.code);
      }
      left = std::move(combined);
    }
    return left;
  }

  // Concatenation of operands [from, to); lines[i] is the line of the `..`
  // after operand i. Up to kExactChain operands nest to the right, exactly
  // as `..` associates; a longer chain is split in halves first, which gives
  // the same text but keeps the emitted calls shallow enough for Lua.
  static constexpr size_t kExactChain = 32;

  // How deeply the `__cat` calls of a chain of `count` operands nest.
  static int chain_depth(size_t count) {
    // Must follow the split that concatenation() makes. 32 operands nest 31 deep; 33 are halved
    // into 16 and 17, and the larger half gives 1 + 16 = 17; 100 give 1 + 1 + 24 = 26.
    if (count <= kExactChain) return static_cast<int>(count) - 1;
    return 1 + chain_depth(count - count / 2);
  }

  static Expr concatenation(std::vector<Expr>& operands, const std::vector<int>& lines, size_t from, size_t to) {
    if (to - from == 1) return std::move(operands[from]);
    // Up to 32 operands split off the first one: "a .. b .. c" becomes "__cat(a, __cat(b, c))".
    // Each operand is moved out when its range has shrunk to one, so the vector is used up
    // afterwards.
    size_t split = to - from <= kExactChain ? from + 1 : from + (to - from) / 2;
    Expr left = concatenation(operands, lines, from, split);
    Expr right = concatenation(operands, lines, split, to);
    // The operator between the two halves follows operand split - 1, and its line is where the
    // comma goes.
    int line = lines[split - 1];
    int start = first_line(left.code, line);
    Expr out;
    add(out.code, "__cat", start);
    add(out.code, "(", start);
    append(out.code, left.code);
    add(out.code, ",", line);
    append(out.code, right.code);
    add(out.code, ")", last_line(right.code, line));
    out.helper_call = true;
    return out;
  }

  Expr simple_expr() {
    Expr out = simple_expr_base();
    while (is("::")) {
      // A type assertion keeps the value; it narrows a call or `...` to one
      // value, which parentheses do in Lua.
      advance();
      skip_type();
      if (out.kind == Expr::Kind::Call || out.kind == Expr::Kind::Vararg) {
        int line = first_line(out.code, 1);
        Code wrapped;
        add(wrapped, "(", line);
        append(wrapped, out.code);
        add(wrapped, ")", last_line(out.code, line));
        out.code = std::move(wrapped);
      }
      // After this the expression counts as a single value: a for loop over a list that ends in it
      // needs no wrapper, and a return or an argument list gets exactly one value from it.
      out.kind = Expr::Kind::Other;
    }
    return out;
  }

  // Literals, functions and tables return at once, without a look for suffixes, so a string or
  // table must stand in parentheses to be indexed or called on. Whatever is none of these goes to
  // suffixed_expr.
  Expr simple_expr_base() {
    const Token& token = cur();
    int line = token.line;
    Expr out;
    switch (token.kind) {
      case Tok::Number:
        add(out.code, float_literal(token.number), line);
        out.truthy = true;
        advance();
        return out;
      case Tok::String:
        add(out.code, quote(token.text), line);
        out.truthy = true;
        advance();
        return out;
      case Tok::InterpSimple:
      case Tok::InterpBegin:
        out.code = interpolated();
        out.truthy = true;
        return out;
      case Tok::Attribute:
        while (cur().kind == Tok::Attribute) advance();
        if (!is("function")) fail_expected("'function' after attributes");
        return simple_expr_base();
      case Tok::Keyword:
        if (token.text == "nil" || token.text == "false" || token.text == "true") {
          add(out.code, token.text, line);
          out.truthy = token.text == "true";
          advance();
          return out;
        }
        if (token.text == "function") {
          advance();
          add(out.code, "function", line);
          append(out.code, function_body(line));
          out.truthy = true;
          return out;
        }
        if (token.text == "if") return if_expression();
        break;
      case Tok::Symbol:
        if (token.text == "...") {
          // Asks the innermost function only: a function without '...' in its parameters cannot
          // use that of the function around it.
          if (!functions_.back().vararg) fail(line, "Cannot use '...' outside of a vararg function");
          add(out.code, "...", line);
          out.kind = Expr::Kind::Vararg;
          advance();
          return out;
        }
        if (token.text == "{") {
          out.code = table_constructor();
          out.truthy = true;
          return out;
        }
        break;
      default:
        break;
    }
    return suffixed_expr();
  }

  Code interpolated() {
    Code code;
    int line = cur().line;
    if (cur().kind == Tok::InterpSimple) {
      add(code, quote(cur().text), line);
      advance();
      return code;
    }
    Depth depth(*this, 2);  // the parentheses and the `__tostr` call around each value
    // The text "hi {n}!" between backticks becomes ("hi " .. __tostr(n) .. "!"). The outer
    // parentheses keep the parts together when a tighter operator stands next to the string. Empty
    // text between expressions is left out.
    add(code, "(", line);
    bool any = false;
    auto piece = [&](Code part) {
      if (any) add(code, "..", first_line(part, line));
      append(code, part);
      any = true;
    };
    if (!cur().text.empty()) piece(Code{Piece{quote(cur().text), line}});
    advance();
    for (;;) {
      // The closing brace and the text after it are one token, so finding that token where an
      // expression should start means that the braces were empty.
      if (cur().kind == Tok::InterpEnd || cur().kind == Tok::InterpMid) {
        fail(cur().line, "Malformed interpolated string, expected expression inside '{}'");
      }
      Expr value = expr();
      Code part;
      int value_line = first_line(value.code, line);
      add(part, "__tostr", value_line);
      add(part, "(", value_line);
      append(part, value.code);
      add(part, ")", last_line(value.code, value_line));
      piece(std::move(part));
      const Token& token = cur();
      if (token.kind == Tok::InterpMid || token.kind == Tok::InterpEnd) {
        bool end = token.kind == Tok::InterpEnd;
        // The token that closes an expression also carries the text up to the next brace or the
        // final backtick, which is why it is added here and not in the next round.
        if (!token.text.empty()) piece(Code{Piece{quote(token.text), token.line}});
        int close_line = token.line;
        advance();
        if (end) {
          add(code, ")", close_line);
          return code;
        }
        continue;
      }
      if (token.kind == Tok::Eof) fail(line, "Malformed interpolated string; did you forget to add a '`'?");
      fail_expected("'}' after interpolated string expression");
    }
  }

  Expr if_expression() {
    Depth depth(*this, 2);  // the parentheses and the one-element tables around each value
    int line = cur().line;
    advance();
    std::vector<std::pair<Expr, Expr>> branches;
    Expr condition = expr();
    expect("then");
    Expr value = expr();
    branches.emplace_back(std::move(condition), std::move(value));
    while (is("elseif")) {
      advance();
      Expr c = expr();
      expect("then");
      Expr v = expr();
      branches.emplace_back(std::move(c), std::move(v));
    }
    if (!is("else")) fail_expected("'else' when parsing if-then-else expression");
    advance();
    Expr otherwise = expr();

    // `c and a or b` is exact when `a` can never be nil or false; otherwise
    // each value rides in a one-element table so that nil and false survive.
    bool plain = std::all_of(branches.begin(), branches.end(), [](const auto& b) { return b.second.truthy; });
    Expr out;
    // "if ok then nil else 1" becomes "((ok) and {nil} or {1.0})[1]" and gives nil for a true ok,
    // where "ok and nil or 1.0" would give 1.0. "if ok then 2 else x" can use the plain form
    // "((ok) and (2.0) or (x))": the value after else may be nil or false, since no "or" follows
    // it.
    add(out.code, "(", line);
    for (auto& [c, v] : branches) {
      int c_line = first_line(c.code, line);
      add(out.code, "(", c_line);
      append(out.code, c.code);
      add(out.code, ")", last_line(c.code, c_line));
      int v_line = first_line(v.code, c_line);
      add(out.code, "and", v_line);
      add(out.code, plain ? "(" : "{", v_line);
      append(out.code, v.code);
      add(out.code, plain ? ")" : "}", last_line(v.code, v_line));
      add(out.code, "or", last_line(v.code, v_line));
    }
    int o_line = first_line(otherwise.code, line);
    add(out.code, plain ? "(" : "{", o_line);
    append(out.code, otherwise.code);
    int end_line = last_line(otherwise.code, o_line);
    add(out.code, plain ? ")" : "}", end_line);
    add(out.code, ")", end_line);
    if (!plain) {
      add(out.code, "[", end_line);
      add(out.code, "1", end_line);
      add(out.code, "]", end_line);
    }
    return out;
  }

  Code table_constructor() {
    Depth depth(*this);
    int open_line = cur().line;
    Code code;
    add(code, "{", open_line);
    advance();
    while (!is("}")) {
      const Token& token = cur();
      if (token_is(token, "[")) {
        add(code, "[", token.line);
        advance();
        append(code, expr().code);
        add(code, "]", expect("]"));
        add(code, "=", expect("="));
        append(code, expr().code);
      } else if (token.kind == Tok::Name && token_is(peek(), "=")) {
        // "goto" is reserved in Lua 5.4 and cannot be a bare key there, so it is written as a
        // string key. The key in the table is the same.
        if (token.text == "goto") {
          add(code, "[\"goto\"]", token.line);
        } else {
          add(code, token.text, token.line);
        }
        advance();
        add(code, "=", cur().line);
        advance();
        append(code, expr().code);
      } else {
        // Written without parentheses, so that a call or '...' at the end of the list still
        // spreads all its values into the table.
        append(code, expr().code);
      }
      if (is(",") || is(";")) {
        add(code, ",", cur().line);
        advance();
        continue;
      }
      break;
    }
    add(code, "}", expect_close("}", "{", open_line));
    return code;
  }

  Expr primary_expr() {
    const Token& token = cur();
    Expr out;
    if (token.kind == Tok::Name) {
      add(out.code, lua_name(token.text), token.line);
      // The pointer is set only while the condition of a repeat loop is parsed. The name is noted
      // as the script spells it, not as lua_name writes it.
      if (names_seen_) names_seen_->push_back(token.text);
      out.kind = Expr::Kind::Name;
      advance();
      return out;
    }
    if (token_is(token, "(")) {
      int line = token.line;
      advance();
      Expr inner = expr();
      // The parentheses are kept in the output because they carry meaning: "(f())" is one value
      // even if f returns several. The kind stays Other for the same reason.
      add(out.code, "(", line);
      append(out.code, inner.code);
      add(out.code, ")", expect_close(")", "(", line));
      return out;
    }
    if (token_is(token, "::")) fail(token.line, "Labels are not supported; use 'break', 'continue' or a function instead");
    fail_expected("identifier when parsing expression");
  }

  Expr suffixed_expr() {
    Expr out = primary_expr();
    for (;;) {
      const Token& token = cur();
      int line = token.line;
      if (token_is(token, ".")) {
        advance();
        Token field = expect_name("field name");
        Expr next;
        next.kind = Expr::Kind::Index;
        // "t.x" is stable, "t.a.b" is not: its object t.a is itself a lookup, which may run an
        // __index function and so must not be repeated.
        next.stable = out.kind == Expr::Kind::Name;
        // Taken before the code is moved away and the key is appended, so that it counts the
        // pieces of the object alone.
        next.object_end = out.code.size();
        add(next.key, quote(field.text), field.line);
        next.code = std::move(out.code);
        if (field.text == "goto") {
          add(next.code, "[\"goto\"]", field.line);
        } else {
          add(next.code, "." + field.text, field.line);
        }
        out = std::move(next);
      } else if (token_is(token, "[")) {
        advance();
        Expr key = expr();
        Expr next;
        next.kind = Expr::Kind::Index;
        // A constant key is a single truthy piece, such as a number, a string or true: "t[1]" and
        // "t[i]" are stable, "t[i + 1]" is not, having several pieces and no truthy mark.
        next.stable = out.kind == Expr::Kind::Name &&
                      (key.kind == Expr::Kind::Name || (key.truthy && key.code.size() == 1));
        next.object_end = out.code.size();
        next.code = std::move(out.code);
        add(next.code, "[", line);
        append(next.code, key.code);
        next.key = std::move(key.code);
        add(next.code, "]", expect("]"));
        out = std::move(next);
      } else if (token_is(token, ":")) {
        advance();
        Token method = expect_name("method name");
        // A field named "goto" can be written in brackets, but Lua has no bracket form for a
        // method call, so this is refused.
        if (method.text == "goto") fail(method.line, "A method named 'goto' cannot be called with ':'");
        Expr next;
        next.kind = Expr::Kind::Call;
        next.code = std::move(out.code);
        add(next.code, ":" + method.text, method.line);
        append(next.code, call_args());
        out = std::move(next);
      } else if (token_is(token, "(") || token_is(token, "{") || token.kind == Tok::String ||
                 token.kind == Tok::InterpSimple || token.kind == Tok::InterpBegin) {
        Expr next;
        next.kind = Expr::Kind::Call;
        next.code = std::move(out.code);
        append(next.code, call_args());
        out = std::move(next);
      } else {
        return out;
      }
    }
  }

  Code call_args() {
    const Token& token = cur();
    int line = token.line;
    Code code;
    if (token_is(token, "(")) {
      // prev() is the last token of the expression being called. Only '(' is tested, because a
      // table or a string cannot start a statement and is not ambiguous on a new line.
      if (line != prev().line) {
        fail(line, "Ambiguous syntax: this looks like an argument list for a function call, but could also be a "
                   "start of new statement; use ';' to separate statements");
      }
      advance();
      add(code, "(", line);
      if (!is(")")) append(code, join_list(expr_list()));
      add(code, ")", expect_close(")", "(", line));
      return code;
    }
    if (token_is(token, "{")) return table_constructor();
    if (token.kind == Tok::String) {
      add(code, quote(token.text), line);
      advance();
      return code;
    }
    add(code, "(", line);
    append(code, interpolated());
    add(code, ")", last_line(code, line));
    return code;
  }

  // -------- types (read and dropped)

  void skip_type() {
    // Finds where a type ends; what it says is not kept. After an optional leading '|' or '&' come
    // simple types joined by these signs, each with any number of '?', as in "number? | string".
    Depth depth(*this);
    if (is("|") || is("&")) advance();
    skip_simple_type();
    for (;;) {
      if (accept("?")) continue;
      if (is("|") || is("&")) {
        advance();
        skip_simple_type();
        continue;
      }
      return;
    }
  }

  void skip_simple_type() {
    const Token& token = cur();
    if (token.kind == Tok::Keyword && (token.text == "nil" || token.text == "true" || token.text == "false")) {
      advance();
      return;
    }
    if (token.kind == Tok::String) {
      advance();
      return;
    }
    if (token.kind == Tok::Name) {
      if (token.text == "typeof" && token_is(peek(), "(")) {
        advance();
        int line = expect("(");
        // Parsed only to find its end: the code is dropped, so the expression is not run, but a
        // syntax error in it is still reported.
        expr();
        expect_close(")", "(", line);
        return;
      }
      advance();
      while (accept(".")) expect_name("type name");
      if (is("<")) skip_type_arguments();
      accept("...");  // a generic type pack
      return;
    }
    if (token_is(token, "{")) {
      skip_table_type();
      return;
    }
    // A type in parentheses and a function type begin alike, so both are read as a list in which
    // entries may have names, as in "(x: number) -> string". The arrow after the list tells that a
    // return type follows.
    if (token_is(token, "(") || token_is(token, "<")) {
      if (is("<")) skip_generics(false);
      int line = expect("(");
      while (!is(")")) {
        if (cur().kind == Tok::Name && token_is(peek(), ":")) {
          advance();
          advance();
        }
        skip_type();
        // The comma is read before the loop looks for ')' again, so a list may end in a comma.
        if (!accept(",")) break;
      }
      expect_close(")", "(", line);
      if (accept("->")) skip_return_type();
      return;
    }
    if (token_is(token, "...")) {
      advance();
      skip_type();
      return;
    }
    fail_expected("type");
  }

  void skip_return_type() {
    if (accept("...")) {
      skip_type();
      return;
    }
    skip_type();
  }

  void skip_variadic_annotation() {
    // `...: T` or `...: T...`
    skip_type();
  }

  // Ends a list of type arguments or generics. In `Array<number>= x` the
  // lexer saw `>=`: take the `>` and leave the `=`.
  void close_angle() {
    if (accept(">")) return;
    if (is(">=")) {
      // Rewrites the token in place and does not advance. For "type A<T>= x" the alias then finds
      // the '=' it expects at the same position.
      tokens_[pos_].text = "=";
      tokens_[pos_].raw = "=";
      return;
    }
    fail_expected("'>'");
  }

  void skip_type_arguments() {
    expect("<");
    while (!is(">")) {
      skip_type();
      if (!accept(",")) break;
    }
    close_angle();
  }

  void skip_generics(bool defaults) {
    expect("<");
    while (!is(">")) {
      expect_name("generic type");
      accept("...");
      // Defaults as in "type A<T = number>" are read for type aliases only; for functions the '='
      // is left, and close_angle reports it.
      if (defaults && accept("=")) skip_type();
      if (!accept(",")) break;
    }
    close_angle();
  }

  void skip_table_type() {
    int line = expect("{");
    auto property_start = [&] {
      const Token& token = cur();
      if (token_is(token, "[")) return true;
      if (token.kind != Tok::Name) return false;
      if (token_is(peek(), ":")) return true;
      // "read" and "write" are modifiers only when a name or '[' follows: "{read x: number}" has
      // the property x, "{read: number}" has a property called read.
      return (token.text == "read" || token.text == "write") && (peek().kind == Tok::Name || token_is(peek(), "["));
    };
    // "{number}" is no property and is read as the array form. "{}" goes on to the loop below,
    // which then has nothing to do.
    if (!is("}") && !property_start()) {
      skip_type();  // the array form {T}
      expect_close("}", "{", line);
      return;
    }
    while (!is("}")) {
      if (cur().kind == Tok::Name && (cur().text == "read" || cur().text == "write") &&
          (peek().kind == Tok::Name || token_is(peek(), "["))) {
        advance();
      }
      if (accept("[")) {
        skip_type();
        expect("]");
      } else {
        expect_name("table type property");
      }
      expect(":");
      skip_type();
      if (!accept(",") && !accept(";")) break;
    }
    expect_close("}", "{", line);
  }

  std::vector<Token> tokens_;
  const Deadline& deadline_;
  // Counts calls of advance(), to space out the looks at the clock.
  size_t steps_ = 0;
  size_t pos_ = 0;
  std::vector<Function> functions_;
  // Where primary_expr notes the variables it meets; null when no repeat condition is being
  // parsed.
  std::vector<std::string>* names_seen_ = nullptr;
  // Grows through the whole chunk and is not reset for a function, which keeps label names unique;
  // temps_ does the same for the temporaries.
  int labels_ = 0;
  int temps_ = 0;
  // Nesting levels of the emitted Lua open at the moment; Depth objects change it and take their
  // share back when they end.
  int depth_ = 0;
};

}  // namespace

VisualResult<std::string> translate(std::string_view source, std::string_view chunk, const Deadline& deadline) {
  try {
    // The source is read into tokens completely before parsing starts. A lexical error does not
    // stop that step: it waits in the list as the last token until the parser reaches it.
    Parser parser(Lexer(source, deadline).run(), deadline);
    return render(parser.chunk());
  } catch (const SyntaxError& error) {
    // Gives the form Lua uses for its own messages, chunk name and line first: for a chunk called
    // main, "main:3: Expected 'then', got 'x'".
    return visual_error(std::string(chunk) + ":" + std::to_string(error.line) + ": " + error.message);
  } catch (const OutOfTime&) {
    return visual_error(std::string(deadline.passed_text()));
  }
}

}  // namespace tavik::visual::luau
