/*
 * Reduces the checks of a change request to one CI state and a count. Each check is boiled down to
 * a single upper-case word, the words set three flags over one pass, and the flags are weighed
 * only after the loop, so the order of the checks does not matter.
 */
#include "proto/change_request_assessment.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace tavik::proto {
namespace {

std::string verdict_of(const ChangeRequestCheck& check) {
  // The conclusion outranks the status: "completed" with "failure" yields "FAILURE", while
  // "in_progress" without a conclusion yields "IN_PROGRESS", which counts as pending.
  std::string_view text = !check.conclusion.empty() ? check.conclusion
                          : !check.state.empty()    ? check.state
                                                    : check.status;
  std::string upper(text);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return upper;
}

constexpr std::array<std::string_view, 6> kFailing = {"ERROR",     "FAILURE",         "TIMED_OUT",
                                                      "CANCELLED", "ACTION_REQUIRED", "STARTUP_FAILURE"};

bool one_of(std::string_view v, std::span<const std::string_view> set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

}  // namespace

ChangeRequestCi ChangeRequestCi::from_checks(std::span<const ChangeRequestCheck> checks) {
  ChangeRequestCi ci;
  ci.total_count = checks.size();
  if (checks.empty()) {
    ci.state = CiState::NoChecks;
    return ci;
  }
  bool failed = false, settled = true, any_success = false;
  for (const ChangeRequestCheck& check : checks) {
    const std::string v = verdict_of(check);
    if (one_of(v, kFailing)) failed = true;
    if (v == "SUCCESS")
      any_success = true;
    else if (v != "NEUTRAL" && v != "SKIPPED")
      settled = false;
  }
  // A failing word clears `settled` as well, so `failed` must be tested first.
  if (failed)
    ci.state = CiState::Failed;
  else if (!settled)
    ci.state = CiState::Pending;
  else
    ci.state = any_success ? CiState::Passed : CiState::Skipped;
  return ci;
}

}  // namespace tavik::proto
