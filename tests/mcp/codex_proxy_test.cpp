// The real Codex agent (CODEX_EXECUTABLE), run as the engine runs it, starts
// the real `tavik-engine mcp-proxy` as its MCP server; the proxy carries
// the agent's discovery, listing and tool call to an agents' endpoint on a
// loopback port, and the tool's answer comes back into the turn. Codex
// speaks the modern protocol generation first, so this also shows the
// proxy mirroring its headers.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "harness/codex/live_codex.hpp"
#include "mcp/http.hpp"
#include "mcp_support.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"

namespace tavik::mcp {
namespace {

using namespace tavik::mcp::testing;

// What the endpoint's one tool was called with, across threads.
struct Calls {
  std::mutex mutex;
  std::vector<std::string> arguments;
  std::vector<std::optional<std::string>> chats;
};
Calls& calls() {
  static Calls c;
  return c;
}

rpc::Task<ToolOutcome> echo(Tools& tools, json::Value arguments) {
  {
    std::lock_guard lock(calls().mutex);
    calls().arguments.push_back(text(arguments));
    calls().chats.push_back(tools.origin().chat_id);
  }
  const json::Node* said = arguments->find("text");
  std::string reply =
      R"({"echoed":")" + std::string(said && said->is_string() ? said->as_string() : "") + R"("})";
  co_return value(reply);
}

std::shared_ptr<Tools> echo_tools(asio::any_io_executor ex, const Origin& origin) {
  ToolHandler handler;
  handler.definition.name = "echo";
  handler.definition.description = "Says back the text it is given.";
  handler.definition.input_schema =
      value(R"({"type":"object","properties":{"text":{"type":"string"}},"required":["text"]})");
  handler.run = echo;
  auto client = rpc::memory_client(ex, std::make_shared<StandInEngine>());
  return std::make_shared<Tools>(
      Tools::with_catalogue(Tavik::with_client(std::move(client), origin), {handler}));
}

class CodexThroughProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = codex_.prepare(); !why.empty()) GTEST_SKIP() << why;
  }

  // One turn asking for the endpoint's tool, its MCP server started as
  // `start` says (from the proxy's own entry), ending completed; what the
  // agent wrote.
  std::string echo_turn(const std::function<void(proto::McpServer&)>& start) {
    auto ex = codex_.runtime().executor();
    auto server = *codex_.runtime().run(McpHttpServer::bind_with(
        ex, "127.0.0.1", 0, [ex](const Origin& origin) { return echo_tools(ex, origin); }));
    auto grant = server->grant(Origin{"chat-7", "dev-1", false, false});
    EXPECT_TRUE(grant);
    if (!grant) return {};
    auto request = codex_.request(R"(call it [[mcp: echo {"text":"late"}]])", server->port(), grant->token());
    start(*request.mcp);
    const auto turn = codex_.turn(std::move(request));
    EXPECT_TRUE(turn.done) << turn.text;
    if (turn.done) {
      EXPECT_EQ(turn.done->status, proto::DoneStatus::Completed) << turn.done->error.value_or("");
    }
    return turn.text;
  }

  // Set before the agent's threads start and until they have ended: the
  // harness reads its environment whenever it starts a child.
  tavik::testing::TempDir data_;
  tavik::testing::ScopedEnv data_dir_{"TAVIK_DATA_DIR", data_.path().string()};
  tavik::testing::LiveCodex codex_;
};

TEST_F(CodexThroughProxy, ATurnCallsTheEndpointsToolThroughTheProxy) {
  {
    std::lock_guard lock(calls().mutex);
    calls().arguments.clear();
    calls().chats.clear();
  }
  auto ex = codex_.runtime().executor();
  auto server = *codex_.runtime().run(McpHttpServer::bind_with(
      ex, "127.0.0.1", 0, [ex](const Origin& origin) { return echo_tools(ex, origin); }));
  auto grant = server->grant(Origin{"chat-7", "dev-1", false, false});
  ASSERT_TRUE(grant);

  // The stdio form of the server, as agents get it when they cannot speak
  // HTTP: the engine's own executable in its proxy mode.
  const auto turn = codex_.turn(
      codex_.request(R"(call it [[mcp: echo {"text":"through the proxy"}]])", server->port(), grant->token()));
  const std::string& answer = turn.text;

  {
    std::lock_guard lock(calls().mutex);
    ASSERT_EQ(calls().arguments.size(), 1u) << answer;
    EXPECT_EQ(calls().arguments[0], R"({"text":"through the proxy"})");
    // The tool acts for the chat of the grant the proxy presented.
    EXPECT_EQ(calls().chats[0], "chat-7");
  }
  // The tool's answer went back to the model as the call's output.
  EXPECT_NE(answer.find("Tool finished. Output:"), std::string::npos) << answer;
  EXPECT_NE(answer.find("through the proxy"), std::string::npos) << answer;
  ASSERT_TRUE(turn.done);
  EXPECT_EQ(turn.done->status, proto::DoneStatus::Completed) << turn.done->error.value_or("");
}

// Codex sends a turn's first model request a moment after the turn began,
// whether or not its MCP servers have started by then. The harness holds a
// thread's first turn until Codex announces the engine's own server, so a
// server slower to start than that moment still serves the first turn.
TEST_F(CodexThroughProxy, AServerSlowToStartStillServesTheFirstTurn) {
  {
    std::lock_guard lock(calls().mutex);
    calls().arguments.clear();
  }
  const std::string answer = echo_turn([](proto::McpServer& server) {
    server.args = {"-c", R"(sleep 2; exec "$0" mcp-proxy)", server.command};
    server.command = "/bin/sh";
  });
  {
    std::lock_guard lock(calls().mutex);
    EXPECT_EQ(calls().arguments, std::vector<std::string>{R"({"text":"late"})"}) << answer;
  }
  EXPECT_NE(answer.find("Tool finished. Output:"), std::string::npos) << answer;
}

// A server that cannot start is announced failed, and the turn goes ahead
// at once without its tools rather than waiting out the start-up limit.
TEST_F(CodexThroughProxy, AServerThatCannotStartLeavesTheTurnWithoutItsTools) {
  tavik::testing::LogCapture logs;
  const std::string answer = echo_turn([](proto::McpServer& server) {
    server.command = "/bin/false";
    server.args.clear();
  });
  EXPECT_NE(answer.find("mock provider: no offered tool is named echo"), std::string::npos) << answer;
  EXPECT_EQ(logs.with_message("MCP server did not start; the agent runs without its tools").size(), 1u);
  EXPECT_TRUE(logs.with_message("MCP server not announced started; the turn starts without waiting longer").empty());
}

}  // namespace
}  // namespace tavik::mcp
