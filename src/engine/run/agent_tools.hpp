#pragma once
// The engine's side of the agents' MCP endpoint: the factory that gives each
// agent grant its tool set over an in-process connection to the engine's
// RPC, and the one place every start-up path binds the endpoint.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "mcp/http.hpp"
#include "rpc/method_policy.hpp"
#include "rpc/service.hpp"

namespace tavik::engine {

class SessionsEngine;

// Each grant's tools reach `service` through the agent guard of the grant's
// chat (the empty chat id when the origin names none), which follows
// `policy`, over a client of their own served on `ex`.
mcp::ToolsFactory agent_tools_factory(std::shared_ptr<rpc::RpcService> service,
                                      std::shared_ptr<const rpc::MethodPolicy> policy,
                                      boost::asio::any_io_executor ex);

struct AgentEndpointAddress {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;  // any free port
};

// Binds the agents' MCP endpoint and hands it to the sessions engine. When it
// cannot be bound, logs "agent MCP endpoint not served; agents get `tavik mcp`"
// at warn level under `log_target` and leaves the sessions engine without
// one: agents then fall back to the standard-stream `mcp` command.
boost::asio::awaitable<void> bind_agent_endpoint(boost::asio::any_io_executor ex,
                                                 std::shared_ptr<rpc::RpcService> service,
                                                 std::shared_ptr<const rpc::MethodPolicy> policy,
                                                 SessionsEngine& sessions, std::string_view log_target,
                                                 AgentEndpointAddress at);
// On "127.0.0.1", any free port. (Not a default argument: g++ 12 copies a
// coroutine's defaulted class parameter into its frame byte for byte.)
inline boost::asio::awaitable<void> bind_agent_endpoint(boost::asio::any_io_executor ex,
                                                        std::shared_ptr<rpc::RpcService> service,
                                                        std::shared_ptr<const rpc::MethodPolicy> policy,
                                                        SessionsEngine& sessions, std::string_view log_target) {
  return bind_agent_endpoint(std::move(ex), std::move(service), std::move(policy), sessions, log_target,
                             AgentEndpointAddress{});
}

}  // namespace tavik::engine
