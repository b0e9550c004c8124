#pragma once
// The tools with which an agent talks to other chats and steers them:
// send_message (deliver a text, attributed to the calling chat, and
// remember the turn it starts), wait_for_turn (wait out that turn, or the
// chat's current one, and hand back the answer), interrupt_chat,
// respond_to_input (answer the question a chat's agent is blocked on) and
// archive_chat.
//
//   auto reply = co_await mcp::send_message(tools, args);
//   auto turn = co_await mcp::wait_for_turn_tool(tools, {"worker", 60});
//
// Each body returns the tool's JSON reply or the failure the agent reads.
// The only state kept between calls is the table of pending turns, which
// belongs to the tool set.

#include <string>

#include "json/value.hpp"
#include "mcp/tavik.hpp"
#include "mcp/tools.hpp"
#include "mcp/turn_wait.hpp"
#include "proto/tool_arguments.hpp"
#include "rpc/service.hpp"

namespace tavik::mcp {

// The text as the target chat's agent receives it: unchanged without a
// calling chat; otherwise headed with the calling chat's trimmed title and
// short id ("Title (0123abcd)"), or its short id alone when it has no title
// or cannot be read, and how to answer it.
rpc::Task<std::string> attributed_text(Tavik tavik, std::string text);

// {"chatId", "title", "sent", "turn"?}. Fails before anything is sent on a
// blank text ("text is empty"), a chat that does not resolve, the calling
// chat itself ("refusing to send a message to your own chat (<short id>)"),
// and failed reads; a refused delivery fails too. Once the message is sent
// the call succeeds: a failed wait is reported inside "turn".
rpc::Task<TavikResult<json::Value>> send_message(Tools& tools, proto::SendArgs args);

// {"chatId", "title", "turn"}: the pending turn this tool set started in the
// chat when there is one, else the chat's current turn.
rpc::Task<TavikResult<json::Value>> wait_for_turn_tool(Tools& tools, proto::WaitArgs args);

// {"chatId", "commandId"}
rpc::Task<TavikResult<json::Value>> interrupt_chat(Tavik tavik, proto::ChatArgs args);

// {"chatId", "requestId", "commandId"}. Without a request id the chat's open
// question is answered; "chat <short id> has no pending question" when it
// has none, "answers is empty" when nothing is answered.
rpc::Task<TavikResult<json::Value>> respond_to_input(Tavik tavik, proto::RespondArgs args);

// {"chatId", "title", "archived"}; `archived` false restores the chat.
rpc::Task<TavikResult<json::Value>> archive_chat(Tavik tavik, proto::ArchiveArgs args);

}  // namespace tavik::mcp
