#pragma once
// The task that drives one `codex app-server` for one run of the Codex
// harness: it initialises the app server (unless it came warm), opens the
// run's thread, announces the session, starts the first turn once Codex
// has announced the run's own MCP server started (or failed), and then turns
// the engine's side of the run (steering, interrupts, stop, requests to stop
// background commands) into requests to the app server, and the app server's
// notifications and requests into agent events. Every turn ends with one
// Done. The session owns its app server and stops it (with the processes it
// left behind) when the run ends.

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <filesystem>

#include "async/channel.hpp"
#include "harness/codex/app_server.hpp"
#include "harness/harness.hpp"
#include "proto/agent.hpp"

namespace tavik::harness::codex {

struct AppServer;

struct RunFlags {
  bool title_run = false;    // the session generates a chat title
  bool idle_start = false;   // open the thread, start no turn
  bool initialized = false;  // the app server came warm, already initialised
};

struct RunSessionInputs {
  std::filesystem::path executable;  // used again when the app server must be relaunched
  proto::RunRequest request;
  RunEnv run_env;  // the run's own environment variables
  RunFlags flags;
  std::chrono::milliseconds kill_grace{2000};  // from stop to SIGTERM of a turn that will not end
  std::chrono::milliseconds stop_grace{3000};  // from SIGTERM to SIGKILL
  // Where the process table is read: the runtime's pool for blocking work;
  // the session's own executor when none is given.
  boost::asio::any_io_executor blocking;
};

// Starts the run session as a detached task on `ex`. It owns `app_server`
// and the run context from now on; `events` is the sending half of the
// run's output channel (kRunEventsCapacity), whose receiver the caller hands
// to the engine. The session sends agent events only: its failures travel
// inside Done.
void start_run_session(const boost::asio::any_io_executor& ex, RunSessionInputs inputs, AppServer app_server,
                       async::Sender<RunItem> events, RunContext context);

}  // namespace tavik::harness::codex
