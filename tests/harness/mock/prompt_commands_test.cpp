/*
 * Checks the commands a prompt can carry, first as parsed values, then as the lists of events they
 * make, and last as runs played by the harness. The functions that build the events also supply
 * the expected values for the harness runs, so their content is checked on its own and the runs
 * need only match it. The closing test holds back the reader to show that long streams are made no
 * faster than they are taken.
 */
#include "harness/mock/prompt_commands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "harness/mock/default_turn.hpp"
#include "harness/mock/events.hpp"
#include "harness/mock/mock_harness.hpp"
#include "harness/mock/mock_test_support.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace tavik::harness::mock {
namespace {

using namespace test;

// Counts are clamped, not refused: a long thread keeps to 1 through 20000 steps and a fan-out to 1
// through 200 scouts, with 1000 and 40 when the number is missing or unreadable. /stream
// multiplies its number by 320 after clamping it to 1 through 3600, so 2 gives 640, 0 gives 320,
// and no number gives 57600, which is 180 times 320.
TEST(MockPromptCommands, ParsesCommandsAndArguments) {
  struct Case {
    const char* prompt;
    std::optional<PromptCommand> want;
  };
  // The command word has to come first, apart from white space, and end there: /longthreadx is no
  // command. A no-break space separates the number for /longthread, while a tab after /error does
  // not make a command. /error needs some text, and /touch needs a name that does not lead out of
  // the folder; otherwise nothing is parsed.
  const Case cases[] = {
      {"/longthread", LongThread{1000}},
      {"  /longthread 0 ", LongThread{1}},
      {"/longthread 50000", LongThread{20000}},
      {"/longthread +12", LongThread{12}},
      {"/longthread lots", LongThread{1000}},
      {"/longthreadx", std::nullopt},
      {"/longthread\u00a07", LongThread{7}},
      {"/stream", StreamText{57600}},
      {"/stream 0", StreamText{320}},
      {"/stream 2", StreamText{640}},
      {"/stream 99999", StreamText{3600 * 320}},
      {"/error   out of cheese  ", FailTurn{"out of cheese"}},
      {"/error", std::nullopt},
      {"/error   ", std::nullopt},
      {"/error\tboom", std::nullopt},
      {"/fanout 3", FanOut{3}},
      {"/fanout 999", FanOut{200}},
      {"/fanout 0", FanOut{1}},
      {"\n /fanout \n", FanOut{40}},
      {"/fanout three", FanOut{40}},
      {"hello /stream", std::nullopt},
      {"/touch made.txt", TouchFile{"made.txt"}},
      {"/touch", std::nullopt},
      {"/touch ../up.txt", std::nullopt},
      {"/touch ..", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_prompt_command(c.prompt), c.want) << c.prompt;
}

TEST(MockPromptCommands, TouchMakesTheFileInTheRunsFolder) {
  tavik::testing::TempDir dir;
  auto events = touch_file_events(dir.path().string(), "made.txt");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(text_of(events[0]), "Touched made.txt.");
  EXPECT_EQ(events[1], done());
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "made.txt"));
  // The folder was never made, so the touch fails; the failure comes back as an errored end of
  // turn in the same two-event shape.
  auto failed = touch_file_events((dir.path() / "gone").string(), "made.txt");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[1], done(proto::DoneStatus::Errored));
}

TEST(MockPromptCommands, LongThreadSteps) {
  auto events = long_thread_events(5);
  // Each step gives a text, a tool call and its result, and a closing text and done follow: 3 * 5
  // + 2 = 17. Step k, counted from 0, therefore starts at index 3 * k.
  ASSERT_EQ(events.size(), 17u);
  EXPECT_EQ(text_of(events[0]), "Step 1 of 5. I read src/invoices.ts and noted what step 1 needs from it.");
  for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(text_of(events[3 * k]).find("```"), std::string::npos);
  const std::string fifth = text_of(events[12]);
  EXPECT_TRUE(
      fifth.starts_with("Step 5 of 5. I read src/invoices.ts and noted what step 5 needs from it.\n\n```"));
  EXPECT_NE(fifth.find("summarize(invoice: Invoice): InvoiceSummary"), std::string::npos);
  EXPECT_EQ(
      fifth.size(),
      std::string_view("Step 5 of 5. I read src/invoices.ts and noted what step 5 needs from it.").size() +
          155);
  auto& call = std::get<AgentEvent::ToolCall>(events[1].value);
  EXPECT_EQ(call.id, "toolu_long_0001");
  auto& read = std::get<proto::ToolCall::ReadFile>(call.call.value);
  EXPECT_TRUE(read.path.ends_with("arena/src/invoices.ts"));
  EXPECT_TRUE(read.path.starts_with("/"));
  EXPECT_EQ(events[2], tool_result("toolu_long_0001", "export function invoiceTotal() {}\n", false));
  EXPECT_EQ(text_of(events[15]), "All steps done. LONGTHREAD-END");
  EXPECT_EQ(events[16], done());
  EXPECT_EQ(long_thread_events(1000).size(), 3002u);
}

TEST(MockPromptCommands, StreamText) {
  const std::string small = stream_text(320);
  EXPECT_EQ(small.size(), 452u);
  EXPECT_TRUE(small.starts_with("Section 1. The invoice totals"));
  // 452 characters in pieces of 16 make 28 full pieces and one of 4, so 29; the harness run below
  // adds the done event and gets 30.
  EXPECT_EQ(split_chars(small, 16).size(), 29u);
  const std::string full = stream_text(57600);
  EXPECT_GE(full.size(), 57600u);
  EXPECT_NE(full.find("```diff"), std::string::npos);
  EXPECT_EQ(full.find("```diff"), full.rfind("```diff"));  // after paragraph 7 only
  EXPECT_NE(full.find("export function invoiceTotal(invoice: Invoice): number"), std::string::npos);
}

TEST(MockPromptCommands, PlayThroughTheHarness) {
  MockEnv env;
  tavik::testing::Runtime rt;
  MockHarness h(default_script());
  Driver d;

  auto fail = rt.run(h.run(request("/error  boom  "), d.context()));
  ASSERT_TRUE(fail);
  EXPECT_EQ(rt.run(drain(*fail)), fail_turn_events("boom"));

  auto thread = rt.run(h.run(request("/longthread 2"), d.context()));
  ASSERT_TRUE(thread);
  EXPECT_EQ(rt.run(drain(*thread)), long_thread_events(2));

  auto stream = rt.run(h.run(request("/stream 0"), d.context()));
  ASSERT_TRUE(stream);
  auto pieces = rt.run(drain(*stream));
  ASSERT_EQ(pieces.size(), 30u);
  std::string joined;
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) joined += text_of(pieces[i]);
  EXPECT_EQ(joined, stream_text(320));
  EXPECT_EQ(pieces.back(), done());

  // A command word that runs on is an ordinary prompt.
  auto plain = rt.run(h.run(request("/longthreads"), d.context()));
  ASSERT_TRUE(plain);
  EXPECT_EQ(rt.run(drain(*plain)), default_script());
}

// The long streams are played as they are read: a reader that holds back
// finds at most the stream's capacity of events waiting, the rest not made
// yet, and a reader that then takes them gets every event in order.
TEST(MockPromptCommands, LongStreamsWaitForTheirReader) {
  struct Case {
    const char* prompt;
    std::vector<std::pair<const char*, const char*>> env;
    std::vector<AgentEvent> want;
  };
  // These settings mirror the variables of the second case, and the two have to change together or
  // the expected events no longer match the run.
  DefaultTurnSettings repeated;
  repeated.repeat = 300;
  repeated.piece_chars = 1;
  const Case cases[] = {
      {"/longthread 2000", {}, long_thread_events(2000)},
      {"hello", {{"TAVIK_MOCK_REPEAT", "300"}, {"TAVIK_MOCK_CHARS", "1"}},
       default_turn_events(default_script(), repeated)},
  };
  for (const auto& c : cases) {
    // A run that fitted in the queue would never have to wait, so the expected events must far
    // outnumber its capacity; 2000 steps make 6002.
    ASSERT_GT(c.want.size(), 4 * kRunEventsCapacity) << c.prompt;
    MockEnv env;
    for (auto [name, value] : c.env) env.set(name, value);
    tavik::testing::Runtime rt;
    MockHarness h(default_script());
    Driver d;
    auto events = rt.run(h.run(request(c.prompt), d.context()));
    ASSERT_TRUE(events) << c.prompt;
    ASSERT_TRUE(tavik::testing::eventually([&] { return events->queued() == kRunEventsCapacity; })) << c.prompt;
    // The producer, given a moment, does not run past the bound.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(events->queued(), kRunEventsCapacity) << c.prompt;
    // Thousands of hand-overs between two threads: on a busy machine each
    // may wait for a core, so the bound is generous.
    EXPECT_EQ(rt.run(drain(*events), std::chrono::minutes(3)), c.want) << c.prompt;
  }
}

}  // namespace
}  // namespace tavik::harness::mock
