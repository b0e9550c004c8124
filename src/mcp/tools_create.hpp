#pragma once
// Creating a chat for an agent: a subagent or side chat under a chat, or a
// standalone chat. One call settles the new chat's kind and parent, keeps
// delegation one level deep, picks its device, project and harness, checks
// the model and the harness's abilities on that device, caps its access and
// sandbox at the calling chat's, creates it, names it, and sends it a first
// prompt when one is given.
//
//   auto reply = co_await mcp::create_chat(tools, args);   // the create_chat tool
//   auto made = co_await mcp::make_chat(tavik, args);      // the same, without the turn wait
//
// Nothing is created before every check has passed. A failure after the
// chat exists names it ("the new chat <id> exists, but setting it up
// failed: ..."), so the caller can still find it.

#include <optional>
#include <string>

#include "mcp/tavik.hpp"
#include "mcp/tools.hpp"
#include "mcp/value_writing.hpp"
#include "proto/agent.hpp"
#include "proto/tool_arguments.hpp"
#include "rpc/service.hpp"

namespace tavik::mcp {

// A chat made by `make_chat`.
struct CreatedChat {
  std::string chat_id;
  // The new chat as this call knows it, for the first prompt's turn wait.
  proto::Chat chat;
  // The reply so far: "chatId" ... "sent"; the caller may add "turn".
  ObjectWriter reply;
  // The id of the first prompt's message; none when no prompt was sent.
  std::optional<std::string> first_message;
};

// "Supervised", "Auto-accept edits", "Auto", "Full access".
std::string_view access_label(proto::AccessMode access);

// The caps a new chat gets from its creator. `notice` is set when the asked
// access or sandbox had to be lowered.
struct CappedAccess {
  proto::AccessMode access = proto::AccessMode::FullAccess;
  proto::SandboxLevel sandbox = proto::SandboxLevel::WorkspaceWrite;
  std::optional<std::string> notice;
};
CappedAccess cap_access(proto::AccessMode asked_access, proto::SandboxLevel asked_sandbox,
                        proto::AccessMode cap_access, proto::SandboxLevel cap_sandbox);

// Runs the checks, creates the chat, titles it and delivers its first
// prompt (mode run). A Cloud chat is refused before anything is created:
// this engine makes no Cloud machines.
rpc::Task<TavikResult<CreatedChat>> make_chat(Tavik tavik, proto::CreateChatArgs args);

// The create_chat tool: `make_chat`, then, when a prompt was sent, the
// pending turn of that prompt recorded in the tool set, and with `wait` the
// turn waited for (at most `timeout_secs`, 600 s when absent, 3600 s at
// most) and its report added as "turn". A failed wait fails the call, naming
// the chat.
rpc::Task<TavikResult<json::Value>> create_chat(Tools& tools, proto::CreateChatArgs args);

// The failure of a step after the chat was created, naming the chat.
TavikError created_but(const std::string& chat_id, const TavikError& failure);

}  // namespace tavik::mcp
