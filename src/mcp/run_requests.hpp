#pragma once
// What the MCP side hands the engine to start and steer runs: the run request
// (with the MCP servers and worktree it names) and the session command that
// carries it in a `QueueCommand` call, and the model descriptions it reads
// back from `ListModels`.
//
//   json::Value params = mcp::queue_command_params(chat_id, command);
//   // {"chatId": "...", "command": {"kind": "run", "request": {...}, "messageId": "..."}}
#include <expected>
#include <string_view>
#include <vector>

#include "doc/commands.hpp"
#include "json/value.hpp"
#include "proto/agent.hpp"

namespace tavik::mcp {

// {"prompt", "harness"?, "model" (null when absent), "reasoning" (null when
// absent), "modelOptions", "cwd", "sandbox", "autoApprove", "access" (unless
// full access), "plan" (only true), "resume" (null when absent),
// "attachments"?, "worktree"?, "mcp"?, "extraMcp"?, "developerInstructions"?}.
json::Value run_request_value(const proto::RunRequest& request);

// {"name", "command", "args", "env" (keys in byte order), "http"?}.
json::Value mcp_server_value(const proto::McpServer& server);
// {"url", "headers" (keys in byte order)}.
json::Value mcp_http_value(const proto::McpHttp& http);
// {"repoPath", "base", "spaceId"?}.
json::Value worktree_value(const proto::WorktreeSpec& worktree);

// The command, "kind" first: "run" with "request" and "messageId"; "steer"
// with "prompt" and "messageId" (null when absent); "interrupt" alone;
// "respondInput" with "requestId" and "answers" in their order.
json::Value session_command_value(const doc::SessionCommandPayload& command);

// The parameters of `QueueCommand`: {"chatId", "command"}.
json::Value queue_command_params(std::string_view chat_id, const doc::SessionCommandPayload& command);

// A model a harness offers; keys the description does not list are skipped.
std::expected<proto::Model, json::Error> read_model(const json::Node& value);
std::expected<std::vector<proto::Model>, json::Error> read_models(const json::Node& value);

}  // namespace tavik::mcp
