// The command tools against an engine that answers as written here: what a
// real engine of this build cannot show from one machine (another device,
// a device whose engine lacks the command methods, every kind of request
// failure, a remembered folder that has gone). The paths through a real
// engine are tested with the engine.

#include "mcp/tools_commands.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "json/json.hpp"
#include "mcp_support.hpp"
#include "rpc/client.hpp"

namespace tavik::mcp {
namespace {

using namespace testing;

// The order matters: the failure for an unknown device lists them in this order. The empty name of
// d-bare tests that a device without a name is reported with a null name and can still be
// addressed by its id.
constexpr std::string_view kDevices =
    R"([{"id":"d-here","name":"Laptop","platform":"linux","lastSeenAt":null},)"
    R"({"id":"d-desk","name":"Desk","platform":"linux","lastSeenAt":null},)"
    R"({"id":"d-bare","name":"","platform":"linux","lastSeenAt":null}])";

// Devices d-here (this one), d-desk and d-bare; every other method answers
// with its next reply written in advance, or as a method it does not know.
class CommandEngine : public rpc::RpcService {
 public:
  // Replies queue up per method and each is used once, in the order added. The text must be valid
  // JSON, since it is parsed without a check when its turn comes. Once a queue is empty the method
  // is unknown again, so one call too many shows up as a failure.
  void then(std::string method, rpc::RpcResult<std::string> reply) {
    std::lock_guard lock(mutex_);
    replies_[std::move(method)].push_back(std::move(reply));
  }
  // The calls of the command methods, as "<method> <params>".
  std::vector<std::string> calls() {
    // Returns a copy made under the lock, because calls are recorded from the runtime while a test
    // looks.
    std::lock_guard lock(mutex_);
    return calls_;
  }

  // The two device lookups are answered before anything is recorded. `calls()` therefore holds
  // just the command methods, and an empty result does not mean that the device list went unread.
  rpc::Task<rpc::HandleResult> handle(std::string method, json::Value params) override {
    if (method == "WatchDevices") co_return rpc::RpcReply::stream(std::make_unique<Once>(std::string(kDevices)));
    if (method == "LocalDevice") co_return rpc::RpcReply::single(*json::parse(R"({"deviceId":"d-here"})"));
    // What a method gets unless a reply is waiting for it.
    rpc::RpcResult<std::string> reply = std::unexpected(rpc::RpcError::unknown_method(method));
    {
      std::lock_guard lock(mutex_);
      // Recorded before the queue is looked at, so calls that fail or are unknown are listed as
      // well.
      calls_.push_back(method + " " + json::to_text(*params));
      // Indexing creates an empty queue for a method seen for the first time, which then keeps the
      // default failure.
      auto& queue = replies_[method];
      if (!queue.empty()) {
        reply = std::move(queue.front());
        queue.pop_front();
      }
    }
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return rpc::RpcReply::single(*json::parse(*reply));
  }

 private:
  // A stream of a single item: the first `next` gives it, later ones report the end.
  struct Once : rpc::ItemStream {
    explicit Once(std::string item) : item(std::move(item)) {}
    rpc::Task<std::optional<json::Value>> next() override {
      if (sent) co_return std::nullopt;
      sent = true;
      co_return *json::parse(item);
    }
    std::string item;
    bool sent = false;
  };

  std::mutex mutex_;  // guards the replies and the calls
  std::map<std::string, std::deque<rpc::RpcResult<std::string>>> replies_;
  std::vector<std::string> calls_;
};

// The tool set is borrowed through the pointer and must outlive the task; the arguments are moved
// into the coroutine's frame.
rpc::Task<std::string> run(Tools* tools, proto::RunArgs args) {
  auto running = commands::run_command(*tools, std::move(args));
  auto out = co_await std::move(running);
  co_return shown(out);
}

// Stopping a command and reading its output take the same id record, so one helper serves both and
// `stop` picks between them.
rpc::Task<std::string> by_id(Tavik tavik, bool stop, std::string id) {
  proto::IdArgs args{std::move(id)};
  auto calling = stop ? commands::stop_command(std::move(tavik), std::move(args))
                      : commands::command_output(std::move(tavik), std::move(args));
  auto out = co_await std::move(calling);
  co_return shown(out);
}

rpc::Task<std::string> list(Tavik tavik, std::optional<std::string> device) {
  auto listing = commands::list_commands(std::move(tavik), proto::ListArgs{std::move(device)});
  auto out = co_await std::move(listing);
  co_return shown(out);
}

proto::RunArgs run_args(std::string command) {
  proto::RunArgs a;
  a.command = std::move(command);
  return a;
}

class CommandTools : public ::testing::Test {
 protected:
  // Every call makes a new client over the same engine, so whatever handle a test uses, its calls
  // end up in one record. Passing no chat gives an origin without one, and then no "chatId" is
  // sent.
  Tavik tavik(std::optional<std::string> chat = "c-1") {
    Origin origin;
    origin.chat_id = std::move(chat);
    return Tavik::with_client(rpc::memory_client(rt_.executor(), engine_), origin);
  }
  // Through the tool set of chat c-1, or of an agent without a chat.
  std::string run_command(proto::RunArgs args, bool in_chat = true) {
    return rt_.run(run(in_chat ? &tools_ : &chatless_, std::move(args)));
  }

  // The order of these members is needed: the initialisers of both tool sets call `tavik()`, which
  // uses the runtime and the engine, and `folders_` refers into `tools_`. Moving either of the
  // first two below the tool sets would use it before it is built.
  Runtime rt_;
  std::shared_ptr<CommandEngine> engine_ = std::make_shared<CommandEngine>();
  Tools tools_ = Tools::create(tavik());
  Tools chatless_ = Tools::create(tavik(std::nullopt));
  CommandFolders& folders_ = tools_.command_folders();
};

TEST_F(CommandTools, TheTimeLimitIsOneToSixHundredSeconds) {
  // No limit means 120 s, 0 is raised to 1 s, and anything above 600 s is cut to 600 s. The last
  // case guards the conversion to milliseconds: 2147483648 s times 1000 is 500 times 2 to the
  // 32nd, which 32-bit arithmetic would wrap to exactly 0.
  const std::pair<std::optional<std::uint64_t>, std::string> cases[] = {
      {std::nullopt, "120000"}, {0, "1000"}, {45, "45000"}, {600, "600000"}, {601, "600000"}, {1u << 31, "600000"}};
  for (const auto& c : cases) {
    // One reply per round, since each is used up by the call it answers; the result is ignored
    // because what was sent is the point here.
    engine_->then("RunCommand", R"({"exitCode":0,"output":""})");
    auto args = run_args("true");
    args.timeout_secs = c.first;
    run_command(args);
  }
  const auto calls = engine_->calls();
  // Must stop the test on a mismatch, as the loop below indexes both arrays by the same number.
  ASSERT_EQ(calls.size(), std::size(cases));
  for (std::size_t i = 0; i < calls.size(); ++i)
    EXPECT_EQ(calls[i], R"(RunCommand {"command":"true","chatId":"c-1","timeoutMs":)" + cases[i].second +
                            R"(,"background":false})");
}

TEST_F(CommandTools, ABlankCommandIsRefusedBeforeAnythingIsAsked) {
  auto args = run_args(" \t\n ");
  // This name proves the order of the checks: were the device looked up first, the answer would
  // complain about the device. The empty call list alone could not show it, as device lookups are
  // not recorded.
  args.device = "no such device";
  EXPECT_EQ(run_command(args), "error: command is empty");
  EXPECT_TRUE(engine_->calls().empty());
  // Spaces around a command are the agent's: sent as given.
  engine_->then("RunCommand", R"({"exitCode":0})");
  run_command(run_args("  ls  "));
  EXPECT_EQ(engine_->calls().at(0),
            R"(RunCommand {"command":"  ls  ","chatId":"c-1","timeoutMs":120000,"background":false})");
}

TEST_F(CommandTools, AnotherDeviceIsNamedAsTheTargetAndInTheHandles) {
  auto args = run_args("npm run dev");
  // Trimmed and matched by name, but what goes to the engine as the target, and after the at sign
  // in the id, is the device's id, d-desk.
  args.device = " Desk ";
  args.background = true;
  engine_->then("RunCommand", R"({"id":"cmd-7","command":"npm run dev","status":"running"})");
  // Run through the tool set without a chat, so the request recorded at the end of this test has
  // no "chatId".
  EXPECT_EQ(run_command(args, false),
            R"({"id":"cmd-7@d-desk","command":"npm run dev","status":"running",)"
            R"("device":{"id":"d-desk","name":"Desk","local":false}})");

  // The handle is taken apart on the way out and put together on the way back: "cmd-7@d-desk" is
  // sent as id "cmd-7" with target d-desk, the engine answers "cmd-7", and the agent sees the
  // handle it gave.
  engine_->then("ReadCommandOutput", R"({"id":"cmd-7","output":"ready","status":"running"})");
  EXPECT_EQ(rt_.run(by_id(tavik(), false, "cmd-7@d-desk")),
            R"({"id":"cmd-7@d-desk","output":"ready","status":"running",)"
            R"("device":{"id":"d-desk","name":"Desk","local":false}})");
  // The last at sign splits; a blank device part or none is this device.
  engine_->then("StopCommand", R"({"status":"stopped"})");
  // This reply has no id of its own, so the handle is added to it. "a@b@d-bare" goes out as id
  // "a@b" for d-bare.
  EXPECT_EQ(rt_.run(by_id(tavik(), true, "a@b@d-bare")),
            R"({"status":"stopped","id":"a@b@d-bare","device":{"id":"d-bare","name":null,"local":false}})");
  engine_->then("ReadCommandOutput", R"({"id":"cmd-1"})");
  // The agent's spelling is kept: the answer says "cmd-1@", not "cmd-1@d-here", although the
  // engine was asked for plain "cmd-1".
  EXPECT_EQ(rt_.run(by_id(tavik(), false, "cmd-1@")),
            R"({"id":"cmd-1@","device":{"id":"d-here","name":"Laptop","local":true}})");
  engine_->then("ReadCommandOutput", R"({"id":"cmd-1"})");
  rt_.run(by_id(tavik(), false, "cmd-1"));
  // This device named by its id is still no target.
  engine_->then("ListBackgroundCommands", R"([{"id":"cmd-1","command":"sleep 9"},{"id":5},"odd",{"name":"x"}])");
  // Rows whose id is a string get the device added to it. A numeric id, a row that is no object
  // and one without an id pass through unchanged, so one odd row does not fail the list.
  EXPECT_EQ(rt_.run(list(tavik(), "d-here")),
            R"({"device":{"id":"d-here","name":"Laptop","local":true},)"
            R"("commands":[{"id":"cmd-1@d-here","command":"sleep 9"},{"id":5},"odd",{"name":"x"}]})");
  // A reply that is no list at all is handed on as it came, under "commands".
  engine_->then("ListBackgroundCommands", R"({"not":"a list"})");
  EXPECT_EQ(rt_.run(list(tavik(std::nullopt), "d-desk")),
            R"({"device":{"id":"d-desk","name":"Desk","local":false},"commands":{"not":"a list"}})");

  // A target is sent for d-desk and d-bare alone; this device gets none, whether it was left out,
  // left blank after the at sign or named by its id.
  EXPECT_EQ(engine_->calls(), (std::vector<std::string>{
                                  R"(RunCommand {"command":"npm run dev","timeoutMs":120000,"background":true,"targetDeviceId":"d-desk"})",
                                  R"(ReadCommandOutput {"id":"cmd-7","targetDeviceId":"d-desk"})",
                                  R"(StopCommand {"id":"a@b","targetDeviceId":"d-bare"})",
                                  R"(ReadCommandOutput {"id":"cmd-1"})",
                                  R"(ReadCommandOutput {"id":"cmd-1"})",
                                  R"(ListBackgroundCommands {"chatId":"c-1"})",
                                  R"(ListBackgroundCommands {"targetDeviceId":"d-desk"})",
                              }));
}

TEST_F(CommandTools, TheFolderACommandEndedInIsWhereTheNextStarts) {
  // The engine's word for where the command ended wins; a background
  // command changes nothing; a given folder is sent trimmed.
  engine_->then("RunCommand", R"({"exitCode":0,"cwd":"/w/app"})");
  // The "cwd" in this reply is bait: the command runs in the background, so /elsewhere must not be
  // remembered.
  engine_->then("RunCommand", R"({"id":"cmd-2","status":"running","cwd":"/elsewhere"})");
  engine_->then("RunCommand", R"({"exitCode":0})");
  engine_->then("RunCommand", R"({"exitCode":0})");
  engine_->then("RunCommand", R"({"exitCode":0})");
  // Sent without a folder, as none is known yet. The reply's /w/app is remembered, and the
  // background command after it starts there.
  run_command(run_args("cd app"));
  auto background = run_args("sleep 60");
  background.background = true;
  run_command(background);
  auto given = run_args("ls");
  given.cwd = "  /w/lib  ";
  // The reply to this one names no folder, so the folder given, once trimmed to /w/lib, is what is
  // remembered.
  run_command(given);
  auto blank = run_args("ls");
  // A blank folder counts as none, so the remembered /w/lib is sent and not an empty "cwd".
  blank.cwd = " ";
  run_command(blank);
  auto elsewhere = run_args("ls");
  elsewhere.device = "d-desk";
  // Folders are kept per device: /w/lib belongs to d-here, so the request to d-desk has no "cwd".
  run_command(elsewhere);
  EXPECT_EQ(
      engine_->calls(),
      (std::vector<std::string>{
          R"(RunCommand {"command":"cd app","chatId":"c-1","timeoutMs":120000,"background":false})",
          R"(RunCommand {"command":"sleep 60","cwd":"/w/app","chatId":"c-1","timeoutMs":120000,"background":true})",
          R"(RunCommand {"command":"ls","cwd":"/w/lib","chatId":"c-1","timeoutMs":120000,"background":false})",
          R"(RunCommand {"command":"ls","cwd":"/w/lib","chatId":"c-1","timeoutMs":120000,"background":false})",
          R"(RunCommand {"command":"ls","chatId":"c-1","timeoutMs":120000,"background":false,"targetDeviceId":"d-desk"})",
      }));
  EXPECT_EQ(folders_.find("d-here"), "/w/lib");
  // Neither the request nor its reply named a folder, so there was nothing to remember for this
  // device.
  EXPECT_EQ(folders_.find("d-desk"), std::nullopt);
}

TEST_F(CommandTools, ARememberedFolderThatWentIsForgottenAndTheCommandRunsOnceMore) {
  // Planted directly in the tool set's memory, as though an earlier command had ended there.
  folders_.remember("d-here", "/gone");
  engine_->then("RunCommand", std::unexpected(rpc::RpcError::failed("No folder /gone on this device")));
  engine_->then("RunCommand", R"({"exitCode":0,"output":"ok"})");
  EXPECT_EQ(run_command(run_args("ls")),
            R"({"exitCode":0,"output":"ok","device":{"id":"d-here","name":"Laptop","local":true}})");
  EXPECT_EQ(
      engine_->calls(),
      (std::vector<std::string>{
          R"(RunCommand {"command":"ls","cwd":"/gone","chatId":"c-1","timeoutMs":120000,"background":false})",
          R"(RunCommand {"command":"ls","chatId":"c-1","timeoutMs":120000,"background":false})",
      }));
  // The second attempt went without a folder and its reply named none, so the forgotten entry is
  // not replaced.
  EXPECT_EQ(folders_.find("d-here"), std::nullopt);

  // A folder the agent gave is its own mistake: told, not retried.
  auto given = run_args("ls");
  given.cwd = "/nope";
  // A single reply is queued on purpose: a retry would find the queue empty and fail as an unknown
  // method, with a different text.
  engine_->then("RunCommand", std::unexpected(rpc::RpcError::failed("No folder /nope on this device")));
  EXPECT_EQ(run_command(given), "error: No folder /nope on this device");
  // The second attempt's failure is the answer, and the folder stays forgotten.
  folders_.remember("d-here", "/gone");
  engine_->then("RunCommand", std::unexpected(rpc::RpcError::failed("No folder /gone on this device")));
  engine_->then("RunCommand", std::unexpected(rpc::RpcError::failed("too many commands")));
  EXPECT_EQ(run_command(run_args("ls")), "error: too many commands");
  EXPECT_EQ(folders_.find("d-here"), std::nullopt);
  // Two calls for the first command, one for the folder the agent gave, two for the last. A third
  // attempt anywhere would raise the number.
  EXPECT_EQ(engine_->calls().size(), 5u);
}

TEST_F(CommandTools, FailuresReadAsTheAgentCanActOnThem) {
  const std::string too_old =
      "error: That device's Tavik is too old to run commands: update Tavik there and restart it";
  // Nothing written in advance: the engine knows none of the methods.
  auto remote = run_args("ls");
  remote.device = "Desk";
  // All four tools turn an unknown method into this advice, for this device as well as for others,
  // since the last two calls name no other device.
  EXPECT_EQ(run_command(remote), too_old);
  EXPECT_EQ(rt_.run(by_id(tavik(), false, "cmd-1@d-desk")), too_old);
  EXPECT_EQ(rt_.run(by_id(tavik(), true, "cmd-1")), too_old);
  EXPECT_EQ(rt_.run(list(tavik(), std::nullopt)), too_old);

  // A plain failure is passed on in the engine's own words, while the other kinds keep a prefix or
  // a fixed text that says what went wrong.
  const std::pair<rpc::RpcError, std::string> kinds[] = {
      {rpc::RpcError::failed("A command runs as the person"), "error: A command runs as the person"},
      {rpc::RpcError::bad_params("missing field `command`"), "error: bad params: missing field `command`"},
      {rpc::RpcError::capability("no"), "error: capability error: no"},
      {rpc::RpcError::transport("reset"), "error: transport: reset"},
      {rpc::RpcError::closed(), "error: connection closed"},
  };
  for (const auto& k : kinds) {
    // `said` gives the text without "error: "; the tool's answer must be the same text with it.
    EXPECT_EQ("error: " + commands::said(k.first), k.second);
    engine_->then("StopCommand", std::unexpected(k.first));
    EXPECT_EQ(rt_.run(by_id(tavik(), true, "cmd-1")), k.second);
  }

  auto unknown = run_args("ls");
  unknown.device = "nowhere";
  // Each known device is written as name, space, id in brackets, so the empty name of d-bare
  // leaves two spaces after the comma.
  EXPECT_EQ(run_command(unknown),
            R"(error: no device matches "nowhere"; known: Laptop (d-here), Desk (d-desk),  (d-bare))");
  // Four calls from the unknown-method part and one for each of the five kinds, 9 in all. The
  // unmatched device adds none: it is refused before a command is sent.
  EXPECT_EQ(engine_->calls().size(), 4u + std::size(kinds));
}

// Goes through the dispatcher by tool name with arguments as JSON text, where the helpers above
// call the command functions directly. The text itself must parse; what is tested is reading it
// into a record.
rpc::Task<std::string> call(Tools* tools, std::string name, std::string arguments) {
  auto calling = tools->call(std::move(name), *json::parse(arguments));
  auto out = co_await std::move(calling);
  co_return shown(out);
}

// Through the tool set's dispatcher: the records are read first.
TEST_F(CommandTools, TheToolSetRunsThemByName) {
  EXPECT_EQ(rt_.run(call(&tools_, "command_output", "{}")), "error: invalid arguments: missing field `id`");
  // The device is valid here, so the missing command is the sole reason for the refusal.
  EXPECT_EQ(rt_.run(call(&tools_, "run_command", R"({"device":"Desk"})")),
            "error: invalid arguments: missing field `command`");
  EXPECT_TRUE(engine_->calls().empty());
  engine_->then("ListBackgroundCommands", "[]");
  EXPECT_EQ(rt_.run(call(&tools_, "list_commands", "{}")),
            R"({"device":{"id":"d-here","name":"Laptop","local":true},"commands":[]})");
  engine_->then("RunCommand", R"({"exitCode":0,"cwd":"/w"})");
  EXPECT_EQ(rt_.run(call(&tools_, "run_command", R"({"command":"pwd","timeout_secs":5})")),
            R"({"exitCode":0,"cwd":"/w","device":{"id":"d-here","name":"Laptop","local":true}})");
  // The dispatcher ends in the same folder memory that the fixture looks into, so a command run by
  // name also sets where the next one starts.
  EXPECT_EQ(folders_.find("d-here"), "/w");
}

}  // namespace
}  // namespace tavik::mcp
