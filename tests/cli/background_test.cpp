#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/file.hpp"
#include "cli/background.hpp"
#include "engine/engine_process.hpp"
#include "platform/main_loop.hpp"
#include "support/eventually.hpp"
#include "support/open_file_limit.hpp"
#include "support/scoped_umask.hpp"
#include "support/temp_dir.hpp"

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
  std::atomic<bool> posted_ran{false};
  std::thread::id main_id = std::this_thread::get_id();

  std::thread engine([&] {
    // Off the main thread: the hook is queued and the call returns at once.
    on_click([&](const std::string& chat) { clicked.push_back("first:" + chat); });
    on_click([&](const std::string& chat) { clicked.push_back("second:" + chat); });
    platform::main_loop::post([&] {
      ran_on_main = std::this_thread::get_id() == main_id;
      posted_ran = true;
    });
    // Quit once the main thread has run the posted work: a quit that came
    // first would let a main thread that starts late return before it.
    EXPECT_TRUE(tavik::testing::eventually([&] { return posted_ran.load(); }));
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

namespace fs = std::filesystem;

// Each file and folder under `dir` (itself included) whose permission bits
// are not owner-only: 0700 for folders, 0600 for the rest.
std::vector<std::string> not_owner_only(const fs::path& dir) {
  std::vector<std::string> wrong;
  auto look = [&](const fs::path& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return;  // gone meanwhile
    unsigned want = S_ISDIR(st.st_mode) ? 0700 : 0600;
    if ((st.st_mode & 07777) != want) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
      wrong.push_back(path.string() + " " + mode);
    }
  };
  look(dir);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    look(it->path());
  return wrong;
}

// The soft and hard limits on open files of a running process, as the
// system shows them: "Max open files  <soft>  <hard>  files".
std::pair<std::string, std::string> open_file_limits(pid_t pid) {
  std::istringstream in(base::read_file("/proc/" + std::to_string(pid) + "/limits").value_or(""));
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream fields(line.substr(14));
    std::string soft, hard;
    fields >> soft >> hard;
    return {soft, hard};
  }
  return {};
}

// Whatever creation mask it starts with, everything an engine makes in its
// data directory is the owner's alone, while it runs (the database's
// companions included) and after it stopped; folders an earlier run left open
// to others are tightened, and its log says which. It also starts with the
// open-file limit at its ceiling.
TEST(EngineDataDirectory, EverythingTheEngineCreatesIsOwnerOnly) {
  struct Case {
    std::vector<std::string> args;
    mode_t mask;
    bool earlier_folders;  // the data directory, its logs and profiles made 0755 before the start
    std::string log;
  };
  const Case cases[] = {
      {{}, 000, false, "tavik-engine.log"},
      {{}, 022, true, "tavik-engine.log"},
      {{"headless"}, 000, true, "tavik-headless.log"},
  };
  for (const auto& c : cases) {
    const std::string label = (c.args.empty() ? "background" : c.args[0]) + " umask " + std::to_string(c.mask);
    testing::TempDir tmp;
    const auto data = tmp / "data";
    const std::vector<fs::path> earlier{data, data / "logs", data / "profiles", data / "profiles" / "local"};
    if (c.earlier_folders) {
      for (const auto& dir : earlier) {
        fs::create_directories(dir);
        ::chmod(dir.c_str(), 0755);
      }
    }
    testing::ScopedUmask mask(c.mask);
    tavik::testing::ScopedOpenFileLimit limit(256);
    testing::EngineProcess engine(c.args, {{"TAVIK_DATA_DIR", data.string()},
                                           {"HOME", (tmp / "home").string()},
                                           {"TAVIK_IPC_PORT", "0"},
                                           {"TAVIK_HARNESS", "mock"},
                                           {"NO_COLOR", "1"}});
    ASSERT_TRUE(engine.wait_for("engine core assembled", std::chrono::seconds(30))) << label << engine.output();

    auto [soft, hard] = open_file_limits(engine.pid());
    EXPECT_EQ(soft, hard) << label;
    EXPECT_TRUE(fs::exists(data / "profiles" / "local" / "docs.sqlite3-wal")) << label;
    EXPECT_EQ(not_owner_only(data), std::vector<std::string>{}) << label;

    engine.signal(SIGTERM);
    ASSERT_TRUE(engine.wait_exit(std::chrono::seconds(30))) << label;
    EXPECT_EQ(not_owner_only(data), std::vector<std::string>{}) << label;
    for (const char* made : {"engine.lock", "device-id", "device-id.lock", "local-profile.json", "ipc-token",
                             "ipc-token-agent", "profiles/local/docs.sqlite3", "profiles/local/journals"})
      EXPECT_TRUE(fs::exists(data / made)) << label << ": " << made;

    const std::string log = base::read_file(data / "logs" / c.log).value_or("");
    EXPECT_NE(log.find("raised the open-file limit from=256 to="), std::string::npos) << label << log;
    for (const auto& dir : earlier) {
      const std::string line = "made a folder others could use owner-only path=" + dir.string() + " old_mode=0755";
      EXPECT_EQ(log.find(line) != std::string::npos, c.earlier_folders) << label << ": " << dir << "\n" << log;
    }
  }
}

}  // namespace
}  // namespace tavik::cli::background
