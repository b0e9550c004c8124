#include <gtest/gtest.h>

#include "mcp/jsonrpc.hpp"
#include "mcp_support.hpp"

namespace tavik::mcp::jsonrpc {
namespace {

using namespace testing;

class HandleMethod : public ::testing::Test {
 protected:
  std::string answer(std::string method, std::string_view params, std::string_view id = "1",
                     Origin origin = {}) {
    auto tools = tools_for(rt.executor(), std::move(origin));
    return rt.run(handle_method(tools, {value(id), std::move(method), value(params)}));
  }
  Runtime rt;
};

TEST_F(HandleMethod, AnswersTheMethodsItOffersAndRefusesTheRest) {
  struct Case {
    std::string_view method;
    std::string_view params;
    std::string_view id;
    std::string_view want;
  };
  const Case cases[] = {
      {"ping", "null", "1", R"({"jsonrpc":"2.0","id":1,"result":{}})"},
      {"tools/list", "{}", R"("a")", R"({"jsonrpc":"2.0","id":"a","result":{"tools":[]}})"},
      {"prompts/list", "[1]", "null", R"({"jsonrpc":"2.0","id":null,"result":{"prompts":[]}})"},
      {"resources/list", "null", "2", R"({"jsonrpc":"2.0","id":2,"result":{"resources":[]}})"},
      {"Ping", "null", "3", R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"unknown method: Ping"}})"},
      {"notifications/initialized", "null", "4",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"unknown method: notifications/initialized"}})"},
      {"tools/call", R"({"name":7})", "5",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,"message":"tools/call needs a tool name"}})"},
      {"tools/call", "null", "6",
       R"({"jsonrpc":"2.0","id":6,"error":{"code":-32602,"message":"tools/call needs a tool name"}})"},
      {"tools/call", R"({"name":"whoami"})", "7",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32602,"message":"unknown tool: whoami"}})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(answer(std::string(c.method), c.params, c.id), c.want) << c.method << " " << c.params;
}

TEST_F(HandleMethod, InitializeAnswersAKnownVersionOrTheDefault) {
  struct Case {
    std::string_view params;
    std::string_view version;
  };
  const Case cases[] = {
      {R"({"protocolVersion":"2025-03-26"})", "2025-03-26"},
      {R"({"protocolVersion":"2024-11-05"})", "2024-11-05"},
      {R"({"protocolVersion":"2026-07-28"})", "2025-06-18"},
      {R"({"protocolVersion":"2025-03-2"})", "2025-06-18"},
      {R"({"protocolVersion":20250326})", "2025-06-18"},
      {"null", "2025-06-18"},
  };
  for (const auto& c : cases) {
    auto reply = value(answer("initialize", c.params));
    const json::Node* result = reply->find("result");
    ASSERT_NE(result, nullptr) << c.params;
    EXPECT_EQ(result->find("protocolVersion")->as_string(), c.version) << c.params;
  }
  auto reply = value(answer("initialize", "{}"));
  std::string keys;
  for (const auto& m : reply->find("result")->members()) keys += std::string(m.name()) + ",";
  EXPECT_EQ(keys, "protocolVersion,capabilities,serverInfo,instructions,");
  EXPECT_EQ(text(json::Value::copy_of(*reply->find("result")->find("capabilities"))), R"({"tools":{"listChanged":true}})");
  EXPECT_EQ(text(json::Value::copy_of(*reply->find("result")->find("serverInfo"))), R"({"name":"tavik","version":"0.0.8"})");
}

TEST_F(HandleMethod, InstructionsFollowTheOriginsFlags) {
  struct Case {
    Origin origin;
    std::string want;
  };
  // Waiting on background work only matters to an agent inside a chat.
  const Case cases[] = {
      {Origin{}, instructions(false, false)},
      {Origin{std::nullopt, std::nullopt, false, true}, instructions(false, false)},
      {Origin{"c1", std::nullopt, false, true}, instructions(true, false)},
      {Origin{std::nullopt, std::nullopt, true, false}, instructions(false, true)},
      {Origin{"c1", "d1", true, true}, instructions(true, true)},
  };
  for (const auto& c : cases) {
    auto reply = value(answer("initialize", "{}", "1", c.origin));
    EXPECT_EQ(reply->find("result")->find("instructions")->as_string(), c.want);
  }
}

TEST(Instructions, ParagraphsFollowTheBaseText) {
  const std::string base = instructions(false, false);
  EXPECT_EQ(base.size(), 829u);
  EXPECT_TRUE(base.ends_with("Show an image file with `show_image`."));
  const std::string waiting = instructions(true, false);
  EXPECT_EQ(waiting.size(), 829u + 180u);
  EXPECT_TRUE(waiting.starts_with(base + "\n\nBefore ending a turn"));
  const std::string both = instructions(true, true);
  EXPECT_EQ(both.size(), 829u + 180u + 173u);
  EXPECT_TRUE(both.starts_with(waiting + "\n\nYour own subagent tools"));
  EXPECT_EQ(instructions(false, true).size(), 829u + 173u);
}

}  // namespace
}  // namespace tavik::mcp::jsonrpc
