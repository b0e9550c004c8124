// libFuzzer target for the JSON parser and the readers built on it: any
// input must parse or fail with a position, never crash, hang or leak; what
// parses must write back to text that parses to an equal value.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/json.hpp"

namespace json = tavik::json;

namespace {

struct Leaf {
  std::string name;
  std::optional<std::int32_t> code;
  std::vector<std::uint8_t> bytes;
  static constexpr auto json = json::record<Leaf>("Leaf", json::field<&Leaf::name>("name"),
                                                  json::field<&Leaf::code>("code", json::optional),
                                                  json::field<&Leaf::bytes>("bytes", json::defaulted));
};

struct Unit {};

struct Tree {
  std::variant<Unit, Leaf, std::vector<Tree>> value;
  static constexpr auto json =
      json::internally_tagged<&Tree::value>("Tree", "kind", json::unit<Unit>("none"), json::newtype<Leaf>("leaf"),
                                            json::newtype<std::vector<Tree>>("many"));
};

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = json::parse(text);
  if (!v) {
    check(v.error().line >= 1);
    return 0;
  }
  std::string out = json::to_text(**v);
  auto again = json::parse(out);
  check(again.has_value() && *again == *v);
  check(json::to_text(**again) == out);
  (void)json::read_text<Tree>(text);
  (void)json::read_value<Tree>(**v);
  (void)json::read_buffered<Leaf>(**v);
  (void)json::Value::merged_copy_of(**v);
  return 0;
}
