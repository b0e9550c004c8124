/*
 * Compares the exact text that write_event_json produces for an event with expected strings, so
 * key order, the lack of spaces and the choice between a null and a left-out key are all fixed
 * here. The first test walks a table of single events. The second wraps events inside each other,
 * then parses the text with AgentEvent::read_json to show that the two directions agree. Most
 * checks go through written(), which starts from an empty string; the last one starts from a
 * filled string to pin down appending.
 */
#include "harness/codex/events_json.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "event_text.hpp"

namespace tavik::harness::codex {
namespace {

using proto::AgentEvent;
using proto::ToolCall;

// The writer takes its target by reference and adds to it, so this wrapper supplies a fresh string
// for each event.
std::string written(const AgentEvent& e) {
  std::string out;
  write_event_json(e, out);
  return out;
}

// An unset optional has two forms, and a reader of the JSON can tell them apart. A toolResult
// without output has no "output" key at all, while a contextUsage without a window says
// "window":null. Empty strings are still written, as in "model":"". An empty previewPaths list is
// left out, but an inputResolved whose answers are present and empty writes "answers":[].
TEST(EventJson, EveryVariantInItsOrderAndForm) {
  // Seconds plus nanoseconds: 250'000'000 ns is a quarter second, which the planUsage row expects
  // as the three-digit fraction ".250Z".
  const auto ts = base::Timestamp{1'700'000'000, 250'000'000};
  struct Case {
    AgentEvent event;
    std::string_view want;
  };
  const Case kCases[] = {
      {{AgentEvent::SessionStarted{proto::HarnessId::Codex, "", {"exec"}, "/w", "th", "m1"}},
       R"({"type":"sessionStarted","harness":"codex","model":"","tools":["exec"],"cwd":"/w","sessionId":"th","assistantMessageId":"m1"})"},
      {{AgentEvent::TextDelta{"a\"\\\b\f\n\r\t\x01\x1f é"}},
       R"({"type":"textDelta","text":"a\"\\\b\f\n\r\t\u0001\u001f é"})"},
      {{AgentEvent::GeneratedImage{"i:image", "/o.png", "o.png", ""}},
       R"({"type":"generatedImage","id":"i:image","path":"/o.png","name":"o.png","mimeType":""})"},
      {{AgentEvent::Visual{"v", "/p", "T"}}, R"({"type":"visual","id":"v","path":"/p","title":"T"})"},
      {{AgentEvent::ReasoningDelta{"r"}}, R"({"type":"reasoningDelta","text":"r"})"},
      {{AgentEvent::AssistantMessageCompleted{"m"}}, R"({"type":"assistantMessageCompleted","assistantMessageId":"m"})"},
      {{AgentEvent::ToolCall{"c", {ToolCall::EditFile{"a.txt", std::nullopt, "new"}}}},
       R"({"type":"toolCall","id":"c","call":{"kind":"editFile","path":"a.txt","new_string":"new"}})"},
      {{AgentEvent::ToolCall{"c", {ToolCall::Mcp{"s", "t", std::nullopt}}}},
       R"({"type":"toolCall","id":"c","call":{"kind":"mcp","server":"s","tool":"t"}})"},
      {{AgentEvent::ToolCall{"c", {ToolCall::Unknown{"Agent", testing::parse_json(R"({"b":[1,2.5,null],"a":true})")}}}},
       R"({"type":"toolCall","id":"c","call":{"kind":"unknown","name":"Agent","input":{"b":[1,2.5,null],"a":true}}})"},
      {{AgentEvent::ToolCall{"acp-plan",
                             {ToolCall::Todo{{{"a", true, std::nullopt}, {"b", false, proto::TodoStatus::InProgress}}}}}},
       R"({"type":"toolCall","id":"acp-plan","call":{"kind":"todo","items":[{"text":"a","done":true,"status":null},)"
       R"({"text":"b","done":false,"status":"inProgress"}]}})"},
      {{AgentEvent::ToolResult{"c", true, std::nullopt, std::nullopt, {}, std::nullopt}},
       R"({"type":"toolResult","id":"c","isError":true})"},
      {{AgentEvent::ToolResult{"c", false, "out", proto::ToolDiff{"p", std::nullopt, "n"}, {"a.png"}, -1}},
       R"({"type":"toolResult","id":"c","isError":false,"output":"out","diff":{"path":"p","newText":"n"},)"
       R"("previewPaths":["a.png"],"exitCode":-1})"},
      {{AgentEvent::ToolReviewed{"c", {proto::ToolReviewStatus::TimedOut, std::nullopt, "slow"}}},
       R"({"type":"toolReviewed","id":"c","review":{"status":"timed-out","reason":"slow"}})"},
      {{AgentEvent::ContextUsage{12, std::nullopt}}, R"({"type":"contextUsage","tokens":12,"window":null})"},
      {{AgentEvent::PlanUsage{{{"5h", 0.1f, ts}, {"week", std::numeric_limits<float>::infinity(), std::nullopt}},
                              std::nullopt}},
       R"({"type":"planUsage","windows":[{"label":"5h","usedFraction":0.1,"resetsAt":"2023-11-14T22:13:20.250Z"},)"
       R"({"label":"week","usedFraction":null,"resetsAt":null}]})"},
      {{AgentEvent::Usage{std::numeric_limits<std::uint64_t>::max(), 0}},
       R"({"type":"usage","inputTokens":18446744073709551615,"outputTokens":0})"},
      {{AgentEvent::AvailableCommands{{{"review", "Review", std::nullopt}, {"init", "", "path"}}}},
       R"({"type":"availableCommands","commands":[{"name":"review","description":"Review"},)"
       R"({"name":"init","description":"","inputHint":"path"}]})"},
      {{AgentEvent::Error{"e"}}, R"({"type":"error","message":"e"})"},
      {{AgentEvent::InputRequested{"r", {proto::UserInputQuestion{"q", "H", "Q?", {"Yes", "No"}, false, std::nullopt, false}}}},
       R"({"type":"inputRequested","requestId":"r","questions":[{"id":"q","header":"H","question":"Q?",)"
       R"("options":["Yes","No"],"multiSelect":false,"multiline":false}]})"},
      {{AgentEvent::InputResolved{"r", std::nullopt}}, R"({"type":"inputResolved","requestId":"r"})"},
      {{AgentEvent::InputResolved{"r", std::vector<proto::UserInputAnswer>{}}},
       R"({"type":"inputResolved","requestId":"r","answers":[]})"},
      {{AgentEvent::Steered{}}, R"({"type":"steered","assistantMessageId":null,"nextAssistantMessageId":null})"},
      {{AgentEvent::Done{}}, R"({"type":"done","status":"completed","result":null,"error":null,"sessionId":null})"},
      {{AgentEvent::Done{proto::DoneStatus::Errored, std::nullopt, "x", "t"}},
       R"({"type":"done","status":"errored","result":null,"error":"x","sessionId":"t"})"},
      {{AgentEvent::UserMessage{"u"}}, R"({"type":"userMessage","text":"u"})"},
  };
  // A mismatch does not stop the loop. The rows carry no label, but the "type" in the printed
  // strings shows which one failed.
  for (const auto& [event, want] : kCases) EXPECT_EQ(written(event), want);
}

// A subagent event holds a complete event, which may itself be a subagent event, so the writer has
// to recurse. Here "outer" holds "spawn", which holds the tool call "p".
TEST(EventJson, SubagentEventsNestTheWholeInnerEvent) {
  AgentEvent todo{AgentEvent::ToolCall{"p", {ToolCall::Todo{{{"a", false, std::nullopt}}}}}};
  AgentEvent inner{AgentEvent::Subagent{"spawn", proto::Boxed<AgentEvent>(todo)}};
  AgentEvent outer{AgentEvent::Subagent{"outer", proto::Boxed<AgentEvent>(inner)}};
  EXPECT_EQ(written(outer),
            R"({"type":"subagent","parentToolUseId":"outer","event":{"type":"subagent","parentToolUseId":"spawn",)"
            R"("event":{"type":"toolCall","id":"p","call":{"kind":"todo","items":[{"text":"a","done":false,"status":null}]}}}})");

  // What is written reads back as the same event.
  auto back = AgentEvent::read_json(written(outer));
  // Must stop the test on failure, because the next line dereferences the result.
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, outer);

  // Existing content has to survive, and no separator is put before the event. A caller that
  // collects several events in one string must add its own line breaks.
  std::string out = "prefix";
  write_event_json(AgentEvent{AgentEvent::Error{"e"}}, out);
  EXPECT_EQ(out, R"(prefix{"type":"error","message":"e"})");
}

}  // namespace
}  // namespace tavik::harness::codex
