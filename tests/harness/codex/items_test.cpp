/*
 * Feeds items, as JSON, through item_events and compares the resulting events as text, one per
 * line. Tables cover tool calls, file changes, images and agent items, with a flag telling a
 * started item from a completed one. Further tests look at helpers that read the same items:
 * finding the thread a spawn created, pulling the text out of a user message, and dropping agent
 * calls that were already announced. The filter is the one part with memory, a set of ids that its
 * caller keeps between batches.
 */
#include "harness/codex/items.hpp"

#include <gtest/gtest.h>

#include "event_text.hpp"

namespace tavik::harness::codex {
namespace {

using testing::events_text;
using testing::parse_json;

// One row of the item_events tables. An empty `want` means that the item yields no events, and the
// last event line has no line break after it.
struct Case {
  bool completed;
  std::string_view item;
  std::string_view want;  // one event's JSON per line
};

// Each item must be valid JSON, since the parse result is dereferenced unchecked. A mismatch
// prints the phase and the item, and the remaining rows still run.
void check(std::span<const Case> cases) {
  for (const auto& [completed, item, want] : cases)
    EXPECT_EQ(events_text(item_events(completed, *parse_json(item))), want)
        << (completed ? "completed " : "started ") << item;
}

TEST(CodexItemEvents, ToolItems) {
  const Case kCases[] = {
      {false, R"({"type":"error","id":"e","message":"bad"})", R"({"type":"error","message":"bad"})"},
      {true, R"({"type":"error","id":"e","message":"bad"})", R"({"type":"error","message":"bad"})"},
      {true, R"({"type":"error","id":"e","message":7})", R"({"type":"error","message":""})"},
      {true, R"({"type":"todoList","id":"td","items":[{"text":"a","completed":true},{"text":"b","done":true},{"text":"c","completed":"yes","done":true}]})",
       R"({"type":"toolCall","id":"td","call":{"kind":"todo","items":[{"text":"a","done":true},{"text":"b","done":true},{"text":"c","done":false}]}})"
       "\n"
       R"({"type":"toolResult","id":"td","isError":false})"},
      {false, R"({"type":"image_view","id":"iv","path":"/w/a.png"})",
       R"({"type":"toolCall","id":"iv","call":{"kind":"readFile","path":"/w/a.png"}})"},
      {true, R"({"type":"webSearch","id":"ws","query":"boost asio"})",
       R"({"type":"toolCall","id":"ws","call":{"kind":"webSearch","query":"boost asio"}})"
       "\n"
       R"({"type":"toolResult","id":"ws","isError":false})"},
      {false, R"({"type":"mcpToolCall","id":"m1","server":"peers","tool":"echo","arguments":{"text":"hi"},"status":"inProgress"})",
       R"({"type":"toolCall","id":"m1","call":{"kind":"mcp","server":"peers","tool":"echo","input":{"text":"hi"}}})"},
      {false, R"({"type":"mcp_tool_call","id":"m2","server":"peers","tool":"echo","arguments":null})",
       R"({"type":"toolCall","id":"m2","call":{"kind":"mcp","server":"peers","tool":"echo"}})"},
      {true, R"({"type":"mcpToolCall","id":"m1","server":"peers","tool":"echo","status":"failed","result":{"content":[]}})",
       R"({"type":"toolResult","id":"m1","isError":true})"},
      {false, R"({"type":"commandExecution","id":"call_1","command":"/bin/bash -lc 'ls'","processId":null,"source":"agent","status":"inProgress"})",
       R"({"type":"toolCall","id":"call_1","call":{"kind":"exec","command":"/bin/bash -lc 'ls'"}})"},
      {true, R"({"type":"commandExecution","id":"call_1","command":"ls","processId":"20093","status":"completed","aggregatedOutput":"a\nb\n","exitCode":0,"durationMs":12})",
       R"({"type":"toolResult","id":"call_1","isError":false,"output":"a\nb\n","exitCode":0})"},
      {true, R"({"type":"command_execution","id":"c2","status":"completed","aggregated_output":"","exit_code":2})",
       R"({"type":"toolResult","id":"c2","isError":true,"exitCode":2})"},
      {true, R"({"type":"commandExecution","id":"c3","status":"failed","exitCode":-1})",
       R"({"type":"toolResult","id":"c3","isError":true,"exitCode":-1})"},
      // Exit codes beyond 32 bits or written as floats are absent.
      {true, R"({"type":"commandExecution","id":"c4","status":"completed","exitCode":4294967296})",
       R"({"type":"toolResult","id":"c4","isError":false})"},
      {true, R"({"type":"commandExecution","id":"c5","status":"completed","exitCode":1.0})",
       R"({"type":"toolResult","id":"c5","isError":false})"},
      // The first spelling counts even with the wrong type.
      {true, R"({"type":"commandExecution","id":"c6","status":"completed","exitCode":"1","exit_code":1})",
       R"({"type":"toolResult","id":"c6","isError":false})"},
      {true, R"({"type":"agentMessage","id":"msg","text":"hello"})", ""},
      {true, R"({"type":"reasoning","id":"r"})", ""},
      {true, R"({"type":7,"id":"x"})", ""},
      {true, R"({"id":"x"})", ""},
  };
  check(kCases);
}

// The number of changes decides the call. Exactly one change gives its path and a kind: "add"
// becomes writeFile, "delete" becomes applyPatch, and everything else here, from "update" to an
// unknown "rename" or an empty object, becomes editFile. No change, several changes or a value
// that is not a list give applyPatch without a path.
TEST(CodexItemEvents, FileChanges) {
  // The completed rows repeat the call before the result, so the second row shows a path and a
  // result together. A "declined" status makes the result an error, even though no change could be
  // read from "none".
  const Case kCases[] = {
      {false, R"({"type":"fileChange","id":"p","status":"inProgress","changes":[{"path":"a.txt","kind":"update"},{"path":"b.txt","kind":"add"}]})",
       R"({"type":"toolCall","id":"p","call":{"kind":"applyPatch"}})"},
      {true, R"({"type":"fileChange","id":"p","status":"completed","changes":[{"path":"gone.txt","kind":"delete"}]})",
       R"({"type":"toolCall","id":"p","call":{"kind":"applyPatch","path":"gone.txt"}})"
       "\n"
       R"({"type":"toolResult","id":"p","isError":false})"},
      {false, R"({"type":"file_change","id":"p","changes":[{"path":"new.txt","kind":"add"}]})",
       R"({"type":"toolCall","id":"p","call":{"kind":"writeFile","path":"new.txt"}})"},
      // A kind given as an object names itself in `type`.
      {false, R"({"type":"fileChange","id":"p","changes":[{"path":"new.txt","kind":{"type":"add"}}]})",
       R"({"type":"toolCall","id":"p","call":{"kind":"writeFile","path":"new.txt"}})"},
      {false, R"({"type":"fileChange","id":"p","changes":[{"path":"m.txt","kind":{"type":"update","move_path":null}}]})",
       R"({"type":"toolCall","id":"p","call":{"kind":"editFile","path":"m.txt"}})"},
      {false, R"({"type":"fileChange","id":"p","changes":[{"path":"m.txt","kind":{}}]})",
       R"({"type":"toolCall","id":"p","call":{"kind":"editFile","path":"m.txt"}})"},
      {false, R"({"type":"fileChange","id":"p","changes":[{"path":"m.txt","kind":"rename"}]})",
       R"({"type":"toolCall","id":"p","call":{"kind":"editFile","path":"m.txt"}})"},
      {false, R"({"type":"fileChange","id":"p","changes":[]})", R"({"type":"toolCall","id":"p","call":{"kind":"applyPatch"}})"},
      {true, R"({"type":"fileChange","id":"p","status":"declined","changes":"none"})",
       R"({"type":"toolCall","id":"p","call":{"kind":"applyPatch"}})"
       "\n"
       R"({"type":"toolResult","id":"p","isError":true})"},
  };
  check(kCases);
}

// A completed image item gives three events: the call, its result, and then either the image or an
// error that says why there is none. The image gets an id of its own, made from the item's id, so
// "ig" becomes "ig:image".
TEST(CodexItemEvents, ImageGeneration) {
  // A saved path alone is not enough. The usage limit and "cancelled" rows both have /o.png and
  // still end in an error, so failure and status are weighed before the path. The usage limit has
  // its own message, and other failures share a general one. A path of blanks counts as no file
  // and turns a "completed" status into an error result.
  const Case kCases[] = {
      {false, R"({"type":"imageGeneration","id":"ig","status":"inProgress"})",
       R"({"type":"toolCall","id":"ig","call":{"kind":"unknown","name":"Generate image"}})"},
      {true, R"({"type":"imageGeneration","id":"ig","status":"completed","failure":null,"savedPath":"/out/cat.png"})",
       R"({"type":"toolCall","id":"ig","call":{"kind":"unknown","name":"Generate image"}})"
       "\n"
       R"({"type":"toolResult","id":"ig","isError":false})"
       "\n"
       R"({"type":"generatedImage","id":"ig:image","path":"/out/cat.png","name":"cat.png","mimeType":""})"},
      {true, R"({"type":"imageGeneration","id":"ig","status":"completed","failure":null,"savedPath":"  "})",
       R"({"type":"toolCall","id":"ig","call":{"kind":"unknown","name":"Generate image"}})"
       "\n"
       R"({"type":"toolResult","id":"ig","isError":true})"
       "\n"
       R"({"type":"error","message":"Image generation completed without a saved file"})"},
      {true, R"({"type":"image_generation","id":"ig","status":"completed","failure":{"type":"usageLimitExceeded"},"saved_path":"/o.png"})",
       R"({"type":"toolCall","id":"ig","call":{"kind":"unknown","name":"Generate image"}})"
       "\n"
       R"({"type":"toolResult","id":"ig","isError":true})"
       "\n"
       R"({"type":"error","message":"Image generation usage limit exceeded"})"},
      {true, R"({"type":"imageGeneration","id":"ig","status":"cancelled","savedPath":"/o.png"})",
       R"({"type":"toolCall","id":"ig","call":{"kind":"unknown","name":"Generate image"}})"
       "\n"
       R"({"type":"toolResult","id":"ig","isError":true})"
       "\n"
       R"({"type":"error","message":"Image generation failed"})"},
  };
  check(kCases);

  // The name is the path's last component; without one it is generated.png.
  struct NameCase {
    std::string_view path;
    std::string_view name;
  };
  // A trailing slash or "/." is skipped before the last component is taken, so /out/img.png/.
  // gives img.png. A path that is only "/" or ends in ".." has no usable name.
  constexpr NameCase kNames[] = {
      {"/out/cat.png", "cat.png"}, {"/out/dir/", "dir"}, {"cat.png", "cat.png"}, {"/", "generated.png"},
      {"/out/..", "generated.png"}, {"/out/img.png/.", "img.png"},
  };
  for (auto [path, name] : kNames) {
    // The path is pasted into the JSON without escaping, so the names in the table must not
    // contain quotes or backslashes.
    std::string item = R"({"type":"imageGeneration","id":"ig","status":"completed","savedPath":")" + std::string(path) + "\"}";
    auto events = item_events(true, *parse_json(item));
    // Stops here if the image event is missing, because the third event is indexed next.
    ASSERT_EQ(events.size(), 3u) << path;
    const auto* image = std::get_if<proto::AgentEvent::GeneratedImage>(&events[2].value);
    ASSERT_NE(image, nullptr) << path;
    EXPECT_EQ(image->name, name) << path;
    // Only the name is derived; the path is passed on exactly as the item gave it, trailing slash
    // included.
    EXPECT_EQ(image->path, path);
  }
}

// Agent items become calls of the unknown kind, with a readable name and the whole item as input,
// so no detail of the original is lost.
TEST(CodexItemEvents, AgentItems) {
  // For an activity item, the name adds the last component of agentPath, so /root/explorer/ gives
  // "Agent: explorer"; without a path it is just "Agent". The kinds "started" and "spawned"
  // announce an agent, while "finished" yields nothing. A control call with a tool that has no
  // title keeps the tool's name, as in "Agent control: listAgents". The status "errored" marks the
  // result as an error, as "failed" does for other items.
  const Case kCases[] = {
      {false, R"({"type":"subAgentActivity","id":"a1","kind":"started","agentPath":"/root/explorer/","agentThreadId":"c1"})",
       R"({"type":"toolCall","id":"a1","call":{"kind":"unknown","name":"Agent: explorer","input":{"type":"subAgentActivity","id":"a1","kind":"started","agentPath":"/root/explorer/","agentThreadId":"c1"}}})"},
      {false, R"({"type":"sub_agent_activity","id":"a1","kind":"spawned"})",
       R"({"type":"toolCall","id":"a1","call":{"kind":"unknown","name":"Agent","input":{"type":"sub_agent_activity","id":"a1","kind":"spawned"}}})"},
      {false, R"({"type":"subAgentActivity","id":"a1","kind":"finished","agentPath":"/root/x"})", ""},
      {false, R"({"type":"collabAgentToolCall","id":"s","tool":"spawnAgent","status":"inProgress"})",
       R"({"type":"toolCall","id":"s","call":{"kind":"unknown","name":"Agent","input":{"type":"collabAgentToolCall","id":"s","tool":"spawnAgent","status":"inProgress"}}})"},
      {false, R"({"type":"collab_agent_tool_call","id":"w","tool":"wait"})",
       R"({"type":"toolCall","id":"w","call":{"kind":"unknown","name":"Wait for agents","input":{"type":"collab_agent_tool_call","id":"w","tool":"wait"}}})"},
      {true, R"({"type":"collabAgentToolCall","id":"l","tool":"listAgents","status":"errored"})",
       R"({"type":"toolCall","id":"l","call":{"kind":"unknown","name":"Agent control: listAgents","input":{"type":"collabAgentToolCall","id":"l","tool":"listAgents","status":"errored"}}})"
       "\n"
       R"({"type":"toolResult","id":"l","isError":true})"},
  };
  check(kCases);

  struct TitleCase {
    std::string_view tool;
    std::string_view title;
  };
  // Both spellings of a tool lead to the same title. The spawn title has to be "Agent", because
  // filter_item_events recognises announcements by that name.
  constexpr TitleCase kTitles[] = {{"send_input", "Send agent message"}, {"sendInput", "Send agent message"},
                                   {"closeAgent", "Close agent"},        {"resume_agent", "Resume agent"},
                                   {"spawn_agent", "Agent"}};
  for (auto [tool, title] : kTitles) {
    auto events = item_events(false, *parse_json(R"({"type":"collabAgentToolCall","id":"x","tool":")" +
                                                 std::string(tool) + "\"}"));
    // Needed before indexing: a started control call must give its call and nothing else.
    ASSERT_EQ(events.size(), 1u);
    const auto& call = std::get<proto::AgentEvent::ToolCall>(events[0].value).call;
    // std::get throws if the call is of another kind, so this line checks the kind as well as the
    // title.
    EXPECT_EQ(std::get<proto::ToolCall::Unknown>(call.value).name, title) << tool;
  }
}

// A thread id is returned only when the spawn clearly made one child: the right tool, a status
// that is not "failed" or "errored", and exactly one receiver, which must be a string. A missing
// status is accepted.
TEST(CodexItemEvents, SpawnDetection) {
  struct SpawnCase {
    std::string_view item;
    std::optional<std::string_view> child;
  };
  // With two receivers there is no single child to name, so the answer is nullopt rather than the
  // first id. In the last row the camelCase key holds a string instead of a list; it still wins
  // over the valid snake_case key, so nothing is found.
  constexpr SpawnCase kCases[] = {
      {R"({"type":"collabAgentToolCall","tool":"spawnAgent","status":"completed","receiverThreadIds":["c1"]})", "c1"},
      {R"({"type":"collab_agent_tool_call","tool":"spawn_agent","receiver_thread_ids":["c1"]})", "c1"},
      {R"({"type":"collabAgentToolCall","tool":"spawnAgent","receiverThreadIds":["c1","c2"]})", std::nullopt},
      {R"({"type":"collabAgentToolCall","tool":"spawnAgent","status":"failed","receiverThreadIds":["c1"]})", std::nullopt},
      {R"({"type":"collabAgentToolCall","tool":"spawnAgent","status":"errored","receiverThreadIds":["c1"]})", std::nullopt},
      {R"({"type":"collabAgentToolCall","tool":"spawnAgent","receiverThreadIds":[1]})", std::nullopt},
      {R"({"type":"collabAgentToolCall","tool":"wait","receiverThreadIds":["c1"]})", std::nullopt},
      {R"({"type":"collabAgentToolCall","tool":"spawnAgent","receiverThreadIds":"c1","receiver_thread_ids":["c1"]})",
       std::nullopt},
  };
  for (auto [item, child] : kCases) EXPECT_EQ(spawned_thread_id(*parse_json(item)), child) << item;
  // This check looks at the kind of call and not at how it went, so a failed spawn still counts
  // here while spawned_thread_id gives nothing for it.
  EXPECT_TRUE(is_spawn_agent_call(*parse_json(R"({"type":"collabAgentToolCall","tool":"spawnAgent","status":"failed"})")));
}

// The text field wins when it holds more than blanks, and is returned with its outer spaces.
// Otherwise the text parts of the content list are used.
TEST(CodexItemEvents, UserMessageText) {
  struct TextCase {
    std::string_view item;
    std::optional<std::string_view> text;
  };
  // In the second row the image part is skipped and "one" and "two" are joined by an empty line.
  // If only blanks remain, or content is not a list, the result is nullopt instead of an empty
  // string.
  constexpr TextCase kCases[] = {
      {R"({"type":"userMessage","text":" hi "})", " hi "},
      {R"({"type":"userMessage","text":"  ","content":[{"type":"text","text":"one"},{"type":"image"},{"type":"text","text":"two"}]})",
       "one\n\ntwo"},
      {R"({"type":"userMessage","content":[{"type":"text","text":" "}]})", std::nullopt},
      {R"({"type":"userMessage","content":"text"})", std::nullopt},
  };
  for (auto [item, text] : kCases) EXPECT_EQ(user_message_text(*parse_json(item)), text) << item;
}

// An agent can be announced more than once under the same id, for instance when an item starts and
// again when it completes. The first announcement passes; a later one is dropped together with the
// result that comes with it. Other tools are never held back for repeating.
TEST(CodexItemEvents, FilterDropsRepeatedAgentAnnouncements) {
  using proto::AgentEvent;
  using proto::ToolCall;
  // Builds a call without input, since the id and the name are what these cases vary.
  const auto call = [](std::string id, std::string name) {
    return AgentEvent{AgentEvent::ToolCall{std::move(id), {ToolCall::Unknown{std::move(name), std::nullopt}}}};
  };
  const auto result = [](std::string id) {
    AgentEvent::ToolResult r;
    r.id = std::move(id);
    return AgentEvent{std::move(r)};
  };
  // Carried through all four filter calls below, so each case uses ids of its own; reusing "s" for
  // a later agent would make its first call look like a repeat.
  AgentToolIds ids;
  auto first = filter_item_events({call("s", "Agent"), result("s"), call("x", "Read"), result("x")}, ids);
  // Nothing is known yet, so the batch passes whole, and "s" is remembered as an agent.
  EXPECT_EQ(first.size(), 4u);
  // The name changed from "Agent" to "Agent: explorer", but the id decides, so both events for "s"
  // go. The pair for "x" has been seen before as well and stays, because "Read" is not an agent
  // name.
  auto again = filter_item_events({call("s", "Agent: explorer"), result("s"), call("x", "Read"), result("x")}, ids);
  // Compared as text, which also shows that the remaining events keep their order.
  EXPECT_EQ(testing::events_text(again), testing::events_text({call("x", "Read"), result("x")}));
  // "Agent: " alone is an agent name; "Agents" is not.
  auto names = filter_item_events({call("a", "Agent: "), call("a", "Agent: "), call("b", "Agents"), call("b", "Agents")}, ids);
  // Four calls go in and one is dropped: the second "a". Both "b" calls stay, as a name must be
  // exactly "Agent" or begin with "Agent: ". Repeats within a single batch are caught too.
  EXPECT_EQ(names.size(), 3u);
  // An MCP tool named like an agent counts as one too.
  auto mcp = filter_item_events(
      {AgentEvent{AgentEvent::ToolCall{"m", {ToolCall::Mcp{"srv", "Agent", std::nullopt}}}},
       AgentEvent{AgentEvent::ToolCall{"m", {ToolCall::Mcp{"srv", "Agent", std::nullopt}}}}},
      ids);
  // The MCP tool's own name is what matched here; its server is "srv".
  EXPECT_EQ(mcp.size(), 1u);
}

}  // namespace
}  // namespace tavik::harness::codex
