#pragma once
// Looking for a part in a text, as tests check replies and logs.
#include <cstddef>
#include <string_view>

namespace tavik::testing {

// Whether `part` is in `text`, and how often.
inline bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}
inline std::size_t occurrences(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

}  // namespace tavik::testing
