#pragma once
// Tells from a provider's error text whether the person has to act: sign in
// again, or wait for a usage limit to lift.
#include <optional>
#include <string_view>

namespace tavik::proto {

enum class ProviderProblem {
  NeedsSignIn,  // signed out, expired or invalid credentials, HTTP 401
  UsageLimit,   // usage limit, rate limit or quota, HTTP 429
};

std::optional<ProviderProblem> provider_problem(std::string_view error_text);

}  // namespace tavik::proto
