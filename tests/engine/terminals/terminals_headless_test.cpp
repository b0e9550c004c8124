// The person's terminals and commands through a real headless engine over
// its loopback WebSocket: a terminal opened in a chat's folder, typed input
// read back from the viewer stream, a resize `stty` sees, a running
// program's status report in the chat's session row, the close ending the
// shell; runs and background commands; and a project action saved, listed
// and run in a terminal of its chat.

#include <gtest/gtest.h>

#include <signal.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "base/base64.hpp"
#include "base/file.hpp"
#include "engine/engine_process.hpp"
#include "engine/terminals/reply_text.hpp"
#include "harness/process/proc_table.hpp"
#include "json/json.hpp"
#include "rpc/client.hpp"
#include "support/eventually.hpp"

namespace tavik::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tavik::testing::rpc_call;
using tavik::testing::rpc_next;
using tavik::testing::rpc_params;
using testing::json_string;
using testing::member_text;

// Reads a terminal's stream until its output holds `want`: true; false when
// the stream ends or stays quiet first.
Task<bool> output_until(rpc::RpcSubscription& stream, std::string& seen, std::string want) {
  while (seen.find(want) == std::string::npos) {
    const std::string item = co_await rpc_next(stream, 30s);
    if (item == "end" || item == "timed out") co_return false;
    if (member_text(item, "type") != "data") continue;
    if (auto bytes = base::base64_decode(member_text(item, "data"))) seen += *bytes;
  }
  co_return true;
}

class TerminalsHeadless : public tavik::testing::EngineProcessTest {
 protected:
  TerminalsHeadless() {
    fs::create_directories(tmp_.path() / "project");
    folder_ = fs::canonical(tmp_.path() / "project");
    fs::create_directories(tmp_.path() / "home");
    extra_env_["HOME"] = (tmp_.path() / "home").string();
  }
  fs::path folder_;

  // A run given up on by its asker ends every process the command started:
  // one that left for a session of its own, and one whose parent had already
  // exited when the run was given up (a double fork), whose chain to the
  // command's shell the process table no longer shows.
  //
  // Runs `command` (which writes the pid of the process that must end, and
  // a newline, to `pid_file_` once it is in place), cancels the run and
  // gives that pid.
  std::optional<pid_t> cancel_run(const std::string& command) {
    std::optional<pid_t> detached;
    with_client([&](rpc::RpcClient& client) -> Task<void> {
      EXPECT_EQ(co_await tavik::testing::rpc_create_mock_chat(client, "c1", folder_.string()), R"({"ok":true})");
      auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
      auto cancel = std::make_shared<boost::asio::cancellation_signal>();
      auto ended = std::make_shared<std::atomic<bool>>(false);
      // The signal and the flag are the task's own: it ends after this body.
      auto run = [](rpc::RpcClient& client, std::string command, std::shared_ptr<boost::asio::cancellation_signal>,
                    std::shared_ptr<std::atomic<bool>> ended) -> Task<void> {
        try {
          co_await rpc_call(client, "RunCommand", R"({"command":)" + json_string(command) + R"(,"chatId":"c1"})");
        } catch (const boost::system::system_error&) {
          // The cancellation, as the caller hears it.
        }
        *ended = true;
      };
      boost::asio::co_spawn(strand, run(client, command, cancel, ended),
                            boost::asio::bind_cancellation_slot(cancel->slot(), boost::asio::detached));
      detached = co_await written_pid();
      EXPECT_TRUE(detached) << "the detached child never started";
      boost::asio::post(strand, [cancel] { cancel->emit(boost::asio::cancellation_type::terminal); });
      for (int i = 0; i < 3000 && !*ended; ++i) co_await tavik::testing::rpc_pause(10ms);
      EXPECT_TRUE(*ended) << "the cancelled call never ended";
    });
    return detached;
  }
  // The pid in `pid_file_` once it is there whole; none after 30 s.
  Task<std::optional<pid_t>> written_pid() {
    for (int i = 0; i < 3000; ++i) {
      if (auto text = base::read_file(pid_file_); text && text->ends_with("\n"))
        co_return static_cast<pid_t>(std::stol(*text));
      co_await tavik::testing::rpc_pause(10ms);
    }
    co_return std::nullopt;
  }
  // A command that leaves a child in a session of its own whose parent (a
  // subshell) has exited by the time the child's pid is written.
  std::string double_fork_command() const {
    const std::string part = pid_file_.string() + ".part";
    return "(setsid sh -c 'echo $$ > " + part + "; exec sleep 60' &); until [ -s " + part +
           " ]; do sleep 0.01; done; mv " + part + " " + pid_file_.string() + "; sleep 60";
  }
  void expect_gone(pid_t pid) {
    const auto gone = [&] {
      auto info = harness::process::proc_table::info(pid);
      return !info || info->zombie();
    };
    EXPECT_TRUE(tavik::testing::eventually(gone, 30s)) << "the detached child runs on";
    if (!gone()) ::kill(pid, SIGKILL);
  }
  fs::path pid_file_ = tmp_.path() / "detached.pid";
};

TEST_F(TerminalsHeadless, ATerminalInAChatsFolderAndItsCommands) {
  start({"headless"});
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

    const std::string opened = co_await rpc_call(client, "OpenTerminal", R"({"chatId":"c1","cols":80,"rows":24})");
    EXPECT_EQ(member_text(opened, "cwd"), folder_.string()) << opened;
    const std::string id = member_text(opened, "id");
    auto stream = co_await client.subscribe("SubscribeTerminal",
                                            rpc_params(R"({"terminalId":")" + id + R"(","hostReplies":true})"));
    EXPECT_TRUE(stream) << stream.error().display();
    if (!stream) co_return;
    std::string seen;
    auto type = [&](std::string text) -> Task<std::string> {
      co_return co_await rpc_call(client, "WriteTerminal",
                                  R"({"terminalId":")" + id + R"(","data":)" + json_string(text) + "}");
    };
    EXPECT_EQ(co_await type("echo hi-$((40+2)) in $(pwd -P)\n"), R"({"ok":true})");
    EXPECT_TRUE(co_await output_until(*stream, seen, "hi-42 in " + folder_.string())) << seen;
    EXPECT_EQ(co_await rpc_call(client, "ResizeTerminal", R"({"terminalId":")" + id + R"(","cols":100,"rows":30})"),
              R"({"ok":true})");
    co_await type("stty size\n");
    EXPECT_TRUE(co_await output_until(*stream, seen, "30 100")) << seen;

    // A program that reports its work shows in the chat's session row.
    auto sessions = co_await client.subscribe("WatchSessions", rpc_params("{}"));
    EXPECT_TRUE(sessions) << sessions.error().display();
    if (!sessions) co_return;
    co_await type("printf '\\033]7501;id=job:state=working:progress=10\\007'; sleep 30\n");
    std::string row;
    for (int i = 0; i < 20 && row.find(R"("terminalActivity")") == std::string::npos; ++i)
      row = co_await rpc_next(*sessions, 30s);
    EXPECT_NE(row.find(R"("report":{"id":"job","state":"working","progress":10})"), std::string::npos) << row;
    EXPECT_NE(row.find(R"("terminalId":")" + id + "\""), std::string::npos) << row;
    EXPECT_EQ(co_await rpc_call(client, "TerminalStatus", R"({"terminalId":")" + id + R"("})"),
              R"({"busy":true,"exited":false})");

    // Closing ends the shell and the viewer's stream.
    EXPECT_EQ(co_await rpc_call(client, "CloseTerminal", R"({"terminalId":")" + id + R"("})"), R"({"ok":true})");
    std::string last;
    for (int i = 0; i < 100 && last != "end" && last != "timed out"; ++i) last = co_await rpc_next(*stream, 30s);
    EXPECT_EQ(last, "end");
    EXPECT_EQ(co_await rpc_call(client, "TerminalStatus", R"({"terminalId":")" + id + R"("})"),
              "error: Terminal not found");

    // A run answers with its output and code; a background command is read,
    // listed and stopped.
    const std::string ran = co_await rpc_call(client, "RunCommand", R"({"command":"echo ran; exit 5","chatId":"c1"})");
    EXPECT_EQ(member_text(ran, "exitCode"), "5") << ran;
    EXPECT_EQ(member_text(ran, "output"), "ran\n") << ran;
    EXPECT_EQ(member_text(ran, "cwd"), folder_.string()) << ran;
    const std::string started =
        co_await rpc_call(client, "RunCommand", R"({"command":"echo up; sleep 30","chatId":"c1","background":true})");
    const std::string command = member_text(started, "id");
    EXPECT_EQ(member_text(started, "status"), "running") << started;
    std::string output;
    for (int i = 0; i < 300 && output.find("up\n") == std::string::npos; ++i) {
      output += member_text(co_await rpc_call(client, "ReadCommandOutput", R"({"id":")" + command + R"("})"), "output");
      if (output.find("up\n") == std::string::npos) co_await tavik::testing::rpc_pause(100ms);
    }
    EXPECT_EQ(output, "up\n");
    const std::string listed = co_await rpc_call(client, "ListBackgroundCommands", R"({"chatId":"c1"})");
    EXPECT_NE(listed.find(R"("id":")" + command + "\""), std::string::npos) << listed;
    const std::string stopped = co_await rpc_call(client, "StopCommand", R"({"id":")" + command + R"("})");
    EXPECT_EQ(member_text(stopped, "status"), "stopped") << stopped;

    // A project action saved, listed and run in a terminal of the chat.
    const std::string saved = co_await rpc_call(
        client, "UpsertProjectAction",
        R"j({"spaceId":"s1","action":{"name":"Say hello","command":"echo hello-from-$((6*7))","icon":"play"}})j");
    EXPECT_NE(saved.find(R"("actions":[{"id":"say-hello","name":"Say hello")"), std::string::npos) << saved;
    const std::string list = co_await rpc_call(client, "ListProjectActions", R"({"spaceId":"s1"})");
    EXPECT_EQ(list, saved);
    const std::string launched = co_await rpc_call(
        client, "RunProjectAction", R"({"spaceId":"s1","chatId":"c1","actionId":"say-hello","cols":80,"rows":24})");
    EXPECT_EQ(member_text(launched, "actionId"), "say-hello") << launched;
    auto parsed = json::parse(launched);
    const json::Node* terminal = parsed ? (*parsed)->find("terminal") : nullptr;
    EXPECT_TRUE(terminal) << launched;
    if (!terminal) co_return;
    const std::string action_terminal(terminal->find("id")->as_string());
    auto action_stream = co_await client.subscribe(
        "SubscribeTerminal", rpc_params(R"({"terminalId":")" + action_terminal + R"(","hostReplies":true})"));
    EXPECT_TRUE(action_stream);
    if (!action_stream) co_return;
    std::string action_seen;
    EXPECT_TRUE(co_await output_until(*action_stream, action_seen, "hello-from-42")) << action_seen;
    EXPECT_EQ(co_await rpc_call(client, "CloseTerminal", R"({"terminalId":")" + action_terminal + R"("})"),
              R"({"ok":true})");
  });
}

TEST_F(TerminalsHeadless, ACancelledRunEndsTheChildThatLeftItsSession) {
  start({"headless"});
  const auto detached = cancel_run("setsid sh -c 'echo $$ > " + pid_file_.string() + "; exec sleep 60' & sleep 60");
  ASSERT_TRUE(detached);
  expect_gone(*detached);
}

TEST_F(TerminalsHeadless, ACancelledRunEndsTheChildWhoseParentExitedBeforeIt) {
  start({"headless"});
  const auto detached = cancel_run(double_fork_command());
  ASSERT_TRUE(detached);
  expect_gone(*detached);
}

// A background command stopped by the person ends the same way.
TEST_F(TerminalsHeadless, AStoppedCommandEndsTheChildWhoseParentExitedBeforeIt) {
  start({"headless"});
  const std::string command = double_fork_command();
  std::optional<pid_t> detached;
  with_client([&](rpc::RpcClient& client) -> Task<void> {
    EXPECT_EQ(co_await tavik::testing::rpc_create_mock_chat(client, "c1", folder_.string()), R"({"ok":true})");
    const std::string started = co_await rpc_call(
        client, "RunCommand", R"({"command":)" + json_string(command) + R"(,"chatId":"c1","background":true})");
    const std::string id = member_text(started, "id");
    detached = co_await written_pid();
    EXPECT_TRUE(detached) << "the detached child never started: " << started;
    const std::string stopped = co_await rpc_call(client, "StopCommand", R"({"id":")" + id + R"("})");
    EXPECT_EQ(member_text(stopped, "status"), "stopped") << stopped;
  });
  ASSERT_TRUE(detached);
  expect_gone(*detached);
}

}  // namespace
}  // namespace tavik::engine
