#include "mcp/line_text.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace tavik::mcp {
namespace {

TEST(LineText, InvalidUtf8BecomesReplacementCharacters) {
  struct Case {
    std::string_view bytes;
    std::string_view want;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      // A truncated sequence is one replacement, and the byte after it is kept.
      {"\xE2\x82" "x", "\xEF\xBF\xBD" "x"},
      // Overlong forms and surrogates are not characters.
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"end\xF0\x9F", "end\xEF\xBF\xBD"},
  };
  for (auto [bytes, want] : cases) EXPECT_EQ(decode_lossy(bytes), want) << bytes;
}

TEST(LineText, TrimsUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  const Case cases[] = {
      {"{}\r", "{}"},
      {" \t{} \r\n", "{}"},
      {"   ", ""},
      {"\xC2\xA0{\"a\": 1}\xE3\x80\x80", "{\"a\": 1}"},
      {"\xE2\x80\x8A" "x" "\xE2\x80\x8B", "x\xE2\x80\x8B"},  // U+200B is not white space
      {"a b", "a b"},
      {"\xC3\xA9", "\xC3\xA9"},
  };
  for (auto [text, want] : cases) EXPECT_EQ(trim_space(text), want) << text;
}

}  // namespace
}  // namespace tavik::mcp
