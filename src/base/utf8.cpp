#include "base/utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace tavik::base {

std::optional<char32_t> decode_utf8(std::string_view& text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t len;
  char32_t code;
  if (lead < 0x80) {
    text.remove_prefix(1);
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    len = 2, code = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    len = 3, code = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    len = 4, code = lead & 0x07;
  } else {
    return std::nullopt;
  }
  if (text.size() < len) return std::nullopt;
  for (std::size_t k = 1; k < len; ++k) {
    if ((byte(k) & 0xC0) != 0x80) return std::nullopt;
    code = (code << 6) | (byte(k) & 0x3F);
  }
  // Decoding first and then checking the value catches every overlong form,
  // whatever its lead byte.
  constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < kMin[len] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
  text.remove_prefix(len);
  return code;
}

bool is_valid_utf8(std::string_view text) {
  while (!text.empty()) {
    // Runs of ASCII pass thirty-two bytes at a time, then eight.
    std::size_t i = 0;
    for (std::uint64_t w[4]; i + 32 <= text.size(); i += 32) {
      std::memcpy(w, text.data() + i, 32);
      if ((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080ULL) break;
    }
    for (std::uint64_t word; i + 8 <= text.size(); i += 8) {
      std::memcpy(&word, text.data() + i, 8);
      if (word & 0x8080808080808080ULL) break;
    }
    while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
    text.remove_prefix(i);
    if (!text.empty() && !decode_utf8(text)) return false;
  }
  return true;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  for (;;) {
    std::string_view rest = text;
    if (rest.empty()) break;
    auto c = decode_utf8(rest);
    if (!c || !is_white_space(*c)) break;
    text = rest;
  }
  return trim_white_space_end(text);
}

std::string_view trim_white_space_end(std::string_view text) {
  // White space is at most three bytes long: try the shortest whole
  // character that ends the text.
  for (bool more = true; more;) {
    more = false;
    for (std::size_t len = 1; len <= 3 && len <= text.size(); ++len) {
      std::string_view tail = text.substr(text.size() - len);
      auto c = decode_utf8(tail);
      if (c && tail.empty() && is_white_space(*c)) {
        text.remove_suffix(len);
        more = true;
        break;
      }
    }
  }
  return text;
}

Utf8Step utf8_step(std::string_view bytes) {
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  const unsigned char c = at(0);
  if (c < 0x80) return {1, true};
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xbf;  // the range of the second byte
  if (c >= 0xc2 && c <= 0xdf) {
    need = 1;
  } else if (c >= 0xe0 && c <= 0xef) {
    need = 2;
    if (c == 0xe0) lo = 0xa0;  // no overlong forms
    if (c == 0xed) hi = 0x9f;  // no surrogates
  } else if (c >= 0xf0 && c <= 0xf4) {
    need = 3;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;  // nothing past U+10FFFF
  } else {
    return {1, false};
  }
  std::size_t len = 1;
  for (std::size_t k = 1; k <= need; ++k) {
    const bool fits =
        k < bytes.size() && (k == 1 ? at(k) >= lo && at(k) <= hi : (at(k) & 0xc0) == 0x80);
    if (!fits) return {len, false};
    ++len;
  }
  return {len, true};
}

std::size_t utf8_cut_suffix(std::string_view bytes) {
  for (std::size_t k = 1; k <= 3 && k <= bytes.size(); ++k) {
    const auto c = static_cast<unsigned char>(bytes[bytes.size() - k]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    if (c < 0xC2 || c > 0xF4) return 0;
    // A lead byte: cut when every byte after it fits and the text ended
    // before the character did.
    const Utf8Step step = utf8_step(bytes.substr(bytes.size() - k));
    return !step.valid && step.length == k ? k : 0;
  }
  return 0;
}

std::size_t utf8_cut_prefix(std::string_view bytes) {
  std::size_t k = 0;
  while (k < 3 && k < bytes.size() && (static_cast<unsigned char>(bytes[k]) & 0xC0) == 0x80) ++k;
  return k;
}

// Valid UTF-8 stays as it is; each maximal ill-formed subsequence becomes
// one U+FFFD, so a damaged line still reaches the parser as text.
std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    std::size_t ascii = 0;
    while (ascii < bytes.size() && static_cast<unsigned char>(bytes[ascii]) < 0x80) ++ascii;
    out.append(bytes.substr(0, ascii));
    bytes.remove_prefix(ascii);
    if (bytes.empty()) break;
    const Utf8Step step = utf8_step(bytes);
    if (step.valid) out.append(bytes.substr(0, step.length));
    else out.append(kReplacementCharacter);
    bytes.remove_prefix(step.length);
  }
  return out;
}

}  // namespace tavik::base
