/*
 * Boots the engine in a detached coroutine and hands the result to two places: a cell that owns
 * the runtime, and a boot state that readers can wait on. The cell is filled before the state
 * turns Ready, so a reader woken by Ready doesn't find the cell still waiting for its runtime. A
 * failed assembly leaves the cell untouched and publishes only the error's text. The state refers
 * to the services weakly, so keeping it doesn't keep an engine alive.
 */
#include "async/watch.hpp"
#include "engine/run/deferred.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstdio>
#include <cstdlib>

#include "base/log.hpp"
#include "base/memory.hpp"
#include "engine/run/agent_tools.hpp"
#include "engine/run/headless.hpp"
#include "engine/run/managed.hpp"
#include "engine/methods/method_table.hpp"
#include "engine/harness/harness_registry.hpp"
#include "engine/core/runtime.hpp"
#include "engine/sessions/sessions.hpp"
#include "engine/run/update_proof.hpp"
#include "engine/update/update_trial.hpp"
#include "engine/update/updater.hpp"
#include "json/json.hpp"
#include "rpc/ipc_auth.hpp"

namespace tavik::engine {
namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "tavik_engine::deferred";

// Ends the boot task's share of the boot state whatever way it leaves: a
// reader that still sees Booting then knows no result will come.
struct CloseOnExit {
  std::shared_ptr<BootState> state;
  std::shared_ptr<async::ChangeNotifier> done;
  // Runs on the early return after a failed assembly and when an exception unwinds the coroutine,
  // too. The state is closed first, so whoever `done` wakes finds it closed already.
  ~CloseOnExit() {
    state->close();
    done->close();
  }
};

}  // namespace

void EngineCell::put(std::unique_ptr<EngineRuntime> runtime) {
  std::unique_ptr<EngineRuntime> before;
  {
    std::lock_guard lock(mutex_);
    before = std::exchange(runtime_, std::move(runtime));
  }
  // Dropped outside the lock: dropping a runtime releases a whole engine.
}

std::unique_ptr<EngineRuntime> EngineCell::take() {
  std::lock_guard lock(mutex_);
  // Moving out leaves the member null: a second take returns null and filled() turns false.
  return std::move(runtime_);
}

bool EngineCell::filled() const {
  std::lock_guard lock(mutex_);
  return runtime_ != nullptr;
}

std::shared_ptr<SessionsEngine> EngineCell::sessions() const {
  std::lock_guard lock(mutex_);
  // The pointer is copied under the lock, so the caller's sessions engine stays alive even if
  // another thread takes and drops the runtime right afterwards.
  return runtime_ ? runtime_->core().services().sessions : nullptr;
}

DeferredState BootState::get() const {
  std::lock_guard lock(mutex_);
  return state_;
}

void BootState::set(DeferredState state) {
  {
    std::lock_guard lock(mutex_);
    state_ = std::move(state);
  }
  // Comes after the new state is stored and the lock released, so a woken reader gets the new
  // state without waiting for this thread.
  changes_.notify();
}

void BootState::close() { changes_.close(); }

asio::awaitable<std::optional<DeferredState>> BootState::settled() {
  for (;;) {
    // The version is read before the state: a change in between is a newer
    // version, so the wait below returns at once.
    auto seen = changes_.version();
    auto state = get();
    if (!std::holds_alternative<DeferredState::Booting>(state.value)) co_return state;
    if (changes_.closed()) co_return std::nullopt;
    co_await changes_.wait_past(seen);
  }
}

rpc::Task<rpc::RpcResult<std::shared_ptr<const Services>>> BootState::assembled() {
  auto settled_state = co_await settled();
  if (!settled_state) co_return std::unexpected(rpc::RpcError::closed());
  if (auto* failed = std::get_if<DeferredState::Failed>(&settled_state->value))
    co_return std::unexpected(rpc::RpcError::failed(failed->message));
  // The get can't throw: settled() doesn't return Booting, and Failed has been handled above. When
  // the engine has been dropped since, lock() gives null and the caller sees a closed connection.
  if (auto services = std::get<DeferredState::Ready>(settled_state->value).services.lock()) co_return services;
  co_return std::unexpected(rpc::RpcError::closed());
}

std::shared_ptr<const Services> BootState::current() const {
  std::lock_guard lock(mutex_);
  // Doesn't wait: the result is null while booting, after a failure and once the engine is gone.
  if (auto* ready = std::get_if<DeferredState::Ready>(&state_.value)) return ready->services.lock();
  return nullptr;
}

DeferredEngine::DeferredEngine(EngineProfile profile)
    : profile_(std::move(profile)), state_(std::make_shared<BootState>()), engine_(std::make_shared<EngineCell>()) {}

namespace {

asio::awaitable<void> boot(Runtime& rt, EngineConfig config, EngineProfile profile, platform::InstanceLock lock,
                           std::shared_ptr<BootState> state, std::shared_ptr<EngineCell> engine_cell,
                           std::shared_ptr<async::ChangeNotifier> done, std::shared_ptr<ShutdownRequests> stop,
                           std::shared_ptr<const MethodTable> methods, std::shared_ptr<const EngineInfo> info) {
  CloseOnExit closing{state, done};
  auto registry = default_registry();
  AssemblyOptions options{config.mock_harness, config.edge_url};
  // Opening the store and the journal touches the disk: the blocking pool.
  auto core = co_await rt.on_blocking([&]() -> EngineResult<std::unique_ptr<EngineCore>> {
    // Capturing by reference works because the captured objects live in this coroutine's frame,
    // which stays suspended until the call is done.
    return EngineCore::assemble_locked(profile, registry, options, std::move(lock));
  });
  if (!core) {
    TAVIK_LOG_ERROR(kTarget, "engine assembly failed", {"error", core.error()});
    state->set(DeferredState{DeferredState::Failed{core.error().display()}});
    co_return;
  }
  // Needs a current Runtime and aborts the process without one, so it must run on the engine's
  // runtime.
  auto runtime = Engine::assemble_runtime_inner(std::move(*core), config);
  // Use this reference only before the put below: from then on another thread may take the runtime
  // and drop the core.
  EngineCore& c = runtime->core();
  auto services = c.shared_services();

  services->sessions->set_ipc_token_file(config.data_dir / rpc::kAgentTokenFile);
  // The agents' endpoint gets a dispatcher of its own over the same methods.
  std::shared_ptr<rpc::RpcService> agents_service =
      std::make_shared<MethodDispatcher>(methods, services_ready(services), info);
  auto endpoint_bound = bind_agent_endpoint(rt.executor(), std::move(agents_service), methods, *services->sessions, kTarget);
  co_await std::move(endpoint_bound);
  // The port comes from the config, since this task doesn't start the IPC server itself. The
  // caller must pass the port really bound: a 0 would be published as 0.
  services->sessions->publish_ipc_port(config.ipc_port);
  services->updater->restart_when_superseded();
  stop_when_uninstalled(rt, c, std::move(stop));
  update_trial::prove_and_commit(trial_proof(services, config.ipc_port));

  engine_cell->put(std::move(runtime));
  state->set(DeferredState{DeferredState::Ready{services}});
  // Start-up is over: most of the code it ran won't run again while idle.
  base::release_code_pages();
}

}  // namespace

std::shared_ptr<async::ChangeNotifier> DeferredEngine::spawn_boot(Runtime& runtime, EngineConfig config,
                                                           platform::InstanceLock lock,
                                                           std::shared_ptr<ShutdownRequests> stop,
                                                           std::shared_ptr<const MethodTable> methods,
                                                           std::shared_ptr<const EngineInfo> info) {
  if (!profile_) {
    std::fputs("spawn_boot called twice\n", stderr);
    std::abort();
  }
  EngineProfile profile = std::move(*profile_);
  // A moved-from optional still counts as filled. Only the reset makes a second call run into the
  // check above.
  profile_.reset();
  auto done = std::make_shared<async::ChangeNotifier>();
  // Nobody awaits the task, so `done` is how its end is noticed. It shares ownership of the state
  // and the cell and may outlive this object, but it holds `runtime` by reference, which must
  // outlast it.
  asio::co_spawn(runtime.executor(),
                 boot(runtime, std::move(config), std::move(profile), std::move(lock), state_, engine_, done,
                      std::move(stop), std::move(methods), std::move(info)),
                 asio::detached);
  return done;
}

}  // namespace tavik::engine
