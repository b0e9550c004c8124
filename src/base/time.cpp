/*
 * Converts instants between Unix time, civil dates and RFC 3339 text without consulting the time
 * zone or locale. Formatting splits the seconds into whole days and a time of day, both rounded
 * down so that instants before 1970 work, and turns the day number into a date. Parsing goes the
 * other way: a Scanner walks the text left to right, the fields are range-checked once the syntax
 * has passed, and the offset is subtracted to reach UTC. The first failure ends the parse with one
 * of the fixed texts below.
 */
#include "base/time.hpp"

#include <chrono>
#include <cstdio>

namespace tavik::base {
namespace {

constexpr std::string_view kInvalid = "input contains invalid characters";
constexpr std::string_view kTooShort = "premature end of input";
constexpr std::string_view kTooLong = "trailing input";
constexpr std::string_view kOutOfRange = "input is out of range";

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March here, so January and February belong to the year before and a
  // leap day falls at the very end of its year.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to round down; yoe then
  // stays within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 is the day number of 1970-01-01 counted from
  // 0000-03-01. For that date era is 4 and doe 135080: 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month, day;
};

constexpr Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. The last term matters only on an era's final
  // day: 146096 - 100 + 4 - 1 = 145999 gives year 399, where without it the result would be 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

constexpr bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

constexpr unsigned days_in_month(std::int64_t y, unsigned m) {
  constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must already be known to be 1 to 12, as it indexes the table unchecked.
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// A cursor over text it does not own. The position moves only past characters that were checked to
// exist, so it never exceeds the size; a failed digits() may leave it partway through the number.
class Scanner {
 public:
  Scanner(std::string_view s, bool lenient) : s_(s), lenient_(lenient) {}

  bool at_end() const { return i_ >= s_.size(); }
  // Has no bounds check: test at_end() first.
  char peek() const { return s_[i_]; }
  void skip_blanks() {
    if (lenient_)
      while (!at_end() && s_[i_] == ' ') ++i_;
  }

  // Exactly `n` decimal digits.
  std::expected<unsigned, std::string_view> digits(int n) {
    unsigned v = 0;
    for (int k = 0; k < n; ++k) {
      if (at_end()) return std::unexpected(kTooShort);
      char c = s_[i_];
      if (c < '0' || c > '9') return std::unexpected(kInvalid);
      v = v * 10 + static_cast<unsigned>(c - '0');
      ++i_;
    }
    return v;
  }

  [[nodiscard]] std::expected<void, std::string_view> expect(char c) {
    if (at_end()) return std::unexpected(kTooShort);
    if (s_[i_] != c) return std::unexpected(kInvalid);
    ++i_;
    return {};
  }

  bool take(char c) {
    if (!at_end() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }

  // Only the text is raised to capitals, so `w` must be given in capitals. Nothing is consumed
  // unless the whole word matches.
  bool take_word_ci(std::string_view w) {
    if (s_.size() - i_ < w.size()) return false;
    for (std::size_t k = 0; k < w.size(); ++k) {
      char c = s_[i_ + k];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (c != w[k]) return false;
    }
    i_ += w.size();
    return true;
  }

  bool lenient() const { return lenient_; }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
  bool lenient_;
};

// Expands to several statements that declare `var` in the enclosing scope, so it can't be the body
// of an if without braces. On failure it returns from the enclosing function.
#define TAVIK_SCAN(var, expr)              \
  auto var##_r = (expr);                   \
  if (!var##_r) return std::unexpected(std::string(var##_r.error())); \
  auto var = *var##_r

#define TAVIK_SCAN_VOID(expr)              \
  do {                                     \
    auto r_ = (expr);                      \
    if (!r_) return std::unexpected(std::string(r_.error())); \
  } while (0)

}  // namespace

std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

Timestamp Timestamp::from_ms(std::int64_t ms) {
  std::int64_t s = ms / 1000, r = ms % 1000;
  // The remainder takes the sign of `ms`, but nanos can't be negative: -1 ms becomes second -1
  // plus 999,000,000 ns.
  if (r < 0) {
    r += 1000;
    s -= 1;
  }
  return {s, static_cast<std::uint32_t>(r * 1'000'000)};
}

std::int64_t Timestamp::to_ms() const { return seconds * 1000 + nanos / 1'000'000; }

std::string format_rfc3339(Timestamp t) {
  std::int64_t days = t.seconds / 86400, secs = t.seconds % 86400;
  if (secs < 0) {
    secs += 86400;
    days -= 1;
  }
  auto c = civil_from_days(days);
  char buf[64];
  int n;
  if (c.year >= 0 && c.year <= 9999)
    n = std::snprintf(buf, sizeof buf, "%04lld", static_cast<long long>(c.year));
  else
    n = std::snprintf(buf, sizeof buf, "%+05lld", static_cast<long long>(c.year));
  std::string s(buf, static_cast<std::size_t>(n));
  n = std::snprintf(buf, sizeof buf, "-%02u-%02uT%02u:%02u:%02u", c.month, c.day,
                    static_cast<unsigned>(secs / 3600), static_cast<unsigned>(secs / 60 % 60),
                    static_cast<unsigned>(secs % 60));
  s.append(buf, static_cast<std::size_t>(n));
  if (t.nanos != 0) {
    if (t.nanos % 1'000'000 == 0)
      n = std::snprintf(buf, sizeof buf, ".%03u", t.nanos / 1'000'000);
    else if (t.nanos % 1'000 == 0)
      n = std::snprintf(buf, sizeof buf, ".%06u", t.nanos / 1'000);
    else
      n = std::snprintf(buf, sizeof buf, ".%09u", t.nanos);
    s.append(buf, static_cast<std::size_t>(n));
  }
  s.push_back('Z');
  return s;
}

std::string format_rfc3339_ms(std::int64_t ms) { return format_rfc3339(Timestamp::from_ms(ms)); }

std::expected<Timestamp, std::string> parse_rfc3339(std::string_view text, DateTimeReading reading) {
  Scanner sc(text, reading == DateTimeReading::Lenient);

  TAVIK_SCAN(year, sc.digits(4));
  sc.skip_blanks();
  TAVIK_SCAN_VOID(sc.expect('-'));
  sc.skip_blanks();
  TAVIK_SCAN(month, sc.digits(2));
  sc.skip_blanks();
  TAVIK_SCAN_VOID(sc.expect('-'));
  sc.skip_blanks();
  TAVIK_SCAN(day, sc.digits(2));

  // Tested apart because take() returns false both at the end and on a wrong character, and the
  // two have different error texts.
  if (sc.at_end()) return std::unexpected(std::string(kTooShort));
  if (!(sc.take('T') || sc.take('t') || sc.take(' '))) return std::unexpected(std::string(kInvalid));
  sc.skip_blanks();

  TAVIK_SCAN(hour, sc.digits(2));
  sc.skip_blanks();
  TAVIK_SCAN_VOID(sc.expect(':'));
  sc.skip_blanks();
  TAVIK_SCAN(minute, sc.digits(2));
  sc.skip_blanks();
  TAVIK_SCAN_VOID(sc.expect(':'));
  sc.skip_blanks();
  TAVIK_SCAN(second, sc.digits(2));

  std::uint32_t nanos = 0;
  if (sc.take('.')) {
    int count = 0;
    std::uint32_t scale = 100'000'000;
    while (!sc.at_end() && sc.peek() >= '0' && sc.peek() <= '9') {
      // Digits after the ninth are consumed but dropped, so the fraction is truncated, not
      // rounded. ".25" adds 2 * 100,000,000 and 5 * 10,000,000.
      if (count < 9) {
        nanos += static_cast<std::uint32_t>(sc.peek() - '0') * scale;
        scale /= 10;
      }
      ++count;
      (void)sc.digits(1);
    }
    if (count == 0) {
      if (sc.at_end()) return std::unexpected(std::string(kTooShort));
      return std::unexpected(std::string(kInvalid));
    }
  }

  sc.skip_blanks();
  if (sc.at_end()) return std::unexpected(std::string(kTooShort));
  std::int64_t offset = 0;
  if (sc.take('Z') || sc.take('z') || sc.take_word_ci("UTC")) {
    offset = 0;
  } else if (sc.peek() == '+' || sc.peek() == '-') {
    int sign = sc.peek() == '-' ? -1 : 1;
    sc.take(sc.peek());
    TAVIK_SCAN(oh, sc.digits(2));
    if (!sc.take(':') && !sc.lenient()) {
      if (sc.at_end()) return std::unexpected(std::string(kTooShort));
      return std::unexpected(std::string(kInvalid));
    }
    TAVIK_SCAN(om, sc.digits(2));
    if (oh > 23 || om > 59) return std::unexpected(std::string(kOutOfRange));
    // The sum is unsigned, so it is widened to a signed type before the sign is applied; otherwise
    // a negative offset would wrap.
    offset = sign * static_cast<std::int64_t>(oh * 3600 + om * 60);
  } else {
    return std::unexpected(std::string(kInvalid));
  }
  sc.skip_blanks();
  if (!sc.at_end()) return std::unexpected(std::string(kTooLong));

  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
    return std::unexpected(std::string(kOutOfRange));
  // Must follow the month check above, which keeps the table lookup in bounds.
  if (day > days_in_month(year, month)) return std::unexpected(std::string(kOutOfRange));

  // A leap second (:60) reads as the last second carried into the next one.
  std::int64_t secs = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  // Local time minus its offset is UTC: 09:30 at +02:00 is 07:30Z.
  return Timestamp{secs - offset, nanos};
}

}  // namespace tavik::base
