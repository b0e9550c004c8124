#pragma once
// The encodings a document's blobs are made of: numbers (LEB128 varints,
// signed ones zigzag-encoded, and fixed little-endian words), values, and
// UTF-8 text. A document's store keeps plain lists and maps in this form
// too, so the store and the blob codec both stand on it. Internal to the
// library.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "crdt/value.hpp"

namespace tavik::crdt::detail {

inline std::uint64_t zigzag(std::int64_t v) {
  return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}
inline std::int64_t unzigzag(std::uint64_t v) {
  return static_cast<std::int64_t>(v >> 1) ^ -static_cast<std::int64_t>(v & 1);
}

class Writer {
 public:
  std::string out;
  void u8(std::uint8_t v) { out.push_back(static_cast<char>(v)); }
  void varint(std::uint64_t v) {
    while (v >= 0x80) {
      out.push_back(static_cast<char>((v & 0x7f) | 0x80));
      v >>= 7;
    }
    out.push_back(static_cast<char>(v));
  }
  void svarint(std::int64_t v) { varint(zigzag(v)); }
  void fixed64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
  }
  void str(std::string_view s) {
    varint(s.size());
    out.append(s);
  }
};

class Reader {
 public:
  explicit Reader(std::string_view s) : p_(s.data()), end_(s.data() + s.size()) {}
  Reader(const char* p, const char* end) : p_(p), end_(end) {}
  const char* pos() const { return p_; }
  std::size_t left() const { return static_cast<std::size_t>(end_ - p_); }
  bool done() const { return p_ == end_; }

  bool u8(std::uint8_t& v) {
    if (p_ == end_) return false;
    v = static_cast<std::uint8_t>(*p_++);
    return true;
  }
  bool varint(std::uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (p_ == end_) return false;
      auto b = static_cast<std::uint8_t>(*p_++);
      if (shift == 63 && b > 1) return false;
      v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) return true;
    }
    return false;
  }
  // A varint no greater than `max`.
  bool bounded(std::uint64_t& v, std::uint64_t max) { return varint(v) && v <= max; }
  // A count of items that each take at least one byte.
  bool count(std::uint64_t& v) { return varint(v) && v <= left(); }
  bool fixed64(std::uint64_t& v) {
    if (left() < 8) return false;
    v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(p_[i])) << (8 * i);
    p_ += 8;
    return true;
  }
  bool bytes(std::size_t n, std::string_view& s) {
    if (n > left()) return false;
    s = std::string_view(p_, n);
    p_ += n;
    return true;
  }
  bool str(std::string_view& s) {
    std::uint64_t n;
    return varint(n) && bytes(n, s);
  }

 private:
  const char* p_;
  const char* end_;
};

// A value starts with its tag.
enum ValueTag : std::uint8_t {
  kNull = 0, kFalse = 1, kTrue = 2, kInt = 3, kDouble = 4, kString = 5, kList = 6, kMap = 7, kChild = 8,
};

// Deeper values are refused.
inline constexpr int kMaxValueDepth = 64;

// The longest string a document's store holds in the slot of its value
// (`ValueStore::kShortMax`): the readers below count the bytes of longer
// ones, which the store keeps elsewhere.
inline constexpr std::size_t kSlotString = 7;

void write_value(Writer& w, const Value& v);

// The operation that makes a container stored as a value: the container is
// named by its peer and counter.
struct ChildName {
  PeerId peer;
  Counter counter;
};

// A value, its tag already read. `child`: whose container a container
// value names; none where containers may not stand. Without `out` the value
// is checked as strictly but not built. `long_bytes` counts the bytes of
// strings too long for a slot.
bool read_tagged(Reader& r, std::uint8_t tag, Value* out, int depth, const ChildName* child,
                 std::size_t& long_bytes);

// The same with its tag; inline, as blobs read one for every value.
inline bool read_value(Reader& r, Value* out, int depth, const ChildName* child, std::size_t& long_bytes) {
  if (depth > kMaxValueDepth) return false;
  std::uint8_t tag = 0;
  return r.u8(tag) && read_tagged(r, tag, out, depth, child, long_bytes);
}

// A plain list or map as blobs write it, appended to `out`; false (and
// nothing appended) when it nests deeper than a blob may.
bool append_whole(std::string& out, const Value& v);
// What `append_whole` wrote.
Value read_whole(std::string_view bytes);

// Checks UTF-8 and counts its characters; none when it is not valid UTF-8.
std::optional<std::size_t> utf8_chars(std::string_view s);
// The characters of text known to be UTF-8: its bytes that start one.
// Inline, as an import counts every text it applies.
inline std::size_t utf8_count(std::string_view s) {
  const char* p = s.data();
  std::size_t n = s.size();
  std::size_t continuing = 0;
  for (; n >= 8; n -= 8, p += 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    // 10xxxxxx: the top bit set and the one below it clear; the product
    // sums the eight flags into the top byte.
    std::uint64_t flags = (w & ~(w << 1) & 0x8080808080808080ull) >> 7;
    continuing += static_cast<std::size_t>((flags * 0x0101010101010101ull) >> 56);
  }
  for (; n > 0; --n, ++p) continuing += (static_cast<unsigned char>(*p) & 0xc0) == 0x80;
  return s.size() - continuing;
}

}  // namespace tavik::crdt::detail
