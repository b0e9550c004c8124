#include "base/utf8.hpp"

#include <cstddef>

namespace tavik::base {

bool is_valid_utf8(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char lead = byte(i);
    std::size_t len;
    char32_t code;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      len = 2, code = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      len = 3, code = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      len = 4, code = lead & 0x07;
    } else {
      return false;
    }
    if (text.size() - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((byte(i + k) & 0xC0) != 0x80) return false;
      code = (code << 6) | (byte(i + k) & 0x3F);
    }
    // Decoding first and then checking the value catches every overlong form,
    // whatever its lead byte.
    constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < kMin[len] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

}  // namespace tavik::base
