#include "json/value.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/fault_ahead.hpp"
#include "base/utf8.hpp"
#include "json/arena.hpp"
#include "json/text.hpp"

namespace tavik::json {

namespace detail {

void Arena::set_inline_string(Node& node, std::string_view s) {
  node.kind_ = Kind::String;
  node.size_ = static_cast<std::uint32_t>(s.size());
  node.u_ = 0;
  if (!s.empty()) std::memcpy(node.inline_, s.data(), s.size());
}

void Arena::set_string(Node& node, std::string_view s) {
  if (s.size() <= Node::kInline) return set_inline_string(node, s);
  char* p = allocate_chars(s.size());
  std::memcpy(p, s.data(), s.size());
  node.kind_ = Kind::String;
  node.size_ = static_cast<std::uint32_t>(s.size());
  node.str_ = p;
}

Position position_of(std::string_view text, std::size_t p) {
  p = std::min(p, text.size());
  std::string_view before = text.substr(0, p);
  std::size_t nl = before.rfind('\n');
  std::size_t start = nl == std::string_view::npos ? 0 : nl + 1;
  auto lines = static_cast<std::uint32_t>(std::count(before.begin(), before.begin() + start, '\n'));
  return {lines + 1, static_cast<std::uint32_t>(p - start)};
}

// Index of the first byte at or after `i` that a string scan must look at: a
// quote, a backslash, a control character or a non-ASCII byte.
static inline std::size_t scan_string(const char* s, std::size_t i, std::size_t n) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (i + 16 <= n) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    // Signed compare: bytes >= 0x80 are negative, so they count as "below space".
    __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                               _mm_cmplt_epi8(v, space));
    int mask = _mm_movemask_epi8(hit);
    if (mask) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    i += 16;
  }
#endif
  while (i < n) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return i;
    ++i;
  }
  return n;
}

// Length of the valid UTF-8 sequence starting at s[i] (a byte >= 0x80), or 0.
static inline std::size_t utf8_sequence(const char* s, std::size_t i, std::size_t n) {
  auto b0 = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) { return i + k < n && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    auto b1 = static_cast<unsigned char>(s[i + 1]);
    if (b0 == 0xE0 && b1 < 0xA0) return 0;  // overlong
    if (b0 == 0xED && b1 > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    auto b1 = static_cast<unsigned char>(s[i + 1]);
    if (b0 == 0xF0 && b1 < 0x90) return 0;  // overlong
    if (b0 == 0xF4 && b1 > 0x8F) return 0;  // beyond U+10FFFF
    return 4;
  }
  return 0;
}

static inline void push_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

static inline int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

static inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

static inline bool same_key(const Node& a, const Node& b) noexcept {
  if (a.size() != b.size()) return false;
  // Short keys lie in their nodes, zero-filled: one word says it.
  if (a.size() <= Node::kInline) return a.as_unsigned() == b.as_unsigned();
  return std::memcmp(a.as_string().data(), b.as_string().data(), a.size()) == 0;
}

// A bit of 64 for a key, from its length and first eight bytes.
static inline std::uint64_t key_bit(const Node& key) noexcept {
  std::uint64_t word = key.as_unsigned();  // a short key's bytes, zero-filled
  if (key.size() > Node::kInline) std::memcpy(&word, key.as_string().data(), 8);
  return std::uint64_t{1} << (((word + key.size()) * 0x9E3779B97F4A7C15ull) >> 58);
}

// Whether two members of one object have the same key. Small objects
// compare each pair; keys of larger ones go into a table on the stack,
// hashed by length and a few bytes, and only keys that land on a taken place
// are compared.
bool keys_repeat(std::span<const Member> ms) {
  if (ms.size() < 2) return false;
  if (ms.size() <= 12) {
    for (std::size_t i = 1; i < ms.size(); ++i)
      for (std::size_t j = 0; j < i; ++j)
        if (same_key(ms[i].key, ms[j].key)) return true;
    return false;
  }
  if (ms.size() <= 32) {
    constexpr std::size_t kPlaces = 64;
    std::uint8_t taken[kPlaces] = {};  // member index + 1
    for (std::size_t i = 0; i < ms.size(); ++i) {
      const std::string_view name = ms[i].name();
      std::size_t h = name.size() * 31;
      if (!name.empty()) h += static_cast<unsigned char>(name.front()) * 7 + static_cast<unsigned char>(name.back());
      if (name.size() > 2) h = h * 131 + static_cast<unsigned char>(name[name.size() / 2]);
      for (std::size_t at = h % kPlaces;; at = (at + 1) % kPlaces) {
        if (taken[at] == 0) {
          taken[at] = static_cast<std::uint8_t>(i + 1);
          break;
        }
        if (ms[taken[at] - 1].name() == name) return true;
      }
    }
    return false;
  }
  std::unordered_set<std::string_view> seen;
  seen.reserve(ms.size());
  for (const Member& m : ms)
    if (!seen.insert(m.name()).second) return true;
  return false;
}

// Builds a tree from text. Failures are a message and a byte offset: the
// offset just past the last character read ("error"), or just past the
// character looked at ("peek").
class TreeBuilder {
 public:
  TreeBuilder(std::string_view text, Arena& arena, std::uint32_t max_depth)
      : s_(text.data()), n_(text.size()), arena_(arena), max_depth_(max_depth) {}

  bool parse_document(Node& root) {
    values_.clear();
    members_.clear();
    repeats_ = false;
    if (!parse_value(root, 0)) return false;
    if (skip_ws() >= 0) return peek_error("trailing characters");
    return true;
  }

  const char* error_message() const { return error_; }
  // Whether some object of the tree parsed has a key twice.
  bool repeats_a_key() const { return repeats_; }
  std::size_t error_offset() const { return error_at_; }

  // Deep copies (Value::copy_of, Value::merged_copy_of).
  static void copy(const Node& src, Node& dst, Arena& arena, bool merge);
  static Value make_value(std::shared_ptr<const Arena> arena, const Node* root) {
    return Value(std::move(arena), root);
  }

 private:
  bool fail_at(const char* message, std::size_t at) {
    error_ = message;
    error_at_ = at;
    return false;
  }
  bool error(const char* message) { return fail_at(message, i_); }
  bool peek_error(const char* message) { return fail_at(message, std::min(n_, i_ + 1)); }

  int skip_ws() {
    while (i_ < n_) {
      char c = s_[i_];
      if (c == ' ' || c == '\n' || c == '\t' || c == '\r')
        ++i_;
      else
        return static_cast<unsigned char>(c);
    }
    return -1;
  }

  bool ident(const char* rest) {
    for (; *rest; ++rest) {
      if (i_ >= n_) return error("EOF while parsing a value");
      if (s_[i_++] != *rest) return error("expected ident");
    }
    return true;
  }

  bool parse_value(Node& out, std::uint32_t depth) {
    int c = skip_ws();
    switch (c) {
      case -1: return peek_error("EOF while parsing a value");
      case 'n':
        ++i_;
        if (!ident("ull")) return false;
        out = Node();
        return true;
      case 't':
        ++i_;
        if (!ident("rue")) return false;
        out = Node();
        out.kind_ = Kind::Bool;
        out.bool_ = true;
        return true;
      case 'f':
        ++i_;
        if (!ident("alse")) return false;
        out = Node();
        out.kind_ = Kind::Bool;
        out.bool_ = false;
        return true;
      case '-': ++i_; return parse_number(out, false);
      case '"': ++i_; return parse_string(out);
      case '[':
        if (depth + 1 > max_depth_) return peek_error("recursion limit exceeded");
        ++i_;
        return parse_array(out, depth + 1);
      case '{':
        if (depth + 1 > max_depth_) return peek_error("recursion limit exceeded");
        ++i_;
        return parse_object(out, depth + 1);
      default:
        if (c >= '0' && c <= '9') return parse_number(out, true);
        return peek_error("expected value");
    }
  }

  bool parse_array(Node& out, std::uint32_t depth) {
    const std::size_t base = values_.size();
    bool first = true;
    for (;;) {
      int c = skip_ws();
      if (c < 0) return peek_error("EOF while parsing a list");
      if (c == ']') {
        ++i_;
        break;
      }
      if (first) {
        first = false;
      } else if (c == ',') {
        ++i_;
        int d = skip_ws();
        if (d == ']') return peek_error("trailing comma");
        if (d < 0) return peek_error("EOF while parsing a value");
      } else {
        return peek_error("expected `,` or `]`");
      }
      Node item;
      if (!parse_value(item, depth)) return false;
      values_.push_back(item);
    }
    const std::size_t count = values_.size() - base;
    out = Node();
    out.kind_ = Kind::Array;
    out.size_ = static_cast<std::uint32_t>(count);
    if (count) {
      Node* items = arena_.allocate_array<Node>(count);
      std::memcpy(static_cast<void*>(items), values_.data() + base, count * sizeof(Node));
      out.items_ = items;
    } else {
      out.items_ = nullptr;
    }
    values_.resize(base);
    return true;
  }

  bool parse_object(Node& out, std::uint32_t depth) {
    const std::size_t base = members_.size();
    bool first = true;
    for (;;) {
      int c = skip_ws();
      if (c < 0) return peek_error("EOF while parsing an object");
      if (c == '}') {
        ++i_;
        break;
      }
      if (first) {
        first = false;
        if (c != '"') return peek_error("key must be a string");
      } else if (c == ',') {
        ++i_;
        int d = skip_ws();
        if (d == '}') return peek_error("trailing comma");
        if (d < 0) return peek_error("EOF while parsing a value");
        if (d != '"') return peek_error("key must be a string");
      } else {
        return peek_error("expected `,` or `}`");
      }
      ++i_;  // the key's opening quote
      Member m;
      if (!parse_string(m.key)) return false;
      int colon = skip_ws();
      if (colon == ':') {
        ++i_;
      } else if (colon < 0) {
        return peek_error("EOF while parsing an object");
      } else {
        return peek_error("expected `:`");
      }
      if (!parse_value(m.value, depth)) return false;
      members_.push_back(m);
    }
    const std::size_t count = members_.size() - base;
    // Checked while the members are at hand, so that a reader that merges
    // repeated keys need not walk the tree again to find there are none.
    if (!repeats_ && count > 1) {
      // Keys whose bits all differ differ; only an object with two alike
      // is looked at closely.
      const Member* ms = members_.data() + base;
      std::uint64_t seen = 0;
      bool alike = false;
      for (std::size_t k = 0; k < count; ++k) {
        const std::uint64_t bit = key_bit(ms[k].key);
        alike |= (seen & bit) != 0;
        seen |= bit;
      }
      if (alike) repeats_ = keys_repeat(std::span<const Member>(ms, count));
    }
    out = Node();
    out.kind_ = Kind::Object;
    out.size_ = static_cast<std::uint32_t>(count);
    if (count) {
      Member* ms = arena_.allocate_array<Member>(count);
      std::memcpy(static_cast<void*>(ms), members_.data() + base, count * sizeof(Member));
      out.members_ = ms;
    } else {
      out.members_ = nullptr;
    }
    members_.resize(base);
    return true;
  }

  // After the opening quote.
  bool parse_string(Node& out) {
    const std::size_t start = i_;
    bool bad_utf8 = false;
    for (;;) {
      i_ = scan_string(s_, i_, n_);
      if (i_ >= n_) return fail_at("EOF while parsing a string", n_);
      auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        std::string_view text(s_ + start, i_ - start);
        ++i_;
        if (bad_utf8) return error("invalid unicode code point");
        arena_.set_string(out, text);
        return true;
      }
      if (c >= 0x80) {
        std::size_t len = utf8_sequence(s_, i_, n_);
        if (len == 0) {
          bad_utf8 = true;
          len = 1;
        }
        i_ += len;
        continue;
      }
      if (c == '\\') break;
      ++i_;
      return error("control character (\\u0000-\\u001F) found while parsing a string");
    }
    // With escapes: decode into scratch.
    scratch_.assign(s_ + start, i_ - start);
    for (;;) {
      if (i_ >= n_) return fail_at("EOF while parsing a string", n_);
      auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        if (bad_utf8) return error("invalid unicode code point");
        arena_.set_string(out, scratch_);
        return true;
      }
      if (c == '\\') {
        ++i_;
        if (!parse_escape()) return false;
        continue;
      }
      if (c >= 0x80) {
        std::size_t len = utf8_sequence(s_, i_, n_);
        if (len == 0) {
          bad_utf8 = true;
          len = 1;
        }
        scratch_.append(s_ + i_, len);
        i_ += len;
        continue;
      }
      if (c < 0x20) {
        ++i_;
        return error("control character (\\u0000-\\u001F) found while parsing a string");
      }
      std::size_t end = scan_string(s_, i_, n_);
      scratch_.append(s_ + i_, end - i_);
      i_ = end;
    }
  }

  // After the backslash.
  bool parse_escape() {
    if (i_ >= n_) return fail_at("EOF while parsing a string", n_);
    char e = s_[i_++];
    switch (e) {
      case '"': scratch_.push_back('"'); return true;
      case '\\': scratch_.push_back('\\'); return true;
      case '/': scratch_.push_back('/'); return true;
      case 'b': scratch_.push_back('\b'); return true;
      case 'f': scratch_.push_back('\f'); return true;
      case 'n': scratch_.push_back('\n'); return true;
      case 'r': scratch_.push_back('\r'); return true;
      case 't': scratch_.push_back('\t'); return true;
      case 'u': return parse_unicode_escape();
      default: return error("invalid escape");
    }
  }

  bool hex4(std::uint32_t& v) {
    if (n_ - i_ < 4) {
      i_ = n_;
      return error("EOF while parsing a string");
    }
    int a = hex_digit(s_[i_]), b = hex_digit(s_[i_ + 1]), c = hex_digit(s_[i_ + 2]), d = hex_digit(s_[i_ + 3]);
    i_ += 4;
    if ((a | b | c | d) < 0) return error("invalid escape");
    v = static_cast<std::uint32_t>((a << 12) | (b << 8) | (c << 4) | d);
    return true;
  }

  // Half a surrogate pair without its other half reads as U+FFFD: such text
  // comes from programs that cut UTF-16 apart, and one damaged character
  // must not cost the whole value.
  bool parse_unicode_escape() {
    std::uint32_t n1 = 0;
    if (!hex4(n1)) return false;
    for (;;) {
      if (n1 < 0xD800 || n1 > 0xDFFF) {
        push_utf8(scratch_, n1);
        return true;
      }
      // A leading surrogate pairs only with a trailing one escaped right after.
      if (n1 >= 0xDC00 || n_ - i_ < 2 || s_[i_] != '\\' || s_[i_ + 1] != 'u') {
        push_utf8(scratch_, 0xFFFD);
        return true;
      }
      i_ += 2;
      std::uint32_t n2 = 0;
      if (!hex4(n2)) return false;
      if (n2 >= 0xDC00 && n2 <= 0xDFFF) {
        push_utf8(scratch_, (((n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
        return true;
      }
      // The second escape stands on its own.
      push_utf8(scratch_, 0xFFFD);
      n1 = n2;
    }
  }

  // At the first digit (after the minus sign for negative numbers).
  bool parse_number(Node& out, bool positive) {
    const std::size_t start = positive ? i_ : i_ - 1;
    if (i_ >= n_) return error("EOF while parsing a value");
    char c = s_[i_++];
    std::uint64_t mantissa = 0;
    bool overflow = false;
    if (c == '0') {
      if (i_ < n_ && is_digit(s_[i_])) return peek_error("invalid number");
    } else if (c >= '1' && c <= '9') {
      mantissa = static_cast<std::uint64_t>(c - '0');
      while (i_ < n_ && is_digit(s_[i_])) {
        auto d = static_cast<std::uint64_t>(s_[i_] - '0');
        if (!overflow) {
          if (mantissa > (UINT64_MAX - d) / 10)
            overflow = true;
          else
            mantissa = mantissa * 10 + d;
        }
        ++i_;
      }
    } else {
      return error("invalid number");
    }
    bool is_float = overflow;
    bool integral = true;
    if (i_ < n_ && s_[i_] == '.') {
      ++i_;
      std::size_t digits = 0;
      while (i_ < n_ && is_digit(s_[i_])) {
        ++i_;
        ++digits;
      }
      if (digits == 0) return i_ < n_ ? peek_error("invalid number") : peek_error("EOF while parsing a value");
      is_float = true;
      integral = false;
    }
    if (i_ < n_ && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < n_ && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (i_ >= n_) return error("EOF while parsing a value");
      if (!is_digit(s_[i_++])) return error("invalid number");
      while (i_ < n_ && is_digit(s_[i_])) ++i_;
      is_float = true;
      integral = false;
    }
    out = Node();
    if (integral && overflow) return keep_integer_digits(out, start);
    if (!is_float) {
      if (positive) {
        out.kind_ = Kind::Unsigned;
        out.u_ = mantissa;
        return true;
      }
      if (mantissa == 0) {  // "-0" is a float
        out.kind_ = Kind::Float;
        out.d_ = -0.0;
        return true;
      }
      if (mantissa <= (std::uint64_t{1} << 63)) {
        out.kind_ = Kind::Negative;
        out.i_ = static_cast<std::int64_t>(0 - mantissa);
        return true;
      }
    }
    if (!is_float) return keep_integer_digits(out, start);  // below the least int64
    return parse_float(out, start);
  }

  // An integer beyond 64 bits reads as a float, as it always has, but keeps
  // its digits: whatever holds it writes the same number back.
  bool keep_integer_digits(Node& out, std::size_t start) {
    arena_.set_string(out, std::string_view(s_ + start, i_ - start));
    if (out.size_ <= Node::kInline) {
      char* p = arena_.allocate_chars(out.size_);
      std::memcpy(p, out.inline_, out.size_);
      out.str_ = p;
    }
    out.kind_ = Kind::Float;
    out.bool_ = true;
    return true;
  }

  bool parse_float(Node& out, std::size_t start) {
    double d = 0;
    auto [ptr, ec] = std::from_chars(s_ + start, s_ + i_, d);
    (void)ptr;
    if (ec == std::errc::result_out_of_range || std::isinf(d)) {
      if (magnitude_is_large(start)) return error("number out of range");
      d = s_[start] == '-' ? -0.0 : 0.0;
    }
    out.kind_ = Kind::Float;
    out.d_ = d;
    return true;
  }

  // Whether the (validated) number text at start..i_ is at least 1 in
  // magnitude: only such a number can overflow.
  bool magnitude_is_large(std::size_t start) const {
    std::size_t k = start;
    if (s_[k] == '-') ++k;
    long long lead = 0;  // decimal exponent of the first non-zero digit, plus one
    bool seen = false;
    long long int_digits = 0;
    for (; k < i_ && is_digit(s_[k]); ++k) {
      ++int_digits;
      if (s_[k] != '0' && !seen) {
        seen = true;
        lead = int_digits;
      }
    }
    if (seen) lead = int_digits - lead + 1;
    if (k < i_ && s_[k] == '.') {
      ++k;
      long long pos = 0;
      for (; k < i_ && is_digit(s_[k]); ++k) {
        ++pos;
        if (s_[k] != '0' && !seen) {
          seen = true;
          lead = -pos + 1;
        }
      }
    }
    if (!seen) return false;
    long long exp = 0;
    if (k < i_ && (s_[k] == 'e' || s_[k] == 'E')) {
      ++k;
      bool neg = false;
      if (s_[k] == '+' || s_[k] == '-') neg = s_[k++] == '-';
      for (; k < i_; ++k) exp = std::min<long long>(exp * 10 + (s_[k] - '0'), 1'000'000'000LL);
      if (neg) exp = -exp;
    }
    return lead + exp > 0;
  }

  const char* s_;
  std::size_t n_;
  std::size_t i_ = 0;
  Arena& arena_;
  std::uint32_t max_depth_;
  const char* error_ = nullptr;
  std::size_t error_at_ = 0;
  bool repeats_ = false;
  // Children of the containers being parsed; reused across parses.
  static thread_local std::vector<Node> values_;
  static thread_local std::vector<Member> members_;
  static thread_local std::string scratch_;
};

thread_local std::vector<Node> TreeBuilder::values_;
thread_local std::vector<Member> TreeBuilder::members_;
thread_local std::string TreeBuilder::scratch_;

void TreeBuilder::copy(const Node& src, Node& dst, Arena& arena, bool merge) {
  switch (src.kind_) {
    case Kind::String: arena.set_string(dst, src.as_string()); return;
    case Kind::Float:
      dst = src;
      if (src.bool_) {
        char* p = arena.allocate_chars(src.size_);
        std::memcpy(p, src.str_, src.size_);
        dst.str_ = p;
      }
      return;
    case Kind::Array: {
      dst = Node();
      dst.kind_ = Kind::Array;
      dst.size_ = src.size_;
      dst.items_ = nullptr;
      if (src.size_) {
        Node* items = arena.allocate_array<Node>(src.size_);
        for (std::uint32_t i = 0; i < src.size_; ++i) {
          new (&items[i]) Node();
          copy(src.items_[i], items[i], arena, merge);
        }
        dst.items_ = items;
      }
      return;
    }
    case Kind::Object: {
      auto ms = src.members();
      // Which member each entry lands in: itself, or for a repeated key
      // (when merging) the key's first member, which takes the later value.
      std::vector<std::uint32_t> slot;
      std::uint32_t kept = src.size_;
      if (merge && ms.size() > 1) {
        slot.resize(ms.size());
        std::vector<std::uint32_t> out_index(ms.size());
        std::unordered_map<std::string_view, std::uint32_t> first;
        kept = 0;
        for (std::uint32_t i = 0; i < ms.size(); ++i) {
          auto [it, inserted] = first.try_emplace(ms[i].name(), i);
          if (inserted) out_index[i] = kept++;
          slot[i] = out_index[it->second];
        }
      }
      dst = Node();
      dst.kind_ = Kind::Object;
      dst.size_ = kept;
      dst.members_ = nullptr;
      if (kept) {
        Member* out = arena.allocate_array<Member>(kept);
        for (std::uint32_t i = 0; i < kept; ++i) new (&out[i]) Member();
        for (std::uint32_t i = 0; i < ms.size(); ++i) {
          std::uint32_t k = slot.empty() ? i : slot[i];
          if (out[k].key.kind_ != Kind::String) arena.set_string(out[k].key, ms[i].name());
          copy(ms[i].value, out[k].value, arena, merge);
        }
        dst.members_ = out;
      }
      return;
    }
    default: dst = src; return;
  }
}

}  // namespace detail

double Node::digits_value() const noexcept {
  double d = 0;
  std::from_chars(str_, str_ + size_, d);
  return d;
}

double Node::as_number() const noexcept {
  switch (kind_) {
    case Kind::Unsigned: return static_cast<double>(u_);
    case Kind::Negative: return static_cast<double>(i_);
    case Kind::Float: return as_float();
    default: return 0;
  }
}

const Node* Node::find(std::string_view key) const noexcept {
  for (const Member& m : members())
    if (m.name() == key) return &m.value;
  return nullptr;
}

bool operator==(const Node& a, const Node& b) noexcept {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Kind::Null: return true;
    case Kind::Bool: return a.bool_ == b.bool_;
    case Kind::Unsigned: return a.u_ == b.u_;
    case Kind::Negative: return a.i_ == b.i_;
    case Kind::Float:
      if (a.bool_ || b.bool_) return a.integer_digits() == b.integer_digits();
      return a.d_ == b.d_;
    case Kind::String: return a.as_string() == b.as_string();
    case Kind::Array: {
      auto x = a.items(), y = b.items();
      return std::equal(x.begin(), x.end(), y.begin(), y.end());
    }
    case Kind::Object: {
      auto x = a.members(), y = b.members();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (x[i].name() != y[i].name() || !(x[i].value == y[i].value)) return false;
      return true;
    }
  }
  return false;
}

std::string Error::display() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

static const Node kNull{};

Value::Value() : root_(&kNull) {}

// Bytes a copy of `node` takes in an arena (an upper bound: alignment).
static std::size_t footprint(const Node& node) {
  std::size_t bytes = 0;
  switch (node.kind()) {
    case Kind::String: return node.size() > Node::kInline ? node.size() : 0;
    case Kind::Float: return node.integer_digits().size();
    case Kind::Array:
      bytes = node.size() * sizeof(Node) + alignof(Node);
      for (const Node& item : node.items()) bytes += footprint(item);
      return bytes;
    case Kind::Object:
      bytes = node.size() * sizeof(Member) + alignof(Member);
      for (const Member& m : node.members()) bytes += footprint(m.key) + footprint(m.value);
      return bytes;
    default: return 0;
  }
}

Value Value::copy_of(const Node& node) {
  auto arena = std::make_shared<detail::Arena>(footprint(node) + 2 * sizeof(Node));
  Node* root = arena->allocate_array<Node>(1);
  new (root) Node();
  detail::TreeBuilder::copy(node, *root, *arena, false);
  return Value(std::move(arena), root);
}

Value Value::merged_copy_of(const Node& node) {
  if (node.kind() != Kind::Array && node.kind() != Kind::Object && node.size() <= Node::kInline) {
    Value v = copy_of(node);  // scalars: nothing to merge
    return v;
  }
  auto arena = std::make_shared<detail::Arena>(footprint(node) + 2 * sizeof(Node));
  Node* root = arena->allocate_array<Node>(1);
  new (root) Node();
  detail::TreeBuilder::copy(node, *root, *arena, true);
  return detail::TreeBuilder::make_value(std::move(arena), root);
}

namespace {

// Whether an object at any depth of `node` repeats a key. Keys of small
// objects go into a table on the stack, hashed by length and a few bytes;
// only keys that land on a taken place are compared.
bool repeats_a_key(const Node& node) {
  if (node.kind() == Kind::Array) {
    for (const Node& item : node.items())
      if (repeats_a_key(item)) return true;
    return false;
  }
  if (node.kind() != Kind::Object) return false;
  if (detail::keys_repeat(node.members())) return true;
  for (const Member& m : node.members())
    if (repeats_a_key(m.value)) return true;
  return false;
}

}  // namespace

Value Value::merged_within(const Value& owner, const Node& node) {
  // A parsed tree knows whether any of its objects repeats a key.
  const bool none_anywhere = owner.arena_ && owner.arena_->unique_keys();
  if (!none_anywhere && repeats_a_key(node)) return merged_copy_of(node);
  return Value(owner.arena_, &node);
}

std::size_t Value::storage_bytes() const noexcept { return arena_ ? arena_->bytes() : 0; }

Builder::Builder(std::size_t bytes_hint, std::uint32_t max_depth)
    : arena_(std::make_shared<detail::Arena>(std::max<std::size_t>(1024, bytes_hint), bytes_hint / 4)),
      max_depth_(max_depth) {}

Builder::~Builder() = default;

void Builder::text_node(Node& node, std::string_view s) {
  if (base::is_valid_utf8(s))
    arena_->set_string(node, s);
  else
    arena_->set_string(node, base::decode_utf8_lossy(s));
}

void Builder::place(const Node& node) {
  if (frames_.empty()) {
    root_ = node;
  } else if (frames_.back().object) {
    members_.push_back(Member{key_, node});
  } else {
    items_.push_back(node);
  }
}

void Builder::null() { place(Node()); }

void Builder::boolean(bool b) {
  Node node;
  node.kind_ = Kind::Bool;
  node.bool_ = b;
  place(node);
}

void Builder::integer(std::int64_t n) {
  Node node;
  if (n < 0) {
    node.kind_ = Kind::Negative;
    node.i_ = n;
  } else {
    node.kind_ = Kind::Unsigned;
    node.u_ = static_cast<std::uint64_t>(n);
  }
  place(node);
}

void Builder::number(double d) {
  if (!std::isfinite(d)) return null();
  Node node;
  node.kind_ = Kind::Float;
  node.d_ = d;
  place(node);
}

void Builder::string(std::string_view s) {
  Node node;
  text_node(node, s);
  place(node);
}

void Builder::key(std::string_view k) {
  key_ = Node();
  text_node(key_, k);
}

void Builder::begin_array() {
  if (frames_.size() + 1 > max_depth_) failed_ = true;
  frames_.push_back(Frame{false, items_.size(), key_});
}

void Builder::begin_object() {
  if (frames_.size() + 1 > max_depth_) failed_ = true;
  frames_.push_back(Frame{true, members_.size(), key_});
}

namespace {

// The last `open.size() - base` entries of `open`, moved into the arena.
template <class T>
const T* stored(detail::Arena& arena, std::vector<T>& open, std::size_t base) {
  const std::size_t count = open.size() - base;
  T* out = nullptr;
  if (count) {
    out = arena.allocate_array<T>(count);
    std::memcpy(static_cast<void*>(out), open.data() + base, count * sizeof(T));
  }
  open.resize(base);
  return out;
}

}  // namespace

void Builder::end(bool object) {
  if (frames_.empty() || frames_.back().object != object) {
    failed_ = true;
    return;
  }
  const Frame frame = frames_.back();
  frames_.pop_back();
  Node node;
  if (object) {
    node.kind_ = Kind::Object;
    node.size_ = static_cast<std::uint32_t>(members_.size() - frame.base);
    node.members_ = stored(*arena_, members_, frame.base);
  } else {
    node.kind_ = Kind::Array;
    node.size_ = static_cast<std::uint32_t>(items_.size() - frame.base);
    node.items_ = stored(*arena_, items_, frame.base);
  }
  key_ = frame.key;
  place(node);
}

void Builder::end_array() { end(false); }

void Builder::end_object() { end(true); }

Value Builder::finish() {
  if (failed_ || !frames_.empty()) return Value();
  Node* root = arena_->allocate_array<Node>(1);
  new (root) Node(root_);
  return Value(std::move(arena_), root);
}

namespace {

// Inputs this long have their tree's block faulted in ahead of the parser.
constexpr std::size_t kFaultAheadInput = std::size_t{8} << 20;
// How far ahead of the parser's cursor, and how often it tells where it is.
constexpr std::size_t kFaultAheadLead = std::size_t{16} << 20;
constexpr std::size_t kFaultAheadStep = std::size_t{1} << 20;

static_assert(detail::Arena::kUnwatched == base::FaultAhead::kStop);

// The pages of a long input's tree are new to the process, and taking each
// one in as it is first written costs the parser about as much as the
// parsing does. So the tree's block is faulted in ahead of the parser
// (base::FaultAhead), paced by the arena's cursor: within kFaultAheadLead
// of it, so a tree that needs less than its block never has the rest of it
// taken in. The arena tells where the cursor is each kFaultAheadStep, and
// stops the pacing once the parse leaves the block or ends.
class FaultAheadOfParser {
 public:
  FaultAheadOfParser(detail::Arena& arena, std::size_t input) : arena_(arena) {
    if (input < kFaultAheadInput) return;
    const auto [from, to] = arena.room();
    const auto bytes = static_cast<std::size_t>(to - from);
    ahead_.emplace(base::Unwritten{reinterpret_cast<std::uintptr_t>(from), bytes},
                   std::max<std::size_t>(1, bytes / kFaultAheadStep), kFaultAheadLead);
    if (ahead_->running()) arena.watch(&ahead_->reached(), kFaultAheadStep);
  }
  FaultAheadOfParser(const FaultAheadOfParser&) = delete;
  FaultAheadOfParser& operator=(const FaultAheadOfParser&) = delete;
  // The arena lets go of the pace before the thread is waited for.
  ~FaultAheadOfParser() { arena_.unwatch(); }

 private:
  detail::Arena& arena_;
  std::optional<base::FaultAhead> ahead_;
};

}  // namespace

std::expected<Value, Error> parse(std::string_view text, const ParseOptions& options) {
  // The first block holds about as much as the text: strings are copied
  // once and nodes are small, so most documents fit in one or two blocks.
  auto arena = std::make_shared<detail::Arena>(std::max<std::size_t>(1024, text.size() + text.size() / 4),
                                               text.size() / 4);
  Node* root = arena->allocate_array<Node>(1);
  new (root) Node();
  detail::TreeBuilder builder(text, *arena, options.max_depth);
  bool parsed = false;
  {
    FaultAheadOfParser ahead(*arena, text.size());
    parsed = builder.parse_document(*root);
  }
  if (!parsed) {
    auto pos = detail::position_of(text, builder.error_offset());
    return std::unexpected(Error{builder.error_message(), pos.line, pos.column});
  }
  arena->set_unique_keys(!builder.repeats_a_key());
  return detail::TreeBuilder::make_value(std::move(arena), root);
}

Value parse_own(std::string_view text) {
  auto v = parse(text, ParseOptions{UINT32_MAX});
  return v ? *std::move(v) : Value();
}

}  // namespace tavik::json
