#pragma once
// The sessions engine: owns every agent run of this device. It turns a
// chat's next message into a run (dispatch), steers and stops live runs,
// relays the agent's questions and the person's answers, keeps the session
// rows the person's views follow, and recovers runs cut by the last stop.
//
//   auto sessions = TAVIK_TRY(SessionsEngine::create({.device_id = id, .chat_docs = docs, ...}));
//   auto run_id = co_await sessions->dispatch_with(chat, HarnessId::Codex, request, message_id);
//   co_await sessions->stop_and_wait_idle(chat);
//
// Each table behind the engine has its own lock; an operation holds one at
// a time and never across a wait. Queries never fail: a chat the engine does
// not know answers false, zero or nothing.
//
// Everything the engine needs comes in `SessionsDeps`. A few facts become
// known only once the engine's endpoints are bound or its runtime runs, and
// are set then by the engine's runner: the IPC token file and port, the
// agents' MCP endpoint, the runtime, and the session-activity tracker (which
// itself follows this engine).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "async/watch.hpp"
#include "engine/core/error.hpp"
#include "engine/core/runtime.hpp"
#include "engine/sessions/enums.hpp"
#include "engine/sessions/run_table.hpp"
#include "engine/sessions/tool_output.hpp"
#include "harness/background.hpp"
#include "proto/agent.hpp"
#include "proto/entities.hpp"

namespace tavik::mcp {
class McpHttpServer;
}
namespace tavik::store {
class RunJournal;
}

namespace tavik::engine {

class ChatDocHandle;
class ChatDocs;
struct AgentMcp;
struct DriverStart;
class HarnessRegistry;
class SessionActivity;
class TitleGenerator;
class Uploads;
class WarmStarts;
class WorkspaceHost;

// Told, with the chat id and the run's working folder, when a turn starts.
using TurnListener = std::function<void(const std::string& chat_id, const std::string& cwd)>;

// What the sessions engine tells whoever delivers the chats' queued
// messages about its runs. Listeners are held weakly.
class RunListener {
 public:
  virtual ~RunListener() = default;
  // The chat's turn ended (its row is no longer busy), or its revival after
  // a restart did: its next queued message may go.
  virtual void run_ended(std::string_view chat_id) = 0;
};

// The listeners to turn ends, shared with the run table's row hook.
// Listeners are told on `ex` once it is set: a row changes under the run
// table's lock, and a listener may well start a dispatch of its own.
class RunListeners : public std::enable_shared_from_this<RunListeners> {
 public:
  void add(std::weak_ptr<RunListener> listener);
  void set_executor(boost::asio::any_io_executor ex);
  void turn_ended(std::string_view chat_id);

 private:
  void tell(const std::string& chat_id);

  std::mutex mutex_;  // guards the fields below; released before any listener is called
  std::vector<std::weak_ptr<RunListener>> listeners_;
  boost::asio::any_io_executor ex_;
};

// How a queued message reaches a chat's run: given to dispatch (which
// decides between a new turn and steering), steered into the running turn
// now, or sent after stopping the turn in flight.
enum class DeliveryMode : std::uint8_t { Send, Steer, StopThenSend };

// What the sessions engine is built with.
struct SessionsDeps {
  std::string device_id;
  std::shared_ptr<ChatDocs> chat_docs;  // required: runs write the chats' transcripts
  std::shared_ptr<store::RunJournal> journal;
  std::shared_ptr<HarnessRegistry> harnesses;
  std::shared_ptr<WorkspaceHost> workspace;  // may be empty in tests
  // The harness of a chat that names none: the mock one, else Codex.
  bool mock_harness = false;
  // Where runs without a folder of their own work; empty: ~/.vessik/scratch.
  std::optional<std::filesystem::path> scratch_root;
  // Where the agent leaves the images it generates, and the upload store
  // that keeps the copies shown in the transcript; none: they are not shown.
  std::shared_ptr<Uploads> uploads;
  std::optional<std::filesystem::path> generated_images;
  std::shared_ptr<TitleGenerator> titles;  // none: chats keep their titles
  TurnListener turn_listener;              // none: nobody is told
};

// A command the commands service shows among a chat's background tasks.
struct CommandTask {
  std::string command_id;
  std::string task_id;
  std::string command;
  std::optional<std::string> description;
  std::int64_t started_at_ms = 0;
  std::optional<std::string> qualifier;
};

// Who looks at which chat. Entries stay once made; a chat last viewed keeps
// the instant its count fell to zero.
class Viewers {
 public:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    std::size_t count = 0;
    std::optional<Clock::time_point> released_at;
  };

  void retain(const std::string& chat_id);
  void release(const std::string& chat_id);
  std::optional<Entry> entry(std::string_view chat_id) const;
  // Bumped by every retain and release.
  async::ChangeNotifier& changes() const { return changes_; }

 private:
  mutable std::mutex mutex_;  // guards entries_; the notifier is bumped after it is released
  std::map<std::string, Entry, std::less<>> entries_;
  mutable async::ChangeNotifier changes_;
};

// Holds a view of a chat; dropping it releases the view.
class Viewer {
 public:
  Viewer(std::shared_ptr<Viewers> viewers, std::string chat_id);
  Viewer(Viewer&& other) noexcept = default;
  Viewer& operator=(Viewer&& other) noexcept;
  Viewer(const Viewer&) = delete;
  Viewer& operator=(const Viewer&) = delete;
  ~Viewer() { release(); }

 private:
  void release();
  std::shared_ptr<Viewers> viewers_;
  std::string chat_id_;
};

class SessionsEngine : public std::enable_shared_from_this<SessionsEngine> {
 public:
  // Refusal: "the sessions engine needs the chat documents".
  [[nodiscard]] static EngineResult<std::shared_ptr<SessionsEngine>> create(SessionsDeps deps);
  ~SessionsEngine();
  SessionsEngine(const SessionsEngine&) = delete;
  SessionsEngine& operator=(const SessionsEngine&) = delete;

  // --- what it was built with ------------------------------------------------

  const std::shared_ptr<ChatDocs>& chat_docs() const { return deps_.chat_docs; }
  // The chat's open document.
  [[nodiscard]] EngineResult<std::shared_ptr<ChatDocHandle>> doc_handle(std::string_view chat_id) const;
  const std::shared_ptr<TitleGenerator>& titles() const { return deps_.titles; }
  const std::shared_ptr<Uploads>& uploads() const { return deps_.uploads; }
  const std::optional<std::filesystem::path>& generated_images_folder() const { return deps_.generated_images; }
  const TurnListener& turn_listener() const { return deps_.turn_listener; }
  // The root given at assembly, else ~/.vessik/scratch.
  std::filesystem::path scratch_root() const;
  proto::HarnessId default_harness() const {
    return deps_.mock_harness ? proto::HarnessId::Mock : proto::HarnessId::Codex;
  }
  // A run request for the chat built from its registry row (working folder,
  // configuration) with `prompt`; none when the row cannot be read.
  std::optional<proto::RunRequest> request_from_chat_row(std::string_view chat_id, std::string_view prompt) const;
  // The harness a request runs with: its own, else the chat's configured
  // one, else the engine's default.
  proto::HarnessId harness_for_request(std::string_view chat_id, const proto::RunRequest& request) const;

  // --- late facts -----------------------------------------------------------------

  // Replaceable: set once the engine's endpoints are bound.
  void set_ipc_token_file(std::filesystem::path path);
  std::optional<std::filesystem::path> ipc_token_file() const;
  // Replaceable; none drops the endpoint (at shutdown, which stops its
  // accept loop: the endpoint reaches the services that hold this engine).
  void set_mcp_server(std::shared_ptr<mcp::McpHttpServer> server);
  std::shared_ptr<mcp::McpHttpServer> mcp_server() const;

  // The engine's IPC port, published once the engine listens; `mark_ready`
  // says the engine is up without one. Both wake `wait_ready`.
  void publish_ipc_port(std::uint16_t port);
  std::optional<std::uint16_t> ipc_port() const;
  void mark_ready();
  // Returns once the port is published or the engine is ready, or at
  // `deadline`.
  Task<void> wait_ready(std::chrono::steady_clock::time_point deadline) const;

  // Adds a listener to turn ends; it is dropped once it is gone.
  void listen(std::weak_ptr<RunListener> listener);

  // The session-activity tracker: the first one set stays and is returned
  // (a later one is not installed). Once it is set, the tracker records the
  // session rows into the registry in place of the run table.
  std::shared_ptr<SessionActivity> set_activity(std::shared_ptr<SessionActivity> activity);
  std::shared_ptr<SessionActivity> activity() const;
  // What watchers of this device's sessions follow: the tracker's list once
  // it runs, else the published rows.
  async::WatchReceiver<std::vector<proto::Session>> watch_activity() const;
  // Reads a receiver of watch_activity with the chats whose rows changed
  // since mark `since` (null: not known), as RunTable::read_sessions_since
  // does, from the list it follows.
  void read_activity_since(async::WatchReceiver<std::vector<proto::Session>>& receiver, std::uint64_t& since,
                           const std::function<void(const std::vector<proto::Session>&,
                                                    const std::set<std::string, std::less<>>*)>& f) const;
  // read_activity_since as a function that holds this engine weakly: once
  // the engine is gone it reads the list with every row counted changed.
  using ActivitySince = std::function<void(
      async::WatchReceiver<std::vector<proto::Session>>&, std::uint64_t&,
      const std::function<void(const std::vector<proto::Session>&, const std::set<std::string, std::less<>>*)>&)>;
  ActivitySince activity_since() const;

  // Ends the runs of chats that leave the workspace's chat list; started
  // once by the assembly on the given executor.
  void follow_chat_deletions(boost::asio::any_io_executor ex);

  // The runtime whose pools run the engine's tasks and blocking jobs (the
  // one current when the engine was made, unless set).
  void set_runtime(boost::asio::any_io_executor tasks, boost::asio::any_io_executor blocking);
  boost::asio::any_io_executor task_executor() const;
  boost::asio::any_io_executor blocking_executor() const;

  // --- shared state ---------------------------------------------------------------

  const std::string& device_id() const { return deps_.device_id; }
  RunTable& runs() const { return *runs_; }
  const std::shared_ptr<RunTable>& shared_runs() const { return runs_; }
  const std::shared_ptr<store::RunJournal>& journal() const { return deps_.journal; }
  const std::shared_ptr<HarnessRegistry>& registry() const { return deps_.harnesses; }
  const std::shared_ptr<WorkspaceHost>& workspace() const { return deps_.workspace; }
  const std::shared_ptr<Viewers>& viewers() const { return viewers_; }
  std::shared_ptr<WarmStarts> warm_starts() const;
  // The engine's own MCP server for a run of the chat, with its grant; none
  // while the engine offers none.
  std::optional<AgentMcp> agent_mcp_for(std::string_view chat_id, bool side_chats_only,
                                        bool waits_on_background) const;

  // Chats with a resume after restart in progress: their queues wait.
  void begin_reviving(std::string_view chat_id);
  void end_reviving(std::string_view chat_id);
  // Tells the listeners to turn ends that the chat's queue may move again
  // (its revival ended).
  void tell_queue_may_move(std::string_view chat_id);
  bool reviving_chat(std::string_view chat_id) const;

  // --- queries -------------------------------------------------------------------

  bool has_run(std::string_view chat_id) const;
  // Whether the chat's run is inside a turn: between a turn's end and the
  // next one a run that stays (waiting on background work) shows nothing new.
  bool has_live_turn(std::string_view chat_id) const;
  // The chat's run carries `run_id`.
  bool is_live(std::string_view chat_id, std::string_view run_id) const;
  // The chat has a run (for the shutdown's wait, which knows no run ids).
  bool is_live(std::string_view chat_id) const { return has_run(chat_id); }
  bool turn_in_flight(std::string_view chat_id) const;
  bool any_active() const;
  std::size_t active_count() const;
  // Chats with a busy row or a run holding background work, sorted.
  std::vector<std::string> chats_with_work() const;
  std::vector<std::string> chats_with_runs() const { return runs_->chats_with_runs(); }
  std::optional<proto::Session> session_status(std::string_view chat_id) const;
  std::optional<std::int64_t> turn_started_ms(std::string_view chat_id) const;
  std::optional<proto::RunRequest> last_request(std::string_view chat_id) const;
  std::optional<proto::HarnessId> live_harness(std::string_view chat_id) const;
  bool live_run_steerable(std::string_view chat_id) const;
  bool live_run_update_pending(std::string_view chat_id) const;
  bool steer_stops_tool(std::string_view chat_id) const;
  bool holds_background_work(std::string_view chat_id) const;
  // Whether a message for the chat must wait for the running turn's end
  // rather than be steered into it (or replace it): so it must while the
  // turn waits on a question.
  bool defers_to_turn_end(std::string_view chat_id, std::optional<proto::HarnessId> harness,
                          const proto::RunRequest& request) const;
  // Whether a parked session must be replaced because the native-subagents
  // setting switched.
  bool native_subagents_changed(std::string_view chat_id, proto::HarnessId harness, bool switched) const;
  // Whether the chat's view has a viewer.
  bool viewed(std::string_view chat_id) const;

  // --- viewers, answers and background work ----------------------------------------

  [[nodiscard]] Viewer retain_viewer(std::string chat_id) { return Viewer(viewers_, std::move(chat_id)); }
  std::size_t viewer_count(std::string_view chat_id) const;
  async::ChangeNotifier& viewer_changes() const { return viewers_->changes(); }

  bool respond_input(std::string_view chat_id, std::string_view request_id,
                     std::vector<proto::UserInputAnswer> answers);
  bool inject_event(std::string_view chat_id, proto::AgentEvent event);

  enum class AwaitRefusal : std::uint8_t {
    NoLiveRun,  // the chat has no run on this engine
    NoWakeup,   // the run's runtime cannot wake the agent when background work ends
  };
  using AwaitedTasks = harness::BackgroundWork::MarkOutcome;
  [[nodiscard]] std::expected<AwaitedTasks, AwaitRefusal> await_background(std::string_view chat_id,
                                                                           const std::vector<std::string>& ids,
                                                                           bool waiting);
  bool stop_waiting(std::string_view chat_id);
  bool stop_background_task(std::string_view chat_id, std::string_view task_id);

  void show_command(std::string_view chat_id, CommandTask task);
  void hide_command(std::string_view chat_id, std::string_view task_id);
  std::size_t shown_commands_on(std::string_view chat_id, std::optional<std::string_view> qualifier) const;
  // Keeps only the chat's shown commands whose command id is among `running`
  // (none: drops them all); republishes them when their number changed.
  void keep_shown_commands(std::string_view chat_id, const std::vector<std::string>& running);

  void cancel_sent_messages(std::string_view chat_id, const std::vector<std::string>& ids);
  // Takes `message_id` out of the chat's cancelled set; true when it was there.
  bool take_cancelled(std::string_view chat_id, std::string_view message_id);
  // Counts the person's stop of the chat's turn and, when `journaled`,
  // marks it in the journal, so that a crash before the turn's end does not
  // take the turn up again.
  void note_user_stop(std::string_view chat_id, bool journaled = true);

  // --- dispatch, steering and stopping ---------------------------------------------

  // Hands a person's message to the chat's agent: steers it into the live
  // run, or starts a fresh run. The run that takes it, or an empty id when
  // the message was dropped (the chat moved on, a later Stop cancelled it,
  // the chat was deleted, a retry was given up).
  [[nodiscard]] Task<EngineResult<std::string>> dispatch_with(std::string chat_id, proto::HarnessId harness,
                                                              proto::RunRequest request,
                                                              std::optional<std::string> message_id,
                                                              bool crash_retry = false,
                                                              std::uint8_t start_attempt = 0,
                                                              std::optional<std::uint64_t> retry_stop_count = {});
  // A message dispatched on the engine's own behalf (a resume, a steer
  // orphaned by a dying run): a fresh message with no retry history.
  [[nodiscard]] Task<EngineResult<std::string>> dispatch_populated(std::string chat_id, proto::HarnessId harness,
                                                                   proto::RunRequest request,
                                                                   std::string message_id);
  [[nodiscard]] Task<EngineResult<SteerOutcome>> steer_now(std::string chat_id, std::string prompt,
                                                           std::vector<std::string> attachments,
                                                           std::optional<std::string> message_id,
                                                           std::int64_t created_ms);
  // Writes the queued message `message_id` as the chat's newest entry and
  // saves it, ahead of a stop of the chat's running turn for it: refused, the
  // message is back in its queue and the turn runs on. A message not queued
  // is left to its dispatch.
  [[nodiscard]] Task<EngineResult<void>> save_entry_ahead(std::string chat_id, std::string message_id,
                                                          std::string prompt);
  // Stops the turn while the agent's runtime stays; true when the turn
  // stopped and the run is still there.
  [[nodiscard]] Task<bool> stop_turn_keeping_runtime(std::string chat_id);
  // Stops the turn in flight, tearing the runtime down when it does not stop.
  // `for_saved_message`: the turn makes way for a message already saved as
  // the chat's newest entry, which a crash meanwhile takes the cut turn up
  // with, so the stop is not marked in the journal.
  [[nodiscard]] Task<bool> stop_turn(std::string chat_id, bool for_saved_message = false);
  // Stops the chat's run and waits until it is gone; false without a run.
  [[nodiscard]] Task<bool> stop_and_wait_idle(std::string chat_id);
  // The chat is deleted (and its deletion in the registry): its session row
  // leaves the published list for good.
  void forget_chat(std::string_view chat_id) { runs_->forget_chat(chat_id); }

  // --- after a restart -----------------------------------------------------------------

  // Closes the turns cut by the last stop and resumes those that should go
  // on. Blocking: runs during assembly, before the RPC server listens.
  [[nodiscard]] EngineResult<std::size_t> recover_stale();

  // --- shutdown --------------------------------------------------------------------------

  // Runs that end from now on were cut by the shutdown.
  void set_shutdown_cut() { runs_->set_shutting_down(); }
  bool shutdown_cut() const { return runs_->shutting_down(); }
  // Set when the engine stops for an update: unfinished runs are marked cut.
  bool interrupt_marked() const { return false; }
  // Raises the cancellation of the chat's run.
  void cancel_run(std::string_view chat_id);
  // Every row, those with a turn in flight marked idle at `at_ms`.
  std::vector<proto::Session> stopped_sessions(std::int64_t at_ms) const;
  // Publishes `sessions` in place of the rows held.
  void publish_sessions(std::vector<proto::Session> sessions);

  // The published rows, followed as they change.
  async::WatchReceiver<std::vector<proto::Session>> watch_sessions() const { return runs_->watch_sessions(); }

  // --- reads -----------------------------------------------------------------------------

  // A page of a command's whole output; blocking.
  [[nodiscard]] std::expected<ToolOutputPage, ToolOutputError> read_tool_output(std::string_view chat_id,
                                                                                std::string_view tool_id,
                                                                                std::uint64_t offset) const;
  struct BackgroundOutput {
    std::string text;
    bool truncated = false;
  };
  // The captured output of a background task of the chat's run; may block.
  std::optional<BackgroundOutput> read_background_output(std::string_view chat_id, std::string_view task_id) const;
  struct HarnessSession {
    std::string session_id;
    proto::HarnessId harness = proto::HarnessId::Codex;
  };
  // The agent's own session behind the chat's run; none without one.
  std::optional<HarnessSession> harness_session(std::string_view chat_id) const;

 private:
  explicit SessionsEngine(SessionsDeps deps);

  // Starts the run's driver task.
  void spawn_driver(DriverStart start);
  // Routes a steer into the run: appends it to the run's queue and hands it
  // to its channel, unless the harness has an update pending.
  enum class Routed : std::uint8_t { Routed, Closed, UpdatePending };
  Task<Routed> route_steer(const RunHandle& run, harness::SteerMessage message, RoutedSteer routed);
  // Takes the routed steer of `message_id` back out; true when it was still
  // there (the run never took it).
  static bool take_back(const RunHandle& run, std::string_view message_id);
  Task<EngineResult<std::string>> dispatch_inner(std::string chat_id, proto::HarnessId harness,
                                                 proto::RunRequest request, std::optional<std::string> message_id,
                                                 bool crash_retry, std::uint8_t start_attempt,
                                                 std::optional<std::uint64_t> retry_stop_count);
  Task<EngineResult<std::string>> start_fresh(std::string chat_id, proto::HarnessId harness,
                                              proto::RunRequest request, std::optional<std::string> message_id,
                                              bool crash_retry, std::uint8_t start_attempt,
                                              std::optional<std::uint64_t> retry_stop_count);
  // Writes the person's message `id` as the chat's newest entry and saves
  // the document, the turn it begins journaled in between when `journaled`.
  // A message the write took out of the queue whose entry cannot be saved
  // goes back to the queue, and the delivery is refused.
  Task<EngineResult<void>> write_saved_entry(std::shared_ptr<ChatDocHandle> handle,
                                             const std::string& chat_id, const std::string& id,
                                             const std::string& prompt, bool journaled);
  Task<EngineResult<SteerOutcome>> steer_run(std::string chat_id, std::string prompt,
                                             std::vector<std::string> attachments,
                                             std::optional<std::string> message_id, std::int64_t created_ms);
  // Stops the chat's current run and polls until it is gone; the shared
  // tail of `stop_and_wait_idle` and a replacing dispatch.
  Task<bool> stop_run_and_wait(std::string chat_id);
  // Polls every 10 ms, for at most 15 s, until the turn ends; true when the
  // run outlived its turn (`keeping`) or the turn ended or the run went.
  Task<std::optional<bool>> wait_turn_stop(std::string chat_id, std::string run_id, bool keeping);
  void publish_shown_commands(std::string_view chat_id);

  const SessionsDeps deps_;
  const std::shared_ptr<RunListeners> listeners_;
  const std::shared_ptr<RunTable> runs_;
  const std::shared_ptr<Viewers> viewers_ = std::make_shared<Viewers>();
  std::shared_ptr<WarmStarts> warm_;

  mutable std::mutex slots_mutex_;  // guards the late facts below
  std::shared_ptr<SessionActivity> activity_;
  std::shared_ptr<mcp::McpHttpServer> mcp_server_;
  std::optional<std::filesystem::path> ipc_token_file_;
  boost::asio::any_io_executor tasks_ex_;
  boost::asio::any_io_executor blocking_ex_;
  bool following_deletions_ = false;

  std::atomic<std::uint32_t> ipc_port_{0};  // bit 16 set once published
  std::atomic<bool> ready_{false};
  mutable async::ChangeNotifier ready_changes_;

  mutable std::mutex shown_mutex_;  // guards shown_commands_
  std::map<std::string, std::vector<CommandTask>, std::less<>> shown_commands_;
  mutable std::mutex cancelled_mutex_;  // guards cancelled_messages_
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> cancelled_messages_;
  mutable std::mutex reviving_mutex_;  // guards reviving_chats_
  std::set<std::string, std::less<>> reviving_chats_;
};

}  // namespace tavik::engine
