#pragma once
// The text of one line read from an agent: the standard-stream transports
// read raw bytes and turn each line into text the same way.

#include <string>
#include <string_view>

namespace tavik::mcp {

// Valid UTF-8 unchanged; each maximal ill-formed subsequence becomes one
// U+FFFD.
std::string decode_lossy(std::string_view bytes);

// `text` without Unicode white space at either end (line feeds and carriage
// returns included). `text` must be valid UTF-8.
std::string_view trim_space(std::string_view text);

}  // namespace tavik::mcp
