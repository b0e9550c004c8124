/*
 * Builds a separate tool set for each agent origin and serves them over an MCP HTTP endpoint that
 * is handed to the sessions engine. A tool call passes from the tools through an in-memory client
 * to a guard bound to one chat, and from there to the shared RPC service.
 */
#include "engine/run/agent_tools.hpp"

#include "base/log.hpp"
#include "engine/core/runtime.hpp"
#include "engine/sessions/sessions.hpp"
#include "mcp/tavik.hpp"
#include "mcp/tools.hpp"
#include "rpc/client.hpp"
#include "rpc/server.hpp"

namespace tavik::engine {

mcp::ToolsFactory agent_tools_factory(std::shared_ptr<rpc::RpcService> service,
                                      std::shared_ptr<const rpc::MethodPolicy> policy,
                                      boost::asio::any_io_executor ex) {
  // Service and policy are shared by all calls of the factory, while the guard and client are made
  // anew each time, so one origin's chat id never serves another.
  return [service = std::move(service), policy = std::move(policy), ex = std::move(ex)](const mcp::Origin& origin) {
    auto guarded = rpc::agent_service(service, policy, origin.chat_id.value_or(std::string()));
    auto client = rpc::memory_client(ex, std::move(guarded));
    return std::make_shared<mcp::Tools>(mcp::Tools::create(mcp::Tavik::with_client(std::move(client), origin)));
  };
}

boost::asio::awaitable<void> bind_agent_endpoint(boost::asio::any_io_executor ex,
                                                 std::shared_ptr<rpc::RpcService> service,
                                                 std::shared_ptr<const rpc::MethodPolicy> policy,
                                                 SessionsEngine& sessions, std::string_view log_target,
                                                 AgentEndpointAddress at) {
  // `ex` is copied here, not moved, because the bind below still needs it.
  auto factory = agent_tools_factory(std::move(service), std::move(policy), ex);
  // Heavy calls (transcripts rendered into replies of megabytes) go to the
  // runtime's builders, so one agent's big reads leave the workers to
  // everyone else.
  Runtime* rt = Runtime::current();
  // Outside a runtime there are no builders, and `ex` carries the heavy calls too.
  auto builders = rt ? rt->builders_executor() : ex;
  auto server = co_await mcp::McpHttpServer::bind_with(ex, std::move(builders), std::move(at.host), at.port,
                                                       std::move(factory), mcp::HttpLimits{});
  if (!server) {
    TAVIK_LOG_WARN(log_target, "agent MCP endpoint not served; agents get `tavik mcp`", {"error", server.error()});
    // The failure ends here: the caller gets no error and start-up goes on.
    co_return;
  }
  sessions.set_mcp_server(std::move(*server));
}

}  // namespace tavik::engine
