#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "mcp/tavik.hpp"
#include "mcp_support.hpp"
#include "scripted_engine.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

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
      // Blank ids are no ids; a flag is on for exactly "1" once trimmed.
      {"", "  \t", "true", "01", Origin{}},
      {"  c2\n", "d2", " 1 ", "0", Origin{"c2", "d2", true, false}},
      {"\xc2\xa0" "c3", nullptr, "yes", "1\n", Origin{"c3", std::nullopt, false, true}},
      // Not UTF-8: absent, and no failure.
      {"c4", "d\xff", nullptr, nullptr, Origin{"c4", std::nullopt, false, false}},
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
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(text(*ok), R"("LocalDevice")");
  auto failed = rt.run(tools->client().request("Fail", json::Value()));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "Fail: it broke");
  auto kept = rt.run(tools->client().try_request("Fail", json::Value()));
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error(), rpc::RpcError::failed("it broke"));
}

// "open", or the failure of opening the stream.
rpc::Task<std::string> subscribe_text(Tavik tavik, std::string method) {
  auto opening = tavik.subscribe(std::move(method), json::Value());
  auto opened = co_await std::move(opening);
  co_return opened ? std::string("open") : opened.error().display();
}

// A loopback port nobody listens on.
std::uint16_t closed_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return acceptor.local_endpoint().port();
}

TEST(Tavik, AnUnreachableEngineIsNamedWithItsPortAndTriedAgainOnTheNextCall) {
  Runtime rt;
  tavik::testing::TempDir data;
  ScopedEnv file("TAVIK_IPC_TOKEN_FILE", nullptr);
  const std::uint16_t port = closed_port();
  const std::string url = "ws://127.0.0.1:" + std::to_string(port);
  auto tavik = Tavik::connecting(port, data.path(), Origin{});
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto failed = rt.run(tavik.request("LocalDevice", json::Value()));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(),
              "no Tavik engine reachable at " + url + " (transport: Connection refused) — is Tavik running?");
  }
  // The transport kind is named once, in front.
  auto kept = rt.run(tavik.try_request("LocalDevice", json::Value()));
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().kind, rpc::RpcError::Kind::Transport);
  EXPECT_EQ(kept.error().display(),
            "transport: no Tavik engine reachable at " + url + " (Connection refused) — is Tavik running?");
  auto opened = rt.run(subscribe_text(tavik, "WatchChats"));
  EXPECT_TRUE(opened.starts_with("no Tavik engine reachable at " + url)) << opened;
}

TEST(Tavik, AnUnknownMethodFailsAtOnceAndKeepsItsKindForTryRequest) {
  Runtime rt;
  auto engine = std::make_shared<ScriptedEngine>();
  auto tavik = tavik_over(rt.executor(), engine);
  auto failed = rt.run(tavik.request("AwaitBackground", json::Value()));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "AwaitBackground: unknown method: AwaitBackground");
  auto kept = rt.run(tavik.try_request("AwaitBackground", json::Value()));
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error(), rpc::RpcError::unknown_method("AwaitBackground"));
  // Sent once each: no retry.
  EXPECT_EQ(engine->calls().size(), 2u);
}

TEST(TavikError, ReadsAsOneLineOfMessageAndCauses) {
  auto inner = TavikError::wrapping("LocalDevice: bad", "deeper");
  auto outer = TavikError::wrapping("harness catalog on device local", inner);
  EXPECT_EQ(outer.display(), "harness catalog on device local: LocalDevice: bad: deeper");
  EXPECT_EQ(TavikError::of("plain").display(), "plain");
}

}  // namespace
}  // namespace tavik::mcp
