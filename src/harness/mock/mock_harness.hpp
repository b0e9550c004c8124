#pragma once
// The mock harness: an agent kind that runs no agent program. It answers the
// harness interface with fixed values and plays scripted turns as streams of
// agent events, so the engine, its documents and the application can be
// driven without a real agent. What a run plays is chosen from the request
// and from the `TAVIK_MOCK_*` environment variables, read afresh each run:
//
//   auto mock = mock::make_mock_harness();           // the default script
//   auto events = co_await mock->run(request, context);
//
// A harness's runs may outlive the call that started them (scripts that keep
// a session open, `sleep` children of the long-tool script); dropping the
// last reference to the harness ends them, killing their children.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "harness/harness.hpp"

namespace tavik::harness::mock {

class MockHarness final : public Harness {
 public:
  // `script`: the default turn's events (`default_script` in default_turn.hpp).
  explicit MockHarness(std::vector<proto::AgentEvent> script);
  ~MockHarness() override;
  MockHarness(const MockHarness&) = delete;
  MockHarness& operator=(const MockHarness&) = delete;

  proto::HarnessId id() const override { return proto::HarnessId::Mock; }
  std::string name() const override { return "Mock"; }
  bool supports_steering() const override { return true; }
  proto::SteeringMode steering_mode() const override { return proto::SteeringMode::StepBoundary; }
  std::vector<proto::ReasoningLevel> reasoning_levels() const override {
    return {proto::ReasoningLevel::Medium};
  }
  bool installed() const override { return true; }
  std::optional<std::filesystem::path> executable_path() const override { return std::nullopt; }

  bool skips_turn_quiesce() const override { return false; }
  HarnessTraits traits() const override { return {}; }
  std::vector<std::string> expected_children() const override { return {}; }
  // Both read `TAVIK_MOCK_LONG_TOOL` (and `TAVIK_MOCK_STEER_WAITS`) each call.
  bool stops_turn_in_place() const override;
  bool steer_stops_tool() const override;
  bool reconfigures_in_place(const proto::RunRequest&, const proto::RunRequest&) const override {
    return false;
  }
  bool same_runtime(const proto::RunRequest& a, const proto::RunRequest& b) const override;
  std::vector<proto::AccessMode> access_modes() const override;
  bool supports_plan() const override { return true; }
  bool supports_native_fork() const override { return false; }

  // "mock-1" and "mock-fable-5"; never fails.
  Task<HarnessResult<std::vector<proto::Model>>> models() override;
  std::optional<std::string> model_discovery_context() const override { return std::nullopt; }
  std::vector<proto::Model> static_models() const override { return {}; }

  // Plays exactly what `run` plays.
  Task<HarnessResult<RunEvents>> run_title(proto::RunRequest request, RunContext context) override;
  // Completes at once and never fails.
  Task<HarnessResult<RunEvents>> run(proto::RunRequest request, RunContext context) override;

  const std::vector<proto::AgentEvent>& script() const { return script_; }

 private:
  std::vector<proto::AgentEvent> script_;
  // Fired when the harness goes: every run it started that is still going
  // ends as if stopped, and its children are killed.
  std::shared_ptr<OnceSignal> gone_;
};

// The two models the mock offers.
std::vector<proto::Model> mock_models();

// The mock as the engine's registry holds it, built with `default_script`.
std::shared_ptr<Harness> make_mock_harness();

}  // namespace tavik::harness::mock
