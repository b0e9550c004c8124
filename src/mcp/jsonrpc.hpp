#pragma once
// The JSON-RPC core of the agents' MCP server: the MCP methods it answers
// and the results it builds. Transports classify each message with
// proto/jsonrpc.hpp and hand its requests here; every answer is a complete
// JSON-RPC reply for that request's id, written once.

#include <memory>
#include <string>

#include "mcp/tools.hpp"
#include "proto/jsonrpc.hpp"
#include "rpc/service.hpp"

namespace tavik::mcp::jsonrpc {

// The server instructions agents receive from `initialize`: the base text,
// then the paragraph on waiting for background work and the one on turned
// off subagents when their flags are set.
std::string instructions(bool waits_on_background, bool subagents_off);

// Answers one request: "ping", "initialize", "tools/list", "tools/call",
// "prompts/list", "resources/list"; any other method is -32601
// "unknown method: <method>". Never fails: tool failures are results.
rpc::Task<std::string> handle_method(std::shared_ptr<Tools> tools, proto::jsonrpc::Request request);

}  // namespace tavik::mcp::jsonrpc
