#pragma once
#include <optional>
#include <string_view>

namespace tavik::base {

// Takes one code point off the front of `text` (which must not be empty), or
// gives nothing and leaves `text` as it was when the bytes there are not
// well-formed UTF-8: an overlong form, a surrogate (U+D800 to U+DFFF),
// something past U+10FFFF or a sequence cut short.
std::optional<char32_t> decode_utf8(std::string_view& text);

// Whether `text` is well-formed UTF-8 in the sense above. NUL is a character
// like any other.
bool is_valid_utf8(std::string_view text);

}  // namespace tavik::base
