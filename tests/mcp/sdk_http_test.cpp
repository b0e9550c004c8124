// The official MCP SDK clients (v1, and v2 in both protocol generations,
// from TAVIK_PEERS_MODULES) reach the agents' HTTP endpoint with a grant's
// bearer token, each as a real `node` process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "mcp/http.hpp"
#include "mcp/jsonrpc.hpp"
#include "mcp_support.hpp"
#include "support/eventually.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "test_tools.hpp"

namespace tavik::mcp {
namespace {

using namespace tavik::mcp::testing;

struct Client {
  std::string sdk;
  std::string era;
  friend void PrintTo(const Client& c, std::ostream* os) { *os << c.sdk << " " << c.era; }
};

std::string member_text(const json::Node& node, std::string_view key) {
  const json::Node* m = node.find(key);
  return m ? json::to_text(*m) : "<absent>";
}

class SdkHttp : public ::testing::TestWithParam<Client> {
 protected:
  void SetUp() override {
    if (!std::getenv("TAVIK_PEERS_MODULES")) GTEST_SKIP() << "TAVIK_PEERS_MODULES is not set";
    HttpLimits limits;
    limits.progress = std::chrono::milliseconds(300);
    limits.keep_alive = std::chrono::milliseconds(200);
    auto bound = rt.run(McpHttpServer::bind_with(rt.executor(), "127.0.0.1", 0, test_tools_factory(rt.executor(), log),
                                                 limits));
    ASSERT_TRUE(bound) << bound.error().display();
    server = std::move(*bound);
  }
  void TearDown() override { server.reset(); }

  // What the script saw, as one JSON summary.
  json::Value drive(const std::string& token) {
    const auto script = tavik::testing::source_dir() / "tests/mcp/sdk_http_client.mjs";
    const std::string url = "http://127.0.0.1:" + std::to_string(server->port()) + "/mcp";
    auto r = tavik::testing::run_process({"/usr/bin/timeout", "120", "node", script.string(), "--sdk", GetParam().sdk,
                                          "--era", GetParam().era, "--url", url, "--token", token});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    auto summary = json::parse(r.out);
    if (!summary) {
      ADD_FAILURE() << "no summary: " << r.out << r.err;
      return json::Value();
    }
    return std::move(*summary);
  }

  Runtime rt{4};
  std::shared_ptr<SleepLog> log = std::make_shared<SleepLog>();
  std::shared_ptr<McpHttpServer> server;
};

TEST_P(SdkHttp, ConnectsListsCallsCancelsAndStreams) {
  auto grant = server->grant(Origin{"c1", "d1", false, true});
  ASSERT_TRUE(grant);
  json::Value summary = drive(grant->token());
  const json::Node& s = *summary;
  ASSERT_TRUE(s.is_object());
  ASSERT_EQ(s.find("error"), nullptr) << member_text(s, "error") << "\n" << member_text(s, "messages");

  EXPECT_EQ(member_text(s, "server"), R"({"name":"tavik","version":"0.0.8"})");
  EXPECT_EQ(member_text(s, "capabilities"), R"({"tools":{"listChanged":false}})");
  ASSERT_NE(s.find("instructions"), nullptr);
  EXPECT_EQ(s.find("instructions")->as_string(), jsonrpc::instructions(true, false));
  // The legacy generation settles on the newest version both know; the
  // modern one on its own.
  EXPECT_EQ(member_text(s, "protocolVersion"), GetParam().era == "modern" ? R"("2026-07-28")" : R"("2025-11-25")");
  EXPECT_EQ(member_text(s, "tools"), R"(["echo","fail","sleep","chat_only"])");

  EXPECT_EQ(member_text(s, "echo"),
            R"({"content":[{"type":"text","text":"{\n  \"text\": \"hi\"\n}"}],"structuredContent":{"text":"hi"},"isError":false})");
  // An unknown tool is a JSON-RPC error for the SDK to report.
  const json::Node* unknown = s.find("unknownTool");
  ASSERT_NE(unknown, nullptr);
  EXPECT_EQ(member_text(*unknown, "code"), "-32602") << json::to_text(*unknown);
  EXPECT_NE(member_text(*unknown, "message").find("unknown tool: no_such_tool"), std::string::npos);

  // The cancelled call stopped on the server and was never answered: the
  // legacy clients say so by id, the modern one hangs up its stream.
  EXPECT_EQ(member_text(s, "cancelled"), R"("rejected")");
  EXPECT_TRUE(tavik::testing::eventually([&] { return log->abandoned == 1; }));
  bool cancellation_sent = false;
  for (const auto& m : s.find("sent")->items())
    if (member_text(m, "method") == R"("notifications/cancelled")") cancellation_sent = true;
  EXPECT_EQ(cancellation_sent, GetParam().era == "legacy");

  // The slow call heard progress on its stream before its reply.
  const json::Node* streamed = s.find("streamed");
  ASSERT_NE(streamed, nullptr);
  EXPECT_EQ(member_text(*streamed, "content"), R"([{"type":"text","text":"slept 1500 ms"}])");
  ASSERT_NE(streamed->find("progress"), nullptr);
  EXPECT_GE(streamed->find("progress")->size(), 1u) << json::to_text(*streamed);
  EXPECT_EQ(member_text(streamed->find("progress")->items()[0], "progress"), "1");
  EXPECT_EQ(log->finished, 1);
}

TEST(SdkHttpBurst, EveryOneOf150CallsAtOnceIsAnswered) {
  if (!std::getenv("TAVIK_PEERS_MODULES")) GTEST_SKIP() << "TAVIK_PEERS_MODULES is not set";
  // The engine's own limits: the SDK client opens a connection for each of
  // its calls at once, more than the lobby holds and than one grant may
  // have under way.
  Runtime rt{4};
  auto log = std::make_shared<SleepLog>();
  auto bound = rt.run(McpHttpServer::bind_with(rt.executor(), "127.0.0.1", 0, test_tools_factory(rt.executor(), log)));
  ASSERT_TRUE(bound) << bound.error().display();
  auto server = std::move(*bound);
  auto grant = server->grant(Origin{"c1", "d1", false, false});
  ASSERT_TRUE(grant);

  const auto script = tavik::testing::source_dir() / "tests/mcp/sdk_http_burst.mjs";
  const std::string url = "http://127.0.0.1:" + std::to_string(server->port()) + "/mcp";
  auto r = tavik::testing::run_process({"/usr/bin/timeout", "240", "node", script.string(), "--url", url, "--token",
                                        grant->token(), "--calls", "150"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto summary = json::parse(r.out);
  ASSERT_TRUE(summary && (*summary)->is_object()) << r.out << r.err;
  const json::Node& s = **summary;
  ASSERT_EQ(s.find("error"), nullptr) << member_text(s, "error");
  // Each call got its own result; a refusal, when there was one, said when
  // to come back, and the call then went through.
  EXPECT_EQ(member_text(s, "lost"), "[]");
  EXPECT_EQ(member_text(s, "wrong"), "[]");
  EXPECT_EQ(member_text(s, "unhinted"), "0");
  EXPECT_EQ(member_text(s, "answered"), "150") << "refused and sent again: " << member_text(s, "refused");
  server.reset();
}

INSTANTIATE_TEST_SUITE_P(Clients, SdkHttp,
                         ::testing::Values(Client{"v1", "legacy"}, Client{"v2", "legacy"}, Client{"v2", "modern"}),
                         [](const auto& info) { return info.param.sdk + "_" + info.param.era; });

}  // namespace
}  // namespace tavik::mcp
