/*
 * Fills in the settings common to both transports, then tries the HTTP endpoint and falls back to
 * standard streams, returning the first description it can complete.
 */
#include "engine/sessions/agent_mcp.hpp"

#include <fmt/format.h>
#include <utility>

#include "base/log.hpp"
#include "base/utf8.hpp"

namespace tavik::engine {

namespace {

constexpr const char* kTarget = "tavik_engine::sessions";

// Gives none instead of altering the bytes, since a changed path would name a different file.
std::optional<std::string> utf8_path(const std::filesystem::path& path) {
  std::string text = path.native();
  if (!base::is_valid_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace

std::optional<AgentMcp> agent_mcp(const AgentMcpSource& source, std::string_view chat_id, bool side_chats_only,
                                  bool waits_on_background) {
  if (!source.command) return std::nullopt;
  auto command = utf8_path(*source.command);
  if (!command) return std::nullopt;

  AgentMcp out;
  out.server.name = std::string(kAgentMcpName);
  out.server.command = std::move(*command);
  auto& env = out.server.env;
  env["TAVIK_CHAT_ID"] = std::string(chat_id);
  env["TAVIK_DEVICE_ID"] = source.device_id;
  // A flag that is off leaves its variable out of the map instead of setting it to "0".
  if (side_chats_only) env["TAVIK_SIDE_CHATS_ONLY"] = "1";
  if (waits_on_background) env["TAVIK_WAITS_ON_BACKGROUND"] = "1";

  if (auto endpoint = source.endpoint) {
    auto grant = endpoint->grant(mcp::Origin{std::string(chat_id), source.device_id, side_chats_only,
                                             waits_on_background});
    if (grant) {
      const auto url = fmt::format("http://127.0.0.1:{}/mcp", endpoint->port());
      env["TAVIK_MCP_URL"] = url;
      env["TAVIK_MCP_TOKEN"] = grant->token();
      out.server.args = {"mcp-proxy"};
      out.server.http = proto::McpHttp{url, {{"Authorization", "Bearer " + grant->token()}}};
      out.grant.emplace(std::move(*grant));
      return out;
    }
    TAVIK_LOG_WARN(kTarget, "no token for the agent MCP endpoint; using the stdio server",
                   {"error", grant.error().display()});
  }

  // Port 0 means the RPC server is not listening yet, so the fallback would have nothing to reach.
  if (source.ipc_port == 0) return std::nullopt;
  env["TAVIK_IPC_PORT"] = std::to_string(source.ipc_port);
  // A missing or non-UTF-8 token path only leaves the variable out; the description is still
  // returned.
  if (source.ipc_token_file)
    if (auto file = utf8_path(*source.ipc_token_file)) env["TAVIK_IPC_TOKEN_FILE"] = std::move(*file);
  out.server.args = {"mcp"};
  return out;
}

void drop_requested_mcp(proto::RunRequest& request) {
  request.mcp.reset();
  request.extra_mcp.clear();
}

}  // namespace tavik::engine
