#include <gtest/gtest.h>

#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>

#include "engine/companions.hpp"
#include "engine/runtime.hpp"

namespace tavik::engine {
namespace {

using namespace std::chrono_literals;

proto::Chat chat(std::string id, std::string device, std::optional<std::string> cwd, std::string title = "t") {
  proto::Chat c;
  c.id = std::move(id);
  c.device_id = std::move(device);
  c.cwd = std::move(cwd);
  c.title = std::move(title);
  return c;
}

TEST(PreviewOwnership, ListsOnlyThisDevicesChatsAndTellsWhatMatters) {
  std::vector<proto::Chat> chats = {chat("a", "me", "/w/a"), chat("b", "other", "/w/b"), chat("c", "me", std::nullopt),
                                    chat("d", "ME", "/w/d")};
  DeviceChats want = {{"a", "/w/a"}, {"c", std::nullopt}};
  EXPECT_EQ(device_chats(chats, "me"), want);

  // A new title or another device's chat changes nothing that previews use;
  // a new folder does.
  auto renamed = chats;
  renamed[0].title = "renamed";
  renamed[1].cwd = "/elsewhere";
  EXPECT_EQ(device_chats(renamed, "me"), want);
  auto moved = chats;
  moved[2].cwd = "/w/c";
  EXPECT_NE(device_chats(moved, "me"), want);
}

TEST(PreviewOwnership, BusyWithARunOrElseAnOpenTerminal) {
  struct Case {
    std::size_t runs;
    bool terminal_open;
    bool busy;
    bool terminals_asked;
  };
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

TEST(TerminationSignals, EitherSignalEndsTheWait) {
  auto rt = Runtime::create(2).value();
  for (int sig : {SIGTERM, SIGINT}) {
    auto signals = TerminationSignals::listen(rt->executor());
    ASSERT_TRUE(signals);
    auto waited = boost::asio::co_spawn(rt->executor(), (*signals)->wait(), boost::asio::use_future);
    EXPECT_EQ(waited.wait_for(100ms), std::future_status::timeout);
    ::raise(sig);
    EXPECT_EQ(waited.wait_for(5s), std::future_status::ready) << sig;
  }
}

}  // namespace
}  // namespace tavik::engine
