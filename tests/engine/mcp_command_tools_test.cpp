// The command, image, visual and background-wait tools of a chat's tool set
// bound in memory to an assembled engine with the mock agent, as the
// engine's agent endpoint binds them: the engine's answers to commands and
// its refusals word for word; an image shown in the chat's running turn, and
// the engine's own checks of what an image is; the engine's refusals of
// marks on background work. Then the same tools over the engine's socket,
// as the standard-stream server dials it.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "async/run_on.hpp"
#include "engine/engine_process.hpp"
#include "base/base64.hpp"
#include "engine/methods/method_table.hpp"
#include "engine/sessions/sessions.hpp"
#include "engine/terminals/commands.hpp"
#include "engine/workspace/workspace_host.hpp"
#include "json/json.hpp"
#include "mcp/tavik.hpp"
#include "mcp/tools.hpp"
#include "method_fixture.hpp"
#include "rpc/client.hpp"
#include "rpc/server.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tavik::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using mcp::Origin;
using mcp::Tavik;
using mcp::Tools;
using testing::MethodFixture;
using tavik::testing::contains;

// A 1x1 PNG.
const std::string kPng = *base::base64_decode(
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==");

// The head of a PNG `width` pixels wide and one high; nothing after it.
std::string png_head(std::uint32_t width) {
  std::string out = "\x89PNG\r\n\x1a\n";
  out += std::string("\0\0\0\x0d", 4) + "IHDR";
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((width >> shift) & 0xff);
  out += std::string("\0\0\0\x01\x08\x06\0\0\0", 9);
  out += std::string(4, '\0');
  return out;
}

Task<std::string> called(Tools* tools, std::string name, std::string arguments) {
  auto calling = tools->call(std::move(name), *json::parse(arguments));
  auto bounded = async::within(std::move(calling), 60s);
  auto out = co_await std::move(bounded);
  if (!out) co_return "timed out";
  co_return *out ? json::to_text(**out) : "error: " + out->error();
}

// What a reply holds under `key`, as compact text.
std::string reply_member(std::string_view reply, std::string_view key) {
  auto parsed = json::parse(reply);
  if (!parsed) return "<not JSON: " + std::string(reply) + ">";
  const json::Node* found = (*parsed)->find(key);
  return found ? json::to_text(*found) : "<none>";
}

class AgentTools : public ::testing::Test {
 protected:
  AgentTools() { folder_ = fs::canonical(tmp_.path()); }

  // A chat of this device that runs the mock agent in the temporary folder.
  void create_chat(std::string_view id, std::string_view access) {
    const std::string params = R"({"op":"createChat","chatId":")" + std::string(id) + R"(","deviceId":")" +
                               engine_.services().device_id + R"(","cwd":")" + folder_.string() +
                               R"(","config":{"harness":"mock","sandbox":"workspace-write","access":")" +
                               std::string(access) + R"("}})";
    ASSERT_EQ(engine_.call("Mutate", params), R"({"ok":true})") << params;
    // The tools read the published chat list, which follows the registry a
    // moment later.
    ASSERT_TRUE(tavik::testing::eventually([&] {
      auto chats = engine_.services().workspace->watch_chats();
      const auto list = chats.borrow();
      return std::ranges::any_of(*list, [&](const proto::Chat& c) { return c.id == id; });
    }));
  }
  // Starts a run that stays (its agent keeps background work, or is inside
  // one long tool call); `in_turn`: waits until its turn is under way.
  void start_run(std::string_view id, bool in_turn = false) {
    ASSERT_EQ(engine_.call("QueueMessage", R"({"chatId":")" + std::string(id) + R"(","text":"start"})").find("error"),
              std::string::npos);
    auto& sessions = *engine_.services().sessions;
    ASSERT_TRUE(tavik::testing::eventually(
        [&] { return in_turn ? sessions.has_live_turn(id) : sessions.has_run(id); }));
  }
  // The tool set of an agent of `chat` (none: launched outside a chat),
  // bound to the engine through the agents' guard.
  std::unique_ptr<Tools> tools_of(std::optional<std::string> chat, bool waits_on_background = false) {
    auto guard = std::make_shared<rpc::AgentGuard>(chat, engine_.dispatcher(), table_);
    Origin origin;
    origin.chat_id = chat;
    origin.device_id = engine_.services().device_id;
    origin.waits_on_background = waits_on_background;
    return std::make_unique<Tools>(
        Tools::create(Tavik::with_client(rpc::memory_client(engine_.runtime().executor(), guard), origin)));
  }
  std::string call(Tools& tools, std::string name, std::string arguments) {
    return engine_.runtime().block_on(called(&tools, std::move(name), std::move(arguments)));
  }
  std::string local() const { return engine_.services().device_id; }

  tavik::testing::TempDir tmp_;
  fs::path folder_;
  MethodFixture engine_;
  std::shared_ptr<const MethodTable> table_ = std::make_shared<const MethodTable>(engine_methods());
};

// The tools run real commands through the engine: a command's output and
// code, a background command read and stopped by its handle, the listing,
// and the engine's refusals word for word with the device part of a handle
// taken off.
TEST_F(AgentTools, CommandsRunReadAndStopThroughTheEngine) {
  create_chat("c-full", "full-access");
  auto tools = tools_of("c-full");
  const std::string ran = call(*tools, "run_command", R"j({"command":"echo hi-$((40+2))"})j");
  EXPECT_TRUE(contains(ran, "hi-42")) << ran;
  EXPECT_FALSE(ran.starts_with("error")) << ran;
  const std::string here = call(*tools, "run_command", R"({"command":"pwd -P","device":")" + local() + R"("})");
  EXPECT_TRUE(contains(here, folder_.string())) << here;

  const std::string started = call(*tools, "run_command", R"({"command":"echo up; sleep 60","background":true})");
  const auto at = started.find("cmd-");
  ASSERT_NE(at, std::string::npos) << started;
  const std::string id = started.substr(at, 16);
  std::string output;
  ASSERT_TRUE(tavik::testing::eventually([&] {
    output = call(*tools, "command_output", R"({"id":")" + id + "@" + local() + R"("})");
    return contains(output, "up");
  })) << output;
  EXPECT_TRUE(contains(reply_member(call(*tools, "list_commands", "{}"), "commands"), id));
  // While it runs it is one of the chat's background tasks.
  auto& sessions = *engine_.services().sessions;
  EXPECT_EQ(sessions.shown_commands_on("c-full", std::nullopt), 1u);
  auto& commands = *engine_.services().commands;
  EXPECT_TRUE(commands.following("c-full", std::nullopt));
  const std::string stopped = call(*tools, "stop_command", R"({"id":")" + id + R"("})");
  EXPECT_TRUE(contains(stopped, "stopped")) << stopped;
  EXPECT_TRUE(tavik::testing::eventually([&] { return sessions.shown_commands_on("c-full", std::nullopt) == 0; }));
  // With nothing left to show the chat's follow ends.
  EXPECT_TRUE(tavik::testing::eventually([&] { return !commands.following("c-full", std::nullopt); }));

  // Another chat's agent does not reach this chat's command.
  create_chat("c-other", "full-access");
  auto other = tools_of("c-other");
  EXPECT_EQ(call(*other, "command_output", R"({"id":")" + id + R"("})"),
            "error: No command " + id + " on this device (it may have ended over an hour ago, or Vessik restarted there)");
  EXPECT_FALSE(contains(reply_member(call(*other, "list_commands", "{}"), "commands"), id));

  const std::string no_command =
      "error: No command cmd-1 on this device (it may have ended over an hour ago, or Vessik restarted there)";
  EXPECT_EQ(call(*tools, "command_output", R"({"id":"cmd-1@)" + local() + R"("})"), no_command);
  EXPECT_EQ(call(*tools, "stop_command", R"({"id":"cmd-1@"})"), no_command);
  const std::string listed = call(*tools, "list_commands", "{}");
  EXPECT_TRUE(reply_member(listed, "device").starts_with(R"({"id":")" + local() + R"(","name":)")) << listed;
  EXPECT_TRUE(reply_member(listed, "device").ends_with(R"(,"local":true})")) << listed;
  // A handle naming a device the engine does not know is the resolver's to refuse.
  EXPECT_TRUE(call(*tools, "stop_command", R"({"id":"cmd-1@elsewhere"})")
                  .starts_with(R"(error: no device matches "elsewhere"; known: )"));
}

TEST_F(AgentTools, CommandRefusalsComeWordForWord) {
  create_chat("c-sup", "supervised");
  auto tools = tools_of("c-sup");
  EXPECT_EQ(call(*tools, "run_command", R"({"command":"touch made"})"),
            "error: A command runs as the person, unconfined: only a chat with full access runs one. "
            "Ask the person to give this chat full access, or to run it themselves");
  EXPECT_FALSE(fs::exists(folder_ / "made"));
  EXPECT_EQ(call(*tools, "run_command", R"({"command":"   "})"), "error: command is empty");
  EXPECT_TRUE(call(*tools, "run_command", R"({"command":"ls","device":"nowhere"})")
                  .starts_with(R"(error: no device matches "nowhere"; known: )"));
  EXPECT_EQ(call(*tools, "stop_command", "{}"), "error: invalid arguments: missing field `id`");
}

// The mock's variables are set before the engine starts and kept until it
// has gone (see EnvFirst).
//
// The mock's turn runs a long tool.
class LongToolAgentTools : protected tavik::testing::EnvFirst, public AgentTools {
 protected:
  LongToolAgentTools() : EnvFirst({{"TAVIK_MOCK_LONG_TOOL", "1"}}) {}
};

// The mock's session stays between turns.
class PersistentAgentTools : protected tavik::testing::EnvFirst, public AgentTools {
 protected:
  PersistentAgentTools() : EnvFirst({{"TAVIK_MOCK_BACKGROUND", "1"}}) {}
};

TEST_F(LongToolAgentTools, AnImageIsShownInTheRunningTurnOfTheCallingChat) {
  create_chat("c-full", "full-access");
  auto tools = tools_of("c-full");
  tavik::testing::write_file(folder_ / "shots" / "run 1.png", kPng);
  // Without a running turn the engine refuses.
  EXPECT_EQ(call(*tools, "show_image", R"({"path":"shots/run 1.png"})"),
            "error: PublishImage: This chat has no running turn on this device; show_image only works from inside a "
            "turn.");

  start_run("c-full", /*in_turn=*/true);
  const std::string shown = call(*tools, "show_image", R"({"path":"shots/run 1.png"})");
  const std::string image = reply_member(shown, "image");
  EXPECT_TRUE(contains(image, R"("name":"run 1.png","mimeType":"image/png","bytes":)" +
                                  std::to_string(kPng.size())))
      << shown;
  EXPECT_EQ(reply_member(shown, "message"),
            R"("Shown to the reader above your reply. Don't mention or describe the image; reply with only what it )"
            R"(doesn't already show.")");

  // What the engine makes of a file that passes the tool's own checks.
  tavik::testing::write_file(folder_ / "notes.png", "plain text");
  tavik::testing::write_file(folder_ / "wide.png", png_head(5000));
  EXPECT_EQ(call(*tools, "show_image", R"({"path":"notes.png"})"),
            "error: PublishImage: bad params: not a PNG, JPEG, WebP, or GIF image");
  const std::string wide = call(*tools, "show_image", R"({"path":"wide.png"})");
  EXPECT_TRUE(wide.starts_with("error: PublishImage: bad params: a 5000x1 image")) << wide;

  // A visual reaches the engine, whose checker runs its script: a refusal
  // comes back to the agent in the checker's words, a visual that passes is
  // shown.
  tavik::testing::write_file(folder_ / "sky.hdr", "#?RADIANCE");
  EXPECT_EQ(call(*tools, "show_visual", R"({"script":"return 1","title":"  ","assets":{"sky.hdr":"sky.hdr"}})"),
            "error: PublishVisual: bad params: title is empty");
  EXPECT_EQ(call(*tools, "show_visual", R"({"script":"return 1","title":"Sky","assets":{"sky.hdr":"sky.hdr"}})"),
            "error: PublishVisual: bad params: visual script failed: the script returned a number; return a view "
            "function or a ui node");
  const std::string visual = call(
      *tools, "show_visual",
      R"({"script":"print('hi')\nreturn function() return ui.text 'Sky' end","title":"Sky","assets":{"sky.hdr":"sky.hdr"}})");
  EXPECT_TRUE(contains(reply_member(visual, "visual"), R"("title":"Sky","checkedInteractions":0,"printed":["hi"]})")) << visual;
  EXPECT_EQ(reply_member(visual, "message"),
            R"("Shown to the reader above your reply. Don't mention or describe the visual; reply with only what it )"
            R"(doesn't already say.")");
}

TEST_F(PersistentAgentTools, MarksOnBackgroundWorkAreTheEnginesToRefuse) {
  create_chat("c-full", "full-access");
  auto tools = tools_of("c-full", /*waits_on_background=*/true);
  EXPECT_EQ(call(*tools, "wait_on_background", R"({"task_ids":["mock-bg-dev"]})"),
            "error: AwaitBackground: This chat has no running agent here");
  std::string many = R"({"task_ids":[)";
  for (int i = 0; i < 21; ++i) many += (i ? ",\"t" : "\"t") + std::to_string(i) + "\"";
  many += "]}";
  EXPECT_EQ(call(*tools, "wait_on_background", many), "error: AwaitBackground: bad params: name 1 to 20 task ids");
  EXPECT_EQ(call(*tools, "wait_on_background", R"({"task_ids":[]})"),
            "error: AwaitBackground: bad params: name 1 to 20 task ids");

  // The mock agent's runtime is not woken when its background work ends, so
  // the engine refuses the mark while its turn runs.
  start_run("c-full");
  EXPECT_EQ(call(*tools, "wait_on_background", R"({"task_ids":["gone","mock-bg-dev"]})"),
            "error: AwaitBackground: This agent's runtime doesn't wake it when background work ends, so it can't "
            "wait on it after its turn. Wait for the work inside your turn (poll or read its output) before you "
            "finish.");
}

TEST_F(AgentTools, AnAgentOutsideAChatIsOfferedNeitherImagesNorWaits) {
  auto tools = tools_of(std::nullopt);
  EXPECT_FALSE(tools->has("show_image"));
  EXPECT_FALSE(tools->has("show_visual"));
  EXPECT_FALSE(tools->has("wait_on_background"));
  EXPECT_TRUE(tools->has("run_command"));
  EXPECT_TRUE(tools->has("list_commands"));
}

// ---------------------------------------------------------------------------
// The standard-stream server's road: the tool set dials a real engine
// process with the agents' token and the chat's grant.
// ---------------------------------------------------------------------------

class AgentToolsOverTheSocket : public tavik::testing::EngineProcessTest {};

struct SocketSeen {
  std::string created, refused_before_run, shown, command;
};

Task<std::string> person(std::uint16_t port, fs::path data, std::string method, std::string params) {
  auto connecting = rpc::connect_engine(port, data);
  auto client = co_await std::move(connecting);
  if (!client) co_return "error: " + client.error().display();
  auto calling = tavik::testing::rpc_call(*client, std::move(method), std::move(params));
  std::string reply = co_await std::move(calling);
  co_return reply;
}

Task<bool> show_over_socket(std::uint16_t port, fs::path data, fs::path folder, SocketSeen* seen) {
  auto asking = person(port, data, "LocalDevice", "{}");
  const std::string local = reply_member(co_await std::move(asking), "deviceId");
  const std::string create = R"({"op":"createChat","chatId":"eeee5555-sock","deviceId":)" + local + R"(,"cwd":")" +
                             folder.string() + R"(","config":{"harness":"mock","sandbox":"workspace-write"}})";
  auto creating = person(port, data, "Mutate", create);
  seen->created = co_await std::move(creating);

  // The chat's grant goes out when the tool set dials, on its first call.
  tavik::testing::ScopedEnv chat("TAVIK_CHAT_ID", "eeee5555-sock");
  auto tools = std::make_unique<Tools>(Tools::create(Tavik::connecting(port, data, Origin::from_env())));
  auto before = called(tools.get(), "show_image", R"({"path":"shot.png"})");
  seen->refused_before_run = co_await std::move(before);

  auto queueing = person(port, data, "QueueMessage", R"({"chatId":"eeee5555-sock","text":"start"})");
  co_await std::move(queueing);
  // The turn starts a little later; until then the engine refuses.
  for (int i = 0; i < 300; ++i) {
    auto showing = called(tools.get(), "show_image", R"({"path":"shot.png"})");
    seen->shown = co_await std::move(showing);
    if (!contains(seen->shown, "no running turn")) break;
    co_await tavik::testing::rpc_pause(100ms);
  }
  auto running = called(tools.get(), "run_command", R"({"command":"true"})");
  seen->command = co_await std::move(running);
  co_return true;
}

TEST_F(AgentToolsOverTheSocket, AnImageFromTheChatsFolderIsShown) {
  extra_env_["TAVIK_MOCK_BACKGROUND"] = "1";
  start();
  tavik::testing::TempDir folder;
  const fs::path real = fs::canonical(folder.path());
  tavik::testing::write_file(real / "shot.png", kPng);
  SocketSeen seen;
  auto rt = Runtime::create(2).value();
  const std::optional<bool> done = rt->block_on(async::within(show_over_socket(port_, tmp_.path(), real, &seen), 90s));
  ASSERT_TRUE(done) << engine_->output();
  EXPECT_EQ(seen.created, R"({"ok":true})");
  EXPECT_EQ(seen.refused_before_run,
            "error: PublishImage: This chat has no running turn on this device; show_image only works from inside a "
            "turn.");
  EXPECT_TRUE(contains(reply_member(seen.shown, "image"), R"("name":"shot.png","mimeType":"image/png")")) << seen.shown;
  EXPECT_FALSE(seen.command.starts_with("error")) << seen.command;
}

}  // namespace
}  // namespace tavik::engine
