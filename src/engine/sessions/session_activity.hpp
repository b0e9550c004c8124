#pragma once
// This device's per-chat activity: the session rows of the sessions engine
// merged with what the programs in the chats' terminals are doing. One
// tracker per engine keeps that list published, records the rows that
// changed into the workspace registry, and copies each chat's activity
// state onto the terminals bound to it.
//
//   auto tracker = SessionActivity::spawn(sessions, terminals, workspace);  // once, at assembly
//   auto rows = sessions->watch_activity();   // the tracker's list
//   tracker->shutdown();                      // ends the task and waits for it
//
// The tracker passes once at its start, then on every change of the chats,
// the sessions or the terminals' reports, and every 5 seconds while some
// terminal program is working or blocked; an idle engine does no periodic
// work. A working program's row is rewritten about every 25 seconds (a
// heartbeat), not on every pass.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "async/watch.hpp"
#include "base/time.hpp"
#include "engine/core/runtime.hpp"
#include "engine/terminals/terminal_table.hpp"
#include "engine/workspace/list_follow.hpp"
#include "proto/entities.hpp"
#include "proto/program_status.hpp"

namespace tavik::engine {

namespace session_activity {

using engine::BoundTerminal;
using engine::ChatTerminalActivity;
using engine::TerminalTable;

// This device's per-chat activity: the sessions keyed by chat id (the later
// of two with one chat id wins), each chat's terminal report merged in
// (a chat with a report but no session gets an idle entry), in chat-id
// order. A working or blocked report counts as active now; any other as of
// its own time. The entry's update time is the latest of these.
std::vector<proto::Session> compute(std::string_view device_id, const std::vector<proto::Session>& sessions,
                                    const std::vector<ChatTerminalActivity>& activities, base::Timestamp now);

// Copies each chat's activity state onto the terminals bound to it and
// clears the copies of terminals whose chat is not in `chats` (all of them
// when `chats` is empty); publishes the terminals' activity once when
// anything changed. True when it published.
bool sync_terminals(TerminalTable& terminals, const std::vector<proto::Chat>& chats);

using ChangedChats = std::set<std::string, std::less<>>;
// Reads the session rows (counting them as seen) with the chats whose rows
// changed since the read that left `since` behind, as
// `RunTable::read_sessions_since` does.
using SessionsSince = std::function<void(
    async::WatchReceiver<std::vector<proto::Session>>& rows, std::uint64_t& since,
    const std::function<void(const std::vector<proto::Session>&, const ChangedChats*)>& f)>;

// What a tracker follows: the workspace's chats, this device's session rows
// and the terminals' reports; and, when the rows' owner can tell, which rows
// changed, so that a pass looks at only those (and the chats with terminal
// reports) instead of every chat. The rows are then in chat-id order, one a
// chat.
struct Inputs {
  async::WatchReceiver<std::vector<proto::Chat>> chats;
  async::WatchReceiver<std::vector<proto::Session>> sessions;
  async::WatchReceiver<std::vector<ChatTerminalActivity>> activity;
  SessionsSince sessions_since = {};
};

// The tracker's published list, in chat-id order, with a log of the chats
// each send changed, so that a follower can look at those alone.
class Output {
 public:
  explicit Output(std::vector<proto::Session> first) : sender_(std::move(first)) {}

  async::WatchReceiver<std::vector<proto::Session>> subscribe() const { return sender_.subscribe(); }
  async::WatchRef<std::vector<proto::Session>> borrow() const { return sender_.borrow(); }
  // Sends a whole list: any row may have changed.
  void send(std::vector<proto::Session> list) {
    std::lock_guard lock(mutex_);
    log_.sent(std::nullopt);
    sender_.send(std::move(list));
  }
  // Changes the rows of `chats` alone, through `change`.
  template <class F>
  void modify_rows(std::vector<std::string> chats, F&& change) {
    std::lock_guard lock(mutex_);
    log_.sent(std::move(chats));
    sender_.modify(std::forward<F>(change));
  }
  void close() { sender_.close(); }
  // As `RunTable::read_sessions_since`, for a receiver of this list.
  void read_since(async::WatchReceiver<std::vector<proto::Session>>& receiver, std::uint64_t& since,
                  const std::function<void(const std::vector<proto::Session>&, const ChangedChats*)>& f) const {
    std::lock_guard lock(mutex_);
    log_.read(receiver, since, f);
  }

 private:
  static constexpr std::size_t kLogLength = 1024;
  mutable std::mutex mutex_;  // guards log_; every send happens under it, before the channel's lock
  async::WatchSender<std::vector<proto::Session>> sender_;
  RowSendLog log_{kLogLength};
};

// A row's update time stays while its active report is unchanged and the
// row is younger than this.
inline constexpr std::int64_t kHeartbeatMs = 25'000;
inline constexpr std::chrono::milliseconds kTick{5'000};

}  // namespace session_activity

class SessionsEngine;
class Terminals;
class WorkspaceHost;

namespace session_activity {

// The tracker's state between passes and one pass over it; the task runs
// `pass` whenever it wakes.
class Tracker {
 public:
  Tracker(Inputs inputs, std::shared_ptr<TerminalTable> terminals, std::shared_ptr<WorkspaceHost> workspace,
          std::shared_ptr<Output> output);

  struct PassResult {
    std::vector<proto::Session> recorded;  // the rows written into the registry, in order
    bool tick = false;                     // some entry is active: the next wait includes the tick
  };
  // The workspace host is held weakly: the tracker must not keep it past
  // the engine's own life. A pass without it does nothing: none.
  // Syncs the chats' activity onto the terminals, computes the entries at
  // `now` (leaving out the terminal reports of chats the registry holds
  // deleted), holds the update time of an unchanged active entry younger than
  // the heartbeat, records every entry that changed (and closes the rows of
  // chats that dropped out) for chats that have a registry row, and
  // publishes the entries when they differ from the published list. Marks
  // the current value of every input as seen.
  std::optional<PassResult> pass(std::string_view device_id, base::Timestamp now);

  Inputs& inputs() { return inputs_; }
  const std::shared_ptr<Output>& output() const { return output_; }

 private:
  // Whether the registry has a row for the chat; a failed lookup counts as
  // none.
  static bool has_row(const WorkspaceHost& workspace, std::string_view chat_id);
  // The pass over every chat, and the one over the chats in `touched` alone
  // (the rows in `sessions` are theirs): the same outcome when nothing else
  // changed.
  PassResult pass_all(WorkspaceHost& workspace, std::string_view device_id, base::Timestamp now,
                      std::vector<proto::Session> sessions, const std::vector<ChatTerminalActivity>& reports);
  PassResult pass_touched(WorkspaceHost& workspace, std::string_view device_id, base::Timestamp now,
                          const ChangedChats& touched, const std::vector<proto::Session>& sessions,
                          const std::vector<ChatTerminalActivity>& reports);
  // An entry's update time held by the heartbeat (see `pass`).
  void hold_heartbeat(proto::Session& entry, const std::vector<proto::Session>& sessions,
                      base::Timestamp now) const;

  Inputs inputs_;
  std::shared_ptr<TerminalTable> terminals_;
  std::weak_ptr<WorkspaceHost> workspace_;
  std::shared_ptr<Output> output_;
  // The entries of the last pass, less those that could not be recorded for
  // want of a registry row: those count as changed in the next pass.
  std::vector<proto::Session> previous_;
  // Kept for a pass over the changed chats alone: the mark of the last read
  // of the rows (0: none yet), the chats left out of `previous_` for want of
  // a registry row, and the chats of the last pass's terminal reports.
  std::uint64_t sessions_seen_ = 0;
  ChangedChats unrecorded_;
  ChangedChats reported_;
};

// How a tracker keeps time.
struct Timing {
  std::chrono::milliseconds tick = kTick;
  std::function<base::Timestamp()> now;  // UTC; the system clock when empty
};

// Raised to end a tracker; the tracker says when it has ended.
struct TrackerControl {
  async::ChangeNotifier stop;  // closed to end the task
  async::ChangeNotifier tick;  // bumped when the tick fires
  std::mutex mutex;            // guards ended
  std::condition_variable ended_changed;
  bool ended = false;
};

// The tracker task: passes at once, then whenever an input changes or, while
// some entry is active, the tick fires. Ends once `device_id` answers none
// (the sessions engine is gone), the workspace host is gone, an input
// closes, or `control->stop` is closed; the output is then closed with its
// last list.
Task<void> track(std::function<std::optional<std::string>()> device_id, Tracker tracker, Timing timing,
                 std::shared_ptr<TrackerControl> control);

}  // namespace session_activity

// The running tracker of one engine.
class SessionActivity {
 public:
  // Starts the tracker of the engine's sessions once: when the engine has
  // one already, that one is returned and nothing else is started. Syncs the
  // chats' activity onto the terminals, publishes the first list and starts
  // the task on the engine's task executor; from then on the engine's
  // watchers of its sessions follow the tracker's list, and the tracker
  // records the rows into the registry in place of the run table.
  static std::shared_ptr<SessionActivity> spawn(const std::shared_ptr<SessionsEngine>& engine,
                                                const std::shared_ptr<Terminals>& terminals,
                                                const std::shared_ptr<WorkspaceHost>& workspace);
  // A tracker over the given inputs, its task started on `ex` with
  // `first` as the published list; not installed in any engine.
  static std::shared_ptr<SessionActivity> start(std::function<std::optional<std::string>()> device_id,
                                                session_activity::Tracker tracker, boost::asio::any_io_executor ex,
                                                session_activity::Timing timing = {});
  ~SessionActivity();
  SessionActivity(const SessionActivity&) = delete;
  SessionActivity& operator=(const SessionActivity&) = delete;

  // The published list, followed as it changes.
  async::WatchReceiver<std::vector<proto::Session>> watch() const { return output_->subscribe(); }
  // Reads a receiver of `watch` with the chats changed since `since`, as
  // `session_activity::Output::read_since` does.
  void read_since(async::WatchReceiver<std::vector<proto::Session>>& receiver, std::uint64_t& since,
                  const std::function<void(const std::vector<proto::Session>&,
                                           const session_activity::ChangedChats*)>& f) const {
    output_->read_since(receiver, since, f);
  }
  // Ends the task and waits for it, at most a few seconds.
  void shutdown();
  // Waits up to `limit` for the task to end; whether it has.
  bool wait_ended(std::chrono::milliseconds limit) const;

 private:
  SessionActivity(std::shared_ptr<session_activity::Output> output,
                  std::shared_ptr<session_activity::TrackerControl> control)
      : output_(std::move(output)), control_(std::move(control)) {}

  const std::shared_ptr<session_activity::Output> output_;
  const std::shared_ptr<session_activity::TrackerControl> control_;
};

}  // namespace tavik::engine
