#pragma once
// The sentences a person reads when Codex fails: "error" notifications, the
// error of an ended turn and a failed turn's status become texts that name
// request-size failures, rejected credentials and usage or rate limits (with
// the time the limit resets), and the end of a turn decides which error, if
// any, the turn ended with.

#include <cstdint>
#include <optional>
#include <string>

#include "json/value.hpp"

namespace tavik::harness::codex {

// The run's rate-limit snapshot: absent until the first rate-limit
// notification, then an object whose `primary` and `secondary` windows carry
// `usedPercent` and `resetsAt` (seconds since the Unix epoch).
using RateLimitSnapshot = std::optional<json::Value>;

struct ErrorNotice {
  std::string message;
  bool will_retry = false;
  friend bool operator==(const ErrorNotice&, const ErrorNotice&) = default;
};

struct TurnSettlement {
  std::optional<std::string> error;            // what the turn ended with
  std::optional<std::string> leftover_notice;  // the pending notice, when the turn did not need it
  friend bool operator==(const TurnSettlement&, const TurnSettlement&) = default;
};

// The params of an "error" notification as a notice: its message ("Codex
// error" when it has none) and whether Codex retries.
ErrorNotice error_notice(const json::Node& params, const RateLimitSnapshot& snapshot);

// The text of an error value (any JSON value). `now_seconds` is the current
// time in seconds since the Unix epoch, for the time left until a limit
// resets; the first form reads the clock.
std::string error_text(const json::Node& error, const RateLimitSnapshot& snapshot);
std::string error_text(const json::Node& error, const RateLimitSnapshot& snapshot, std::int64_t now_seconds);

// The text of `turn`.`error` of an end-of-turn notification, when it is
// present and not null.
std::optional<std::string> turn_error_message(const json::Node& params, const RateLimitSnapshot& snapshot);

// Which error the turn of an end-of-turn notification ended with, given the
// notice of an "error" notification still pending (taken over here).
TurnSettlement settle_turn_error(const json::Node& params, std::optional<std::string> pending_notice,
                                 const RateLimitSnapshot& snapshot);

}  // namespace tavik::harness::codex
