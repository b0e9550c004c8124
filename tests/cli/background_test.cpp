#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "cli/background.hpp"
#include "platform/main_loop.hpp"

namespace tavik::cli::background {
namespace {

using namespace std::chrono_literals;

TEST(BannerClick, OpensTheLinkWithTheApplicationWhenKnown) {
  struct Case {
    std::optional<std::string> app;
    std::string chat;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"/opt/Vessik/vessik", "c-1", {"/opt/Vessik/vessik", "vessik://notification/c-1"}},
      {std::nullopt, "c-1", {"xdg-open", "vessik://notification/c-1"}},
      {std::nullopt, "", {"xdg-open", "vessik://notification/"}},
  };
  for (const auto& c : cases) EXPECT_EQ(banner_command(c.app, c.chat), c.want) << c.chat;
}

// The process-wide loop: these run in one order, in one test, since the
// quit flag is raised once for the whole process.
TEST(MainLoop, RunsPostedWorkUntilQuitFromAnotherThreadAndRegistersClicksThere) {
  std::vector<std::string> clicked;
  std::atomic<bool> ran_on_main{false};
  std::thread::id main_id = std::this_thread::get_id();

  std::thread engine([&] {
    // Off the main thread: the hook is queued and the call returns at once.
    on_click([&](const std::string& chat) { clicked.push_back("first:" + chat); });
    on_click([&](const std::string& chat) { clicked.push_back("second:" + chat); });
    platform::main_loop::post([&] { ran_on_main = std::this_thread::get_id() == main_id; });
    std::this_thread::sleep_for(50ms);
    platform::main_loop::quit();
  });
  platform::main_loop::run_until_quit();
  engine.join();
  EXPECT_TRUE(ran_on_main);
  EXPECT_TRUE(platform::main_loop::quit_requested());
  // The second handler replaced the first.
  EXPECT_TRUE(click("c-9"));
  EXPECT_EQ(clicked, std::vector<std::string>{"second:c-9"});
  // Once quit, the loop returns at once: a main thread that comes late never
  // waits for a wake-up nobody will send.
  auto started = std::chrono::steady_clock::now();
  platform::main_loop::run_until_quit();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
}

}  // namespace
}  // namespace tavik::cli::background
