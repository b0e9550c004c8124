/*
 * Checks the text shown for Codex errors and how a turn's outcome settles an error noticed
 * earlier. Errors enter as JSON and pass through error_text, error_notice or settle_turn_error,
 * with an optional rate-limit snapshot that can supply a reset time. The first two tests use a
 * fixed clock, so the remaining time they expect never depends on when they run.
 */
#include "harness/codex/errors.hpp"

#include <gtest/gtest.h>

#include "event_text.hpp"

namespace tavik::harness::codex {
namespace {

using testing::parse_json;

// Reset times in the snapshots are absolute seconds on this same scale; error_text takes the
// current time as an argument, which lets the tests pin it.
constexpr std::int64_t kNow = 1'700'000'000;
constexpr std::string_view kSizeLimit =
    "This chat's request exceeded the size limit (usually from large attachments or a very long "
    "conversation). Start a new chat to continue.";
constexpr std::string_view kRejected =
    "Codex's credentials were rejected. Run codex login (or check the API key for your model provider), "
    "then send again.";

// Without a snapshot no reset time is known, so a usage limit falls back to its headline followed
// by the error's own text.
std::string text_of(std::string_view error, const RateLimitSnapshot& snapshot = std::nullopt) {
  return error_text(*parse_json(error), snapshot, kNow);
}

RateLimitSnapshot snapshot_of(std::string_view text) { return parse_json(text); }

TEST(CodexErrorText, RecognisesSizeCredentialAndLimitFailures) {
  struct Case {
    std::string_view error;
    std::string_view want;
  };
  // Size failures are recognised by status 413 or by wording in the message or the details. For
  // limits the headline is followed by the details if they are not blank, else the message, else
  // the error's JSON text; surrounding spaces are trimmed from the details.
  const Case kCases[] = {
      // Real shapes: the status sits in the first member of the info object.
      {R"({"message":"stream failed","codexErrorInfo":{"httpConnectionFailed":{"httpStatusCode":413}}})", kSizeLimit},
      {R"({"message":"HTTP error: Payload Too Large"})", kSizeLimit},
      {R"({"message":"x","additionalDetails":"upstream said STATUS 413"})", kSizeLimit},
      {R"({"message":"bad","codexErrorInfo":{"httpConnectionFailed":{"httpStatusCode":401}}})", kRejected},
      {R"({"message":"bad","codexErrorInfo":"unauthorized"})", kRejected},
      // A 401 wins over every kind.
      {R"({"message":"m","codexErrorInfo":{"usageLimitExceeded":{"httpStatusCode":401}}})", kRejected},
      {R"({"message":"slow down","codexErrorInfo":{"responseTooManyFailedAttempts":{"httpStatusCode":429}}})",
       "Codex rate limit reached. slow down"},
      // The usage kind wins over a 429 status.
      {R"({"message":"m","codexErrorInfo":{"usageLimitExceeded":{"httpStatusCode":429}}})",
       "Codex usage limit reached. m"},
      {R"({"message":"m","additionalDetails":"  try later  ","codexErrorInfo":"rateLimitExceeded"})",
       "Codex rate limit reached. try later"},
      {R"({"codexErrorInfo":"rateLimitExceeded"})", R"(Codex rate limit reached. {"codexErrorInfo":"rateLimitExceeded"})"},
      // No headline: details, then the message, then the value's JSON text.
      {R"({"message":"Internal error","codexErrorInfo":"internalServerError","additionalDetails":"   "})",
       "Internal error"},
      {R"({"message":"","codexErrorInfo":"other"})", R"({"message":"","codexErrorInfo":"other"})"},
      {R"("just a string")", R"("just a string")"},
      // A status that is no count, and a status not in the first member, count for nothing.
      {R"({"message":"m","codexErrorInfo":{"other":{"httpStatusCode":429.0}}})", "m"},
      {R"({"message":"m","codexErrorInfo":{"other":{},"second":{"httpStatusCode":401}}})", "m"},
  };
  for (auto [error, want] : kCases) EXPECT_EQ(text_of(error), want) << error;
}

TEST(CodexErrorText, NamesWhenAnExhaustedLimitResets) {
  const std::string usage = R"({"message":"m","codexErrorInfo":"usageLimitExceeded"})";
  struct Case {
    // Owned strings, unlike the views in the test above, because each snapshot is assembled at run
    // time from the reset offsets.
    std::string snapshot;
    std::string_view want;
  };
  const auto at = [](std::int64_t offset) { return std::to_string(kNow + offset); };
  // Minutes round up: 3700 seconds are 61 minutes and 40 seconds, shown as 1h 2m. Zero parts are
  // left out, so 3600 gives 1h. Once days appear, minutes are dropped: the largest reset time
  // leaves 62207 seconds after its whole days, which is 17h 16m, shown as 17h. At the smallest
  // one, a plain subtraction of kNow would overflow 64 bits.
  const Case kCases[] = {
      {R"({"primary":{"usedPercent":100,"resetsAt":)" + at(3700) + "}}",
       "Codex usage limit reached — it resets in 1h 2m."},
      {R"({"primary":{"usedPercent":100.0,"resetsAt":)" + at(-50) + "}}",
       "Codex usage limit reached — it resets in under a minute."},
      {R"({"primary":{"usedPercent":100,"resetsAt":)" + at(3600) + "}}", "Codex usage limit reached — it resets in 1h."},
      {R"({"primary":{"usedPercent":100,"resetsAt":)" + at(300) + "}}", "Codex usage limit reached — it resets in 5m."},
      {R"({"primary":{"usedPercent":100,"resetsAt":)" + at(2 * 86400 + 3 * 3600) + "}}",
       "Codex usage limit reached — it resets in 2d 3h."},
      {R"({"primary":{"usedPercent":100,"resetsAt":)" + at(86400) + "}}", "Codex usage limit reached — it resets in 1d."},
      // Both windows used up: the later reset counts.
      {R"({"primary":{"usedPercent":120,"resetsAt":)" + at(60) + R"(},"secondary":{"usedPercent":100,"resetsAt":)" +
           at(7200) + "}}",
       "Codex usage limit reached — it resets in 2h."},
      // A window not used up, or without an integer reset time, does not count.
      {R"({"primary":{"usedPercent":99.5,"resetsAt":)" + at(60) + "}}", "Codex usage limit reached. m"},
      {R"({"primary":{"usedPercent":100,"resetsAt":"soon"}})", "Codex usage limit reached. m"},
      {R"({"primary":null,"secondary":{"usedPercent":100,"resetsAt":)" + at(120) + "}}",
       "Codex usage limit reached — it resets in 2m."},
      // Reset times at the ends of the integer range: the time left neither wraps nor overflows.
      {R"({"primary":{"usedPercent":100,"resetsAt":-9223372036854775808}})",
       "Codex usage limit reached — it resets in under a minute."},
      {R"({"primary":{"usedPercent":100,"resetsAt":9223372036854775807}})",
       "Codex usage limit reached — it resets in 106751991147624d 17h."},
  };
  for (const auto& [snapshot, want] : kCases)
    EXPECT_EQ(text_of(usage, snapshot_of(snapshot)), want) << snapshot;
}

TEST(CodexErrorNotice, ReadsMessageAndRetry) {
  struct Case {
    std::string_view params;
    ErrorNotice want;
  };
  // An error object takes precedence over the outer message, even when its own message is empty;
  // its JSON text is then shown and "ignored" stays unused. If error is not an object, the params
  // themselves are read as the error. Only a boolean true counts as a retry, so "yes" gives false.
  const Case kCases[] = {
      {R"({})", {"Codex error", false}},
      {R"({"message":"plain","willRetry":true})", {"plain", true}},
      {R"({"error":{"message":"Reconnecting... 2/5"},"willRetry":true,"threadId":"t"})", {"Reconnecting... 2/5", true}},
      {R"({"error":"not an object","message":"fallback","willRetry":"yes"})", {"fallback", false}},
      {R"({"error":{"message":""},"message":"ignored"})", {R"({"message":""})", false}},
  };
  for (const auto& [params, want] : kCases) EXPECT_EQ(error_notice(*parse_json(params), std::nullopt), want) << params;
}

TEST(CodexTurnSettlement, DecidesTheErrorATurnEndedWith) {
  struct Case {
    std::string_view params;
    // The text of an error seen before the turn ended, if there was one.
    std::optional<std::string> pending;
    TurnSettlement want;
  };
  // The first member of the result is the error the turn failed with, the second a pending text
  // that did not become its failure. A failed turn prefers its own message, then the pending text,
  // then a fixed phrase; "earlier" is dropped once "boom" is known. A completed turn has no error
  // of its own, so "left over" is handed back in the second member instead of being lost.
  const Case kCases[] = {
      {R"({"turn":{"id":"t","status":"failed","error":{"message":"boom"}}})", "earlier", {"boom", std::nullopt}},
      {R"({"turn":{"id":"t","status":"failed","error":null}})", std::nullopt, {"Codex turn failed", std::nullopt}},
      {R"({"turn":{"id":"t","status":"failed"}})", "the notice", {"the notice", std::nullopt}},
      {R"({"turn":{"id":"t","status":"completed","error":null}})", "left over", {std::nullopt, "left over"}},
      {R"({"turn":{"id":"t","status":"interrupted"}})", std::nullopt, {std::nullopt, std::nullopt}},
      {R"({})", std::nullopt, {std::nullopt, std::nullopt}},
  };
  for (const auto& [params, pending, want] : kCases)
    EXPECT_EQ(settle_turn_error(*parse_json(params), pending, std::nullopt), want) << params;

  // No status is given here: the message is read from the turn's error alone, and a null error
  // yields no value, which leaves the choice of a fallback to the caller.
  EXPECT_EQ(turn_error_message(*parse_json(R"({"turn":{"error":{"message":"x"}}})"), std::nullopt), "x");
  EXPECT_EQ(turn_error_message(*parse_json(R"({"turn":{"error":null}})"), std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace tavik::harness::codex
