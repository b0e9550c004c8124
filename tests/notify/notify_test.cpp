// Banners on a private session bus (dbus-run-session), received by a
// notification service of the test's own that records what is posted and
// clicks banners back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "notify/notification_service.hpp"
#include "notify/notify.hpp"

namespace tavik::notify {
namespace {

using namespace std::chrono_literals;
using testing::NotificationService;
using testing::PrivateBus;
constexpr auto kBound = testing::kNotifyBound;

struct Clicks {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> chats;
  std::optional<std::string> wait_for(std::size_t n) {
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, kBound, [&] { return chats.size() >= n; })) return std::nullopt;
    return chats[n - 1];
  }
};

TEST(DesktopNotifications, PostedToTheSessionBusAndClickedBack) {
  PrivateBus bus;
  setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  unsetenv("TAVIK_DISABLE_NOTIFICATIONS");
  reset_for_tests();
  EXPECT_TRUE(session_bus_reachable());
  NotificationService service;
  auto clicks = std::make_shared<Clicks>();
  on_click([clicks](const std::string& chat) {
    {
      std::lock_guard lock(clicks->mutex);
      clicks->chats.push_back(chat);
    }
    clicks->changed.notify_all();
  });

  post(std::string("Fix\0 the login", 14), "Run <b>finished</b> & more", "chat-7");
  auto first = service.wait_for(1);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->app, "Vessik");
  EXPECT_EQ(first->title, "Fix the login");
  EXPECT_EQ(first->body, "Run &lt;b&gt;finished&lt;/b&gt; &amp; more");
  EXPECT_EQ(first->actions, (std::vector<std::string>{"default", "Open"}));

  // Without a chat, or with one the bus cannot carry, nothing leads back.
  post("Plain", "Waiting on your input", std::nullopt);
  post("Odd", "Run failed", std::string("a\0b", 3));
  auto second = service.wait_for(2);
  auto third = service.wait_for(3);
  ASSERT_TRUE(second && third);
  EXPECT_TRUE(second->actions.empty());
  EXPECT_TRUE(third->actions.empty());

  // A click on a banner of ours reaches the handler with its chat; a click
  // on a banner this process did not post, or another action, does not.
  service.click(third->id);
  service.click(999);
  service.click(first->id, "other");
  service.click(first->id);
  EXPECT_EQ(clicks->wait_for(1), "chat-7");
  {
    std::lock_guard lock(clicks->mutex);
    EXPECT_EQ(clicks->chats.size(), 1u);
  }

  // Disabled by the variable's mere presence.
  setenv("TAVIK_DISABLE_NOTIFICATIONS", "", 1);
  post("Hidden", "Run finished", "chat-8");
  unsetenv("TAVIK_DISABLE_NOTIFICATIONS");
  post("Shown", "Run finished", "chat-9");
  auto fourth = service.wait_for(4);
  ASSERT_TRUE(fourth);
  EXPECT_EQ(fourth->title, "Shown");
  reset_for_tests();
  on_click(nullptr);
}

// The test's own bus leaves nothing behind once it goes: its socket is
// removed with it, so runs of the suite do not fill the temporary folder.
TEST(DesktopNotifications, ThePrivateBusLeavesNoSocketBehind) {
  std::string socket;
  {
    PrivateBus bus;
    const std::string& address = bus.address();
    const auto at = address.find("path=");
    ASSERT_NE(at, std::string::npos) << address;
    socket = address.substr(at + 5, address.find(',', at) - at - 5);
    ASSERT_TRUE(std::filesystem::exists(socket)) << socket;
  }
  EXPECT_FALSE(std::filesystem::exists(socket)) << socket;
}

TEST(DesktopNotifications, NoSessionBusIsUnreachable) {
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tavik-test-bus", 1);
  EXPECT_FALSE(session_bus_reachable());
  EXPECT_EQ(escape_body("a<b>&c"), "a&lt;b&gt;&amp;c");
}

}  // namespace
}  // namespace tavik::notify
