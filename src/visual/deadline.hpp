#pragma once
// The wall-clock limits on a visual's work. Script code, the front end that
// translates it and the library functions it calls all look at the same
// deadline, so no part of the work can run on past it.

#include <chrono>
#include <string_view>

namespace tavik::visual {

using Clock = std::chrono::steady_clock;

// Raised, with no position, when script code runs past its budget.
inline constexpr std::string_view kBudgetText =
    "the script ran past its time budget (an endless loop, or too much work per render; "
    "precompute data at the top level)";

// When work on a script must end, and the text it then fails with (a text
// that lives as long as the program).
struct Deadline {
  Clock::time_point at = Clock::time_point::max();
  std::string_view text = kBudgetText;

  bool passed() const { return at != Clock::time_point::max() && Clock::now() >= at; }
};

}  // namespace tavik::visual
