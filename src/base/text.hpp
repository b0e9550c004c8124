#pragma once
// Small helpers for text read from files, the environment and commands.

#include <charconv>
#include <optional>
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

// The whole of `text` as an integer in `radix`: no sign unless T has one,
// no blanks, nothing after the digits; none when it is anything else or does
// not fit.
template <class T>
std::optional<T> parse_integer(std::string_view text, int radix = 10) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, radix);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace tavik::base
