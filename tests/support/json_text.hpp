#pragma once
// JSON values written as text in tests, and back.
#include <string>
#include <string_view>

#include "json/json.hpp"

namespace tavik::testing {

// `text` must be valid JSON: a test's own literal.
inline json::Value value(std::string_view text) {
  return *json::parse(text);
}
inline std::string text(const json::Value& v) {
  return json::to_text(*v);
}

// A member of a JSON reply as text (a string's own text, anything else as
// JSON); empty when it is not there.
inline std::string member(std::string_view reply, std::string_view key) {
  auto parsed = json::parse(reply);
  if (!parsed || !(*parsed)->is_object()) return {};
  const json::Node* node = (*parsed)->find(key);
  if (!node) return {};
  return node->is_string() ? std::string(node->as_string()) : json::to_text(*node);
}

// `raw` as a JSON string.
inline std::string quoted(std::string_view raw) {
  std::string out;
  json::append_string(out, raw);
  return out;
}

}  // namespace tavik::testing
