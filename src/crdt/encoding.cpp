/*
 * Turns values into tagged bytes and back, and counts the characters of UTF-8 text while checking
 * that it is well formed. Writing and reading mirror each other tag by tag, so a change to one
 * layout needs the same change in the other. Lists and maps recurse, with the depth passed down on
 * the reading side. The whole-value pair at the end stores a value by itself, and first tests that
 * the reader will accept it.
 */
#include "crdt/encoding.hpp"

#include <algorithm>
#include <cstring>

namespace tavik::crdt::detail {

void write_value(Writer& w, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: w.u8(kNull); break;
    case Value::Kind::Bool: w.u8(v.as_bool() ? kTrue : kFalse); break;
    case Value::Kind::Int:
      w.u8(kInt);
      w.svarint(v.as_int());
      break;
    case Value::Kind::Double: {
      w.u8(kDouble);
      std::uint64_t bits;
      double d = v.as_double();
      // Copying the bits, not converting the number, keeps negative zero and NaN payloads intact.
      std::memcpy(&bits, &d, 8);
      w.fixed64(bits);
      break;
    }
    case Value::Kind::String:
      w.u8(kString);
      w.str(v.as_string());
      break;
    case Value::Kind::List:
      w.u8(kList);
      w.varint(v.as_list().size());
      for (const auto& e : v.as_list()) write_value(w, e);
      break;
    case Value::Kind::Map:
      w.u8(kMap);
      w.varint(v.as_map().size());
      for (const auto& [k, e] : v.as_map()) {
        w.str(k);
        write_value(w, e);
      }
      break;
    case Value::Kind::Container:
      w.u8(kChild);
      // Only the kind is stored. The peer and counter of the child's identity come from the
      // `ChildName` given to the reader.
      w.u8(static_cast<std::uint8_t>(v.as_container().kind));
      break;
  }
}

// Decodes what follows a tag the caller has already consumed. With a null `out` the same bytes are
// checked and skipped without building the value, and `long_bytes` still grows. On false, the
// reader may have stopped midway through the value.
bool read_tagged(Reader& r, std::uint8_t tag, Value* out, int depth, const ChildName* child,
                 std::size_t& long_bytes) {
  switch (tag) {
    case kNull:
      if (out) *out = Value();
      return true;
    case kFalse:
    case kTrue:
      if (out) *out = Value(tag == kTrue);
      return true;
    case kInt: {
      std::uint64_t v;
      if (!r.varint(v)) return false;
      if (out) *out = Value(unzigzag(v));
      return true;
    }
    case kDouble: {
      std::uint64_t bits;
      if (!r.fixed64(bits)) return false;
      double d;
      std::memcpy(&d, &bits, 8);
      if (out) *out = Value(d);
      return true;
    }
    case kString: {
      std::string_view s;
      if (!r.str(s)) return false;
      // Only strings longer than `kSlotString` count, and then with their full length; map keys
      // are not counted.
      if (s.size() > kSlotString) long_bytes += s.size();
      if (out) *out = Value(std::string(s));
      return true;
    }
    case kList: {
      std::uint64_t n;
      if (!r.count(n)) return false;
      Value::List l;
      if (out) l.reserve(n);
      for (std::uint64_t i = 0; i < n; ++i) {
        Value e;
        // Passing no child name down makes a container inside a list or map fail at `kChild`.
        if (!read_value(r, out ? &e : nullptr, depth + 1, nullptr, long_bytes)) return false;
        if (out) l.push_back(std::move(e));
      }
      if (out) *out = Value(std::move(l));
      return true;
    }
    case kMap: {
      std::uint64_t n;
      if (!r.count(n)) return false;
      Value::Map m;
      for (std::uint64_t i = 0; i < n; ++i) {
        std::string_view k;
        Value e;
        if (!r.str(k) || !read_value(r, out ? &e : nullptr, depth + 1, nullptr, long_bytes)) return false;
        // If a key occurs twice, the later value wins.
        if (out) m.insert_or_assign(std::string(k), std::move(e));
      }
      if (out) *out = Value(std::move(m));
      return true;
    }
    case kChild: {
      std::uint8_t kind;
      // The kind byte is range-checked before the cast below, so an unknown kind fails the read.
      if (!child || !r.u8(kind) || kind > static_cast<std::uint8_t>(ContainerKind::Text)) return false;
      if (out) *out = Value(ContainerID::normal(child->peer, child->counter, static_cast<ContainerKind>(kind)));
      return true;
    }
    default: return false;
  }
}

namespace {

// Whether `read_value` takes the value back: it refuses what nests deeper
// and, inside a list or map, a container.
bool readable(const Value& v, int depth) {
  if (depth > kMaxValueDepth || v.is_container()) return false;
  if (v.is_list())
    return std::all_of(v.as_list().begin(), v.as_list().end(), [&](const Value& e) { return readable(e, depth + 1); });
  if (v.is_map())
    return std::all_of(v.as_map().begin(), v.as_map().end(),
                       [&](const auto& kv) { return readable(kv.second, depth + 1); });
  return true;
}

}  // namespace

bool append_whole(std::string& out, const Value& v) {
  // Tested before anything is written, so a refusal leaves `out` as it was.
  if (!readable(v, 0)) return false;
  Writer w;
  // Swapping lends the caller's buffer to the writer, so new bytes land after the existing ones
  // without a copy; the second swap hands it back.
  w.out.swap(out);
  write_value(w, v);
  w.out.swap(out);
  return true;
}

// Expects bytes that `append_whole` produced.
Value read_whole(std::string_view bytes) {
  Reader r(bytes);
  Value v;
  std::size_t long_bytes = 0;
  [[maybe_unused]] bool ok = read_value(r, &v, 0, nullptr, long_bytes);
  return v;
}

namespace {

// `kRuns`: skip runs of ASCII eight bytes a step, which pays for long texts
// only.
template <bool kRuns>
std::optional<std::size_t> count_utf8(const unsigned char* p, const unsigned char* end) {
  std::size_t chars = 0;
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      if constexpr (kRuns) {
        while (end - p >= 8) {
          std::uint64_t w;
          std::memcpy(&w, p, 8);
          // The mask tests the top bit of all eight bytes at once, so byte order does not matter.
          // For 17 ASCII bytes, the first is stepped over singly, two rounds add 16, and the
          // shared increment at the bottom makes 17.
          if (w & 0x8080808080808080ull) break;
          p += 8;
          chars += 8;
        }
      }
    } else if (c >= 0xc2 && c <= 0xdf) {
      if (end - p < 2 || (p[1] & 0xc0) != 0x80) return std::nullopt;
      p += 2;
    } else if (c >= 0xe0 && c <= 0xef) {
      if (end - p < 3 || (p[1] & 0xc0) != 0x80 || (p[2] & 0xc0) != 0x80) return std::nullopt;
      if (c == 0xe0 && p[1] < 0xa0) return std::nullopt;   // overlong
      if (c == 0xed && p[1] >= 0xa0) return std::nullopt;  // surrogate
      p += 3;
    } else if (c >= 0xf0 && c <= 0xf4) {
      if (end - p < 4 || (p[1] & 0xc0) != 0x80 || (p[2] & 0xc0) != 0x80 || (p[3] & 0xc0) != 0x80)
        return std::nullopt;
      if (c == 0xf0 && p[1] < 0x90) return std::nullopt;
      // Anything from 0xf4 0x90 upwards would lie beyond U+10FFFF, the last code point.
      if (c == 0xf4 && p[1] >= 0x90) return std::nullopt;
      p += 4;
    } else {
      return std::nullopt;
    }
    ++chars;
  }
  return chars;
}

}  // namespace

// Gives the number of Unicode scalar values, or nullopt for malformed input; an empty string gives
// 0. For example, the three bytes 0x61 0xc3 0xa9 give 2.
std::optional<std::size_t> utf8_chars(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  return s.size() >= 32 ? count_utf8<true>(p, end) : count_utf8<false>(p, end);
}

}  // namespace tavik::crdt::detail
