// Device commands of an assembled engine through its methods: runs to the
// end with the head and tail of their output, their exit code, their time
// limit and the folder they ended in; background commands started, read
// incrementally and tailed, listed, stopped, kept to their own chat, and
// stopped when their chat is archived. Plus the shells' families and the
// scripts each gets.

#include "engine/terminals/commands.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "engine/core/runtime.hpp"
#include "engine/method_fixture.hpp"
#include "engine/terminals/reply_text.hpp"
#include "engine/terminals/shells.hpp"
#include "json/json.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace tavik::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::json_string;
using testing::member_text;
using testing::process_gone;
using testing::MethodFixture;

TEST(Shells, FamiliesAndScripts) {
  const std::vector<std::pair<std::string, ShellKind>> kinds = {
      {"/bin/bash", ShellKind::Posix},          {"/usr/bin/zsh", ShellKind::Posix},
      {"C:\\Tools\\Bash", ShellKind::Posix},    {"/usr/local/bin/fish", ShellKind::Other},
      {"pwsh.exe", ShellKind::PowerShell},      {"C:\\POWERSHELL.EXE", ShellKind::PowerShell},
      {"cmd.exe", ShellKind::Cmd},              {"/bin/", ShellKind::Other},
      {".bash", ShellKind::Other},
  };
  for (const auto& [shell, kind] : kinds) EXPECT_EQ(shell_kind(shell), kind) << shell;
  EXPECT_EQ(shell_script(ShellKind::Posix, "ls", false), "ls");
  EXPECT_EQ(shell_script(ShellKind::Posix, "ls", true),
            "trap '__tavik_status=$?; pwd -P >| \"$TAVIK_COMMAND_FOLDER_FILE\" 2>/dev/null; exit $__tavik_status' "
            "EXIT\nls\n");
  EXPECT_EQ(shell_script(ShellKind::Other, "ls", true), "ls");
  // The login shell is a program that runs here.
  const std::string shell = login_shell();
  EXPECT_TRUE(shell.starts_with("/")) << shell;
  EXPECT_TRUE(fs::exists(shell)) << shell;
}

class DeviceCommands : public ::testing::Test {
 protected:
  DeviceCommands() { folder_ = fs::canonical(tmp_.path()); }
  std::string run(std::string_view command, std::string extra = "") {
    return engine_.call("RunCommand", R"({"command":)" + json_string(command) + R"(,"cwd":)" + json_string(folder_.string()) +
                                          extra + "}");
  }
  std::string start(std::string_view command) { return member_text(run(command, R"(,"background":true)"), "id"); }
  std::string read(const std::string& id, bool tail = false) {
    return engine_.call("ReadCommandOutput", R"({"id":")" + id + R"(","tail":)" + (tail ? "true" : "false") + "}");
  }

  tavik::testing::TempDir tmp_;
  fs::path folder_;
  MethodFixture engine_;
};

TEST_F(DeviceCommands, ARunAnswersWithItsOutputCodeAndFolder) {
  const std::string done = run("printf 'hi\\n'; echo oops >&2; exit 3");
  EXPECT_EQ(member_text(done, "exitCode"), "3") << done;
  // Output and errors are both kept, in the order their pipes gave them.
  const std::string both = member_text(done, "output");
  EXPECT_TRUE(both == "hi\noops\n" || both == "oops\nhi\n") << done;
  EXPECT_EQ(member_text(done, "timedOut"), "false") << done;
  EXPECT_EQ(member_text(done, "cwd"), folder_.string()) << done;
  EXPECT_EQ(member_text(run("mkdir -p sub && cd sub"), "cwd"), (folder_ / "sub").string());
  EXPECT_EQ(member_text(run("kill -9 $$"), "exitCode"), "null");

  // The head and the tail are kept, the middle counted.
  const std::string big = run("head -c 100000 /dev/zero | tr '\\0' a");
  EXPECT_EQ(member_text(big, "omittedBytes"), "34464") << big.substr(0, 200);
  const std::string text = member_text(big, "output");
  EXPECT_TRUE(text == std::string(16384, 'a') + "\n\u2026 34464 bytes of output left out \u2026\n" + std::string(49152, 'a'))
      << text.size();
  EXPECT_EQ(member_text(run("head -c 65536 /dev/zero | tr '\\0' a"), "omittedBytes"), "<none>");

  // A run past its limit is stopped: no code, no folder.
  const std::string slow = run("echo started; sleep 30", R"(,"timeoutMs":1000)");
  EXPECT_EQ(member_text(slow, "timedOut"), "true") << slow;
  EXPECT_EQ(member_text(slow, "exitCode"), "null") << slow;
  EXPECT_EQ(member_text(slow, "output"), "started\n") << slow;
  EXPECT_EQ(member_text(slow, "cwd"), "<none>") << slow;
  // A child that keeps the output open does not hold the answer, and goes
  // with the command's process group.
  const std::string stray = run("sleep 1000 & echo $!");
  EXPECT_EQ(member_text(stray, "exitCode"), "0") << stray;
  const std::string pid = member_text(stray, "output").substr(0, member_text(stray, "output").find('\n'));
  EXPECT_TRUE(tavik::testing::eventually([&] { return process_gone(pid); })) << pid;
  EXPECT_EQ(run("ls", R"(,"cwd":"/no/such/folder")").substr(0, 7), "error: ");
}

TEST_F(DeviceCommands, BackgroundCommandsAreReadListedAndStopped) {
  const std::string id = start("echo first; sleep 30");
  ASSERT_EQ(id.substr(0, 4), "cmd-");
  EXPECT_EQ(id.size(), 16u);
  std::string output;
  ASSERT_TRUE(tavik::testing::eventually([&] {
    output += member_text(read(id), "output");
    return output == "first\n";
  })) << output;
  // A read takes only what came since the last one; a tail shows the end
  // again without moving the reading place.
  EXPECT_EQ(member_text(read(id), "output"), "");
  EXPECT_EQ(read(id, true), R"({"text":"first\n","truncated":false})");
  const std::string listed = engine_.call("ListBackgroundCommands", "{}");
  EXPECT_TRUE(listed.find(R"("id":")" + id + R"(","command":"echo first; sleep 30","cwd":")") != std::string::npos)
      << listed;
  EXPECT_TRUE(listed.find(R"("status":"running")") != std::string::npos) << listed;
  EXPECT_GE(engine_.services().commands->running(), 1u);

  const std::string stopped = engine_.call("StopCommand", R"({"id":")" + id + R"("})");
  EXPECT_EQ(member_text(stopped, "status"), "stopped") << stopped;
  EXPECT_EQ(member_text(stopped, "exitCode"), "<none>") << stopped;
  EXPECT_EQ(engine_.services().commands->running(), 0u);

  // A read gives at most the newest 48 KiB of what came since the last one,
  // and counts what it left out.
  const std::string loud = start("head -c 200000 /dev/zero | tr '\\0' a");
  // Waiting for its end without reading it: the list moves no reading place.
  ASSERT_TRUE(tavik::testing::eventually([&] {
    for (const CommandStatus& c : engine_.services().commands->list(std::nullopt))
      if (c.id == loud) return c.status != CommandState::Running;
    return false;
  }));
  const std::string first = read(loud);
  EXPECT_EQ(member_text(first, "omittedBytes"), "150848");
  EXPECT_EQ(member_text(first, "output").size(), 49152u);
  const std::string second = read(loud);
  EXPECT_EQ(member_text(second, "output"), "");
  EXPECT_EQ(member_text(second, "omittedBytes"), "<none>");

  // A command that ends by itself keeps its code; a killed one has none.
  const std::string exits = start("echo bye; exit 4");
  const std::string killed = start("kill -9 $$");
  for (const auto& [cmd, want] : {std::pair{exits, std::string("4")}, std::pair{killed, std::string("<none>")}}) {
    std::string status;
    ASSERT_TRUE(tavik::testing::eventually([&] {
      status = read(cmd);
      return member_text(status, "status") == "exited";
    })) << status;
    EXPECT_EQ(member_text(status, "exitCode"), want) << status;
  }
}

// Output read while it comes, or kept as a run's head and tail, never shows
// one character cut between two pieces as two U+FFFD.
TEST_F(DeviceCommands, ACharacterCutBetweenTwoPiecesIsShownWhole) {
  // The second byte of "é" comes only once the first read has been made.
  const fs::path go = folder_ / "go";
  const std::string id =
      start("printf 'caf\\303'; while [ ! -e " + go.string() + " ]; do sleep 0.01; done; printf '\\251 au lait\\n'");
  std::string first;
  ASSERT_TRUE(tavik::testing::eventually([&] {
    first += member_text(read(id), "output");
    return first.starts_with("caf");
  })) << first;
  tavik::testing::write_file(go, "");
  std::string output = first;
  ASSERT_TRUE(tavik::testing::eventually([&] {
    const std::string r = read(id);
    output += member_text(r, "output");
    return member_text(r, "status") != "running";
  })) << output;
  EXPECT_EQ(output, "caf\xC3\xA9 au lait\n");
  EXPECT_EQ(member_text(read(id, true), "text"), "caf\xC3\xA9 au lait\n");

  // A run's output kept as its head and its tail: whole where they meet, and
  // where something between them is left out, the cut character's bytes are
  // counted with it.
  const std::string joined = run("head -c 16383 /dev/zero | tr '\\0' a; printf '\\303\\251 done'");
  EXPECT_EQ(member_text(joined, "output"), std::string(16383, 'a') + "\xC3\xA9 done");
  const std::string cut = run("head -c 16383 /dev/zero | tr '\\0' a; printf '\\303\\251'; head -c 100000 /dev/zero | tr '\\0' b");
  EXPECT_EQ(member_text(cut, "output"),
            std::string(16383, 'a') + "\n\u2026 50850 bytes of output left out \u2026\n" + std::string(49152, 'b'));
}

TEST_F(DeviceCommands, AChatReachesOnlyItsOwnCommandsWhichEndWithIt) {
  auto commands = engine_.services().commands;
  auto& runtime = engine_.runtime();
  const std::string device = engine_.services().device_id;
  ASSERT_EQ(engine_.call("Mutate", R"({"op":"createChat","chatId":"c-own","deviceId":")" + device + R"(","cwd":)" +
                                       json_string(folder_.string()) + "}"),
            R"({"ok":true})");
  auto started = runtime.block_on(runtime.on_blocking(
      [&] { return commands->start("sleep 30", folder_, std::string_view("c-own")); }));
  ASSERT_TRUE(started) << started.error().display();
  const std::string id = started->id;
  EXPECT_TRUE(commands->read(id, std::string_view("c-own")));
  EXPECT_EQ(commands->read(id, std::string_view("c-other")).error().display(),
            "No command " + id + " on this device (it may have ended over an hour ago, or Vessik restarted there)");
  EXPECT_FALSE(commands->tail(id, std::string_view("c-other")));
  EXPECT_EQ(commands->list(std::string_view("c-other")).size(), 0u);
  EXPECT_EQ(commands->list(std::string_view("c-own")).size(), 1u);

  // Archiving the chat stops its command.
  ASSERT_EQ(engine_.call("Mutate", R"({"op":"setChatArchived","chatId":"c-own","archived":true})"), R"({"ok":true})");
  EXPECT_TRUE(tavik::testing::eventually(
      [&] { return commands->read(id, std::nullopt)->status == CommandState::Stopped; }));
}

// The sixteen run until the test lets them end, however slowly the machine
// starts them.
TEST_F(DeviceCommands, AtMost16RunsAtOnce) {
  auto commands = engine_.services().commands;
  auto& runtime = engine_.runtime();
  auto gate = std::make_shared<std::atomic<int>>(0);
  const fs::path release = folder_ / "release";
  const std::string held = "until [ -e '" + release.string() + "' ]; do sleep 0.05; done";
  for (int i = 0; i < 16; ++i) {
    boost::asio::co_spawn(runtime.executor(),
                          [](std::shared_ptr<Commands> c, fs::path folder, std::string command,
                             std::shared_ptr<std::atomic<int>> done) -> Task<void> {
                            (void)co_await run_command_request(*c, command, folder, std::chrono::seconds(30));
                            ++*done;
                          }(commands, folder_, held, gate),
                          boost::asio::detached);
  }
  ASSERT_TRUE(tavik::testing::eventually([&] { return commands->running() == 16; }));
  EXPECT_EQ(run("true"), "error: 16 commands are already running on this device: wait for one to finish");
  tavik::testing::write_file(release, "");
  ASSERT_TRUE(tavik::testing::eventually([&] { return gate->load() == 16; }));
  EXPECT_EQ(member_text(run("true"), "exitCode"), "0");
}

TEST_F(DeviceCommands, TheLimitOf32BackgroundCommands) {
  std::vector<std::string> ids;
  for (int i = 0; i < 32; ++i) ids.push_back(start("sleep 30"));
  EXPECT_EQ(run("sleep 30", R"(,"background":true)"),
            "error: 32 background commands are already running on this device: stop one first");
  EXPECT_EQ(member_text(engine_.call("StopCommand", R"({"id":")" + ids[0] + R"("})"), "status"), "stopped");
  ids[0] = start("sleep 30");
  EXPECT_EQ(ids[0].substr(0, 4), "cmd-");
  auto& runtime = engine_.runtime();
  auto commands = engine_.services().commands;
  runtime.block_on(runtime.on_blocking([&] { commands->shutdown(); }));
  EXPECT_EQ(commands->running(), 0u);
}

// One agent that takes every slot it can leaves the person's slots and the
// other chats' alone: each chat holds only its share, for foreground runs
// and background commands alike.
TEST_F(DeviceCommands, AnAgentHoldsOnlyItsChatsShareOfTheSlots) {
  const std::string device = engine_.services().device_id;
  for (std::string_view chat : {"c-greedy", "c-other"})
    ASSERT_EQ(engine_.call("Mutate", R"({"op":"createChat","chatId":")" + std::string(chat) + R"(","deviceId":")" +
                                         device + R"(","cwd":)" + json_string(folder_.string()) + "}"),
              R"({"ok":true})");
  const rpc::Caller greedy = rpc::Caller::agent("c-greedy");
  const rpc::Caller other = rpc::Caller::agent("c-other");
  const auto as = [&](const rpc::Caller& who, std::string_view command, std::string extra = "") {
    return engine_.call_as(who, "RunCommand", R"({"command":)" + json_string(command) + extra + "}");
  };
  auto commands = engine_.services().commands;

  // Foreground runs that last until the test lets them end.
  const fs::path release = folder_ / "release";
  const std::string held = "while [ ! -e " + release.string() + " ]; do sleep 0.05; done";
  std::vector<std::thread> holders;
  for (std::size_t i = 0; i < 4; ++i)
    holders.emplace_back([&] { (void)as(greedy, held, R"(,"timeoutMs":600000)"); });
  ASSERT_TRUE(tavik::testing::eventually([&] { return commands->running() == 4; }));
  EXPECT_EQ(as(greedy, "true"), "error: this chat already runs 4 commands, its share of this device: wait for one to "
                                "finish");
  EXPECT_EQ(member_text(as(other, "true"), "exitCode"), "0");
  EXPECT_EQ(member_text(run("true"), "exitCode"), "0");
  tavik::testing::write_file(release, "");
  for (auto& t : holders) t.join();
  EXPECT_EQ(member_text(as(greedy, "true"), "exitCode"), "0");

  std::vector<std::string> ids;
  for (std::size_t i = 0; i < 8; ++i)
    ids.push_back(member_text(as(greedy, "sleep 300", R"(,"background":true)"), "id"));
  EXPECT_EQ(as(greedy, "sleep 300", R"(,"background":true)"),
            "error: this chat already runs 8 background commands, its share of this device: stop one first");
  EXPECT_EQ(member_text(as(other, "sleep 300", R"(,"background":true)"), "id").substr(0, 4), "cmd-");
  EXPECT_EQ(start("sleep 300").substr(0, 4), "cmd-");
  EXPECT_EQ(member_text(engine_.call("StopCommand", R"({"id":")" + ids[0] + R"("})"), "status"), "stopped");
  EXPECT_EQ(member_text(as(greedy, "sleep 300", R"(,"background":true)"), "id").substr(0, 4), "cmd-");
  auto& runtime = engine_.runtime();
  runtime.block_on(runtime.on_blocking([&] { commands->shutdown(); }));
}

// A chat's follow of the commands it shows, against a stand-in for the
// sessions engine's shown commands: real commands, a short refresh.
class CommandFollows : public ::testing::Test {
 protected:
  CommandFollows() {
    folder_ = fs::canonical(tmp_.path());
    rt_ = Runtime::create(2).value();
    commands_ = Commands::create(std::nullopt, std::nullopt, 20ms);
  }
  ~CommandFollows() override {
    if (commands_) rt_->block_on(rt_->on_blocking([&] { commands_->shutdown(); }));
    commands_.reset();
    rt_.reset();
  }

  // What the sessions engine keeps: the commands each chat shows.
  struct Shown {
    std::mutex mutex;
    std::map<std::string, std::set<std::string>> of_chat;
    std::atomic<int> refreshes{0};
    std::size_t count(std::string_view chat) {
      std::lock_guard lock(mutex);
      auto it = of_chat.find(std::string(chat));
      return it == of_chat.end() ? 0 : it->second.size();
    }
  };

  // The hooks a follow task of `chat` gets; `token` lives as long as the
  // task holds them.
  CommandFollow hooks(const std::string& chat, std::shared_ptr<int> token) {
    auto shown = shown_;
    return CommandFollow{
        .refresh = [shown, token] { ++shown->refreshes; },
        .listed =
            [shown, chat](const std::vector<CommandStatus>& list) {
              std::set<std::string> running;
              for (const CommandStatus& command : list)
                if (command.status == CommandState::Running) running.emplace(command.id);
              std::lock_guard lock(shown->mutex);
              std::erase_if(shown->of_chat[chat], [&](const std::string& id) { return !running.contains(id); });
            },
        .shown = [shown](std::string_view chat_id, std::optional<std::string_view>) { return shown->count(chat_id); }};
  }

  // Starts `command` for `chat` and shows it, as an agent's RunCommand does.
  std::string start_shown(const std::string& chat, std::string_view command, std::shared_ptr<int> token) {
    return rt_->block_on(rt_->on_blocking([&] {
      auto status = commands_->start(command, folder_, std::string_view(chat));
      EXPECT_TRUE(status) << status.error().display();
      commands_->show_followed(
          chat, std::nullopt,
          [&] {
            std::lock_guard lock(shown_->mutex);
            shown_->of_chat[chat].insert(status->id);
          },
          hooks(chat, std::move(token)));
      return status->id;
    }));
  }
  void stop(const std::string& id) {
    auto stopped = rt_->block_on(rt_->on_blocking([&] { return commands_->stop(id, std::nullopt); }));
    ASSERT_TRUE(stopped);
  }

  tavik::testing::TempDir tmp_;
  fs::path folder_;
  std::unique_ptr<Runtime> rt_;
  std::shared_ptr<Commands> commands_;
  std::shared_ptr<Shown> shown_ = std::make_shared<Shown>();
};

// One task per chat refreshes the chat while it shows commands, drops each
// command that ends, and ends with the last one; a later command follows
// the chat again.
TEST_F(CommandFollows, AChatIsFollowedByOneTaskWhileItShowsCommands) {
  auto first = std::make_shared<int>(1);
  auto second = std::make_shared<int>(2);
  std::weak_ptr<int> first_task = first, second_task = second;
  const std::string a = start_shown("c1", "sleep 30", std::move(first));
  const std::string b = start_shown("c1", "sleep 30", std::move(second));
  EXPECT_TRUE(commands_->following("c1", std::nullopt));
  // The chat already had its task: the second show started none.
  EXPECT_TRUE(second_task.expired());
  EXPECT_FALSE(first_task.expired());
  ASSERT_TRUE(tavik::testing::eventually([&] { return shown_->refreshes.load() >= 3; }));

  stop(a);
  ASSERT_TRUE(tavik::testing::eventually([&] { return shown_->count("c1") == 1; }));
  EXPECT_TRUE(commands_->following("c1", std::nullopt));
  EXPECT_FALSE(first_task.expired());
  stop(b);
  ASSERT_TRUE(tavik::testing::eventually([&] { return first_task.expired(); }));
  EXPECT_EQ(shown_->count("c1"), 0u);
  EXPECT_FALSE(commands_->following("c1", std::nullopt));

  // A command that exits on its own leaves as well, through a new task
  // (nothing else takes it out), and the task with it.
  auto third = std::make_shared<int>(3);
  std::weak_ptr<int> third_task = third;
  (void)start_shown("c1", "exit 0", std::move(third));
  ASSERT_TRUE(tavik::testing::eventually([&] { return shown_->count("c1") == 0; }));
  EXPECT_TRUE(tavik::testing::eventually([&] { return third_task.expired(); }));
  EXPECT_FALSE(commands_->following("c1", std::nullopt));
}

// Commands shown while the chat's task applies lists of commands that end
// all the time are never dropped: a list is never applied over a command
// shown after it was taken.
TEST_F(CommandFollows, ACommandShownWhileListsChangeStaysShown) {
  std::atomic<bool> churning{true};
  std::thread churn([&] {
    while (churning.load()) {
      auto done = rt_->block_on(rt_->on_blocking([&] { return commands_->start("true", folder_, std::string_view("c1")); }));
      if (!done) break;
      (void)tavik::testing::eventually([&] { return commands_->read(done->id, std::nullopt)->status != CommandState::Running; });
    }
  });
  std::vector<std::string> ids;
  for (int i = 0; i < 12; ++i) ids.push_back(start_shown("c1", "sleep 30", std::make_shared<int>(i)));
  churning = false;
  churn.join();
  EXPECT_EQ(shown_->count("c1"), ids.size());
  EXPECT_TRUE(commands_->following("c1", std::nullopt));
}

// The engine's shutdown ends every follow task, and so does the end of the
// commands service.
TEST_F(CommandFollows, FollowTasksEndWithTheService) {
  auto token = std::make_shared<int>(1);
  std::weak_ptr<int> task = token;
  (void)start_shown("c1", "sleep 30", std::move(token));
  auto other = std::make_shared<int>(2);
  std::weak_ptr<int> other_task = other;
  (void)start_shown("c2", "sleep 30", std::move(other));
  rt_->block_on(rt_->on_blocking([&] { commands_->shutdown(); }));
  EXPECT_TRUE(tavik::testing::eventually([&] { return task.expired() && other_task.expired(); }));
  EXPECT_FALSE(commands_->following("c1", std::nullopt));

  // A chat that goes on showing a command that ended: its task ends when
  // the service goes.
  auto last = std::make_shared<int>(3);
  std::weak_ptr<int> last_task = last;
  rt_->block_on(rt_->on_blocking([&] {
    ASSERT_TRUE(commands_->start("exit 0", folder_, std::string_view("c3")));
    commands_->show_followed("c3", std::nullopt, [] {},
                             CommandFollow{.refresh = [last] {},
                                           .listed = [](const std::vector<CommandStatus>&) {},
                                           .shown = [](std::string_view, std::optional<std::string_view>) {
                                             return std::size_t{1};
                                           }});
  }));
  last.reset();
  EXPECT_FALSE(last_task.expired());
  commands_.reset();
  EXPECT_TRUE(tavik::testing::eventually([&] { return last_task.expired(); }));
}

}  // namespace
}  // namespace tavik::engine
