#include "proto/run_errors.hpp"

#include <string>

#include "proto/unicode.hpp"

namespace tavik::proto {
namespace {

struct Phrase {
  std::string_view text;
  std::optional<ProviderProblem> problem;
};

// Tested in this order; the first phrase found decides. Exhausted credits come
// first: the person cannot fix them by signing in or waiting, so they are no
// provider problem even when the text also mentions a limit.
constexpr Phrase kPhrases[] = {
    {"out of credits", std::nullopt},
    {"cloud credits", std::nullopt},
    {"isn't signed in", ProviderProblem::NeedsSignIn},
    {"is not signed in", ProviderProblem::NeedsSignIn},
    {"not signed in", ProviderProblem::NeedsSignIn},
    {"not logged in", ProviderProblem::NeedsSignIn},
    {"please run /login", ProviderProblem::NeedsSignIn},
    {"run `claude login`", ProviderProblem::NeedsSignIn},
    {"run codex login", ProviderProblem::NeedsSignIn},
    {"authentication failed", ProviderProblem::NeedsSignIn},
    {"authentication_error", ProviderProblem::NeedsSignIn},
    {"sign in to claude again", ProviderProblem::NeedsSignIn},
    {"sign in again", ProviderProblem::NeedsSignIn},
    {"log in again", ProviderProblem::NeedsSignIn},
    {"invalid api key", ProviderProblem::NeedsSignIn},
    {"invalid x-api-key", ProviderProblem::NeedsSignIn},
    {"oauth token has expired", ProviderProblem::NeedsSignIn},
    {"token has expired", ProviderProblem::NeedsSignIn},
    {"token expired", ProviderProblem::NeedsSignIn},
    {"refresh token", ProviderProblem::NeedsSignIn},
    {"unauthorized", ProviderProblem::NeedsSignIn},
    {"http 401", ProviderProblem::NeedsSignIn},
    {"status 401", ProviderProblem::NeedsSignIn},
    {"(401)", ProviderProblem::NeedsSignIn},
    {"401 ", ProviderProblem::NeedsSignIn},
    {"logged out", ProviderProblem::NeedsSignIn},
    {"usage limit", ProviderProblem::UsageLimit},
    {"limit reached", ProviderProblem::UsageLimit},
    {"rate limit", ProviderProblem::UsageLimit},
    {"rate-limit", ProviderProblem::UsageLimit},
    {"you've hit your", ProviderProblem::UsageLimit},
    {"you have hit your", ProviderProblem::UsageLimit},
    {"hit your limit", ProviderProblem::UsageLimit},
    {"quota", ProviderProblem::UsageLimit},
    {"http 429", ProviderProblem::UsageLimit},
    {"status 429", ProviderProblem::UsageLimit},
    {"(429)", ProviderProblem::UsageLimit},
    {"too many requests", ProviderProblem::UsageLimit},
};

}  // namespace

std::optional<ProviderProblem> provider_problem(std::string_view error_text) {
  const std::string lower = unicode::ascii_lower(error_text);
  for (const Phrase& phrase : kPhrases)
    if (lower.find(phrase.text) != std::string::npos) return phrase.problem;
  return std::nullopt;
}

}  // namespace tavik::proto
