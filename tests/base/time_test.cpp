/*
 * Exercises RFC 3339 text in both directions: a Timestamp or a millisecond count is written out,
 * and text is read back strictly or leniently. A time is whole seconds since the epoch, negative
 * before it, plus nanoseconds counted forward from that second. Failures are compared by their
 * exact message, so the wording is fixed here too.
 */
#include "base/time.hpp"

#include <gtest/gtest.h>

namespace tavik::base {
namespace {

TEST(Rfc3339, WritesTheFewestFractionDigits) {
  struct Case { Timestamp t; std::string_view want; };
  // The fraction takes none, three, six or nine digits: 250'500'000 ns needs six, 1 ns needs nine.
  // A year past 9999 or before 0000 carries a sign.
  const Case kCases[] = {
      {{0, 0}, "1970-01-01T00:00:00Z"},
      {{1740821400, 250'000'000}, "2025-03-01T09:30:00.250Z"},
      {{1740821400, 250'500'000}, "2025-03-01T09:30:00.250500Z"},
      {{1740821400, 1}, "2025-03-01T09:30:00.000000001Z"},
      {{-1, 0}, "1969-12-31T23:59:59Z"},
      {{253402300800, 0}, "+10000-01-01T00:00:00Z"},
      {{-62167219201, 0}, "-0001-12-31T23:59:59Z"},
  };
  for (auto& c : kCases) EXPECT_EQ(format_rfc3339(c.t), c.want);
  EXPECT_EQ(format_rfc3339_ms(1740821400250), "2025-03-01T09:30:00.250Z");
  // The split rounds down: -1 ms is second -1 plus 999 ms.
  EXPECT_EQ(format_rfc3339_ms(-1), "1969-12-31T23:59:59.999Z");
}

TEST(Rfc3339, ReadsTheAcceptedSpellings) {
  struct Case { std::string_view text; std::int64_t seconds; std::uint32_t nanos; };
  // An offset is taken off to reach UTC, so 09:30 at +02:00 is 7200 s less than 09:30Z. Second 60
  // reads as the first second of the next minute, here the start of 2017.
  constexpr Case kCases[] = {
      {"2025-03-01T09:30:00.250Z", 1740821400, 250'000'000},
      {"2025-03-01t09:30:00z", 1740821400, 0},
      {"2025-03-01 09:30:00+02:00", 1740814200, 0},
      {"2025-03-01T09:30:00-01:30", 1740826800, 0},
      {"2025-03-01T09:30:00utc", 1740821400, 0},
      {"2025-03-01T09:30:00.1234567891234Z", 1740821400, 123'456'789},
      {"2016-12-31T23:59:60Z", 1483228800, 0},
  };
  for (auto& c : kCases) {
    auto t = parse_rfc3339(c.text);
    ASSERT_TRUE(t) << c.text << ": " << t.error();
    EXPECT_EQ(t->seconds, c.seconds) << c.text;
    EXPECT_EQ(t->nanos, c.nanos) << c.text;
  }
}

TEST(Rfc3339, StrictFailures) {
  struct Case { std::string_view text, want; };
  constexpr Case kCases[] = {
      {"", "premature end of input"},
      {"2025-03-01", "premature end of input"},
      {"2025-03-01T09:30", "premature end of input"},
      {"2025-03-01T09:30:00", "premature end of input"},
      {"2025-03-01X09:30:00Z", "input contains invalid characters"},
      {"2025-3-01T09:30:00Z", "input contains invalid characters"},
      {"2025-03-01T09:30:00Zjunk", "trailing input"},
      {"2025-13-01T09:30:00Z", "input is out of range"},
      {"2025-02-30T09:30:00Z", "input is out of range"},
      {"2025-03-01T24:00:00Z", "input is out of range"},
      {"2025-03-01T09:30:00+0200", "input contains invalid characters"},
      {"2025-03-01 09:30:00 Z", "input contains invalid characters"},
      {"2025-03-01T09:30:00Z ", "trailing input"},
  };
  for (auto& c : kCases) {
    auto t = parse_rfc3339(c.text);
    ASSERT_FALSE(t) << c.text;
    EXPECT_EQ(t.error(), c.want) << c.text;
  }
}

TEST(Rfc3339, LenientReadingTakesBlanksAndOffsetsWithoutColon) {
  constexpr std::string_view kTexts[] = {
      "2025-03-01 09:30:00 +02:00", "2025 - 03 - 01 09 : 30 : 00+0200", "2025-03-01T09:30:00+02:00  ",
  };
  for (auto text : kTexts) {
    auto t = parse_rfc3339(text, DateTimeReading::Lenient);
    ASSERT_TRUE(t) << text << ": " << t.error();
    EXPECT_EQ(format_rfc3339(*t), "2025-03-01T07:30:00Z") << text;
  }
}

TEST(Rfc3339, WriterOutputReadsBack) {
  // The last value is the final millisecond of year 9999, the latest that is written without a
  // sign.
  for (std::int64_t ms : {0LL, 1LL, 999LL, 1740821400250LL, -86400001LL, 253402300799999LL}) {
    auto t = parse_rfc3339(format_rfc3339_ms(ms));
    ASSERT_TRUE(t) << ms;
    EXPECT_EQ(t->to_ms(), ms);
  }
}

TEST(NowMs, IsMillisecondsSinceTheEpoch) {
  auto t = now_ms();
  // The bounds catch a wrong unit: a count of seconds would fall below them, one of microseconds
  // above.
  EXPECT_GT(t, 1'700'000'000'000);
  EXPECT_LT(t, 4'000'000'000'000);
}

}  // namespace
}  // namespace tavik::base
