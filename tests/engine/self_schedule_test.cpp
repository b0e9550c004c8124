#include <gtest/gtest.h>

#include <chrono>

#include "engine/sessions/self_schedule.hpp"
#include "json/json.hpp"

namespace tavik::engine {
namespace {

using namespace std::chrono_literals;
using Clock = SelfScheduled::Clock;

proto::AgentEvent call(std::string id, std::string name, std::optional<std::string_view> input = std::nullopt) {
  proto::ToolCall::Unknown unknown{std::move(name), std::nullopt};
  if (input) unknown.input = *json::parse(*input);
  return proto::AgentEvent{proto::AgentEvent::ToolCall{std::move(id), proto::ToolCall{unknown}}};
}

proto::AgentEvent result(std::string id, bool error = false, std::optional<std::string> output = std::nullopt) {
  proto::AgentEvent::ToolResult r;
  r.id = std::move(id);
  r.is_error = error;
  r.output = std::move(output);
  return proto::AgentEvent{r};
}

constexpr std::string_view kWake = "the agent scheduled a wake-up";
constexpr std::string_view kCron = "the agent scheduled a cron";

TEST(SelfScheduled, WakeUpDeadlinesAreClampedAndCountAMinuteLonger) {
  struct Case {
    std::string_view input;
    std::optional<Clock::duration> counts_until;  // none: no known deadline
  };
  const Case cases[] = {
      {R"({"delaySeconds":5})", 120s},        // 60 s at least, then a minute's grace
      {R"({"delaySeconds":-10})", 120s},
      {R"({"delaySeconds":600.5})", 660500ms},
      {R"({"delaySeconds":86400})", 3660s},   // 3600 s at most
      {R"({"delaySeconds":"30"})", std::nullopt},
      {R"({})", std::nullopt},
      {R"([1])", std::nullopt},
  };
  for (auto [input, until] : cases) {
    SelfScheduled s;
    auto t0 = Clock::now();
    s.observe(call("w1", "ScheduleWakeup", input), t0);
    if (until) {
      EXPECT_EQ(s.pending(t0 + *until - 1ms), kWake) << input;
      EXPECT_EQ(s.pending(t0 + *until), std::nullopt) << input;
    } else {
      EXPECT_EQ(s.pending(t0 + 100h), kWake) << input;
    }
  }
}

TEST(SelfScheduled, AFailedWakeUpRestoresTheStateBeforeItAndStopClearsIt) {
  SelfScheduled s;
  auto t0 = Clock::now();
  EXPECT_EQ(s.pending(t0), std::nullopt);
  s.observe(call("w1", "ScheduleWakeup", R"({"delaySeconds":120})"), t0);
  s.observe(result("w1"), t0);
  s.observe(call("w2", "ScheduleWakeup"), t0);  // no input: no known deadline
  EXPECT_EQ(s.pending(t0 + 10h), kWake);
  s.observe(call("w2", "ScheduleWakeup"), t0);  // seen again: keeps the earlier state
  s.observe(result("w2", true), t0);
  EXPECT_EQ(s.pending(t0 + 179s), kWake);
  EXPECT_EQ(s.pending(t0 + 180s), std::nullopt);
  s.observe(call("w3", "ScheduleWakeup", R"({"stop":true,"delaySeconds":100})"), t0);
  EXPECT_EQ(s.pending(t0), std::nullopt);
  // A result nobody asked for changes nothing.
  s.observe(result("zzz", true), t0);
  EXPECT_EQ(s.pending(t0), std::nullopt);
}

// A wake turn ends the wake-up it answers: one due within 10 s (or past),
// one without a known deadline; one further ahead still holds. Crons stay.
TEST(SelfScheduled, AWakeTurnEndsOnlyAWakeUpThatWasDue) {
  struct Case {
    std::string_view input;
    Clock::duration woke_after;
    bool still_pending;
  };
  const Case cases[] = {
      {R"({"delaySeconds":60})", 50s, false},   // due in 10 s: this is its turn
      {R"({"delaySeconds":60})", 49s, true},    // due in 11 s: a turn of another kind
      {R"({"delaySeconds":60})", 90s, false},   // overdue
      {R"({})", 0s, false},                     // no known deadline
  };
  for (const auto& c : cases) {
    SelfScheduled s;
    const auto t0 = Clock::now();
    s.observe(call("w1", "ScheduleWakeup", c.input), t0);
    s.woke(t0 + c.woke_after);
    EXPECT_EQ(s.pending(t0 + c.woke_after).has_value(), c.still_pending) << c.input << " after "
                                                                          << c.woke_after.count();
  }
  SelfScheduled crons;
  const auto t0 = Clock::now();
  crons.observe(call("c1", "CronCreate", R"({"schedule":"* * * * *"})"), t0);
  crons.observe(result("c1", false, "cron-7"), t0);
  crons.woke(t0);
  EXPECT_EQ(crons.pending(t0), kCron);
}

TEST(SelfScheduled, CronsLiveFromTheirCreationToTheirDeletion) {
  SelfScheduled s;
  auto t0 = Clock::now();
  s.observe(call("c1", "CronCreate", R"({"schedule":"* * * * *"})"), t0);
  EXPECT_EQ(s.pending(t0), std::nullopt);  // not created until its result
  s.observe(result("c1", false, "job abc-1 created"), t0);
  s.observe(call("c2", "CronCreate"), t0);
  s.observe(result("c2", false, "job abc created"), t0);
  s.observe(call("c3", "CronCreate"), t0);
  s.observe(result("c3", true, "job zzz"), t0);  // failed: no cron
  EXPECT_EQ(s.pending(t0), kCron);

  // "abc" inside "abc-1" is no whole word: the second cron goes.
  s.observe(call("d1", "CronDelete", R"({"id":"abc"})"), t0);
  s.observe(result("d1"), t0);
  // The same id deleted again removes nothing more.
  s.observe(call("d2", "CronDelete", R"({"id":"abc"})"), t0);
  s.observe(result("d2"), t0);
  EXPECT_EQ(s.pending(t0), kCron);
  // A failed deletion, and one without a text id, change nothing.
  s.observe(call("d3", "CronDelete", R"({"id":"abc-1"})"), t0);
  s.observe(result("d3", true), t0);
  s.observe(call("d4", "CronDelete", R"({"id":7})"), t0);
  s.observe(result("d4"), t0);
  EXPECT_EQ(s.pending(t0), kCron);
  // An id in no cron's text removes the oldest.
  s.observe(call("d5", "CronDelete", R"({"id":"nowhere"})"), t0);
  s.observe(result("d5"), t0);
  EXPECT_EQ(s.pending(t0), std::nullopt);
}

TEST(SelfScheduled, WholeWordsCountLettersOfEveryScriptAsWordCharacters) {
  struct Case {
    std::string_view text, needle;
    bool want;
  };
  const Case cases[] = {
      {"job abc created", "abc", true},  {"job abc-1 created", "abc", false}, {"job abc_1", "abc", false},
      {"abc", "abc", true},              {"(abc)", "abc", true},              {"xabc abc", "abc", true},
      {"éabc", "abc", false},            {"abc٣", "abc", false},              {"abc, ok", "abc", true},
      {"anything", "", false},
  };
  for (auto [text, needle, want] : cases) EXPECT_EQ(contains_whole_word(text, needle), want) << text;
}

}  // namespace
}  // namespace tavik::engine
