/*
 * Supplies the fallback behaviour for harness operations that an agent kind leaves alone, and a
 * bounded wait on a one-shot signal. The fallbacks build on other virtual methods, so overriding
 * `models`, `commands`, `discard_warm` or `run` also changes the inherited operations that call
 * them.
 */
#include "harness/harness.hpp"

#include <utility>

#include "async/run_on.hpp"
#include "base/co_try.hpp"

namespace tavik::harness {

namespace {

// Holds only a reference, so the caller must keep the signal alive until this task ends. The
// `true` gives the timed wait a value whose presence means "fired".
Task<bool> fired(OnceSignal& signal) {
  co_await signal.wait();
  co_return true;
}

}  // namespace

Task<bool> notified_within(std::shared_ptr<OnceSignal> signal, std::chrono::milliseconds limit) {
  if (signal->fired()) co_return true;
  // The signal lives in this frame until the wait has ended.
  auto came = co_await async::within(fired(*signal), limit);
  co_return came.has_value();
}

// Without a discovery key there is no context at all, whereas a missing executable still gives
// one, with an empty `binary_path`.
HarnessResult<std::optional<CatalogContext>> Harness::catalog_context() const {
  auto key = model_discovery_context();
  if (!key) return std::nullopt;
  auto path = executable_path();
  return CatalogContext{std::move(*key), path ? path->string() : std::string(), std::nullopt};
}

Task<HarnessResult<ModelListing>> Harness::model_listing(ListingRefresh) {
  TAVIK_CO_TRY(listed, co_await models());
  co_return ModelListing{std::move(listed), std::string(kLiveSource)};
}

Task<HarnessResult<std::vector<proto::SlashCommand>>> Harness::commands() {
  co_return std::vector<proto::SlashCommand>{};
}

Task<HarnessResult<std::vector<proto::SlashCommand>>> Harness::command_listing() { co_return co_await commands(); }

Task<HarnessResult<std::optional<std::vector<HarnessSkill>>>> Harness::skills(std::optional<std::filesystem::path>) {
  co_return std::nullopt;
}

Task<HarnessResult<void>> Harness::prewarm(std::string, proto::RunRequest) {
  co_return std::unexpected(HarnessError::protocol("warm start unsupported"));
}

Task<HarnessResult<RunEvents>> Harness::run_warm(std::string key, proto::RunRequest request, RunContext context) {
  // Awaited to its end before `run` starts, so an overridden discard has finished with `key` by
  // then.
  co_await discard_warm(std::move(key));
  co_return co_await run(std::move(request), std::move(context));
}

Task<void> Harness::discard_warm(std::string) { co_return; }

Task<HarnessResult<RunEvents>> Harness::start_idle(proto::RunRequest, RunContext) {
  co_return std::unexpected(HarnessError::protocol("idle runtime unsupported"));
}

}  // namespace tavik::harness
