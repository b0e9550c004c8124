/*
 * Turns environment variables and plain text into flags, numbers and durations. The env functions
 * only fetch the variable; flag_value and parse_number hold the rules and also work on text from
 * elsewhere, such as prompt arguments.
 */
#include "harness/mock/settings.hpp"

#include <cstdlib>
#include <limits>

#include "base/utf8.hpp"

namespace tavik::harness::mock {

std::optional<std::uint64_t> parse_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so `value * 10 + digit` cannot wrap: 18446744073709551615 passes,
    // while the same number ending in 6 is refused.
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

bool flag_value(std::optional<std::string_view> value) {
  return value && !value->empty() && *value != "0" && base::is_valid_utf8(*value);
}

bool env_flag(const char* name) {
  const char* raw = std::getenv(name);
  return flag_value(raw ? std::optional<std::string_view>(raw) : std::nullopt);
}

std::optional<std::uint64_t> env_number(const char* name) {
  const char* raw = std::getenv(name);
  if (!raw) return std::nullopt;
  return parse_number(raw);
}

std::optional<std::string> env_text(const char* name) {
  // Only an unset variable gives none; one set to nothing gives an empty string.
  const char* raw = std::getenv(name);
  if (!raw) return std::nullopt;
  return std::string(raw);
}

std::chrono::milliseconds millis(std::uint64_t n) {
  // The tick count is signed, so a larger value would turn negative in the cast.
  constexpr auto kMax =
      static_cast<std::uint64_t>(std::numeric_limits<std::chrono::milliseconds::rep>::max());
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(n > kMax ? kMax : n));
}

std::chrono::milliseconds step_delay() {
  return millis(env_number("TAVIK_MOCK_DELAY_MS").value_or(0));
}

}  // namespace tavik::harness::mock
