#include "engine/run/engine.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/run_on.hpp"
#include "base/co_try.hpp"
#include "base/log.hpp"
#include "base/memory.hpp"
#include "engine/run/agent_tools.hpp"
#include "engine/assembly/services.hpp"
#include "engine/auth/auth.hpp"
#include "engine/run/companions.hpp"
#include "engine/doc_host/doc_host.hpp"
#include "engine/run/headless.hpp"
#include "engine/methods/dispatcher.hpp"
#include "engine/run/lifecycle.hpp"
#include "engine/run/restart_flush.hpp"
#include "engine/methods/method_table.hpp"
#include "engine/previews/previews.hpp"
#include "engine/previews/desktop_notify.hpp"
#include "notify/notify.hpp"
#include "engine/harness/harness_registry.hpp"
#include "engine/core/runtime.hpp"
#include "engine/sessions/sessions.hpp"
#include "engine/run/shutdown.hpp"
#include "engine/terminals/terminals.hpp"
#include "engine/run/update_proof.hpp"
#include "engine/update/update_trial.hpp"
#include "engine/update/updater.hpp"
#include "engine/workspace/workspace_host.hpp"
#include "harness/codex/app_server.hpp"
#include "platform/executable.hpp"
#include "platform/paths.hpp"
#include "engine/repos/repos.hpp"
#include "rpc/ipc_auth.hpp"
#include "rpc/server.hpp"
#include "store/docs_store.hpp"
#include "store/store_recovery.hpp"
#include "update/channel.hpp"
#include "update/install.hpp"

namespace tavik::engine {
namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "tavik_engine";
constexpr auto kDamageCheckPeriod = std::chrono::seconds(2);

// A task spawned on its own strand that can be cancelled from any thread.
class StrandTask {
 public:
  explicit StrandTask(asio::any_io_executor ex)
      : strand_(asio::make_strand(ex)), signal_(std::make_shared<asio::cancellation_signal>()) {}

  template <class Awaitable>
  void spawn(Awaitable task) {
    // The signal must outlive the task: the task's completion keeps it.
    asio::co_spawn(strand_, std::move(task),
                   asio::bind_cancellation_slot(signal_->slot(), [signal = signal_](auto&&...) {}));
  }
  // The signal is emitted on the task's strand, never beside it.
  void abort() {
    asio::post(strand_, [signal = signal_] { signal->emit(asio::cancellation_type::all); });
  }
  const asio::strand<asio::any_io_executor>& strand() const { return strand_; }

 private:
  asio::strand<asio::any_io_executor> strand_;
  std::shared_ptr<asio::cancellation_signal> signal_;
};

class AcceptLoop final : public IpcServer {
 public:
  explicit AcceptLoop(asio::any_io_executor ex) : task_(std::move(ex)) {}
  std::uint16_t port() const override { return port_; }
  void set_port(std::uint16_t port) { port_ = port; }
  void abort() override { task_.abort(); }
  StrandTask& task() { return task_; }

 private:
  StrandTask task_;
  std::uint16_t port_ = 0;
};

// Until the store reports damage; then leaves the marker that makes the
// next start check and rebuild it.
Task<void> watch_store_damage(std::filesystem::path store_path) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(kDamageCheckPeriod);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    if (!store::corruption_reported()) continue;
    store::request_check(store_path);
    TAVIK_LOG_ERROR(kTarget, "the docs store is damaged; it's rebuilt on the next start");
    co_return;
  }
}

Task<EngineResult<void>> run_headless(Runtime& rt, EngineConfig config) {
  const auto& data_dir = config.data_dir;
  TAVIK_LOG_INFO(kTarget, "engine starting", {"data_dir", data_dir});
  // Signals are caught from the start: one that arrives while the engine is
  // still starting is kept and stops it in order once it serves. Without a
  // way to hear a signal the engine could only be killed, which loses what
  // is in flight: give up before anything is at work.
  TAVIK_CO_TRY(signals, TerminationSignals::listen(co_await asio::this_coro::executor));
  TAVIK_CO_TRY_VOID(platform::paths::create_data_dir(data_dir));
  TAVIK_CO_TRY_VOID(update_trial::boot(data_dir));
  TAVIK_CO_TRY(profile, EngineProfile::local(data_dir));
  auto registry = default_registry();
  AssemblyOptions options{config.mock_harness, config.edge_url};

  // Taking the instance lock may wait about a second, and opening the store
  // touches the disk: both belong on the blocking pool.
  TAVIK_CO_TRY(core,
               co_await rt.on_blocking([&] { return EngineCore::assemble(profile, registry, options); }));
  auto runtime = Engine::assemble_runtime_inner(std::move(core), config);
  const auto& services = runtime->core().shared_services();
  if (update_trial::running_as_installed_service()) services->updater->set_running_as_service(true);

  auto ex = co_await asio::this_coro::executor;
  auto shutdown_requests = ShutdownRequests::create(ex);
  MethodTable table = engine_methods();
  add_headless_methods(table, shutdown_requests);
  add_boot_methods(table, services_ready(services));
  auto methods = std::make_shared<const MethodTable>(std::move(table));
  auto engine = std::make_shared<const EngineInfo>(
      EngineInfo{services->device_id, capabilities(), platform::build_id(), 0});
  TAVIK_CO_TRY(
      server,
      serve_ipc(rt, data_dir, config.ipc_port,
                std::make_shared<MethodDispatcher>(methods, services_ready(services), engine), methods));
  services->sessions->set_ipc_token_file(data_dir / rpc::kAgentTokenFile);
  // The agents' endpoint gets a dispatcher of its own over the same methods.
  std::shared_ptr<rpc::RpcService> agents_service =
      std::make_shared<MethodDispatcher>(methods, services_ready(services), engine);
  auto endpoint_bound = bind_agent_endpoint(ex, std::move(agents_service), methods, *services->sessions, kTarget);
  co_await std::move(endpoint_bound);
  services->sessions->publish_ipc_port(server->port());
  update_trial::prove_and_commit(trial_proof(services, server->port()));
  // Start-up is over: most of the code it ran won't run again while idle.
  base::release_code_pages();

  StrandTask watcher(ex);
  watcher.spawn(watch_store_damage(services->docs_store->path()));

  auto woken = co_await async::first_of(signals->wait(), shutdown_requests->receive());
  // Stopped from outside, by a signal or over IPC: a trial is noted as
  // interrupted, so that it is tried again rather than given up on.
  update_trial::note_trial_interrupted();
  if (woken.index() == 1 && std::get<1>(woken)) TAVIK_LOG_INFO(kTarget, "headless shutdown requested over IPC");
  TAVIK_LOG_INFO(kTarget, "shutting down");
  watcher.abort();
  server->abort();
  runtime->stop_notifier();
  co_await rt.on_blocking([&] { shutdown(*runtime); });
  shutdown_requests->close();
  runtime.reset();
  co_return EngineResult<void>{};
}

}  // namespace

EngineRuntime::~EngineRuntime() {
  stop_notifier();
  core_.reset();
}

void EngineRuntime::set_notifier(TaskHandle task) {
  std::lock_guard lock(notifier_mutex_);
  notifier_.emplace(std::move(task));
}

void EngineRuntime::set_sign_in(TaskHandle task) {
  std::lock_guard lock(sign_in_mutex_);
  sign_in_.emplace(std::move(task));
}

void EngineRuntime::stop_notifier() {
  std::optional<TaskHandle> notifier, sign_in;
  {
    std::lock_guard lock(notifier_mutex_);
    notifier.swap(notifier_);
  }
  {
    std::lock_guard lock(sign_in_mutex_);
    sign_in.swap(sign_in_);
  }
  if (notifier) notifier->abort();
  if (sign_in) sign_in->abort();
}

EngineResult<std::unique_ptr<IpcServer>> serve_ipc(Runtime& runtime, const std::filesystem::path& data_dir,
                                                   std::uint16_t port, std::shared_ptr<rpc::RpcService> service,
                                                   std::shared_ptr<const rpc::MethodPolicy> policy) {
  auto tokens = rpc::issue_tokens(data_dir);
  if (!tokens) return std::unexpected(EngineError(tokens.error()));
  auto server = std::make_unique<AcceptLoop>(runtime.executor());
  auto listener = rpc::Listener::bind_loopback(server->task().strand(), port);
  if (!listener) return std::unexpected(EngineError::other(listener.error().display()));
  // With port 0 the system chose one: the bound port is the one to tell.
  const std::uint16_t bound = listener->port();
  server->set_port(bound);
  TAVIK_LOG_INFO(kTarget, "IPC server listening", {"port", bound});
  server->task().spawn(rpc::serve_ws_listener_scoped(std::move(*listener), std::move(service), std::move(policy),
                                                     std::move(*tokens)));
  return std::unique_ptr<IpcServer>(std::move(server));
}

void keep_data_folder_from_sandboxes(const std::filesystem::path& data_dir, const Repos& repos) {
  // Codex's sandbox lets a command read the whole disk. The IPC tokens would
  // let a sandboxed run act as the person or as any agent, the sign-in is the
  // person's account and the stores hold every chat: the folder is hidden as
  // a whole, so a file added to it later is hidden too.
  // Codex itself, under the same rule, reads the instructions of every
  // folder from a run's own up: where that passes through the data folder,
  // it finds none there rather than failing the thread.
  std::vector<std::filesystem::path> reachable = {repos.scratch_dir(), repos.default_repos_dir(),
                                                  data_dir / "AGENTS.md", data_dir / "AGENTS.override.md"};
  const std::filesystem::path worktrees = repos.worktrees_root().lexically_normal();
  const std::filesystem::path folder = data_dir.lexically_normal();
  if (auto inside = worktrees.lexically_relative(folder); !inside.empty() && *inside.begin() != "..")
    reachable.push_back(worktrees);
  harness::codex::keep_unreadable({data_dir}, reachable);
}

std::unique_ptr<EngineRuntime> Engine::assemble_runtime_inner(std::unique_ptr<EngineCore> core,
                                                              const EngineConfig& config) {
  // The watcher is running before discovery starts, so no change of the
  // chats, runs or terminals after this point goes unnoticed. Its first
  // list is taken together with the receiver, under the same read lock.
  Runtime* rt = Runtime::current();
  if (rt == nullptr) {
    std::fputs("assemble_runtime_inner called outside the engine runtime\n", stderr);
    std::abort();
  }
  const Services& s = core->services();
  auto chats = s.workspace->watch_chats();
  auto read_chats = chats_read_since(s.workspace);
  DeviceChatFolders current(s.device_id);
  read_chats(chats, [&](const ChatList& list, const ChangedRows* changed) { (void)current.update(list, changed); });
  // The scans look this device's chats up where the watcher keeps them.
  std::shared_ptr<const preview::ChatFolders> folders = current.folders();
  asio::co_spawn(rt->executor(),
                 watch_preview_wakeups({std::move(chats), s.sessions->watch_sessions(), s.terminals->watch_state(),
                                        std::move(read_chats)},
                                       std::move(current), s.previews->wakeups()),
                 asio::detached);
  s.previews->start(preview_ownership_provider(std::move(folders), s.terminals, s.sessions));
  update::channel::set_data_dir(config.data_dir);
  // Before the update restarts the engine's service, what is in memory goes
  // to disk. The hook outlives this engine (it stays registered for the
  // process), so it holds the hosts weakly and does nothing once they are gone.
  update::BEFORE_RESTART.set(restart_flush_hook(s.chat_docs, s.workspace));
  TAVIK_LOG_INFO(kTarget, "engine core assembled", {"device_id", s.device_id});
  if (auto exe = platform::current_executable()) {
    std::string base = s.auth->web_base();
    while (!base.empty() && base.back() == '/') base.pop_back();
    harness::codex::use_provider(base + "/api/inference/v1", *exe, {"access-token"});
  }
  keep_data_folder_from_sandboxes(config.data_dir, *s.repos);
  // Desktop banners belong to the application's engine (its background
  // mode marks them available); a headless engine raises none. Sign-in runs
  // no background task here.
  if (notify::marked_available())
    spawn_session_notifications(rt->executor(), s.data_dir, s.viewport_focus,
                                s.workspace->merged_sessions_watch(s.sessions->watch_activity(), s.sessions->activity_since()),
                                s.workspace->watch_chats());
  return std::make_unique<EngineRuntime>(std::move(core));
}

EngineResult<void> Engine::run(Runtime& runtime, EngineConfig config) {
  return runtime.block_on(run_headless(runtime, std::move(config)));
}

}  // namespace tavik::engine
