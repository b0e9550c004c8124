/*
 * Checks how changes to chats, sessions and terminals reach previews as wake-ups, and what
 * previews are told about folders and about being busy. The fixture-based watcher tests keep their
 * coroutines on one io_context that moves only when settle runs it, so a test makes a change,
 * settles, then reads plain counters and flags without locks. Other cases close the channels from
 * two threads at once, assemble the engine on a real runtime, and raise termination signals in the
 * test process itself. Those wait on futures with a time limit, so a lost wake-up fails the test
 * instead of hanging it.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <filesystem>
#include <thread>

#include "async/notification.hpp"
#include "async/watch.hpp"
#include "engine/run/companions.hpp"
#include "engine/assembly/services.hpp"
#include "engine/run/engine.hpp"
#include "engine/assembly/engine_core.hpp"
#include "engine/harness/harness_registry.hpp"
#include "engine/core/runtime.hpp"
#include "engine/sessions/sessions.hpp"
#include "engine/sessions_fixture.hpp"
#include "engine/terminals/terminals.hpp"
#include "store/docs_store.hpp"
#include "support/runtime.hpp"
#include "support/temp_dir.hpp"
#include "update/install.hpp"

namespace tavik::engine {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace fs = std::filesystem;

using ChatList = std::vector<proto::Chat>;
using SessionList = std::vector<proto::Session>;

using testing::settle;

// A task that counts the wake-ups it receives until it is dropped.
class WakeCounter {
 public:
  WakeCounter(asio::io_context& io, std::shared_ptr<async::WakeNotification> wakeups) : io_(io) {
    // The lambda is handed over uncalled, so co_spawn keeps it, and with it the captured pointers,
    // alive for as long as the coroutine runs.
    asio::co_spawn(
        io,
        [wakeups = std::move(wakeups), count = count_]() -> asio::awaitable<void> {
          for (;;) {
            co_await wakeups->wait();
            ++*count;
          }
        },
        asio::bind_cancellation_slot(stop_.slot(), asio::detached));
  }
  // Cancelling only posts the end of the wait; settling then lets the coroutine unwind and drop
  // its hold on the notification. The io_context must therefore outlive the counter.
  ~WakeCounter() {
    stop_.emit(asio::cancellation_type::all);
    settle(io_);
  }
  int count() const { return *count_; }

 private:
  asio::io_context& io_;
  asio::cancellation_signal stop_;
  // Shared with the coroutine, which holds its own copy of the pointer and so never reaches back
  // into this object.
  std::shared_ptr<int> count_ = std::make_shared<int>(0);
};

proto::Chat chat(std::string id, std::string device, std::optional<std::string> cwd, std::string title = "t") {
  proto::Chat c;
  c.id = std::move(id);
  c.device_id = std::move(device);
  c.cwd = std::move(cwd);
  c.title = std::move(title);
  return c;
}

TEST(DeviceChatFolders, HoldThisDevicesChatsThatHaveAFolderAndTellWhatMatters) {
  // Only "a" qualifies: "b" is on another device, "c" has no folder, "d" differs from "me" in
  // case, and "e" has an empty folder, which counts as none.
  ChatList chats = {chat("a", "me", "/w/a"), chat("b", "other", "/w/b"), chat("c", "me", std::nullopt),
                    chat("d", "ME", "/w/d"), chat("e", "me", "")};
  DeviceChatFolders held("me");
  EXPECT_TRUE(held.update(chats, nullptr));
  // This reference is read again after the later updates, so an update has to change the same
  // object in place, not swap in a new one.
  const auto& folders = *held.folders();
  EXPECT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders.folder_of("a"), fs::path("/w/a"));
  for (std::string_view other : {"b", "c", "d", "e"}) EXPECT_FALSE(folders.has(other)) << other;

  // A new title or another device's chat changes nothing that previews use;
  // a new folder does.
  auto renamed = chats;
  renamed[0].title = "renamed";
  renamed[1].cwd = "/elsewhere";
  EXPECT_FALSE(held.update(renamed, nullptr));
  // Copied from the list last given, so the folder of "c" is the sole difference this update sees.
  auto moved = renamed;
  moved[2].cwd = "/w/c";
  EXPECT_TRUE(held.update(moved, nullptr));
  EXPECT_EQ(folders.folder_of("c"), fs::path("/w/c"));
}

TEST(PreviewOwnership, BusyWithARunOrElseAnOpenTerminal) {
  struct Case {
    std::size_t runs;
    bool terminal_open;
    bool busy;
    bool terminals_asked;
  };
  // With no runs the terminal is asked and decides: 0 runs and an open one is busy. With 2 runs
  // the answer is already busy, so the terminal must not be asked at all.
  const Case cases[] = {{0, false, false, true}, {0, true, true, true}, {2, false, true, false}, {1, true, true, false}};
  for (auto [runs, open, busy, asked] : cases) {
    bool was_asked = false;
    auto o = preview_ownership({}, {"t1"}, {5173}, runs, [&] {
      was_asked = true;
      return open;
    });
    EXPECT_EQ(o.busy, busy) << runs << open;
    EXPECT_EQ(was_asked, asked) << runs << open;
    EXPECT_EQ(o.terminal_chats, std::set<std::string>{"t1"});
  }
}

TEST(PreviewOwnershipProvider, HandsOnTheChatsAsKeptAndReadsTheServices) {
  auto folders = std::make_shared<preview::ChatFolders>();
  auto terminals = Terminals::create();
  TestSessions engine({.device_id = "me"});
  auto sessions = engine.engine;
  auto provider = preview_ownership_provider(folders, terminals, sessions);

  auto first = provider();
  // Compares the pointers, not the contents: the provider hands on the very object it was given,
  // which is why the folder set below shows up without a new provider.
  EXPECT_EQ(first.chats, folders);
  EXPECT_TRUE(first.agent_ports.empty());  // the engine reserves no ports for its agents
  EXPECT_TRUE(first.terminal_chats.empty());
  EXPECT_FALSE(first.busy);
  folders->set("a", fs::path("/w/a"));
  EXPECT_EQ(provider().chats->folder_of("a"), fs::path("/w/a"));
}

// The three channels the watcher follows, the watcher itself and a count of
// the wake-ups it gives, on one thread.
struct WatcherFixture {
  // The sessions engine is moved out of the test helper so that the fixture's pointer is the one
  // to reset when a test wants that channel closed. The helper is declared before it and is thus
  // built first.
  explicit WatcherFixture(ChatList initial)
      : chats(std::move(initial)), sessions(std::move(engine.engine)) {
    // The starting list is marked as seen and already loaded into the folders, so the watcher
    // begins with nothing to report and the first wake-up comes from a test's own change.
    auto rx = chats.subscribe();
    DeviceChatFolders current("me");
    (void)current.update(*rx.borrow_and_update(), nullptr);
    asio::co_spawn(io,
                   watch_preview_wakeups({std::move(rx), sessions->watch_sessions(), terminals.subscribe()},
                                         std::move(current), wakeups),
                   [this](std::exception_ptr e) {
                     // Written through the fixture's pointer, so this handler must have run before
                     // the fixture is gone; the destructor sees to that.
                     ended = true;
                     failure = e;
                   });
    settle(io);
  }
  // Closing one channel is enough to end the watcher, and settling runs its completion handler
  // while the flags still exist. A test may have closed the chats already, so this can be a second
  // close.
  ~WatcherFixture() {
    chats.close();
    settle(io);
  }
  // Changes the chats list as `change` says.
  void edit_chats(const std::function<void(ChatList&)>& change) { chats.modify(change); }

  TestSessions engine{{.device_id = "me"}};
  asio::io_context io;
  async::WatchSender<ChatList> chats;
  std::shared_ptr<SessionsEngine> sessions;
  async::WatchSender<bool> terminals{false};
  std::shared_ptr<async::WakeNotification> wakeups = std::make_shared<async::WakeNotification>();
  bool ended = false;
  std::exception_ptr failure;
};

TEST(PreviewWakeWatcher, WakesOnceForEachChangeThatMatters) {
  struct Step {
    std::string_view what;
    std::function<void(WatcherFixture&)> change;
    int wakes;
  };
  // The edit is copied into the returned function, which is called long after this helper has
  // returned.
  auto chats = [](std::function<void(ChatList&)> f) { return [f](WatcherFixture& w) { w.edit_chats(f); }; };
  // The steps run in order on one fixture, so each starts from the list the earlier ones left.
  // Inserting or reordering a step can change what later ones mean.
  const Step steps[] = {
      {"rename of this device's chat", chats([](ChatList& l) { l[0].title = "renamed"; }), 0},
      {"other device's chat moves", chats([](ChatList& l) { l[1].cwd = "/w/a"; }), 0},
      {"other device's chat added", chats([](ChatList& l) { l.push_back(chat("x", "other", "/w/x")); }), 0},
      {"same list sent again", chats([](ChatList&) {}), 0},
      {"this device's chat moves", chats([](ChatList& l) { l[0].cwd = "/w/a2"; }), 1},
      {"folder taken away", chats([](ChatList& l) { l[0].cwd.reset(); }), 1},
      {"this device's chat added", chats([](ChatList& l) { l.push_back(chat("c", "me", "/w/c")); }), 1},
      {"this device's chat removed", chats([](ChatList& l) { l.erase(l.begin()); }), 1},
      {"sessions published", [](WatcherFixture& w) { w.sessions->publish_sessions({}); }, 1},
      {"a terminal opens", [](WatcherFixture& w) { w.terminals.send(true); }, 1},
      {"terminal state sent unchanged", [](WatcherFixture& w) { w.terminals.send(true); }, 1},
      {"sessions and terminals together",
       [](WatcherFixture& w) {
         // Both changes land before the watcher runs again, yet they must not merge into one
         // wake-up: one for each channel makes 2.
         w.sessions->publish_sessions({});
         w.terminals.send(false);
       },
       2},
  };
  WatcherFixture w(ChatList{chat("a", "me", "/w/a"), chat("b", "other", "/w/b")});
  // Declared after the fixture, so it is destroyed first, while the io_context it settles is still
  // there.
  WakeCounter counter(w.io, w.wakeups);
  // Brings the counter to its wait before the first change is made.
  settle(w.io);
  for (const auto& step : steps) {
    const int before = counter.count();
    step.change(w);
    settle(w.io);
    EXPECT_EQ(counter.count() - before, step.wakes) << step.what;
  }
  EXPECT_FALSE(w.ended);
}

TEST(PreviewWakeWatcher, AnyClosedChannelEndsItAndReleasesWhatItHeld) {
  const std::function<void(WatcherFixture&)> closes[] = {
      [](WatcherFixture& w) { w.chats.close(); },
      [](WatcherFixture& w) { w.sessions.reset(); },
      [](WatcherFixture& w) { w.terminals.close(); },
  };
  for (std::size_t i = 0; i < std::size(closes); ++i) {
    WatcherFixture w(ChatList{chat("a", "me", "/w/a")});
    // A receiver of the test's own stays open across the close, so the watcher has to end because
    // the sender went, not because receivers ran out.
    auto sessions = w.sessions->watch_sessions();
    closes[i](w);
    settle(w.io);
    EXPECT_TRUE(w.ended) << i;
    EXPECT_FALSE(w.failure) << i;
    // The senders' counts reach zero only if the finished watcher destroyed its receivers; the use
    // count of 1 below is the fixture's own pointer.
    EXPECT_EQ(w.chats.receiver_count(), 0u) << i;
    EXPECT_EQ(w.terminals.receiver_count(), 0u) << i;
    EXPECT_EQ(w.wakeups.use_count(), 1) << i;
  }
}

TEST(PreviewWakeWatcher, AllChannelsClosingAtOnceOnOtherThreadsEndsItCleanly) {
  // An engine being dropped closes the three channels together while the
  // watcher waits on another thread; its wait must end once, whatever order
  // the wake-ups race in (run under AddressSanitizer).
  asio::thread_pool pool(4);
  // Each round uses fresh channels, as the order in which the closes meet the wait differs by
  // chance. Nothing waits for the watcher to start, so a close may even come before its first
  // wait.
  for (int round = 0; round < 200; ++round) {
    async::WatchSender<ChatList> chats{ChatList{}};
    TestSessions engine({.device_id = "me"});
    auto sessions = std::move(engine.engine);
    async::WatchSender<bool> terminals{false};
    auto ended = asio::co_spawn(pool,
                                watch_preview_wakeups({chats.subscribe(), sessions->watch_sessions(),
                                                       terminals.subscribe()},
                                                      DeviceChatFolders("me"),
                                                      std::make_shared<async::WakeNotification>()),
                                asio::use_future);
    std::thread other([&] { terminals.close(); });
    chats.close();
    sessions.reset();
    // The thread refers to this round's terminals channel, so it has to finish before the round's
    // locals go.
    other.join();
    ASSERT_EQ(ended.wait_for(60s), std::future_status::ready) << round;
    // Rethrows whatever the watcher may have ended with, so an exception fails the test too.
    ended.get();
  }
  pool.join();
}

TEST(PreviewWakeWatcher, TheAssembledRuntimeStartsPreviewsAndFollowsTheEnginesChannels) {
  testing::TempDir tmp;
  auto rt = Runtime::create(2).value();
  auto profile = EngineProfile::local(tmp.path());
  ASSERT_TRUE(profile) << profile.error().display();
  auto core = EngineCore::assemble(*profile, default_registry(), {.mock_harness = true});
  ASSERT_TRUE(core) << core.error().display();
  EngineConfig config;
  config.data_dir = tmp.path();
  // The coroutine uses its lambda's captures by reference, and the lambda lives until the end of
  // this statement; block_on finishes within it.
  auto runtime = rt->block_on([&]() -> Task<std::unique_ptr<EngineRuntime>> {
    co_return Engine::assemble_runtime_inner(std::move(*core), config);
  }());
  // Refers into the runtime, so it must not be used after the reset at the end. The core was moved
  // from above, hence the way through the runtime.
  const Services& c = runtime->core().services();

  auto provider = c.previews->provider();
  ASSERT_TRUE(provider);
  ASSERT_TRUE(provider().chats);
  EXPECT_EQ(provider().chats->size(), 0u);
  EXPECT_FALSE(provider().busy);
  // Only the first start counts.
  c.previews->start([] {
    PreviewOwnership busy;
    busy.busy = true;
    return busy;
  });
  // The second provider would answer busy, so false shows that the first is still in place.
  EXPECT_FALSE(c.previews->provider()().busy);

  // The watcher follows the sessions engine's own channel. The bound only
  // keeps a broken wiring from hanging the run.
  auto woken = boost::asio::co_spawn(rt->executor(), c.previews->wakeups()->wait(), boost::asio::use_future);
  c.sessions->publish_sessions({});
  EXPECT_EQ(woken.wait_for(60s), std::future_status::ready);

  // The before-restart hook puts what is in memory on disk while the engine
  // lives, and does nothing once it is gone.
  auto before_restart = update::BEFORE_RESTART.get();
  ASSERT_TRUE(before_restart);
  (*before_restart)();
  std::error_code ec;
  auto wal = c.docs_store->path();
  wal += "-wal";
  // An empty write-ahead log means its contents went into the database file. Were the log missing,
  // file_size would return its error value, not 0, and the check would fail with the reason.
  EXPECT_EQ(std::filesystem::file_size(wal, ec), 0u) << ec.message();

  // Dropping the engine closes its channels, which ends the watcher before
  // the runtime goes.
  runtime.reset();
  (*before_restart)();
}

TEST(TerminationSignals, EitherSignalEndsTheWait) {
  auto rt = Runtime::create(2).value();
  for (int sig : {SIGTERM, SIGINT}) {
    // Listening has to come before the raise: with no handler in place, either signal's default
    // action would end the test process.
    auto signals = TerminationSignals::listen(rt->executor());
    ASSERT_TRUE(signals);
    auto waited = boost::asio::co_spawn(rt->executor(), (*signals)->wait(), boost::asio::use_future);
    // Shows that the wait does not end by itself, so its end after the raise is the signal's
    // doing.
    EXPECT_EQ(waited.wait_for(100ms), std::future_status::timeout);
    ::raise(sig);
    EXPECT_EQ(waited.wait_for(5s), std::future_status::ready) << sig;
  }
}

}  // namespace
}  // namespace tavik::engine
