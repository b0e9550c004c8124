/*
 * Hands banners from callers to a background thread and sends them over the user's D-Bus session,
 * then routes clicks back to a handler. post() creates the Poster on first use and pushes to its
 * queue; an eventfd wakes the thread out of poll, and the thread takes the queue and makes one
 * "Notify" call per banner. The id each reply returns is stored with the banner's chat id, so a
 * later "ActionInvoked" signal can be turned back into that chat. The queue and stop flag are
 * shared under a mutex, while the connection and the id table belong to the thread and need none.
 */
#include "notify/notify.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <systemd/sd-bus.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "base/log.hpp"

namespace tavik::notify {
namespace {

constexpr std::string_view kTarget = "tavik_notify";
constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
constexpr std::uint64_t kCallTimeoutUs = 5'000'000;

std::atomic<bool> g_available{false};

struct Banner {
  std::string title;
  std::string body;
  std::optional<std::string> chat_id;
};

std::string without_nul(std::string text) {
  std::erase(text, '\0');
  return text;
}

struct ClickSlot {
  std::mutex mutex;  // guards handler; held while the handler runs
  std::function<void(const std::string&)> handler;
};
ClickSlot& click_slot() {
  static ClickSlot slot;
  return slot;
}

// The thread that owns the bus connection: sd-bus objects belong to one
// thread, so posting and clicks both happen here.
class Poster {
 public:
  Poster() : wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    // Started in the constructor body, not the initializer list: run() uses the mutex, queue and
    // flag, which are declared after thread_ and must exist first.
    thread_ = std::thread([this] { run(); });
  }
  ~Poster() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    // Without this wake the thread could sleep in poll with no timeout and the join would hang.
    // The eventfd is closed after the join because run() still reads it. Banners the thread has
    // not yet taken from the queue are discarded.
    poke();
    thread_.join();
    if (wake_ >= 0) close(wake_);
  }
  void push(Banner banner) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(banner));
    }
    poke();
  }

 private:
  void poke() {
    std::uint64_t one = 1;
    if (wake_ >= 0 && write(wake_, &one, sizeof one) < 0) {
      // a full counter still wakes the thread
    }
  }

  // Runs for each banner, so a failed open is tried again with the next one. A failed signal match
  // still leaves a usable connection: banners appear, but clicks may not arrive.
  bool connect() {
    if (bus_) return true;
    sd_bus* bus = nullptr;
    int r = sd_bus_open_user(&bus);
    if (r < 0) {
      TAVIK_LOG_WARN(kTarget, "no notification service for this process; the banner is dropped",
                     {"error", std::strerror(-r)});
      return false;
    }
    sd_bus_set_method_call_timeout(bus, kCallTimeoutUs);
    // Clicks are taken only from the notification service itself: the bus
    // matches the sender to the owner of its name.
    r = sd_bus_match_signal(bus, nullptr, kService, kPath, kInterface, "ActionInvoked", &Poster::on_action, this);
    if (r >= 0) r = sd_bus_match_signal(bus, nullptr, kService, kPath, kInterface, "NotificationClosed", &Poster::on_closed, this);
    if (r < 0) {
      TAVIK_LOG_WARN(kTarget, "couldn't follow clicked banners", {"error", std::strerror(-r)});
    }
    bus_ = bus;
    return true;
  }

  // Ids in chats_ are matched against signals from this connection, so they go with it. The next
  // send() opens a new one.
  void drop_bus() {
    if (bus_) sd_bus_flush_close_unref(bus_);
    bus_ = nullptr;
    chats_.clear();
  }

  void send(const Banner& banner) {
    if (!connect()) return;
    sd_bus_message* m = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int r = sd_bus_message_new_method_call(bus_, &m, kService, kPath, kInterface, "Notify");
    // c_str() ends at the first NUL, so "a\0b" would be shown as "a"; with the NUL removed it is
    // "ab".
    const std::string title = without_nul(banner.title);
    const std::string body = escape_body(without_nul(banner.body));
    // r carries the first failure through the chain: each later step is skipped and the cleanup
    // below still runs. The 0u means a new banner instead of replacing an existing one.
    if (r >= 0) r = sd_bus_message_append(m, "susss", "Vessik", 0u, "", title.c_str(), body.c_str());
    if (r >= 0) {
      // The default action is what a click on the banner invokes.
      if (banner.chat_id)
        r = sd_bus_message_append(m, "as", 2, "default", "Open");
      else
        r = sd_bus_message_append(m, "as", 0);
    }
    if (r >= 0) r = sd_bus_message_append(m, "a{sv}", 0);
    // -1 leaves the display time to the notification service.
    if (r >= 0) r = sd_bus_message_append(m, "i", -1);
    if (r >= 0) r = sd_bus_call(bus_, m, kCallTimeoutUs, &error, &reply);
    std::uint32_t id = 0;
    if (r >= 0) r = sd_bus_message_read(reply, "u", &id);
    if (r < 0) {
      TAVIK_LOG_WARN(kTarget, "the notification service refused a banner",
                     {"error", error.message ? std::string(error.message) : std::string(std::strerror(-r))});
      // Other errors, such as a timeout, keep the connection and the ids of banners already shown.
      if (r == -ECONNRESET || r == -ENOTCONN) drop_bus();
    } else if (banner.chat_id) {
      // Signals that arrive while sd_bus_call waits are queued and dispatched later by
      // sd_bus_process, so a quick click still finds this entry.
      chats_[id] = *banner.chat_id;
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(m);
  }

  static int on_action(sd_bus_message* m, void* self, sd_bus_error*) {
    std::uint32_t id = 0;
    const char* action = nullptr;
    if (sd_bus_message_read(m, "us", &id, &action) < 0) return 0;
    auto* poster = static_cast<Poster*>(self);
    auto it = poster->chats_.find(id);
    // Only banners this process posted, and only their default action.
    if (it == poster->chats_.end() || !action || std::strcmp(action, "default") != 0) return 0;
    const std::string chat = it->second;
    auto& slot = click_slot();
    std::lock_guard lock(slot.mutex);
    if (slot.handler) slot.handler(chat);
    return 0;
  }

  static int on_closed(sd_bus_message* m, void* self, sd_bus_error*) {
    std::uint32_t id = 0, reason = 0;
    if (sd_bus_message_read(m, "uu", &id, &reason) < 0) return 0;
    static_cast<Poster*>(self)->chats_.erase(id);
    return 0;
  }

  void run() {
    for (;;) {
      std::deque<Banner> work;
      {
        std::lock_guard lock(mutex_);
        if (stopping_) break;
        // Takes the whole queue at once, so push() does not wait while a send blocks on the
        // service.
        work.swap(queue_);
      }
      for (const auto& banner : work) send(banner);
      if (bus_) {
        int r;
        // Each call handles at most one step, and this is where on_action and on_closed run. It
        // must reach 0 before poll, since messages already read into sd-bus's own queue would not
        // make the descriptor readable.
        while ((r = sd_bus_process(bus_, nullptr)) > 0) {
        }
        if (r < 0) drop_bus();
      }
      pollfd fds[2] = {{wake_, POLLIN, 0}, {-1, 0, 0}};
      int timeout = -1;
      if (bus_) {
        fds[1].fd = sd_bus_get_fd(bus_);
        fds[1].events = static_cast<short>(sd_bus_get_events(bus_));
        std::uint64_t usec = 0;
        if (sd_bus_get_timeout(bus_, &usec) >= 0 && usec != UINT64_MAX) {
          timespec now{};
          clock_gettime(CLOCK_MONOTONIC, &now);
          const std::uint64_t now_us = static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000;
          // sd-bus gives an absolute monotonic time in microseconds, poll wants relative
          // milliseconds. Rounding up avoids waking early and spinning: 1 µs left gives (1 + 999)
          // / 1000 = 1 ms. The cap keeps the value within int, and the loop works it out again
          // after each wake.
          timeout = usec <= now_us ? 0 : static_cast<int>(std::min<std::uint64_t>((usec - now_us + 999) / 1000, 60'000));
        }
      }
      poll(fds, bus_ ? 2 : 1, timeout);
      std::uint64_t drained;
      while (read(wake_, &drained, sizeof drained) > 0) {
      }
    }
    drop_bus();
  }

  int wake_;
  std::thread thread_;
  std::mutex mutex_;  // guards queue_ and stopping_
  std::deque<Banner> queue_;
  bool stopping_ = false;
  // Touched only on the thread.
  sd_bus* bus_ = nullptr;
  std::map<std::uint32_t, std::string> chats_;  // banner id -> chat id
};

std::mutex g_poster_mutex;  // guards g_poster
std::unique_ptr<Poster> g_poster;

}  // namespace

// Works in one pass, so the ampersands it writes are not escaped again: "a<b & c" becomes "a&lt;b
// &amp; c".
std::string escape_body(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  for (char c : body) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

void post(std::string title, std::string body, std::optional<std::string> chat_id) {
  if (std::getenv("TAVIK_DISABLE_NOTIFICATIONS")) return;
  // A chat id the bus cannot carry makes a banner without click-through.
  if (chat_id && chat_id->find('\0') != std::string::npos) chat_id.reset();
  // Held through the push, so reset_for_tests cannot destroy the poster in between.
  std::lock_guard lock(g_poster_mutex);
  if (!g_poster) g_poster = std::make_unique<Poster>();
  g_poster->push(Banner{std::move(title), std::move(body), std::move(chat_id)});
}

void on_click(std::function<void(const std::string&)> handler) {
  // Declared before the lock so that it is destroyed after the unlock: whatever the old handler
  // captured is released without the slot's mutex held.
  std::function<void(const std::string&)> before;
  auto& slot = click_slot();
  std::lock_guard lock(slot.mutex);
  before = std::exchange(slot.handler, std::move(handler));
}

void mark_available() { g_available = true; }
bool marked_available() { return g_available.load(); }

bool session_bus_reachable() {
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) return false;
  sd_bus_flush_close_unref(bus);
  return true;
}

// Joins the thread, so it waits for a send under way. The next post() starts a new one.
void reset_for_tests() {
  std::lock_guard lock(g_poster_mutex);
  g_poster.reset();
}

}  // namespace tavik::notify
