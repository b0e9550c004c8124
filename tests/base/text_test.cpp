/*
 * Fixes what parse_integer accepts: the whole text must be digits of the chosen base, after a
 * minus sign at most for signed types, and the value must fit the type.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace tavik::base {
namespace {

TEST(ParseInteger, TakesTheWholeTextAsANumberThatFitsOrNothing) {
  EXPECT_EQ(parse_integer<std::uint64_t>("0"), 0u);
  EXPECT_EQ(parse_integer<std::uint64_t>("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(parse_integer<std::int32_t>("-42"), -42);
  EXPECT_EQ(parse_integer<std::uint16_t>("1F90", 16), 8080);
  EXPECT_EQ(parse_integer<std::uint32_t>("0100007F", 16), 0x0100007Fu);
  // The last entry is UINT64_MAX plus one, so it fails on range alone.
  for (const char* bad : {"", " 1", "1 ", "1\n", "+1", "0x10", "12a", "-", "18446744073709551616"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_integer<std::uint64_t>(bad));
  }
  EXPECT_FALSE(parse_integer<std::uint32_t>("-1"));
  EXPECT_FALSE(parse_integer<std::int32_t>("2147483648"));
  EXPECT_FALSE(parse_integer<std::uint16_t>("65536"));
  EXPECT_FALSE(parse_integer<std::uint16_t>("1G", 16));
}

}  // namespace
}  // namespace tavik::base
