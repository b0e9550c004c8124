// Session notifications (which runs raise which banners, when, and what the
// person's settings and focus hold back) and requested notifications posted
// through a private session bus.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <fstream>
#include <future>

#include "async/watch.hpp"
#include "engine/previews/desktop_notify.hpp"
#include "method_fixture.hpp"
#include "notify/notification_service.hpp"
#include "notify/notify.hpp"
#include "support/runtime.hpp"
#include "support/temp_dir.hpp"

namespace tavik::engine {
namespace {

using proto::SessionStatus;
using namespace std::chrono_literals;
using testing::MethodFixture;

// Milliseconds. at() adds a test's offset to this base, so at(3000) is three seconds into a test's
// own clock, and staleness and due times depend on the offsets alone.
constexpr std::int64_t kT0 = 1'800'000'000'000;

base::Timestamp at(std::int64_t ms) { return base::Timestamp::from_ms(kT0 + ms); }

// A changed turn on an idle session is what counts as a finished run. The update time decides
// whether the status is still fresh when it is observed.
proto::Session session(std::string chat, SessionStatus status, std::optional<std::string> turn, std::int64_t updated) {
  proto::Session s;
  s.chat_id = std::move(chat);
  s.status = status;
  s.last_completed_turn = std::move(turn);
  s.updated_at = at(updated);
  return s;
}

// Without a title the banner reads "New session". A chat given a parent raises no banner when its
// run fails.
proto::Chat chat(std::string id, std::optional<std::string> title = "Fix login",
                 std::optional<std::string> parent = std::nullopt) {
  proto::Chat c;
  c.id = std::move(id);
  c.title = std::move(title);
  c.parent_chat_id = std::move(parent);
  return c;
}

struct Recorder {
  std::vector<std::string> banners;  // "title|body|chat"
  // The callback keeps a pointer to this Recorder, so the Recorder must stay in place and outlive
  // whoever holds the callback.
  BannerPoster poster() {
    return [this](const std::string& t, const std::string& b, const std::string& c) {
      banners.push_back(t + "|" + b + "|" + c);
    };
  }
};

// Member order matters: the notifier is built from the three members above it, so they must be
// declared first, and they are destroyed after it.
struct NotifierFixture : ::testing::Test {
  ::tavik::testing::TempDir data;
  // Shared with the notifier, so a focus set by a test counts from its next observe().
  std::shared_ptr<ViewportFocus> focus = std::make_shared<ViewportFocus>();
  Recorder posted;
  SessionNotifier notifier{data.path(), focus, posted.poster()};
  // Replaces the whole file, so a key left out falls back to its default instead of keeping its
  // earlier value. The temporary stream closes at the end of the statement, so the text is on disk
  // before the next observe().
  void settings(std::string_view json) { std::ofstream(data / "ui-settings.json") << json; }
};

TEST_F(NotifierFixture, AFinishedRunIsAnnouncedTwoSecondsLaterUnlessTheChatIsBusyAgain) {
  const std::vector<proto::Chat> chats{chat("c1"), chat("c2", std::nullopt)};
  // First sight of a completed chat raises nothing.
  notifier.observe({session("c1", SessionStatus::Idle, "t1", 0), session("c2", SessionStatus::Idle, "t1", 0)}, chats,
                   at(0));
  EXPECT_FALSE(notifier.next_due());
  // The status stays idle and only the turn moves from t1 to t2. That alone schedules the banner,
  // for 1000 + 2000 = 3000.
  notifier.observe({session("c1", SessionStatus::Idle, "t2", 1000), session("c2", SessionStatus::Idle, "t2", 1000)},
                   chats, at(1000));
  EXPECT_EQ(notifier.next_due(), at(3000));
  // One millisecond early posts nothing; the due time itself, 3000, already counts as due.
  notifier.deliver_due(at(2999));
  EXPECT_TRUE(posted.banners.empty());
  notifier.deliver_due(at(3000));
  // Both banners fall due at the same instant, so sorting keeps the check independent of which is
  // posted first.
  std::sort(posted.banners.begin(), posted.banners.end());
  EXPECT_EQ(posted.banners, (std::vector<std::string>{"Fix login|Run finished|c1", "New session|Run finished|c2"}));

  // Busy again within the two seconds: no banner.
  posted.banners.clear();
  notifier.observe({session("c1", SessionStatus::Idle, "t3", 4000)}, chats, at(4000));
  // The banner for t3 would be due at 6000. Working at 5000 drops it, and next_due() goes back to
  // empty.
  notifier.observe({session("c1", SessionStatus::Working, "t3", 5000)}, chats, at(5000));
  EXPECT_FALSE(notifier.next_due());
  // A completion seen when the session is already stale raises nothing.
  notifier.observe({session("c1", SessionStatus::Idle, "t4", 6000)}, chats, at(6000 + 45'001));
  EXPECT_FALSE(notifier.next_due());
  EXPECT_TRUE(posted.banners.empty());
}

TEST_F(NotifierFixture, FailuresAndQuestionsAreAnnouncedAtOnceAndOnlyOnEntering) {
  // The child fails together with its parent at 100, yet only the parent's failure appears among
  // the expected banners.
  const std::vector<proto::Chat> chats{chat("c1"), chat("kid", "Sub", "c1")};
  notifier.observe({session("c1", SessionStatus::Working, std::nullopt, 0), session("kid", SessionStatus::Working, {}, 0)},
                   chats, at(0));
  notifier.observe({session("c1", SessionStatus::Errored, std::nullopt, 100), session("kid", SessionStatus::Errored, {}, 100)},
                   chats, at(100));
  // Still errored, only with a newer update time: the state is not entered again, so no second
  // banner.
  notifier.observe({session("c1", SessionStatus::Errored, std::nullopt, 200)}, chats, at(200));
  notifier.observe({session("c1", SessionStatus::AwaitingInput, std::nullopt, 300)}, chats, at(300));
  // Waiting goes stale (idle), then is refreshed: asked again.
  notifier.observe({session("c1", SessionStatus::AwaitingInput, std::nullopt, 300)}, chats, at(300 + 45'001));
  notifier.observe({session("c1", SessionStatus::AwaitingInput, std::nullopt, 50'000)}, chats, at(50'000));
  notifier.observe({session("c1", SessionStatus::Errored, std::nullopt, 51'000)}, chats, at(51'000));
  // One banner each from 100, 300, 50'000 and 51'000. The look at 45'301 finds an update 45'001 ms
  // old and adds none.
  EXPECT_EQ(posted.banners, (std::vector<std::string>{"Fix login|Run failed|c1", "Fix login|Waiting on your input|c1",
                                                      "Fix login|Waiting on your input|c1", "Fix login|Run failed|c1"}));
}

TEST_F(NotifierFixture, TheSettingsAndTheFocusHoldBannersBackForGood) {
  const std::vector<proto::Chat> chats{chat("c1")};
  // Passes through idle first, since a session that stays errored raises nothing more. The turn
  // stays empty, so the idle step is not taken for a finished run.
  auto fail_again = [&](std::int64_t t) {
    notifier.observe({session("c1", SessionStatus::Idle, std::nullopt, t)}, chats, at(t));
    notifier.observe({session("c1", SessionStatus::Errored, std::nullopt, t + 1)}, chats, at(t + 1));
  };
  notifier.observe({session("c1", SessionStatus::Idle, std::nullopt, 0)}, chats, at(0));
  settings(R"({"notificationsEnabled":false})");
  fail_again(10);
  settings(R"({"notificationsEnabled":true})");
  // The file does not mention background-only, which is on by default, so focus alone holds this
  // banner back.
  focus->set("main", true);
  fail_again(20);
  EXPECT_TRUE(posted.banners.empty()) << "suppressed banners are lost, not delayed";
  // The main viewport is still focused, but that no longer matters. A count of exactly one also
  // shows that the two earlier failures were not posted late.
  settings(R"({"notificationsBackgroundOnly":false})");
  fail_again(30);
  EXPECT_EQ(posted.banners.size(), 1u);
  // Unreadable settings count as the defaults: enabled, and background only. Focus therefore has
  // to go before the next failure can be posted.
  settings("not json");
  focus->set("main", false);
  fail_again(40);
  EXPECT_EQ(posted.banners.size(), 2u);
  EXPECT_TRUE(load_ui_settings(data.path()).enabled);
  // Each key is judged by itself: the string "no" is not a boolean and leaves the default in
  // force, while the valid false beside it is taken.
  settings(R"({"notificationsEnabled":"no","notificationsBackgroundOnly":false})");
  EXPECT_TRUE(load_ui_settings(data.path()).enabled);
  EXPECT_FALSE(load_ui_settings(data.path()).background_only);
}

TEST(SessionNotifications, TheTaskFollowsTheSessionsAndDeliversHeldBannersWhenDue) {
  ::tavik::testing::TempDir data;
  // The task runs on this thread between the test's steps, so it has seen
  // each value before the next is sent: a latest-value channel hands a task
  // that comes late only the last of several.
  boost::asio::io_context io;
  async::WatchSender<std::vector<proto::Session>> sessions{{}};
  async::WatchSender<std::vector<proto::Chat>> chats{{chat("c1")}};
  std::vector<std::string> banners;
  spawn_session_notifications(io.get_executor(), data.path(), std::make_shared<ViewportFocus>(),
                              sessions.subscribe(), chats.subscribe(),
                              [&banners](const std::string& t, const std::string& b, const std::string& c) {
                                banners.push_back(t + "|" + b + "|" + c);
                              });
  // Real time as an offset from kT0, which at() adds back, so sessions carry the current time. The
  // task goes by the real clock and would take sessions stamped near kT0 itself for stale or
  // future ones.
  auto now = [] { return base::now_ms() - kT0; };
  auto step = [&] { ::tavik::testing::settle(io); };
  step();
  sessions.send({session("c1", SessionStatus::Working, std::nullopt, now())});
  step();
  EXPECT_TRUE(banners.empty()) << "the first look at a session raises nothing";
  sessions.send({session("c1", SessionStatus::Errored, std::nullopt, now())});
  step();
  EXPECT_EQ(banners, (std::vector<std::string>{"Fix login|Run failed|c1"}));

  // Both values are sent before the task runs again, so the held banner carries the new title.
  chats.send({chat("c1", "Renamed")});
  sessions.send({session("c1", SessionStatus::Idle, "turn-1", now())});
  step();
  EXPECT_EQ(banners.size(), 1u) << "a finished run's banner is held a moment";
  // The task's own timer delivers it once due.
  io.restart();
  // run_one_for() returns 0 when nothing ran within 30 seconds or no work is left, so a banner
  // that never comes ends the loop and fails the check below instead of hanging.
  while (banners.size() < 2 && io.run_one_for(30s) > 0) {
  }
  EXPECT_EQ(banners, (std::vector<std::string>{"Fix login|Run failed|c1", "Renamed|Run finished|c1"}));
  // Closed and stepped once more so the task can see the end of its channel while the locals it
  // refers to still exist.
  sessions.close();
  step();
}

TEST(PostNotification, PostedThroughTheSessionBusWhenAvailable) {
  ::tavik::testing::PrivateBus bus;
  setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  unsetenv("TAVIK_DISABLE_NOTIFICATIONS");
  // Availability is kept for the whole process, not per engine, so it is cleared before the first
  // call expects "unavailable".
  notify::reset_for_tests();
  ::tavik::testing::NotificationService service;
  {
    MethodFixture engine;
    // Not the application's engine: nothing is posted.
    EXPECT_EQ(engine.call("PostNotification", R"({"source":"bus:a","title":"Build done"})"), R"({"outcome":"unavailable"})");
    notify::mark_available();
    EXPECT_EQ(engine.call("PostNotification", R"({"source":"bus:b","title":"Build done","body":"all <green>","session":"c1"})"),
              R"({"outcome":"posted"})");
    auto banner = service.wait_for(1);
    // Must stop the test here, since the lines below dereference the banner.
    ASSERT_TRUE(banner);
    EXPECT_EQ(banner->title, "Build done");
    // Notification bodies may carry markup, so angle brackets in plain text have to arrive
    // escaped.
    EXPECT_EQ(banner->body, "all &lt;green&gt;");
    // Actions are a flat list of key and label pairs; "default" is the key for a click on the
    // banner itself.
    EXPECT_EQ(banner->actions, (std::vector<std::string>{"default", "Open"}));
    engine.call("SetViewportFocus", R"({"viewportId":"main","focused":true})");
    EXPECT_EQ(engine.call("PostNotification", R"({"source":"bus:c","title":"Later"})"), R"({"outcome":"held"})");
    // The viewport is still focused, yet the answer is "off" and not "held": the switched-off
    // setting is reported ahead of focus.
    std::ofstream(engine.services().data_dir / "ui-settings.json") << R"({"notificationsEnabled":false})";
    EXPECT_EQ(engine.call("PostNotification", R"({"source":"bus:d","title":"Off"})"), R"({"outcome":"off"})");
  }
  // Without a bus to reach nothing is posted. Set while no engine runs: an
  // engine reads its environment whenever it starts a child.
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tavik-test-bus", 1);
  MethodFixture engine;
  EXPECT_EQ(engine.call("PostNotification", R"({"source":"bus:e","title":"No bus"})"), R"({"outcome":"unavailable"})");
  // Leaves no availability behind for later tests in the same process.
  notify::reset_for_tests();
}

}  // namespace
}  // namespace tavik::engine
