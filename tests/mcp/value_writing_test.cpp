/*
 * Pins the exact JSON text that ObjectWriter produces when members are written one at a time. Each
 * test fills a writer, ends it with finish() and compares the text, so member order, number form
 * and the null of an absent optional all count. Records are checked against literal text or
 * against what json::to_value gives for the same record.
 */
#include "mcp/value_writing.hpp"

#include <gtest/gtest.h>

#include <string>

#include "proto/agent.hpp"
#include "proto/entities.hpp"
#include "support/json_text.hpp"

namespace tavik::mcp {
namespace {

using tavik::testing::text;
using tavik::testing::value;

TEST(ValueWriting, EachKindOfValue) {
  base::Timestamp at = *base::parse_rfc3339("2024-01-02T03:04:05Z");
  ObjectWriter o;
  o.write_member("text", "t");
  // An empty optional still yields its member, with null as the value; it is not left out.
  o.write_member("absentText", std::optional<std::string>());
  o.write_member("createdAt", std::int64_t{-5});
  // The largest unsigned 64-bit value: it fits neither a signed 64-bit integer nor, exactly, a
  // double, so a detour through either would change the digits.
  o.write_member("limit", std::uint64_t{18446744073709551615u});
  o.write_member("progress", std::optional<std::uint8_t>(100));
  o.write_member("noProgress", std::optional<std::uint8_t>());
  o.write_member("plan", true);
  o.write_member("options", std::vector<std::string>{});
  o.write_member("args", std::vector<std::string>{"b", "a"});
  // std::map orders keys by byte, so "A" and "B" come before "a", whatever the order here. The
  // vector above keeps its given order, "b" before "a".
  o.write_member("env", std::map<std::string, std::string>{{"B", "2"}, {"A", "1"}, {"a", "3"}});
  o.write_member("headers", std::map<std::string, std::string>{});
  // Keys of a ready-made JSON value keep their source order: "z" stays ahead of "a".
  o.write_member("modelOptions", value(R"({"z":1,"a":{"y":[null]}})"));
  o.write_member("pendingInput", std::optional<json::Value>());
  o.write_member("at", at);
  o.write_member("sandbox", proto::SandboxLevel::WorkspaceWrite);
  o.write_member("reasoning", std::optional<proto::ReasoningLevel>());
  o.write_member("worktree", std::optional<proto::WorktreeSpec>());
  o.write_variant_name("kind", "run");
  EXPECT_EQ(text(o.finish()),
            R"({"text":"t","absentText":null,"createdAt":-5,"limit":18446744073709551615,"progress":100,)"
            R"("noProgress":null,"plan":true,"options":[],"args":["b","a"],"env":{"A":"1","B":"2","a":"3"},)"
            R"("headers":{},"modelOptions":{"z":1,"a":{"y":[null]}},"pendingInput":null,)"
            R"("at":"2024-01-02T03:04:05Z","sandbox":"workspace-write","reasoning":null,"worktree":null,"kind":"run"})");
}

TEST(ValueWriting, DateTimeFractions) {
  struct Case {
    std::uint32_t nanos;
    std::string_view want;
  };
  // No fraction for zero, three digits for whole milliseconds, nine for anything finer: 5'000'000
  // ns gives .005, while 1500 ns gives .000001500 and is not shortened to six digits.
  constexpr Case kCases[] = {{0, R"({"at":"2024-01-02T03:04:05Z"})"},
                             {120'000'000, R"({"at":"2024-01-02T03:04:05.120Z"})"},
                             {5'000'000, R"({"at":"2024-01-02T03:04:05.005Z"})"},
                             {1500, R"({"at":"2024-01-02T03:04:05.000001500Z"})"},
                             {7, R"({"at":"2024-01-02T03:04:05.000000007Z"})"}};
  for (auto [nanos, want] : kCases) {
    base::Timestamp at = *base::parse_rfc3339("2024-01-02T03:04:05Z");
    at.nanos = nanos;
    ObjectWriter o;
    o.write_member("at", at);
    EXPECT_EQ(text(o.finish()), want) << nanos;
  }
}

TEST(ValueWriting, RecordsAndLists) {
  proto::UserInputQuestion q;
  q.id = "q";
  q.header = "H";
  q.question = "Q";
  proto::PendingInput pending;
  pending.request_id = "r";
  pending.questions = {q};
  ObjectWriter o;
  o.write_member("requestId", pending.request_id);
  o.write_member("questions", pending.questions);
  EXPECT_EQ(text(o.finish()), text(json::to_value(pending)));

  proto::NativeTurnOutcome outcome;
  outcome.status = proto::DoneStatus::Interrupted;
  // A quarter second is parsed from two digits and written back with three, as .250.
  outcome.finished_at = *base::parse_rfc3339("2024-01-02T03:04:05.25Z");
  ObjectWriter nested;
  nested.write_member("outcome", outcome);
  EXPECT_EQ(text(nested.finish()), R"({"outcome":{"status":"interrupted","finishedAt":"2024-01-02T03:04:05.250Z"}})");
}

TEST(ValueWriting, AKeyWrittenTwiceKeepsItsPlace) {
  ObjectWriter o;
  o.write_member("a", "1");
  o.write_member("b", "2");
  // The second write replaces the value where it stands, even with another type: "a" goes from the
  // string "1" to the number 3 and stays ahead of "b".
  o.write_member("a", std::uint64_t{3});
  o.key("inputSchema");
  o.value(value(R"({"type":"object"})"));
  EXPECT_EQ(text(o.finish()), R"({"a":3,"b":"2","inputSchema":{"type":"object"}})");
  EXPECT_EQ(text(ObjectWriter().finish()), "{}");
}

}  // namespace
}  // namespace tavik::mcp
