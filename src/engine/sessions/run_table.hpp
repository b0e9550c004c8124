#pragma once
// The sessions engine's table of live runs (at most one per chat) and the
// session rows it publishes. A run record is shared by the run's driver and
// everyone who steers, stops or asks about the run; operations that must
// leave a newer run of the same chat alone carry the run's id and act only
// while it still matches.
//
//   table.insert(chat, std::move(handle));               // dispatch
//   table.set_status_with_completion(chat, SessionStatus::Working, true);
//   table.remove_run(chat, run_id);                       // the driver ends
//
// Every table has its own mutex and an operation holds one at a time, apart
// from the run table's, under which a run's steer queue may be read. Hooks
// are called with no lock held.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "async/channel.hpp"
#include "async/watch.hpp"
#include "base/time.hpp"
#include "engine/core/error.hpp"
#include "engine/workspace/workspace_host.hpp"
#include "harness/harness.hpp"
#include "proto/agent.hpp"
#include "proto/entities.hpp"

namespace tavik::store {
class RunJournal;
}

namespace tavik::engine {


// A steer routed to a run: the raw prompt, the message it came from, the
// request the later turns take, and whether a stop was asked for already
// when it was routed.
struct RoutedSteer {
  std::string prompt;
  std::string message_id;
  std::shared_ptr<proto::RunRequest> request;
  bool stop_requested = false;
};

// The tool calls of a run's turn in progress. The run is "in a tool" while
// the set is not empty; the count and the flag follow every change.
class RunningTools {
 public:
  void started(const std::string& call_id);
  void ended(const std::string& call_id);
  // The turn ended: whatever was still running is no longer.
  void clear();

  std::size_t count() const { return count_.load(std::memory_order_acquire); }
  bool in_tool() const { return in_tool_.load(std::memory_order_acquire); }

 private:
  void publish();  // under mutex_

  std::mutex mutex_;  // guards ids_
  std::set<std::string, std::less<>> ids_;
  std::atomic<std::size_t> count_{0};
  std::atomic<bool> in_tool_{false};
};

// A value shared between a run's record and its driver, behind its own lock.
template <class T>
struct Guarded {
  mutable std::mutex mutex;
  T value;
};

using PendingInputs = std::map<std::string, async::SlotSender<std::vector<proto::UserInputAnswer>>, std::less<>>;

// The record of a chat's run. Copies share every piece of state the driver
// changes.
struct RunHandle {
  std::string run_id;
  proto::RunRequest request;
  std::shared_ptr<harness::Harness> harness;
  proto::HarnessId harness_id = proto::HarnessId::Codex;
  std::optional<std::string> credential;
  std::optional<std::string> binary_identity;
  async::Sender<harness::SteerMessage> steer_tx;
  std::shared_ptr<harness::OnceSignal> cancel = std::make_shared<harness::OnceSignal>();
  harness::TurnControl turn_control;
  std::shared_ptr<RunningTools> tools_running = std::make_shared<RunningTools>();
  std::shared_ptr<std::atomic<bool>> stopped_for_steer = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<Guarded<std::vector<RoutedSteer>>> routed_steers =
      std::make_shared<Guarded<std::vector<RoutedSteer>>>();
  std::shared_ptr<async::WatchSender<bool>> stop_signal = std::make_shared<async::WatchSender<bool>>(false);
  async::Sender<proto::AgentEvent> event_tx;
  std::shared_ptr<Guarded<PendingInputs>> pending_inputs = std::make_shared<Guarded<PendingInputs>>();
  std::shared_ptr<Guarded<std::deque<RoutedSteer>>> steer_queue = std::make_shared<Guarded<std::deque<RoutedSteer>>>();
  std::shared_ptr<std::atomic<bool>> stop_requested = std::make_shared<std::atomic<bool>>(false);
  bool steerable = false;
  bool stops_turn_in_place = false;
  bool steer_stops_tool = false;
  bool subagents_switched = false;
  // Set from a turn's start to its end, and cleared when the person stops
  // the turn: a turn with it set is one an engine shutdown cuts.
  std::shared_ptr<std::atomic<bool>> live_turn = std::make_shared<std::atomic<bool>>(false);

  bool in_tool() const { return tools_running->in_tool(); }
  void turn_started() const { live_turn->store(true, std::memory_order_release); }
  void turn_ended() const {
    live_turn->store(false, std::memory_order_release);
    tools_running->clear();
  }
};

// A run's event as the journal numbered it (0: it could not be journaled).
struct JournaledEvent {
  proto::AgentEvent event;
  std::uint64_t seq = 0;
};

// A run being revived after a restart: the user message it continues and
// the prompt of the resumed turn.
struct Revival {
  std::string id;
  std::optional<std::string> prompt;
};

// Where session rows go besides the published list, and how a sleeping chat
// is woken; either may be empty.
struct SessionRowHooks {
  // Records a changed row (in the workspace registry) while nothing else
  // follows the published list.
  std::function<void(const proto::Session&)> record;
  // Wakes the chat if it sleeps.
  std::function<EngineResult<bool>(std::string_view chat_id, base::Timestamp at)> wake;
  // Notes in the run journal that the engine's shutdown cut the chat's turn.
  std::function<void(std::string_view chat_id, std::int64_t at_ms)> note_shutdown_interrupt;
  // Told of every changed row, whoever follows the published list.
  std::function<void(const proto::Session&)> changed;
};

// What the memory of the chats' harness sessions reads and writes besides
// itself; either may be missing.
struct HarnessSessionLinks {
  std::shared_ptr<store::RunJournal> journal;
  std::function<std::shared_ptr<WorkspaceHost>()> workspace;
};

class RunTable {
 public:
  explicit RunTable(std::string device_id, SessionRowHooks hooks = {}, HarnessSessionLinks links = {});

  // --- runs --------------------------------------------------------------------

  // Stores the chat's run record, replacing any one held.
  void insert(const std::string& chat_id, RunHandle handle);
  // Stores the chat's run record if `admit`, called under the table's lock
  // with whether the chat holds a record already, agrees; whether it did.
  bool insert_if(const std::string& chat_id, RunHandle handle, const std::function<bool(bool had_record)>& admit);
  // A copy of the chat's run record.
  std::optional<RunHandle> run(std::string_view chat_id) const;
  // Whether the chat has a run, and whether it is the run `run_id`.
  bool has_run(std::string_view chat_id) const;
  bool is_live(std::string_view chat_id, std::string_view run_id) const;
  // Drops the chat's run record if it is the run `run_id`; true when it did.
  bool remove_run(std::string_view chat_id, std::string_view run_id);
  // Drops the chat's run record if it is the run `run_id` and, still under
  // the run-table lock (so that no new run of the chat is recorded in
  // between), calls `locked`; true when it did. `locked` may take a run's
  // queue locks and the session rows' lock, nothing else of the table.
  bool remove_run_then(std::string_view chat_id, std::string_view run_id, const std::function<void()>& locked);
  // Replaces the credential of the run `run_id`; false when the chat's run
  // is another.
  bool set_credential(std::string_view chat_id, std::string_view run_id, std::optional<std::string> credential);
  // The chat's run is `run_id` and steers wait in its queue.
  bool has_pending_steers(std::string_view chat_id, std::string_view run_id) const;
  // Whether the run `run_id` had a turn in flight that the engine's
  // shutdown cut (false unless a shutdown is under way); a cut turn is
  // noted through the hooks.
  bool mark_shutdown_cut(std::string_view chat_id, std::string_view run_id) const;
  std::vector<std::string> chats_with_runs() const;

  void set_shutting_down() { shutting_down_.store(true, std::memory_order_release); }
  bool shutting_down() const { return shutting_down_.load(std::memory_order_acquire); }

  // Replaces the request of the chat's run if it is still the run `run_id`.
  void update_request(std::string_view chat_id, std::string_view run_id, proto::RunRequest request);

  // The last request dispatched for the chat.
  void set_last_request(std::string_view chat_id, proto::RunRequest request);
  std::optional<proto::RunRequest> last_request(std::string_view chat_id) const;

  // Revivals after a restart, keyed by the message they continue.
  void set_revival(std::string_view chat_id, Revival revival);
  bool reviving(std::string_view chat_id, std::string_view message_id) const;
  void drop_revival(std::string_view chat_id, std::string_view message_id);
  // Takes the chat's revival out if it continues `message_id`.
  std::optional<Revival> take_revival(std::string_view chat_id, std::string_view message_id);

  // How often the person stopped the chat's turn.
  void count_user_stop(std::string_view chat_id);
  std::uint64_t user_stop_count(std::string_view chat_id) const;

  // Whether the chat is one the engine knows: it has a run, or the registry
  // has its row, lost it to a deletion, or cannot say.
  bool chat_known(std::string_view chat_id) const;
  // Records a turn's text as the chat's last message; nothing for an empty
  // text.
  void note_message(std::string_view chat_id, std::string_view text) const;

  // --- the chats' run events -------------------------------------------------------

  // Follows the chat's journaled events from now on.
  async::Receiver<JournaledEvent> subscribe(std::string_view chat_id);
  // Journals the event, then hands it to the chat's followers; the journal's
  // number for it, 0 when journaling failed.
  std::uint64_t publish(std::string_view chat_id, const proto::AgentEvent& event);
  // A start retry was given up: the turn ends interrupted (by the shutdown
  // when `cut`) and the row goes idle.
  void abandon_retry(const std::string& chat_id, bool cut);

  // --- session rows ----------------------------------------------------------------

  // The published rows, in chat-id order.
  async::WatchReceiver<std::vector<proto::Session>> watch_sessions() const { return sessions_tx_.subscribe(); }
  std::optional<proto::Session> session(std::string_view chat_id) const;
  // The chats whose rows changed between two reads of the published list.
  using ChangedChats = std::set<std::string, std::less<>>;
  // Reads `receiver`'s value (the published rows, counted as seen) together
  // with the chats whose rows changed since the read that left `since`
  // behind, and calls `f(rows, changed)`; `changed` is null for a first
  // read (`since` 0) or when the changes since are no longer known (all rows
  // count as changed). Leaves `since` for the next read. No row changes
  // while `f` runs: keep it short.
  void read_sessions_since(async::WatchReceiver<std::vector<proto::Session>>& receiver, std::uint64_t& since,
                           const std::function<void(const std::vector<proto::Session>&, const ChangedChats*)>& f) const;
  // Publishes `rows` in place of every row held (the shutdown's last word).
  void replace_sessions(std::vector<proto::Session> rows);
  // The chat was deleted: its row leaves the published list and what the
  // table remembers of the chat goes. A row is made again only for a chat
  // the registry does not hold deleted, so a run or retry that outlives the
  // deletion brings no row back, while a chat made again under the same id
  // gets one.
  void forget_chat(std::string_view chat_id);
  bool awaiting_input(std::string_view chat_id) const;

  // Stops recording rows through the hooks: a follower of the published
  // list records them from now on.
  void stop_recording() { recording_.store(false, std::memory_order_release); }

  void set_status_with_completion(const std::string& chat_id, proto::SessionStatus status, bool fresh,
                                  std::optional<std::string> completed_turn = std::nullopt,
                                  std::optional<proto::DoneStatus> outcome = std::nullopt);
  void set_waiting(std::string_view chat_id, std::optional<proto::SessionWaiting> waiting);
  // The driver's heartbeat: refreshes a busy row's update time once it is
  // at least kHeartbeat old.
  void touch_session(std::string_view chat_id);
  void set_running_subagents(std::string_view chat_id, std::uint64_t count);
  // Stores the tasks the harness reported for the chat, then publishes them
  // with the shown commands.
  void set_background_tasks(std::string_view chat_id, std::vector<proto::BackgroundTask> tasks);
  void set_shown_commands(std::string_view chat_id, std::vector<proto::BackgroundTask> tasks);
  void publish_background_tasks(std::string_view chat_id);

  static constexpr std::int64_t kHeartbeatMs = 25'000;

  // --- the chats' harness sessions ---------------------------------------------------

  // Remembers the harness session a run of the chat started (an empty id is
  // ignored), also in the chat's registry row.
  void remember_harness_session(std::string_view chat_id, std::string_view session_id, std::string_view cwd,
                                std::optional<proto::HarnessId> harness);
  // The harness session a new run of the chat in `cwd` with `harness`
  // resumes: one remembered (in memory, in the registry or in the journal)
  // for the same place and harness; none when the chat is to start fresh.
  std::optional<std::string> resume_for(std::string_view chat_id, std::string_view cwd, proto::HarnessId harness);
  // The provider no longer has the chat's session: the next run starts
  // fresh, and `rejected` is never offered for resuming again.
  void reject_resume(std::string_view chat_id, std::optional<std::string> rejected,
                     std::optional<proto::HarnessId> harness, std::string_view cwd);
  bool resume_was_rejected(std::string_view chat_id, std::string_view session_id) const;
  // Whether the chat's last resume was refused and no retry was decided
  // since; clearing it answers that decision.
  bool resume_rejected_pending(std::string_view chat_id) const;
  void clear_resume_rejected(std::string_view chat_id);
  // The harness session the chat's journal last names, newest first.
  std::optional<HarnessSessionRef> harness_session_from_journal(std::string_view chat_id) const;

  // For tests: the clock the row changes read.
  void set_clock(std::function<base::Timestamp()> now) { now_ = std::move(now); }

 private:
  // Writes the changed row into the published list (under sessions_mutex_)
  // and returns it.
  proto::Session publish_locked(const proto::Session& row);
  // Whether the registry holds the chat deleted; asked with no lock held.
  bool chat_deleted(std::string_view chat_id) const;
  void record(const proto::Session& row);

  const std::string device_id_;
  const SessionRowHooks hooks_;
  std::function<base::Timestamp()> now_;
  std::atomic<bool> shutting_down_{false};
  std::atomic<bool> recording_{true};

  mutable std::mutex runs_mutex_;  // guards runs_; a run's steer queue may be locked under it
  std::map<std::string, RunHandle, std::less<>> runs_;

  mutable std::mutex sessions_mutex_;  // guards sessions_, forgets_, row_log_ and row_sends_; taken before sessions_tx_'s lock
  std::map<std::string, proto::Session, std::less<>> sessions_;
  // Bumped by every forget_chat: a row made for a chat found not deleted
  // before a forget is looked up again, since the chat may be the one.
  std::uint64_t forgets_ = 0;
  async::WatchSender<std::vector<proto::Session>> sessions_tx_{std::vector<proto::Session>{}};
  // The recent sends of sessions_tx_, each with the chat whose row it
  // changed (none: it replaced every row), so that a follower of the list can
  // look at only those.
  struct RowSend {
    std::uint64_t serial = 0;
    std::optional<std::string> chat_id;
  };
  static constexpr std::size_t kRowLogLength = 1024;
  void log_row_sent_locked(std::optional<std::string> chat_id);
  std::deque<RowSend> row_log_;
  std::uint64_t row_sends_ = 1;  // 0 is never a read's mark

  const HarnessSessionLinks links_;

  mutable std::mutex harness_sessions_mutex_;  // guards harness_sessions_
  std::map<std::string, HarnessSessionRef, std::less<>> harness_sessions_;
  mutable std::mutex rejected_mutex_;  // guards rejected_resumes_ and resume_rejected_chats_
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> rejected_resumes_;
  std::set<std::string, std::less<>> resume_rejected_chats_;

  mutable std::mutex requests_mutex_;  // guards last_requests_
  std::map<std::string, proto::RunRequest, std::less<>> last_requests_;
  mutable std::mutex revivals_mutex_;  // guards revivals_
  std::map<std::string, Revival, std::less<>> revivals_;
  mutable std::mutex stops_mutex_;  // guards user_stops_
  std::map<std::string, std::uint64_t, std::less<>> user_stops_;
  mutable std::mutex streams_mutex_;  // guards event_streams_
  std::map<std::string, std::vector<async::Sender<JournaledEvent>>, std::less<>> event_streams_;

  mutable std::mutex tasks_mutex_;  // guards harness_tasks_
  std::map<std::string, std::vector<proto::BackgroundTask>, std::less<>> harness_tasks_;
  mutable std::mutex shown_mutex_;  // guards shown_commands_
  std::map<std::string, std::vector<proto::BackgroundTask>, std::less<>> shown_commands_;
};

}  // namespace tavik::engine
