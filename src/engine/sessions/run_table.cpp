/*
 * Keeps the chats' live state in memory: run records, session rows, harness sessions and smaller
 * per-chat maps, with separate mutexes for the separate kinds of state. Changes to an existing run
 * name both the chat and the run id, so a run that was replaced can't alter its successor. A row
 * change is made, logged and published under `sessions_mutex_`; the hooks are told once that lock
 * is released. Agent events go to the journal first and then to the chat's followers with the
 * journal's sequence number. The session to resume is looked for in memory, then in the workspace,
 * then in the journal.
 */
#include "engine/sessions/run_table.hpp"

#include <algorithm>
#include <limits>
#include <string_view>
#include <utility>

#include "base/log.hpp"
#include "store/run_journal.hpp"

namespace tavik::engine {

namespace {

constexpr const char* kTarget = "tavik_engine::sessions";

using proto::SessionStatus;

bool same_waiting(const std::optional<proto::SessionWaiting>& a, const std::optional<proto::SessionWaiting>& b) {
  // Two absent values are equal and an absent one differs from a present one, so the dereferences
  // below are reached only when both exist.
  if (!a || !b) return !a && !b;
  return a->since == b->since && a->on == b->on;
}

// Whether a session started in `stored` may go on in `requested`: an unknown
// place fits any, and two that resolve to one folder are the same.
bool same_place(std::string_view stored, std::string_view requested) {
  if (stored.empty() || stored == requested) return true;
  std::error_code a_error;
  std::error_code b_error;
  // `canonical` resolves symlinks and dots but fails for a folder that does not exist, so a folder
  // that is gone matches only by its exact text above. The error codes make that failure a plain
  // "not the same" instead of an exception.
  const auto a = std::filesystem::canonical(std::filesystem::path(stored), a_error);
  const auto b = std::filesystem::canonical(std::filesystem::path(requested), b_error);
  return !a_error && !b_error && a == b;
}

// AwaitingInput counts as busy because the turn is still open while it waits: going back to
// Working from there must not look like a new turn.
bool busy(SessionStatus status) { return status == SessionStatus::Working || status == SessionStatus::AwaitingInput; }

// Takes one map's lock for one erase, so a caller that clears several maps holds one of these
// locks at a time. A missing key is fine.
template <class Map>
void erase_under(std::mutex& mutex, Map& map, std::string_view key) {
  std::lock_guard lock(mutex);
  if (auto it = map.find(key); it != map.end()) map.erase(it);
}

}  // namespace

// --- running tools -------------------------------------------------------------

void RunningTools::started(const std::string& call_id) {
  std::lock_guard lock(mutex_);
  ids_.insert(call_id);
  publish();
}

void RunningTools::ended(const std::string& call_id) {
  std::lock_guard lock(mutex_);
  // An end without a matching start removes nothing, so the published count can't fall below zero.
  if (auto it = ids_.find(call_id); it != ids_.end()) ids_.erase(it);
  publish();
}

void RunningTools::clear() {
  std::lock_guard lock(mutex_);
  ids_.clear();
  publish();
}

// Needs `mutex_` held. It copies the set's size into atomics so that readers can ask without the
// lock; each method that changes the set must end with it or they read old values.
void RunningTools::publish() {
  count_.store(ids_.size(), std::memory_order_release);
  in_tool_.store(!ids_.empty(), std::memory_order_release);
}

// --- runs ------------------------------------------------------------------------

RunTable::RunTable(std::string device_id, SessionRowHooks hooks, HarnessSessionLinks links)
    : device_id_(std::move(device_id)),
      hooks_(std::move(hooks)),
      now_([] { return base::Timestamp::from_ms(base::now_ms()); }),
      links_(std::move(links)) {}

// Replaces whatever record the chat had, without asking. Use `insert_if` when an existing run
// matters.
void RunTable::insert(const std::string& chat_id, RunHandle handle) {
  std::lock_guard lock(runs_mutex_);
  runs_.insert_or_assign(chat_id, std::move(handle));
}

// `admit` runs under `runs_mutex_`, so its decision and the insert are one step and no other run
// can be registered in between. It must therefore be short and must not call methods of this table
// that take the same lock.
bool RunTable::insert_if(const std::string& chat_id, RunHandle handle,
                         const std::function<bool(bool had_record)>& admit) {
  std::lock_guard lock(runs_mutex_);
  if (!admit(runs_.contains(chat_id))) return false;
  runs_.insert_or_assign(chat_id, std::move(handle));
  return true;
}

// A request for a run that is gone or was replaced is dropped silently.
void RunTable::update_request(std::string_view chat_id, std::string_view run_id, proto::RunRequest request) {
  std::lock_guard lock(runs_mutex_);
  if (auto it = runs_.find(chat_id); it != runs_.end() && it->second.run_id == run_id)
    it->second.request = std::move(request);
}

// Hands out a copy made under the lock, so the caller can go on using it after the record was
// removed or replaced.
std::optional<RunHandle> RunTable::run(std::string_view chat_id) const {
  std::lock_guard lock(runs_mutex_);
  auto it = runs_.find(chat_id);
  if (it == runs_.end()) return std::nullopt;
  return it->second;
}

bool RunTable::has_run(std::string_view chat_id) const {
  std::lock_guard lock(runs_mutex_);
  return runs_.contains(chat_id);
}

bool RunTable::is_live(std::string_view chat_id, std::string_view run_id) const {
  std::lock_guard lock(runs_mutex_);
  auto it = runs_.find(chat_id);
  return it != runs_.end() && it->second.run_id == run_id;
}

bool RunTable::remove_run(std::string_view chat_id, std::string_view run_id) {
  return remove_run_then(chat_id, run_id, {});
}

// Calls `locked` in the same critical section as the removal, so nobody sees the chat without its
// run before the callback has finished. When the record is missing or belongs to another run, it
// returns false and the callback is not called.
bool RunTable::remove_run_then(std::string_view chat_id, std::string_view run_id,
                               const std::function<void()>& locked) {
  std::optional<RunHandle> dropped;  // dropped after the lock is released
  {
    std::lock_guard lock(runs_mutex_);
    auto it = runs_.find(chat_id);
    if (it == runs_.end() || it->second.run_id != run_id) return false;
    // Moved out before the erase, which would otherwise destroy the record, and any shared part it
    // is the last owner of, with the lock held.
    dropped = std::move(it->second);
    runs_.erase(it);
    if (locked) locked();
  }
  return true;
}

bool RunTable::set_credential(std::string_view chat_id, std::string_view run_id,
                              std::optional<std::string> credential) {
  std::lock_guard lock(runs_mutex_);
  auto it = runs_.find(chat_id);
  if (it == runs_.end() || it->second.run_id != run_id) return false;
  it->second.credential = std::move(credential);
  return true;
}

// The lock order here is `runs_mutex_`, then the queue's own mutex. Code that holds the queue's
// mutex must not call into the run records, or the two could deadlock.
bool RunTable::has_pending_steers(std::string_view chat_id, std::string_view run_id) const {
  std::lock_guard lock(runs_mutex_);
  auto it = runs_.find(chat_id);
  if (it == runs_.end() || it->second.run_id != run_id) return false;
  const auto& queue = *it->second.steer_queue;
  std::lock_guard queue_lock(queue.mutex);
  return !queue.value.empty();
}

// True only when the engine is shutting down, the record is still this run's and a turn is live. A
// session that is merely registered, with no turn going on, has nothing to cut and leaves no note.
bool RunTable::mark_shutdown_cut(std::string_view chat_id, std::string_view run_id) const {
  if (!shutting_down()) return false;
  {
    std::lock_guard lock(runs_mutex_);
    auto it = runs_.find(chat_id);
    if (it == runs_.end() || it->second.run_id != run_id) return false;
    if (!it->second.live_turn->load(std::memory_order_acquire)) return false;
  }
  // Called after the run lock is released, so the hook may take its time or ask the table about
  // runs.
  if (hooks_.note_shutdown_interrupt) hooks_.note_shutdown_interrupt(chat_id, base::now_ms());
  return true;
}

std::vector<std::string> RunTable::chats_with_runs() const {
  std::lock_guard lock(runs_mutex_);
  std::vector<std::string> chats;
  chats.reserve(runs_.size());
  for (const auto& [chat, _] : runs_) chats.push_back(chat);
  return chats;
}

// Kept apart from the run record, so it is still there after the run was removed; `forget_chat`
// drops it.
void RunTable::set_last_request(std::string_view chat_id, proto::RunRequest request) {
  std::lock_guard lock(requests_mutex_);
  last_requests_.insert_or_assign(std::string(chat_id), std::move(request));
}

std::optional<proto::RunRequest> RunTable::last_request(std::string_view chat_id) const {
  std::lock_guard lock(requests_mutex_);
  auto it = last_requests_.find(chat_id);
  if (it == last_requests_.end()) return std::nullopt;
  return it->second;
}

void RunTable::set_revival(std::string_view chat_id, Revival revival) {
  std::lock_guard lock(revivals_mutex_);
  revivals_.insert_or_assign(std::string(chat_id), std::move(revival));
}

bool RunTable::reviving(std::string_view chat_id, std::string_view message_id) const {
  std::lock_guard lock(revivals_mutex_);
  auto it = revivals_.find(chat_id);
  return it != revivals_.end() && it->second.id == message_id;
}

void RunTable::drop_revival(std::string_view chat_id, std::string_view message_id) {
  std::lock_guard lock(revivals_mutex_);
  if (auto it = revivals_.find(chat_id); it != revivals_.end() && it->second.id == message_id) revivals_.erase(it);
}

// The check and the removal share one lock, so of two callers with the same message only one gets
// the revival. A revival meant for another message stays where it is.
std::optional<Revival> RunTable::take_revival(std::string_view chat_id, std::string_view message_id) {
  std::lock_guard lock(revivals_mutex_);
  auto it = revivals_.find(chat_id);
  if (it == revivals_.end() || it->second.id != message_id) return std::nullopt;
  Revival taken = std::move(it->second);
  revivals_.erase(it);
  return taken;
}

void RunTable::count_user_stop(std::string_view chat_id) {
  std::lock_guard lock(stops_mutex_);
  ++user_stops_[std::string(chat_id)];
}

// The number only has meaning compared with an earlier one: a run registered at 2 that now reads 3
// was followed by a stop. A chat without stops, or one that was forgotten, reads 0.
std::uint64_t RunTable::user_stop_count(std::string_view chat_id) const {
  std::lock_guard lock(stops_mutex_);
  auto it = user_stops_.find(chat_id);
  return it == user_stops_.end() ? 0 : it->second;
}

bool RunTable::chat_known(std::string_view chat_id) const {
  if (has_run(chat_id)) return true;
  auto workspace = links_.workspace ? links_.workspace() : nullptr;
  if (!workspace) return false;
  // A deleted chat is still a known one; `chat_deleted` tells the two apart.
  if (workspace->chat_deleted(chat_id)) return true;
  auto row = workspace->chat(chat_id);
  // A look-up that failed counts as known as well. Only a look-up that worked and found no row
  // makes the chat unknown.
  return !row || row->has_value();
}

void RunTable::note_message(std::string_view chat_id, std::string_view text) const {
  if (text.empty()) return;
  if (auto workspace = links_.workspace ? links_.workspace() : nullptr) workspace->note_message(chat_id, text);
}

// --- the chats' run events -------------------------------------------------------

async::Receiver<JournaledEvent> RunTable::subscribe(std::string_view chat_id) {
  // The channel has no limit, so a slow follower neither loses events nor holds up `publish`.
  // Events published before this call are not delivered; they have to be read from the journal.
  auto [tx, rx] = async::make_channel<JournaledEvent>(async::kUnbounded);
  std::lock_guard lock(streams_mutex_);
  event_streams_[std::string(chat_id)].push_back(std::move(tx));
  return std::move(rx);
}

// Returns the journal's sequence number, or 0 when there is no journal or the append failed.
// Followers get the event in those cases too, marked with 0.
std::uint64_t RunTable::publish(std::string_view chat_id, const proto::AgentEvent& event) {
  std::uint64_t seq = 0;
  if (links_.journal) {
    if (auto appended = links_.journal->append(chat_id, event))
      seq = *appended;
    else
      TAVIK_LOG_ERROR(kTarget, "journal append failed", {"chat", chat_id}, {"error", appended.error().display()});
    // Done happens whether or not the append worked: once the turn has ended, a stop noted for it
    // must not linger.
    if (std::holds_alternative<proto::AgentEvent::Done>(event.value)) links_.journal->clear_user_stop(chat_id);
  }
  std::lock_guard lock(streams_mutex_);
  if (auto it = event_streams_.find(chat_id); it != event_streams_.end()) {
    auto& followers = it->second;
    // Followers don't sign off. A closed receiver is noticed at the next event and its sender
    // dropped here, and the chat's entry goes with the last one.
    std::erase_if(followers, [&](async::Sender<JournaledEvent>& tx) {
      JournaledEvent copy{event, seq};
      return tx.try_send(copy) == async::TrySend::Closed;
    });
    if (followers.empty()) event_streams_.erase(it);
  }
  return seq;
}

// Ends the turn as interrupted for the journal, the followers and the row. With `cut`, the
// shutdown note is written before the Done event and the event carries an error text. No completed
// turn is passed on, so the row keeps the one it had.
void RunTable::abandon_retry(const std::string& chat_id, bool cut) {
  if (cut && links_.journal) links_.journal->note_shutdown_interrupt(chat_id, base::now_ms());
  clear_resume_rejected(chat_id);
  proto::AgentEvent::Done done;
  done.status = proto::DoneStatus::Interrupted;
  if (cut) done.error = "Run interrupted by engine shutdown";
  publish(chat_id, proto::AgentEvent{std::move(done)});
  set_status_with_completion(chat_id, SessionStatus::Idle, false, std::nullopt, proto::DoneStatus::Interrupted);
}

// --- session rows ----------------------------------------------------------------

std::optional<proto::Session> RunTable::session(std::string_view chat_id) const {
  std::lock_guard lock(sessions_mutex_);
  auto it = sessions_.find(chat_id);
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

bool RunTable::awaiting_input(std::string_view chat_id) const {
  std::lock_guard lock(sessions_mutex_);
  auto it = sessions_.find(chat_id);
  return it != sessions_.end() && it->second.status == SessionStatus::AwaitingInput;
}

// Needs `sessions_mutex_` held, which keeps the map, the send log and the published list in step.
// It returns a copy so that callers can pass the row to `record` after unlocking.
proto::Session RunTable::publish_locked(const proto::Session& row) {
  // The published list holds the map's rows in its byte order; only the
  // changed row is written into it, so a change costs one row whatever the
  // number of chats.
  log_row_sent_locked(row.chat_id);
  sessions_tx_.modify([&](std::vector<proto::Session>& rows) {
    // The search relies on the list being sorted by chat id. With rows a and c, a change to b
    // finds c, sees another id and inserts before it, giving a, b, c; a change to c overwrites it
    // in place.
    auto it = std::ranges::lower_bound(rows, std::string_view(row.chat_id), std::less<>{},
                                       [](const proto::Session& r) { return std::string_view(r.chat_id); });
    if (it != rows.end() && it->chat_id == row.chat_id)
      *it = row;
    else
      rows.insert(it, row);
  });
  return row;
}

// Chats missing from `rows` disappear, and of two rows for one chat the later wins. The hooks are
// not called, so rows put in this way are not recorded again.
void RunTable::replace_sessions(std::vector<proto::Session> rows) {
  std::lock_guard lock(sessions_mutex_);
  sessions_.clear();
  for (auto& row : rows) {
    // The key is copied first because the row that holds it is moved in the next statement.
    std::string chat = row.chat_id;
    sessions_.insert_or_assign(std::move(chat), std::move(row));
  }
  std::vector<proto::Session> published;
  published.reserve(sessions_.size());
  for (const auto& [_, r] : sessions_) published.push_back(r);
  log_row_sent_locked(std::nullopt);
  sessions_tx_.send(std::move(published));
}

void RunTable::forget_chat(std::string_view chat_id) {
  {
    std::lock_guard lock(sessions_mutex_);
    // Counted even when the chat has no row: `set_status_with_completion` compares this number to
    // learn that its answer about a deletion may be outdated.
    ++forgets_;
    if (auto it = sessions_.find(chat_id); it != sessions_.end()) {
      sessions_.erase(it);
      // Logged as a change of every row: a follower looking at changed rows
      // alone would keep the one that is gone. A deletion is rare enough
      // for its followers to look at every row once.
      log_row_sent_locked(std::nullopt);
      sessions_tx_.modify([&](std::vector<proto::Session>& rows) {
        std::erase_if(rows, [&](const proto::Session& r) { return r.chat_id == chat_id; });
      });
    }
  }
  // Each map is cleared under its own lock, one after the other, so no lock order arises between
  // them. The run record stays; it leaves through `remove_run`.
  erase_under(tasks_mutex_, harness_tasks_, chat_id);
  erase_under(shown_mutex_, shown_commands_, chat_id);
  erase_under(requests_mutex_, last_requests_, chat_id);
  erase_under(revivals_mutex_, revivals_, chat_id);
  erase_under(stops_mutex_, user_stops_, chat_id);
  // A chat made again under this id starts its own harness session.
  erase_under(harness_sessions_mutex_, harness_sessions_, chat_id);
  erase_under(rejected_mutex_, rejected_resumes_, chat_id);
  clear_resume_rejected(chat_id);
}

bool RunTable::chat_deleted(std::string_view chat_id) const {
  auto workspace = links_.workspace ? links_.workspace() : nullptr;
  return workspace && workspace->chat_deleted(chat_id);
}

// Needs `sessions_mutex_` held. Serials rise by one per send without gaps, which lets a reader
// tell from the oldest entry whether it missed any. No chat id stands for a change of every row.
void RunTable::log_row_sent_locked(std::optional<std::string> chat_id) {
  row_log_.push_back({++row_sends_, std::move(chat_id)});
  if (row_log_.size() > kRowLogLength) row_log_.pop_front();
}

// Gives `f` the current rows and the chats changed since the caller's last read, or null when it
// must look at every row. `since` is the caller's bookmark, with 0 for a first read. `f` runs with
// the session lock held, so it must be short and must not call the row methods.
void RunTable::read_sessions_since(
    async::WatchReceiver<std::vector<proto::Session>>& receiver, std::uint64_t& since,
    const std::function<void(const std::vector<proto::Session>&, const ChangedChats*)>& f) const {
  std::lock_guard lock(sessions_mutex_);
  auto rows = receiver.borrow_and_update();
  std::optional<ChangedChats> changed;
  // The log must reach back to the send right after `since`.
  if (since != 0 && (since == row_sends_ || (!row_log_.empty() && row_log_.front().serial <= since + 1))) {
    changed.emplace();
    for (const RowSend& send : row_log_) {
      if (send.serial <= since) continue;
      // One send that touched every row makes the single ids worthless, so the whole set is given
      // up.
      if (!send.chat_id) {
        changed.reset();
        break;
      }
      changed->insert(*send.chat_id);
    }
  }
  since = row_sends_;
  f(*rows, changed ? &*changed : nullptr);
}

// Must be called without the session lock, as the hooks are outside code. `recording_` holds back
// only the `record` hook; `changed` is told regardless.
void RunTable::record(const proto::Session& row) {
  if (recording_.load(std::memory_order_acquire) && hooks_.record) hooks_.record(row);
  if (hooks_.changed) hooks_.changed(row);
}

// Sets the chat's status, making its row when it has none. `fresh` starts a new turn even if the
// chat is busy, `completed_turn` is written only when given, and `outcome` reports how a turn
// ended, which may happen in the same step as the next one starting.
void RunTable::set_status_with_completion(const std::string& chat_id, SessionStatus status, bool fresh,
                                          std::optional<std::string> completed_turn,
                                          std::optional<proto::DoneStatus> outcome) {
  const auto now = now_();
  SessionStatus old = SessionStatus::Idle;
  proto::Session changed;
  {
    std::unique_lock lock(sessions_mutex_);
    auto it = sessions_.find(chat_id);
    // A deleted chat gets no row. The registry is asked with the lock
    // released, and asked again when a chat was forgotten meanwhile: the
    // chat's deletion is in the registry before its row is forgotten.
    while (it == sessions_.end()) {
      const std::uint64_t seen = forgets_;
      lock.unlock();
      const bool deleted = chat_deleted(chat_id);
      lock.lock();
      it = sessions_.find(chat_id);
      // Another thread made the row while the lock was released; that row is used and not
      // overwritten.
      if (it != sessions_.end()) break;
      if (deleted) return;
      if (forgets_ != seen) continue;
      proto::Session row;
      row.chat_id = chat_id;
      row.device_id = device_id_;
      row.updated_at = now;
      it = sessions_.emplace(chat_id, std::move(row)).first;
    }
    auto& row = it->second;
    old = row.status;
    // Only an idle chat can be waiting on something, so any other status ends the wait.
    if (status != SessionStatus::Idle) row.waiting.reset();
    if (completed_turn) row.last_completed_turn = std::move(completed_turn);
    row.status = status;
    // Working at 100, AwaitingInput at 130 and Working at 150 is one turn: the old status is busy,
    // so `started_at` stays 100. From Idle, or with `fresh`, the last step would set it to 150.
    const bool new_turn = fresh || !busy(old);
    if (outcome) {
      row.last_turn_outcome = proto::NativeTurnOutcome{*outcome, now};
      row.updated_at = now;
      if (status == SessionStatus::Idle || status == SessionStatus::Errored) {
        // Working with an outcome means one turn ended and the session goes on: the outcome just
        // set is kept, and the start time moves only for a new turn.
        row.started_at.reset();
      } else if (status == SessionStatus::Working && new_turn) {
        row.started_at = now;
      }
    } else {
      switch (status) {
        case SessionStatus::Working:
          if (new_turn) {
            // The last turn's outcome must not show on a turn that is still running.
            row.last_turn_outcome.reset();
            row.started_at = now;
          }
          row.updated_at = now;
          break;
        case SessionStatus::Errored:
          row.last_turn_outcome = proto::NativeTurnOutcome{proto::DoneStatus::Errored, now};
          row.updated_at = now;
          row.started_at.reset();
          break;
        // Going idle without an outcome leaves the last turn's outcome as it was.
        case SessionStatus::Idle:
          row.updated_at = now;
          row.started_at.reset();
          break;
        case SessionStatus::AwaitingInput:
          row.updated_at = now;
          break;
      }
    }
    changed = publish_locked(row);
  }
  record(changed);
  // Wakes only on the change into one of these states, so repeating the status does not wake the
  // chat again. A failed wake is logged and the new status stands.
  if ((status == SessionStatus::AwaitingInput || status == SessionStatus::Errored) && status != old &&
      hooks_.wake) {
    if (auto woke = hooks_.wake(chat_id, now); !woke)
      TAVIK_LOG_WARN(kTarget, "couldn't wake a sleeping chat", {"chat", chat_id}, {"error", woke.error().display()});
  }
}

void RunTable::set_waiting(std::string_view chat_id, std::optional<proto::SessionWaiting> waiting) {
  proto::Session changed;
  {
    std::lock_guard lock(sessions_mutex_);
    auto it = sessions_.find(chat_id);
    // A chat without a row gets none here, and an unchanged value is not published, so followers
    // aren't woken for nothing.
    if (it == sessions_.end() || same_waiting(it->second.waiting, waiting)) return;
    it->second.waiting = std::move(waiting);
    it->second.updated_at = now_();
    changed = publish_locked(it->second);
  }
  record(changed);
}

void RunTable::touch_session(std::string_view chat_id) {
  const auto now = now_();
  proto::Session changed;
  {
    std::lock_guard lock(sessions_mutex_);
    auto it = sessions_.find(chat_id);
    if (it == sessions_.end()) return;
    auto& row = it->second;
    // A chat at rest is left alone, so its `updated_at` keeps the time of its last real change.
    if (!busy(row.status) && row.running_subagents == 0 && row.background_tasks.empty() && !row.waiting) return;
    // Events can come in quick succession; this lets at most one row update per `kHeartbeatMs`
    // through from here. Any other change to the row also moves `updated_at` and so puts off the
    // next one.
    if (now.to_ms() - row.updated_at.to_ms() < kHeartbeatMs) return;
    row.updated_at = now;
    changed = publish_locked(row);
  }
  record(changed);
}

void RunTable::set_running_subagents(std::string_view chat_id, std::uint64_t count) {
  // Capped rather than cast: 4294967296 would become 0 in 32 bits and show no subagents at all.
  const auto saturated =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(count, std::numeric_limits<std::uint32_t>::max()));
  proto::Session changed;
  {
    std::lock_guard lock(sessions_mutex_);
    auto it = sessions_.find(chat_id);
    if (it == sessions_.end() || it->second.running_subagents == saturated) return;
    it->second.running_subagents = saturated;
    it->second.updated_at = now_();
    changed = publish_locked(it->second);
  }
  record(changed);
}

// The harness's tasks and the shown commands live in separate maps, so either source can replace
// its whole list without wiping the other's.
void RunTable::set_background_tasks(std::string_view chat_id, std::vector<proto::BackgroundTask> tasks) {
  {
    std::lock_guard lock(tasks_mutex_);
    if (tasks.empty()) {
      if (auto it = harness_tasks_.find(chat_id); it != harness_tasks_.end()) harness_tasks_.erase(it);
    } else {
      harness_tasks_.insert_or_assign(std::string(chat_id), std::move(tasks));
    }
  }
  publish_background_tasks(chat_id);
}

void RunTable::set_shown_commands(std::string_view chat_id, std::vector<proto::BackgroundTask> tasks) {
  {
    std::lock_guard lock(shown_mutex_);
    if (tasks.empty()) {
      if (auto it = shown_commands_.find(chat_id); it != shown_commands_.end()) shown_commands_.erase(it);
    } else {
      shown_commands_.insert_or_assign(std::string(chat_id), std::move(tasks));
    }
  }
  publish_background_tasks(chat_id);
}

// Joins both lists, harness tasks first, and publishes only when the result differs from the row.
// With a from the harness and b shown, the row holds a, b; clearing the shown commands leaves a.
// The three locks are taken one after another, never nested.
void RunTable::publish_background_tasks(std::string_view chat_id) {
  std::vector<proto::BackgroundTask> all;
  {
    std::lock_guard lock(tasks_mutex_);
    if (auto it = harness_tasks_.find(chat_id); it != harness_tasks_.end()) all = it->second;
  }
  {
    std::lock_guard lock(shown_mutex_);
    if (auto it = shown_commands_.find(chat_id); it != shown_commands_.end())
      all.insert(all.end(), it->second.begin(), it->second.end());
  }
  proto::Session changed;
  {
    std::lock_guard lock(sessions_mutex_);
    auto it = sessions_.find(chat_id);
    if (it == sessions_.end() || it->second.background_tasks == all) return;
    it->second.background_tasks = std::move(all);
    it->second.updated_at = now_();
    changed = publish_locked(it->second);
  }
  record(changed);
}

// --- the chats' harness sessions ---------------------------------------------------

void RunTable::remember_harness_session(std::string_view chat_id, std::string_view session_id, std::string_view cwd,
                                        std::optional<proto::HarnessId> harness) {
  // An empty id must not overwrite a known session. The empty id that marks a session as unusable
  // is written by `reject_resume` alone.
  if (session_id.empty()) return;
  {
    std::lock_guard lock(harness_sessions_mutex_);
    harness_sessions_.insert_or_assign(std::string(chat_id),
                                       HarnessSessionRef{std::string(session_id), std::string(cwd), harness});
  }
  if (auto workspace = links_.workspace ? links_.workspace() : nullptr)
    workspace->set_chat_harness_session(chat_id, session_id, cwd, harness);
}

std::optional<std::string> RunTable::resume_for(std::string_view chat_id, std::string_view cwd,
                                                proto::HarnessId harness) {
  {
    std::lock_guard lock(harness_sessions_mutex_);
    // An entry that names its harness settles the question, even when it doesn't fit. The empty id
    // left by a rejected resume thus gives no session, where a further search could bring the
    // rejected one back.
    if (auto it = harness_sessions_.find(chat_id); it != harness_sessions_.end() && it->second.harness) {
      const auto& known = it->second;
      if (!known.id.empty() && *known.harness == harness && same_place(known.cwd.value_or(""), cwd)) return known.id;
      return std::nullopt;
    }
  }
  auto workspace = links_.workspace ? links_.workspace() : nullptr;
  std::optional<HarnessSessionRef> stored = workspace ? workspace->chat_harness_session(chat_id) : std::nullopt;
  if (stored) {
    // An empty stored id says there is no session to resume, so the journal is not searched for an
    // earlier one.
    if (stored->id.empty()) return std::nullopt;
    const std::string stored_cwd = stored->cwd.value_or("");
    // The journal is scanned only when the stored session doesn't name its harness, as the scan
    // may have to read far back.
    if (!stored->harness) {
      if (auto journaled = harness_session_from_journal(chat_id); journaled && journaled->harness) {
        remember_harness_session(chat_id, journaled->id, journaled->cwd.value_or(""), journaled->harness);
        stored->harness = journaled->harness;
      }
    }
    if (stored->harness) {
      {
        std::lock_guard lock(harness_sessions_mutex_);
        // Remembered even if it doesn't fit this request, so the next call is answered from
        // memory.
        harness_sessions_.insert_or_assign(std::string(chat_id),
                                           HarnessSessionRef{stored->id, stored_cwd, stored->harness});
      }
      if (same_place(stored_cwd, cwd) && *stored->harness == harness) return stored->id;
      return std::nullopt;
    }
    // Neither store names the harness, so only the folder can be checked.
    if (same_place(stored_cwd, cwd)) return stored->id;
    return std::nullopt;
  }
  auto journaled = harness_session_from_journal(chat_id);
  if (!journaled) return std::nullopt;
  if (journaled->harness) remember_harness_session(chat_id, journaled->id, journaled->cwd.value_or(""), journaled->harness);
  // A session s1 of Codex in /a is given for Codex in /a, but not for /b or another harness. An
  // unknown harness does not rule the session out.
  if (same_place(journaled->cwd.value_or(""), cwd) && (!journaled->harness || *journaled->harness == harness))
    return journaled->id;
  return std::nullopt;
}

// Puts an empty id in place of the chat's session, so that with a known `harness` the next
// `resume_for` starts anew. The first lock is released before the second is taken.
void RunTable::reject_resume(std::string_view chat_id, std::optional<std::string> rejected,
                             std::optional<proto::HarnessId> harness, std::string_view cwd) {
  {
    std::lock_guard lock(harness_sessions_mutex_);
    harness_sessions_.insert_or_assign(std::string(chat_id), HarnessSessionRef{"", std::string(cwd), harness});
  }
  std::lock_guard lock(rejected_mutex_);
  // Rejected ids pile up per chat, while the pending mark below is set even when no id is known.
  if (rejected && !rejected->empty()) rejected_resumes_[std::string(chat_id)].insert(std::move(*rejected));
  resume_rejected_chats_.insert(std::string(chat_id));
}

bool RunTable::resume_was_rejected(std::string_view chat_id, std::string_view session_id) const {
  std::lock_guard lock(rejected_mutex_);
  auto it = rejected_resumes_.find(chat_id);
  return it != rejected_resumes_.end() && it->second.contains(session_id);
}

bool RunTable::resume_rejected_pending(std::string_view chat_id) const {
  std::lock_guard lock(rejected_mutex_);
  return resume_rejected_chats_.contains(chat_id);
}

// Lifts only the pending mark. The rejected ids stay, so `resume_was_rejected` still knows them
// until the chat is forgotten.
void RunTable::clear_resume_rejected(std::string_view chat_id) {
  std::lock_guard lock(rejected_mutex_);
  if (auto it = resume_rejected_chats_.find(chat_id); it != resume_rejected_chats_.end())
    resume_rejected_chats_.erase(it);
}

// Reads the journal from the newest event back and stops at the first session start that settles
// the answer. A failed read is logged and counts as no session, even if an id was already found.
std::optional<HarnessSessionRef> RunTable::harness_session_from_journal(std::string_view chat_id) const {
  if (!links_.journal) return std::nullopt;
  auto failed = [&](const auto& error) -> std::optional<HarnessSessionRef> {
    TAVIK_LOG_WARN(kTarget, "journal scan for harness session failed", {"chat", chat_id},
                   {"error", error.display()});
    return std::nullopt;
  };
  auto lines = links_.journal->events_rev(chat_id);
  if (!lines) return failed(lines.error());
  std::optional<std::string> id;
  while (true) {
    auto line = lines->next();
    if (!line) return failed(line.error());
    if (!*line) break;
    const auto& event = (*line)->event.value;
    if (const auto* done = std::get_if<proto::AgentEvent::Done>(&event)) {
      // The newest id wins, as a session's id can differ from the one it started with. Reading
      // back, Done with s2 and then a start of s1 in /a give s2 in /a with that start's harness.
      if (!id && done->session_id && !done->session_id->empty()) id = *done->session_id;
    } else if (const auto* started = std::get_if<proto::AgentEvent::SessionStarted>(&event)) {
      // A start without an id is of no use unless a later Done supplied one, so the search goes on
      // to older events.
      if (!id && started->session_id.empty()) continue;
      return HarnessSessionRef{id.value_or(started->session_id), started->cwd, started->harness};
    }
  }
  // An id without any start event has no known folder or harness. The empty folder fits any place
  // in `same_place`.
  if (id) return HarnessSessionRef{*id, std::string(), std::nullopt};
  return std::nullopt;
}

}  // namespace tavik::engine
