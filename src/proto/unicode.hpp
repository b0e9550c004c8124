#pragma once
// The character rules every text helper of this library shares: Unicode
// White_Space, control characters and stepping through UTF-8 text.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tavik::proto::unicode {

// One character of UTF-8 text: its code point and its length in bytes. A byte
// that does not start a well-formed sequence is one character of its own
// (U+FFFD), so a walk over damaged text always makes progress.
struct Char {
  char32_t code = 0;
  std::size_t size = 0;
};

Char decode(std::string_view text, std::size_t pos);

// Encodes one code point as UTF-8 and appends it to `out`.
void append_utf8(std::string& out, char32_t code);

// The Unicode White_Space property.
bool is_white_space(char32_t code);

// C0 controls, DEL and C1 controls (U+0000 to U+001F, U+007F to U+009F).
bool is_control(char32_t code);

// True when any character of `text` is a control character.
bool has_control(std::string_view text);

// Format characters that change how the text around them reads without
// showing themselves: the bidirectional marks, embeddings, overrides and
// isolates, and the zero-width space, word joiner and byte order mark. The
// joiners that hold emoji and scripts together are not among them.
bool is_hidden_format(char32_t code);

// `text` as it may be shown to a person: each control character that is
// White_Space becomes a blank, every other control character and hidden
// format character is left out, and the rest stays byte for byte.
std::string display_text(std::string_view text);

// `text` with everything that would not show as itself written out: each
// control character, hidden format character and line or paragraph
// separator (U+2028, U+2029) as a backslash escape
// ("\n", "\r", "\t", "\0", else "\u{1b}" with the code point in hex), and
// a backslash doubled so that no escape can be faked. Bytes that are not
// UTF-8 come out as "\u{fffd}". Nothing else changes, so a text that holds
// none of these reads exactly as it is.
std::string escaped_text(std::string_view text);

// How many characters of what a caller sent a failure text repeats: a name
// or a query is far shorter, and a text of any length must not come back
// whole to the caller.
inline constexpr std::size_t kEchoedChars = 200;

// What a caller sent, as a failure text repeats it: written as
// `escaped_text` writes it, and past its first `max_chars` characters cut,
// with "… (N more characters)" in their place.
std::string echoed_text(std::string_view text, std::size_t max_chars = kEchoedChars);

// `echoed_text` in double quotes, with a backslash before each double quote
// in it; a cut is told after the closing quote: "abc" (and N more characters).
std::string quoted_text(std::string_view text, std::size_t max_chars = kEchoedChars);

// `text` without White_Space characters at either end.
std::string_view trim(std::string_view text);

// `text` without White_Space characters at its end.
std::string_view trim_end(std::string_view text);

// The non-empty runs of `text` between White_Space characters.
std::vector<std::string_view> split_white_space(std::string_view text);

// The runs of `split_white_space` joined with single blanks.
std::string collapse_white_space(std::string_view text);

// Only A to Z change; every other byte stays as it is.
std::string ascii_lower(std::string_view text);

// `text` in lower case by the Unicode lower-case mapping (the full one, as
// no locale alters it: "İ" becomes "i" and a combining dot, a word's final
// "Σ" becomes "ς"). Bytes that are not UTF-8 come out as U+FFFD. The one
// lower-casing of names and queries that people read and type.
std::string lower(std::string_view text);

// Every occurrence of `from` (not empty) replaced by `to`, left to right.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

inline bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_ascii_alnum(char c) { return is_ascii_alpha(c) || is_ascii_digit(c); }

}  // namespace tavik::proto::unicode
