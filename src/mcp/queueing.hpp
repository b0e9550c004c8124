#pragma once
// Handing an agent's message to a chat: as the prompt of a new turn, as a
// steer into the turn running now, or queued until that turn has ended.
// The engine knows the sending chat from the connection and marks the text
// as coming from it; nothing here names the sender.
//
//   auto sent = co_await mcp::deliver_message(tavik, chat, text, harnesses, "auto", project, session);
//   // sent->first: the message id; sent->second: {"delivery", "id", "chatStatusAtSend"}

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "doc/commands.hpp"
#include "json/value.hpp"
#include "mcp/catalogs.hpp"
#include "mcp/tavik.hpp"
#include "proto/entities.hpp"

namespace tavik::mcp {

// QueueMessage {"chatId", "text", "holdForTurnEnd": true}: the message waits
// for the end of the running turn. The queued message's id; empty when the
// reply has none.
rpc::Task<TavikResult<std::string>> queue_message(Tavik tavik, std::string chat_id, std::string text);

// QueueCommand {"chatId", "command"}. The command's id; empty when the reply
// has none.
rpc::Task<TavikResult<std::string>> queue_command(Tavik tavik, std::string chat_id,
                                                  doc::SessionCommandPayload command);

// The status word of a chat's session as a send reports it: "awaitingInput",
// "working", "errored" or "idle" (a stale busy report and no session are
// idle).
std::string status_word(const std::optional<proto::Session>& session);

// Chooses the delivery from `mode` ("auto", "run", "steer", "queue") and the
// session, and sends the message. A chat without a stored configuration runs
// on "codex", which the device must have installed and enabled. The message
// id (made here for run and steer, the engine's for queue) and the reply
// object {"delivery", "id": that message id, "chatStatusAtSend"}. An unknown
// mode is quoted as given.
rpc::Task<TavikResult<std::pair<std::string, json::Value>>> deliver_message(
    Tavik tavik, proto::Chat chat, std::string text, std::vector<HarnessInfo> harnesses, std::string mode,
    std::optional<proto::Space> project, std::optional<proto::Session> session);

}  // namespace tavik::mcp
