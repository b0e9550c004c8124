#pragma once
// The engine's own MCP server as an agent run receives it. A run prefers the
// loopback HTTP endpoint, through a grant of its own whose bearer token only
// it holds; without the endpoint (or a grant) it falls back to the
// standard-stream server, which reaches the engine through its RPC port.
//
//   auto mcp = agent_mcp(source, chat_id, side_chats_only, waits_on_background);
//   if (mcp) request.mcp = mcp->server;   // keep mcp->grant for the run's life
//
// The description carries the token in its environment and headers: it is a
// secret and is never logged.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/http.hpp"
#include "proto/agent.hpp"

namespace tavik::engine {

inline constexpr std::string_view kAgentMcpName = "tavik";

// What the description is made from.
struct AgentMcpSource {
  std::optional<std::filesystem::path> command;  // the program agents start for the server
  std::string device_id;
  std::shared_ptr<mcp::McpHttpServer> endpoint;  // none while the engine offers no endpoint
  std::uint16_t ipc_port = 0;                     // 0 until the engine's RPC server listens
  std::optional<std::filesystem::path> ipc_token_file;
};

// The server given to a run, and the grant behind its token: dropping the
// grant revokes the token.
struct AgentMcp {
  proto::McpServer server;
  std::optional<mcp::Grant> grant;
};

// The description for a run of `chat_id`; none without a command that is
// valid UTF-8, or without both the endpoint and a known RPC port.
std::optional<AgentMcp> agent_mcp(const AgentMcpSource& source, std::string_view chat_id, bool side_chats_only,
                                  bool waits_on_background);

// A run request an agent made for another chat carries no MCP servers of its
// own: the run gets only what the engine builds for it.
void drop_requested_mcp(proto::RunRequest& request);

}  // namespace tavik::engine
