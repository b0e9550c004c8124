#include "harness/codex/normalize.hpp"

#include <gtest/gtest.h>

#include "event_text.hpp"

namespace tavik::harness::codex {
namespace {

using proto::AgentEvent;
using testing::events_text;
using testing::parse_json;

std::string one_event(const std::optional<AgentEvent>& e) { return e ? json::to_text(*e) : ""; }

TEST(CodexNotifications, ThreadAndRouting) {
  EXPECT_EQ(notification_thread_id("thread/started", *parse_json(R"({"thread":{"id":"a"},"threadId":"b"})")), "a");
  EXPECT_EQ(notification_thread_id("thread/started", *parse_json(R"({"threadId":"b"})")), std::nullopt);
  EXPECT_EQ(notification_thread_id("turn/started", *parse_json(R"({"threadId":"b","thread_id":"c"})")), "b");
  EXPECT_EQ(notification_thread_id("turn/started", *parse_json(R"({"thread_id":"c"})")), "c");
  EXPECT_EQ(notification_thread_id("turn/started", *parse_json(R"({"threadId":7,"thread_id":"c"})")), std::nullopt);
  EXPECT_EQ(notification_thread_id("turn/started", *parse_json(R"({"threadId":""})")), "");

  EXPECT_EQ(route_child_notification("item/agentMessage/delta"), ChildRoute::Child);
  EXPECT_EQ(route_child_notification("turn/aborted"), ChildRoute::Child);
  EXPECT_EQ(route_child_notification("thread/tokenUsage/updated"), ChildRoute::Ignore);
  EXPECT_EQ(route_child_notification("item/commandExecution/outputDelta"), ChildRoute::Ignore);
  EXPECT_EQ(route_child_notification("account/rateLimits/updated"), ChildRoute::Parent);
  EXPECT_EQ(route_child_notification("serverRequest/resolved"), ChildRoute::Parent);

  EXPECT_EQ(item_id(*parse_json(R"({"itemId":"i","item_id":"j"})")), "i");
  EXPECT_EQ(item_id(*parse_json(R"({"itemId":null,"item_id":"j"})")), "");
  EXPECT_EQ(turn_id(*parse_json(R"({"turn":{"id":"T","status":"inProgress"}})")), "T");
  EXPECT_EQ(turn_id(*parse_json(R"({"turnId":"T"})")), "");
  EXPECT_EQ(delta_text(*parse_json(R"({"delta":"","textDelta":"x"})")), std::nullopt);
  EXPECT_EQ(delta_text(*parse_json(R"({"textDelta":"x"})")), "x");
}

TEST(CodexNotifications, TokenUsage) {
  struct Case {
    std::string_view params;
    std::string_view context;
    std::string_view usage;
  };
  constexpr Case kCases[] = {
      {R"({"threadId":"t","turnId":"T","tokenUsage":{"total":{"totalTokens":9000},"last":{"totalTokens":1200,"inputTokens":1000,"cachedInputTokens":0,"outputTokens":200,"reasoningOutputTokens":0},"modelContextWindow":258400}})",
       R"({"type":"contextUsage","tokens":1200,"window":258400})", R"({"type":"usage","inputTokens":1000,"outputTokens":200})"},
      {R"({"tokenUsage":{"modelContextWindow":0}})", "", ""},
      {R"({"tokenUsage":{"last":{"totalTokens":5}}})", R"({"type":"contextUsage","tokens":5,"window":null})",
       R"({"type":"usage","inputTokens":0,"outputTokens":0})"},
      {R"({"token_usage":{"last":{"input_tokens":3,"output_tokens":4},"model_context_window":100}})",
       R"({"type":"contextUsage","tokens":7,"window":100})", R"({"type":"usage","inputTokens":3,"outputTokens":4})"},
      {R"({"tokenUsage":{"last":{"inputTokens":18446744073709551615,"outputTokens":2}}})",
       R"({"type":"contextUsage","tokens":18446744073709551615,"window":null})",
       R"({"type":"usage","inputTokens":18446744073709551615,"outputTokens":2})"},
      {R"({"tokenUsage":{"last":"x","modelContextWindow":50}})", R"({"type":"contextUsage","tokens":null,"window":50})",
       R"({"type":"usage","inputTokens":0,"outputTokens":0})"},
      {R"({"tokenUsage":{"last":{"totalTokens":-1,"inputTokens":2.5},"modelContextWindow":1.0}})", "",
       R"({"type":"usage","inputTokens":0,"outputTokens":0})"},
      {R"({"tokenUsage":"x","token_usage":{"last":{"totalTokens":1}}})", "", ""},
  };
  for (auto [params, context, usage] : kCases) {
    const json::Value p = parse_json(params);
    EXPECT_EQ(one_event(context_usage_event(*p)), context) << params;
    EXPECT_EQ(one_event(usage_event(*p)), usage) << params;
  }
}

TEST(CodexNotifications, RateLimitsMergeIntoTheSnapshot) {
  RateLimitSnapshot snapshot;
  merge_rate_limits(snapshot, *parse_json(R"({"rateLimits":"x"})"));
  EXPECT_FALSE(snapshot);
  merge_rate_limits(snapshot, *parse_json(
      R"({"rateLimits":{"limitId":"codex","primary":{"usedPercent":10,"resetsAt":5},"secondary":null}})"));
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(json::to_text(**snapshot), R"({"limitId":"codex","primary":{"usedPercent":10,"resetsAt":5}})");
  merge_rate_limits(snapshot, *parse_json(
      R"({"rateLimits":{"secondary":{"usedPercent":100,"resetsAt":9},"primary":null,"limitId":"other"}})"));
  EXPECT_EQ(json::to_text(**snapshot),
            R"({"limitId":"other","primary":{"usedPercent":10,"resetsAt":5},"secondary":{"usedPercent":100,"resetsAt":9}})");

  RateLimitSnapshot odd = parse_json("[1]");
  merge_rate_limits(odd, *parse_json(R"({"rateLimits":{"primary":{}}})"));
  EXPECT_EQ(json::to_text(**odd), "[1]");
}

TEST(CodexNotifications, AutomaticReview) {
  struct Case {
    std::string_view params;
    std::string_view want;
  };
  constexpr Case kCases[] = {
      {R"({"targetItemId":"call_1","review":{"status":"inProgress"}})",
       R"({"type":"toolReviewed","id":"call_1","review":{"status":"reviewing"}})"},
      {R"({"target_item_id":"c","review":{"status":"denied","riskLevel":"high","rationale":"deletes home"}})",
       R"({"type":"toolReviewed","id":"c","review":{"status":"denied","risk":"high","reason":"deletes home"}})"},
      {R"({"targetItemId":"c","review":{"status":"approved","risk_level":"   ","rationale":" ok "}})",
       R"({"type":"toolReviewed","id":"c","review":{"status":"approved","reason":" ok "}})"},
      {R"({"targetItemId":"c","review":{"status":"timed_out"}})",
       R"({"type":"toolReviewed","id":"c","review":{"status":"timed-out"}})"},
      {R"({"targetItemId":"c","review":{"status":"pending"}})", ""},
      {R"({"targetItemId":"","review":{"status":"approved"}})", ""},
      {R"({"targetItemId":"c","review":"approved"})", ""},
  };
  for (auto [params, want] : kCases) EXPECT_EQ(one_event(auto_review_event(*parse_json(params))), want) << params;
}

TEST(CodexNotifications, PlanUpdates) {
  EXPECT_EQ(events_text(plan_update_events(*parse_json(
                R"({"plan":[{"step":"read","status":"completed"},{"step":"edit","status":"in-progress"},)"
                R"({"step":"test","status":"pending"},{"status":"done"}]})"))),
            R"({"type":"toolCall","id":"acp-plan","call":{"kind":"todo","items":[{"text":"read","done":true},)"
            R"({"text":"edit","done":false,"status":"inProgress"},{"text":"test","done":false},{"text":"","done":true}]}})"
            "\n"
            R"({"type":"toolResult","id":"acp-plan","isError":false})");
  EXPECT_TRUE(plan_update_events(*parse_json(R"({"plan":null})")).empty());
}

TEST(CodexNotifications, AgentMessageCompletion) {
  const json::Value item = parse_json(R"({"type":"agentMessage","id":"msg_1","text":"whole"})");
  EXPECT_EQ(events_text(completed_agent_message_events(*item, false)),
            R"({"type":"textDelta","text":"whole"})"
            "\n"
            R"({"type":"textDelta","text":"\n\n"})");
  EXPECT_EQ(events_text(completed_agent_message_events(*item, true)), R"({"type":"textDelta","text":"\n\n"})");
  EXPECT_EQ(events_text(completed_agent_message_events(*parse_json(R"({"type":"agentMessage","text":""})"), false)),
            R"({"type":"textDelta","text":"\n\n"})");
}

// What a startup notification says of its server, as
// "name/thread/state/error/duration"; empty when it says nothing usable.
TEST(CodexNotifications, McpServerStartup) {
  struct Case {
    std::string_view params;
    std::string_view want;
  };
  constexpr Case kCases[] = {
      {R"({"threadId":"t","name":"tavik","status":"starting","durationMs":null,"error":null})", "tavik/t/0/-/-"},
      {R"({"threadId":"t","name":"tavik","status":"ready","durationMs":2176,"error":null})", "tavik/t/1/-/2176"},
      {R"({"threadId":null,"name":"x","status":"failed","error":"handshake failed","durationMs":30001})",
       "x/-/2/handshake failed/30001"},
      {R"({"thread_id":"u","name":"x","status":"cancelled"})", "x/u/3/-/-"},
      {R"({"threadId":"t","name":"x","status":"connected"})", ""},
      {R"({"threadId":"t","status":"ready"})", ""},
      {R"({"name":7,"status":"ready"})", ""},
  };
  for (const auto& c : kCases) {
    const auto params = parse_json(c.params);
    auto status = mcp_startup_status(*params);
    std::string got;
    if (status)
      got = std::string(status->name) + "/" + std::string(status->thread_id.value_or("-")) + "/" +
            std::to_string(static_cast<int>(status->state)) + "/" + std::string(status->error.value_or("-")) + "/" +
            (status->duration_ms ? std::to_string(*status->duration_ms) : "-");
    EXPECT_EQ(got, c.want) << c.params;
  }
}

TEST(RecentIds, KeepsTheNewest256) {
  RecentIds ids;
  EXPECT_TRUE(ids.remember(""));
  EXPECT_TRUE(ids.remember(""));
  for (int i = 0; i < 256; ++i) EXPECT_TRUE(ids.remember(std::to_string(i)));
  EXPECT_FALSE(ids.remember("0"));
  EXPECT_TRUE(ids.remember("new"));  // drops "0"
  EXPECT_FALSE(ids.contains("0"));
  EXPECT_TRUE(ids.remember("0"));
  EXPECT_TRUE(ids.contains("255"));
}

// The reasoning text a stream emits for a sequence of notifications.
std::string reasoning(ReasoningStream& stream, std::initializer_list<std::pair<std::string_view, std::string_view>> in) {
  std::string out;
  for (auto [method, params] : in)
    for (const AgentEvent& e : stream.map(method, *parse_json(params)))
      out += std::get<AgentEvent::ReasoningDelta>(e.value).text + "|";
  return out;
}

TEST(ReasoningStream, SeparatesSectionsWithOneBlankLine) {
  constexpr std::string_view kSummary = "item/reasoning/summaryTextDelta";
  constexpr std::string_view kRaw = "item/reasoning/textDelta";
  constexpr std::string_view kPart = "item/reasoning/summaryPartAdded";
  {
    ReasoningStream s;
    EXPECT_EQ(reasoning(s, {{kSummary, R"({"itemId":"r","delta":"a","summaryIndex":0})"},
                            {kSummary, R"({"itemId":"r","delta":"b","summaryIndex":0})"},
                            {kSummary, R"({"itemId":"r","delta":"c","summaryIndex":1})"}}),
              "a|b|\n\n|c|");
  }
  {
    ReasoningStream s;  // the texts bring their own newlines
    EXPECT_EQ(reasoning(s, {{kSummary, R"({"itemId":"r","delta":"a\n","summaryIndex":0})"},
                            {kSummary, R"({"itemId":"r","delta":"\nb","summaryIndex":1})"},
                            {kSummary, R"({"itemId":"r","delta":"c\n\n","summaryIndex":2})"},
                            {kSummary, R"({"itemId":"r","delta":"d","summaryIndex":3})"},
                            {kSummary, R"({"itemId":"r","delta":"e\n","summaryIndex":4})"},
                            {kSummary, R"({"itemId":"r","delta":"d","summaryIndex":5})"}}),
              "a\n|\nb|\n\n|c\n\n|d|\n\n|e\n|\n|d|");
  }
  {
    ReasoningStream s;  // a delta without index follows the part announced for its item
    EXPECT_EQ(reasoning(s, {{kPart, R"({"itemId":"r","summaryIndex":2})"},
                            {kSummary, R"({"itemId":"r","delta":"a","summaryIndex":2})"},
                            {kSummary, R"({"itemId":"r","delta":"b"})"},
                            {kSummary, R"({"itemId":"other","delta":"c"})"}}),
              "a|b|\n\n|c|");
  }
  {
    ReasoningStream s;  // raw text and summaries are different sections, as are items
    EXPECT_EQ(reasoning(s, {{kRaw, R"({"itemId":"r","delta":"x","contentIndex":0})"},
                            {kSummary, R"({"itemId":"r","delta":"y","summaryIndex":0})"},
                            {kSummary, R"({"itemId":"r2","delta":"z","summaryIndex":0})"},
                            {kSummary, R"({"itemId":"r2","delta":""})"},
                            {kSummary, R"({"itemId":"r2","delta":"\n\n","summaryIndex":0})"},
                            {kSummary, R"({"itemId":"r2","delta":"w","summaryIndex":1})"}}),
              "x|\n\n|y|\n\n|z|\n\n|w|");
  }
}

// A child thread's notifications, one (method, params) pair per step, and
// the events each step yields.
struct Step {
  std::string_view method;
  std::string_view params;
  std::string_view want;
};

void run_child(std::initializer_list<Step> steps) {
  ChildStream stream;
  int n = 0;
  for (const Step& step : steps) {
    EXPECT_EQ(events_text(stream.map("child", step.method, *parse_json(step.params))), step.want)
        << "step " << n << ": " << step.method << " " << step.params;
    ++n;
  }
}

TEST(ChildStream, StreamsATurnAndClosesItWithDone) {
  run_child({
      {"turn/started", R"({"threadId":"child","turn":{"id":"T1"}})", ""},
      {"item/started", R"({"item":{"type":"agentMessage","id":"m1","text":""}})", ""},
      {"item/agentMessage/delta", R"({"itemId":"m1","delta":"Hel"})", R"({"type":"textDelta","text":"Hel"})"},
      {"item/agentMessage/delta", R"({"itemId":"m1","delta":"lo"})", R"({"type":"textDelta","text":"lo"})"},
      {"item/completed", R"({"item":{"type":"agentMessage","id":"m1","text":"Hello"}})",
       R"({"type":"textDelta","text":"\n\n"})"},
      // A completed item is not completed twice, and its late deltas are dropped.
      {"item/completed", R"({"item":{"type":"agentMessage","id":"m1","text":"Hello"}})", ""},
      {"item/agentMessage/delta", R"({"itemId":"m1","delta":"late"})", ""},
      {"item/completed", R"({"item":{"type":"agentMessage","id":"m2","text":"Unstreamed"}})",
       R"({"type":"textDelta","text":"Unstreamed"})"
       "\n"
       R"({"type":"textDelta","text":"\n\n"})"},
      {"item/started", R"({"item":{"type":"commandExecution","id":"c1","command":"ls","processId":null}})",
       R"({"type":"toolCall","id":"c1","call":{"kind":"exec","command":"ls"}})"},
      {"item/reasoning/summaryTextDelta", R"({"itemId":"r","delta":"think"})", R"({"type":"reasoningDelta","text":"think"})"},
      {"error", R"({"error":{"message":"Reconnecting... 1/5"},"willRetry":true})", ""},
      {"thread/tokenUsage/updated", R"({"tokenUsage":{"last":{"totalTokens":1}}})", ""},
      {"turn/completed", R"({"turn":{"id":"T1","status":"completed","error":null}})",
       R"({"type":"done","status":"completed","result":null,"error":null,"sessionId":"child"})"},
      // Settled: everything but a user message or a new turn is dropped.
      {"item/agentMessage/delta", R"({"itemId":"m3","delta":"x"})", ""},
      {"item/started", R"({"item":{"type":"commandExecution","id":"c2","command":"ls"}})", ""},
      {"turn/completed", R"({"turn":{"id":"T9","status":"completed"}})", ""},
      {"turn/started", R"({"turn":{"id":"T1"}})", ""},
      {"turn/started", R"({"turn":{"id":"T2"}})", R"({"type":"steered","assistantMessageId":null,"nextAssistantMessageId":null})"},
      {"turn/started", R"({"turn":{"id":"T2"}})", ""},
      // Ended turns stay ended, even while another runs.
      {"turn/completed", R"({"turn":{"id":"T1","status":"completed"}})", ""},
      {"turn/completed", R"({"turn":{"id":"T2","status":"interrupted"}})",
       R"({"type":"done","status":"interrupted","result":null,"error":null,"sessionId":"child"})"},
      {"item/completed", R"({"item":{"type":"userMessage","id":"u1","content":[{"type":"text","text":"more"}]}})",
       R"({"type":"userMessage","text":"more"})"},
      {"thread/closed", R"({})", R"({"type":"done","status":"completed","result":null,"error":null,"sessionId":"child"})"},
  });
}

TEST(ChildStream, TurnErrorsAndNotices) {
  run_child({
      {"error", R"({"error":{"message":"quota"},"willRetry":false})", ""},
      {"turn/completed", R"({"turn":{"id":"A","status":"failed","error":null}})",
       R"({"type":"done","status":"errored","result":null,"error":"quota","sessionId":"child"})"},
      {"item/completed", R"({"item":{"type":"userMessage","id":"u","text":"again"}})", R"({"type":"userMessage","text":"again"})"},
      {"error", R"({"message":"warning only"})", ""},
      {"turn/completed", R"({"turn":{"id":"B","status":"completed"}})",
       R"({"type":"error","message":"warning only"})"
       "\n"
       R"({"type":"done","status":"completed","result":null,"error":null,"sessionId":"child"})"},
      {"turn/started", R"({"turn":{"id":"C"}})", R"({"type":"steered","assistantMessageId":null,"nextAssistantMessageId":null})"},
      {"turn/failed", R"({"turn":{"id":"C"}})", R"({"type":"done","status":"errored","result":null,"error":null,"sessionId":"child"})"},
      {"turn/started", R"({"turn":{"id":"D"}})", R"({"type":"steered","assistantMessageId":null,"nextAssistantMessageId":null})"},
      {"error", R"({"message":"first"})", ""},
      {"turn/aborted", R"({"turn":{"id":"D","error":{"message":"stopped hard"}}})",
       R"({"type":"done","status":"errored","result":null,"error":"stopped hard","sessionId":"child"})"},
      {"turn/started", R"({"turn":{}})", R"({"type":"steered","assistantMessageId":null,"nextAssistantMessageId":null})"},
      {"turn/aborted", R"({})", R"({"type":"done","status":"interrupted","result":null,"error":null,"sessionId":"child"})"},
      {"turn/started", R"({})", R"({"type":"steered","assistantMessageId":null,"nextAssistantMessageId":null})"},
      // With an empty turn id every end of a running turn ends it.
      {"turn/completed", R"({"turn":{"status":"completed"}})",
       R"({"type":"done","status":"completed","result":null,"error":null,"sessionId":"child"})"},
  });
}

}  // namespace
}  // namespace tavik::harness::codex
