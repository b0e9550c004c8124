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

}  // namespace tavik::testing
