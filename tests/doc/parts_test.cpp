#include "doc/parts.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavik::doc {
namespace {

proto::AgentEvent event(std::string_view text) {
  auto e = proto::AgentEvent::read_json(text);
  EXPECT_TRUE(e) << text << ": " << (e ? "" : e.error().display());
  return e ? std::move(*e) : proto::AgentEvent{};
}

// The parts after folding the events in order, as JSON text.
std::string folded(std::vector<MessagePart> parts, const std::vector<proto::AgentEvent>& events) {
  for (const proto::AgentEvent& e : events) fold_event_into_parts(parts, e);
  return json::to_text(parts);
}

proto::AgentEvent exec_result(std::string id, std::string output) {
  proto::AgentEvent::ToolResult r;
  r.id = std::move(id);
  r.output = std::move(output);
  r.exit_code = 0;
  return {std::move(r)};
}

constexpr std::string_view kText = R"({"type":"textDelta","text":"a"})";
constexpr std::string_view kTextB = R"({"type":"textDelta","text":"b"})";
constexpr std::string_view kExecCall =
    R"({"type":"toolCall","id":"c1","call":{"kind":"exec","command":"ls"}})";
constexpr std::string_view kAgentCall =
    R"({"type":"toolCall","id":"a1","call":{"kind":"mcp","server":"s","tool":"Agent: explore"}})";
constexpr std::string_view kOtherCall =
    R"({"type":"toolCall","id":"a1","call":{"kind":"mcp","server":"s","tool":"Agents"}})";
constexpr std::string_view kQuestion =
    R"({"type":"inputRequested","requestId":"q1","questions":[{"id":"q","header":"H","question":"Q?","options":[]}]})";

TEST(FoldEventIntoParts, EventSequences) {
  struct Case {
    std::string_view name;
    std::vector<std::string_view> events;
    std::string_view want;
  };
  const Case cases[] = {
      {"texts join", {kText, kTextB}, R"([{"kind":"text","id":"t0","text":"ab"}])"},
      {"a tool call splits the text",
       {kText, kExecCall, kTextB},
       R"([{"kind":"text","id":"t0","text":"a"},{"kind":"tool","id":"c1","call":{"kind":"exec","command":"ls"},)"
       R"("isError":false,"resolved":false},{"kind":"text","id":"t2","text":"b"}])"},
      {"empty text after a tool",
       {kExecCall, R"({"type":"textDelta","text":""})"},
       R"([{"kind":"tool","id":"c1","call":{"kind":"exec","command":"ls"},"isError":false,"resolved":false},)"
       R"({"kind":"text","id":"t1","text":""}])"},
      {"empty reasoning", {R"({"type":"reasoningDelta","text":""})"}, "[]"},
      {"reasoning, then text",
       {R"({"type":"reasoningDelta","text":"hm"})", R"({"type":"reasoningDelta","text":"m"})", kText},
       R"([{"kind":"reasoning","id":"r0","text":"hmm"},{"kind":"text","id":"t1","text":"a"}])"},
      {"steered starts over",
       {kText, kExecCall, R"({"type":"steered"})", kTextB},
       R"([{"kind":"text","id":"t0","text":"b"}])"},
      {"session start starts over",
       {kText,
        R"({"type":"sessionStarted","harness":"codex","model":"m","cwd":"/","sessionId":"s","assistantMessageId":"x"})",
        kTextB},
       R"([{"kind":"text","id":"t0","text":"b"}])"},
      {"an image again replaces the first at its place",
       {R"({"type":"generatedImage","id":"i1","path":"/a.png","name":"a","mimeType":"image/png"})", kText,
        R"({"type":"generatedImage","id":"i1","path":"/b.png","name":"b","mimeType":"image/png"})"},
       R"([{"kind":"image","id":"i1","path":"/b.png","name":"b","mimeType":"image/png"},)"
       R"({"kind":"text","id":"t1","text":"a"}])"},
      {"a visual replaces an image of its id",
       {R"({"type":"generatedImage","id":"v1","path":"/a.png","name":"a","mimeType":"image/png"})",
        R"({"type":"visual","id":"v1","path":"/v.lua","title":"V"})"},
       R"([{"kind":"visual","id":"v1","path":"/v.lua","title":"V"}])"},
      {"an image never replaces a text or tool part",
       {kText, kExecCall,
        R"({"type":"generatedImage","id":"t0","path":"/a.png","name":"a","mimeType":"image/png"})",
        R"({"type":"visual","id":"c1","path":"/v.lua","title":"V"})"},
       R"([{"kind":"text","id":"t0","text":"a"},{"kind":"tool","id":"c1","call":{"kind":"exec","command":"ls"},)"
       R"("isError":false,"resolved":false},{"kind":"image","id":"t0","path":"/a.png","name":"a","mimeType":"image/png"},)"
       R"({"kind":"visual","id":"c1","path":"/v.lua","title":"V"}])"},
      {"a result for an unknown call",
       {kText, R"({"type":"toolResult","id":"zz","isError":true,"output":"x"})"},
       R"([{"kind":"text","id":"t0","text":"a"}])"},
      {"a repeated call replaces only the call",
       {kExecCall, R"({"type":"toolResult","id":"c1","isError":true,"output":"boom","exitCode":2})",
        R"({"type":"toolCall","id":"c1","call":{"kind":"exec","command":"ls -l"}})"},
       R"([{"kind":"tool","id":"c1","call":{"kind":"exec","command":"ls -l"},"isError":true,"resolved":true,)"
       R"("output":"boom","outputBytes":4,"exitCode":2}])"},
      {"output of a file read is not kept",
       {R"({"type":"toolCall","id":"c1","call":{"kind":"readFile","path":"a"}})",
        R"({"type":"toolResult","id":"c1","isError":false,"output":"content","exitCode":0})"},
       R"([{"kind":"tool","id":"c1","call":{"kind":"readFile","path":"a"},"isError":false,"resolved":true}])"},
      {"blank output",
       {kExecCall, R"({"type":"toolResult","id":"c1","isError":false,"output":" \n\t ","exitCode":0})"},
       R"([{"kind":"tool","id":"c1","call":{"kind":"exec","command":"ls"},"isError":false,"resolved":true,"exitCode":0}])"},
      {"a command that prints secrets",
       {R"({"type":"toolCall","id":"c1","call":{"kind":"exec","command":"printenv"}})",
        R"({"type":"toolResult","id":"c1","isError":false,"output":"TOKEN=abc\n","exitCode":0})"},
       R"([{"kind":"tool","id":"c1","call":{"kind":"exec","command":"printenv"},"isError":false,"resolved":true,)"
       R"j("output":"(output not kept: may contain secrets)","outputBytes":10,"exitCode":0}])j"},
      {"a diff becomes line counts",
       {kExecCall,
        R"({"type":"toolResult","id":"c1","isError":false,"diff":{"path":"f","newText":"a\nb\n"},"previewPaths":["p"]})"},
       R"([{"kind":"tool","id":"c1","call":{"kind":"exec","command":"ls"},"isError":false,"resolved":true,)"
       R"("diffStats":[{"path":"f","additions":2,"deletions":0}],"previewPaths":["p"]}])"},
      {"line counts go with the next result; preview paths stay unless replaced",
       {kExecCall,
        R"({"type":"toolResult","id":"c1","isError":false,"diff":{"path":"f","newText":"a\nb\n"},"previewPaths":["p"]})",
        R"({"type":"toolResult","id":"c1","isError":false,"previewPaths":[]})"},
       R"([{"kind":"tool","id":"c1","call":{"kind":"exec","command":"ls"},"isError":false,"resolved":true,)"
       R"("previewPaths":["p"]}])"},
      {"a review",
       {kExecCall, R"({"type":"toolReviewed","id":"c1","review":{"status":"denied","reason":"no"}})"},
       R"([{"kind":"tool","id":"c1","call":{"kind":"exec","command":"ls"},"isError":false,"resolved":false,)"
       R"("review":{"status":"denied","reason":"no"}}])"},
      {"a question asked twice",
       {kQuestion, kQuestion, R"({"type":"inputResolved","requestId":"q1"})"},
       R"([{"kind":"input","id":"in-q1","requestId":"q1","questions":[{"id":"q","header":"H","question":"Q?",)"
       R"("options":[],"multiSelect":false,"multiline":false}],"resolved":true}])"},
      {"answers replace the part's answers",
       {kQuestion,
        R"({"type":"inputResolved","requestId":"q1","answers":[{"questionId":"q","labels":["y"]}]})",
        R"({"type":"inputResolved","requestId":"q1"})"},
       R"([{"kind":"input","id":"in-q1","requestId":"q1","questions":[{"id":"q","header":"H","question":"Q?",)"
       R"("options":[],"multiSelect":false,"multiline":false}],"resolved":true,)"
       R"("answers":[{"questionId":"q","labels":["y"]}]}])"},
      {"a question whose id another part holds",
       {R"({"type":"visual","id":"in-q1","path":"/v","title":"V"})", kQuestion},
       R"([{"kind":"visual","id":"in-q1","path":"/v","title":"V"}])"},
      {"errors",
       {kText, R"({"type":"error","message":"bad"})", R"({"type":"done","status":"completed","result":"ok"})",
        R"({"type":"done","status":"errored","error":"worse"})"},
       R"([{"kind":"text","id":"t0","text":"a"},{"kind":"error","id":"e1","message":"bad"},)"
       R"({"kind":"error","id":"e2","message":"worse"}])"},
      {"events that change nothing",
       {kText, R"({"type":"assistantMessageCompleted","assistantMessageId":"m"})",
        R"({"type":"contextUsage","tokens":5,"window":10})",
        R"({"type":"usage","inputTokens":1,"outputTokens":2})", R"({"type":"userMessage","text":"hi"})",
        R"({"type":"availableCommands","commands":[]})"},
       R"([{"kind":"text","id":"t0","text":"a"}])"},
      {"a failed subagent stays failed until it runs again",
       {kAgentCall,
        R"({"type":"subagent","parentToolUseId":"a1","event":{"type":"done","status":"errored"}})",
        R"({"type":"subagent","parentToolUseId":"a1","event":{"type":"textDelta","text":"x"}})"},
       R"([{"kind":"tool","id":"a1","call":{"kind":"mcp","server":"s","tool":"Agent: explore"},"isError":false,)"
       R"("resolved":false,"subagentStatus":"failed"}])"},
      {"a subagent that hears from the person runs",
       {kAgentCall,
        R"({"type":"subagent","parentToolUseId":"a1","event":{"type":"done","status":"completed"}})",
        R"({"type":"subagent","parentToolUseId":"a1","event":{"type":"userMessage","text":"more"}})"},
       R"([{"kind":"tool","id":"a1","call":{"kind":"mcp","server":"s","tool":"Agent: explore"},"isError":false,)"
       R"("resolved":false,"subagentStatus":"running"}])"},
      {"a subagent's first event",
       {kAgentCall, R"({"type":"subagent","parentToolUseId":"a1","event":{"type":"textDelta","text":"x"}})"},
       R"([{"kind":"tool","id":"a1","call":{"kind":"mcp","server":"s","tool":"Agent: explore"},"isError":false,)"
       R"("resolved":false,"subagentStatus":"running"}])"},
      {"no subagent status on other tools",
       {kOtherCall,
        R"({"type":"subagent","parentToolUseId":"a1","event":{"type":"userMessage","text":"x"}})"},
       R"([{"kind":"tool","id":"a1","call":{"kind":"mcp","server":"s","tool":"Agents"},"isError":false,)"
       R"("resolved":false}])"},
  };
  for (const Case& c : cases) {
    std::vector<proto::AgentEvent> events;
    for (std::string_view e : c.events) events.push_back(event(e));
    EXPECT_EQ(folded({}, events), c.want) << c.name;
    // A turn's indexed parts fold to the same.
    TurnParts turn;
    for (const proto::AgentEvent& e : events) turn.fold(e);
    EXPECT_EQ(json::to_text(turn.held()), c.want) << c.name << " (a turn's parts)";
  }
}

TEST(FoldEventIntoParts, KeepsTheEndOfACommandsOutput) {
  std::string lines;
  for (int i = 1; i <= 25; ++i) lines += "line " + std::to_string(i) + "\n";
  std::vector<proto::AgentEvent> events = {event(kExecCall), exec_result("c1", lines)};
  std::string want_tail;
  for (int i = 16; i <= 25; ++i)
    want_tail += (i > 16 ? "\\n" : "") + std::string("line ") + std::to_string(i);
  EXPECT_EQ(
      folded({}, events),
      R"([{"kind":"tool","id":"c1","call":{"kind":"exec","command":"ls"},"isError":false,"resolved":true,)"
      R"("output":")" +
          want_tail + R"(","outputBytes":)" + std::to_string(lines.size()) +
          R"(,"exitCode":0,"outputTruncated":true,"outputLines":25}])");

  events = {event(kExecCall), exec_result("c1", "a\nb\nc\n")};
  EXPECT_EQ(
      folded({}, events),
      R"([{"kind":"tool","id":"c1","call":{"kind":"exec","command":"ls"},"isError":false,"resolved":true,)"
      R"("output":"a\nb\nc","outputBytes":6,"exitCode":0}])");
}

TEST(FoldEventIntoParts, AppendsToTheLastTextInPlace) {
  std::vector<MessagePart> parts;
  fold_event_into_parts(parts,
                        event(R"({"type":"textDelta","text":"a long enough opening to live on the heap"})"));
  std::get<MessagePart::Text>(parts.back().value).text.reserve(4096);
  const char* storage = std::get<MessagePart::Text>(parts.back().value).text.data();
  fold_event_into_parts(parts, event(kTextB));
  EXPECT_EQ(std::get<MessagePart::Text>(parts.back().value).text.data(), storage);
}

TEST(TurnParts, ChangesNameThePartsEventsTouched) {
  using Changes = std::vector<std::size_t>;
  TurnParts turn;
  turn.fold(event(kText));
  turn.fold(event(kTextB));
  turn.fold(event(kExecCall));
  turn.fold(event(kText));
  EXPECT_EQ(turn.take_changes(), (Changes{0, 1, 2}));
  EXPECT_FALSE(turn.has_changes());

  // A result reaches its call however far back it lies; a result for no
  // call and events that fold nothing change nothing.
  for (int i = 0; i < 50; ++i) {
    turn.fold(event(R"({"type":"toolCall","id":"k)" + std::to_string(i) + R"(","call":{"kind":"readFile","path":"a"}})"));
    turn.fold(event(kText));
  }
  (void)turn.take_changes();
  turn.fold(exec_result("c1", "done\n"));
  turn.fold(exec_result("zz", "nobody's\n"));
  turn.fold(event(R"({"type":"usage","inputTokens":1,"outputTokens":2})"));
  turn.fold(event(kTextB));
  EXPECT_EQ(turn.take_changes(), (Changes{1, turn.size() - 1}));
  ASSERT_NE(turn.tool("c1"), nullptr);
  EXPECT_TRUE(turn.tool("c1")->resolved);
  EXPECT_EQ(turn.tool("zz"), nullptr);

  // Only calls still open change when the turn resolves them.
  turn.resolve_tools();
  Changes open;
  for (std::size_t i = 0; i < 50; ++i) open.push_back(3 + 2 * i);
  EXPECT_EQ(turn.take_changes(), open);
  turn.resolve_tools();
  EXPECT_FALSE(turn.has_changes());

  // Changes not written go back; a new start forgets the parts and their
  // index.
  turn.fold(exec_result("k7", "again\n"));
  const Changes taken = turn.take_changes();
  turn.restore_changes(taken);
  EXPECT_EQ(turn.take_changes(), taken);
  turn.fold(event(R"({"type":"steered"})"));
  EXPECT_TRUE(turn.empty());
  EXPECT_EQ(turn.tool("c1"), nullptr);
  turn.fold(event(kText));
  EXPECT_EQ(turn.take_changes(), (Changes{0}));
}

// A turn's parts, written and let go after each stretch of events, against
// the same events folded into a plain list: every part a later event
// changes is still held, as are the parts still open, and what the turn
// holds stays small however long it runs.
TEST(TurnParts, LetsGoOfWrittenPartsNoLaterEventCanChange) {
  const auto call = [](std::string id) {
    return event(R"({"type":"toolCall","id":")" + id + R"(","call":{"kind":"exec","command":"ls"}})");
  };
  const auto todo = [](std::string item) {
    return event(R"({"type":"toolCall","id":"p","call":{"kind":"todo","items":[{"text":")" + item +
                 R"(","done":false}]}})");
  };
  const auto image = [](std::string path) {
    return event(R"({"type":"generatedImage","id":"i1","path":")" + path + R"(","name":"i","mimeType":"image/png"})");
  };
  std::vector<std::vector<proto::AgentEvent>> rounds;
  // Parts later events change: a call left open, a subagent's spawn, a to-do
  // list, an image and a question.
  rounds.push_back({event(kText), call("open"), event(kAgentCall), todo("one"), image("/a.png"), event(kQuestion)});
  for (int k = 0; k < 60; ++k) {
    std::vector<proto::AgentEvent> round = {event(kText), call("x" + std::to_string(k)),
                                            exec_result("x" + std::to_string(k), "out\n"), event(kTextB)};
    if (k == 40) {
      round.push_back(exec_result("open", "late\n"));
      round.push_back(event(R"({"type":"subagent","parentToolUseId":"a1","event":{"type":"done","status":"completed"}})"));
      round.push_back(todo("two"));
      round.push_back(image("/b.png"));
      round.push_back(event(R"({"type":"inputResolved","requestId":"q1"})"));
    }
    rounds.push_back(std::move(round));
  }

  std::vector<MessagePart> plain;
  TurnParts turn;
  std::size_t most_held = 0;
  for (const auto& round : rounds) {
    for (const proto::AgentEvent& e : round) {
      fold_event_into_parts(plain, e);
      turn.fold(e);
    }
    ASSERT_EQ(turn.size(), plain.size());
    for (std::size_t at : turn.take_changes()) {
      ASSERT_NE(turn.at(at), nullptr) << "a change to a part let go, at " << at;
      EXPECT_EQ(*turn.at(at), plain[at]) << at;
    }
    turn.release_written(turn.size());
    most_held = std::max(most_held, turn.held_count() + turn.held_tool_ids());
    for (std::size_t at = 0; at < plain.size(); ++at) {
      if (const MessagePart* held = turn.at(at)) {
        EXPECT_EQ(*held, plain[at]) << at;
      }
    }
  }
  EXPECT_LT(most_held, 20u);
  std::string texts;
  for (const MessagePart& part : plain)
    if (const auto* text = std::get_if<MessagePart::Text>(&part.value)) texts += (texts.empty() ? "" : "\n") + text->text;
  EXPECT_EQ(turn.folded_text(), texts);
  // A made-up id counts every part, let go or not.
  turn.fold(event(R"({"type":"error","message":"e"})"));
  EXPECT_EQ(turn.at(turn.size() - 1)->id(), "e" + std::to_string(plain.size()));

  // Nothing is let go while changes wait to be written; of long texts let go
  // the beginning is kept.
  TurnParts longer;
  const std::string big(3 * TurnParts::kReleasedTextKept, 'z');
  longer.fold(proto::AgentEvent{proto::AgentEvent::TextDelta{big}});
  longer.fold(call("c"));
  longer.release_written(longer.size());
  EXPECT_EQ(longer.held_count(), 2u);
  (void)longer.take_changes();
  longer.release_written(longer.size());
  EXPECT_EQ(longer.held_count(), 1u);
  EXPECT_EQ(longer.folded_text(), big.substr(0, TurnParts::kReleasedTextKept));
}

TEST(CommandOutputEnd, Ends) {
  struct Case {
    std::string name;
    std::string command;
    std::string output;
    std::uint64_t max_lines;
    std::uint64_t max_bytes;
    std::optional<CommandOutputEnd> want;
  };
  const std::string euro_line = [] {
    std::string s;
    for (int i = 0; i < 1700; ++i) s += "\u20ac";  // three bytes each
    return s;
  }();
  const std::string wide_lines =
      std::string(2000, 'x') + "\n" + std::string(600, 'y') + "\n" + std::string(300, 'z');
  const std::uint64_t kAll = std::numeric_limits<std::uint64_t>::max();
  const std::vector<Case> cases = {
      {"empty", "ls", "", 10, 1024, std::nullopt},
      {"white space", "ls", " \n \t\n", 10, 1024, std::nullopt},
      {"secrets", "cat .env", "A=1\nB=2", 10, 1024,
       CommandOutputEnd{"(output not kept: may contain secrets)", 7, 1, false}},
      {"short", "ls", "a\nb  \n\n", 10, 1024, CommandOutputEnd{"a\nb", 7, 2, false}},
      {"line limit", "ls", "1\n2\n3\n4", 2, 1024, CommandOutputEnd{"3\n4", 7, 4, true}},
      {"exactly the line limit", "ls", "1\n2\n3", 3, 1024, CommandOutputEnd{"1\n2\n3", 5, 3, false}},
      {"one long line, cut at a character boundary", "ls", euro_line, 10, 1024,
       CommandOutputEnd{euro_line.substr(euro_line.size() - 1023), euro_line.size(), 1, true}},
      {"byte limit moves to a line start", "ls", wide_lines, kAll, 1024,
       CommandOutputEnd{std::string(600, 'y') + "\n" + std::string(300, 'z'), wide_lines.size(), 3, true}},
      {"no line start inside the kept bytes", "ls", std::string(5000, 'q') + "\n", kAll, 1024,
       CommandOutputEnd{std::string(1024, 'q'), 5001, 1, true}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(command_output_end(c.command, c.output, c.max_lines, c.max_bytes), c.want) << c.name;
}

TEST(CommandOutputEnd, RedactsBeforeKeeping) {
  const std::string key =
      "-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEA\n-----END RSA PRIVATE KEY-----\nok";
  auto end = command_output_end("ls", key, 10, 1024);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->tail.find("MIIEowIBAAKCAQEA"), std::string::npos) << end->tail;
  EXPECT_EQ(end->bytes, key.size());
}

TEST(SanitizeToolCall, DropsBulkAndKeepsSubagentModels) {
  struct Case {
    std::string_view call;
    std::string_view want;
  };
  constexpr Case cases[] = {
      {R"({"kind":"writeFile","path":"a","content":"big"})", R"({"kind":"writeFile","path":"a"})"},
      {R"({"kind":"editFile","path":"a","old_string":"x","new_string":"y"})",
       R"({"kind":"editFile","path":"a"})"},
      {R"({"kind":"webFetch","url":"u","prompt":"p"})", R"({"kind":"webFetch","url":"u"})"},
      {R"({"kind":"exec","command":"ls"})", R"({"kind":"exec","command":"ls"})"},
      {R"({"kind":"search","pattern":"p","path":"d"})", R"({"kind":"search","pattern":"p","path":"d"})"},
      {R"({"kind":"mcp","server":"s","tool":"Agent","input":{"prompt":"long","subagent_type":" explorer ","model":"  m1 ","modelId":" "}})",
       R"({"kind":"mcp","server":"s","tool":"Agent","input":{"model":"m1","subagent_type":"explorer"}})"},
      {R"({"kind":"unknown","name":"Agent: plan","input":{"model_id":"m2","subagent_model":3}})",
       R"({"kind":"unknown","name":"Agent: plan","input":{"model_id":"m2"}})"},
      {R"({"kind":"mcp","server":"s","tool":"Agent","input":{"prompt":"long"}})",
       R"({"kind":"mcp","server":"s","tool":"Agent"})"},
      {R"({"kind":"mcp","server":"s","tool":"search","input":{"model":"m1"}})",
       R"({"kind":"mcp","server":"s","tool":"search"})"},
      {R"({"kind":"unknown","name":"Agent","input":["model"]})", R"({"kind":"unknown","name":"Agent"})"},
  };
  for (auto [call, want] : cases) {
    auto read = json::read_text<proto::ToolCall>(call);
    ASSERT_TRUE(read) << call;
    const proto::ToolCall before = *read;
    EXPECT_EQ(json::to_text(sanitize_tool_call(*read)), want) << call;
    EXPECT_EQ(*read, before);
  }
}

}  // namespace
}  // namespace tavik::doc
