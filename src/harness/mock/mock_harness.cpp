/*
 * Answers the harness interface with fixed values and plays one scripted stream per run. run tests
 * its cases in order and the first match wins: the question variable, plan or limited access, the
 * background variable, the long-tool variable, a command in the prompt, and last the default turn.
 * Cases played by a script task go through spawn_script; the others return a stream made by a
 * helper. The destructor fires gone_, the signal that run hands to the background and long-tool
 * scripts.
 */
#include "harness/mock/mock_harness.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <utility>

#include "harness/mock/background.hpp"
#include "harness/mock/default_turn.hpp"
#include "harness/mock/events.hpp"
#include "harness/mock/prompt_commands.hpp"
#include "harness/mock/scripts.hpp"
#include "harness/mock/settings.hpp"
#include "harness/model_options.hpp"

namespace tavik::harness::mock {

namespace asio = boost::asio;

namespace {

// The two minimums are floors, while the question and scout steps stand in only for a delay of 0.
// With a delay of 10 ms, questions and scouts play at 10 ms, approvals at 50 ms and background
// commands at 120 ms.
constexpr std::chrono::milliseconds kBackgroundMinStep{120};
constexpr std::chrono::milliseconds kApprovalMinStep{50};
constexpr std::chrono::milliseconds kQuestionStep{50};
constexpr std::chrono::milliseconds kScoutStep{2500};

// Starts `script` on a strand of its own, fed by a fresh queue; the run's
// stream ends once the script has dropped its queue.
template <class Make>
RunEvents spawn_script(const asio::any_io_executor& ex, Make make) {
  auto [queue, stream] = script_queue();
  // The strand keeps the script's handlers from running at the same time when several threads run
  // the executor.
  auto strand = asio::make_strand(ex);
  // `make` is called here, before this function returns, so the lambdas in run can capture its
  // locals by reference.
  asio::co_spawn(strand, make(std::move(queue)), asio::detached);
  return std::move(stream);
}

}  // namespace

MockHarness::MockHarness(std::vector<proto::AgentEvent> script)
    : script_(std::move(script)), gone_(std::make_shared<OnceSignal>()) {}

MockHarness::~MockHarness() {
  // The signal is shared, so a script that holds a copy of the pointer can still read it once the
  // harness is gone.
  gone_->fire();
}

bool MockHarness::stops_turn_in_place() const {
  return env_flag("TAVIK_MOCK_LONG_TOOL");
}

bool MockHarness::steer_stops_tool() const {
  // With both variables set this is false while stops_turn_in_place stays true.
  return env_flag("TAVIK_MOCK_LONG_TOOL") && !env_flag("TAVIK_MOCK_STEER_WAITS");
}

bool MockHarness::same_runtime(const proto::RunRequest& a, const proto::RunRequest& b) const {
  // The qualification is needed: the bare name would find this member and call it without end.
  return harness::same_runtime(a, b);
}

std::vector<proto::AccessMode> MockHarness::access_modes() const {
  using enum proto::AccessMode;
  return {Supervised, AutoAcceptEdits, FullAccess};
}

std::vector<proto::Model> mock_models() {
  using enum proto::ReasoningLevel;
  proto::Model one;
  one.id = "mock-1";
  one.label = "Mock 1";
  one.reasoning_levels = {Medium};
  proto::Model fable;
  fable.id = "mock-fable-5";
  fable.label = "Fable 5";
  fable.reasoning_levels = {Low, Medium, High, Xhigh};
  return {std::move(one), std::move(fable)};
}

Task<HarnessResult<std::vector<proto::Model>>> MockHarness::models() {
  co_return mock_models();
}

Task<HarnessResult<RunEvents>> MockHarness::run_title(proto::RunRequest request, RunContext context) {
  return run(std::move(request), std::move(context));
}

Task<HarnessResult<RunEvents>> MockHarness::run(proto::RunRequest request, RunContext context) {
  auto ex = co_await asio::this_coro::executor;
  const auto delay = step_delay();

  if (env_flag("TAVIK_MOCK_QUESTION")) {
    auto step = delay.count() != 0 ? delay : kQuestionStep;
    if (env_text("TAVIK_MOCK_QUESTION") == "secret")
      co_return spawn_script(ex, [&](EventQueue q) {
        return secret_question_script(step, std::move(q), std::move(context.ask));
      });
    co_return spawn_script(
        ex, [&](EventQueue q) { return question_script(step, std::move(q), std::move(context.ask)); });
  }
  // Comes before the cases below, so background commands, the long tool and prompt commands are
  // reached only with full access and no plan.
  if (request.plan || request.access_or_default() != proto::AccessMode::FullAccess) {
    auto step = std::max(delay, kApprovalMinStep);
    co_return spawn_script(ex, [&](EventQueue q) {
      return approval_script(step, std::move(q), std::move(context.ask), request.plan);
    });
  }
  if (env_flag("TAVIK_MOCK_BACKGROUND")) {
    auto step = std::max(delay, kBackgroundMinStep);
    co_return spawn_script(ex, [&](EventQueue q) {
      return background_commands_script(step, std::move(q), std::move(context), gone_);
    });
  }
  if (env_flag("TAVIK_MOCK_LONG_TOOL")) {
    LongToolInputs inputs;
    inputs.prompt = request.prompt;
    inputs.attachments = request.attachments;
    // Without a number in the variable the tool gets 120 seconds.
    inputs.tool_seconds = env_number("TAVIK_MOCK_TOOL_SECS").value_or(120);
    if (auto dir = env_text("TAVIK_MOCK_PID_DIR")) inputs.pid_dir = std::filesystem::path(*dir);
    co_return spawn_script(ex, [&](EventQueue q) {
      return long_running_tool_script(std::move(inputs), std::move(q), std::move(context), gone_);
    });
  }
  if (auto command = parse_prompt_command(request.prompt)) {
    if (auto* longthread = std::get_if<LongThread>(&*command))
      co_return long_thread_turn(ex, longthread->steps);
    if (auto* stream = std::get_if<StreamText>(&*command)) co_return stream_turn(ex, stream->target_bytes);
    if (auto* fail = std::get_if<FailTurn>(&*command))
      co_return plain_stream(ex, fail_turn_events(std::move(fail->message)));
    if (auto* touch = std::get_if<TouchFile>(&*command))
      co_return plain_stream(ex, touch_file_events(request.cwd, touch->name));
    // FanOut is what remains once the tests above have failed. A new kind of command needs its own
    // test before this line, or std::get throws.
    auto scouts = std::get<FanOut>(*command).scouts;
    auto step = delay.count() != 0 ? delay : kScoutStep;
    co_return spawn_script(ex, [&](EventQueue q) { return scouts_script(step, std::move(q), scouts); });
  }
  // The settings are read at each run, and TurnEvents copies script_, so the stream does not
  // depend on the harness staying alive.
  co_return default_turn(ex, script_, DefaultTurnSettings::from_env());
}

std::shared_ptr<Harness> make_mock_harness() {
  return std::make_shared<MockHarness>(default_script());
}

}  // namespace tavik::harness::mock
