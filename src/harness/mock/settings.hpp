#pragma once
// How the mock reads its environment variables. Nothing is cached: every run
// reads them afresh.
//
// A flag is on when the variable is set to valid UTF-8 that is neither empty
// nor exactly "0". A number is an unsigned 64-bit decimal: an optional
// leading "+" and digits only; anything else (a sign alone, a minus, other
// characters, overflow, an empty value) is no number.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavik::harness::mock {

std::optional<std::uint64_t> parse_number(std::string_view text);
bool flag_value(std::optional<std::string_view> value);

bool env_flag(const char* name);
std::optional<std::uint64_t> env_number(const char* name);
std::optional<std::string> env_text(const char* name);

// `TAVIK_MOCK_DELAY_MS`, 0 when unset or invalid.
std::chrono::milliseconds step_delay();

// A duration of `n` milliseconds, saturating instead of overflowing.
std::chrono::milliseconds millis(std::uint64_t n);

}  // namespace tavik::harness::mock
