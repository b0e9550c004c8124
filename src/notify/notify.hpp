#pragma once
// Desktop banners through the desktop's notification service
// (org.freedesktop.Notifications on the person's session bus), and which
// banner the person clicked.
//
//   notify::on_click([](const std::string& chat_id) { open_app_at(chat_id); });
//   notify::post("Fix the login page", "Run finished", "chat-1");   // returns at once
//
// Banners are posted in order by one thread of their own, which also
// receives the clicks; a banner posted with a chat id carries a default
// action, and activating it hands that chat id to the click handler.
// Nothing is posted while TAVIK_DISABLE_NOTIFICATIONS is set (to anything).

#include <functional>
#include <optional>
#include <string>

namespace tavik::notify {

// Queues one banner; never waits for the notification service. Failures are
// logged, not reported.
void post(std::string title, std::string body, std::optional<std::string> chat_id);

// Installs the click handler, replacing the one before. It runs on the
// notification thread and must not install another handler.
void on_click(std::function<void(const std::string&)> handler);

// Set once by the background mode: desktop banners belong to the
// application's engine, not to a headless one.
void mark_available();
bool marked_available();

// Whether the person's session bus can be reached now.
bool session_bus_reachable();

// Ends the notification thread (tests that change the bus between cases).
void reset_for_tests();

// The body as the service shows it: markup characters escaped, since
// services may read bodies as markup.
std::string escape_body(std::string_view body);

}  // namespace tavik::notify
