#pragma once
// Running many requests of one tool in one call: create_chats and
// send_messages. Every request starts at once and runs by itself; one that
// fails neither stops nor undoes the others, and the reply lists one entry
// per request in request order:
//
//   {"results": [{"index": 0, "isError": false, "result": {...}},
//                {"index": 1, "isError": true, "error": "harness x is not available ..."}]}
//
// A failing entry's `error` is the whole failure, its causes included, as the
// single tool would report it.

#include <cstddef>
#include <functional>
#include <vector>

#include "json/value.hpp"
#include "mcp/tavik.hpp"
#include "mcp/tools.hpp"
#include "proto/tool_arguments.hpp"
#include "rpc/service.hpp"

namespace tavik::mcp {

// The most requests one batch carries.
inline constexpr std::size_t kMaxBatchRequests = 32;

// What one request does: its request value (as given, not yet read) in, the
// single tool's reply or failure out.
using BatchBody = std::function<rpc::Task<TavikResult<json::Value>>(json::Value request)>;

// One result entry.
json::Value batch_entry(std::size_t index, const TavikResult<json::Value>& outcome);

// Fails with "requests must contain between 1 and 32 items" for an empty or
// too long list, running nothing; otherwise runs `body` for every request at
// the same time on this call's executor and answers {"results": [...]} once
// the last has ended. A request's exception becomes its failure entry. A
// cancelled call lets its requests run to their end (what they made stays)
// and returns only then, so that none outlives the tool set it acts
// through.
rpc::Task<TavikResult<json::Value>> run_batch(std::vector<json::Value> requests, BatchBody body);

// The batch tools. Each request is read as the single tool's record
// (create_chat's, send_message's) on its own; one that does not read fails
// alone with the reader's message, without the "invalid arguments: " of a
// single call.
rpc::Task<TavikResult<json::Value>> create_chats(Tools& tools, proto::BatchArgs args);
rpc::Task<TavikResult<json::Value>> send_messages(Tools& tools, proto::BatchArgs args);

}  // namespace tavik::mcp
