#pragma once
// The JSON-RPC core of the agents' MCP server: the MCP methods it answers
// and the reply objects it builds. Transports parse a message, pick out its
// method, params and id, and hand them here; every answer is a complete
// JSON-RPC reply for that id.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "json/value.hpp"
#include "mcp/tools.hpp"
#include "rpc/service.hpp"

namespace tavik::mcp::jsonrpc {

inline constexpr std::int64_t kParseError = -32700;
inline constexpr std::int64_t kInvalidRequest = -32600;
inline constexpr std::int64_t kMethodNotFound = -32601;
inline constexpr std::int64_t kInvalidParams = -32602;

// {"jsonrpc":"2.0","id":id,"result":result}
json::Value ok_response(const json::Node& id, const json::Node& result);
// {"jsonrpc":"2.0","id":id,"error":{"code":code,"message":message}}; pass a
// null node for replies that answer no particular request.
json::Value error_response(const json::Node& id, std::int64_t code, std::string_view message);

// The server instructions agents receive from `initialize`: the base text,
// then the paragraph on waiting for background work and the one on turned
// off subagents when their flags are set.
std::string instructions(bool waits_on_background, bool subagents_off);

// Answers one request: "ping", "initialize", "tools/list", "tools/call",
// "prompts/list", "resources/list"; any other method is -32601
// "unknown method: <method>". Never fails: tool failures are results.
rpc::Task<json::Value> handle_method(std::shared_ptr<Tools> tools, std::string method, json::Value params,
                                     json::Value id);

}  // namespace tavik::mcp::jsonrpc
