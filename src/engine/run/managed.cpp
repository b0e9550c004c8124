#include "async/watch.hpp"
#include "engine/run/managed.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <vector>

#include "async/run_on.hpp"
#include "base/co_try.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "engine/run/companions.hpp"
#include "engine/run/deferred.hpp"
#include "engine/assembly/engine_core.hpp"
#include "engine/methods/dispatcher.hpp"
#include "engine/run/lifecycle.hpp"
#include "engine/methods/method_table.hpp"
#include "engine/run/headless.hpp"
#include "engine/core/runtime.hpp"
#include "engine/sessions/sessions.hpp"
#include "engine/run/shutdown.hpp"
#include "engine/terminals/terminals.hpp"
#include "engine/update/update_trial.hpp"
#include "engine/update/updater.hpp"
#include "json/json.hpp"
#include "platform/executable.hpp"
#include "platform/fs_watch.hpp"
#include "platform/instance_lock.hpp"
#include "platform/paths.hpp"
#include "platform/spawn.hpp"
#include "rpc/caller.hpp"
#include "update/transaction.hpp"

namespace tavik::engine {
namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "tavik_engine";

Task<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

namespace fs = std::filesystem;

constexpr std::string_view kCannotStartNew =
    "this engine can't start the new version itself, so it kept running the current one";

std::vector<std::string> own_arguments() {
  std::vector<std::string> args;
  auto text = base::read_file("/proc/self/cmdline");
  if (!text) return args;
  std::size_t start = 0;
  while (start < text->size()) {
    auto end = text->find('\0', start);
    if (end == std::string::npos) end = text->size();
    args.emplace_back(text->substr(start, end - start));
    start = end + 1;
  }
  return args;
}

// Missing, as far as the watch can tell; a path it may not look at counts as
// present, so an unreadable folder never stops the engine.
bool missing(const fs::path& p) {
  std::error_code ec;
  auto st = fs::status(p, ec);
  if (ec) return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
  return !fs::exists(st);
}

Task<void> uninstall_watch(Runtime& rt, UninstallWatch w) {
  auto events = std::make_shared<ChangeEvents>();
  std::vector<platform::FsWatch> watches;
  if (w.watched) {
    // Registering may block on the file system.
    const fs::path dir = *w.watched;
    watches = co_await rt.on_blocking([&] {
      std::vector<platform::FsWatch> made;
      auto hub = platform::FsWatchHub::shared();
      auto changed = [events](const platform::FsEvent&) { events->send(); };
      made.push_back(hub->watch(dir, false, changed));
      if (dir.has_parent_path() && dir.parent_path() != dir) made.push_back(hub->watch(dir.parent_path(), false, changed));
      return made;
    });
  }
  auto all_live = [&] {
    return !watches.empty() && std::all_of(watches.begin(), watches.end(), [](const auto& x) { return x.live(); });
  };
  bool announced = false;
  for (;;) {
    auto sessions = w.sessions.lock();
    auto terminals = w.terminals.lock();
    if (!sessions || !terminals) co_return;  // the engine has shut down
    const bool gone = missing(w.installed);
    const bool in_use = sessions->any_active() || terminals->any_open();
    sessions.reset();
    terminals.reset();
    if (gone && !in_use) {
      TAVIK_LOG_INFO(kTarget, "the app is gone; stopping the background engine", {"path", w.installed});
      if (auto stop = w.stop.lock()) stop->send();
      co_return;
    }
    if (!announced && all_live()) {
      announced = true;
      if (auto updater = w.updater.lock()) {
        updater->set_watching(true);
        updater->wake();
      }
    }
    if (!gone && all_live()) {
      if (!co_await events->recv()) co_return;
    } else if (co_await recv_with_timeout(*events, w.timings.poll) == Received::Closed) {
      co_return;
    }
    // An installer replacing a bundle makes a burst of changes: one check
    // and one wake-up once it has settled.
    while (co_await recv_with_timeout(*events, w.timings.settle) == Received::Event) {
    }
    if (auto updater = w.updater.lock()) updater->wake();
  }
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
  async::ChangeNotifier never;
  co_await never.wait_past(0);
  co_return std::string();
}

Task<EngineResult<void>> managed_run(Runtime& rt, EngineConfig config, ManagedTimings timings) {
  const auto data_dir = config.data_dir;
  TAVIK_LOG_INFO(kTarget, "background engine starting", {"data_dir", data_dir}, {"port", config.ipc_port});
  auto ex = co_await asio::this_coro::executor;
  // Caught from the start, as in the headless run: a signal during start-up
  // is kept and stops the engine in order.
  TAVIK_CO_TRY(signals, TerminationSignals::listen(ex));
  TAVIK_CO_TRY_VOID(platform::paths::create_data_dir(data_dir));
  TAVIK_CO_TRY_VOID(update_trial::boot(data_dir));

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
    if ((co_await async::first_of(signals->wait(), sleep_for(timings.retry))).index() == 0)
      co_return EngineResult<void>{};
  }
  set_app_managed(true);

  // From here until the boot task takes it, a run that ends drops `lock`,
  // which unlocks and closes it.
  TAVIK_CO_TRY(profile, EngineProfile::local(data_dir));
  TAVIK_CO_TRY(info, engine_info(data_dir, 0));

  DeferredEngine deferred(std::move(profile));
  auto stop = ShutdownRequests::create(ex);
  QuitWhenIdle quit;
  // The run's table: the engine's methods, the application's lifecycle and
  // the boot's readiness, all served by one dispatcher whose services come
  // from the boot.
  MethodTable table = engine_methods();
  add_managed_methods(table, ManagedLifecycle{data_dir, stop, quit});
  add_boot_methods(table, deferred.state());
  auto methods = std::make_shared<const MethodTable>(std::move(table));
  auto engine = std::make_shared<const EngineInfo>(std::move(info));
  auto dispatcher = std::make_shared<MethodDispatcher>(methods, deferred.state(), engine, application_back(quit));

  std::unique_ptr<IpcServer> server;
  for (auto deadline = std::chrono::steady_clock::now() + timings.serve_wait;;) {
    auto served = serve_ipc(rt, data_dir, config.ipc_port, dispatcher, methods);
    if (served) {
      server = std::move(*served);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      stop->close();
      co_return std::unexpected(served.error());
    }
    if ((co_await async::first_of(signals->wait(), sleep_for(timings.retry))).index() == 0) {
      stop->close();
      co_return EngineResult<void>{};
    }
  }
  // The hook outlives the run (it stays registered for the process), so it
  // holds the stop channel weakly: a stop sent after the run has ended is
  // dropped, and the channel goes with the run's runtime.
  auto restart = std::make_shared<std::atomic<bool>>(false);
  update::MANAGED_RESTART_READY.set([] { return app_starts_engine(); });
  update::MANAGED_RESTART.set(
      [data_dir, restart, weak_stop = std::weak_ptr<ShutdownRequests>(stop)]() -> update::RestartOutcome {
        auto stop = weak_stop.lock();
        if (!stop) return {};
        auto exe = platform::current_executable();
        auto decided = restart_into_update(data_dir, exe ? std::optional<fs::path>(*exe) : std::nullopt, *stop,
                                           *restart);
        if (!decided) return std::unexpected(decided.error().display());
        return {};
      });

  // The agents and the boot task are told the port actually bound, which
  // differs from the configured one when that was 0.
  EngineConfig boot_config = config;
  boot_config.ipc_port = server->port();
  auto boot_done = deferred.spawn_boot(rt, std::move(boot_config), std::move(*lock), stop, methods, engine);

  auto woken = co_await async::first_of(signals->wait(), stop->receive(),
                                        wait_quit_when_idle(deferred.engine(), quit, timings.idle),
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
  if (!stop_requested) co_return result;
  auto booted = update_trial::boot(data_dir);
  if (restart->load(std::memory_order_acquire)) {
    if (!booted) TAVIK_LOG_ERROR(kTarget, "the update couldn't start", {"error", booted.error().display()});
    if (co_await rt.on_blocking([&] { return after_a_failed_update(data_dir); })) {
      TAVIK_LOG_INFO(kTarget, "another engine has the update in hand; leaving it");
      co_return result;
    }
    co_return std::unexpected(EngineError(exec_installed()));
  }
  if (!booted) co_return std::unexpected(booted.error());
  co_return result;
}

}  // namespace

EngineResult<void> restart_into_update(const fs::path& data_dir, const std::optional<fs::path>& exe,
                                       ShutdownRequests& stop, std::atomic<bool>& restart) {
  auto tx = update::transaction::read(data_dir);
  if (!tx || update::transaction::is_finished(tx->phase)) {
    TAVIK_LOG_INFO(kTarget, "restarting into the update: the app starts the new engine");
    stop.send();
    return {};
  }
  if (!exe) return std::unexpected(EngineError::other(std::string(kCannotStartNew)));
  auto versions = tx->layout.whoami_at(*exe, *tx);
  // An executable that cannot be placed in the update's layout cannot take
  // part in it.
  const auto step = versions ? update::transaction::step_for(*tx, *versions) : update::transaction::Step::Settled;
  if (versions && step == update::transaction::Step::Foreign) {
    TAVIK_LOG_INFO(kTarget, "restarting into a newer app: the app starts the new engine");
    stop.send();
    return {};
  }
  if (versions && step == update::transaction::Step::Start) {
    restart.store(true, std::memory_order_release);
    TAVIK_LOG_INFO(kTarget, "restarting into the update: this engine becomes the new one");
    stop.send();
    return {};
  }
  return std::unexpected(EngineError::other(std::string(kCannotStartNew)));
}

fs::path installed_engine(const fs::path& exe, const update::InstallKind& kind) {
  fs::path name = exe.filename();
  if (name == "." || name == "..") name.clear();
  if (auto* bundle = std::get_if<update::InstallKind::MacApp>(&kind.value))
    return bundle->bundle / "Contents" / "MacOS" / name;
  if (auto* headless = std::get_if<update::InstallKind::Headless>(&kind.value)) return headless->root / "current" / name;
  return exe;
}

base::IoError exec_installed() {
  auto exe = platform::current_executable();
  if (!exe) return base::io_error_from_errno("find", "/proc/self/exe", exe.error());
  const fs::path target = installed_engine(*exe, update::detect_install());
  auto args = own_arguments();
  std::vector<char*> argv;
  std::string program = target.string();
  argv.push_back(program.data());
  for (std::size_t i = 1; i < args.size(); ++i) argv.push_back(args[i].data());
  argv.push_back(nullptr);
  // The new engine opens its own listeners, stores and logs.
  platform::close_inherited_at_exec();
  ::execv(target.c_str(), argv.data());
  return base::io_error_from_errno("exec", target, errno);
}

std::optional<fs::path> mcp_command() {
  auto exe = platform::current_executable();
  if (!exe) return std::nullopt;
  fs::path path = *exe;
  constexpr std::string_view kDeleted = " (deleted)";
  bool stale = false;
  if (std::string_view text = path.native(); text.ends_with(kDeleted)) {
    path = fs::path(std::string(text.substr(0, text.size() - kDeleted.size())));
    stale = true;
  }
  std::error_code ec;
  if (!stale && fs::exists(path, ec)) return path;
  auto installed = installed_engine(path, update::detect_install());
  TAVIK_LOG_INFO(kTarget, "this engine's image moved; agents launch the installed Tavik MCP", {"stale", path},
                 {"installed", installed});
  if (fs::exists(installed, ec)) return installed;
  return std::nullopt;
}

bool app_starts_engine() {
  const char* app = std::getenv("TAVIK_APP");
  if (!app) return false;
  const fs::path dir = fs::path(app) / "Contents" / "MacOS";
  std::vector<long> pids;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    char* rest = nullptr;
    long pid = std::strtol(name.c_str(), &rest, 10);
    if (!name.empty() && rest && *rest == '\0' && pid > 0) pids.push_back(pid);
  }
  std::sort(pids.begin(), pids.end());
  for (long pid : pids) {
    char buf[4096];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) continue;
    const fs::path exe(std::string(buf, static_cast<std::size_t>(n)));
    if (exe.parent_path() != dir) continue;
    const std::string file = exe.filename().native();
    // The engine's own names; a name that is not text is no engine.
    const bool engine = base::is_valid_utf8(file) && (file == "tavik-engine" || file == "Vessik Engine");
    if (!engine) return true;
  }
  return false;
}

bool after_a_failed_update(const fs::path& data_dir) {
  auto lock = platform::InstanceLock::acquire(data_dir);
  if (!lock) {
    auto holder = base::read_file(data_dir / platform::InstanceLock::kFileName);
    if (holder && base::trim_ascii_space(*holder) == std::to_string(::getpid())) {
      TAVIK_LOG_WARN(kTarget, "this engine still holds its own data-directory lock; coming back");
      return false;
    }
    return true;
  }
  // The lock is held until we return (released as `lock` goes).
  auto tx = update::transaction::read(data_dir);
  bool elsewhere = false;
  if (tx && (tx->phase == update::transaction::Phase::Trial || tx->phase == update::transaction::Phase::Restoring)) {
    elsewhere = true;
  } else if (tx && tx->phase == update::transaction::Phase::Requested) {
    update::transaction::fail_request(data_dir, tx->id,
                                      "Vessik couldn't start the new version, so it stayed on this one.");
    auto again = update::transaction::read(data_dir);
    elsewhere = !(again && again->id == tx->id && again->phase == update::transaction::Phase::Failed);
  }
  if (!elsewhere) TAVIK_LOG_ERROR(kTarget, "the update didn't start; coming back on the installed version");
  return elsewhere;
}

void ChangeEvents::send() {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    ++pending_;
  }
  changes_.notify();
}

void ChangeEvents::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changes_.close();
}

asio::awaitable<bool> ChangeEvents::recv() {
  for (;;) {
    // The version is read first: an event sent in between is a newer
    // version, so the wait returns at once.
    auto seen = changes_.version();
    {
      std::lock_guard lock(mutex_);
      if (pending_ > 0) {
        --pending_;
        co_return true;
      }
      if (closed_) co_return false;
    }
    co_await changes_.wait_past(seen);
  }
}

asio::awaitable<Received> recv_with_timeout(ChangeEvents& events, std::chrono::milliseconds limit) {
  auto first = co_await async::first_of(events.recv(), sleep_for(limit));
  if (first.index() == 1) co_return Received::TimedOut;
  co_return std::get<0>(first) ? Received::Event : Received::Closed;
}

void start_uninstall_watch(Runtime& runtime, UninstallWatch watch) {
  asio::co_spawn(runtime.executor(), uninstall_watch(runtime, std::move(watch)), asio::detached);
}

void stop_when_uninstalled(Runtime& runtime, EngineCore& core, std::shared_ptr<ShutdownRequests> stop) {
  auto exe = platform::current_executable();
  if (!exe) return;
  const auto& kind = update::detect_install();
  UninstallWatch watch;
  watch.installed = installed_engine(*exe, kind);
  if (auto* bundle = std::get_if<update::InstallKind::MacApp>(&kind.value)) {
    watch.watched = bundle->bundle;
  } else if (auto* headless = std::get_if<update::InstallKind::Headless>(&kind.value)) {
    watch.watched = headless->root;
  } else if (watch.installed.has_parent_path()) {
    watch.watched = watch.installed.parent_path();
  }
  watch.updater = core.services().updater;
  watch.sessions = core.services().sessions;
  watch.terminals = core.services().terminals;
  watch.stop = std::move(stop);
  start_uninstall_watch(runtime, std::move(watch));
}

EngineResult<void> run_managed(Runtime& runtime, EngineConfig config, ManagedTimings timings) {
  return runtime.block_on(managed_run(runtime, std::move(config), timings));
}

}  // namespace tavik::engine
