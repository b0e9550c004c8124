/*
 * Holds the run environments in their places and walks them before a run. Preparation first waits
 * for the logins, then passes one request through the environments in place order; the credential
 * lookup walks the same list without that wait. Both walks stop at the first answer.
 */
#include "engine/harness/run_env.hpp"

#include "async/run_on.hpp"
#include "engine/harness/registry.hpp"

namespace tavik::engine {

void HarnessRegistry::set_run_environment(std::size_t place, std::shared_ptr<RunEnvironment> environment) {
  // A place of 2 or more throws std::out_of_range. A null environment empties the place, and
  // run_environments then skips it.
  auto& p = places_.at(place);
  std::lock_guard lock(p.mutex);
  p.environment = std::move(environment);
}

void HarnessRegistry::set_logins_ready(bool ready) { logins_ready_.send(ready); }

std::vector<std::shared_ptr<RunEnvironment>> HarnessRegistry::run_environments() const {
  std::vector<std::shared_ptr<RunEnvironment>> out;
  for (const auto& p : places_) {
    std::lock_guard lock(p.mutex);
    if (p.environment) out.push_back(p.environment);
  }
  return out;
}

boost::asio::awaitable<std::optional<std::string>> HarnessRegistry::prepare_environment(
    proto::HarnessId id, std::string chat_id, proto::RunRequest& request, std::chrono::milliseconds logins_limit) {
  auto logins = logins_ready_.subscribe();
  if (!*logins.borrow_and_update()) {
    // Looked at again after every change, until it reads yes or the time
    // is up.
    auto waited = co_await async::within(
        [](async::WatchReceiver<bool> rx) -> boost::asio::awaitable<bool> {
          for (;;) {
            if (!co_await rx.changed()) co_return false;
            if (*rx.borrow()) co_return true;
          }
        }(logins),
        logins_limit);
    // Running out of time and a wait that ended without a yes give the same message.
    if (!waited || !*waited) co_return std::string(kLoginsNotReady);
  }
  // The walk uses a copy of the list, so no place lock is held across a co_await and the shared
  // pointers keep the environments alive if one is replaced meanwhile.
  for (const auto& environment : run_environments()) {
    auto refused = co_await environment->prepare(id, chat_id, request);
    // Changes that earlier environments made to `request` remain in it after a refusal.
    if (refused) co_return refused;
  }
  co_return std::nullopt;
}

boost::asio::awaitable<std::optional<std::string>> HarnessRegistry::first_environment_answer(proto::HarnessId id,
                                                                                            std::string chat_id) {
  for (const auto& environment : run_environments()) {
    auto answer = co_await environment->credential(id, chat_id);
    if (answer) co_return answer;
  }
  co_return std::nullopt;
}

}  // namespace tavik::engine
