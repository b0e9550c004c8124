#pragma once
// Small helpers for text read from files, the environment and commands.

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

}  // namespace tavik::base
