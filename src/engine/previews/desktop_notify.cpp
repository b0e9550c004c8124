/*
 * Decides when a desktop banner is posted, either on request or because a session changed.
 * post_requested handles one request at once and paces it by source. For sessions, notifier_task
 * feeds snapshots to SessionNotifier::observe, which compares each session with its last known
 * state and either delivers a banner straight away or holds a finished run in pending_. The task
 * then sleeps until the next change or due time, when deliver_due sends what was held. Both paths
 * read the settings file afresh and ask ViewportFocus whether a viewport has focus.
 */
#include "engine/previews/desktop_notify.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>

#include "async/run_on.hpp"
#include "base/file.hpp"
#include "base/log.hpp"
#include "notify/notify.hpp"
#include "proto/view.hpp"

namespace tavik::engine {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "tavik_engine::desktop_notify";

// The times of each source's recent posts, oldest first, for the whole
// process: several engines in one process share one desktop.
struct Pacing {
  std::mutex mutex;  // guards posts
  std::map<std::string, std::deque<Clock::time_point>, std::less<>> posts;
};

Pacing& pacing() {
  static Pacing p;
  return p;
}

// Records a post of `source` now unless it comes too soon after its last
// ones; true when it may go on.
bool take_turn(std::string_view source) {
  Pacing& p = pacing();
  const Clock::time_point now = Clock::now();
  std::lock_guard lock(p.mutex);
  // The map's std::less<> lets a string_view be looked up directly; a string is built only for a
  // source seen for the first time.
  auto it = p.posts.find(source);
  if (it == p.posts.end()) it = p.posts.emplace(std::string(source), std::deque<Clock::time_point>{}).first;
  std::deque<Clock::time_point>& times = it->second;
  // Whole seconds elapsed, as a person counts them.
  while (!times.empty() && std::chrono::duration_cast<std::chrono::seconds>(now - times.front()) >= kNotifyWindow)
    times.pop_front();
  // A refused post is not recorded, so repeated attempts do not push the next allowed time further
  // away.
  if (!times.empty() && now - times.back() < kNotifyGap) return false;
  // Expired times are gone by now, so the size is the number of posts still inside the window.
  if (times.size() >= kNotifyPerWindow) return false;
  times.push_back(now);
  return true;
}

// The engine posts only as the application's engine, and only where a
// session bus is there to take banners.
bool can_post() { return notify::marked_available() && notify::session_bus_reachable(); }

// The poster that spawn_session_notifications uses when its caller passes none.
void post_to_desktop(const std::string& title, const std::string& body, const std::string& chat_id) {
  notify::post(title, body, chat_id);
}

}  // namespace

// Each call with `focused` true renews the viewport's time, so a viewport that stays in focus must
// repeat it within kFocusLasts to go on counting. Clearing an unknown id does nothing.
void ViewportFocus::set(std::string_view viewport_id, bool focused) {
  std::lock_guard lock(mutex_);
  if (focused)
    focused_.insert_or_assign(std::string(viewport_id), Clock::now());
  else if (auto it = focused_.find(viewport_id); it != focused_.end())
    focused_.erase(it);
}

// Expired entries are dropped here, so a viewport that went away without clearing its focus stops
// holding banners back after kFocusLasts.
bool ViewportFocus::any() const {
  std::lock_guard lock(mutex_);
  const auto now = Clock::now();
  std::erase_if(focused_, [&](const auto& entry) { return entry.second <= now && now - entry.second >= kFocusLasts; });
  return !focused_.empty();
}

// Each setting falls back on its own. With notificationsEnabled false and
// notificationsBackgroundOnly 1, the first is taken, while the second is no boolean and keeps its
// default. A missing file, bad JSON or a value that is not an object leaves both defaults.
UiNotificationSettings load_ui_settings(const std::filesystem::path& data_dir) {
  UiNotificationSettings out;
  auto text = base::read_file(data_dir / "ui-settings.json");
  if (!text) return out;
  auto value = json::parse(*text);
  if (!value || !(*value)->is_object()) return out;
  if (const json::Node* n = (*value)->find("notificationsEnabled"); n && n->is_bool()) out.enabled = n->as_bool();
  if (const json::Node* n = (*value)->find("notificationsBackgroundOnly"); n && n->is_bool())
    out.background_only = n->as_bool();
  return out;
}

NotifyOutcome post_requested(const std::filesystem::path& data_dir, const ViewportFocus& focus,
                             const NotificationRequest& request) {
  // The turn is spent before anything else is looked at, so a request that ends as Unavailable,
  // Off or Held still counts towards its source's pace.
  if (!take_turn(request.source)) return NotifyOutcome::Paced;
  const auto settings = load_ui_settings(data_dir);
  const bool focused = focus.any();
  // Tested before the settings: with banners switched off and no session bus, the outcome is
  // Unavailable, not Off.
  if (!can_post()) return NotifyOutcome::Unavailable;
  if (!settings.enabled) return NotifyOutcome::Off;
  if (focused && settings.background_only) return NotifyOutcome::Held;
  notify::post(request.title, request.body, request.chat_id);
  return NotifyOutcome::Posted;
}

// --- session notifications ---------------------------------------------------

std::string_view ping_text(Ping ping) {
  switch (ping) {
    case Ping::RunFinished: return "Run finished";
    case Ping::WaitingOnInput: return "Waiting on your input";
    case Ping::RunFailed: return "Run failed";
  }
  return "";
}

SessionNotificationState SessionNotificationState::of(const proto::Session& session, base::Timestamp now) {
  SessionNotificationState s;
  s.last_completed_turn = session.last_completed_turn;
  // An age of exactly kSessionStaleMs is still fresh, and so is an updated_at later than `now`,
  // whose age is negative.
  s.fresh = now.to_ms() - session.updated_at.to_ms() <= proto::kSessionStaleMs;
  s.indicator = proto::effective_indicator(&session, now);
  return s;
}

// Reacts to differences between two calls, not to states as such: a session that stays Errored
// gets one banner, when it becomes so. Of several changes at once only one is announced, with
// failure before waiting and waiting before a finished run.
void SessionNotifier::observe(const std::vector<proto::Session>& sessions, const std::vector<proto::Chat>& chats,
                              base::Timestamp now) {
  using proto::SessionStatus;
  std::vector<Banner> immediate;
  for (const auto& session : sessions) {
    const auto current = SessionNotificationState::of(session, now);
    const proto::Chat* chat = nullptr;
    for (const auto& c : chats)
      if (c.id == session.chat_id) {
        chat = &c;
        break;
      }
    std::optional<SessionNotificationState> previous;
    // Copied out before the new state overwrites it. The new state is stored even for sessions
    // skipped below, so a chat that turns up later is compared with a known state.
    if (auto it = states_.find(session.chat_id); it != states_.end()) previous = it->second;
    states_.insert_or_assign(session.chat_id, current);
    // No banner for a session whose chat is not in the list, nor for a chat that has a parent.
    if (!chat || chat->parent_chat_id) continue;
    // A session that is busy, waiting or failed again within kFinishedDelay loses its held banner.
    if (current.indicator != SessionStatus::Idle) pending_.erase(session.chat_id);
    // The first sight of a session only sets its baseline, so sessions that exist at startup raise
    // nothing.
    if (!previous) continue;
    const std::string title = chat->title ? *chat->title : "New session";
    if (current.indicator == SessionStatus::Errored && previous->indicator != SessionStatus::Errored) {
      immediate.push_back({title, Ping::RunFailed, session.chat_id});
    } else if (current.indicator == SessionStatus::AwaitingInput &&
               previous->indicator != SessionStatus::AwaitingInput) {
      immediate.push_back({title, Ping::WaitingOnInput, session.chat_id});
    } else if (current.fresh && current.last_completed_turn &&
               current.last_completed_turn != previous->last_completed_turn) {
      // When the next turn is already running, this finish is never announced, as its turn is now
      // the stored one. Otherwise a later finish in the same chat replaces the held entry and
      // starts the delay again.
      if (current.indicator != SessionStatus::Working)
        pending_.insert_or_assign(
            session.chat_id,
            Pending{title, base::Timestamp::from_ms(now.to_ms() + std::chrono::milliseconds(kFinishedDelay).count())});
    }
  }
  deliver(immediate);
}

// Entries leave pending_ whether or not deliver posts them: a banner stopped by the settings or by
// focus is dropped, not tried again.
void SessionNotifier::deliver_due(base::Timestamp now) {
  std::vector<Banner> due;
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->second.due <= now) {
      due.push_back({std::move(it->second.title), Ping::RunFinished, it->first});
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  deliver(due);
}

// Empty when nothing is held, which lets notifier_task wait without a timer.
std::optional<base::Timestamp> SessionNotifier::next_due() const {
  std::optional<base::Timestamp> out;
  for (const auto& [chat, p] : pending_)
    if (!out || p.due < *out) out = p.due;
  return out;
}

void SessionNotifier::deliver(const std::vector<Banner>& banners) {
  // Spares reading the settings file for each snapshot that raises nothing.
  if (banners.empty()) return;
  const auto settings = load_ui_settings(data_dir_);
  if (!settings.enabled) return;
  // Focus is judged at delivery, so for a finished run it is the focus after the delay that
  // counts.
  if (settings.background_only && focus_->any()) return;
  for (const auto& b : banners) {
    const std::string body(ping_text(b.ping));
    TAVIK_LOG_INFO(kTarget, "desktop banner", {"chat", b.chat_id}, {"body", body});
    poster_(b.title, body, b.chat_id);
  }
}

namespace {

base::Timestamp utc_now() { return base::Timestamp::from_ms(base::now_ms()); }

asio::awaitable<void> notifier_task(std::shared_ptr<SessionNotifier> notifier,
                                    async::WatchReceiver<std::vector<proto::Session>> sessions,
                                    async::WatchReceiver<std::vector<proto::Chat>> chats) {
  {
    // This first pass fills the baseline. The block ends both borrows before the coroutine first
    // suspends.
    auto s = sessions.borrow_and_update();
    auto c = chats.borrow_and_update();
    notifier->observe(*s, *c, utc_now());
  }
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    if (sessions.is_closed() || chats.is_closed()) co_return;
    if (sessions.has_changed()) {
      // The copy releases the sessions channel before chats is borrowed, so the two are not held
      // together.
      std::vector<proto::Session> copy = *sessions.borrow_and_update();
      // A plain borrow does not mark the chats as seen, so a change in them still gets its own
      // pass.
      auto c = chats.borrow();
      notifier->observe(copy, *c, utc_now());
      continue;
    }
    if (chats.has_changed()) {
      std::vector<proto::Chat> copy = *chats.borrow_and_update();
      auto s = sessions.borrow();
      notifier->observe(*s, copy, utc_now());
      continue;
    }
    // Reached only when no change is left to take in, so a session that has started again can
    // cancel its held banner before it goes out.
    auto due = notifier->next_due();
    if (due && *due <= utc_now()) {
      notifier->deliver_due(utc_now());
      continue;
    }
    // The versions are noted before ready is asked. A change before the note shows up in ready,
    // and a later one differs from the noted version, so neither is slept through.
    std::vector<async::ChangeNotifier::Watched> watched{{&sessions.changes(), sessions.changes().version()},
                                                        {&chats.changes(), chats.changes().version()}};
    if (sessions.ready() || chats.ready()) continue;
    if (!due) {
      co_await async::ChangeNotifier::wait_any(watched);
      continue;
    }
    // The due time may have passed since the check above; max turns the negative wait into zero.
    asio::steady_timer timer(ex, std::chrono::milliseconds(std::max<std::int64_t>(due->to_ms() - base::now_ms(), 0)));
    // Whichever ends first only wakes the loop, which then looks at everything again. as_tuple
    // hands back the timer's error code as a value, so a cancelled wait does not throw.
    co_await async::first_of(async::ChangeNotifier::wait_any(watched),
                             timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  }
}

}  // namespace

void spawn_session_notifications(asio::any_io_executor ex, std::filesystem::path data_dir,
                                 std::shared_ptr<const ViewportFocus> focus,
                                 async::WatchReceiver<std::vector<proto::Session>> sessions,
                                 async::WatchReceiver<std::vector<proto::Chat>> chats, BannerPoster poster) {
  if (!poster) poster = post_to_desktop;
  auto notifier = std::make_shared<SessionNotifier>(std::move(data_dir), std::move(focus), std::move(poster));
  // The notifier's maps have no lock of their own. The task holds the only reference to it, and
  // the strand keeps the task's steps from overlapping. Nobody joins the task; it ends when either
  // channel closes.
  asio::co_spawn(asio::make_strand(ex), notifier_task(std::move(notifier), std::move(sessions), std::move(chats)),
                 asio::detached);
}

}  // namespace tavik::engine
