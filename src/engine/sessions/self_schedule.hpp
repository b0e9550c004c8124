#pragma once
// Whether an agent still waits on work it scheduled for itself: a one-off
// wake-up ("ScheduleWakeup") or recurring jobs ("CronCreate", removed with
// "CronDelete"). While it does, its idle session must not be reaped, or the
// wake-up would never come. One value per run driver, fed every agent event
// of the run; not shared, so not locked.

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "proto/agent.hpp"

namespace tavik::engine {

class SelfScheduled {
 public:
  using Clock = std::chrono::steady_clock;

  void observe(const proto::AgentEvent& event, Clock::time_point now);
  // "the agent scheduled a wake-up", "the agent scheduled a cron", or none.
  std::optional<std::string_view> pending(Clock::time_point now) const;
  // A wake turn began: the wake-up it answers is over, unless the one
  // pending lies more than 10 s ahead (that one is still to come).
  void woke(Clock::time_point now);

 private:
  struct None {};
  struct NoDeadline {};
  using Wake = std::variant<None, NoDeadline, Clock::time_point>;

  void on_call(const std::string& id, const proto::ToolCall::Unknown& call, Clock::time_point now);
  void on_result(const proto::AgentEvent::ToolResult& result);

  std::vector<std::string> crons_;  // oldest first
  std::optional<std::string> wake_call_;
  Wake wake_ = None{};
  Wake wake_before_ = None{};
  std::set<std::string, std::less<>> pending_creates_;
  std::map<std::string, std::string, std::less<>> pending_deletes_;
  std::set<std::string, std::less<>> deleted_;
};

// Whether `needle` occurs in `text` with no word character (letters and
// digits of any script, "-" and "_") right before or after it.
bool contains_whole_word(std::string_view text, std::string_view needle);

}  // namespace tavik::engine
