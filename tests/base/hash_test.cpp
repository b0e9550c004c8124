/*
 * Checks SHA-256 digests against known values, and hex text in both directions. A table pairs
 * texts with the bytes `unhex` must give or with a refusal, and a round trip through `hex` then
 * covers all 256 byte values.
 */
#include "base/hash.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace tavik::base {
namespace {

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The length is passed because the literal starts with a NUL, where a plain C string would end
  // at once.
  EXPECT_EQ(hex(std::string("\x00\xff\x10", 3)), "00ff10");
}

TEST(Hex, DecodesWhatItStandsForAndRefusesTheRest) {
  struct Case {
    const char* what;
    std::string_view text;
    std::optional<std::string> bytes;  // absent: refused
  };
  // The refused characters include direct neighbours of the accepted ranges, where an off-by-one
  // comparison would show: '/' and ':' around the digits, '@' before 'A', '`' before 'a'.
  const Case cases[] = {
      {"empty", "", ""},
      {"lower case", "00ff10", std::string("\x00\xff\x10", 3)},
      {"upper case", "00FF10", std::string("\x00\xff\x10", 3)},
      {"mixed case", "aBcDeF", "\xab\xcd\xef"},
      {"every digit", "0123456789abcdef", "\x01\x23\x45\x67\x89\xab\xcd\xef"},
      {"one digit", "a", std::nullopt},
      {"odd length", "abc", std::nullopt},
      {"a letter past f", "0g", std::nullopt},
      {"an upper-case letter past F", "G0", std::nullopt},
      {"the characters beside the digits' ranges", "/0", std::nullopt},
      {"a colon", "0:", std::nullopt},
      {"an at sign", "@0", std::nullopt},
      {"a back quote", "0`", std::nullopt},
      {"a prefix", "0x12", std::nullopt},
      {"a space", " 1", std::nullopt},
      {"a sign", "-1", std::nullopt},
      {"a bad digit after good ones", "00ff1z", std::nullopt},
      {"a byte past ASCII", "\xff\xff", std::nullopt},
      {"a NUL", std::string_view("0\0", 2), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts non-empty, so the empty text passes only if a successful decode clears the old
    // content.
    std::string out = "what it held";
    const bool decoded = unhex(c.text, out);
    EXPECT_EQ(decoded, c.bytes.has_value());
    // A failed EXPECT_EQ doesn't stop the test, so both sides are checked before `c.bytes` is
    // dereferenced.
    if (decoded && c.bytes) {
      EXPECT_EQ(out, *c.bytes);
    }
  }
}

TEST(Hex, DecodesWhatItEncodes) {
  std::string every;
  for (int b = 0; b < 256; ++b) every.push_back(static_cast<char>(b));
  std::string out;
  ASSERT_TRUE(unhex(hex(every), out));
  EXPECT_EQ(out, every);
  // A buffer used before is refilled, not added to.
  ASSERT_TRUE(unhex("41", out));
  EXPECT_EQ(out, "A");
}

}  // namespace
}  // namespace tavik::base
