/*
 * Assembles the engine in a detached coroutine and hands the outcome to waiting requests through
 * shared cells, each under its own mutex. The boot task fills the engine and service cells first
 * and sets the state last, so a request that wakes on Ready finds a service to forward to. Readers
 * wait on the state's change notifier and hold no lock meanwhile.
 */
#include "engine/deferred.hpp"

#include "engine/engine_rpc.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstdio>
#include <cstdlib>

#include "base/log.hpp"
#include "engine/agent_tools.hpp"
#include "engine/doc_host.hpp"
#include "engine/headless.hpp"
#include "engine/managed.hpp"
#include "engine/registry.hpp"
#include "engine/runtime.hpp"
#include "engine/sessions.hpp"
#include "engine/update_trial.hpp"
#include "engine/updater.hpp"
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
  std::shared_ptr<ChangeNotifier> done;
  ~CloseOnExit() {
    // The state is closed first, so whoever wakes on `done` finds the boot state closed already.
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
  // The move leaves the slot null: a second take gets null, and the getters answer as if nothing
  // were assembled.
  return std::move(runtime_);
}

bool EngineCell::filled() const {
  std::lock_guard lock(mutex_);
  return runtime_ != nullptr;
}

std::shared_ptr<SessionsEngine> EngineCell::sessions() const {
  std::lock_guard lock(mutex_);
  // The caller's own reference is made under the lock, so it outlasts a take() that follows.
  return runtime_ ? runtime_->core().sessions() : nullptr;
}

std::shared_ptr<DocHost> EngineCell::doc_host() const {
  std::lock_guard lock(mutex_);
  return runtime_ ? runtime_->core().doc_host() : nullptr;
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
  // Notified after the store: a reader that saw the new version with the old state would wait past
  // the only change it needs.
  changes_.notify();
}

void BootState::close() { changes_.close(); }

asio::awaitable<std::optional<DeferredState>> BootState::settled() {
  for (;;) {
    // The version is read before the state: a change in between is a newer
    // version, so the wait below returns at once.
    auto seen = changes_.version();
    auto state = get();
    // Checked ahead of the closed flag: after a finished boot the channel is closed as well, and a
    // late reader must still get the result.
    if (!std::holds_alternative<DeferredState::Booting>(state.value)) co_return state;
    if (changes_.closed()) co_return std::nullopt;
    co_await changes_.wait_past(seen);
  }
}

bool ServiceCell::set(std::shared_ptr<rpc::RpcService> service) {
  std::lock_guard lock(mutex_);
  if (service_) return false;
  service_ = std::move(service);
  return true;
}

std::shared_ptr<rpc::RpcService> ServiceCell::get() const {
  std::lock_guard lock(mutex_);
  return service_;
}

// The boot task and the RPC front keep their own references to the cells, so neither depends on
// this object's life.
DeferredEngine::DeferredEngine(EngineProfile profile)
    : profile_(std::move(profile)),
      state_(std::make_shared<BootState>()),
      service_(std::make_shared<ServiceCell>()),
      engine_(std::make_shared<EngineCell>()) {}

namespace {

// All but `rt` and the coroutine's own locals come by value, as the task runs on after spawn_boot
// returns; `rt` must outlive the task.
asio::awaitable<void> boot(Runtime& rt, EngineConfig config, EngineProfile profile, int lock_fd,
                           std::shared_ptr<BootState> state, std::shared_ptr<ServiceCell> service_cell,
                           std::shared_ptr<EngineCell> engine_cell, std::shared_ptr<ChangeNotifier> done,
                           std::shared_ptr<ShutdownRequests> stop) {
  // A local of the coroutine, so it also closes both when assembly fails or throws.
  CloseOnExit closing{state, done};
  auto registry = default_registry();
  const bool mock = config.mock_harness;
  // Opening the store and the journal touches the disk: the blocking pool.
  auto core = co_await rt.on_blocking([&]() -> EngineResult<std::unique_ptr<EngineCore>> {
    // Zero is a valid descriptor, so only a negative one means there is no held lock to pass on:
    // -1 takes the second path, 0 or 7 the first.
    if (lock_fd >= 0) return EngineCore::assemble_with_profile_locked(profile, registry, mock, lock_fd);
    return EngineCore::assemble_with_profile(profile, registry, mock);
  });
  if (!core) {
    TAVIK_LOG_ERROR(kTarget, "engine assembly failed", {"error", core.error()});
    state->set(DeferredState{DeferredState::Failed{core.error().display()}});
    co_return;
  }
  auto runtime = Engine::assemble_runtime_inner(std::move(*core), config);
  // `c` refers into what `runtime` owns. Its uses all come before the put below, after which
  // another thread may take the runtime and destroy it.
  EngineCore& c = runtime->core();
  auto service = c.rpc_service();

  c.sessions()->set_ipc_token_file(config.data_dir / rpc::kAgentTokenFile);
  co_await bind_agent_endpoint(rt.executor(), service, *c.sessions(), kTarget);
  c.sessions()->publish_ipc_port(config.ipc_port);
  if (auto updater = c.updater()) updater->restart_when_superseded();
  stop_when_uninstalled(rt, c, std::move(stop));
  // Reached only once assembly has succeeded; the failure path above returns without it.
  update_trial::prove_and_commit();

  engine_cell->put(std::move(runtime));
  if (service_cell->set(std::move(service))) {
    state->set(DeferredState{DeferredState::Ready{}});
  } else {
    // The cell keeps the service it had, while the new runtime stays in the engine cell, where
    // take() still finds it.
    state->set(DeferredState{DeferredState::Failed{"engine RPC service was assembled more than once"}});
  }
}

}  // namespace

std::shared_ptr<ChangeNotifier> DeferredEngine::spawn_boot(Runtime& runtime, EngineConfig config,
                                                           platform::InstanceLock lock,
                                                           std::shared_ptr<ShutdownRequests> stop) {
  if (!profile_) {
    std::fputs("spawn_boot called twice\n", stderr);
    std::abort();
  }
  EngineProfile profile = std::move(*profile_);
  // Moving the profile out leaves the optional engaged, so without the reset a second call would
  // pass the check above and boot with a moved-from profile.
  profile_.reset();
  auto done = std::make_shared<ChangeNotifier>();
  // Detached drops the coroutine's result, an exception included; its end shows only through
  // `done`.
  asio::co_spawn(runtime.executor(),
                 boot(runtime, std::move(config), std::move(profile), lock.into_descriptor(), state_, service_,
                      engine_, done, std::move(stop)),
                 asio::detached);
  return done;
}

rpc::Task<rpc::HandleResult> DeferredEngineRpc::handle(std::string method, json::Value params) {
  // Needs nothing from the boot, so it is answered even after a failed one.
  if (method == "EngineInfo") {
    co_return rpc::RpcReply::single(engine_info_reply(info_.device_id, "local", info_.capabilities, info_.build));
  }
  auto settled = co_await state_->settled();
  const bool ready_asked = method == "EngineReady";
  if (!settled) {
    if (ready_asked) co_return std::unexpected(rpc::RpcError::failed("engine assembly ended without a result"));
    co_return std::unexpected(rpc::RpcError::closed());
  }
  if (auto* failed = std::get_if<DeferredState::Failed>(&settled->value))
    co_return std::unexpected(rpc::RpcError::failed(failed->message));
  if (ready_asked) co_return reply_text(R"({"ready":true})");
  auto service = service_->get();
  // The boot task fills the cell before it sets Ready, so this catches only a writer that breaks
  // that order.
  if (!service) co_return std::unexpected(rpc::RpcError::failed("engine became ready without an RPC service"));
  // The local `service` keeps the engine service alive while the call is suspended.
  co_return co_await service->handle(std::move(method), std::move(params));
}

}  // namespace tavik::engine
