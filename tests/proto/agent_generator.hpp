/*
 * Builds each record by drawing from one random engine, which `event` and `tool_call` use first to
 * choose a kind and then, through the smaller helpers, to fill its members. The same seed and the
 * same sequence of calls give the same records with a given standard library. Adding, removing or
 * reordering a draw changes everything generated after it.
 */
#pragma once
// Random agent records for round-trip tests: tool calls, questions and
// events with awkward texts (escapes, non-ASCII, controls), optional members
// both set and absent, and nested subagent events.
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "proto/agent.hpp"

namespace tavik::proto::testing {

class AgentGenerator {
 public:
  explicit AgentGenerator(std::uint32_t seed) : rng_(seed) {}

  // Gives 0 to n - 1, so n must be at least 1: the distribution needs its lower bound not to
  // exceed its upper one.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  bool coin() { return pick(2) == 1; }

  std::string text() {
    static constexpr std::string_view kPieces[] = {
        "",           "a",    "ls -la", "\"q\"", "back\\slash", "line\nbreak", "tab\t", "\u00e9t\u00e9",
        "\U0001F600", "\x01", "</x>"};
    std::string out;
    // The loop runs down to 0 inclusive, so a draw of 0 to 2 joins one to three pieces. The text
    // can still be empty, as one of the pieces is.
    for (int i = pick(3); i >= 0; --i) out += kPieces[pick(std::size(kPieces))];
    return out;
  }
  // May be set to an empty text, which is a different case from absent.
  std::optional<std::string> maybe_text() { return coin() ? std::optional(text()) : std::nullopt; }
  std::vector<std::string> texts() {
    std::vector<std::string> out(pick(3));
    for (auto& t : out) t = text();
    return out;
  }
  // Half the draws are small; the rest span all 64 bits, mostly beyond 2^53, above which a double
  // can't hold every integer.
  std::uint64_t u64() {
    return coin() ? static_cast<std::uint64_t>(pick(1000))
                  : std::uniform_int_distribution<std::uint64_t>()(rng_);
  }
  base::Timestamp instant() {
    base::Timestamp t;
    // The upper bound passes 2,147,483,647, so some instants don't fit a signed 32-bit count of
    // seconds.
    t.seconds = std::uniform_int_distribution<std::int64_t>(0, 4'000'000'000)(rng_);
    // Fractions of different lengths: none, two digits (.25), six (.123456) and all nine
    // (.000000001).
    const std::uint32_t kNanos[] = {0, 250'000'000, 123'456'000, 1};
    t.nanos = kNanos[pick(4)];
    return t;
  }
  // Each literal must parse, as the result is dereferenced directly. The first object's keys are
  // out of alphabetical order, and none of the values is a bare null.
  json::Value free_value() {
    static constexpr std::string_view kValues[] = {
        "{}",      R"({"z":1,"a":[true,null,-2,1.5],"m":{"k":"v"}})",
        "[1,2,3]", R"("s")",
        "false",   "-7",
        "0.25",    R"({"b":{"c":{"d":[]}}})"};
    return *json::parse(kValues[pick(std::size(kValues))]);
  }

  TodoItem todo() {
    std::optional<TodoStatus> s;
    // The cast relies on the enumerators being numbered from 0. The bound passed to `pick` has to
    // grow with the enum, or a new status is never generated; the other enum casts below work the
    // same way.
    if (coin()) s = static_cast<TodoStatus>(pick(3));
    return {text(), coin(), s};
  }

  // The bound and the cases go together: 11 falls to the default, `Unknown`. A new kind needs both
  // its own case and a higher bound.
  ToolCall tool_call() {
    switch (pick(12)) {
      case 0:
        return {ToolCall::Exec{text()}};
      case 1:
        return {ToolCall::ReadFile{text()}};
      case 2:
        return {ToolCall::WriteFile{text(), maybe_text()}};
      case 3:
        return {ToolCall::EditFile{text(), maybe_text(), maybe_text()}};
      case 4:
        return {ToolCall::ApplyPatch{maybe_text()}};
      case 5:
        return {ToolCall::Search{text(), maybe_text()}};
      case 6:
        return {ToolCall::Glob{text()}};
      case 7:
        return {ToolCall::WebFetch{text(), maybe_text()}};
      case 8:
        return {ToolCall::WebSearch{text()}};
      case 9: {
        ToolCall::Todo t;
        for (int i = pick(4); i > 0; --i) t.items.push_back(todo());
        return {t};
      }
      case 10:
        return {ToolCall::Mcp{text(), text(), coin() ? std::optional(free_value()) : std::nullopt}};
      default:
        return {ToolCall::Unknown{text(), coin() ? std::optional(free_value()) : std::nullopt}};
    }
  }

  UserInputQuestion question() { return {text(), text(), text(), texts(), coin(), maybe_text(), coin()}; }

  // Kind 19, the default, is the nested event. From depth 3 on, `pick(19)` stops at 18 and can't
  // reach it, so a call starting at depth 0 nests at most three subagents and the recursion ends.
  AgentEvent event(int depth = 0) {
    const int kind = pick(depth < 3 ? 20 : 19);
    switch (kind) {
      case 0:
        return {AgentEvent::SessionStarted{static_cast<HarnessId>(pick(2)), text(), texts(), text(), text(),
                                           text()}};
      case 1:
        return {AgentEvent::TextDelta{text()}};
      case 2:
        return {AgentEvent::GeneratedImage{text(), text(), text(), text()}};
      case 3:
        return {AgentEvent::Visual{text(), text(), text()}};
      case 4:
        return {AgentEvent::ReasoningDelta{text()}};
      case 5:
        return {AgentEvent::AssistantMessageCompleted{text()}};
      case 6:
        return {AgentEvent::ToolCall{text(), tool_call()}};
      case 7: {
        std::optional<ToolDiff> diff;
        if (coin()) diff = ToolDiff{text(), maybe_text(), text()};
        std::optional<std::int32_t> code;
        // The full range, so exit codes are often negative.
        if (coin()) code = std::uniform_int_distribution<std::int32_t>(INT32_MIN, INT32_MAX)(rng_);
        return {AgentEvent::ToolResult{text(), coin(), maybe_text(), diff, texts(), code}};
      }
      case 8:
        return {AgentEvent::ToolReviewed{
            text(), {static_cast<ToolReviewStatus>(pick(4)), maybe_text(), maybe_text()}}};
      case 9: {
        std::optional<std::uint64_t> tokens, window;
        if (coin()) tokens = u64();
        if (coin()) window = u64();
        return {AgentEvent::ContextUsage{tokens, window}};
      }
      case 10: {
        AgentEvent::PlanUsage p;
        for (int i = pick(3); i > 0; --i) {
          std::optional<base::Timestamp> at;
          if (coin()) at = instant();
          // A whole percentage turned into a fraction from 0 to 1, both ends included: 37 becomes
          // 0.37.
          p.windows.push_back({text(), static_cast<float>(pick(101)) / 100.0f, at});
        }
        p.plan_label = maybe_text();
        return {p};
      }
      case 11:
        return {AgentEvent::Usage{u64(), u64()}};
      case 12: {
        AgentEvent::AvailableCommands c;
        for (int i = pick(3); i > 0; --i) c.commands.push_back({text(), text(), maybe_text()});
        return {c};
      }
      case 13:
        return {AgentEvent::Error{text()}};
      case 14: {
        AgentEvent::InputRequested r{text(), {}};
        for (int i = pick(3); i > 0; --i) r.questions.push_back(question());
        return {r};
      }
      case 15: {
        AgentEvent::InputResolved r{text(), std::nullopt};
        // Setting the list before filling it gives three cases: no answers at all, an empty list,
        // and one or two answers.
        if (coin()) {
          r.answers.emplace();
          for (int i = pick(3); i > 0; --i) r.answers->push_back({text(), texts()});
        }
        return {r};
      }
      case 16:
        return {AgentEvent::Steered{maybe_text(), maybe_text()}};
      case 17:
        return {AgentEvent::Done{static_cast<DoneStatus>(pick(3)), maybe_text(), maybe_text(), maybe_text()}};
      case 18:
        return {AgentEvent::UserMessage{text()}};
      default:
        return {AgentEvent::Subagent{text(), Boxed<AgentEvent>(event(depth + 1))}};
    }
  }

  // Hands out the engine itself, not a copy, so a caller's draws also shift the records that
  // follow.
  std::mt19937& rng() { return rng_; }

 private:
  std::mt19937 rng_;
};

}  // namespace tavik::proto::testing
