#pragma once
#include <span>
#include <string_view>

namespace tavik::cli {

inline constexpr std::string_view kVersion = "0.0.8";

// The process entry: picks the mode from the first argument and returns the
// exit status.
int run_entry(std::span<char* const> args);

}  // namespace tavik::cli
