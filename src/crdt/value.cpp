/*
 * Builds, prints, compares and hashes container identities and the values that may refer to them.
 * The operations on values switch on the kind first and then call the matching accessor, and they
 * recurse through lists and maps, so nesting depth becomes call depth. Equality and hashing of
 * identities have to agree, since hash tables rely on both.
 */
#include "crdt/value.hpp"

#include <cmath>
#include <cstdio>

namespace tavik::crdt {

std::string_view kind_name(ContainerKind kind) {
  switch (kind) {
    case ContainerKind::Map: return "map";
    case ContainerKind::List: return "list";
    case ContainerKind::MovableList: return "movable list";
    case ContainerKind::Text: return "text";
  }
  // Reached only when the argument is a number outside the four enumerators.
  return "unknown";
}

// Peer and counter keep their defaults, because equality compares every field, including the ones
// a root doesn't use.
ContainerID ContainerID::root(std::string name, ContainerKind kind) {
  ContainerID id;
  id.kind = kind;
  id.is_root = true;
  id.name = std::move(name);
  return id;
}

ContainerID ContainerID::normal(PeerId peer, Counter counter, ContainerKind kind) {
  ContainerID id;
  id.kind = kind;
  // The default is true, so without this line to_string and the hash would ignore the peer and
  // counter.
  id.is_root = false;
  id.peer = peer;
  id.counter = counter;
  return id;
}

std::string ContainerID::to_string() const {
  if (is_root) return "root:" + name + ":" + std::string(kind_name(kind));
  char buf[64];
  std::snprintf(buf, sizeof buf, "%d@%llx:", counter, static_cast<unsigned long long>(peer));
  return buf + std::string(kind_name(kind));
}

// Stops at the first container reference found; an empty list or map counts as plain.
bool Value::is_plain() const {
  switch (kind()) {
    case Kind::Container: return false;
    case Kind::List:
      for (const auto& v : as_list())
        if (!v.is_plain()) return false;
      return true;
    case Kind::Map:
      for (const auto& [k, v] : as_map())
        if (!v.is_plain()) return false;
      return true;
    default: return true;
  }
}

namespace {

void quote(std::string& out, const std::string& s) {
  out += '"';
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      // Bytes from 0x80 up also arrive here thanks to the unsigned cast above, so UTF-8 text
      // passes through unchanged. Where char is signed, they would otherwise be negative and get
      // escaped like control characters.
      out += c;
    }
  }
  out += '"';
}

void debug(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: out += "null"; break;
    case Value::Kind::Bool: out += v.as_bool() ? "true" : "false"; break;
    case Value::Kind::Int: out += std::to_string(v.as_int()); break;
    case Value::Kind::Double: {
      char buf[40];
      // Seventeen significant digits are enough to tell any two doubles apart, at the price of
      // output such as 0.10000000000000001 for 0.1.
      std::snprintf(buf, sizeof buf, "%.17g", v.as_double());
      out += buf;
      // Keeps doubles distinct from integers: 1.0 prints as "1" and becomes "1.0", while 1e+20
      // already shows its type. Infinities and NaN get no suffix.
      if (std::isfinite(v.as_double()) && std::string_view(buf).find_first_of(".eE") == std::string_view::npos)
        out += ".0";
      break;
    }
    case Value::Kind::String: quote(out, v.as_string()); break;
    case Value::Kind::List: {
      out += '[';
      bool first = true;
      for (const auto& e : v.as_list()) {
        if (!first) out += ',';
        first = false;
        debug(out, e);
      }
      out += ']';
      break;
    }
    case Value::Kind::Map: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.as_map()) {
        if (!first) out += ',';
        first = false;
        quote(out, k);
        out += ':';
        debug(out, e);
      }
      out += '}';
      break;
    }
    case Value::Kind::Container: out += "<" + v.as_container().to_string() + ">"; break;
  }
}

}  // namespace

std::string Value::to_debug_string() const {
  std::string out;
  debug(out, *this);
  return out;
}

bool operator==(const Value& a, const Value& b) {
  // Must come first: the accessors below throw on a kind mismatch, and this is also what makes 1
  // and 1.0 unequal.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::Null: return true;
    case Value::Kind::Bool: return a.as_bool() == b.as_bool();
    case Value::Kind::Int: return a.as_int() == b.as_int();
    case Value::Kind::Double: {
      double x = a.as_double(), y = b.as_double();
      // NaN equals NaN here, unlike in plain floating-point comparison, so a value holding one
      // still equals its own copy, also inside lists and maps.
      return x == y || (std::isnan(x) && std::isnan(y));
    }
    case Value::Kind::String: return a.as_string() == b.as_string();
    case Value::Kind::List: return a.as_list() == b.as_list();
    case Value::Kind::Map: return a.as_map() == b.as_map();
    case Value::Kind::Container: return a.as_container() == b.as_container();
  }
  return false;
}

}  // namespace tavik::crdt

std::size_t std::hash<tavik::crdt::ContainerID>::operator()(const tavik::crdt::ContainerID& id) const noexcept {
  std::size_t h = static_cast<std::size_t>(id.kind) * 0x9e3779b97f4a7c15ull;
  if (id.is_root) return h ^ std::hash<std::string>{}(id.name);
  // The cast through uint32_t prevents sign extension: a counter of -1 contributes 32 one bits
  // before the shift, instead of setting the whole upper half.
  std::uint64_t x = id.peer ^ (static_cast<std::uint64_t>(static_cast<std::uint32_t>(id.counter)) << 7) ^ h;
  // The shifts fold high bits into low ones, so differences high up in the peer also affect the
  // low bits of the result.
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  return static_cast<std::size_t>(x);
}
