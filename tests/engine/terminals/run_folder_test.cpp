// The private folder an engine keeps for the files it hands to shells, in a
// temporary folder of the test's own (TMPDIR) shared by real engines: an
// engine that stops takes its folder and the files in it away; the folder of
// one that was killed is removed by the next engine that makes one, which
// leaves alone a live engine's folder and whatever only looks like a dead
// engine's folder: a link, one of another owner, one others may enter.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.hpp"
#include "engine/engine_process.hpp"
#include "engine/terminals/reply_text.hpp"
#include "rpc/client.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/scoped_umask.hpp"
#include "support/temp_dir.hpp"

namespace tavik::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tavik::testing::rpc_call;
using tavik::testing::rpc_next;
using tavik::testing::rpc_params;
using testing::json_string;
using testing::member_text;

constexpr std::string_view kPrefix = "tavik-run-";

// The names in `dir` that start as a run folder's do, sorted.
std::vector<std::string> run_folders(const fs::path& dir) {
  std::vector<std::string> names = tavik::testing::names_in(dir);
  std::erase_if(names, [](const std::string& name) { return !name.starts_with(kPrefix); });
  return names;
}

// The folders title runs have been given in `dir`, at its top or down to
// `depth` levels below it, whatever their layout.
std::vector<fs::path> title_folders(const fs::path& dir, int depth = 1) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it.depth() > depth) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_directory() && it->path().filename().string().find("title") != std::string::npos)
      found.push_back(it->path());
  }
  return found;
}

// A headless engine on a data folder of its own, whose temporary folder is
// `tmpdir`; none leaves it to what a test's engine is given by default.
class Engine {
 public:
  explicit Engine(const std::optional<fs::path>& tmpdir) {
    fs::create_directories(data_.path() / "home");
    fs::create_directories(data_.path() / "project");
    folder_ = fs::canonical(data_.path() / "project");
    std::map<std::string, std::string> env{{"TAVIK_DATA_DIR", data_.path().string()},
                                           {"TAVIK_IPC_PORT", "0"},
                                           {"NO_COLOR", "1"},
                                           {"TAVIK_HARNESS", "mock"},
                                           {"HOME", (data_.path() / "home").string()}};
    if (tmpdir) env["TMPDIR"] = tmpdir->string();
    process_ = std::make_unique<tavik::testing::EngineProcess>(std::vector<std::string>{"headless"}, env);
    auto port = process_->wait_for("IPC server listening port=", 30s);
    EXPECT_TRUE(port) << process_->output();
    if (port) port_ = static_cast<std::uint16_t>(std::stoi(*port));
  }

  pid_t pid() const { return process_->pid(); }
  // The start of the name of this engine's run folder.
  std::string folder_prefix() const { return std::string(kPrefix) + std::to_string(pid()) + "-"; }

  template <class Body>
  void with_client(Body body) {
    tavik::testing::with_engine_client(port_, data_.path(), std::move(body));
  }

  // Runs a command to its end, which hands the shell a file in the run
  // folder.
  void run_command() {
    with_client([this](rpc::RpcClient& client) -> Task<void> {
      const std::string ran = co_await rpc_call(
          client, "RunCommand", R"({"command":"echo ran","cwd":)" + json_string(folder_.string()) + "}");
      EXPECT_EQ(member_text(ran, "output"), "ran\n") << ran;
    });
  }

  // Runs a project action in a terminal, whose script stays in the run
  // folder while the engine runs.
  void run_action() {
    with_client([this](rpc::RpcClient& client) -> Task<void> {
      const std::string info = co_await rpc_call(client, "EngineInfo", "null");
      const std::string device = member_text(info, "deviceId");
      EXPECT_EQ(co_await rpc_call(client, "Mutate",
                                  R"({"op":"createSpace","spaceId":"s1","deviceId":")" + device + R"(","path":)" +
                                      json_string(folder_.string()) + R"(,"name":"App"})"),
                R"({"ok":true})");
      EXPECT_EQ(co_await rpc_call(client, "Mutate",
                                  R"({"op":"createChat","chatId":"c1","spaceId":"s1","deviceId":")" + device +
                                      R"(","cwd":)" + json_string(folder_.string()) + "}"),
                R"({"ok":true})");
      (void)co_await rpc_call(
          client, "UpsertProjectAction",
          R"j({"spaceId":"s1","action":{"name":"Say hello","command":"echo hello-from-$((6*7))","icon":"play"}})j");
      const std::string launched = co_await rpc_call(
          client, "RunProjectAction", R"({"spaceId":"s1","chatId":"c1","actionId":"say-hello","cols":80,"rows":24})");
      auto parsed = json::parse(launched);
      const json::Node* terminal = parsed ? (*parsed)->find("terminal") : nullptr;
      EXPECT_TRUE(terminal) << launched;
      if (!terminal) co_return;
      auto stream = co_await client.subscribe(
          "SubscribeTerminal",
          rpc_params(R"({"terminalId":")" + std::string(terminal->find("id")->as_string()) + R"(","hostReplies":true})"));
      EXPECT_TRUE(stream);
      if (!stream) co_return;
      std::string seen;
      while (seen.find("hello-from-42") == std::string::npos) {
        const std::string item = co_await rpc_next(*stream, 60s);
        if (item == "end" || item == "timed out") break;
        if (member_text(item, "type") != "data") continue;
        if (auto bytes = base::base64_decode(member_text(item, "data"))) seen += *bytes;
      }
      EXPECT_NE(seen.find("hello-from-42"), std::string::npos) << seen;
    });
  }

  // A chat whose first message streams its answer for minutes, which its
  // title run plays too.
  void start_long_turn() {
    with_client([this](rpc::RpcClient& client) -> Task<void> {
      const std::string info = co_await rpc_call(client, "EngineInfo", "null");
      const std::string device = member_text(info, "deviceId");
      EXPECT_EQ(co_await rpc_call(client, "Mutate",
                                  R"({"op":"createChat","chatId":"c1","deviceId":")" + device + R"(","cwd":)" +
                                      json_string(folder_.string()) + "}"),
                R"({"ok":true})");
      const std::string queued = co_await rpc_call(client, "QueueMessage", R"({"chatId":"c1","text":"/stream 600"})");
      EXPECT_EQ(queued.find("error"), std::string::npos) << queued;
    });
  }

  void stop() {
    with_client([](rpc::RpcClient& client) -> Task<void> {
      EXPECT_EQ(co_await rpc_call(client, "StopEngine", "{}"), R"({"ok":true})");
    });
    EXPECT_EQ(process_->wait_exit(60s), 0) << process_->output();
  }

  // Stops the engine with `sig`, as a service manager or a terminal would.
  void stop_by_signal(int sig) {
    process_->signal(sig);
    EXPECT_EQ(process_->wait_exit(60s), 0) << process_->output();
  }

  void kill() {
    process_->signal(SIGKILL);
    EXPECT_EQ(process_->wait_exit(60s), -1);
  }

 private:
  tavik::testing::TempDir data_;
  fs::path folder_;
  std::unique_ptr<tavik::testing::EngineProcess> process_;
  std::uint16_t port_ = 0;
};

class RunFolder : public ::testing::Test {
 protected:
  tavik::testing::TempDir tmp_;
};

TEST_F(RunFolder, AnEngineThatStopsTakesItsFolderAndItsFilesAway) {
  Engine engine(tmp_.path());
  engine.run_command();
  engine.run_action();
  const auto made = run_folders(tmp_.path());
  ASSERT_EQ(made.size(), 1u);
  EXPECT_TRUE(made.front().starts_with(engine.folder_prefix())) << made.front();
  const fs::path folder = tmp_.path() / made.front();
  EXPECT_EQ(tavik::testing::mode_of(folder.c_str()), 0700);
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder)) files.push_back(entry.path());
  ASSERT_EQ(files.size(), 1u);  // the action's script; the command's file went with its run
  EXPECT_TRUE(files.front().filename().string().starts_with("tavik-action-")) << files.front();
  EXPECT_EQ(tavik::testing::mode_of(files.front().c_str()), 0600);

  engine.stop();
  EXPECT_EQ(run_folders(tmp_.path()), std::vector<std::string>{});
}

TEST_F(RunFolder, TheNextEngineRemovesAKilledEnginesFolderAndNothingElse) {
  // A live engine's folder.
  Engine live(tmp_.path());
  live.run_command();
  const auto live_folders = run_folders(tmp_.path());
  ASSERT_EQ(live_folders.size(), 1u);
  const std::string live_folder = live_folders.front();

  // A killed engine's folder, with a file it left in it.
  std::string dead_folder;
  {
    Engine killed(tmp_.path());
    killed.run_action();
    for (const auto& name : run_folders(tmp_.path()))
      if (name.starts_with(killed.folder_prefix())) dead_folder = name;
    ASSERT_FALSE(dead_folder.empty());
    killed.kill();
  }
  ASSERT_FALSE(fs::is_empty(tmp_.path() / dead_folder));

  // What only looks like a dead engine's folder: named as the killed
  // engine's is, but a link to a folder of ours, a folder others may enter,
  // and (where this test may give one away) a folder of another owner.
  const std::string dead_mark = dead_folder.substr(0, dead_folder.rfind('-') + 1);
  const fs::path target = tmp_.path() / "target";
  fs::create_directory(target);
  fs::permissions(target, fs::perms::owner_all);
  tavik::testing::write_file(target / "kept", "kept");
  fs::create_directory_symlink(target, tmp_.path() / (dead_mark + "link00"));
  const fs::path open_folder = tmp_.path() / (dead_mark + "open00");
  fs::create_directory(open_folder);
  fs::permissions(open_folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  tavik::testing::write_file(open_folder / "kept", "kept");
  std::vector<std::string> kept = {dead_mark + "link00", dead_mark + "open00", live_folder};
  if (::geteuid() == 0) {
    const fs::path foreign = tmp_.path() / (dead_mark + "other0");
    fs::create_directory(foreign);
    fs::permissions(foreign, fs::perms::owner_all);
    tavik::testing::write_file(foreign / "kept", "kept");
    ASSERT_EQ(::chown((foreign / "kept").c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    kept.push_back(dead_mark + "other0");
  }

  Engine next(tmp_.path());
  next.run_command();
  std::vector<std::string> left;
  for (const auto& name : run_folders(tmp_.path()))
    if (!name.starts_with(next.folder_prefix())) left.push_back(name);
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(left, kept);
  EXPECT_TRUE(fs::exists(target / "kept"));
  EXPECT_TRUE(fs::exists(open_folder / "kept"));
  if (::geteuid() == 0) {
    EXPECT_TRUE(fs::exists(tmp_.path() / (dead_mark + "other0") / "kept"));
  }

  next.stop();
  live.stop();
  kept.erase(std::remove(kept.begin(), kept.end(), live_folder), kept.end());
  EXPECT_EQ(run_folders(tmp_.path()), kept);
}

// An engine that stops while a title run works in its folder takes that
// folder away with the rest of its own, whichever way it is told to stop.
TEST_F(RunFolder, AnEngineThatStopsDuringATitleRunTakesItsFolderAway) {
  for (const int sig : {0, SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig == 0 ? std::string("StopEngine") : std::string(::strsignal(sig)));
    Engine engine(tmp_.path());
    engine.start_long_turn();
    ASSERT_TRUE(tavik::testing::eventually([&] { return !title_folders(tmp_.path()).empty(); }, 120s))
        << "no title run began";
    if (sig == 0)
      engine.stop();
    else
      engine.stop_by_signal(sig);
    EXPECT_EQ(tavik::testing::names_in(tmp_.path()), std::vector<std::string>{});
  }
}

// An engine a test leaves running is killed when the test ends; what it
// kept in its temporary folder, a title run's folder among it, goes with
// the test and is never left in the system's temporary folder for the next
// engine to sweep.
TEST_F(RunFolder, AnEngineATestLeavesRunningLeavesNothingInTheSystemsTemporaryFolder) {
  const tavik::testing::ScopedEnv system_tmp("TMPDIR", tmp_.path().string());
  {
    Engine left(std::nullopt);
    left.start_long_turn();
    ASSERT_TRUE(tavik::testing::eventually([&] { return !title_folders(tmp_.path(), 3).empty(); }, 120s))
        << "no title run began";
  }
  EXPECT_EQ(tavik::testing::names_in(tmp_.path()), std::vector<std::string>{});
}

// A title run works in a folder of its own, and an engine killed while one
// runs leaves it behind with whatever the run put there; it goes, with the
// rest of that engine's folder, once the next engine makes its own.
TEST_F(RunFolder, AKilledEnginesTitleRunFolderGoesWithTheRestOfItsFolder) {
  {
    Engine killed(tmp_.path());
    killed.start_long_turn();
    ASSERT_TRUE(tavik::testing::eventually([&] { return !title_folders(tmp_.path()).empty(); }, 120s))
        << "no title run began";
    killed.kill();
  }
  ASSERT_FALSE(title_folders(tmp_.path()).empty());

  Engine next(tmp_.path());
  next.run_command();
  EXPECT_EQ(title_folders(tmp_.path()), std::vector<fs::path>{});
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(tmp_.path()))
    if (!entry.path().filename().string().starts_with(next.folder_prefix()))
      left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{});
  next.stop();
  EXPECT_TRUE(fs::is_empty(tmp_.path()));
}

}  // namespace
}  // namespace tavik::engine
