#include "engine/sessions/session_activity.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <map>
#include <set>

#include "engine/sessions/sessions.hpp"
#include "engine/terminals/terminals.hpp"
#include "engine/workspace/workspace_host.hpp"

namespace tavik::engine::session_activity {

namespace {

bool is_active(proto::ProgramState state) {
  return state == proto::ProgramState::Working || state == proto::ProgramState::Blocked;
}

}  // namespace

std::vector<proto::Session> compute(std::string_view device_id, const std::vector<proto::Session>& sessions,
                                    const std::vector<ChatTerminalActivity>& activities, base::Timestamp now) {
  std::map<std::string, proto::Session, std::less<>> entries;
  for (const auto& session : sessions) entries.insert_or_assign(session.chat_id, session);

  for (const auto& [chat_id, activity] : activities) {
    auto it = entries.find(chat_id);
    if (it == entries.end()) {
      proto::Session fresh;
      fresh.chat_id = chat_id;
      fresh.device_id = std::string(device_id);
      fresh.status = proto::SessionStatus::Idle;
      fresh.updated_at = activity.updated_at;
      it = entries.emplace(chat_id, std::move(fresh)).first;
    }
    proto::Session& entry = it->second;
    entry.terminal_activity = activity;
    const base::Timestamp at = is_active(activity.report.state) ? now : activity.updated_at;
    entry.updated_at = std::max(entry.updated_at, at);
  }

  std::vector<proto::Session> out;
  out.reserve(entries.size());
  for (auto& [_, entry] : entries) out.push_back(std::move(entry));
  return out;
}

bool sync_terminals(TerminalTable& terminals, const std::vector<proto::Chat>& chats) {
  std::map<std::string_view, const std::optional<base::Timestamp>*> by_id;
  for (const auto& chat : chats) by_id.emplace(chat.id, &chat.last_message_at);

  bool changed = false;
  std::function<void()> publish;
  {
    std::lock_guard table(terminals.mutex);
    for (const auto& terminal : terminals.terminals) {
      std::lock_guard lock(terminal->mutex);
      std::optional<base::Timestamp> want;
      if (!chats.empty() && terminal->chat_id) {
        if (auto it = by_id.find(*terminal->chat_id); it != by_id.end()) want = *it->second;
      }
      if (terminal->chat_activity != want) {
        terminal->chat_activity = want;
        changed = true;
      }
    }
    if (changed) publish = terminals.publish_activity;
  }
  if (changed && publish) publish();
  return changed;
}

namespace {

namespace asio = boost::asio;

bool active(const proto::Session& entry) {
  return entry.terminal_activity && is_active(entry.terminal_activity->report.state);
}

const proto::Session* find(const std::vector<proto::Session>& entries, std::string_view chat_id) {
  // Entries are in chat-id order.
  auto it = std::lower_bound(entries.begin(), entries.end(), chat_id,
                             [](const proto::Session& e, std::string_view id) { return e.chat_id < id; });
  return it != entries.end() && it->chat_id == chat_id ? &*it : nullptr;
}

const proto::Session* find_session(const std::vector<proto::Session>& sessions, std::string_view chat_id) {
  // Of two sessions with one chat id the later counts, as in the entries.
  const proto::Session* found = nullptr;
  for (const auto& s : sessions)
    if (s.chat_id == chat_id) found = &s;
  return found;
}

base::Timestamp system_now() { return base::Timestamp::from_ms(base::now_ms()); }

}  // namespace

Tracker::Tracker(Inputs inputs, std::shared_ptr<TerminalTable> terminals, std::shared_ptr<WorkspaceHost> workspace,
                 std::shared_ptr<Output> output)
    : inputs_(std::move(inputs)),
      terminals_(std::move(terminals)),
      workspace_(std::move(workspace)),
      output_(std::move(output)) {}

bool Tracker::has_row(const WorkspaceHost& workspace, std::string_view chat_id) {
  auto row = workspace.chat(chat_id);
  return row && row->has_value();
}

std::optional<Tracker::PassResult> Tracker::pass(std::string_view device_id, base::Timestamp now) {
  // Held for this pass only.
  auto workspace = workspace_.lock();
  if (!workspace) return std::nullopt;

  // The chats on their own, for the terminals, when there are terminals
  // and they or the chats changed: a pass for a session's change copies no
  // chat. No watch lock is held while the terminals publish.
  const bool terminals_bound = terminals_ && [&] {
    std::lock_guard table(terminals_->mutex);
    return !terminals_->terminals.empty();
  }();
  if (terminals_bound && (inputs_.chats.has_changed() || inputs_.activity.has_changed())) {
    std::vector<proto::Chat> chats;
    {
      auto list = inputs_.chats.borrow_and_update();
      chats = *list;
    }
    sync_terminals(*terminals_, chats);
  } else {
    (void)inputs_.chats.borrow_and_update();
  }

  // The sessions and the reports together, as of one moment: every row, or
  // when the rows' owner tells which changed, the rows of those chats, of
  // the chats with reports now or at the last pass, and of those still
  // waiting for a registry row.
  std::vector<proto::Session> sessions;
  std::vector<ChatTerminalActivity> reports;
  std::optional<ChangedChats> touched;
  const auto read = [&](const std::vector<proto::Session>& rows, const ChangedChats* changed) {
    auto current = inputs_.activity.borrow_and_update();
    reports = *current;
    if (!changed) {
      sessions = rows;
      return;
    }
    touched = *changed;
    touched->insert(unrecorded_.begin(), unrecorded_.end());
    touched->insert(reported_.begin(), reported_.end());
    for (const auto& [chat_id, _] : reports) touched->insert(chat_id);
    for (const std::string& chat_id : *touched)
      if (const proto::Session* row = find(rows, chat_id)) sessions.push_back(*row);
  };
  if (inputs_.sessions_since) {
    inputs_.sessions_since(inputs_.sessions, sessions_seen_, read);
  } else {
    auto current = inputs_.sessions.borrow_and_update();
    read(*current, nullptr);
  }
  // A terminal left open for a deleted chat shows no session of that chat:
  // the chat's own row went with it. Only chats with a terminal's report
  // are looked up, once the run table's lock is let go.
  std::erase_if(reports, [&](const ChatTerminalActivity& r) { return workspace->chat_deleted(r.first); });

  reported_.clear();
  for (const auto& [chat_id, _] : reports) reported_.insert(chat_id);
  if (touched) return pass_touched(*workspace, device_id, now, *touched, sessions, reports);
  return pass_all(*workspace, device_id, now, std::move(sessions), reports);
}

void Tracker::hold_heartbeat(proto::Session& entry, const std::vector<proto::Session>& sessions,
                             base::Timestamp now) const {
  // A program that keeps working with the same report moves its row's
  // update time only once the row is a heartbeat old.
  const proto::Session* before = find(previous_, entry.chat_id);
  if (!before || !before->terminal_activity || !entry.terminal_activity) return;
  if (*before->terminal_activity != *entry.terminal_activity || !active(entry)) return;
  if (now.to_ms() - before->updated_at.to_ms() >= kHeartbeatMs) return;
  base::Timestamp held = before->updated_at;
  if (const proto::Session* session = find_session(sessions, entry.chat_id))
    held = std::max(held, session->updated_at);
  entry.updated_at = held;
}

Tracker::PassResult Tracker::pass_all(WorkspaceHost& workspace, std::string_view device_id, base::Timestamp now,
                                      std::vector<proto::Session> sessions,
                                      const std::vector<ChatTerminalActivity>& reports) {
  std::vector<proto::Session> entries = compute(device_id, sessions, reports, now);
  for (auto& entry : entries) hold_heartbeat(entry, sessions, now);

  PassResult result;
  unrecorded_.clear();
  for (const auto& entry : entries) {
    const proto::Session* before = find(previous_, entry.chat_id);
    if (before && *before == entry) continue;
    if (!has_row(workspace, entry.chat_id)) {
      unrecorded_.insert(entry.chat_id);
      continue;
    }
    workspace.record_session(entry);
    result.recorded.push_back(entry);
  }

  // A chat that dropped out of the list goes idle with no terminal activity.
  for (const auto& before : previous_) {
    if (find(entries, before.chat_id)) continue;
    if (!has_row(workspace, before.chat_id)) continue;
    proto::Session closed = before;
    closed.terminal_activity.reset();
    closed.status = proto::SessionStatus::Idle;
    closed.updated_at = now;
    workspace.record_session(closed);
    result.recorded.push_back(std::move(closed));
  }

  bool differs = false;
  {
    auto published = output_->borrow();
    differs = *published != entries;
  }
  if (differs) output_->send(entries);

  result.tick = std::any_of(entries.begin(), entries.end(), [](const proto::Session& e) { return active(e); });
  std::erase_if(entries, [&](const proto::Session& e) { return unrecorded_.contains(e.chat_id); });
  previous_ = std::move(entries);
  return result;
}

namespace {

// Puts `entry` (none: the chat has no entry) in its place of `list`, which
// is in chat-id order; whether the list changed.
bool place_entry(std::vector<proto::Session>& list, std::string_view chat_id, const proto::Session* entry) {
  auto it = std::ranges::lower_bound(list, chat_id, std::less<>{},
                                     [](const proto::Session& e) { return std::string_view(e.chat_id); });
  const bool present = it != list.end() && it->chat_id == chat_id;
  if (entry && present) {
    if (*it == *entry) return false;
    *it = *entry;
  } else if (entry) {
    list.insert(it, *entry);
  } else if (present) {
    list.erase(it);
  } else {
    return false;
  }
  return true;
}

}  // namespace

Tracker::PassResult Tracker::pass_touched(WorkspaceHost& workspace, std::string_view device_id, base::Timestamp now,
                                          const ChangedChats& touched, const std::vector<proto::Session>& sessions,
                                          const std::vector<ChatTerminalActivity>& reports) {
  // Each chat's entry as `compute` makes it from the chat's own row and
  // reports; every other chat's entry is its unchanged row.
  std::map<std::string_view, std::vector<ChatTerminalActivity>, std::less<>> reports_of;
  for (const auto& report : reports) reports_of[report.first].push_back(report);
  std::vector<std::pair<std::string_view, std::optional<proto::Session>>> entries;
  entries.reserve(touched.size());
  PassResult result;
  for (const std::string& chat_id : touched) {
    std::vector<proto::Session> own;
    if (const proto::Session* row = find(sessions, chat_id)) own.push_back(*row);
    auto it = reports_of.find(chat_id);
    std::vector<proto::Session> computed =
        compute(device_id, own, it == reports_of.end() ? std::vector<ChatTerminalActivity>{} : it->second, now);
    std::optional<proto::Session> entry;
    if (!computed.empty()) {
      entry = std::move(computed.front());
      hold_heartbeat(*entry, sessions, now);
      result.tick = result.tick || active(*entry);
    }
    entries.emplace_back(chat_id, std::move(entry));
  }

  for (auto& [chat_id, entry] : entries) {
    const proto::Session* before = find(previous_, chat_id);
    unrecorded_.erase(std::string(chat_id));
    if (entry) {
      if (before && *before == *entry) continue;
      if (!has_row(workspace, chat_id)) {
        unrecorded_.emplace(chat_id);
        (void)place_entry(previous_, chat_id, nullptr);
        continue;
      }
      workspace.record_session(*entry);
      result.recorded.push_back(*entry);
      (void)place_entry(previous_, chat_id, &*entry);
    } else if (before) {
      // The chat dropped out of the list: it goes idle with no terminal
      // activity.
      if (has_row(workspace, chat_id)) {
        proto::Session closed = *before;
        closed.terminal_activity.reset();
        closed.status = proto::SessionStatus::Idle;
        closed.updated_at = now;
        workspace.record_session(closed);
        result.recorded.push_back(std::move(closed));
      }
      (void)place_entry(previous_, chat_id, nullptr);
    }
  }

  bool differs = false;
  {
    auto published = output_->borrow();
    for (const auto& [chat_id, entry] : entries) {
      const proto::Session* now_published = find(*published, chat_id);
      if ((now_published == nullptr) != !entry || (entry && !(*now_published == *entry))) {
        differs = true;
        break;
      }
    }
  }
  if (differs) {
    std::vector<std::string> chats;
    chats.reserve(entries.size());
    for (const auto& [chat_id, entry] : entries) chats.emplace_back(chat_id);
    output_->modify_rows(std::move(chats), [&](std::vector<proto::Session>& list) {
      for (const auto& [chat_id, entry] : entries) (void)place_entry(list, chat_id, entry ? &*entry : nullptr);
    });
  }
  return result;
}

namespace {

bool input_closed(const Inputs& inputs) {
  return inputs.chats.is_closed() || inputs.sessions.is_closed() || inputs.activity.is_closed();
}

bool input_ready(const Inputs& inputs) {
  return inputs.chats.ready() || inputs.sessions.ready() || inputs.activity.ready();
}

void mark_ended(TrackerControl& control) {
  {
    std::lock_guard lock(control.mutex);
    control.ended = true;
  }
  control.ended_changed.notify_all();
}

}  // namespace

Task<void> track(std::function<std::optional<std::string>()> device_id, Tracker tracker, Timing timing,
                 std::shared_ptr<TrackerControl> control) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  Inputs& inputs = tracker.inputs();
  for (;;) {
    if (control->stop.closed()) break;
    std::optional<std::string> device = device_id();
    if (!device) break;
    const base::Timestamp now = timing.now ? timing.now() : system_now();
    const std::optional<Tracker::PassResult> done = tracker.pass(*device, now);
    if (!done || input_closed(inputs)) break;

    const async::ChangeNotifier::Watched watched[] = {
        {&inputs.chats.changes(), inputs.chats.changes().version()},
        {&inputs.sessions.changes(), inputs.sessions.changes().version()},
        {&inputs.activity.changes(), inputs.activity.changes().version()},
        {&control->stop, control->stop.version()},
        {&control->tick, control->tick.version()}};
    if (input_ready(inputs) || control->stop.closed()) continue;
    // The tick is one more change to wait for, so the wait stays in this
    // task rather than in a race of tasks.
    if (done->tick) {
      timer.expires_after(timing.tick);
      timer.async_wait([control](boost::system::error_code ec) {
        if (!ec) control->tick.notify();
      });
    }
    co_await async::ChangeNotifier::wait_any(watched);
    timer.cancel();
    if (input_closed(inputs)) break;
  }
  tracker.output()->close();
  mark_ended(*control);
  co_return;
}

}  // namespace tavik::engine::session_activity

namespace tavik::engine {

namespace {
// How long the shutdown waits for the tracker's task to end.
constexpr std::chrono::seconds kEndWait{5};
}  // namespace

std::shared_ptr<SessionActivity> SessionActivity::start(std::function<std::optional<std::string>()> device_id,
                                                        session_activity::Tracker tracker,
                                                        boost::asio::any_io_executor ex,
                                                        session_activity::Timing timing) {
  auto control = std::make_shared<session_activity::TrackerControl>();
  std::shared_ptr<SessionActivity> activity(new SessionActivity(tracker.output(), control));
  auto task = session_activity::track(std::move(device_id), std::move(tracker), std::move(timing), control);
  boost::asio::co_spawn(ex, std::move(task), [control](std::exception_ptr) {
    // A task that ended abnormally has ended too: nobody waits for it.
    session_activity::mark_ended(*control);
  });
  return activity;
}

std::shared_ptr<SessionActivity> SessionActivity::spawn(const std::shared_ptr<SessionsEngine>& engine,
                                                        const std::shared_ptr<Terminals>& terminals,
                                                        const std::shared_ptr<WorkspaceHost>& workspace) {
  if (auto running = engine->activity()) return running;
  auto ex = engine->task_executor();

  auto chats = workspace->watch_chats();
  std::vector<proto::Chat> chat_list;
  {
    auto list = chats.borrow_and_update();
    chat_list = *list;
  }
  session_activity::sync_terminals(*terminals->activity_table(), chat_list);

  auto reports = terminals->watch_activity();
  auto sessions = engine->watch_sessions();
  std::vector<proto::Session> first;
  {
    auto rows = sessions.borrow_and_update();
    auto current = reports.borrow_and_update();
    first = session_activity::compute(engine->device_id(), *rows, *current,
                                      base::Timestamp::from_ms(base::now_ms()));
  }
  auto output = std::make_shared<session_activity::Output>(std::move(first));
  // The run table tells which rows changed, so that a pass for one row's
  // change looks at that row alone. Held weakly, as the engine is.
  std::weak_ptr<RunTable> runs = engine->shared_runs();
  session_activity::SessionsSince since = [runs](auto& rows, std::uint64_t& seen, const auto& f) {
    if (auto table = runs.lock()) {
      table->read_sessions_since(rows, seen, f);
      return;
    }
    auto current = rows.borrow_and_update();
    f(*current, nullptr);
  };
  session_activity::Tracker tracker(
      session_activity::Inputs{std::move(chats), std::move(sessions), std::move(reports), std::move(since)},
      terminals->activity_table(), workspace, output);

  auto control = std::make_shared<session_activity::TrackerControl>();
  std::shared_ptr<SessionActivity> activity(new SessionActivity(output, control));
  if (!ex) {
    // Off a runtime nothing can run the task: the list stays as it is and
    // the run table goes on recording its rows itself.
    session_activity::mark_ended(*control);
    return activity;
  }
  // Another caller may have been quicker: its tracker stays, this one is
  // dropped before it ever ran.
  if (auto winner = engine->set_activity(activity); winner != activity) return winner;

  std::weak_ptr<SessionsEngine> weak = engine;
  auto device_id = [weak]() -> std::optional<std::string> {
    auto strong = weak.lock();
    if (!strong) return std::nullopt;
    return strong->device_id();
  };
  auto task = session_activity::track(std::move(device_id), std::move(tracker), {}, control);
  boost::asio::co_spawn(ex, std::move(task),
                        [control](std::exception_ptr) { session_activity::mark_ended(*control); });
  return activity;
}

SessionActivity::~SessionActivity() {
  // The task holds none of this object; dropping it ends the task at its
  // next wake-up without waiting.
  control_->stop.close();
}

void SessionActivity::shutdown() {
  control_->stop.close();
  (void)wait_ended(kEndWait);
}

bool SessionActivity::wait_ended(std::chrono::milliseconds limit) const {
  std::unique_lock lock(control_->mutex);
  return control_->ended_changed.wait_for(lock, limit, [&] { return control_->ended; });
}

}  // namespace tavik::engine
