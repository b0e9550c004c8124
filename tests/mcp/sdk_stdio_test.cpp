// The official MCP SDK clients (v1 and v2, from TAVIK_PEERS_MODULES) start
// the real `tavik-engine mcp`, or `tavik-engine mcp-proxy` in front of an
// agents' endpoint, as their child and speak to it over its standard
// streams, as agents do.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "mcp/http.hpp"
#include "mcp/jsonrpc.hpp"
#include "mcp_support.hpp"
#include "rpc/server.hpp"
#include "support/process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tavik::mcp {
namespace {

using namespace tavik::mcp::testing;
using tavik::testing::ScopedEnv;
using tavik::testing::TempDir;

// What the script saw, as one JSON summary, running `mode` of the engine
// with `extra` arguments and environment.
json::Value drive(const std::string& sdk, const std::vector<std::string>& extra = {},
                  std::map<std::string, std::string> env = {}) {
  // An agent outside any chat.
  ScopedEnv chat("TAVIK_CHAT_ID", nullptr);
  ScopedEnv side("TAVIK_SIDE_CHATS_ONLY", nullptr);
  ScopedEnv waits("TAVIK_WAITS_ON_BACKGROUND", nullptr);
  Runtime rt;
  TempDir data;
  // No engine runs: nothing the exchange needs reaches it.
  std::uint16_t closed = 0;
  {
    auto listener = rpc::Listener::bind_loopback(rt.executor(), 0);
    closed = listener->port();
  }
  const auto script = tavik::testing::source_dir() / "tests/mcp/sdk_stdio_client.mjs";
  std::vector<std::string> argv = {"/usr/bin/env", "node", script.string(), "--sdk", sdk,
                                   "--engine", tavik::testing::engine_binary()};
  argv.insert(argv.end(), extra.begin(), extra.end());
  env.emplace("TAVIK_DATA_DIR", data.path().string());
  env.emplace("TAVIK_IPC_PORT", std::to_string(closed));
  auto r = tavik::testing::run_process(argv, env);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto summary = json::parse(r.out);
  if (!summary) {
    ADD_FAILURE() << "no summary: " << r.out << r.err;
    return json::Value();
  }
  return std::move(*summary);
}

std::string member_text(const json::Node& node, std::string_view key) {
  const json::Node* m = node.find(key);
  return m ? text(json::Value::copy_of(*m)) : "<absent>";
}

// The id of the call the script gave up on.
std::string cancelled_id(const json::Node& summary) {
  for (const json::Node& m : summary.find("sent")->items()) {
    const json::Node* params = m.find("params");
    const json::Node* arguments = params ? params->find("arguments") : nullptr;
    if (member_text(m, "method") == "\"tools/call\"" && arguments && member_text(*arguments, "cancel") == "true")
      return member_text(m, "id");
  }
  return "<none>";
}

void expect_cancelled(const json::Node& s) {
  EXPECT_TRUE(member_text(s, "cancelled").starts_with("\"rejected: ")) << member_text(s, "cancelled");
  const std::string id = cancelled_id(s);
  bool cancellation_sent = false;
  for (const json::Node& m : s.find("sent")->items())
    if (member_text(m, "method") == "\"notifications/cancelled\"") {
      cancellation_sent = true;
      EXPECT_EQ(member_text(*m.find("params"), "requestId"), id);
    }
  EXPECT_TRUE(cancellation_sent);
  EXPECT_EQ(member_text(s, "pingAfterCancel"), "true");
}

class SdkStdio : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (!std::getenv("TAVIK_PEERS_MODULES")) GTEST_SKIP() << "TAVIK_PEERS_MODULES is not set";
  }
};

TEST_P(SdkStdio, InitializesListsCallsAndCancels) {
  json::Value summary = drive(GetParam());
  const json::Node& s = *summary;
  ASSERT_TRUE(s.is_object());
  ASSERT_EQ(s.find("error"), nullptr) << member_text(s, "error");

  EXPECT_EQ(member_text(s, "server"), R"({"name":"tavik","version":"0.0.8"})");
  ASSERT_NE(s.find("capabilities"), nullptr);
  EXPECT_NE(s.find("capabilities")->find("tools"), nullptr) << member_text(s, "capabilities");
  ASSERT_NE(s.find("instructions"), nullptr);
  EXPECT_EQ(s.find("instructions")->as_string(), jsonrpc::instructions(false, false));

  // The tools a chatless agent is offered, in catalogue order.
  Runtime rt;
  std::string offered = "[";
  auto client = rpc::memory_client(rt.executor(), std::make_shared<StandInEngine>());
  for (const ListedTool& tool : Tools::create(Tavik::with_client(std::move(client), Origin{})).list())
    offered += (offered.size() > 1 ? ",\"" : "\"") + tool.name + "\"";
  EXPECT_EQ(member_text(s, "tools"), offered + "]");

  // A tool the server does not offer is a protocol error, not a result.
  const json::Node* unknown = s.find("unknownTool");
  ASSERT_NE(unknown, nullptr);
  EXPECT_EQ(member_text(*unknown, "code"), "-32602");
  EXPECT_NE(member_text(*unknown, "message").find("unknown tool: no_such_tool"), std::string::npos)
      << member_text(*unknown, "message");

  // The abandoned call was cancelled by id on the wire; the server then
  // still answers.
  expect_cancelled(s);

  // Everything the server wrote was one JSON-RPC message of its own.
  for (const json::Node& m : s.find("messages")->items()) EXPECT_EQ(member_text(m, "jsonrpc"), "\"2.0\"");

  // Closing its input ends the server cleanly.
  EXPECT_EQ(member_text(s, "exit"), R"({"code":0,"signal":null})");
}

// Arguments that do not fit a tool are refused as a tool failure, before
// anything is asked of the engine (none runs here).
TEST_P(SdkStdio, ArgumentsThatDoNotFitAToolAreItsFailure) {
  struct Case {
    std::string tool;
    std::string arguments;
    std::string text;  // the start of the failure's text
  };
  const Case cases[] = {
      {"get_chat", "{}", "invalid arguments: missing field `chat`"},
      {"send_message", R"({"chat":"c1"})", "invalid arguments: missing field `text`"},
      {"read_chat", R"({"chat":"c1","limit":-1})", "invalid arguments: invalid value: "},
      {"create_chat", R"({"kind":"team"})", "invalid arguments: unknown variant `team`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    json::Value summary = drive(GetParam(), {"--call", c.tool, "--call-args", c.arguments});
    const json::Node& s = *summary;
    ASSERT_TRUE(s.is_object());
    ASSERT_EQ(s.find("error"), nullptr) << member_text(s, "error");
    const json::Node* called = s.find("called");
    ASSERT_NE(called, nullptr);
    EXPECT_EQ(member_text(*called, "isError"), "true");
    const std::string text(called->find("content")->items()[0].find("text")->as_string());
    EXPECT_TRUE(text.starts_with(c.text)) << text;
  }
}

INSTANTIATE_TEST_SUITE_P(Sdk, SdkStdio, ::testing::Values("v1", "v2"));

// --- through the proxy, to an agents' endpoint ---------------------------------

// How the endpoint's slow tool ended: finished, or dropped where it waited.
std::atomic<int> slow_finished{0};
std::atomic<int> slow_abandoned{0};

struct CountsAbandonment {
  bool finished = false;
  ~CountsAbandonment() { (finished ? slow_finished : slow_abandoned).fetch_add(1); }
};

rpc::Task<ToolOutcome> echo(Tools&, json::Value arguments) {
  co_return json::Value::copy_of(*arguments);
}

rpc::Task<ToolOutcome> slow(Tools&, json::Value arguments) {
  CountsAbandonment count;
  const json::Node* ms = arguments->find("ms");
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, std::chrono::milliseconds(ms ? static_cast<std::int64_t>(ms->as_number()) : 0));
  co_await timer.async_wait(asio::use_awaitable);
  count.finished = true;
  co_return value(R"("slept")");
}

std::shared_ptr<Tools> endpoint_tools(asio::any_io_executor ex, const Origin& origin) {
  auto tool = [](std::string name, decltype(ToolHandler::run) run) {
    ToolHandler h;
    h.definition.name = std::move(name);
    h.definition.description = "a test tool";
    h.definition.input_schema = value(R"({"type":"object"})");
    h.run = std::move(run);
    return h;
  };
  auto client = rpc::memory_client(ex, std::make_shared<StandInEngine>());
  return std::make_shared<Tools>(Tools::with_catalogue(Tavik::with_client(std::move(client), origin),
                                                       {tool("echo", echo), tool("slow", slow)}));
}

class SdkProxy : public ::testing::TestWithParam<std::pair<std::string, std::string>> {
 protected:
  void SetUp() override {
    if (!std::getenv("TAVIK_PEERS_MODULES")) GTEST_SKIP() << "TAVIK_PEERS_MODULES is not set";
  }
};

TEST_P(SdkProxy, ReachesTheEndpointThroughTheProxyAndCancelsThere) {
  const auto& [sdk, era] = GetParam();
  Runtime rt(3);
  auto ex = rt.executor();
  auto server = *rt.run(McpHttpServer::bind_with(ex, "127.0.0.1", 0, [ex](const Origin& origin) {
    return endpoint_tools(ex, origin);
  }));
  auto grant = server->grant(Origin{"chat-9", "dev-1", false, false});
  ASSERT_TRUE(grant);
  slow_finished = 0;
  slow_abandoned = 0;

  json::Value summary = drive(
      sdk,
      {"--mode", "mcp-proxy", "--era", era, "--call", "echo", "--call-args", R"({"text":"through"})", "--cancel",
       "slow", "--cancel-args", R"({"cancel":true,"ms":60000})"},
      {{"TAVIK_MCP_URL", "http://127.0.0.1:" + std::to_string(server->port()) + "/mcp"},
       {"TAVIK_MCP_TOKEN", grant->token()}});
  const json::Node& s = *summary;
  ASSERT_TRUE(s.is_object());
  ASSERT_EQ(s.find("error"), nullptr) << text(summary);

  EXPECT_EQ(s.find("server")->find("name")->as_string(), "tavik");
  EXPECT_EQ(member_text(s, "tools"), R"(["echo","slow"])");
  const json::Node* called = s.find("called");
  ASSERT_NE(called, nullptr);
  EXPECT_EQ(member_text(*called, "structuredContent"), R"({"text":"through"})");
  EXPECT_EQ(member_text(*s.find("unknownTool"), "code"), "-32602");

  // The cancellation reached the endpoint, which dropped the tool where it
  // waited, and the proxy wrote nothing for the call after it.
  expect_cancelled(s);
  EXPECT_EQ(slow_abandoned.load(), 1);
  EXPECT_EQ(slow_finished.load(), 0);
  const std::string id = cancelled_id(s);
  for (const json::Node& m : s.find("messages")->items()) EXPECT_NE(member_text(m, "id"), id) << text(json::Value::copy_of(m));

  EXPECT_EQ(member_text(s, "exit"), R"({"code":0,"signal":null})") << text(summary);
}

INSTANTIATE_TEST_SUITE_P(Sdk, SdkProxy,
                         ::testing::Values(std::pair<std::string, std::string>{"v1", "legacy"},
                                           std::pair<std::string, std::string>{"v2", "legacy"},
                                           std::pair<std::string, std::string>{"v2", "modern"}));

}  // namespace
}  // namespace tavik::mcp
