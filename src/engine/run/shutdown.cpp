#include "engine/run/shutdown.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/log.hpp"
#include "engine/auth/auth.hpp"
#include "engine/source_control/change_requests.hpp"
#include "engine/source_control/checkout_change_requests.hpp"
#include "engine/terminals/commands.hpp"
#include "engine/checkout_diffs/diff_sync.hpp"
#include "engine/assembly/services.hpp"
#include "engine/chat_docs/chat_docs.hpp"
#include "engine/doc_host/doc_host.hpp"
#include "engine/titles/titles.hpp"
#include "engine/run/engine.hpp"
#include "engine/previews/previews.hpp"
#include "store/run_journal.hpp"
#include "engine/sessions/session_activity.hpp"
#include "engine/sessions/sessions.hpp"
#include "engine/sessions/warm_start.hpp"
#include "engine/repos/spaces.hpp"
#include "engine/terminals/terminals.hpp"
#include "engine/update/updater.hpp"
#include "engine/workspace/workspace_files.hpp"
#include "engine/workspace/workspace_host.hpp"
#include "store/docs_store.hpp"

namespace tavik::engine {
namespace {

// Each service's shutdown failures go under that service's own target.
constexpr std::string_view kAuthTarget = "tavik_engine::auth";
constexpr std::string_view kDocHostTarget = "tavik_engine::doc_host";
constexpr auto kLiveCheck = std::chrono::milliseconds(10);
constexpr int kLiveChecks = 500;
constexpr auto kRefreshWait = std::chrono::seconds(3);
constexpr auto kWarmEndWait = std::chrono::seconds(5);

void stop_runs(SessionsEngine& sessions, store::RunJournal& journal) {
  sessions.set_shutdown_cut();
  // Warm agent runtimes nobody took are ended, and their agent processes
  // with them; a harness slow to let go holds the shutdown up a few seconds
  // at most.
  if (auto warm = sessions.warm_starts(); warm && sessions.task_executor()) {
    auto ended = boost::asio::co_spawn(sessions.task_executor(), warm->end_all_warm(), boost::asio::use_future);
    (void)ended.wait_for(kWarmEndWait);
  }
  const auto chats = sessions.chats_with_runs();
  if (!sessions.interrupt_marked()) {
    for (const auto& chat : chats) {
      if (!sessions.turn_in_flight(chat)) continue;
      journal.note_user_stop(chat);
    }
  }
  // Every run is asked to stop before any is waited for, so that they
  // wind down together: agents that ignore their cancellation hold the
  // shutdown up for five seconds at most, however many there are.
  for (const auto& chat : chats) sessions.cancel_run(chat);
  for (int i = 0; i < kLiveChecks; ++i) {
    if (std::none_of(chats.begin(), chats.end(), [&](const auto& chat) { return sessions.is_live(chat); })) break;
    std::this_thread::sleep_for(kLiveCheck);
  }
}

}  // namespace

void shutdown(EngineRuntime& runtime) {
  const Services& services = runtime.core().services();
  services.previews->shutdown();
  services.doc_host->pause_all_queues();
  stop_runs(*services.sessions, *services.journal);
  services.titles->shutdown();
  services.journal->flush_all();
  services.terminals->shutdown();
  services.commands->shutdown();
  services.session_activity->shutdown();

  auto stopped = services.sessions->stopped_sessions(now_ms());
  for (const auto& session : stopped)
    if (auto chat = services.workspace->chat(session.chat_id); chat && *chat)
      services.workspace->record_session(session);
  services.sessions->publish_sessions(std::move(stopped));

  services.change_requests->cancel();
  if (!services.auth->quiesce_refresh(kRefreshWait))
    TAVIK_LOG_WARN(kAuthTarget, "a token refresh was still running at shutdown");
  services.updater->stop();
  services.diff_sync->shutdown();
  services.source_control->shutdown();
  services.workspace_files->shutdown();
  services.spaces_sync->shutdown();
  services.doc_host->shutdown_workers();
  if (auto flushed = services.chat_docs->shutdown_workers(); !flushed)
    TAVIK_LOG_ERROR(kDocHostTarget, "shutdown snapshot flush failed", {"error", flushed.error()});
  if (auto flushed = services.chat_docs->flush_all(); !flushed)
    TAVIK_LOG_ERROR(kDocHostTarget, "flush of open chats failed", {"error", flushed.error()});
  services.workspace->shutdown();
  services.docs_store->checkpoint_truncate();
  // The agents' endpoint reaches the engine's methods, whose services hold
  // the sessions engine that holds the endpoint: letting go of it here stops
  // its accept loop and breaks that cycle.
  services.sessions->set_mcp_server(nullptr);
}

}  // namespace tavik::engine
