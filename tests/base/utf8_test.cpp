#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tavik::base {
namespace {

using namespace std::string_view_literals;

TEST(IsValidUtf8, AcceptsOnlyWellFormedText) {
  struct Case {
    std::string_view bytes;
    bool valid;
  };
  const Case kCases[] = {
      {"", true},
      {"plain ascii", true},
      {"nul\0inside"sv, true},
      {"\x7F", true},
      // The edges of each length.
      {"\xC2\x80", true},                 // U+0080
      {"\xDF\xBF", true},                 // U+07FF
      {"\xE0\xA0\x80", true},             // U+0800
      {"\xED\x9F\xBF", true},             // U+D7FF, just below the surrogates
      {"\xEE\x80\x80", true},             // U+E000, just above them
      {"\xEF\xBF\xBD", true},             // U+FFFD itself
      {"\xF0\x90\x80\x80", true},         // U+10000
      {"\xF4\x8F\xBF\xBF", true},         // U+10FFFF
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true},
      // Overlong forms.
      {"\xC0\x80", false},
      {"\xC1\xBF", false},
      {"\xE0\x80\x80", false},
      {"\xE0\x9F\xBF", false},
      {"\xF0\x80\x80\x80", false},
      {"\xF0\x8F\xBF\xBF", false},
      // Surrogates.
      {"\xED\xA0\x80", false},
      {"\xED\xBF\xBF", false},
      // Past U+10FFFF.
      {"\xF4\x90\x80\x80", false},
      {"\xF5\x80\x80\x80", false},
      {"\xF8\x88\x80\x80\x80", false},
      {"\xFF", false},
      // Cut short or broken.
      {"\xC3", false},
      {"ok\xE2\x82", false},
      {"\xF0\x9F\x98", false},
      {"\x80", false},
      {"\xC3\x28", false},
      {"\xE2\x28\xA1", false},
  };
  for (auto [bytes, valid] : kCases) {
    std::string shown;
    for (unsigned char c : bytes) shown += std::to_string(c) + " ";
    EXPECT_EQ(is_valid_utf8(bytes), valid) << shown;
  }
}

TEST(IsValidUtf8, FindsABadByteAnywhereInLongAsciiText) {
  for (std::size_t at = 0; at < 40; ++at) {
    for (std::string_view bad : {"\x80", "\xC3", "\xED\xA0\x80"}) {
      std::string text(40, 'a');
      text.insert(at, bad);
      EXPECT_FALSE(is_valid_utf8(text)) << at;
    }
    std::string good(40, 'a');
    good.insert(at, "\xC3\xA9");
    EXPECT_TRUE(is_valid_utf8(good)) << at;
  }
}

TEST(TrimWhiteSpace, TakesUnicodeSpaceOffBothEndsOnly) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"\xC2\xA0tok\xE3\x80\x80", "tok"},
      {"\xE2\x80\x8A a b \xC2\x85", "a b"},
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // U+200B is not white space
      {"x\x85", "x\x85"},                   // a lone continuation byte is not U+0085
      {"\xC2", "\xC2"},                     // cut short
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(trim_white_space(in), want) << in;
}

TEST(TrimWhiteSpace, EndOnlyKeepsTheFront) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {" \t", ""},
      {" a \xE3\x80\x80\xC2\xA0", " a"},
      {"\xC2\xA0" "a\xE2\x80\x8B", "\xC2\xA0" "a\xE2\x80\x8B"},  // U+200B is not white space
      {"a\x85", "a\x85"},                                   // nor a lone continuation byte
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(trim_white_space_end(in), want) << in;
}

TEST(Utf8, LossyDecodingReplacesEachIllFormedRun) {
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
  for (auto [bytes, want] : cases) EXPECT_EQ(decode_utf8_lossy(bytes), want) << bytes;
}

}  // namespace
}  // namespace tavik::base
