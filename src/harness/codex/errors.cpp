/*
 * Turns the JSON errors Codex reports into one readable sentence. error_notice, turn_error_message
 * and settle_turn_error find the error value, and the three-argument error_text does the wording.
 * That function reads the message, the details and the error kind with its HTTP status, then tests
 * for a size limit, rejected credentials and a usage or rate limit in that order. The rate-limit
 * snapshot matters only in the last case, where a used-up window supplies the time left. Nothing
 * is kept between calls: the caller passes in the snapshot and the pending notice.
 */
#include "harness/codex/errors.hpp"

#include <algorithm>
#include <chrono>
#include <string_view>

#include <fmt/format.h>

#include "harness/codex/lenient.hpp"
#include "json/writer.hpp"

namespace tavik::harness::codex {

namespace {

constexpr std::string_view kSizeLimit =
    "This chat's request exceeded the size limit (usually from large attachments or a very long "
    "conversation). Start a new chat to continue.";
constexpr std::string_view kUnauthorized =
    "Codex's credentials were rejected. Run codex login (or check the API key for your model provider), "
    "then send again.";

// Changes only the letters A to Z, whatever the locale, so the bytes of multi-byte UTF-8
// characters pass through unchanged.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool names_size_limit(std::string_view text) {
  // The text is lowered before the search, so a new needle has to be written in lower case to
  // match.
  const std::string lower = ascii_lower(text);
  for (std::string_view needle :
       {"function_payload_too_large", "payload too large", "request entity too large", "status 413"})
    if (lower.find(needle) != std::string::npos) return true;
  return false;
}

// The result is a view into the caller's text, so it stays valid only as long as that text does.
std::string_view trim(std::string_view s) {
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// The reset time of a window that is used up, when it names one.
std::optional<std::int64_t> exhausted_reset(const json::Node& snapshot, std::string_view window) {
  const json::Node* w = snapshot.find(window);
  if (w == nullptr || !w->is_object()) return std::nullopt;
  const json::Node* used = w->find("usedPercent");
  const json::Node* resets = w->find("resetsAt");
  // A window below 100 percent is not what blocks the person, so its reset time is ignored even
  // when present.
  if (used == nullptr || !used->is_number() || used->as_number() < 100) return std::nullopt;
  if (resets == nullptr || !resets->is_integer()) return std::nullopt;
  // Negative integers are stored as a kind of their own and are read first; a non-negative one too
  // large for int64 then counts as no reset time.
  if (resets->kind() == json::Kind::Negative) return resets->as_negative();
  if (resets->as_unsigned() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<std::int64_t>(resets->as_unsigned());
}

std::optional<std::int64_t> reset_time(const RateLimitSnapshot& snapshot) {
  if (!snapshot || !(*snapshot)->is_object()) return std::nullopt;
  const auto primary = exhausted_reset(**snapshot, "primary");
  const auto secondary = exhausted_reset(**snapshot, "secondary");
  // With both windows used up, requests stay blocked until the later one resets: resets at 1000
  // and 5000 give 5000.
  if (primary && secondary) return std::max(*primary, *secondary);
  return primary ? primary : secondary;
}

// The time left, minutes rounded up: "2d 3h", "1h 2m", "5m", "under a minute".
std::string duration_text(std::int64_t remaining) {
  // Adding 59 seconds rounds up to the next minute, and the clamp before it keeps the addition
  // from overflowing. 61 seconds become 120, shown as "2m"; zero or a reset already past becomes
  // 59, shown as "under a minute".
  const std::int64_t s = std::clamp<std::int64_t>(remaining, 0, INT64_MAX - 59) + 59;
  const std::int64_t days = s / 86400, hours = (s / 3600) % 24, minutes = (s / 60) % 60;
  // 86340 is a day less one minute, the point where rounding up reaches a full day: 86340 gives
  // "23h 59m", 86341 gives "1d". From there on minutes are dropped.
  if (remaining > 86340) return hours == 0 ? fmt::format("{}d", days) : fmt::format("{}d {}h", days, hours);
  if (hours != 0 && minutes != 0) return fmt::format("{}h {}m", hours, minutes);
  if (hours != 0) return fmt::format("{}h", hours);
  if (minutes != 0) return fmt::format("{}m", minutes);
  return "under a minute";
}

// `reset - now` without overflow: the reset time comes from the app server and may be any integer.
std::int64_t time_left(std::int64_t reset, std::int64_t now) {
  std::int64_t left = 0;
  // An overflowing difference is replaced by the extreme on its own side, so a reset far in the
  // past still reads as past and one far ahead as far ahead.
  if (__builtin_sub_overflow(reset, now, &left)) return reset < now ? INT64_MIN : INT64_MAX;
  return left;
}

std::int64_t now_seconds() {
  // The wall clock is needed here because `resetsAt` counts from the Unix epoch; a steady clock
  // could not be compared with it.
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

ErrorNotice error_notice(const json::Node& params, const RateLimitSnapshot& snapshot) {
  ErrorNotice notice;
  // An "error" object takes precedence; when it is missing or of another type, the top-level
  // "message" is used.
  if (const json::Node* error = params.find("error"); error != nullptr && error->is_object())
    notice.message = error_text(*error, snapshot);
  else if (auto message = lenient::text(params, "message"))
    notice.message = *message;
  if (notice.message.empty()) notice.message = "Codex error";
  notice.will_retry = lenient::boolean(params.find("willRetry")).value_or(false);
  return notice;
}

std::string error_text(const json::Node& error, const RateLimitSnapshot& snapshot) {
  return error_text(error, snapshot, now_seconds());
}

std::string error_text(const json::Node& error, const RateLimitSnapshot& snapshot, std::int64_t now) {
  const std::string_view message = lenient::text_or_empty(error, "message");
  std::optional<std::string_view> details;
  // Details made only of whitespace count as absent, so they cannot displace a useful message
  // further down.
  if (auto d = lenient::text(error, "additionalDetails"); d && !trim(*d).empty()) details = trim(*d);

  std::string_view kind;
  std::optional<std::uint64_t> status;
  if (const json::Node* info = error.find("codexErrorInfo")) {
    // The kind comes either as a plain string or as the name of an object's first member, whose
    // value may hold the status. {"rateLimitExceeded":{"httpStatusCode":429}} gives that kind and
    // status 429.
    if (info->is_object() && info->size() > 0) {
      const json::Member& first = info->members()[0];
      kind = first.name();
      if (first.value.is_object()) status = lenient::count(first.value.find("httpStatusCode"));
    } else if (info->is_string()) {
      kind = info->as_string();
    }
  }

  // The size test comes first and so wins over every kind. An absent status compares unequal to
  // any number, so it needs no separate check.
  if (status == 413u || names_size_limit(message) || (details && names_size_limit(*details)))
    return std::string(kSizeLimit);

  std::string_view headline;
  if (status == 401u || kind == "unauthorized") return std::string(kUnauthorized);
  // The usage limit is tested before status 429, so an error carrying both is reported as the
  // usage limit.
  if (kind == "usageLimitExceeded")
    headline = "Codex usage limit reached";
  else if (kind == "rateLimitExceeded" || status == 429u)
    headline = "Codex rate limit reached";

  // The details are preferred to the message, and an error with neither is shown as its JSON text.
  std::string base;
  if (details)
    base = *details;
  else if (!message.empty())
    base = message;
  else
    base = json::to_text(error);

  if (headline.empty()) return base;
  // A known reset time replaces the error's own text. With now at 1000, a usage limit and a full
  // window resetting at 4600, 3600 seconds remain and the sentence ends "it resets in 1h."
  if (auto reset = reset_time(snapshot))
    return fmt::format("{} — it resets in {}.", headline, duration_text(time_left(*reset, now)));
  if (base.empty()) return fmt::format("{}.", headline);
  return fmt::format("{}. {}", headline, base);
}

std::optional<std::string> turn_error_message(const json::Node& params, const RateLimitSnapshot& snapshot) {
  const json::Node* turn = params.find("turn");
  const json::Node* error = turn != nullptr ? turn->find("error") : nullptr;
  if (error == nullptr || error->is_null()) return std::nullopt;
  return error_text(*error, snapshot);
}

TurnSettlement settle_turn_error(const json::Node& params, std::optional<std::string> pending_notice,
                                 const RateLimitSnapshot& snapshot) {
  // The turn's own error wins, and the pending notice is then dropped rather than returned as a
  // leftover.
  if (auto error = turn_error_message(params, snapshot)) return {std::move(error), std::nullopt};
  const json::Node* turn = params.find("turn");
  // A failed turn without an error of its own takes the pending notice as its reason, or a generic
  // text when there is none.
  if (turn != nullptr && lenient::text(*turn, "status") == "failed")
    return {pending_notice ? std::move(pending_notice) : std::optional<std::string>("Codex turn failed"),
            std::nullopt};
  // The turn did not fail, so the notice goes back to the caller, who decides what becomes of it.
  return {std::nullopt, std::move(pending_notice)};
}

}  // namespace tavik::harness::codex
