// The official MCP SDK clients (v1 and v2, from TAVIK_PEERS_MODULES) start
// the real `tavik-engine mcp` as their child and speak to it over its
// standard streams, as agents do.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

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

// What the script saw, as one JSON summary.
json::Value drive(const std::string& sdk) {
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
  auto r = tavik::testing::run_process(
      {"/usr/bin/env", "node", script.string(), "--sdk", sdk, "--engine", tavik::testing::engine_binary()},
      {{"TAVIK_DATA_DIR", data.path().string()}, {"TAVIK_IPC_PORT", std::to_string(closed)}});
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
  for (const ListedTool& tool : tools_for(rt.executor(), Origin{})->list())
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
  EXPECT_TRUE(member_text(s, "cancelled").starts_with("\"rejected: ")) << member_text(s, "cancelled");
  bool cancellation_sent = false;
  for (const json::Node& m : s.find("sent")->items())
    if (member_text(m, "method") == "\"notifications/cancelled\"") {
      cancellation_sent = true;
      EXPECT_EQ(member_text(*m.find("params"), "requestId"), "3");
    }
  EXPECT_TRUE(cancellation_sent);
  EXPECT_EQ(member_text(s, "pingAfterCancel"), "true");

  // Everything the server wrote was one JSON-RPC message of its own.
  for (const json::Node& m : s.find("messages")->items()) EXPECT_EQ(member_text(m, "jsonrpc"), "\"2.0\"");

  // Closing its input ends the server cleanly.
  EXPECT_EQ(member_text(s, "exit"), R"({"code":0,"signal":null})");
}

INSTANTIATE_TEST_SUITE_P(Sdk, SdkStdio, ::testing::Values("v1", "v2"));

}  // namespace
}  // namespace tavik::mcp
