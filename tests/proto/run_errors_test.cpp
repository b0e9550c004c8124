/*
 * Checks that provider_problem sorts a failure text into a sign-in problem, a usage limit or
 * neither, by running one table of sample messages through it.
 */
#include "proto/run_errors.hpp"

#include <gtest/gtest.h>

namespace tavik::proto {
namespace {

struct ProblemCase {
  std::string_view text;
  std::optional<ProviderProblem> want;
};

constexpr auto kSignIn = ProviderProblem::NeedsSignIn;
constexpr auto kLimit = ProviderProblem::UsageLimit;

// A number needs its context: `HTTP 401` matches, `Code 401` does not until `unauthorized` joins
// it, and the 401 inside 4010 does not count. Sign-in wins when both kinds match, and in the two
// rows that mention credits the limit wording no longer counts.
const ProblemCase kCases[] = {
    {"Error: You are not signed in", kSignIn},
    {"HTTP 429 Too Many Requests", kLimit},
    {"HTTP 401", kSignIn},
    {"Code 401", std::nullopt},
    {"Code 401 unauthorized", kSignIn},
    {"request failed (401)", kSignIn},
    {"Rate limit reached because the account is out of credits", std::nullopt},
    {"Your cloud credits are used up; usage limit", std::nullopt},
    {"Unauthorized: rate limit", kSignIn},
    {"Please run `claude login`", kSignIn},
    {"Not logged in. Run codex login", kSignIn},
    {"You've hit your usage limit", kLimit},
    {"Quota exceeded for this project", kLimit},
    {"RATE-LIMIT", kLimit},
    {"status 429", kLimit},
    // A dotted capital I is not an ASCII letter, so the word does not match.
    {"UNAUTHOR\xC4\xB0ZED", std::nullopt},
    {"", std::nullopt},
    {"connection reset by peer", std::nullopt},
    {"error 4010", std::nullopt},
};

TEST(ProviderProblem, Classifies) {
  for (const ProblemCase& c : kCases) EXPECT_EQ(provider_problem(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace tavik::proto
