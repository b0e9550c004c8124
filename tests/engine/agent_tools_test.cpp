#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/run/agent_tools.hpp"
#include "engine/methods/method_table.hpp"
#include "engine/sessions/sessions.hpp"
#include "json/json.hpp"
#include "mcp/http.hpp"
#include "mcp/tools.hpp"
#include "rpc/caller.hpp"
#include "support/log_capture.hpp"
#include "support/runtime.hpp"

namespace tavik::engine {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

using Pool = tavik::testing::Runtime;

std::shared_ptr<const rpc::MethodPolicy> engine_policy() { return std::make_shared<const MethodTable>(engine_methods()); }

// The engine's RPC as far as these tests need it: answers every method with
// the chat of the agent that called it.
class WhoCalls : public rpc::RpcService {
 public:
  rpc::Task<rpc::HandleResult> handle(std::string, json::Value) override {
    const rpc::Caller who = rpc::caller();
    std::string name = "person";
    if (const rpc::Agent* agent = who.agent()) name = "agent:" + agent->chat.value_or("<none>");
    co_return rpc::RpcReply::single(json::to_value(name));
  }
};

TEST(AgentToolsFactory, ToolsCallTheEngineAsTheGrantsChatThroughTheAgentGuard) {
  Pool pool;
  auto factory = agent_tools_factory(std::make_shared<WhoCalls>(), engine_policy(), pool.executor());
  struct Case {
    mcp::Origin origin;
    std::string caller;
  };
  const Case cases[] = {
      {mcp::Origin{"c1", "d1", false, false}, R"("agent:c1")"},
      // No chat id: the guard still binds the agent, to the empty chat.
      {mcp::Origin{std::nullopt, "d1", true, true}, R"("agent:")"},
  };
  for (const auto& c : cases) {
    auto tools = factory(c.origin);
    ASSERT_NE(tools, nullptr);
    EXPECT_EQ(tools->origin(), c.origin);
    auto who = pool.run(tools->client().request("EngineInfo", json::Value()));
    ASSERT_TRUE(who) << who.error();
    EXPECT_EQ(json::to_text(**who), c.caller);
    auto refused = pool.run(tools->client().request("StopEngine", json::Value()));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "StopEngine: StopEngine isn't open to agents: only the person can do that, in Tavik");
  }
}

TEST(BindAgentEndpoint, HandsTheBoundEndpointToTheSessionsEngine) {
  tavik::testing::LogCapture logs;
  Pool pool;
  auto sessions = SessionsEngine::create(SessionsDeps{.device_id = "d1"});
  pool.run(bind_agent_endpoint(pool.executor(), std::make_shared<WhoCalls>(), engine_policy(), *sessions, "tavik_engine"));
  auto server = sessions->mcp_server();
  ASSERT_NE(server, nullptr);
  EXPECT_NE(server->port(), 0);
  auto listening = logs.with_message("agent MCP endpoint listening");
  ASSERT_EQ(listening.size(), 1u);
  EXPECT_EQ(listening[0].field("port"), std::to_string(server->port()));
  EXPECT_TRUE(logs.with_message("agent MCP endpoint not served; agents get `tavik mcp`").empty());
  sessions->set_mcp_server(nullptr);
}

TEST(BindAgentEndpoint, AFailedBindIsLoggedOnceUnderTheCallersTargetAndTheRunGoesOn) {
  asio::io_context io;
  tcp::acceptor holder(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::uint16_t taken = holder.local_endpoint().port();
  for (std::string_view target : {"tavik_engine::deferred", "tavik_engine"}) {
    tavik::testing::LogCapture logs;
    Pool pool;
    auto sessions = SessionsEngine::create(SessionsDeps{.device_id = "d1"});
    pool.run(bind_agent_endpoint(pool.executor(), std::make_shared<WhoCalls>(), engine_policy(), *sessions, target,
                                 AgentEndpointAddress{"127.0.0.1", taken}));
    EXPECT_EQ(sessions->mcp_server(), nullptr);
    auto warned = logs.with_message("agent MCP endpoint not served; agents get `tavik mcp`");
    ASSERT_EQ(warned.size(), 1u) << target;
    EXPECT_EQ(warned[0].level, base::LogLevel::Warn);
    EXPECT_EQ(warned[0].target, target);
    EXPECT_EQ(warned[0].field("error"), "Address already in use");
    EXPECT_TRUE(logs.with_message("agent MCP endpoint listening").empty());
  }
}

}  // namespace
}  // namespace tavik::engine
