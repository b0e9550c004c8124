#pragma once
// The engine's run in background mode, when the desktop application starts
// and owns it. Unlike the headless run it waits up to a minute for the
// instance lock (a previous engine may still be stopping), serves IPC before
// the core exists (requests wait in the deferred service), follows the
// application's quit and return, and stops on a signal, a stop request, the
// application having quit with nothing pending, or a failed assembly. It
// can also hand over to an update: leave the start of the new engine to the
// application, or replace its own process image with the installed engine.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/file.hpp"
#include "engine/run/engine.hpp"
#include "engine/run/keep_running.hpp"
#include "async/watch.hpp"
#include "update/install.hpp"

namespace tavik::engine {

class EngineCell;
class EngineCore;
class Runtime;
class SessionsEngine;
class ShutdownRequests;
class Terminals;
class Updater;

struct ManagedTimings {
  std::chrono::milliseconds lock_wait{60000};   // for the instance lock
  std::chrono::milliseconds serve_wait{60000};  // for the IPC port
  std::chrono::milliseconds retry{250};
  IdleTimings idle;
};

// The restart hook's decision for `data_dir` when the running executable is
// `exe` (none: it cannot be found): either stop (sent on `stop`), with
// `restart` raised when this engine is to start the new version itself, or
// an error for the person when it cannot start it at all.
[[nodiscard]] EngineResult<void> restart_into_update(const std::filesystem::path& data_dir,
                                       const std::optional<std::filesystem::path>& exe, ShutdownRequests& stop,
                                       std::atomic<bool>& restart);

// Where the installed engine executable lies for an engine running from
// `exe` in an installation of `kind`.
std::filesystem::path installed_engine(const std::filesystem::path& exe, const update::InstallKind& kind);

// Replaces the process image with the installed engine, with this process's
// arguments after the first. Returns only with the failure.
base::IoError exec_installed();

// The program the agents launch for their MCP server: this executable, or
// the installed copy when the running image was moved or deleted; none when
// neither exists.
std::optional<std::filesystem::path> mcp_command();

// Whether a process of the desktop application runs: an executable in
// TAVIK_APP's "Contents/MacOS" folder that is not the engine itself.
bool app_starts_engine();

// After an update hand-over did not replace the process: true when another
// engine has the update in hand (this one should end), false when this one
// should come back on the installed version. Blocks for up to about a
// second on the instance lock.
bool after_a_failed_update(const std::filesystem::path& data_dir);

// An unbounded channel of unit events: senders on any thread, one receiving
// task.
class ChangeEvents {
 public:
  void send();
  void close();
  // True for an event, false once closed with nothing left.
  boost::asio::awaitable<bool> recv();

 private:
  mutable std::mutex mutex_;  // guards pending_ and closed_
  std::uint64_t pending_ = 0;
  bool closed_ = false;
  async::ChangeNotifier changes_;
};

enum class Received { Event, Closed, TimedOut };
// The next event of `events`, waiting at most `limit`.
boost::asio::awaitable<Received> recv_with_timeout(ChangeEvents& events, std::chrono::milliseconds limit);

struct UninstallTimings {
  std::chrono::milliseconds poll{30000};   // checks while the watches are not all live
  std::chrono::milliseconds settle{500};   // quiet time that ends a burst of changes
};

// What the uninstall watch follows and whom it tells. The engine's services
// are held weakly: the watch must not keep them past the engine's shutdown,
// and it ends once they are gone.
struct UninstallWatch {
  std::filesystem::path installed;               // the installed engine executable
  std::optional<std::filesystem::path> watched;  // the installation's folder
  std::weak_ptr<Updater> updater;                // woken on every change; may be none
  std::weak_ptr<SessionsEngine> sessions;
  std::weak_ptr<Terminals> terminals;
  std::weak_ptr<ShutdownRequests> stop;
  UninstallTimings timings;
};

// Starts the watch task on `runtime`: it stops the engine (one message on
// `stop`) once the installed engine is gone and nothing is in use, and wakes
// the updater whenever the installation changes.
void start_uninstall_watch(Runtime& runtime, UninstallWatch watch);

// The uninstall watch of this process's installation, for the assembled
// `core`; nothing is watched when the executable cannot be found.
void stop_when_uninstalled(Runtime& runtime, EngineCore& core, std::shared_ptr<ShutdownRequests> stop);

// The managed run on `runtime`, blocking the calling thread until the engine
// has stopped.
[[nodiscard]] EngineResult<void> run_managed(Runtime& runtime, EngineConfig config, ManagedTimings timings = {});

}  // namespace tavik::engine
