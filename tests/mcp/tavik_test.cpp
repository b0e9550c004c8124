#include <gtest/gtest.h>

#include "mcp/tavik.hpp"
#include "mcp_support.hpp"
#include "support/scoped_env.hpp"

namespace tavik::mcp {
namespace {

using namespace testing;
using tavik::testing::ScopedEnv;

TEST(Origin, FromEnvironment) {
  struct Case {
    const char* chat;
    const char* device;
    const char* side_chats_only;
    const char* waits;
    Origin want;
  };
  const Case cases[] = {
      {nullptr, nullptr, nullptr, nullptr, Origin{}},
      {"c1", "d1", "1", "1", Origin{"c1", "d1", true, true}},
      // A set but empty id is still set; a flag is on for exactly "1" only.
      {"", nullptr, "true", "01", Origin{"", std::nullopt, false, false}},
      {nullptr, "d2", "1 ", "0", Origin{std::nullopt, "d2", false, false}},
  };
  for (const auto& c : cases) {
    ScopedEnv chat("TAVIK_CHAT_ID", c.chat);
    ScopedEnv device("TAVIK_DEVICE_ID", c.device);
    ScopedEnv side("TAVIK_SIDE_CHATS_ONLY", c.side_chats_only);
    ScopedEnv waits("TAVIK_WAITS_ON_BACKGROUND", c.waits);
    EXPECT_EQ(Origin::from_env(), c.want) << (c.chat ? c.chat : "-") << " " << (c.side_chats_only ? c.side_chats_only : "-");
  }
}

TEST(Tavik, RequestGivesTheReplyOrTheMethodAndTheFailure) {
  Runtime rt;
  auto tools = tools_for(rt.executor(), Origin{"c1", std::nullopt, false, false});
  EXPECT_EQ(tools->origin().chat_id, "c1");
  auto ok = rt.run(tools->client().request("LocalDevice", json::Value()));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(text(*ok), R"("LocalDevice")");
  auto failed = rt.run(tools->client().request("Fail", json::Value()));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Fail: it broke");
}

}  // namespace
}  // namespace tavik::mcp
