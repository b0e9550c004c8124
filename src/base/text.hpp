#pragma once
// Small helpers for text read from files, the environment and commands.

#include <string>
#include <string_view>

namespace tavik::base {

// `s` without ASCII white space (space, tab, line feed, carriage return,
// form feed, vertical tab) at either end.
inline std::string_view trim_ascii_space(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// `s` with the ASCII capitals A to Z lowered; every other byte kept.
inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace tavik::base
