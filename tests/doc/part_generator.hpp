/*
 * Builds random parts and entries by drawing every field from one shared random engine. An entry
 * fills its list by calling the part builder, which in turn picks one kind and draws its fields,
 * with a separate builder for the many fields of a tool part. Since all draws advance the same
 * engine, adding, removing or moving one changes everything generated after it for a given seed.
 */
#pragma once
// Random transcript parts and entries for round-trip tests: every kind of
// part, optional members both set and absent, and the agent generator's
// awkward texts.
#include <cstdint>
#include <optional>
#include <random>
#include <utility>

#include "doc/schema_parts.hpp"
#include "proto/agent_generator.hpp"

namespace tavik::doc::testing {

class PartGenerator : public proto::testing::AgentGenerator {
 public:
  using AgentGenerator::AgentGenerator;

  MessagePart part() {
    // The default branch takes the ninth outcome. A new kind needs its own case and a larger count
    // here, or it is never produced.
    switch (pick(9)) {
      case 0:
        return {MessagePart::Text{text(), text()}};
      case 1:
        return {MessagePart::Image{text(), text(), text(), text()}};
      case 2:
        return {MessagePart::Visual{text(), text(), text()}};
      case 3:
        return {MessagePart::Reasoning{text(), text()}};
      case 4:
        return {tool()};
      case 5: {
        MessagePart::Input input{text(), text(), {}, coin(), std::nullopt};
        for (int i = pick(3); i > 0; --i) input.questions.push_back(question());
        // Yields three states: unset, set but empty, and filled.
        if (coin()) {
          input.answers.emplace();
          for (int i = pick(3); i > 0; --i) input.answers->push_back({text(), texts()});
        }
        return {input};
      }
      case 6:
        return {MessagePart::Error{text(), text()}};
      case 7:
        return {MessagePart::Fork{text(), text(), text()}};
      default:
        return {MessagePart::Switch{text(), text(), text(), maybe_text(), maybe_text()}};
    }
  }

  SessionMessageEntry entry() {
    SessionMessageEntry e;
    e.id = text();
    // The count must match the number of roles, since the cast itself checks nothing.
    e.role = static_cast<MessageRole>(pick(3));
    for (int i = pick(3); i > 0; --i) e.parts.push_back(part());
    e.created_at = i64();
    e.device_id = text();
    e.status = maybe(static_cast<MessageStatus>(pick(3)));
    e.continuation_of = maybe_text();
    e.duration_ms = maybe(i64());
    return e;
  }

  std::int64_t i64() {
    // Half the draws stay near zero, the rest span the full range including both extremes.
    return coin() ? pick(2000) - 1000
                  : std::uniform_int_distribution<std::int64_t>(INT64_MIN, INT64_MAX)(rng());
  }

 private:
  template <class T>
  std::optional<T> maybe(T value) {
    // The argument is evaluated before the coin is tossed, so its draws are used up even when the
    // value is dropped.
    return coin() ? std::optional<T>(std::move(value)) : std::nullopt;
  }

  MessagePart::Tool tool() {
    MessagePart::Tool t;
    t.id = text();
    t.call = tool_call();
    t.is_error = coin();
    t.resolved = coin();
    t.output = maybe_text();
    t.diff = maybe(proto::ToolDiff{text(), maybe_text(), text()});
    t.output_ref = maybe_text();
    t.output_bytes = maybe(u64());
    t.diff_ref = maybe_text();
    if (coin()) {
      t.diff_stats.emplace();
      for (int i = pick(3); i > 0; --i) t.diff_stats->push_back({text(), u64(), u64()});
    }
    t.subagent_ref = maybe_text();
    t.subagent_status = maybe(static_cast<SubagentStatus>(pick(3)));
    t.subagent_tail = maybe_text();
    t.preview_paths = texts();
    t.exit_code = maybe(std::uniform_int_distribution<std::int32_t>(INT32_MIN, INT32_MAX)(rng()));
    t.output_truncated = coin();
    t.output_lines = maybe(u64());
    t.review =
        maybe(proto::ToolReview{static_cast<proto::ToolReviewStatus>(pick(4)), maybe_text(), maybe_text()});
    return t;
  }
};

}  // namespace tavik::doc::testing
