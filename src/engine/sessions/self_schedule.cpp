/*
 * Follows an agent's tool calls and their results to tell whether a self-made wake-up or cron is
 * still outstanding. `observe` sends calls to `on_call` and results to `on_result`, which pairs
 * the two by call id. A wake-up counts from the call on and is rolled back if the result is an
 * error, while crons are added or removed only once a result reports success. `pending` reads that
 * state without changing it, and `woke` clears a wake-up that has been answered.
 */
#include "engine/sessions/self_schedule.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>

namespace tavik::engine {
namespace {

constexpr double kMinDelaySeconds = 60;
constexpr double kMaxDelaySeconds = 3600;
// A wake-up still counts this long after its deadline: the agent may be a
// little late to act on it.
constexpr auto kGrace = std::chrono::seconds(60);
// A wake turn answers the wake-up pending unless that one is further ahead.
constexpr auto kWakeAhead = std::chrono::seconds(10);

// With "-" and "_" as word characters, the id "ab-1" is not found inside "ab-1-2".
bool is_word_char(UChar32 c) {
  if (c == '-' || c == '_') return true;
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

}  // namespace

bool contains_whole_word(std::string_view text, std::string_view needle) {
  if (needle.empty()) return false;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  // Moving on by one byte also tries occurrences that overlap a rejected one.
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) {
    bool before_ok = true, after_ok = true;
    if (at > 0) {
      int32_t i = static_cast<int32_t>(at);
      UChar32 c;
      U8_PREV(s, 0, i, c);
      // The macro yields a negative value for malformed UTF-8, which counts as a word boundary.
      before_ok = c < 0 || !is_word_char(c);
    }
    if (at + needle.size() < text.size()) {
      int32_t i = static_cast<int32_t>(at + needle.size());
      UChar32 c;
      U8_NEXT(s, i, length, c);
      after_ok = c < 0 || !is_word_char(c);
    }
    if (before_ok && after_ok) return true;
  }
  return false;
}

void SelfScheduled::observe(const proto::AgentEvent& event, Clock::time_point now) {
  if (const auto* call = std::get_if<proto::AgentEvent::ToolCall>(&event.value)) {
    if (const auto* unknown = std::get_if<proto::ToolCall::Unknown>(&call->call.value)) on_call(call->id, *unknown, now);
  } else if (const auto* result = std::get_if<proto::AgentEvent::ToolResult>(&event.value)) {
    on_result(*result);
  }
}

void SelfScheduled::on_call(const std::string& id, const proto::ToolCall::Unknown& call, Clock::time_point now) {
  if (call.name == "ScheduleWakeup") {
    // Without a usable delay the wake-up has no time to expire, so it stays pending until a wake
    // turn, a later call or an error result replaces it.
    Wake next = NoDeadline{};
    if (call.input) {
      const json::Node& input = **call.input;
      const json::Node* stop = input.is_object() ? input.find("stop") : nullptr;
      const json::Node* delay = input.is_object() ? input.find("delaySeconds") : nullptr;
      if (stop && stop->is_bool() && stop->as_bool()) {
        next = None{};
      } else if (delay && delay->is_number() && std::isfinite(delay->as_number())) {
        // A delay of 30 becomes 60 and one of 7200 becomes 3600.
        double seconds = std::clamp(delay->as_number(), kMinDelaySeconds, kMaxDelaySeconds);
        next = now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
      }
    }
    // The same call seen again keeps what stood before it the first time.
    if (wake_call_ != id) wake_before_ = wake_;
    wake_call_ = id;
    wake_ = next;
  } else if (call.name == "CronCreate") {
    pending_creates_.insert(id);
  } else if (call.name == "CronDelete") {
    if (!call.input) return;
    const json::Node& input = **call.input;
    const json::Node* cron = input.is_object() ? input.find("id") : nullptr;
    if (cron && cron->is_string()) pending_deletes_[id] = std::string(cron->as_string());
  }
}

void SelfScheduled::on_result(const proto::AgentEvent::ToolResult& result) {
  const std::string& id = result.id;
  if (wake_call_ == id) {
    // The failed call scheduled or stopped nothing, so the wake-up that stood before it counts
    // again.
    if (result.is_error) wake_ = wake_before_;
    wake_call_.reset();
  }
  if (auto it = pending_creates_.find(id); it != pending_creates_.end()) {
    pending_creates_.erase(it);
    // The whole output is kept, to be searched for the id at deletion; a missing output still
    // counts as one cron.
    if (!result.is_error) crons_.push_back(result.output.value_or(""));
  }
  if (auto it = pending_deletes_.find(id); it != pending_deletes_.end()) {
    std::string cron = std::move(it->second);
    pending_deletes_.erase(it);
    // A repeated deletion must stop here, or finding no match it would drop an unrelated cron
    // below.
    if (result.is_error || deleted_.contains(cron)) return;
    deleted_.insert(cron);
    if (crons_.empty()) return;
    auto match = std::find_if(crons_.begin(), crons_.end(),
                              [&](const std::string& text) { return contains_whole_word(text, cron); });
    // A cron nobody can name any more is still one fewer: the oldest goes.
    crons_.erase(match == crons_.end() ? crons_.begin() : match);
  }
}

void SelfScheduled::woke(Clock::time_point now) {
  // A wake-up without a deadline never takes this return and is cleared.
  if (const auto* deadline = std::get_if<Clock::time_point>(&wake_); deadline && *deadline > now + kWakeAhead)
    return;
  wake_ = None{};
}

std::optional<std::string_view> SelfScheduled::pending(Clock::time_point now) const {
  if (std::holds_alternative<NoDeadline>(wake_)) return "the agent scheduled a wake-up";
  // A delay of 60 thus stays pending for just under 120 seconds after the call.
  if (const auto* deadline = std::get_if<Clock::time_point>(&wake_); deadline && now < *deadline + kGrace)
    return "the agent scheduled a wake-up";
  if (!crons_.empty()) return "the agent scheduled a cron";
  return std::nullopt;
}

}  // namespace tavik::engine
