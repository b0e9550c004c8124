#include "engine/managed.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/core.h>

#include <mutex>

#include "base/log.hpp"
#include "engine/companions.hpp"
#include "engine/deferred.hpp"
#include "engine/headless.hpp"
#include "engine/runtime.hpp"
#include "engine/sessions.hpp"
#include "engine/shutdown.hpp"
#include "engine/update_trial.hpp"
#include "json/json.hpp"
#include "platform/instance_lock.hpp"
#include "platform/paths.hpp"
#include "rpc/caller.hpp"

namespace tavik::engine {
namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "tavik_engine";
constexpr auto kStopDelay = std::chrono::milliseconds(500);

struct BackgroundSettings {
  bool keep_running_after_quit = false;
  static constexpr auto json = json::record<BackgroundSettings>(
      "BackgroundSettings", json::field<&BackgroundSettings::keep_running_after_quit>("keepRunningAfterQuit",
                                                                                        json::defaulted));
};

rpc::HandleResult reply_text(const std::string& text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(rpc::RpcError::failed("serialize response: " + value.error().display()));
  return rpc::RpcReply::single(std::move(*value));
}

std::string_view bool_text(bool b) { return b ? "true" : "false"; }

Task<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

Task<void> stop_later(std::shared_ptr<ShutdownRequests> stop) {
  co_await sleep_for(kStopDelay);
  stop->send();
}

std::mutex g_restart_mutex;  // guards g_restart
std::optional<RestartHook> g_restart;

// Filled once per process; a later registration is dropped.
void register_restart(RestartHook hook) {
  std::lock_guard lock(g_restart_mutex);
  if (!g_restart) g_restart = std::move(hook);
}

EngineError lock_error(const platform::InstanceLockError& e) {
  if (e.kind == platform::InstanceLockError::Kind::Io) return EngineError(e.io);
  return EngineError::other(e.display());
}

// Completes with the failure message once the boot state has failed, or
// the channel closed while still booting; never once it is ready.
Task<std::string> boot_failure(std::shared_ptr<BootState> state) {
  auto settled = co_await state->settled();
  if (!settled) co_return "engine assembly ended without a result";
  if (auto* failed = std::get_if<DeferredState::Failed>(&settled->value)) co_return failed->message;
  // Ready: this event never happens; wait for good (the other events end it).
  ChangeNotifier never;
  co_await never.wait_past(0);
  co_return std::string();
}

Task<EngineResult<void>> managed_run(Runtime& rt, EngineConfig config, ManagedTimings timings) {
  using namespace asio::experimental::awaitable_operators;
  const auto data_dir = config.data_dir;
  TAVIK_LOG_INFO(kTarget, "background engine starting", {"data_dir", data_dir}, {"port", config.ipc_port});
  auto ex = co_await asio::this_coro::executor;
  // Caught from the start, as in the headless run: a signal during start-up
  // is kept and stops the engine in order.
  auto signals = TerminationSignals::listen(ex);
  if (!signals) co_return std::unexpected(signals.error());
  if (auto made = platform::paths::create_data_dir(data_dir); !made) co_return std::unexpected(EngineError(made.error()));
  if (auto booted = update_trial::boot(data_dir); !booted) co_return std::unexpected(booted.error());

  // A previous engine may still be stopping: keep trying for a while.
  std::optional<platform::InstanceLock> lock;
  for (auto deadline = std::chrono::steady_clock::now() + timings.lock_wait;;) {
    // Wrapped: the blocking pool hands back default-constructible results.
    auto attempt = co_await rt.on_blocking([&] { return std::optional(platform::InstanceLock::acquire(data_dir)); });
    auto& taken = *attempt;
    if (taken) {
      lock.emplace(std::move(*taken));
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) co_return std::unexpected(lock_error(taken.error()));
    // A signal while waiting ends the run: nothing has started yet.
    if ((co_await ((*signals)->wait() || sleep_for(timings.retry))).index() == 0) co_return EngineResult<void>{};
  }
  set_app_managed(true);

  // From here until the boot task takes it, a run that ends drops `lock`,
  // which unlocks and closes it.
  auto profile = EngineProfile::local(data_dir);
  if (!profile) co_return std::unexpected(profile.error());
  auto info = engine_info(data_dir, 0);
  if (!info) co_return std::unexpected(info.error());

  DeferredEngine deferred(std::move(*profile));
  auto deferred_rpc = std::make_shared<DeferredEngineRpc>(deferred.state(), deferred.service(), std::move(*info));
  auto stop = ShutdownRequests::create(ex);
  QuitWhenIdle quit;
  auto managed = std::make_shared<ManagedRpc>(data_dir, deferred_rpc, stop, deferred.engine(), quit);

  std::unique_ptr<IpcServer> server;
  for (auto deadline = std::chrono::steady_clock::now() + timings.serve_wait;;) {
    auto served = serve_ipc(rt, data_dir, config.ipc_port, managed);
    if (served) {
      server = std::move(*served);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      stop->close();
      co_return std::unexpected(served.error());
    }
    if ((co_await ((*signals)->wait() || sleep_for(timings.retry))).index() == 0) {
      stop->close();
      co_return EngineResult<void>{};
    }
  }
  // The hook outlives the run (it stays registered for the process), so it
  // holds the stop channel weakly: a stop sent after the run has ended is
  // dropped, and the channel goes with the run's runtime.
  register_restart([data_dir, weak_stop = std::weak_ptr<ShutdownRequests>(stop)]() -> EngineResult<void> {
    auto stop = weak_stop.lock();
    if (!stop) return {};
    return restart_into_update(data_dir, *stop);
  });

  // The agents and the boot task are told the port actually bound, which
  // differs from the configured one when that was 0.
  EngineConfig boot_config = config;
  boot_config.ipc_port = server->port();
  auto boot_done = deferred.spawn_boot(rt, std::move(boot_config), std::move(*lock), stop);

  auto woken = co_await ((*signals)->wait() || stop->receive() ||
                         wait_quit_when_idle(deferred.engine(), quit, timings.idle) ||
                         boot_failure(deferred.state()));
  EngineResult<void> result;
  bool stop_requested = false;
  switch (woken.index()) {
    case 0: break;
    case 1:
      TAVIK_LOG_INFO(kTarget, "background engine stop requested");
      stop_requested = true;
      break;
    case 2: TAVIK_LOG_INFO(kTarget, "the app quit and nothing is pending: stopping"); break;
    case 3:
      result = std::unexpected(EngineError::other("engine assembly failed: " + std::get<3>(woken)));
      break;
  }

  TAVIK_LOG_INFO(kTarget, "background engine shutting down");
  server->abort();
  // The assembly runs on a blocking thread and cannot be interrupted
  // half-way; an engine it finishes is stopped in order below rather than
  // dropped with its store unflushed.
  co_await boot_done->wait_past(0);
  if (auto runtime = deferred.engine()->take()) {
    runtime->stop_notifier();
    co_await rt.on_blocking([&] { shutdown(*runtime); });
    runtime.reset();
  }
  stop->close();
  if (stop_requested) {
    if (auto booted = update_trial::boot(data_dir); !booted) co_return std::unexpected(booted.error());
  }
  co_return result;
}

}  // namespace

std::optional<RestartHook> managed_restart() {
  std::lock_guard lock(g_restart_mutex);
  return g_restart;
}

EngineResult<void> restart_into_update(const std::filesystem::path& data_dir, ShutdownRequests& stop) {
  auto phase = update_trial::phase(data_dir);
  if (!phase || *phase == "updated" || *phase == "rolledBack" || *phase == "failed") {
    TAVIK_LOG_INFO(kTarget, "restarting into the update: the app starts the new engine");
    stop.send();
    return {};
  }
  // An update in progress could only be carried on by this engine starting
  // the new version itself, which needs the installation's next step for
  // this executable; without it the engine keeps running this version.
  return std::unexpected(
      EngineError::other("this engine can't start the new version itself, so it kept running the current one"));
}

EngineResult<void> run_managed(Runtime& runtime, EngineConfig config, ManagedTimings timings) {
  return runtime.block_on(managed_run(runtime, std::move(config), timings));
}

rpc::Task<rpc::HandleResult> ManagedRpc::handle(std::string method, json::Value params) {
  const bool quit_method = method == "QuitCheck" || method == "AppQuitting";
  if (!quit_method && rpc::caller().is_person()) {
    if (quit_.set(false)) TAVIK_LOG_INFO(kTarget, "the app is back: the engine keeps running", {"method", method});
  }

  if (method == "QuitCheck") {
    auto sessions = engine_->sessions();
    std::size_t working = sessions ? sessions->chats_with_work().size() : 0;
    bool keep = keep_running::load(data_dir_);
    co_return reply_text(fmt::format(R"({{"keepRunning":{},"working":{}}})", bool_text(keep), working));
  }
  if (method == "StopEngine") {
    // The reply leaves first; the stop follows half a second later.
    asio::co_spawn(co_await asio::this_coro::executor, stop_later(stop_), asio::detached);
    co_return reply_text(R"({"ok":true})");
  }
  if (method == "AppQuitting") {
    bool stop_work = false;
    if (const json::Node* w = params->find("stopWork"); w && w->is_bool()) stop_work = w->as_bool();
    std::size_t stopped = 0;
    if (stop_work) {
      auto sessions = engine_->sessions();
      if (sessions && engine_->doc_host()) {
        for (const auto& chat : sessions->chats_with_work()) {
          sessions->cancel_run(chat);
          ++stopped;
        }
      }
    }
    TAVIK_LOG_INFO(kTarget, "the app quit: stopping once nothing is pending", {"stop_work", stop_work},
                   {"stopped", stopped});
    quit_.set(true);
    co_return reply_text(fmt::format(R"({{"ok":true,"stopped":{}}})", stopped));
  }
  if (method == "GetBackgroundSettings") {
    co_return reply_text(fmt::format(R"({{"keepRunningAfterQuit":{}}})", bool_text(keep_running::load(data_dir_))));
  }
  if (method == "SetBackgroundSettings") {
    auto settings = json::read_value<BackgroundSettings>(*params);
    if (!settings) co_return std::unexpected(rpc::RpcError::bad_params(settings.error().display()));
    if (auto saved = keep_running::save(data_dir_, settings->keep_running_after_quit); !saved)
      co_return std::unexpected(rpc::RpcError::failed("couldn't save: " + saved.error().display()));
    co_return reply_text(json::to_text(*settings));
  }
  co_return co_await inner_->handle(std::move(method), std::move(params));
}

}  // namespace tavik::engine
