#pragma once
// Small helpers of the terminal and command tests: one member of a reply
// as text, a text as a JSON string, and whether a process has ended.
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "json/json.hpp"

namespace tavik::testing {

// The member `key` of a reply object: a string's own text, any other value
// as compact JSON; "<none>" when absent, the reply in brackets when it is no
// object.
inline std::string member_text(std::string_view reply, std::string_view key) {
  auto parsed = json::parse(reply);
  if (!parsed || !(*parsed)->is_object()) return "<" + std::string(reply) + ">";
  const json::Node* found = (*parsed)->find(key);
  if (!found) return "<none>";
  return found->is_string() ? std::string(found->as_string()) : json::to_text(*found);
}

inline std::string json_string(std::string_view text) {
  std::string out;
  json::Writer w(out);
  w.string(text);
  return out;
}

// Whether the process `pid` has ended (a zombie nobody reaped counts).
inline bool process_gone(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  if (text.empty()) return true;
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

}  // namespace tavik::testing
