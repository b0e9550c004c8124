#include "json/writer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/utf8.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tavik::json {

namespace {

// The escape of a byte that needs one: its second character, or 'u' for
// the \u00XX form.
inline char escape_of(unsigned char c) {
  switch (c) {
    case '"': return '"';
    case '\\': return '\\';
    case '\b': return 'b';
    case '\f': return 'f';
    case '\n': return 'n';
    case '\r': return 'r';
    case '\t': return 't';
    default: return 'u';
  }
}

inline char* put_escape(char* o, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  *o++ = '\\';
  const char e = escape_of(c);
  *o++ = e;
  if (e == 'u') {
    const char hex[4] = {'0', '0', kHex[c >> 4], kHex[c & 0xF]};
    std::memcpy(o, hex, 4);
    o += 4;
  }
  return o;
}

// Writes the character of `s` at `i` (a byte of 0x80 or more) at `o` and
// steps past it: as it is when it is UTF-8, else as one U+FFFD for its
// maximal ill-formed sequence (never more bytes than that sequence has
// room for, at six a byte).
inline char* put_non_ascii(char* o, std::string_view s, std::size_t& i) {
  const base::Utf8Step step = base::utf8_step(s.substr(i));
  if (step.valid) {
    std::memcpy(o, s.data() + i, step.length);
    o += step.length;
  } else {
    std::memcpy(o, base::kReplacementCharacter.data(), base::kReplacementCharacter.size());
    o += base::kReplacementCharacter.size();
  }
  i += step.length;
  return o;
}

// Writes `s` escaped, without quotes, at `o`, which has room for 6 * size
// bytes; returns the end. Bytes that are not UTF-8 are written as U+FFFD, so
// that the text always parses.
char* put_escaped(char* o, std::string_view s) {
  const char* p = s.data();
  const std::size_t n = s.size();
  std::size_t i = 0;
#if defined(__SSE2__)
  // Sixteen bytes are stored whole before they are looked at: the room
  // holds them, since a byte takes at most six and at least sixteen are left.
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control_max = _mm_set1_epi8(0x1F);
  while (i + 16 <= n) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), v);
    __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(v, control_max), control_max);
    __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), control);
    // Non-ASCII bytes (their top bit set) are checked one character at a time.
    int mask = _mm_movemask_epi8(hit) | _mm_movemask_epi8(v);
    if (!mask) {
      i += 16;
      o += 16;
      continue;
    }
    const auto k = static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    o += k;
    i += k;
    const auto c = static_cast<unsigned char>(p[i]);
    if (c >= 0x80) {
      o = put_non_ascii(o, s, i);
    } else {
      o = put_escape(o, c);
      ++i;
    }
  }
#endif
  while (i < n) {
    auto c = static_cast<unsigned char>(p[i]);
    if (c >= 0x80) {
      o = put_non_ascii(o, s, i);
      continue;
    }
    if (c == '"' || c == '\\' || c < 0x20)
      o = put_escape(o, c);
    else
      *o++ = static_cast<char>(c);
    ++i;
  }
  return o;
}

// The same between quotes, with room for 6 * size + 2 bytes.
inline char* put_string(char* o, std::string_view s) {
  *o++ = '"';
  o = put_escaped(o, s);
  *o++ = '"';
  return o;
}

// Runs `write(char*) -> char*` on `out`'s end with room for `most` bytes,
// then keeps what it wrote. The room is not zeroed first.
template <class F>
void write_at_end(std::string& out, std::size_t most, F write) {
  const std::size_t at = out.size();
  out.resize_and_overwrite(at + most, [&](char* buf, std::size_t) {
    return static_cast<std::size_t>(write(buf + at) - buf);
  });
}

// Longest input escaped in one piece: its worst case (six bytes each) is
// reserved up front, so a long string never asks for six times its size.
constexpr std::size_t kStringPiece = 64 * 1024;

}  // namespace

void append_string(std::string& out, std::string_view s) {
  if (s.size() <= kStringPiece) {
    write_at_end(out, s.size() * 6 + 2, [&](char* o) { return put_string(o, s); });
    return;
  }
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  for (std::size_t at = 0; at < s.size();) {
    // A piece ends before a character, not inside one: a piece's end never
    // lies past three continuation bytes, the most a character has.
    const std::size_t end = base::utf8_character_start(s, std::min(s.size(), at + kStringPiece));
    std::string_view piece = s.substr(at, end - at);
    write_at_end(out, piece.size() * 6, [&](char* o) { return put_escaped(o, piece); });
    at = end;
  }
  out.push_back('"');
}

namespace {

// Writes a float in the writer's form at `o`, which has room for
// kFloatMost bytes; returns the end.
constexpr std::size_t kFloatMost = 32;
char* put_float(char* o, double d) {
  if (!std::isfinite(d)) {
    std::memcpy(o, "null", 4);
    return o + 4;
  }
  // The shortest round-trip digits, from the scientific form "d.ddde±x".
  char sci[40];
  auto res = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
  const char* p = sci;
  const char* end = res.ptr;
  if (*p == '-') {
    *o++ = '-';
    ++p;
  }
  char digits[24];
  int len = 0;
  for (; p < end && *p != 'e'; ++p)
    if (*p != '.') digits[len++] = *p;
  int exp10 = 0;
  if (p < end) std::from_chars(p + 1 + (p[1] == '+'), end, exp10);
  auto put = [&o](const char* from, int n) {
    std::memcpy(o, from, static_cast<std::size_t>(n));
    o += n;
  };
  auto zeros = [&o](int n) {
    std::memset(o, '0', static_cast<std::size_t>(n));
    o += n;
  };
  // Value = 0.DIGITS * 10^kk.
  const int kk = exp10 + 1;
  const int k = kk - len;  // exponent of the last digit
  if (k >= 0 && kk <= 16) {
    put(digits, len);
    zeros(k);
    put(".0", 2);
  } else if (kk > 0 && kk <= 16) {
    put(digits, kk);
    *o++ = '.';
    put(digits + kk, len - kk);
  } else if (kk > -5 && kk <= 0) {
    put("0.", 2);
    zeros(-kk);
    put(digits, len);
  } else {
    *o++ = digits[0];
    if (len > 1) {
      *o++ = '.';
      put(digits + 1, len - 1);
    }
    *o++ = 'e';
    o = std::to_chars(o, o + 8, kk - 1).ptr;
  }
  return o;
}

// Nodes of up to this much compact text are written in one pass into room
// reserved for their worst case; larger ones container by container.
constexpr std::size_t kWholeMost = 256 * 1024;

// The most bytes the compact text of `node` can take, or something above
// `limit` as soon as it is known to pass it. Scalars count as the longest
// of them, a float.
std::size_t compact_most(const Node& node, std::size_t limit);

inline std::size_t element_most(const Node& node, std::size_t limit) {
  if (node.kind() == Kind::String) return node.size() * 6 + 2;
  if (node.kind() < Kind::String) return std::max(kFloatMost, node.integer_digits().size());
  return compact_most(node, limit);
}

std::size_t compact_most(const Node& node, std::size_t limit) {
  if (node.kind() == Kind::Array) {
    std::size_t n = 2 + node.size();
    for (const Node& item : node.items())
      if ((n += element_most(item, limit)) > limit) return n;
    return n;
  }
  if (node.kind() == Kind::Object) {
    std::size_t n = 2 + node.size() * 4;
    for (const Member& m : node.members())
      if ((n += m.key.size() * 6 + element_most(m.value, limit)) > limit) return n;
    return n;
  }
  return element_most(node, limit);
}

// Writes the compact text of `node` at `o`, which has room for
// compact_most(node) bytes; returns the end.
char* put_compact(char* o, const Node& node) {
  switch (node.kind()) {
    case Kind::Null:
      std::memcpy(o, "null", 4);
      return o + 4;
    case Kind::Bool:
      if (node.as_bool()) {
        std::memcpy(o, "true", 4);
        return o + 4;
      }
      std::memcpy(o, "false", 5);
      return o + 5;
    case Kind::Unsigned: return std::to_chars(o, o + 20, node.as_unsigned()).ptr;
    case Kind::Negative: return std::to_chars(o, o + 20, node.as_negative()).ptr;
    case Kind::Float:
      if (std::string_view digits = node.integer_digits(); !digits.empty()) {
        std::memcpy(o, digits.data(), digits.size());
        return o + digits.size();
      }
      return put_float(o, node.as_float());
    case Kind::String: return put_string(o, node.as_string());
    case Kind::Array: {
      *o++ = '[';
      bool first = true;
      for (const Node& item : node.items()) {
        if (!first) *o++ = ',';
        first = false;
        o = put_compact(o, item);
      }
      *o++ = ']';
      return o;
    }
    case Kind::Object: {
      *o++ = '{';
      bool first = true;
      for (const Member& m : node.members()) {
        if (!first) *o++ = ',';
        first = false;
        o = put_string(o, m.name());
        *o++ = ':';
        o = put_compact(o, m.value);
      }
      *o++ = '}';
      return o;
    }
  }
  return o;
}

}  // namespace

void append_float(std::string& out, double d) {
  write_at_end(out, kFloatMost, [d](char* o) { return put_float(o, d); });
}

Writer::Writer(std::string& out, WriteOptions options) : out_(out), indented_(options.indented) {}

void Writer::newline_indent() {
  out_.push_back('\n');
  out_.append(filled_.size() * 2, ' ');
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (filled_.empty()) return;
  if (filled_.back())
    out_.push_back(',');
  else
    filled_.back() = '\1';
  if (indented_) newline_indent();
}

void Writer::null() {
  before_value();
  out_.append("null");
}

void Writer::boolean(bool b) {
  before_value();
  out_.append(b ? "true" : "false");
}

void Writer::integer(std::int64_t n) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, r.ptr);
}

void Writer::unsigned_integer(std::uint64_t n) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, r.ptr);
}

void Writer::number(double d) {
  before_value();
  append_float(out_, d);
}

void Writer::string(std::string_view s) {
  before_value();
  append_string(out_, s);
}

void Writer::begin_object() {
  before_value();
  out_.push_back('{');
  filled_.push_back('\0');
}

void Writer::key(std::string_view k) {
  if (!filled_.empty()) {
    if (filled_.back())
      out_.push_back(',');
    else
      filled_.back() = '\1';
  }
  if (indented_) newline_indent();
  append_string(out_, k);
  out_.append(indented_ ? ": " : ":");
  after_key_ = true;
}

void Writer::end_object() {
  bool had = !filled_.empty() && filled_.back();
  if (!filled_.empty()) filled_.pop_back();
  if (indented_ && had) newline_indent();
  out_.push_back('}');
}

void Writer::begin_array() {
  before_value();
  out_.push_back('[');
  filled_.push_back('\0');
}

void Writer::end_array() {
  bool had = !filled_.empty() && filled_.back();
  if (!filled_.empty()) filled_.pop_back();
  if (indented_ && had) newline_indent();
  out_.push_back(']');
}

void Writer::value_text(std::string_view text) {
  before_value();
  out_.append(text);
}

void Writer::value(const Node& node) {
  if (!indented_) {
    const std::size_t most = compact_most(node, kWholeMost);
    if (most <= kWholeMost) {
      before_value();
      write_at_end(out_, most, [&node](char* o) { return put_compact(o, node); });
      return;
    }
  }
  switch (node.kind()) {
    case Kind::Null: null(); return;
    case Kind::Bool: boolean(node.as_bool()); return;
    case Kind::Unsigned: unsigned_integer(node.as_unsigned()); return;
    case Kind::Negative: integer(node.as_negative()); return;
    case Kind::Float:
      if (std::string_view digits = node.integer_digits(); !digits.empty()) {
        before_value();
        out_.append(digits);
        return;
      }
      number(node.as_float());
      return;
    case Kind::String: string(node.as_string()); return;
    case Kind::Array:
      begin_array();
      for (const Node& item : node.items()) value(item);
      end_array();
      return;
    case Kind::Object:
      begin_object();
      for (const Member& m : node.members()) {
        key(m.name());
        value(m.value);
      }
      end_object();
      return;
  }
}

std::string to_text(const Node& node, WriteOptions options) {
  std::string out;
  Writer w(out, options);
  w.value(node);
  return out;
}

}  // namespace tavik::json
