#pragma once
// The sessions engine: starting, steering, stopping and recovering agent
// runs. This engine starts no runs, so every question about runs answers
// "none".

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/core/error.hpp"
#include "engine/sessions/enums.hpp"
#include "engine/sessions/tool_output.hpp"
#include "async/watch.hpp"
#include "proto/entities.hpp"

namespace tavik::mcp {
class McpHttpServer;
}

namespace tavik::engine {

class HarnessRegistry;
class TitleGenerator;
class Uploads;
class WorkspaceHost;

// Called with the chat id at the start of each turn.
using TurnListener = std::function<void(const std::string& chat_id)>;

// What the sessions engine tells whoever hosts the chats' documents about
// its runs. Listeners are held weakly: the host owns the sessions engine,
// never the other way round.
class RunListener {
 public:
  virtual ~RunListener() = default;
  // The chat's run ended: its next queued message may go.
  virtual void run_ended(std::string_view chat_id) = 0;
};

// How a queued message reaches a chat's run: as a new turn, as a steer of
// the live run (a new turn when there is none), or after stopping the turn
// in flight.
enum class DeliveryMode : std::uint8_t { NewTurn, Steer, StopThenNewTurn };


// What the sessions engine is built with.
struct SessionsDeps {
  std::string device_id;
  std::shared_ptr<store::RunJournal> journal;
  std::shared_ptr<HarnessRegistry> harnesses;
  std::shared_ptr<WorkspaceHost> workspace;  // its chat deletions end their runs
  std::filesystem::path scratch_repos;       // the scratch repositories of chats without a project
  std::shared_ptr<Uploads> uploads;          // where generated images are kept
  std::filesystem::path generated_images;    // where the agents leave them
  std::shared_ptr<TitleGenerator> titles;
  TurnListener turn_started;                 // may be empty
};

class SessionsEngine {
 public:
  static std::shared_ptr<SessionsEngine> create(SessionsDeps deps);

  // Adds a listener to the runs' events; it is dropped once it is gone.
  void listen(std::weak_ptr<RunListener> listener);

  // Runs left by an earlier engine that were brought back; none here.
  [[nodiscard]] EngineResult<std::size_t> recover_stale() { return 0; }

  // Where agent runs find the agents' token, and the engine's IPC port,
  // published once the engine listens.
  void set_ipc_token_file(std::filesystem::path path);
  std::optional<std::filesystem::path> ipc_token_file() const;
  void publish_ipc_port(std::uint16_t port) { ipc_port_.store(port | 0x10000u, std::memory_order_release); }
  std::optional<std::uint16_t> ipc_port() const {
    auto v = ipc_port_.load(std::memory_order_acquire);
    if (!(v & 0x10000u)) return std::nullopt;
    return static_cast<std::uint16_t>(v & 0xffffu);
  }

  // The agents' MCP endpoint the runs hand their grants from; one given
  // later replaces the one held.
  void set_mcp_server(std::shared_ptr<mcp::McpHttpServer> server);
  std::shared_ptr<mcp::McpHttpServer> mcp_server() const;

  // A pre-warmed agent runtime waiting for its chat's first turn.
  struct WarmStart {
    std::string chat_id;
  };
  // Empties the table of warm starts and hands them over (none here).
  std::vector<WarmStart> take_warm_starts() { return {}; }
  // Ends one warm start, logging "warm start stopped".
  void end_warm_start(WarmStart warm);

  bool any_active() const { return false; }
  std::size_t active_count() const { return 0; }
  bool turn_in_flight(std::string_view) const { return false; }
  bool is_live(std::string_view) const { return false; }

  // Handing a person's message to a chat's run. This engine starts no runs:
  // a message delivered now fails, and nothing waits for a turn's end.
  [[nodiscard]] EngineResult<void> dispatch_with(std::string_view /*chat_id*/, proto::HarnessId,
                                                 const proto::RunRequest&,
                                                 std::optional<std::string_view> /*message_id*/) {
    return std::unexpected(EngineError::other("Starting a run is not available in this engine yet"));
  }
  // Hands the message to the chat's live run; with no run there is none.
  [[nodiscard]] EngineResult<SteerOutcome> steer_now(std::string_view /*chat_id*/, std::string_view /*message_id*/,
                                                     std::string_view /*prompt*/,
                                                     const std::vector<std::string>& /*attachments*/,
                                                     std::int64_t /*at_ms*/) {
    return SteerOutcome::NotSteerable;
  }
  // Records the person's stop and stops the turn in flight.
  void stop_turn(std::string_view) {}
  // Whether a message for the chat, delivered in `mode`, would wait for the
  // running turn's end; false while no turn is in flight.
  bool defers_to_turn_end(std::string_view, DeliveryMode) const { return false; }
  // The last run request started for the chat.
  std::optional<proto::RunRequest> last_request(std::string_view) const { return std::nullopt; }
  // The chats that have a run, and those whose runs keep the engine busy.
  std::vector<std::string> chats_with_runs() const { return {}; }
  std::vector<std::string> chats_with_work() const { return {}; }

  // Shutdown: runs that end from now on were cut by the shutdown.
  void set_shutdown_cut() { shutdown_cut_.store(true); }
  bool shutdown_cut() const { return shutdown_cut_.load(); }
  // Set when the engine stops for an update: unfinished runs are marked cut.
  bool interrupt_marked() const { return false; }
  // Raises the cancellation signal of the chat's run.
  void cancel_run(std::string_view) {}
  // The sessions of the chats that had activity, marked stopped at `at_ms`.
  std::vector<proto::Session> stopped_sessions(std::int64_t at_ms) const;
  void publish_sessions(std::vector<proto::Session> sessions);
  // A person follows the chat's transcript while the returned guard lives;
  // viewers are counted per chat, and every change of the count bumps
  // `viewer_changes`.
  class ViewerGuard;
  [[nodiscard]] ViewerGuard retain_viewer(std::string chat_id);
  std::size_t viewers(std::string_view chat_id) const;
  async::ChangeNotifier& viewer_changes() const { return viewers_->changes; }

  // The published sessions, followed as they change; closed when the
  // sessions engine is dropped.
  async::WatchReceiver<std::vector<proto::Session>> watch_sessions() const { return sessions_.subscribe(); }

  // A page of a command's whole output; runs on the caller's thread, which
  // must be one that may block.
  [[nodiscard]] std::expected<ToolOutputPage, ToolOutputError> read_tool_output(std::string_view chat_id,
                                                                  std::string_view tool_id,
                                                                  std::uint64_t offset) const;

  // --- a chat's run and its background work -----------------------------------

  // Stops the chat's run and waits, polling every 10 ms a bounded number of
  // times, until its session is no longer live. Blocks the calling thread:
  // call it where blocking is allowed. A chat without a live run is idle at
  // once.
  [[nodiscard]] EngineResult<void> stop_and_wait_idle(std::string_view chat_id);

  // The background tasks a chat's agent asked to wait on, sorted into those
  // that name a current task of its run and the rest.
  struct AwaitedTasks {
    std::vector<std::string> matched;
    std::vector<std::string> unmatched;
  };
  enum class AwaitRefusal : std::uint8_t {
    NoLiveRun,  // the chat has no live run on this engine
    NoWakeup,   // the run's runtime cannot wake the agent when background work ends
  };
  // Marks the named tasks (trimmed, blanks skipped, repeats ignored) as
  // awaited, with `waiting`, by the chat's live run.
  [[nodiscard]] std::expected<AwaitedTasks, AwaitRefusal> await_background(std::string_view chat_id,
                                                                           const std::vector<std::string>& task_ids,
                                                                           bool waiting);
  // Clears the waiting marks of the chat's live run; false without one.
  bool stop_waiting(std::string_view chat_id);
  // Asks the live run's background task to stop; false when the chat has no
  // live run or the run no such task.
  bool stop_background_task(std::string_view chat_id, std::string_view task_id);
  // Hides a background command from the chat's shown tasks.
  void hide_command(std::string_view chat_id, std::string_view command_id);

  // The captured output of a background task of the chat's live run; none
  // without a live run or such a task. May block: call it where blocking is
  // allowed.
  struct BackgroundOutput {
    std::string text;
    bool truncated = false;
  };
  std::optional<BackgroundOutput> read_background_output(std::string_view chat_id, std::string_view task_id) const;

  // The agent's own session behind the chat's live run; none without one.
  struct HarnessSession {
    std::string session_id;
    proto::HarnessId harness = proto::HarnessId::Codex;
  };
  std::optional<HarnessSession> harness_session(std::string_view chat_id) const;

 private:
  explicit SessionsEngine(SessionsDeps deps) : deps_(std::move(deps)) {}

  const SessionsDeps deps_;
  std::atomic<bool> shutdown_cut_{false};
  std::atomic<std::uint32_t> ipc_port_{0};  // bit 16 set once published
  async::WatchSender<std::vector<proto::Session>> sessions_{std::vector<proto::Session>{}};  // locks on its own

  // Shared with the viewer guards, which may outlive the engine.
  struct ViewerTable {
    mutable std::mutex mutex;  // guards count; no other lock is taken under it
    std::map<std::string, std::size_t, std::less<>> count;
    mutable async::ChangeNotifier changes;
    void add(const std::string& chat_id) {
      {
        std::lock_guard lock(mutex);
        ++count[chat_id];
      }
      changes.notify();
    }
    void remove(const std::string& chat_id) {
      {
        std::lock_guard lock(mutex);
        if (auto it = count.find(chat_id); it != count.end() && --it->second == 0) count.erase(it);
      }
      changes.notify();
    }
  };
  std::shared_ptr<ViewerTable> viewers_ = std::make_shared<ViewerTable>();

  mutable std::mutex mutex_;  // guards everything below; taken after DocHost's, never before
  std::vector<std::weak_ptr<RunListener>> listeners_;
  std::optional<std::filesystem::path> ipc_token_file_;
  std::shared_ptr<mcp::McpHttpServer> mcp_server_;
};

class SessionsEngine::ViewerGuard {
 public:
  ViewerGuard(ViewerGuard&& other) noexcept = default;
  ViewerGuard& operator=(ViewerGuard&& other) noexcept {
    if (this != &other) {
      release();
      table_ = std::move(other.table_);
      chat_id_ = std::move(other.chat_id_);
    }
    return *this;
  }
  ~ViewerGuard() { release(); }

 private:
  friend class SessionsEngine;
  ViewerGuard(std::shared_ptr<ViewerTable> table, std::string chat_id)
      : table_(std::move(table)), chat_id_(std::move(chat_id)) {
    table_->add(chat_id_);
  }
  void release() {
    if (auto table = std::exchange(table_, nullptr)) table->remove(chat_id_);
  }

  std::shared_ptr<ViewerTable> table_;
  std::string chat_id_;
};

inline SessionsEngine::ViewerGuard SessionsEngine::retain_viewer(std::string chat_id) {
  return ViewerGuard(viewers_, std::move(chat_id));
}

inline std::size_t SessionsEngine::viewers(std::string_view chat_id) const {
  std::lock_guard lock(viewers_->mutex);
  auto it = viewers_->count.find(chat_id);
  return it == viewers_->count.end() ? 0 : it->second;
}

}  // namespace tavik::engine
