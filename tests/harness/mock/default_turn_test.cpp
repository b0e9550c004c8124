/*
 * Pins down the events of the mock harness's default turn, first as plain data and then as
 * streamed by a running harness. A turn is built from a script and a DefaultTurnSettings: the
 * script's opening part, repeated if asked, then the chosen sections in a fixed order, then the
 * script's Done. The settings can come from environment variables, and the last test checks that a
 * harness run under them yields exactly what default_turn_events returns for the same settings.
 * Many checks fix text lengths in bytes, so a change of wording in a section shows up here.
 */
#include "harness/mock/default_turn.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness/mock/events.hpp"
#include "harness/mock/mock_harness.hpp"
#include "harness/mock/mock_test_support.hpp"

namespace tavik::harness::mock {
namespace {

using namespace test;
using namespace std::chrono_literals;

// Seven events of opening part and a Done. Later tests rely on this split when they count or copy
// the first seven.
const std::vector<std::string> kScriptKinds = {"text", "text",   "call", "result",
                                               "call", "result", "text", "done"};

TEST(MockDefaultTurn, ScriptHasItsEightEvents) {
  auto script = default_script();
  EXPECT_EQ(kinds(script), kScriptKinds);
  EXPECT_EQ(text_of(script[0]), "## Streaming pipeline\n\nEvery turn flows through the same path:\n\n");
  // Sizes are bytes of UTF-8, so a character outside ASCII counts more than once.
  EXPECT_EQ(text_of(script[1]).size(), 228u);
  EXPECT_EQ(text_of(script[6]).size(), 265u);
  EXPECT_TRUE(text_of(script[6]).ends_with(
      "Synced to every device through the session room. *Mock harness reporting in.*"));
  auto& first = std::get<AgentEvent::ToolCall>(script[2].value);
  EXPECT_EQ(first.id, "mock-tool-1");
  EXPECT_EQ(std::get<proto::ToolCall::Exec>(first.call.value).command.size(), 22u);
  auto& second = std::get<AgentEvent::ToolCall>(script[4].value);
  EXPECT_EQ(std::get<proto::ToolCall::Exec>(second.call.value).command,
            "git log -5 --oneline --decorate && git merge-base HEAD origin/main");
  EXPECT_EQ(script[5], tool_result("mock-tool-2"));
  EXPECT_EQ(script[7], done());
}

TEST(MockDefaultTurn, SectionsHaveTheirShape) {
  EXPECT_EQ(kinds(thinking_section()), (std::vector<std::string>{"reasoning", "call", "result"}));
  EXPECT_EQ(text_of(thinking_section()[0]).size(), 601u);
  auto code = code_toolset_section();
  EXPECT_EQ(std::get<proto::ToolCall::Exec>(std::get<AgentEvent::ToolCall>(code[0].value).call.value)
                .command.size(),
            66u);
  EXPECT_EQ(text_of(code_check_section()[0]).size(), 576u);
  EXPECT_EQ(text_of(table_check_section()[0]).size(), 362u);
  EXPECT_EQ(text_of(mend_check_section()[0]).size(), 582u);
  EXPECT_EQ(text_of(error_section()[0]), "Claude usage limit reached — try again after the limit resets.");
  // The text has 62 characters, but the dash takes three bytes, which makes 64.
  EXPECT_EQ(text_of(error_section()[0]).size(), 64u);

  auto sub = subagent_section();
  ASSERT_EQ(sub.size(), 31u);
  EXPECT_EQ(text_of(sub[0]).size(), 70u);
  EXPECT_EQ(text_of(sub[29]).size(), 74u);
  // Top-level results of each subagent's call, placed as the two stories
  // need them: the first before that subagent's first Done, the second while
  // it still works.
  EXPECT_EQ(sub[9], tool_result("mock-sub-1"));
  // The "S:" prefix marks an event wrapped as a subagent's own; the tool results at 9 and 16 are
  // top-level ones.
  EXPECT_EQ(kind(sub[10]), "S:done");
  EXPECT_EQ(sub[16], tool_result("mock-sub-2"));
  EXPECT_EQ(kind(sub[17]), "S:result");
  // A user message comes straight after the first Done and another Done follows at 13, so a
  // subagent's Done does not mean that no more subagent events will come.
  EXPECT_EQ(kind(sub[11]), "S:user");
  EXPECT_EQ(kind(sub[13]), "S:done");
  auto& call = std::get<AgentEvent::ToolCall>(sub[1].value);
  auto& unknown = std::get<proto::ToolCall::Unknown>(call.call.value);
  EXPECT_EQ(unknown.name, "Agent: Audit the fold path");
  ASSERT_TRUE(unknown.input);
  ASSERT_EQ(unknown.input->root().members().size(), 2u);
  EXPECT_EQ(unknown.input->root().members()[0].key.as_string(), "description");
  for (std::size_t i : {15u, 21u}) {
    // A subagent event holds a whole AgentEvent behind a pointer, so the command is reached by
    // unwrapping twice: first the Subagent, then the ToolCall inside it.
    auto& inner = std::get<AgentEvent::Subagent>(sub[i].value);
    auto& exec =
        std::get<proto::ToolCall::Exec>(std::get<AgentEvent::ToolCall>(inner.event->value).call.value);
    EXPECT_EQ(exec.command.size(), 52u) << exec.command;
  }
}

TEST(MockDefaultTurn, TodoPassesAdvance) {
  auto todo = todo_section();
  // One opening text and nine passes of three events: 1 + 3 * 9 = 28. The call of pass p is at 1 +
  // 3p and its text at 3 + 3p, so the last pass uses 25 to 27.
  ASSERT_EQ(todo.size(), 28u);
  EXPECT_EQ(text_of(todo[0]).size(), 49u);
  for (std::size_t pass = 0; pass <= 8; ++pass) {
    auto& call = std::get<AgentEvent::ToolCall>(todo[1 + 3 * pass].value);
    auto& items = std::get<proto::ToolCall::Todo>(call.call.value).items;
    ASSERT_EQ(items.size(), 8u);
    for (std::size_t k = 0; k < 8; ++k) {
      // Items are finished in order, one per pass. In pass 3, items 0 to 2 are done and item 3 is
      // in progress; in pass 8 all eight are done and none is in progress. Finished and waiting
      // items alike carry no status.
      EXPECT_EQ(items[k].done, k < pass) << pass << "/" << k;
      EXPECT_EQ(items[k].status == proto::TodoStatus::InProgress, k == pass) << pass << "/" << k;
      if (k != pass) { EXPECT_EQ(items[k].status, std::nullopt); }
    }
    EXPECT_EQ(text_of(todo[3 + 3 * pass]), "Update " + std::to_string(pass + 1) + " written.\n\n");
  }
}

TEST(MockDefaultTurn, BuildsFromItsSettings) {
  auto script = default_script();
  struct Case {
    const char* name;
    DefaultTurnSettings settings;
    std::size_t size;
  };
  DefaultTurnSettings all;
  all.thinking = all.code = all.subagent = all.todo = all.table = all.mend = all.error = true;
  DefaultTurnSettings thrice;
  thrice.repeat = 3;
  DefaultTurnSettings code;
  code.code = true;
  // The Done is counted once however often the opening part repeats: 3 * 7 + 1 = 22. The code
  // setting adds a call, a result and a text, 8 + 3 = 11. All sections together give 7 + 3 + 2 +
  // 31 + 28 + 4 + 1 = 76, where the 4 are the single events of the three checks and the error.
  const Case cases[] = {
      {"plain", {}, 8}, {"repeat 3", thrice, 22}, {"all sections", all, 76}, {"code", code, 11}};
  for (const auto& c : cases) {
    auto turn = default_turn_events(script, c.settings);
    EXPECT_EQ(turn.size(), c.size) << c.name;
    EXPECT_EQ(turn.back(), done()) << c.name;
  }

  auto repeated = default_turn_events(script, thrice);
  for (std::size_t r = 0; r < 3; ++r)
    for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(repeated[7 * r + i], script[i]);

  // The code toolset follows the opening part and the code check comes next.
  auto coded = default_turn_events(script, code);
  EXPECT_EQ(kinds(coded), (std::vector<std::string>{"text", "text", "call", "result", "call", "result",
                                                    "text", "call", "result", "text", "done"}));
  EXPECT_EQ(coded[9], code_check_section()[0]);

  // All sections in their fixed order.
  auto full = default_turn_events(script, all);
  // Leaves out the script's Done, which has to come after the sections and is added back at the
  // end.
  std::vector<AgentEvent> want(script.begin(), script.begin() + 7);
  // The order of this list is the order under test, so a new section must be put at the place
  // where the builder emits it.
  for (auto section : {thinking_section, code_toolset_section, subagent_section, todo_section,
                       code_check_section, table_check_section, mend_check_section, error_section})
    for (auto& e : section()) want.push_back(e);
  want.push_back(done());
  EXPECT_EQ(full, want);

  // A script without a Done is all opening part.
  std::vector<AgentEvent> open_ended = {text_delta("a"), text_delta("b")};
  DefaultTurnSettings twice_with_error;
  twice_with_error.repeat = 2;
  twice_with_error.error = true;
  // Two events twice and the error make five. No Done is added, since the script had none to move
  // to the end.
  EXPECT_EQ(kinds(default_turn_events(open_ended, twice_with_error)),
            (std::vector<std::string>{"text", "text", "text", "text", "error"}));
}

TEST(MockDefaultTurn, PiecesSplitTextAndReasoningOnly) {
  auto script = default_script();
  DefaultTurnSettings s;
  s.piece_chars = 5;
  s.thinking = s.subagent = true;
  auto turn = default_turn_events(script, s);
  // 64 characters: 12 pieces of 5 and one of 4.
  for (std::size_t i = 0; i < 13; ++i) EXPECT_EQ(kind(turn[i]), "text");
  EXPECT_EQ(text_of(turn[12]).size(), 4u);
  std::string joined;
  for (std::size_t i = 0; i < 13; ++i) joined += text_of(turn[i]);
  EXPECT_EQ(joined, text_of(script[0]));
  std::size_t reasoning = 0;
  for (const auto& e : turn) {
    if (kind(e) == "reasoning") {
      ++reasoning;
      // Pieces are counted in characters and a UTF-8 character has at most four bytes, so five
      // characters fit in 20 bytes.
      EXPECT_LE(text_of(e).size(), 5u * 4);
    }
  }
  // The reasoning text has 601 bytes, which as pure ASCII would make 121 pieces. Longer characters
  // lower that number, so the bound leaves room.
  EXPECT_GT(reasoning, 100u);
  // Subagent text deltas stay whole.
  bool whole = false;
  // Looks for one known text as a single event. Split like the other texts, its 74 characters
  // would have become 15 pieces.
  for (const auto& e : turn)
    whole =
        whole || text_of(e) == "every window under 120ms.\n\nSteer landed between commits; the cadence held.";
  EXPECT_TRUE(whole);
  // The first piece is two characters but four bytes; a cut by bytes would have broken the dash
  // apart.
  EXPECT_EQ(split_chars("a—b", 2), (std::vector<std::string>{"a—", "b"}));
  EXPECT_TRUE(split_chars("", 3).empty());
}

TEST(MockDefaultTurn, ReadsItsSettingsFromTheEnvironment) {
  {
    MockEnv env;
    auto s = DefaultTurnSettings::from_env();
    EXPECT_EQ(s.repeat, 1u);
    // The two optionals are tested for being set, not for their value, so even a delay of zero
    // would fail here.
    EXPECT_FALSE(s.piece_chars || s.subagent_delay || s.thinking || s.code || s.error);
    EXPECT_EQ(s.step, 0ms);
  }
  // Zero means something different for each setting: the repeat count is raised to 1, the piece
  // size counts as unset, and the subagent delay stays set to 0 ms. A flag is on for a value such
  // as "x", and a number may have a leading plus sign.
  MockEnv env({{"TAVIK_MOCK_REPEAT", "0"},
               {"TAVIK_MOCK_CHARS", "0"},
               {"TAVIK_MOCK_SUBAGENT_DELAY_MS", "0"},
               {"TAVIK_MOCK_TODO", "x"},
               {"TAVIK_MOCK_DELAY_MS", "+7"}});
  auto s = DefaultTurnSettings::from_env();
  EXPECT_EQ(s.repeat, 1u);
  EXPECT_EQ(s.piece_chars, std::nullopt);
  EXPECT_EQ(s.subagent_delay, 0ms);
  EXPECT_TRUE(s.todo);
  EXPECT_EQ(s.step, 7ms);
}

// Through the harness: the events arrive in order, paced or not.
TEST(MockDefaultTurn, StreamsThroughTheHarness) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    // Left empty where the number of events depends on how the texts split; the comparison with
    // the built turn still covers that case.
    std::optional<std::size_t> size;
  };
  const std::vector<Case> cases = {
      {{}, 8},
      {{{"TAVIK_MOCK_REPEAT", "3"}}, 22},
      {{{"TAVIK_MOCK_SUBAGENT_DELAY_MS", "0"}, {"TAVIK_MOCK_SUBAGENT", "1"}}, 39},
      {{{"TAVIK_MOCK_DELAY_MS", "2"}, {"TAVIK_MOCK_SUBAGENT_DELAY_MS", "1"}, {"TAVIK_MOCK_SUBAGENT", "1"}},
       39},
      {{{"TAVIK_MOCK_CHARS", "16"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    MockEnv env;
    for (auto [name, value] : c.env) env.set(name, value);
    // Started once the case's variables are set: the harness reads its
    // environment whenever it starts a child.
    tavik::testing::Runtime rt;
    MockHarness h(default_script());
    Driver d;
    auto events = rt.run(h.run(request("hello"), d.context()));
    ASSERT_TRUE(events);
    // Drains with no stop and no closed steering, so in this mode the stream must end by itself
    // after the turn.
    auto got = rt.run(drain(*events));
    if (c.size) { EXPECT_EQ(got.size(), *c.size); }
    EXPECT_EQ(got.back(), done());
    // The expected turn is built from the environment while env is still in scope, so both sides
    // use the same settings. Full equality also shows that delays and splitting neither drop nor
    // reorder events.
    EXPECT_EQ(got, default_turn_events(h.script(), DefaultTurnSettings::from_env()));
  }
}

}  // namespace
}  // namespace tavik::harness::mock
