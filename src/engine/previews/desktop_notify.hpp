#pragma once
// Desktop notifications the desktop application or an agent asks for, and
// which application viewports have focus (a notification meant for the
// background is held while one does).
//
//   ViewportFocus focus;
//   focus.set("main", true);
//   auto outcome = post_requested(data_dir, focus, {.source = "agent:c1", .title = "Build done"});
//
// Requests are paced per source before anything else. This engine has no
// platform notifier, so a request that passes the pacing answers
// "unavailable".

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.hpp"

namespace tavik::engine {

// The application viewports that have focus now, each with the time it got
// it.
class ViewportFocus {
 public:
  // A focused viewport is recorded with the current monotonic time; an
  // unfocused one is removed.
  void set(std::string_view viewport_id, bool focused);
  bool any() const;

 private:
  mutable std::mutex mutex_;  // guards focused_
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> focused_;
};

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

}  // namespace tavik::engine
