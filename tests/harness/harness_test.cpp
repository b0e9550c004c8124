/*
 * Checks what a Harness does when an agent kind leaves its optional methods alone, and how
 * notified_within reports a signal or a timeout. PlainHarness gives fixed answers and logs its
 * runs and discards, so the tests can see which overridden methods the defaults reach. Each test
 * drives the coroutines to their end through a Runtime.
 */
#include "harness/harness.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "support/runtime.hpp"

namespace tavik::harness {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// An agent kind that keeps every default and records which runs it made.
class PlainHarness : public Harness {
 public:
  // models() returns this as it stands, so a test can switch between a list and an error from one
  // call to the next.
  HarnessResult<std::vector<proto::Model>> model_answer = std::vector<proto::Model>{};
  // Entries are kept in call order, which the warm run test relies on.
  std::vector<std::string> calls;

  proto::HarnessId id() const override { return proto::HarnessId::Mock; }
  std::string name() const override { return "Plain"; }
  bool supports_steering() const override { return false; }
  proto::SteeringMode steering_mode() const override { return proto::SteeringMode::TurnBoundary; }
  std::vector<proto::ReasoningLevel> reasoning_levels() const override { return {}; }
  bool installed() const override { return true; }
  std::optional<std::filesystem::path> executable_path() const override { return std::nullopt; }
  bool skips_turn_quiesce() const override { return false; }
  HarnessTraits traits() const override { return {}; }
  std::vector<std::string> expected_children() const override { return {}; }
  bool stops_turn_in_place() const override { return false; }
  bool steer_stops_tool() const override { return false; }
  bool reconfigures_in_place(const proto::RunRequest&, const proto::RunRequest&) const override { return false; }
  bool same_runtime(const proto::RunRequest& a, const proto::RunRequest& b) const override { return a == b; }
  std::vector<proto::AccessMode> access_modes() const override { return {}; }
  bool supports_plan() const override { return false; }
  bool supports_native_fork() const override { return false; }
  Task<HarnessResult<std::vector<proto::Model>>> models() override { co_return model_answer; }
  std::optional<std::string> model_discovery_context() const override { return std::nullopt; }
  std::vector<proto::Model> static_models() const override { return {}; }
  Task<HarnessResult<RunEvents>> run_title(proto::RunRequest request, RunContext context) override {
    return run(std::move(request), std::move(context));
  }
  Task<void> discard_warm(std::string key) override {
    calls.push_back("discard " + key);
    co_return;
  }
  // The event is sent before the receiver is handed back, so it must fit in the channel's buffer;
  // without room the send would wait for a reader that does not have the channel yet.
  Task<HarnessResult<RunEvents>> run(proto::RunRequest request, RunContext) override {
    calls.push_back("run " + request.prompt);
    auto [tx, rx] = async::make_channel<RunItem>(kRunEventsCapacity);
    proto::AgentEvent event;
    event.value = proto::AgentEvent::TextDelta{request.prompt};
    co_await tx.send(std::move(event));
    co_return std::move(rx);
  }
};

// The override is private here, but the inherited command_listing() still reaches it by virtual
// dispatch.
class CommandsFail : public PlainHarness {
  Task<HarnessResult<std::vector<proto::SlashCommand>>> commands() override {
    co_return std::unexpected(HarnessError::other("no commands today"));
  }
};

// The steering sender is dropped on return, so no steering message can arrive. A question gets
// only the second half of a new slot, the first going away with the temporary pair.
RunContext context() {
  auto [steer_tx, steer_rx] = async::make_channel<SteerMessage>(8);
  return RunContext{std::move(steer_rx), std::make_shared<OnceSignal>(), TurnControl(),
                    [](std::vector<proto::UserInputQuestion>) {
                      return async::make_slot<std::vector<proto::UserInputAnswer>>().second;
                    }};
}

proto::RunRequest request(std::string prompt) {
  proto::RunRequest r;
  r.prompt = std::move(prompt);
  return r;
}

TEST(HarnessDefaults, ModelListingIsTheModelsLabelledLive) {
  testing::Runtime rt;
  PlainHarness h;
  proto::Model model;
  model.id = "m1";
  model.label = "Model one";
  // Both refresh modes must give the same listing, with an empty list and with one model.
  for (ListingRefresh refresh : {ListingRefresh::Cached, ListingRefresh::Forced}) {
    h.model_answer = std::vector<proto::Model>{};
    EXPECT_EQ(rt.run(h.model_listing(refresh)), (ModelListing{{}, "live"}));
    h.model_answer = std::vector<proto::Model>{model};
    EXPECT_EQ(rt.run(h.model_listing(refresh)), (ModelListing{{model}, "live"}));
  }
  // An error from models() comes through unchanged instead of becoming an empty "live" listing.
  h.model_answer = std::unexpected(HarnessError::protocol("models: gone"));
  EXPECT_EQ(rt.run(h.model_listing(ListingRefresh::Cached)), std::unexpected(HarnessError::protocol("models: gone")));
}

TEST(HarnessDefaults, CommandsSkillsAndWarmStarts) {
  testing::Runtime rt;
  PlainHarness h;
  EXPECT_EQ(rt.run(h.commands()), std::vector<proto::SlashCommand>{});
  EXPECT_EQ(rt.run(h.command_listing()), std::vector<proto::SlashCommand>{});
  CommandsFail failing;
  EXPECT_EQ(rt.run(failing.command_listing()), std::unexpected(HarnessError::other("no commands today")));

  // No list at all, which differs from an empty one.
  auto skills = rt.run(h.skills(std::filesystem::path("/nonexistent")));
  // This checks the outer result, which must hold a value before the optional inside it can be
  // read.
  ASSERT_TRUE(skills);
  EXPECT_EQ(*skills, std::nullopt);

  // Unsupported warm and idle starts come back as ordinary protocol errors that the caller can
  // handle.
  auto warm = rt.run(h.prewarm("k", request("p")));
  ASSERT_FALSE(warm);
  EXPECT_EQ(warm.error().display(), "harness protocol error: warm start unsupported");
  auto idle = rt.run(h.start_idle(request("p"), context()));
  ASSERT_FALSE(idle);
  EXPECT_EQ(idle.error().display(), "harness protocol error: idle runtime unsupported");
}

TEST(HarnessDefaults, WarmRunDiscardsThenRunsAfresh) {
  testing::Runtime rt;
  PlainHarness h;
  // The harness is passed as a parameter, since captures would live in the temporary lambda object
  // and not in the coroutine's frame.
  auto first = rt.run([](PlainHarness& h) -> Task<std::optional<RunItem>> {
    auto events = co_await h.run_warm("key", request("hello"), context());
    if (!events) co_return std::nullopt;
    co_return co_await events->recv();
  }(h));
  // The first check is that an item came at all, the second that it holds an event; both are
  // needed before its value is read.
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(std::get<proto::AgentEvent::TextDelta>((*first)->value).text, "hello");
  // The discard has to come before the run, and it receives the warm key while the run receives
  // the request.
  EXPECT_EQ(h.calls, (std::vector<std::string>{"discard key", "run hello"}));
}

TEST(NotifiedWithin, TellsWhetherTheSignalCameInTime) {
  testing::Runtime rt;
  auto fired = std::make_shared<OnceSignal>();
  // Firing before anyone waits must still count, so the signal has to remember that it fired.
  fired->fire();
  EXPECT_TRUE(rt.run(notified_within(fired)));

  auto later = std::make_shared<OnceSignal>();
  EXPECT_TRUE(rt.run([](const std::shared_ptr<OnceSignal>& s) -> Task<bool> {
    auto ex = co_await asio::this_coro::executor;
    // asio::post never runs its handler inside the call, so the signal comes from a separate
    // handler. The 10 s is a limit, not a delay.
    asio::post(ex, [s] { s->fire(); });
    co_return co_await notified_within(s, 10s);
  }(later)));

  // Nothing else holds this signal, so only the 20 ms limit can end the wait.
  EXPECT_FALSE(rt.run(notified_within(std::make_shared<OnceSignal>(), 20ms)));
}

}  // namespace
}  // namespace tavik::harness
