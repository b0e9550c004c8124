#pragma once
#include <string_view>

namespace tavik::base {

// Whether `text` is well-formed UTF-8: no overlong forms, no surrogates
// (U+D800 to U+DFFF), nothing past U+10FFFF and no sequence cut short. NUL is
// a character like any other.
bool is_valid_utf8(std::string_view text);

}  // namespace tavik::base
