#pragma once
// Identities of containers and the plain values stored in them.

#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tavik::crdt {

using PeerId = std::uint64_t;
using Counter = std::int32_t;

enum class ContainerKind : std::uint8_t { Map = 0, List = 1, MovableList = 2, Text = 3 };

std::string_view kind_name(ContainerKind kind);  // "map", "list", "movable list", "text"

// A container's identity. A root is named and exists implicitly; any other
// container is named by the operation that created it (its peer and counter).
// Identities are stable across commits, moves, exports and imports.
struct ContainerID {
  ContainerKind kind = ContainerKind::Map;
  bool is_root = true;
  std::string name;       // roots only
  PeerId peer = 0;        // other containers only
  Counter counter = 0;    // other containers only

  static ContainerID root(std::string name, ContainerKind kind);
  static ContainerID normal(PeerId peer, Counter counter, ContainerKind kind);

  std::string to_string() const;  // "root:messages:list", "42@1a2b:map"
  friend bool operator==(const ContainerID&, const ContainerID&) = default;
};

// A plain value, or (in shallow values) a reference to a child container.
// Integers and floating-point numbers are distinct: 1 and 1.0 never compare
// equal and each reads back as what was stored.
class Value {
 public:
  using List = std::vector<Value>;
  using Map = std::map<std::string, Value, std::less<>>;  // keys in byte order

  enum class Kind : std::uint8_t { Null, Bool, Int, Double, String, List, Map, Container };

  Value() = default;  // null
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(std::int64_t i) : v_(i) {}
  Value(int i) : v_(std::int64_t{i}) {}
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(List l) : v_(std::make_shared<const List>(std::move(l))) {}
  Value(Map m) : v_(std::make_shared<const Map>(std::move(m))) {}
  Value(ContainerID id) : v_(std::make_shared<const ContainerID>(std::move(id))) {}
  explicit Value(std::shared_ptr<const ContainerID> id) : v_(std::move(id)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_int() const { return kind() == Kind::Int; }
  bool is_double() const { return kind() == Kind::Double; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_list() const { return kind() == Kind::List; }
  bool is_map() const { return kind() == Kind::Map; }
  bool is_container() const { return kind() == Kind::Container; }

  // Accessors; each requires the matching kind.
  bool as_bool() const { return std::get<bool>(v_); }
  std::int64_t as_int() const { return std::get<std::int64_t>(v_); }
  double as_double() const { return std::get<double>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const List& as_list() const { return *std::get<std::shared_ptr<const List>>(v_); }
  const Map& as_map() const { return *std::get<std::shared_ptr<const Map>>(v_); }
  const ContainerID& as_container() const { return *std::get<std::shared_ptr<const ContainerID>>(v_); }

  // True when the value holds no container reference at any depth.
  bool is_plain() const;

  // A short debugging form, JSON-like: {"a":[1,2.5,"x",null]}.
  std::string to_debug_string() const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  std::variant<std::monostate, bool, std::int64_t, double, std::string, std::shared_ptr<const List>,
               std::shared_ptr<const Map>, std::shared_ptr<const ContainerID>>
      v_;  // 40 bytes: documents hold many of these
};

}  // namespace tavik::crdt

template <>
struct std::hash<tavik::crdt::ContainerID> {
  std::size_t operator()(const tavik::crdt::ContainerID& id) const noexcept;
};
