#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tavik::base {

// Milliseconds since the Unix epoch, from the system clock.
std::int64_t now_ms();

// An instant in UTC with nanosecond precision.
struct Timestamp {
  std::int64_t seconds = 0;  // since the Unix epoch
  std::uint32_t nanos = 0;   // 0 to 999,999,999

  static Timestamp from_ms(std::int64_t ms);
  std::int64_t to_ms() const;  // rounds toward negative infinity
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
  friend auto operator<=>(const Timestamp&, const Timestamp&) = default;
};

// RFC 3339 in UTC: "2025-03-01T09:30:00Z", with a fraction only when the
// sub-second part is not zero, in 3, 6 or 9 digits (the fewest that hold it
// exactly): "2025-03-01T09:30:00.250Z". A year outside 0 to 9999 carries its
// sign.
std::string format_rfc3339(Timestamp t);
std::string format_rfc3339_ms(std::int64_t ms);

// How forgiving the date-time reader is. Both take T, t or a blank between
// date and time, and Z, z, "UTC" in any case or a signed "+hh:mm" offset.
// `Lenient` also takes blanks between the components and before the offset,
// trailing blanks, and an offset without its colon.
enum class DateTimeReading { Strict, Lenient };

// Reads RFC 3339 text into a UTC instant. The failure is one of the reader's
// fixed texts: "input contains invalid characters", "premature end of input",
// "trailing input", "input is out of range", "no possible date and time
// matching input", "input is not enough for unique date and time".
[[nodiscard]] std::expected<Timestamp, std::string> parse_rfc3339(
    std::string_view text, DateTimeReading reading = DateTimeReading::Strict);

}  // namespace tavik::base
