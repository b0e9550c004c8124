/*
 * Brings a running engine down in one fixed order. Previews and document queues stop first, then
 * the agent runs are cancelled and waited for, and after that the journal, the documents and the
 * workspace are written out. The subsystems are reached through the runtime's core, and a flush
 * that fails is logged without ending the sequence.
 */
#include "engine/shutdown.hpp"

#include <chrono>
#include <thread>

#include "base/log.hpp"
#include "engine/auth.hpp"
#include "engine/change_requests.hpp"
#include "engine/commands.hpp"
#include "engine/diff_sync.hpp"
#include "engine/doc_host.hpp"
#include "engine/engine.hpp"
#include "engine/previews.hpp"
#include "store/run_journal.hpp"
#include "engine/session_activity.hpp"
#include "engine/sessions.hpp"
#include "engine/spaces_sync.hpp"
#include "engine/terminals.hpp"
#include "engine/updater.hpp"
#include "engine/workspace_files.hpp"
#include "engine/workspace_host.hpp"
#include "store/docs_store.hpp"

namespace tavik::engine {
namespace {

// 500 checks of 10 ms make the 5 s limit of one chat. The chats are waited for in turn, so three
// agents that ignore their cancellation can take 15 s.
constexpr auto kLiveCheck = std::chrono::milliseconds(10);
constexpr int kLiveChecks = 500;
constexpr auto kRefreshWait = std::chrono::seconds(3);

void stop_runs(SessionsEngine& sessions, store::RunJournal& journal) {
  sessions.set_shutdown_cut();
  // Pre-warmed agent runtimes are dropped unused.
  (void)sessions.take_warm_starts();
  // Listed once, before the first cancellation, so that both loops below go over the same chats.
  const auto chats = sessions.chats_with_runs();
  if (!sessions.interrupt_marked()) {
    for (const auto& chat : chats) {
      // Asked before any run is cancelled, as a cancelled turn may no longer count as in flight.
      if (!sessions.turn_in_flight(chat)) continue;
      journal.note_user_stop(chat);
    }
  }
  for (const auto& chat : chats) {
    sessions.cancel_run(chat);
    // An agent that ignores its cancellation holds the shutdown up for at
    // most five seconds.
    for (int i = 0; i < kLiveChecks && sessions.is_live(chat); ++i) std::this_thread::sleep_for(kLiveCheck);
  }
}

}  // namespace

void shutdown(EngineRuntime& runtime) {
  EngineCore& core = runtime.core();
  core.previews()->shutdown();
  core.doc_host()->pause_all_queues();
  stop_runs(*core.sessions(), *core.journal());
  // Comes after the runs have been stopped, so that what they journaled while ending is flushed
  // too.
  core.journal()->flush_all();
  core.terminals()->shutdown();
  core.commands()->shutdown();
  core.session_activity()->shutdown();

  auto stopped = core.sessions()->stopped_sessions(now_ms());
  // A session is recorded when the workspace still has its chat; the whole list is published below
  // either way.
  for (const auto& session : stopped)
    if (core.workspace()->chat(session.chat_id)) core.workspace()->record_session(session);
  core.sessions()->publish_sessions(std::move(stopped));

  core.change_requests()->cancel();
  if (!core.auth()->quiesce_refresh(kRefreshWait))
    TAVIK_LOG_WARN("tavik_engine::auth", "a token refresh was still running at shutdown");
  if (auto updater = core.updater()) updater->stop();
  core.diff_sync()->shutdown();
  core.workspace_files()->shutdown();
  core.spaces_sync()->shutdown();
  if (auto flushed = core.doc_host()->shutdown_workers(); !flushed)
    TAVIK_LOG_ERROR("tavik_engine::doc_host", "shutdown snapshot flush failed", {"error", flushed.error()});
  if (auto flushed = core.doc_host()->flush_all(); !flushed)
    TAVIK_LOG_ERROR("tavik_engine::doc_host", "flush of open chats failed", {"error", flushed.error()});
  core.workspace()->shutdown();
  core.doc_host()->store()->checkpoint_truncate();
  core.sessions()->clear_doc_host();
  // The agents' endpoint reaches the engine's service, which holds the
  // sessions engine that holds the endpoint: letting go of it here stops
  // its accept loop and breaks that cycle.
  core.sessions()->set_mcp_server(nullptr);
}

}  // namespace tavik::engine
