#include "base/base64.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavik::base {
namespace {

TEST(Base64, Rfc4648Vectors) {
  struct Case { std::string_view plain, encoded; };
  constexpr Case kCases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (auto [plain, encoded] : kCases) {
    EXPECT_EQ(base64_encode(plain), encoded);
    EXPECT_EQ(base64_decode(encoded), std::string(plain)) << encoded;
  }
}

TEST(Base64, AllByteValuesRoundTrip) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  for (std::size_t n = 0; n <= bytes.size(); n += 37)
    EXPECT_EQ(base64_decode(base64_encode(bytes.substr(0, n))), bytes.substr(0, n));
}

TEST(Base64, RefusesMalformedText) {
  for (std::string_view bad : {"Zg=", "Z===", "Zg==Zg==", "Zm9v!", "Zm 9v", "=Zg=", "Zm=v"})
    EXPECT_EQ(base64_decode(bad), std::nullopt) << bad;
}

// What the encoder and decoder must give, written bit by bit: the input as
// one stream of bits cut into six-bit digits, and the text read back the
// same way, valid only as four-character groups of the alphabet with at
// most two '=' closing the last group.
constexpr std::string_view kDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string bitwise_encode(std::string_view bytes) {
  std::string out;
  std::uint32_t bits = 0;
  int held = 0;
  for (const char c : bytes) {
    bits = bits << 8 | static_cast<unsigned char>(c);
    held += 8;
    while (held >= 6) out += kDigits[bits >> (held -= 6) & 63];
  }
  if (held > 0) out += kDigits[bits << (6 - held) & 63];
  while (out.size() % 4 != 0) out += '=';
  return out;
}

std::optional<std::string> bitwise_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  std::string out;
  std::uint32_t bits = 0;
  int held = 0;
  for (const char c : text.substr(0, text.size() - pad)) {
    const auto digit = kDigits.find(c);
    if (digit == std::string_view::npos) return std::nullopt;
    bits = bits << 6 | static_cast<std::uint32_t>(digit);
    held += 6;
    if (held >= 8) out += static_cast<char>(bits >> (held -= 8) & 0xff);
  }
  return out;
}

TEST(Base64, EveryLengthAndByteValueAsTheBitwiseForm) {
  std::string bytes;
  for (int round = 0; round < 3; ++round)
    for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(round == 1 ? 255 - i : i * 7 + round));
  for (std::size_t n = 0; n <= bytes.size(); ++n) {
    // Every start too, so that no length meets only one alignment.
    const std::string_view plain = std::string_view(bytes).substr(n % 5, n - std::min(n, n % 5));
    const std::string encoded = base64_encode(plain);
    ASSERT_EQ(encoded, bitwise_encode(plain)) << n;
    ASSERT_EQ(base64_decode(encoded), std::string(plain)) << n;
  }
}

TEST(Base64, EveryShortTextDecodesAsTheBitwiseForm) {
  // Every text of up to eight characters over digits of both ends of the
  // alphabet, the padding, and characters outside it: padding in each place,
  // data after it, stray characters in the first and the last group.
  constexpr std::string_view kChars = "A/g=!\n";
  for (std::size_t len = 0; len <= 8; ++len) {
    std::string text(len, kChars[0]);
    std::vector<std::size_t> at(len, 0);
    for (;;) {
      const auto want = bitwise_decode(text);
      ASSERT_EQ(base64_decode(text), want) << text;
      std::size_t k = 0;
      while (k < len && ++at[k] == kChars.size()) {
        at[k] = 0;
        text[k] = kChars[0];
        ++k;
      }
      if (k == len) break;
      text[k] = kChars[at[k]];
    }
  }
}

}  // namespace
}  // namespace tavik::base
