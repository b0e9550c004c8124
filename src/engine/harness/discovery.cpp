#include "engine/harness/discovery.hpp"

#include <boost/asio/thread_pool.hpp>

#include <exception>
#include <filesystem>
#include <utility>

#include "async/run_on.hpp"
#include "base/co_try.hpp"
#include "engine/core/runtime.hpp"
#include "harness/codex/codex_harness.hpp"
#include "harness/codex/executable.hpp"
#include "harness/harness.hpp"
#include "harness/mock/mock_harness.hpp"
#include "harness/shell_env.hpp"
#include "harness/skills.hpp"

namespace tavik::engine {
namespace {

using proto::HarnessId;
using harness::HarnessError;
using harness::HarnessResult;

// Where Codex runs its blocking probes. It lives as long as the process: a
// built harness may outlive the registry and the runtime alike.
boost::asio::any_io_executor codex_blocking() {
  static auto* pool = new boost::asio::thread_pool(2);
  return pool->get_executor();
}

// Where a discovery asks the harness: the runtime's blocking pool, or the
// caller's own executor off a runtime.
boost::asio::awaitable<boost::asio::any_io_executor> blocking_executor() {
  if (Runtime* rt = Runtime::current()) co_return rt->blocking_executor();
  co_return co_await boost::asio::this_coro::executor;
}

// The harness's own answer, asked in a task of its own on `ex`; a task that
// fails is the protocol error "<what> task failed: <why>".
template <class T>
boost::asio::awaitable<HarnessResult<T>> ask_apart(boost::asio::any_io_executor ex,
                                                   boost::asio::awaitable<HarnessResult<T>> task,
                                                   std::string_view what) {
  std::string failure;
  try {
    co_return co_await async::run_on(std::move(ex), std::move(task));
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown failure";
  }
  co_return std::unexpected(HarnessError::protocol(std::string(what) + " task failed: " + failure));
}

boost::asio::awaitable<HarnessResult<std::vector<Skill>>> skills_of(HarnessRegistry::HarnessPtr harness,
                                                                   boost::asio::any_io_executor blocking,
                                                                   std::string folder) {
  const HarnessId id = harness->id();
  TAVIK_CO_TRY(listed, co_await harness->skills(std::filesystem::path(folder)));
  std::vector<harness::HarnessSkill> found;
  if (listed) {
    found = std::move(*listed);
  } else {
    // A harness that lists none of its own offers the skills folders'.
    auto discovered = co_await harness::skills::discover(std::move(blocking), std::filesystem::path(folder), false);
    if (!discovered) co_return std::unexpected(HarnessError::protocol(std::move(discovered.error())));
    found = std::move(*discovered);
  }
  std::vector<Skill> out;
  out.reserve(found.size());
  for (const auto& skill : found) out.push_back(listed_skill(skill, id));
  co_return out;
}

}  // namespace

Skill listed_skill(const harness::HarnessSkill& skill, HarnessId harness) {
  Skill out{skill.name, skill.path, skill.description, skill.user_invocable, std::nullopt};
  if (skill.command) out.command = proto::SkillCommand{*skill.command, harness};
  return out;
}

proto::HarnessDescription codex_description() {
  using enum proto::ReasoningLevel;
  using enum proto::AccessMode;
  proto::HarnessDescription d;
  d.harness.id = HarnessId::Codex;
  d.harness.name = "Codex";
  d.harness.supports_steering = true;
  d.harness.steering_mode = proto::SteeringMode::StepBoundary;
  d.harness.reasoning_levels = {Minimal, Low, Medium, High, Xhigh, Max, Ultra};
  d.harness.installed = true;
  d.harness.access_modes = {Supervised, AutoAcceptEdits, Auto, FullAccess};
  d.harness.supports_plan = true;
  return d;
}

std::shared_ptr<HarnessRegistry> default_registry() {
  // Agents start with the person's login-shell environment; capturing it
  // takes a while, so it starts now, off the path of the first run.
  harness::shell_env::prewarm();
  auto registry = std::make_shared<HarnessRegistry>();
  registry->register_harness(harness::mock::make_mock_harness());
  registry->register_lazy(
      codex_description(),
      // A short-lived harness answers; nothing of it is kept.
      [] { return harness::codex::CodexHarness(codex_blocking()).installed(); },
      []() -> HarnessResult<HarnessRegistry::HarnessPtr> {
        return std::make_shared<harness::codex::CodexHarness>(codex_blocking());
      });
  return registry;
}

boost::asio::awaitable<HarnessResult<std::vector<Skill>>> discover_skills(std::shared_ptr<HarnessRegistry> registry,
                                                                         HarnessId id, std::string folder) {
  auto hold = co_await registry->wait_for_gate(id);
  TAVIK_CO_TRY(harness, registry->resolve(id));
  auto blocking = co_await blocking_executor();
  co_return co_await ask_apart(blocking, skills_of(std::move(harness), blocking, std::move(folder)),
                               "skill discovery");
}

boost::asio::awaitable<HarnessResult<std::vector<proto::SlashCommand>>> discover_commands(
    std::shared_ptr<HarnessRegistry> registry, HarnessId id, std::string folder) {
  auto hold = co_await registry->wait_for_gate(id);
  TAVIK_CO_TRY(harness, registry->resolve(id));
  auto ask = [](HarnessRegistry::HarnessPtr h, std::string) -> boost::asio::awaitable<
                                                                HarnessResult<std::vector<proto::SlashCommand>>> {
    co_return co_await h->command_listing();
  };
  co_return co_await ask_apart(co_await blocking_executor(), ask(std::move(harness), std::move(folder)),
                               "command discovery");
}

}  // namespace tavik::engine
