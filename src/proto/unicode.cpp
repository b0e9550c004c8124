/*
 * Walks UTF-8 text one decoded character at a time and builds classifying, trimming, splitting and
 * escaping on that step. A walk calls decode and moves on by the size it returns, which is at
 * least 1 even for damaged bytes, so it ends. No state is kept between calls. The views that trim,
 * trim_end and split_white_space return point into the caller's text, which must outlive them.
 * echoed_text and quoted_text cut the raw text first and escape the kept part afterwards, so the
 * limit counts source characters and no escape is cut in half.
 */
#include "proto/unicode.hpp"

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace tavik::proto::unicode {

// `pos` must be below text.size(), as the lead byte is read without a bounds check. A refusal has
// size 1, so the bytes after a bad lead are tried again as characters of their own.
Char decode(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) return {lead, 1};
  std::size_t size = 0;
  char32_t code = 0;
  char32_t min = 0;
  // C0 and C1 are left out because they could only spell values below 0x80 in two bytes, and F5
  // and up because they would pass U+10FFFF. Each branch keeps the lead's payload bits and the
  // smallest value that needs that length.
  if (lead >= 0xC2 && lead <= 0xDF) {
    size = 2, code = lead & 0x1F, min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    size = 3, code = lead & 0x0F, min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    size = 4, code = lead & 0x07, min = 0x10000;
  } else {
    return {0xFFFD, 1};
  }
  // A sequence cut off by the end of the text has to be refused before the loop reads its
  // continuation bytes.
  if (pos + size > text.size()) return {0xFFFD, 1};
  for (std::size_t i = 1; i < size; ++i) {
    const unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
    // Each continuation byte adds six bits: E2 80 A6 goes 0x2, 0x80, 0x2026.
    code = (code << 6) | (b & 0x3F);
  }
  // Catches what the byte patterns let through: E0 80 80 is an overlong 0, ED A0 80 is the
  // surrogate D800, F4 90 80 80 is 0x110000.
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return {0xFFFD, 1};
  return {code, size};
}

// The size of the value alone picks the branch: U+2026 is below 0x10000 and becomes E2 80 A6.
void append_utf8(std::string& out, char32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool is_hidden_format(char32_t c) {
  return c == 0x061C || c == 0x200B || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

std::string display_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Char ch = decode(text, i);
    if (is_control(ch.code)) {
      // Tab, line feed and U+0085 are control characters and White_Space at once, so the words
      // they part stay apart; ESC just vanishes.
      if (is_white_space(ch.code)) out.push_back(' ');
    } else if (!is_hidden_format(ch.code)) {
      // Copies the source bytes instead of encoding ch.code again, so a damaged byte comes through
      // unchanged.
      out.append(text.substr(i, ch.size));
    }
    i += ch.size;
  }
  return out;
}

std::string escaped_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Char ch = decode(text, i);
    // A real U+FFFD in the text is three bytes long, so the size tells it from a byte that failed
    // to decode.
    const bool damaged = ch.code == 0xFFFD && ch.size == 1;
    if (ch.code == '\\') {
      out += "\\\\";
    } else if (ch.code == '\n') {
      out += "\\n";
    } else if (ch.code == '\r') {
      out += "\\r";
    } else if (ch.code == '\t') {
      out += "\\t";
    } else if (ch.code == 0) {
      out += "\\0";
    } else if (damaged || is_control(ch.code) || is_hidden_format(ch.code) || ch.code == 0x2028 || ch.code == 0x2029) {
      char hex[16];
      // No code that gets here is above FFFD, so the longest escape has eight characters and fits
      // `hex`.
      std::snprintf(hex, sizeof hex, "\\u{%x}", static_cast<unsigned>(ch.code));
      out += hex;
    } else {
      out.append(text.substr(i, ch.size));
    }
    i += ch.size;
  }
  return out;
}

namespace {

// The first `max_chars` characters of `text`, and how many follow them.
std::pair<std::string_view, std::size_t> echoed_part(std::string_view text, std::size_t max_chars) {
  // Both loops count decoded characters, so the cut never splits a sequence: "aéb" with a limit of
  // 2 gives an `end` of 3 and a `more` of 1.
  std::size_t end = 0;
  for (std::size_t kept = 0; end < text.size() && kept < max_chars; ++kept) end += decode(text, end).size;
  std::size_t more = 0;
  for (std::size_t at = end; at < text.size(); at += decode(text, at).size) ++more;
  return {text.substr(0, end), more};
}

}  // namespace

std::string echoed_text(std::string_view text, std::size_t max_chars) {
  const auto [head, more] = echoed_part(text, max_chars);
  std::string out = escaped_text(head);
  if (more) out += "\u2026 (" + std::to_string(more) + " more characters)";
  return out;
}

std::string quoted_text(std::string_view text, std::size_t max_chars) {
  const auto [head, more] = echoed_part(text, max_chars);
  // Quotes are escaped after escaped_text has run; the other way round it would double the
  // backslash put before each quote.
  std::string out = "\"" + replace_all(escaped_text(head), "\"", "\\\"") + "\"";
  if (more) out += " (and " + std::to_string(more) + " more characters)";
  return out;
}

// Judges characters, not bytes: a lone 0x85 decodes to U+FFFD and does not count, while C2 85
// does.
bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const Char ch = decode(text, i);
    if (is_control(ch.code)) return true;
    i += ch.size;
  }
  return false;
}

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Char ch = decode(text, begin);
    if (!is_white_space(ch.code)) break;
    begin += ch.size;
  }
  // Walk forward, remembering where the last non-blank character ended, since
  // UTF-8 is not easily read backwards.
  std::size_t end = begin;
  // For text of only white space `begin` is already at the end, so this loop does not run and the
  // result is empty.
  for (std::size_t i = begin; i < text.size();) {
    const Char ch = decode(text, i);
    i += ch.size;
    if (!is_white_space(ch.code)) end = i;
  }
  return text.substr(begin, end - begin);
}

std::string_view trim_end(std::string_view text) {
  std::size_t end = 0;
  for (std::size_t i = 0; i < text.size();) {
    const Char ch = decode(text, i);
    i += ch.size;
    if (!is_white_space(ch.code)) end = i;
  }
  return text.substr(0, end);
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> words;
  // npos means that no word is open; any other value is the offset where the current word began.
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < text.size();) {
    const Char ch = decode(text, i);
    if (is_white_space(ch.code)) {
      if (start != std::string_view::npos) words.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += ch.size;
  }
  // A word that reaches the end of the text has no white space after it to close it.
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

std::string collapse_white_space(std::string_view text) {
  std::string out;
  for (std::string_view word : split_white_space(text)) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string lower(std::string_view text) {
  // Most names and queries are ASCII: lower-cased without ICU.
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return ascii_lower(text);
  icu::UnicodeString wide = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale keeps the result independent of the machine's settings; a Turkish default
  // would turn "I" into a dotless "ı".
  wide.toLower(icu::Locale::getRoot());
  std::string out;
  wide.toUTF8String(out);
  return out;
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t hit = text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    // Goes on behind the match in the source, so inserted text is not searched again: "aaa" with
    // "aa" replaced by "b" gives "ba". The step moves forward only because `from` holds at least
    // one byte.
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace tavik::proto::unicode
