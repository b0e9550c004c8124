#pragma once
// The run a chat's configuration asks for: what the engine starts for a
// message sent to a chat, and what the MCP side queues as a chat's run.
//
//   proto::RunRequest r = proto::chat_run_request("fix it", "/work/app", chat.config ? &*chat.config : nullptr);
#include <string>

#include "proto/agent.hpp"

namespace tavik::proto {

// A run of `prompt` in `cwd` with the configuration's harness, model,
// reasoning, model options, sandbox, access and plan mode; without a
// configuration, the request's own defaults. Never auto-approved.
RunRequest chat_run_request(std::string prompt, std::string cwd, const ChatConfig* config);

}  // namespace tavik::proto
