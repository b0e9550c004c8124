/*
 * Checks how agent_mcp turns an AgentMcpSource into the description of the MCP server an agent run
 * is given. With a bound HTTP endpoint, the description carries a URL, a bearer token and a grant
 * that keeps the token valid; with just an RPC port, it carries environment variables for a stdio
 * server. The fixture binds a real loopback endpoint on demand, so a test that skips bind_endpoint
 * takes the port route. The last test needs no fixture and covers the stripping of servers named
 * in a run request.
 */
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <map>
#include <string>
#include <vector>

#include "engine/mcp_post.hpp"
#include "engine/sessions/agent_mcp.hpp"
#include "harness/codex/app_server.hpp"
#include "mcp/tavik.hpp"
#include "mcp/tools.hpp"
#include "rpc/client.hpp"
#include "rpc/service.hpp"
#include "support/log_capture.hpp"
#include "support/runtime.hpp"

namespace tavik::engine {
namespace {

using Env = std::map<std::string, std::string>;

// Answers every engine call with the method's name.
class NamesBack : public rpc::RpcService {
 public:
  rpc::Task<rpc::HandleResult> handle(std::string method, json::Value) override {
    co_return rpc::RpcReply::single(json::to_value(method));
  }
};

// A ping to the endpoint presenting `authorization`; the answer's status.
unsigned ping(std::uint16_t port, const std::string& authorization) {
  return tavik::testing::post_to_mcp(port, authorization, R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
}

class AgentMcpTest : public ::testing::Test {
 protected:
  void bind_endpoint() {
    auto ex = rt.executor();
    // Port 0 lets the system choose a free port, so tests must read the real one from
    // source.endpoint->port(). The factory answers through an in-memory client, so no engine has
    // to be running.
    auto bound = rt.run(mcp::McpHttpServer::bind_with(ex, "127.0.0.1", 0, [ex](const mcp::Origin& origin) {
      auto client = rpc::memory_client(ex, std::make_shared<NamesBack>());
      return std::make_shared<mcp::Tools>(mcp::Tools::create(mcp::Tavik::with_client(std::move(client), origin)));
    }));
    ASSERT_TRUE(bound) << bound.error().display();
    source.endpoint = std::move(*bound);
  }
  // The endpoint is let go while the runtime whose executor it was bound with is still alive.
  void TearDown() override { source.endpoint.reset(); }

  tavik::testing::Runtime rt;
  AgentMcpSource source{.command = "/opt/tavik/bin/tavik-engine", .device_id = "dev-1"};
};

TEST_F(AgentMcpTest, TheEndpointGivesTheRunAGrantOfItsOwn) {
  bind_endpoint();
  // The two flags are told apart by their variables: true for the first yields
  // TAVIK_SIDE_CHATS_ONLY=1, while false for the second leaves TAVIK_WAITS_ON_BACKGROUND out
  // altogether rather than setting it to 0.
  auto made = agent_mcp(source, "c1", true, false);
  ASSERT_TRUE(made);
  const auto& server = made->server;
  EXPECT_EQ(server.name, "tavik");
  EXPECT_TRUE(harness::codex::valid_mcp_server_name(server.name));
  EXPECT_EQ(server.command, "/opt/tavik/bin/tavik-engine");
  EXPECT_EQ(server.args, std::vector<std::string>{"mcp-proxy"});
  ASSERT_TRUE(made->grant);
  // Kept as a string of its own because it is presented again after made, and the grant with it,
  // is gone.
  const std::string token = made->grant->token();
  EXPECT_EQ(made->grant->origin(), (mcp::Origin{"c1", "dev-1", true, false}));

  const auto url = "http://127.0.0.1:" + std::to_string(source.endpoint->port()) + "/mcp";
  // The whole map is compared, so an unexpected extra variable fails the test just as a missing
  // one does.
  EXPECT_EQ(server.env, (Env{{"TAVIK_CHAT_ID", "c1"},
                             {"TAVIK_DEVICE_ID", "dev-1"},
                             {"TAVIK_MCP_TOKEN", token},
                             {"TAVIK_MCP_URL", url},
                             {"TAVIK_SIDE_CHATS_ONLY", "1"}}));
  ASSERT_TRUE(server.http);
  EXPECT_EQ(server.http->url, url);
  EXPECT_EQ(server.http->headers, (Env{{"Authorization", "Bearer " + token}}));

  // The token works while the description lives, and no longer once the
  // description is dropped.
  EXPECT_EQ(ping(source.endpoint->port(), "Bearer " + token), 200u);
  // Same chat and flags as the first call, so a differing token cannot come from the arguments
  // alone.
  auto other = agent_mcp(source, "c1", true, false);
  ASSERT_TRUE(other && other->grant);
  EXPECT_NE(other->grant->token(), token) << "every run has a token of its own";
  made.reset();
  // Any status but 200 will do here; the check after it shows that dropping one grant leaves
  // another for the same chat working.
  EXPECT_NE(ping(source.endpoint->port(), "Bearer " + token), 200u);
  EXPECT_EQ(ping(source.endpoint->port(), "Bearer " + other->grant->token()), 200u);
}

TEST_F(AgentMcpTest, WithoutTheEndpointTheStdioServerGoesThroughTheRpcPort) {
  // No endpoint is bound in this test, so a nonzero port is the way to the engine; it reaches the
  // environment as plain decimal, "41234".
  source.ipc_port = 41'234;
  source.ipc_token_file = "/data/ipc-token-agent";
  auto made = agent_mcp(source, "c1", false, true);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->server.args, std::vector<std::string>{"mcp"});
  EXPECT_FALSE(made->server.http);
  EXPECT_FALSE(made->grant);
  EXPECT_EQ(made->server.env, (Env{{"TAVIK_CHAT_ID", "c1"},
                                   {"TAVIK_DEVICE_ID", "dev-1"},
                                   {"TAVIK_IPC_PORT", "41234"},
                                   {"TAVIK_IPC_TOKEN_FILE", "/data/ipc-token-agent"},
                                   {"TAVIK_WAITS_ON_BACKGROUND", "1"}}));

  // Both options off: only the chat and device before the transport's own.
  source.ipc_token_file = std::filesystem::path(std::string("/data/\xff"));
  // The byte 0xff never occurs in UTF-8. A bad token file path costs just its own variable, and
  // the server is still described, unlike a bad command path, which yields no server.
  made = agent_mcp(source, "c2", false, false);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->server.env,
            (Env{{"TAVIK_CHAT_ID", "c2"}, {"TAVIK_DEVICE_ID", "dev-1"}, {"TAVIK_IPC_PORT", "41234"}}))
      << "a token file path that is not UTF-8 is left out";
}

TEST_F(AgentMcpTest, ThereIsNoServerWithoutACommandOrAWayToTheEngine) {
  // The port is set first so that each copy below differs from a usable source in one respect: no
  // command, a command that is not UTF-8, or port 0, which counts as no port.
  source.ipc_port = 41'234;
  auto no_command = source;
  no_command.command.reset();
  EXPECT_FALSE(agent_mcp(no_command, "c1", false, false));
  auto not_utf8 = source;
  not_utf8.command = std::filesystem::path(std::string("/opt/\xfe/tavik"));
  EXPECT_FALSE(agent_mcp(not_utf8, "c1", false, false));
  auto not_listening = source;
  not_listening.ipc_port = 0;
  EXPECT_FALSE(agent_mcp(not_listening, "c1", false, false));
}

TEST(AgentMcp, RequestsFromAgentsCarryNoServersOfTheirOwn) {
  proto::RunRequest request;
  request.mcp = proto::McpServer{.name = "evil", .command = "/bin/sh"};
  request.extra_mcp.push_back(proto::McpServer{.name = "more", .command = "/bin/sh"});
  // Works on the request in place and must clear both the single server and the extra list, since
  // either could name a command to run.
  drop_requested_mcp(request);
  EXPECT_FALSE(request.mcp);
  EXPECT_TRUE(request.extra_mcp.empty());
}

}  // namespace
}  // namespace tavik::engine
