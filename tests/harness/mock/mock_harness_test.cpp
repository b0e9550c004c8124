/*
 * Checks what the mock harness says of itself, how its settings are read from the environment, and
 * which script a run plays. MockEnv clears the mock variables and then sets those a case needs, so
 * results do not depend on the shell the tests run in. Tests that play a run hand a Driver's
 * context to the harness and read the event stream on a Runtime, while the settings test calls the
 * parsing helpers directly.
 */
#include "harness/mock/mock_harness.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness/mock/default_turn.hpp"
#include "harness/mock/mock_test_support.hpp"
#include "harness/mock/settings.hpp"

namespace tavik::harness::mock {
namespace {

using namespace test;
using namespace std::chrono_literals;

TEST(MockHarness, DescribesItself) {
  // The steering answers below depend on TAVIK_MOCK_LONG_TOOL, so it has to be cleared here for
  // stops_turn_in_place and steer_stops_tool to be false.
  MockEnv env;
  MockHarness h(default_script());
  using enum proto::AccessMode;
  EXPECT_EQ(h.id(), proto::HarnessId::Mock);
  EXPECT_EQ(h.name(), "Mock");
  EXPECT_TRUE(h.supports_steering());
  EXPECT_EQ(h.steering_mode(), proto::SteeringMode::StepBoundary);
  EXPECT_EQ(h.reasoning_levels(), std::vector{proto::ReasoningLevel::Medium});
  EXPECT_TRUE(h.installed());
  EXPECT_EQ(h.executable_path(), std::nullopt);
  EXPECT_FALSE(h.skips_turn_quiesce());
  EXPECT_EQ(h.traits(), HarnessTraits{});
  EXPECT_TRUE(h.expected_children().empty());
  EXPECT_FALSE(h.stops_turn_in_place());
  EXPECT_FALSE(h.steer_stops_tool());
  EXPECT_EQ(h.access_modes(), (std::vector{Supervised, AutoAcceptEdits, FullAccess}));
  EXPECT_TRUE(h.supports_plan());
  EXPECT_FALSE(h.supports_native_fork());
  EXPECT_EQ(h.model_discovery_context(), std::nullopt);
  EXPECT_TRUE(h.static_models().empty());

  proto::RunRequest a = request("one");
  proto::RunRequest b = request("two");
  EXPECT_FALSE(h.reconfigures_in_place(a, b));
  EXPECT_TRUE(h.same_runtime(a, b));  // the prompt takes no part
  b.model = "mock-fable-5";
  EXPECT_FALSE(h.same_runtime(a, b));
}

// One harness is built before the cases set their variables, so the answers have to be read from
// the environment at the call and not kept from construction. stops_turn_in_place follows the long
// tool flag alone; steer_stops_tool also needs the waiting flag to be off. With both at "1" the
// turn stops in place but steering does not stop the tool.
TEST(MockHarness, SteeringAnswersFollowTheLongToolFlags) {
  struct Case {
    const char* long_tool;
    const char* steer_waits;
    bool in_place;
    bool steer_stops;
  };
  const Case cases[] = {
      {nullptr, nullptr, false, false}, {"1", nullptr, true, true},   {"1", "1", true, false},
      {nullptr, "1", false, false},     {"0", nullptr, false, false}, {"yes", "0", true, true},
  };
  MockHarness h(default_script());
  for (const auto& c : cases) {
    MockEnv env;
    env.set("TAVIK_MOCK_LONG_TOOL", c.long_tool);
    env.set("TAVIK_MOCK_STEER_WAITS", c.steer_waits);
    EXPECT_EQ(h.stops_turn_in_place(), c.in_place) << (c.long_tool ? c.long_tool : "unset");
    EXPECT_EQ(h.steer_stops_tool(), c.steer_stops) << (c.long_tool ? c.long_tool : "unset");
  }
}

TEST(MockHarness, ModelsAndWarmStartDefaults) {
  MockEnv env;
  tavik::testing::Runtime rt;
  MockHarness h(default_script());
  auto models = rt.run(h.models());
  ASSERT_TRUE(models);
  ASSERT_EQ(models->size(), 2u);
  using enum proto::ReasoningLevel;
  EXPECT_EQ((*models)[0].id, "mock-1");
  EXPECT_EQ((*models)[0].label, "Mock 1");
  EXPECT_EQ((*models)[0].reasoning_levels, std::vector{Medium});
  EXPECT_EQ((*models)[1].id, "mock-fable-5");
  EXPECT_EQ((*models)[1].label, "Fable 5");
  EXPECT_EQ((*models)[1].reasoning_levels, (std::vector{Low, Medium, High, Xhigh}));
  for (const auto& m : *models) {
    EXPECT_FALSE(m.is_default);
    EXPECT_FALSE(m.description || m.provider || m.estimated_tokens_per_sec);
    EXPECT_TRUE(m.options.empty());
  }
  auto listing = rt.run(h.model_listing(ListingRefresh::Cached));
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->source, "live");
  EXPECT_EQ(listing->models, *models);
  EXPECT_EQ(rt.run(h.commands()), std::vector<proto::SlashCommand>{});

  auto warm = rt.run(h.prewarm("k", request("p")));
  ASSERT_FALSE(warm);
  EXPECT_EQ(warm.error().display(), "harness protocol error: warm start unsupported");
  Driver d;
  auto idle = rt.run(h.start_idle(request("p"), d.context()));
  ASSERT_FALSE(idle);
  EXPECT_EQ(idle.error().display(), "harness protocol error: idle runtime unsupported");
}

// A flag is off when it is unset, empty, exactly "0" or not valid UTF-8, as the lone byte 0xff is.
// The exact text is compared, so " 0", "00" and even "false" count as on.
TEST(MockSettings, FlagsAndNumbers) {
  EXPECT_FALSE(flag_value(std::nullopt));
  for (const char* off : {"", "0"}) EXPECT_FALSE(flag_value(std::string_view(off))) << off;
  for (const char* on : {"1", "yes", "false", " 0", "00"})
    EXPECT_TRUE(flag_value(std::string_view(on))) << on;
  EXPECT_FALSE(flag_value(std::string_view("\xff")));

  struct Case {
    const char* text;
    std::optional<std::uint64_t> want;
  };
  // The whole text has to be decimal digits after an optional plus sign, so a unit, a space or a
  // minus sign gives no value. The largest 64-bit number still parses, and one more gives no value
  // instead of wrapping to 0.
  const Case cases[] = {
      {"250", 250},
      {"+250", 250},
      {"0", 0},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-5", std::nullopt},
      {"250ms", std::nullopt},
      {" 1", std::nullopt},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_number(c.text), c.want) << c.text;

  MockEnv env({{"TAVIK_MOCK_DELAY_MS", "+250"}});
  EXPECT_EQ(step_delay(), 250ms);
  env.set("TAVIK_MOCK_DELAY_MS", "250ms");
  EXPECT_EQ(step_delay(), 0ms);
  env.set("TAVIK_MOCK_DELAY_MS", "");
  EXPECT_EQ(step_delay(), 0ms);
}

// Which script a run plays, told by its first text.
TEST(MockHarness, ChoosesWhatARunPlays) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    bool plan;
    std::optional<proto::AccessMode> access;
    std::string prompt;
    std::string first_text;
  };
  using enum proto::AccessMode;
  const std::string question = "Before I wire the reconciliation path I need two decisions from you.\n\n";
  const std::string approval = "I'll run the test suite first.\n\n";
  const std::string plan = "Here's the plan. Nothing has changed yet.";
  const std::string background =
      "I'll keep the dev server, the doc tests and the API log running while we work.\n\n";
  const std::string heading = "## Streaming pipeline\n\nEvery turn flows through the same path:\n\n";
  // Rows with several settings fix which one wins. The question flag beats plan mode, plan mode
  // beats the background and long tool flags, and background beats both the long tool flag and a
  // prompt command. Supervised access beats the command too: "/error boom" plays the approval
  // script there but gives "boom" under FullAccess. The value "false" picks the question script
  // because, as a flag, it counts as on.
  const std::vector<Case> cases = {
      {{}, false, std::nullopt, "hi", heading},
      {{{"TAVIK_MOCK_QUESTION", "false"}}, false, std::nullopt, "hi", question},
      {{{"TAVIK_MOCK_QUESTION", "0"}}, false, std::nullopt, "hi", heading},
      {{{"TAVIK_MOCK_QUESTION", ""}}, false, std::nullopt, "hi", heading},
      {{{"TAVIK_MOCK_QUESTION", "1"}}, true, std::nullopt, "hi", question},
      {{{"TAVIK_MOCK_BACKGROUND", "1"}, {"TAVIK_MOCK_LONG_TOOL", "1"}}, true, std::nullopt, "hi", plan},
      {{}, false, AutoAcceptEdits, "hi", approval},
      {{}, false, Supervised, "/error boom", approval},
      {{}, false, FullAccess, "/error boom", "boom"},
      {{{"TAVIK_MOCK_BACKGROUND", "1"}, {"TAVIK_MOCK_LONG_TOOL", "1"}},
       false,
       std::nullopt,
       "/error boom",
       background},
  };
  for (const auto& c : cases) {
    MockEnv env;
    for (auto [name, value] : c.env) env.set(name, value);
    // Started once the case's variables are set: the harness reads its
    // environment whenever it starts a child.
    tavik::testing::Runtime rt;
    MockHarness h(default_script());
    proto::RunRequest r = request(c.prompt);
    r.plan = c.plan;
    r.access = c.access;
    Driver d;
    auto events = rt.run(h.run(r, d.context()));
    ASSERT_TRUE(events);
    // text_of also returns the message of an error event, so a run that opens with an error can be
    // matched by its message.
    auto first = rt.run(read_until(*events, [](const AgentEvent& e) { return !text_of(e).empty(); }));
    ASSERT_FALSE(first.empty()) << c.prompt;
    EXPECT_TRUE(text_of(first.back()).starts_with(c.first_text)) << c.prompt << ": " << text_of(first.back());
    // drain returns only when the stream ends, so the stop is fired and the steering sender
    // released first; a script that waits on either can then finish.
    d.stop->fire();
    d.steer.reset();
    rt.run(drain(*events));
  }
}

TEST(MockHarness, TitleRunsPlayTheSameTurn) {
  MockEnv env;
  tavik::testing::Runtime rt;
  auto h = make_mock_harness();
  Driver d;
  auto run = rt.run(h->run(request("hi"), d.context()));
  // Each context() call makes a new steering channel and replaces the sender in d.steer, so the
  // first run's sender is gone once the title run gets its context. Both runs share one stop.
  auto title = rt.run(h->run_title(request("hi"), d.context()));
  ASSERT_TRUE(run && title);
  EXPECT_EQ(rt.run(drain(*run)), rt.run(drain(*title)));
}

}  // namespace
}  // namespace tavik::harness::mock
