#pragma once
// A private session bus (dbus-run-session) and a desktop notification
// service of the tests' own on it, which records what is posted and clicks
// banners back.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <systemd/sd-bus.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace tavik::testing {

inline constexpr auto kNotifyBound = std::chrono::seconds(30);  // only a real fault waits this long

// A session bus of the test's own, for as long as the object lives. Its
// socket is in a folder of the object's own, which goes with it.
class PrivateBus {
 public:
  PrivateBus() {
    const std::string config = (dir_ / "bus.conf").string();
    std::ofstream(config)
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>session</type>\n"
           "  <listen>unix:dir="
        << dir_.path().string()
        << "</listen>\n"
           "  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n"
           "    <allow own=\"*\"/>\n"
           "  </policy>\n"
           "</busconfig>\n";
    const std::string config_option = "--config-file=" + config;
    int out[2], in[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    if (pipe(in) != 0) throw std::runtime_error("pipe");
    // The program is found before the fork: a child of a process with
    // threads makes no call that could wait for a lock.
    const std::string program = program_on_path("dbus-run-session");
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      dup2(out[1], 1);
      dup2(in[0], 0);
      close(out[0]);
      close(out[1]);
      close(in[0]);
      close(in[1]);
      // The session lasts until its standard input ends: then the bus goes
      // the way it means to, its socket with it.
      execl(program.c_str(), "dbus-run-session", config_option.c_str(), "--", "sh", "-c",
            "echo \"$DBUS_SESSION_BUS_ADDRESS\"; exec cat > /dev/null", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    close(in[0]);
    end_ = in[1];
    FILE* f = fdopen(out[0], "r");
    char line[512] = {};
    if (!fgets(line, sizeof line, f)) throw std::runtime_error("dbus-run-session did not start");
    fclose(f);
    address_ = line;
    while (!address_.empty() && address_.back() == '\n') address_.pop_back();
  }
  // Ends the session by ending its input, and waits for it; killed only if
  // it has not gone in time. The folder then goes, the socket with it,
  // whenever the bus itself ends.
  ~PrivateBus() {
    close(end_);
    const auto until = std::chrono::steady_clock::now() + kNotifyBound;
    while (waitpid(pid_, nullptr, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= until) {
        kill(-pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  const std::string& address() const { return address_; }

 private:
  TempDir dir_;  // first made, last gone
  pid_t pid_ = -1;
  int end_ = -1;  // the session's standard input
  std::string address_;
};

struct Posted {
  std::string app, title, body;
  std::vector<std::string> actions;
  std::uint32_t id = 0;
};

// org.freedesktop.Notifications as a desktop would offer it, on the bus of
// DBUS_SESSION_BUS_ADDRESS.
class NotificationService {
 public:
  NotificationService() {
    std::promise<bool> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, &ready] { run(ready); });
    if (!started.get()) throw std::runtime_error("the test's notification service could not start");
  }
  ~NotificationService() {
    stop_ = true;
    thread_.join();
  }
  // Waits for the n-th banner (from 1).
  std::optional<Posted> wait_for(std::size_t n) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, kNotifyBound, [&] { return posted_.size() >= n; })) return std::nullopt;
    return posted_[n - 1];
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return posted_.size();
  }
  void click(std::uint32_t id, std::string action = "default") {
    std::lock_guard lock(mutex_);
    clicks_.emplace_back(id, std::move(action));
  }

 private:
  static int on_notify(sd_bus_message* m, void* self_ptr, sd_bus_error*) {
    auto* self = static_cast<NotificationService*>(self_ptr);
    const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    std::uint32_t replaces = 0;
    if (sd_bus_message_read(m, "susss", &app, &replaces, &icon, &summary, &body) < 0) return -EINVAL;
    Posted p{app, summary, body, {}, 0};
    sd_bus_message_enter_container(m, 'a', "s");
    const char* action = nullptr;
    while (sd_bus_message_read(m, "s", &action) > 0) p.actions.push_back(action);
    sd_bus_message_exit_container(m);
    {
      std::lock_guard lock(self->mutex_);
      p.id = static_cast<std::uint32_t>(self->posted_.size() + 41);
      self->posted_.push_back(p);
    }
    self->changed_.notify_all();
    return sd_bus_reply_method_return(m, "u", p.id);
  }

  void run(std::promise<bool>& ready) {
    static const sd_bus_vtable vtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", &NotificationService::on_notify, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_SIGNAL("ActionInvoked", "us", 0),
        SD_BUS_VTABLE_END,
    };
    sd_bus* bus = nullptr;
    bool ok = sd_bus_open_user(&bus) >= 0 &&
              sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/Notifications",
                                       "org.freedesktop.Notifications", vtable, this) >= 0 &&
              sd_bus_request_name(bus, "org.freedesktop.Notifications", 0) >= 0;
    ready.set_value(ok);
    if (!ok) {
      sd_bus_unref(bus);
      return;
    }
    while (!stop_) {
      std::deque<std::pair<std::uint32_t, std::string>> clicks;
      {
        std::lock_guard lock(mutex_);
        clicks.swap(clicks_);
      }
      for (auto& [id, action] : clicks)
        sd_bus_emit_signal(bus, "/org/freedesktop/Notifications", "org.freedesktop.Notifications", "ActionInvoked",
                           "us", id, action.c_str());
      while (sd_bus_process(bus, nullptr) > 0) {
      }
      sd_bus_wait(bus, 20'000);
    }
    sd_bus_flush_close_unref(bus);
  }

  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;  // guards posted_ and clicks_
  std::condition_variable changed_;
  std::vector<Posted> posted_;
  std::deque<std::pair<std::uint32_t, std::string>> clicks_;
};

}  // namespace tavik::testing
