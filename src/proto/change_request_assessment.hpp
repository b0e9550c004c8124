#pragma once
// The CI verdict of a change request, drawn from its checks.
#include <cstdint>
#include <span>
#include <string>

#include "json/json.hpp"

namespace tavik::proto {

enum class CiState : std::uint8_t { NoChecks, Pending, Passed, Skipped, Failed, Unknown };
constexpr auto json_description(json::tag<CiState>) {
  using enum CiState;
  // A state this engine does not know (a newer peer's) reads as unknown.
  return json::enumeration<CiState>("CiState", {{NoChecks, "noChecks"},
                                                {Pending, "pending"},
                                                {Passed, "passed"},
                                                {Skipped, "skipped"},
                                                {Failed, "failed"},
                                                {Unknown, "unknown"}})
      .fallback(Unknown);
}

// One CI check of a change request: a check run fills name, status,
// conclusion and detailsUrl, a status context fills context, state and
// targetUrl; what a node has no value for is absent and reads as empty.
struct ChangeRequestCheck {
  std::string name;
  std::string context;
  std::string status;
  std::string conclusion;
  std::string state;
  std::string details_url;
  std::string target_url;

  friend bool operator==(const ChangeRequestCheck&, const ChangeRequestCheck&) = default;

  using T = ChangeRequestCheck;
  static constexpr auto json =
      json::record<T>("ChangeRequestCheck", json::field<&T::name>("name", json::defaulted),
                      json::field<&T::context>("context", json::defaulted),
                      json::field<&T::status>("status", json::defaulted),
                      json::field<&T::conclusion>("conclusion", json::defaulted),
                      json::field<&T::state>("state", json::defaulted),
                      json::field<&T::details_url>("detailsUrl", json::defaulted),
                      json::field<&T::target_url>("targetUrl", json::defaulted));
};

struct ChangeRequestCi {
  CiState state = CiState::Unknown;
  std::uint64_t total_count = 0;  // how many checks the verdict was drawn from

  // The verdict of a change request's checks. A failure wins over every
  // other verdict; anything not yet settled keeps the whole pending. Never
  // gives Unknown, which stands for a change request without a check list.
  static ChangeRequestCi from_checks(std::span<const ChangeRequestCheck> checks);

  friend bool operator==(const ChangeRequestCi&, const ChangeRequestCi&) = default;

  static constexpr auto json = json::record<ChangeRequestCi>(
      "ChangeRequestCi", json::field<&ChangeRequestCi::state>("state", json::defaulted),
      json::field<&ChangeRequestCi::total_count>("totalCount", json::defaulted));
};

}  // namespace tavik::proto
