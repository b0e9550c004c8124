/*
 * Plays the scripts that put questions to the user or send out scouts, and checks the events they
 * give. A question case puts an answer function into a Driver, starts a run with its context,
 * drains the stream, and then looks at both the events and the questions the Driver recorded. The
 * scout tests check the event builders by index before running them through the harness, and the
 * last one runs the script directly to see it end when its stream is dropped.
 */
#include "harness/mock/scripts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness/mock/default_turn.hpp"
#include "harness/mock/mock_harness.hpp"
#include "harness/mock/mock_test_support.hpp"

namespace tavik::harness::mock {
namespace {

using namespace test;

TEST(MockScripts, QuestionScriptLocksInTheAnswers) {
  MockEnv env({{"TAVIK_MOCK_QUESTION", "1"}, {"TAVIK_MOCK_DELAY_MS", "1"}});
  tavik::testing::Runtime rt;
  MockHarness h(default_script());
  struct Case {
    std::optional<std::vector<proto::UserInputAnswer>> answers;
    std::string want;
  };
  // Chosen labels are listed in the order given, each in bold; an empty choice and a question
  // dropped unanswered both fall back to the defaults.
  const std::vector<Case> cases = {
      {std::vector<proto::UserInputAnswer>{{"q-sync", {"Event-driven fold with coalesced commits"}},
                                           {"q-gates", {"Unit tests", "Golden screenshots"}}},
       "Locked in: **Event-driven fold with coalesced commits**, **Unit tests**, **Golden screenshots**. "
       "Proceeding "
       "with the plan."},
      {std::vector<proto::UserInputAnswer>{{"q-sync", {}}},
       "Locked in: **your defaults**. Proceeding with the plan."},
      {std::nullopt, "Locked in: **your defaults**. Proceeding with the plan."},
  };
  for (const auto& c : cases) {
    Driver d;
    // context() copies the answer function, so it has to be set before the run starts; a later
    // change would not reach the run.
    d.answer = [&](const auto&) { return c.answers; };
    auto events = rt.run(h.run(request("hi"), d.context()));
    ASSERT_TRUE(events);
    auto got = rt.run(drain(*events));
    EXPECT_EQ(kinds(got), (std::vector<std::string>{"text", "text", "done"}));
    EXPECT_EQ(text_of(got[1]), c.want);
    ASSERT_EQ(d.asked->size(), 1u);
    EXPECT_EQ((*d.asked)[0], mock_question_pair());
  }
  auto pair = mock_question_pair();
  EXPECT_EQ(pair[0].options.size(), 3u);
  EXPECT_FALSE(pair[0].multi_select);
  EXPECT_TRUE(pair[1].multi_select);
}

TEST(MockScripts, ApprovalScriptRunsTheCommandOnlyWhenAllowed) {
  MockEnv env;
  tavik::testing::Runtime rt;
  MockHarness h(default_script());
  struct Case {
    std::string label;
    bool same_id;
    bool approved;
  };
  // Approval takes the whole label "Yes", without regard to letter case, given under the id of the
  // question asked. "Yes please" and a "Yes" under another id both count as refusal, so the
  // command is not run.
  const Case cases[] = {
      {"Yes", true, true}, {"YES", true, true},         {"yes", true, true},
      {"No", true, false}, {"Yes please", true, false}, {"Yes", false, false},
  };
  for (const auto& c : cases) {
    Driver d;
    d.answer = [&](const std::vector<proto::UserInputQuestion>& qs) {
      return std::vector<proto::UserInputAnswer>{{c.same_id ? qs[0].id : "other", {c.label}}};
    };
    proto::RunRequest r = request("hi");
    r.access = proto::AccessMode::Supervised;
    auto events = rt.run(h.run(r, d.context()));
    ASSERT_TRUE(events);
    auto got = rt.run(drain(*events));
    ASSERT_EQ(d.asked->size(), 1u);
    const auto& question = (*d.asked)[0].at(0);
    EXPECT_EQ(question.header, "Approve command");
    EXPECT_EQ(question.question, "Mock wants to run `cargo test --workspace`. Allow it?");
    EXPECT_EQ(question.options, (std::vector<std::string>{"Yes", "No"}));
    if (c.approved) {
      EXPECT_EQ(kinds(got), (std::vector<std::string>{"text", "call", "result", "text", "done"})) << c.label;
      EXPECT_EQ(got[2], tool_result("mock-approved-tool", "test result: ok. 128 passed; 0 failed", false));
      EXPECT_EQ(text_of(got[3]), "All 128 tests pass.");
    } else {
      EXPECT_EQ(kinds(got), (std::vector<std::string>{"text", "text", "done"})) << c.label;
      EXPECT_EQ(text_of(got[1]), "Understood, I won't run it.");
    }
  }

  // Plan mode asks nothing and runs nothing.
  Driver d;
  proto::RunRequest r = request("hi");
  r.plan = true;
  auto events = rt.run(h.run(r, d.context()));
  ASSERT_TRUE(events);
  auto got = rt.run(drain(*events));
  EXPECT_EQ(kinds(got), (std::vector<std::string>{"text", "done"}));
  EXPECT_EQ(text_of(got[0]).size(), 253u);
  EXPECT_TRUE(d.asked->empty());
}

TEST(MockScripts, ScoutsFanOutAndReportBack) {
  // An opening text, then three events per scout: 1 + 3 * 3 = 10. Scout i therefore has its call
  // at 1 + 3 * i, and the prompt of scout 0 sits at index 2. With 41 scouts, scout 40 comes back
  // to the task of scout 0.
  EXPECT_EQ(fan_out_opening(3).size(), 10u);
  auto opening = fan_out_opening(41);
  auto description = [&](std::size_t i) {
    auto& call = std::get<AgentEvent::ToolCall>(opening[1 + 3 * i].value);
    return std::get<proto::ToolCall::Unknown>(call.call.value).name;
  };
  EXPECT_EQ(description(5), "Agent: Audit the commit cadence");
  EXPECT_EQ(description(6), "Agent: Map the commit cadence");
  EXPECT_EQ(description(40), "Agent: Audit the fold path");
  EXPECT_EQ(text_of(opening[2]), "Audit the fold path and report anything that breaks its invariants.");
  EXPECT_EQ(kind(scout_report(6)[2]), "S:done");
  EXPECT_EQ(scout_report(6)[1], tool_result("mock-fanout-6", std::nullopt, true));
  EXPECT_EQ(scout_report(5)[1], tool_result("mock-fanout-5"));

  MockEnv env({{"TAVIK_MOCK_DELAY_MS", "1"}});
  tavik::testing::Runtime rt;
  MockHarness h(default_script());
  Driver d;
  auto events = rt.run(h.run(request(" /fanout 7 "), d.context()));
  ASSERT_TRUE(events);
  auto got = rt.run(drain(*events));
  // One opening text, three opening events and three report events for each of 7 scouts, then a
  // closing text and done: 45 in all.
  ASSERT_EQ(got.size(), 1u + 3 * 7 + 3 * 7 + 2);
  EXPECT_EQ(text_of(got[0]), "\n### Fan-out\n\nSending 7 scouts across the workspace.\n\n");
  // Scout ends are wrapped in subagent events, so the inner event has to be read; among indexes 0
  // to 6, scout 6 is the one that fails.
  std::size_t failed = 0;
  for (const auto& e : got)
    if (auto* s = std::get_if<AgentEvent::Subagent>(&e.value);
        s && done_status(*s->event) == proto::DoneStatus::Errored)
      ++failed;
  EXPECT_EQ(failed, 1u);
  EXPECT_EQ(text_of(got[got.size() - 2]), "All 7 scouts reported back.");
  EXPECT_EQ(got.back(), done());
}

TEST(MockScripts, ScoutsStopWhenTheStreamIsDropped) {
  MockEnv env({{"TAVIK_MOCK_DELAY_MS", "1"}});
  tavik::testing::Runtime rt;
  auto [queue, stream] = script_queue();
  // The stream is taken by value into the coroutine's frame, so it is destroyed when the coroutine
  // ends after one event. A reference would leave it alive in the test, and the script would still
  // have an open stream.
  auto first = [](RunEvents events) -> boost::asio::awaitable<std::size_t> {
    auto got = co_await read_until(events, [](const AgentEvent&) { return true; });
    co_return got.size();  // the stream goes with this task
  };
  // The script ends on its own once nothing reads it.
  auto script = scouts_script(std::chrono::milliseconds(1), std::move(queue), 200);
  auto running = boost::asio::co_spawn(rt.executor(), std::move(script), boost::asio::use_future);
  EXPECT_EQ(rt.run(first(std::move(stream))), 1u);
  EXPECT_EQ(running.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

}  // namespace
}  // namespace tavik::harness::mock
