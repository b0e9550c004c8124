#include "json/writer.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tavik::json {

namespace {

// Index of the first byte at or after `i` that needs an escape.
inline std::size_t scan_plain(const char* s, std::size_t i, std::size_t n) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control_max = _mm_set1_epi8(0x1F);
  while (i + 16 <= n) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    // Unsigned v <= 0x1F exactly when max(v, 0x1F) == 0x1F.
    __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(v, control_max), control_max);
    __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), control);
    int mask = _mm_movemask_epi8(hit);
    if (mask) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    i += 16;
  }
#endif
  while (i < n) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\' || c < 0x20) return i;
    ++i;
  }
  return n;
}

}  // namespace

void append_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  const char* p = s.data();
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    std::size_t j = scan_plain(p, i, n);
    out.append(p + i, j - i);
    if (j >= n) break;
    auto c = static_cast<unsigned char>(p[j]);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default: {
        char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, 6);
      }
    }
    i = j + 1;
  }
  out.push_back('"');
}

void append_float(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out.append("null");
    return;
  }
  // The shortest round-trip digits, from the scientific form "d.ddde±x".
  char sci[40];
  auto res = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
  const char* p = sci;
  const char* end = res.ptr;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  char digits[24];
  int len = 0;
  for (; p < end && *p != 'e'; ++p)
    if (*p != '.') digits[len++] = *p;
  int exp10 = 0;
  if (p < end) std::from_chars(p + 1 + (p[1] == '+'), end, exp10);
  // Value = 0.DIGITS * 10^kk.
  const int kk = exp10 + 1;
  const int k = kk - len;  // exponent of the last digit
  if (k >= 0 && kk <= 16) {
    out.append(digits, static_cast<std::size_t>(len));
    out.append(static_cast<std::size_t>(k), '0');
    out.append(".0");
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, static_cast<std::size_t>(kk));
    out.push_back('.');
    out.append(digits + kk, static_cast<std::size_t>(len - kk));
  } else if (kk > -5 && kk <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-kk), '0');
    out.append(digits, static_cast<std::size_t>(len));
  } else {
    out.push_back(digits[0]);
    if (len > 1) {
      out.push_back('.');
      out.append(digits + 1, static_cast<std::size_t>(len - 1));
    }
    out.push_back('e');
    char buf[8];
    auto r = std::to_chars(buf, buf + sizeof buf, kk - 1);
    out.append(buf, r.ptr);
  }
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

void Writer::value(const Node& node) {
  switch (node.kind()) {
    case Kind::Null: null(); return;
    case Kind::Bool: boolean(node.as_bool()); return;
    case Kind::Unsigned: unsigned_integer(node.as_unsigned()); return;
    case Kind::Negative: integer(node.as_negative()); return;
    case Kind::Float: number(node.as_float()); return;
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
