/*
 * Feeds JSON items of the thread "parent" and notifications of other threads into a Subagents
 * object and compares the returned events as text. The state under test is the binding from a
 * child thread to the id of the call that spawned it. Until a binding exists, a child's events are
 * held and counted by pending_bytes; the spawn item then releases them, and later events come back
 * at once, wrapped with that id. Further cases cover repeated announcements, the limit on held
 * bytes, and bindings rebuilt from a saved thread.
 */
#include "harness/codex/subagents.hpp"

#include <gtest/gtest.h>

#include "event_text.hpp"
#include "support/log_capture.hpp"

namespace tavik::harness::codex {
namespace {

using testing::events_text;
using testing::parse_json;

// Names exactly one receiver, so it can bind "child". Tests feed it more than once to check that a
// repeat yields no further events.
constexpr std::string_view kSpawn =
    R"({"type":"collabAgentToolCall","id":"spawn1","tool":"spawnAgent","status":"completed","receiverThreadIds":["child"]})";
// Only a prefix: it stops where the input begins, so the check does not depend on how the input is
// written.
constexpr std::string_view kSpawnCall =
    R"({"type":"toolCall","id":"spawn1","call":{"kind":"unknown","name":"Agent","input":)";

// The parse result is dereferenced unchecked, so the text must be valid JSON.
std::vector<proto::AgentEvent> item(Subagents& s, bool completed, std::string_view text) {
  return s.parent_item(completed, *parse_json(text));
}
std::vector<proto::AgentEvent> note(Subagents& s, std::string_view thread, std::string_view method,
                                    std::string_view params) {
  return s.notification(thread, method, *parse_json(params));
}

TEST(Subagents, HoldsAnUnboundChildUntilItsSpawnCallArrives) {
  Subagents s("parent");
  // An empty return means held here, not lost: pending_bytes goes above zero and both events
  // reappear after the spawn item.
  EXPECT_TRUE(note(s, "child", "item/agentMessage/delta", R"({"itemId":"m","delta":"hi"})").empty());
  EXPECT_TRUE(note(s, "child", "item/started", R"({"item":{"type":"commandExecution","id":"c","command":"ls"}})").empty());
  EXPECT_GT(s.pending_bytes(), 0u);

  const auto events = item(s, true, kSpawn);
  // Two events for the spawn itself, its call and its result, then the two held ones in the order
  // they arrived. The call has to come first, as the wrapped events refer to its id.
  ASSERT_EQ(events.size(), 4u) << events_text(events);
  EXPECT_TRUE(json::to_text(events[0]).starts_with(kSpawnCall));
  EXPECT_EQ(json::to_text(events[1]), R"({"type":"toolResult","id":"spawn1","isError":false})");
  EXPECT_EQ(json::to_text(events[2]),
            R"({"type":"subagent","parentToolUseId":"spawn1","event":{"type":"textDelta","text":"hi"}})");
  EXPECT_EQ(json::to_text(events[3]),
            R"({"type":"subagent","parentToolUseId":"spawn1","event":{"type":"toolCall","id":"c","call":{"kind":"exec","command":"ls"}}})");
  EXPECT_EQ(s.pending_bytes(), 0u);

  // Bound: later notifications come at once, wrapped.
  EXPECT_EQ(events_text(note(s, "child", "turn/completed", R"({"turn":{"id":"T","status":"completed"}})")),
            R"({"type":"subagent","parentToolUseId":"spawn1","event":{"type":"done","status":"completed","result":null,"error":null,"sessionId":"child"}})");
  // The spawn call's later report is a repeat of an announced agent call.
  EXPECT_TRUE(item(s, true, kSpawn).empty());
}

TEST(Subagents, ActivityOfABoundChildTakesTheSpawnCallsId) {
  Subagents s("parent");
  // Passing completed as false gives the call alone, although the text says "completed"; the
  // result is still owed.
  const auto started = item(s, false, kSpawn);
  EXPECT_EQ(started.size(), 1u);
  // The activity announcing the same child carries the spawn call's id, so
  // its agent call is a repeat and only its result is new.
  const auto activity = item(
      s, true,
      R"({"type":"subAgentActivity","id":"act9","kind":"started","agentPath":"/root/worker","agentThreadId":"child"})");
  EXPECT_EQ(events_text(activity), R"({"type":"toolResult","id":"spawn1","isError":false})");
  EXPECT_TRUE(item(s, true, kSpawn).empty());
}

TEST(Subagents, ItemsThatBindNothing) {
  Subagents s("parent");
  // The first two paths name no agent below the root, the third has a kind other than "started",
  // and the last names the parent as its own child. One Subagents object takes them all, so none
  // may leave state that makes a later one yield events.
  const std::string_view kNone[] = {
      R"({"type":"subAgentActivity","id":"a","kind":"started","agentPath":"/root","agentThreadId":"c"})",
      R"({"type":"subAgentActivity","id":"a","kind":"started","agentPath":"/","agentThreadId":"c"})",
      R"({"type":"subAgentActivity","id":"a","kind":"completed","agentPath":"/root/x","agentThreadId":"c"})",
      R"({"type":"collabAgentToolCall","id":"s","tool":"spawnAgent","status":"completed","receiverThreadIds":["parent"]})",
  };
  for (std::string_view i : kNone) EXPECT_TRUE(item(s, true, i).empty()) << i;

  // A failed spawn or one naming two children yields its events but binds nothing.
  EXPECT_EQ(item(s, true, R"({"type":"collabAgentToolCall","id":"f","tool":"spawnAgent","status":"failed","receiverThreadIds":["c"]})").size(), 2u);
  EXPECT_EQ(item(s, true, R"({"type":"collabAgentToolCall","id":"two","tool":"spawnAgent","receiverThreadIds":["c","d"]})").size(), 2u);
  // A bound "c" would return a wrapped event at once, so an empty return shows that neither spawn
  // above bound it.
  EXPECT_TRUE(note(s, "c", "item/agentMessage/delta", R"({"delta":"x"})").empty());

  // Notifications of the parent's own thread or of no thread are dropped.
  EXPECT_TRUE(note(s, "parent", "item/agentMessage/delta", R"({"delta":"x"})").empty());
  EXPECT_TRUE(note(s, "", "item/agentMessage/delta", R"({"delta":"x"})").empty());

  // Ordinary items pass through unchanged.
  EXPECT_EQ(events_text(item(s, false, R"({"type":"webSearch","id":"w","query":"q"})")),
            R"({"type":"toolCall","id":"w","call":{"kind":"webSearch","query":"q"}})");
}

TEST(Subagents, BacklogIsBoundedAcrossChildren) {
  tavik::testing::LogCapture logs;
  Subagents s("parent");
  // A text delta of n bytes is written as {"type":"textDelta","text":"..."}: 30 + n bytes.
  const auto delta = [](std::size_t n) { return R"({"delta":")" + std::string(n, 'x') + "\"}"; };
  // Four bytes short of the limit, so that even the smallest delta used below, 31 bytes, cannot
  // fit.
  constexpr std::uint64_t kFill = Subagents::kBacklogLimit - 4;
  const std::size_t big = 1'000'000;
  std::uint64_t held = 0;
  int child = 0;
  while (held + 30 + big < kFill) {
    // Taking c0, c1 and c2 in turn shows that the limit applies to their sum, not to each child.
    note(s, "c" + std::to_string(child++ % 3), "item/agentMessage/delta", delta(big));
    held += 30 + big;
  }
  // Fills the rest exactly: the text is 30 bytes shorter than the gap, as the wrapping adds those
  // 30. The gap must be at least 30 bytes, since the subtraction is unsigned.
  note(s, "c0", "item/agentMessage/delta", delta(kFill - held - 30));
  ASSERT_EQ(s.pending_bytes(), kFill);

  note(s, "c1", "item/agentMessage/delta", delta(1));  // 31 bytes: no room
  note(s, "c2", "item/agentMessage/delta", delta(1));
  EXPECT_EQ(s.pending_bytes(), kFill);
  const auto warnings = logs.with_message("Codex unbound child backlog full; dropping excess events");
  // Two events of two different children were dropped, yet the warning is logged once.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].target, "tavik_harness::codex::subagents");

  // Binding c0 flushes its backlog and makes room again.
  const auto flushed = item(s, true,
      R"({"type":"collabAgentToolCall","id":"s0","tool":"spawnAgent","status":"completed","receiverThreadIds":["c0"]})");
  EXPECT_GT(flushed.size(), 2u);
  EXPECT_LT(s.pending_bytes(), kFill);
  const std::uint64_t before = s.pending_bytes();
  // c1 had an event refused while the backlog was full; now the same event is taken and counted.
  note(s, "c1", "item/agentMessage/delta", delta(1));
  EXPECT_EQ(s.pending_bytes(), before + 31);
}

TEST(Subagents, RestoreRebuildsBindingsAndAnnouncedCalls) {
  Subagents s("parent");
  // The saved history mixes an item that spawns nothing, a turn that is a string and a turn whose
  // items are not a list. None of them may stop the spawn item from being read.
  s.restore(*parse_json(std::string(R"({"id":"parent","turns":[{"id":"T","items":[{"type":"userMessage","id":"u"},)") +
                        std::string(kSpawn) + R"(]},"junk",{"items":"none"}]})"));
  EXPECT_EQ(events_text(note(s, "child", "item/agentMessage/delta", R"({"itemId":"m","delta":"resumed"})")),
            R"({"type":"subagent","parentToolUseId":"spawn1","event":{"type":"textDelta","text":"resumed"}})");
  EXPECT_TRUE(item(s, true, kSpawn).empty());

  Subagents empty("parent");
  empty.restore(*parse_json("null"));
  EXPECT_TRUE(note(empty, "child", "item/agentMessage/delta", R"({"delta":"x"})").empty());
}

}  // namespace
}  // namespace tavik::harness::codex
