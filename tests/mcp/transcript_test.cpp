/*
 * Checks how session message entries become a readable transcript: one-line summaries of tool
 * calls, shortening of long strings, rendering of entries into messages, and the text for a
 * desync. Small builders make parts and entries. line_of sends a single tool part straight to
 * tool_line, while the render tests pass whole entries through render_entries, whose first flag
 * keeps reasoning and whose second keeps tool lines. The tests share no state, since each builds
 * its own entries.
 */
#include "mcp/transcript.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "doc/transcript_delta.hpp"
#include "json/json.hpp"
#include "proto/view.hpp"
#include "support/json_text.hpp"

namespace tavik::mcp::transcript {
namespace {

using doc::MessagePart;
using doc::SessionMessageEntry;
using proto::ToolCall;
using tavik::testing::text;

MessagePart text_part(std::string t) {
  return {MessagePart::Text{"t", std::move(t)}};
}
MessagePart reasoning_part(std::string t) {
  return {MessagePart::Reasoning{"r", std::move(t)}};
}
MessagePart error_part(std::string t) {
  return {MessagePart::Error{"e", std::move(t)}};
}

// The defaults describe a finished call without output or error, so a test spells out only what
// differs. Every part gets the same id, so these tests cannot tell two tool parts apart by it.
MessagePart tool_part(ToolCall call, std::optional<std::string> output = std::nullopt, bool resolved = true,
                      bool is_error = false) {
  MessagePart::Tool tool;
  tool.id = "call";
  tool.call = std::move(call);
  tool.output = std::move(output);
  tool.resolved = resolved;
  tool.is_error = is_error;
  return {std::move(tool)};
}

// The header is copied, not moved, because the question text is built from it afterwards: "Deploy"
// gives the question "Deploy?".
proto::UserInputQuestion question(std::string id, std::string header) {
  proto::UserInputQuestion q;
  q.id = std::move(id);
  q.header = header;
  q.question = header + "?";
  q.options = {"yes", "no"};
  return q;
}

// The default time is the one the render test expects as 2024-05-01T09:30:00Z. No status is set
// here, so a test that depends on one must assign it.
SessionMessageEntry entry(std::string id, std::vector<MessagePart> parts, std::int64_t at = 1714555800000) {
  SessionMessageEntry e;
  e.id = std::move(id);
  e.role = doc::MessageRole::Assistant;
  e.parts = std::move(parts);
  e.created_at = at;
  e.device_id = "dev-1";
  return e;
}

std::string line_of(ToolCall call, std::optional<std::string> output = std::nullopt, bool resolved = true,
                    bool is_error = false) {
  auto part = tool_part(std::move(call), std::move(output), resolved, is_error);
  return tool_line(part.get<MessagePart::Tool>());
}

// Optional details change the shape of the head: a patch without a path drops the colon, and a
// search without a path drops "in". File contents and edit strings stay out of the line, and an
// unknown call shows its bare name.
TEST(TranscriptToolLine, EachKindOfCallHasItsHead) {
  using C = ToolCall;
  // Two done and three open items, mixed in order, must read as "2/5 done", so the count cannot
  // come from position.
  proto::TodoItem done{"a", true, std::nullopt}, open{"b", false, std::nullopt};
  struct Case {
    ToolCall call;
    std::string line;
  } cases[] = {
      {{C::Exec{"ls -la"}}, "exec: ls -la"},
      {{C::ReadFile{"src/a.cpp"}}, "read: src/a.cpp"},
      {{C::WriteFile{"b.txt", "x"}}, "write: b.txt"},
      {{C::EditFile{"c.txt", "o", "n"}}, "edit: c.txt"},
      {{C::ApplyPatch{"d.txt"}}, "patch: d.txt"},
      {{C::ApplyPatch{std::nullopt}}, "patch"},
      {{C::Search{"needle", std::nullopt}}, "search: needle"},
      {{C::Search{"needle", "src"}}, "search: needle in src"},
      {{C::Glob{"**/*.hpp"}}, "glob: **/*.hpp"},
      {{C::WebFetch{"https://example.test/", std::nullopt}}, "fetch: https://example.test/"},
      {{C::WebSearch{"weather"}}, "web search: weather"},
      {{C::Todo{{done, open, done, open, open}}}, "todo: 2/5 done"},
      {{C::Mcp{"tavik", "whoami", std::nullopt}}, "mcp: tavik/whoami"},
      {{C::Unknown{"Frobnicate", std::nullopt}}, "Frobnicate"},
  };
  for (const auto& c : cases) EXPECT_EQ(line_of(c.call), c.line);
}

TEST(TranscriptToolLine, OutputAndStatus) {
  ToolCall exec{ToolCall::Exec{"make"}};
  // Only the first line with visible text is shown. The two empty lines and the one holding just
  // spaces are skipped, and the carriage return after "first line" is dropped too.
  EXPECT_EQ(line_of(exec, "\n\n  \r\nfirst line\r\nsecond line\n"), "exec: make \u2192 first line");
  // Output that is all whitespace counts as none, so the arrow is left out as well.
  EXPECT_EQ(line_of(exec, "   \n"), "exec: make");
  EXPECT_EQ(line_of(exec, std::nullopt, false), "exec: make (running)");
  EXPECT_EQ(line_of(exec, "boom", false, true), "exec: make \u2192 boom (error)");  // error wins over running
  EXPECT_EQ(line_of(exec, "boom", true, true), "exec: make \u2192 boom (error)");

  // One character over the limit for output: 200 are kept and an ellipsis marks the cut. The head
  // is not counted towards those 200.
  const std::string long_output(201, 'o');
  EXPECT_EQ(line_of(exec, long_output), "exec: make \u2192 " + std::string(200, 'o') + "\u2026");
}

// The head's detail has its own limit of 160, and exactly 160 characters pass without an ellipsis.
TEST(TranscriptToolLine, ShorteningCountsCharactersNotBytes) {
  EXPECT_EQ(line_of({ToolCall::Exec{std::string(160, 'x')}}), "exec: " + std::string(160, 'x'));
  EXPECT_EQ(line_of({ToolCall::Exec{std::string(161, 'x')}}), "exec: " + std::string(160, 'x') + "\u2026");
  std::string accents;
  // Each accented letter takes two bytes in UTF-8, so 161 of them are 322 bytes. Counting bytes
  // would cut after 80 letters, and would also shorten the 160-letter string that must come back
  // whole.
  for (int i = 0; i < 161; ++i) accents += "\u00e9";
  std::string kept;
  for (int i = 0; i < 160; ++i) kept += "\u00e9";
  EXPECT_EQ(shorten(accents, 160), kept + "\u2026");
  EXPECT_EQ(shorten(kept, 160), kept);
  EXPECT_EQ(shorten("", 3), "");
}

TEST(TranscriptRender, TextLinesErrorsAndReasoning) {
  auto e = entry("m1", {text_part("  \n "),
                        text_part("Hello"),
                        reasoning_part("thinking"),
                        reasoning_part(" "),
                        text_part("  world  "),
                        {MessagePart::Image{"i", "/img/a.png", "a.png", "image/png"}},
                        {MessagePart::Visual{"v", "/vis/b.luau", "B"}},
                        tool_part({ToolCall::ReadFile{"x"}}),
                        error_part("it failed"),
                        error_part(""),
                        {MessagePart::Fork{"f", "chat-0", "Source"}},
                        {MessagePart::Switch{"s", "a", "b", std::nullopt, std::nullopt}}});
  e.status = doc::MessageStatus::Complete;
  e.role = doc::MessageRole::User;

  auto with = render_entries(std::vector{e}, true, true);
  ASSERT_EQ(with.size(), 1u);
  const RenderedMessage& m = with[0];
  EXPECT_EQ(m.id, "m1");
  EXPECT_EQ(m.time, "2024-05-01T09:30:00Z");
  EXPECT_EQ(m.device_id, "dev-1");
  EXPECT_EQ(m.created_at_ms, 1714555800000);
  EXPECT_EQ(m.role, doc::MessageRole::User);
  EXPECT_EQ(m.status, doc::MessageStatus::Complete);
  // The blank first part is dropped without leaving a separator, and the other two are joined by
  // an empty line.
  EXPECT_EQ(m.text, "Hello\n\n  world  ");  // kept as written
  EXPECT_EQ(m.reasoning, "thinking");
  // Images, visuals and tool calls share one list in the order of their parts. The fork and the
  // switch add nothing to it.
  EXPECT_EQ(m.lines, (std::vector<std::string>{"image: /img/a.png", "visual: /vis/b.luau", "read: x"}));
  // An empty error is kept, unlike blank text or reasoning, so the fact that something failed is
  // not lost.
  EXPECT_EQ(m.errors, (std::vector<std::string>{"it failed", ""}));
  EXPECT_FALSE(m.pending_question);

  // Without reasoning and tools: images, visuals and errors stay.
  auto without = render_entries(std::vector{e}, false, false);
  ASSERT_EQ(without.size(), 1u);
  EXPECT_FALSE(without[0].reasoning);
  EXPECT_EQ(without[0].lines, (std::vector<std::string>{"image: /img/a.png", "visual: /vis/b.luau"}));
  EXPECT_EQ(without[0].errors.size(), 2u);

  // An entry with nothing but blank parts still yields a message. Its text is an empty string,
  // while its reasoning is absent.
  auto blank =
      render_entries(std::vector{entry("m2", {text_part(" \t\n"), reasoning_part("  ")})}, true, true);
  EXPECT_EQ(blank[0].text, "");
  EXPECT_FALSE(blank[0].reasoning);
}

TEST(TranscriptRender, QuestionsPendingAndAnswered) {
  MessagePart::Input asked{"in1", "req-1", {question("q1", "Deploy")}, false, std::nullopt};
  MessagePart::Input later{"in2", "req-2", {question("q2", "Branch")}, false, std::nullopt};
  MessagePart::Input answered{
      "in3", "req-3", {question("q3", "Colour")}, true, std::vector<proto::UserInputAnswer>{}};

  // The tools flag governs only the lines of answered questions; the pending question is reported
  // either way.
  for (bool tools : {true, false}) {
    auto out = render_entries(std::vector{entry("m", {{asked}, {later}, {answered}})}, false, tools);
    ASSERT_EQ(out.size(), 1u);
    ASSERT_TRUE(out[0].pending_question);
    // The last open question of the entry is the one it waits on.
    auto expected = json::to_value(std::vector{question("q2", "Branch")});
    EXPECT_EQ(text(*out[0].pending_question), R"({"requestId":"req-2","questions":)" + text(expected) + "}");

    // The expected lines are built from the same outcome the answers give, so this checks the
    // "question: " prefix and the placement, not the wording.
    auto outcome = proto::input_outcome(answered.questions, answered.answers);
    ASSERT_TRUE(outcome);
    std::vector<std::string> lines;
    if (tools)
      for (const auto& l : outcome->lines()) lines.push_back("question: " + l.display());
    EXPECT_EQ(out[0].lines, lines) << tools;
    // Without this check, an outcome with no lines would let the comparison above pass on two
    // empty lists.
    if (tools) { EXPECT_FALSE(lines.empty()); }
  }
}

TEST(TranscriptRender, ContinuationsFoldIntoTheMessageTheyContinue) {
  auto first = entry("a", {text_part("part one"), reasoning_part("r1")}, 1000);
  first.status = doc::MessageStatus::Streaming;
  auto other = entry("b", {text_part("someone else")}, 2000);
  // This continuation comes after an unrelated message and from another device, so folding must go
  // by id and not by adjacency.
  auto second =
      entry("a2", {text_part("part two"), tool_part({ToolCall::Glob{"*"}}), error_part("oops")}, 3000);
  second.continuation_of = "a";
  second.device_id = "dev-2";
  // The blank text must not add a trailing separator, while the reasoning and the open question
  // still reach the first message.
  auto third = entry("a3",
                     {text_part("   "),
                      reasoning_part("r3"),
                      {MessagePart::Input{"in", "req", {question("q", "Go")}, false, std::nullopt}}},
                     4000);
  third.continuation_of = "a";
  third.status = doc::MessageStatus::Complete;
  auto orphan = entry("c2", {text_part("continues nothing here")}, 5000);
  orphan.continuation_of = "c";
  // A continuation that precedes its message finds nothing to join, so it stands alone and is not
  // merged when "d" arrives later.
  auto early = entry("d2", {text_part("before its message")}, 6000);
  early.continuation_of = "d";
  auto late = entry("d", {text_part("the message")}, 7000);

  auto out = render_entries(std::vector{first, other, second, third, orphan, early, late}, true, true);
  // Seven entries go in and two of them, "a2" and "a3", fold into "a", which leaves five.
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[0].id, "a");
  EXPECT_EQ(out[0].text, "part one\n\npart two");
  EXPECT_EQ(out[0].reasoning, "r1\n\nr3");
  EXPECT_EQ(out[0].lines, (std::vector<std::string>{"glob: *"}));
  EXPECT_EQ(out[0].errors, (std::vector<std::string>{"oops"}));
  EXPECT_TRUE(out[0].pending_question);
  // The continuation's Complete replaces the Streaming of the first entry.
  EXPECT_EQ(out[0].status, doc::MessageStatus::Complete);
  // What identifies the message stays that of its first entry.
  EXPECT_EQ(out[0].device_id, "dev-1");
  EXPECT_EQ(out[0].created_at_ms, 1000);
  EXPECT_EQ(out[1].id, "b");
  EXPECT_EQ(out[2].id, "c2");
  EXPECT_EQ(out[3].id, "d2");
  EXPECT_EQ(out[4].id, "d");
  EXPECT_EQ(out[4].text, "the message");

  // A continuation whose status is absent leaves the status alone, and a
  // reasoning taken when the message had none.
  auto base = entry("x", {text_part("x")});
  base.status = doc::MessageStatus::Aborted;
  auto more = entry("x2", {reasoning_part("late thought")});
  more.continuation_of = "x";
  auto merged = render_entries(std::vector{base, more}, true, false);
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].status, doc::MessageStatus::Aborted);
  EXPECT_EQ(merged[0].reasoning, "late thought");
}

// Years 0000 to 9999 are covered to the last millisecond, and one millisecond beyond either end
// gives an empty string. Fractions round down to the earlier second, so -1 falls in 1969 and not
// at zero. The two INT64 extremes check that the conversion copes with the whole range.
TEST(TranscriptRender, TimesOutsideTheCalendarAreEmpty) {
  struct Case {
    std::int64_t ms;
    std::string time;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1714555800999, "2024-05-01T09:30:00Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {-62'167'219'200'000, "0000-01-01T00:00:00Z"},
      {253'402'300'799'999, "9999-12-31T23:59:59Z"},
      {253'402'300'800'000, ""},
      {-62'167'219'200'001, ""},
      {INT64_MAX, ""},
      {INT64_MIN, ""},
  };
  for (const auto& c : cases) {
    // An entry without parts still renders as one message, which the index below relies on.
    auto out = render_entries(std::vector{entry("m", {}, c.ms)}, false, false);
    EXPECT_EQ(out[0].time, c.time) << c.ms;
  }
}

TEST(TranscriptRender, DesyncTextNamesTheTranscript) {
  doc::TranscriptDesync d{"entry 3 is missing"};
  EXPECT_EQ(desync_text(d), "transcript: " + d.display());
}

}  // namespace
}  // namespace tavik::mcp::transcript
