// Every agents' tool that `tavik-engine mcp` offers a chat (all but
// wait_on_background, which only a run the engine wakes for its background
// work is offered) called with good arguments by the official SDK clients,
// the server speaking for a chat of a real headless engine with the mock
// agent: each call is accepted, its result reaches the
// client whole, and where the engine refuses the work (device commands, a
// question nobody asked, an image shown outside a turn) the refusal is the tool's result, not a protocol
// error.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/agent_side.hpp"
#include "engine/engine_process.hpp"
#include "support/eventually.hpp"
#include "json/json.hpp"
#include "support/process.hpp"
#include "support/scoped_env.hpp"

namespace tavik::engine {
namespace {

namespace fs = std::filesystem;
using testing::person_call;
using tavik::testing::contains;

constexpr std::string_view kCaller = "aaaa1111-caller";
constexpr std::string_view kWorker = "bbbb2222-worker";

// The smallest PNG: one transparent pixel.
constexpr unsigned char kPixel[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
    0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00,
    0x0d, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0x00, 0x01, 0x00, 0x00, 0x05, 0x00, 0x01, 0x0d, 0x0a, 0x2d,
    0xb4, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

class McpSdkTools : public testing::EngineProcessTest {
 protected:
  std::string person(std::string method, std::string params) {
    return testing::agent_side_runtime().block_on(person_call(port_, tmp_.path(), std::move(method), std::move(params)));
  }

  // The person's project and two chats of the mock agent in full access:
  // the one the agent speaks for and a worker it talks to.
  void make_chats() {
    const std::string local = person("LocalDevice", "{}");
    const auto device = json::parse(local);
    ASSERT_TRUE(device) << local;
    const std::string device_id((*device)->find("deviceId")->as_string());
    fs::create_directories(work());
    fs::create_directories(project());
    EXPECT_EQ(person("Mutate", R"({"op":"createSpace","spaceId":"s-proj","deviceId":")" + device_id +
                                   R"(","path":")" + project().string() + R"(","name":"Proj"})"),
              R"({"ok":true})");
    for (auto [id, title] : {std::pair{kCaller, "Planner"}, std::pair{kWorker, "Worker"}}) {
      EXPECT_EQ(person("Mutate", R"({"op":"createChat","chatId":")" + std::string(id) + R"(","deviceId":")" +
                                     device_id + R"(","cwd":")" + work().string() +
                                     R"(","config":{"harness":"mock","sandbox":"workspace-write","access":"full-access"}})"),
                R"({"ok":true})");
      EXPECT_EQ(person("Mutate", R"({"op":"renameChat","chatId":")" + std::string(id) + R"(","title":")" + title +
                                     R"("})"),
                R"({"ok":true})");
    }
    std::ofstream(work() / "shot.png", std::ios::binary)
        .write(reinterpret_cast<const char*>(kPixel), sizeof kPixel);
  }

  // What the SDK client saw of each call, in order.
  json::Value sdk_calls(const std::string& sdk, const std::string& calls) {
    tavik::testing::ScopedEnv chat("TAVIK_CHAT_ID", std::string(kCaller).c_str());
    tavik::testing::ScopedEnv file("TAVIK_IPC_TOKEN_FILE", nullptr);
    const auto script = tavik::testing::source_dir() / "tests/mcp/sdk_stdio_client.mjs";
    auto r = tavik::testing::run_process(
        {"/usr/bin/timeout", "600", "node", script.string(), "--sdk", sdk, "--engine",
         tavik::testing::engine_binary(), "--calls", calls},
        {{"TAVIK_DATA_DIR", tmp_.path().string()}, {"TAVIK_IPC_PORT", std::to_string(port_)}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    auto summary = json::parse(r.out);
    if (!summary || !(*summary)->find("calls")) {
      ADD_FAILURE() << "no calls in: " << r.out << r.err;
      return *json::parse("[]");
    }
    return json::Value::copy_of(*(*summary)->find("calls"));
  }

  fs::path work() const { return tmp_.path() / "work"; }
  fs::path project() const { return tmp_.path() / "project"; }
};

struct GoodCall {
  std::string name;
  std::string arguments;
  // Empty: the call succeeds. Otherwise a text of the refusal the engine
  // gives the tool for work it does not do here.
  std::string refusal;
};

TEST_F(McpSdkTools, EveryToolTakesGoodArgumentsFromBothClients) {
  if (!std::getenv("TAVIK_PEERS_MODULES")) GTEST_SKIP() << "TAVIK_PEERS_MODULES is not set";
  // New chats take the device's installed harness: the engine finds Codex
  // where CODEX_EXECUTABLE says.
  if (!std::getenv("CODEX_EXECUTABLE")) GTEST_SKIP() << "CODEX_EXECUTABLE is not set";
  start({"headless"});
  make_chats();

  const std::vector<GoodCall> calls = {
      {"whoami", "{}", ""},
      {"list_devices", "{}", ""},
      {"device_stats", "{}", ""},
      {"list_projects", "{}", ""},
      {"list_harnesses", "{}", ""},
      {"list_models", R"({"harness":"codex"})", ""},
      {"list_chats", R"({"limit":10,"include_archived":true})", ""},
      {"get_chat", R"({"chat":"Worker"})", ""},
      {"send_message", R"({"chat":"Worker","text":"Say something","wait":true,"timeout_secs":90})", ""},
      {"read_chat", R"({"chat":"Worker","include_tools":false})", ""},
      {"wait_for_turn", R"({"chat":"Worker","timeout_secs":30})", ""},
      {"interrupt_chat", R"({"chat":"Worker"})", ""},
      {"respond_to_input", R"({"chat":"Worker","answers":[]})", "has no pending question"},
      {"archive_chat", R"({"chat":"Worker","archived":false})", ""},
      {"create_chat", R"({"title":"Helper","kind":"side","parent":"Worker"})", ""},
      {"create_chats", R"({"requests":[{"title":"A","parent":"Worker"},{"title":"B","kind":"side","parent":"Worker"}]})", ""},
      {"send_messages", R"({"requests":[{"chat":"Worker","text":"Again"}]})", ""},
      {"run_command", R"({"command":"echo hi","timeout_secs":5})", ""},
      {"command_output", R"({"id":"c-1"})", "No command c-1 on this device"},
      {"stop_command", R"({"id":"c-1"})", "No command c-1 on this device"},
      {"list_commands", "{}", ""},
      // Shown images and visuals belong to a running turn of the chat, and
      // this one has none: the engine says so once the file was read.
      {"show_image", R"({"path":"shot.png"})", "show_image only works from inside a turn"},
      {"show_visual", R"({"title":"Hello","script":"return ui.text \"hi\""})",
       "show_visual only works from inside a turn"},
  };
  std::string list = "[";
  for (const GoodCall& c : calls) {
    if (list.size() > 1) list += ',';
    list += R"({"name":")" + c.name + R"(","arguments":)" + c.arguments + "}";
  }
  list += "]";

  for (const std::string sdk : {"v1", "v2"}) {
    SCOPED_TRACE(sdk);
    const json::Value got = sdk_calls(sdk, list);
    ASSERT_EQ(got->items().size(), calls.size()) << json::to_text(*got);
    for (std::size_t i = 0; i < calls.size(); ++i) {
      const json::Node& seen = got->items()[i];
      const std::string text = json::to_text(seen);
      const json::Node* result = seen.find("result");
      ASSERT_NE(result, nullptr) << calls[i].name << ": " << text;
      const json::Node* is_error = result->find("isError");
      const bool failed = is_error && is_error->is_bool() && is_error->as_bool();
      EXPECT_FALSE(contains(text, "invalid arguments")) << text;
      if (calls[i].refusal.empty()) {
        EXPECT_FALSE(failed) << calls[i].name << ": " << text;
        EXPECT_NE(result->find("structuredContent"), nullptr) << calls[i].name << ": " << text;
      } else {
        EXPECT_TRUE(failed) << calls[i].name << ": " << text;
        EXPECT_TRUE(contains(text, calls[i].refusal)) << calls[i].name << ": " << text;
      }
    }
  }
}

// The command tools run real commands from both clients: a run's output, a
// background command of the chat read and stopped by its handle.
TEST_F(McpSdkTools, CommandToolsRunReadAndStopFromBothClients) {
  if (!std::getenv("TAVIK_PEERS_MODULES")) GTEST_SKIP() << "TAVIK_PEERS_MODULES is not set";
  if (!std::getenv("CODEX_EXECUTABLE")) GTEST_SKIP() << "CODEX_EXECUTABLE is not set";
  start({"headless"});
  make_chats();
  for (const std::string sdk : {"v1", "v2"}) {
    SCOPED_TRACE(sdk);
    const std::string started = person("RunCommand", R"({"command":"echo up-)" + sdk + R"(; sleep 60","chatId":")" +
                                                         std::string(kCaller) + R"(","background":true})");
    const auto parsed = json::parse(started);
    ASSERT_TRUE(parsed && (*parsed)->find("id")) << started;
    const std::string id((*parsed)->find("id")->as_string());
    // Its output is there before the client asks (a tail moves no reading place).
    ASSERT_TRUE(tavik::testing::eventually([&] {
      return contains(person("ReadCommandOutput", R"({"id":")" + id + R"(","tail":true})"), "up-" + sdk);
    }));
    const std::string calls = R"j([{"name":"run_command","arguments":{"command":"echo ran-$((40+2))","timeout_secs":30}},)j"
                              R"({"name":"command_output","arguments":{"id":")" + id + R"("}},)"
                              R"({"name":"stop_command","arguments":{"id":")" + id + R"("}}])";
    const json::Value got = sdk_calls(sdk, calls);
    ASSERT_EQ(got->items().size(), 3u) << json::to_text(*got);
    const std::string ran = json::to_text(got->items()[0]);
    const std::string output = json::to_text(got->items()[1]);
    const std::string stopped = json::to_text(got->items()[2]);
    EXPECT_TRUE(contains(ran, "ran-42")) << ran;
    EXPECT_TRUE(contains(output, "up-" + sdk)) << output;
    EXPECT_TRUE(contains(stopped, "stopped")) << stopped;
    for (const std::string& text : {ran, output, stopped}) EXPECT_FALSE(contains(text, "isError\":true")) << text;
  }
}

}  // namespace
}  // namespace tavik::engine
