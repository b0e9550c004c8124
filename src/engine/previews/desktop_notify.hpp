#pragma once
// Desktop notifications the desktop application or an agent asks for, and
// which application viewports have focus (a notification meant for the
// background is held while one does).
//
//   ViewportFocus focus;
//   focus.set("main", true);
//   auto outcome = post_requested(data_dir, focus, {.source = "agent:c1", .title = "Build done"});
//
// Requests are paced per source before anything else; then the person's
// settings (ui-settings.json) and the focus decide, and banners go to the
// desktop's notification service. Only the application's background mode
// posts: elsewhere, and without a session bus, the answer is "unavailable".
//
// The session notifier follows the runs of every chat and raises "Run
// finished" (two seconds late, dropped if the chat is busy again by then),
// "Waiting on your input" and "Run failed" banners:
//
//   auto task = spawn_session_notifications(ex, data_dir, focus, sessions_rx, chats_rx);

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/watch.hpp"
#include "base/time.hpp"
#include "json/json.hpp"
#include "proto/entities.hpp"

namespace boost::asio {
class any_io_executor;
}

namespace tavik::engine {

// The application viewports that have focus now, each with the time of its
// last report. A report counts for 45 seconds.
inline constexpr std::chrono::seconds kFocusLasts{45};

class ViewportFocus {
 public:
  // A focused viewport is recorded with the current monotonic time; an
  // unfocused one is removed.
  void set(std::string_view viewport_id, bool focused);
  // Forgets reports 45 seconds old or older, then answers whether any is
  // left.
  bool any() const;

 private:
  mutable std::mutex mutex_;  // guards focused_
  mutable std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> focused_;
};

// The person's two notification settings; both true when the file is
// missing, unreadable or not an object, and each when its key is not a
// boolean.
struct UiNotificationSettings {
  bool enabled = true;
  bool background_only = true;
};
UiNotificationSettings load_ui_settings(const std::filesystem::path& data_dir);

enum class NotifyOutcome : std::uint8_t { Posted, Held, Off, Unavailable, Paced };
constexpr auto json_description(json::tag<NotifyOutcome>) {
  using enum NotifyOutcome;
  return json::enumeration<NotifyOutcome>(
      "NotifyOutcome",
      {{Posted, "posted"}, {Held, "held"}, {Off, "off"}, {Unavailable, "unavailable"}, {Paced, "paced"}});
}

struct NotificationRequest {
  std::string source;  // who asks; pacing is per source
  std::string title;   // one line, trimmed, at most 120 characters
  std::string body;
  std::optional<std::string> chat_id;  // a click leads to this chat
};

// A source may post again 5 s after its last post, and at most 4 times in
// any 60 s.
inline constexpr std::chrono::seconds kNotifyGap{5};
inline constexpr std::chrono::seconds kNotifyWindow{60};
inline constexpr std::size_t kNotifyPerWindow = 4;

// Paces the request by its source (process-wide) and delivers it as the
// person's notification settings in `data_dir` and the viewport focus say.
NotifyOutcome post_requested(const std::filesystem::path& data_dir, const ViewportFocus& focus,
                             const NotificationRequest& request);

// --- session notifications ---------------------------------------------------

enum class Ping : std::uint8_t { RunFinished, WaitingOnInput, RunFailed };
std::string_view ping_text(Ping ping);  // "Run finished", "Waiting on your input", "Run failed"

// Posts one banner: title, body, chat id.
using BannerPoster = std::function<void(const std::string&, const std::string&, const std::string&)>;

inline constexpr std::chrono::seconds kFinishedDelay{2};

// What the notifier last saw of one chat's session.
struct SessionNotificationState {
  std::optional<std::string> last_completed_turn;
  bool fresh = false;  // updated at most 45 s before the observation (or later)
  proto::SessionStatus indicator = proto::SessionStatus::Idle;
  static SessionNotificationState of(const proto::Session& session, base::Timestamp now);
};

class SessionNotifier {
 public:
  SessionNotifier(std::filesystem::path data_dir, std::shared_ptr<const ViewportFocus> focus, BannerPoster poster)
      : data_dir_(std::move(data_dir)), focus_(std::move(focus)), poster_(std::move(poster)) {}

  // Compares the sessions with what was seen before; immediate banners are
  // delivered at once, finished runs are held for two seconds.
  void observe(const std::vector<proto::Session>& sessions, const std::vector<proto::Chat>& chats,
               base::Timestamp now);
  // Delivers the held banners due by `now`.
  void deliver_due(base::Timestamp now);
  std::optional<base::Timestamp> next_due() const;
  std::size_t pending() const { return pending_.size(); }

 private:
  struct Banner {
    std::string title;
    Ping ping;
    std::string chat_id;
  };
  struct Pending {
    std::string title;
    base::Timestamp due;
  };
  void deliver(const std::vector<Banner>& banners);

  std::filesystem::path data_dir_;
  std::shared_ptr<const ViewportFocus> focus_;
  BannerPoster poster_;
  std::map<std::string, SessionNotificationState> states_;
  std::map<std::string, Pending> pending_;
};

// Runs a notifier on `ex` until either channel closes, posting through the
// desktop's notification service.
void spawn_session_notifications(boost::asio::any_io_executor ex, std::filesystem::path data_dir,
                                 std::shared_ptr<const ViewportFocus> focus,
                                 async::WatchReceiver<std::vector<proto::Session>> sessions,
                                 async::WatchReceiver<std::vector<proto::Chat>> chats,
                                 BannerPoster poster = nullptr);

}  // namespace tavik::engine
