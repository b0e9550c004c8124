#pragma once
// The tools that let an agent look into another chat: its summary with the
// newest message and the question its agent waits on (get_chat), and a
// window of its transcript counted from the newest message (read_chat).
//
//   auto reply = co_await mcp::tools::read_chat(tools.client(), args);

#include "json/value.hpp"
#include "mcp/tavik.hpp"
#include "proto/tool_arguments.hpp"

namespace tavik::mcp::tools {

// The chat's summary, then "messageCount", "pendingInput" (null while its
// session report is stale) and "lastMessage"; or, when the transcript cannot
// be read, "transcriptError" instead of those three.
rpc::Task<TavikResult<json::Value>> get_chat(Tavik tavik, proto::ChatArgs args);

// {"chatId", "title", "total", "returned", "olderRemaining", "newerSkipped",
// "pendingInput", "messages", "note"?}: at most `limit` messages (40; 0 reads
// as 1, at most 500) ending `offset` messages before the newest, and of
// those the newest that fit in one answer; the older ones left out count in
// "olderRemaining", and "note" says how many and the offset they begin at.
rpc::Task<TavikResult<json::Value>> read_chat(Tavik tavik, proto::ReadChatArgs args);

}  // namespace tavik::mcp::tools
