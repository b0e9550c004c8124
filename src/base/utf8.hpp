#pragma once
#include <cstddef>
#include <optional>
#include <string>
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

// The first character of `bytes` (which must not be empty) as a lossy reader
// takes it: its length when it is well-formed UTF-8, else the length of the
// maximal ill-formed subsequence there (at least one byte: a lead byte with
// as many of its continuation bytes as fit before one that cannot), which
// stands for one U+FFFD.
struct Utf8Step {
  std::size_t length;
  bool valid;
};
Utf8Step utf8_step(std::string_view bytes);

// Where text read in pieces was cut inside a character: the length (0 to 3)
// of the end of `bytes` that begins a character whose further bytes have not
// come yet, and the number (0 to 3) of continuation bytes at the front of
// `bytes` that end a character begun before it. Such bytes are held for the
// next piece or left out, so that a character is not shown as two U+FFFD.
std::size_t utf8_cut_suffix(std::string_view bytes);
std::size_t utf8_cut_prefix(std::string_view bytes);

// The start of the character that byte `at` of `text` belongs to: `at`
// moved back over at most three continuation bytes, so that text cut there
// ends on a whole character. An `at` of 0 or past the end stays as it is.
inline std::size_t utf8_character_start(std::string_view text, std::size_t at) {
  for (int back = 0; back < 3 && at > 0 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80;
       ++back)
    --at;
  return at;
}

// The UTF-8 form of U+FFFD, which stands for bytes that are not UTF-8.
inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// `bytes` with well-formed UTF-8 kept as it is and each maximal ill-formed
// subsequence (in the sense of `decode_utf8`) replaced by one U+FFFD, so that
// damaged input can still be shown or parsed as text.
std::string decode_utf8_lossy(std::string_view bytes);

// Unicode white space (the White_Space property): U+0009 to U+000D, U+0020,
// U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F
// and U+3000.
bool is_white_space(char32_t c);

// `text` without the Unicode white space at either end. Bytes that are not
// well-formed UTF-8 are never taken for white space.
std::string_view trim_white_space(std::string_view text);
// `text` without the Unicode white space at its end, in the same sense.
std::string_view trim_white_space_end(std::string_view text);

}  // namespace tavik::base
