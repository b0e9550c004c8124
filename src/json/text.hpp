#pragma once
// Helpers shared by the parser, the writer and the readers.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavik::json::detail {

struct Position {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
};

// Line (from 1) and column (bytes since the line's start) of the character
// just before byte offset `p`.
Position position_of(std::string_view text, std::size_t p);

// Appends `s` quoted the way failures show strings: \" \\ \t \r \n \0 and
// \u{hex} for other characters that do not print.
void append_quoted_for_message(std::string& out, std::string_view s);

}  // namespace tavik::json::detail
