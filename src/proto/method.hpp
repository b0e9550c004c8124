#pragma once
// An engine method declared once: its name, the record its parameters read
// as and the record its reply reads as. The engine's rows take the name and
// both records from it, and the MCP side's engine client calls it with the
// parameter record and reads the reply record, so the two cannot drift.
//
//   inline constexpr proto::Method<QueueMessageParams, QueuedMessageId> kQueueMessage{"QueueMessage"};
//
//   table.add(kQueueMessage, {.agents = true}, handler(kQueueMessage, queue_message));   // the engine
//   auto queued = co_await tavik.call(kQueueMessage, params);                             // its client
//
// This header holds no records: the constants live in a small header per
// method group, next to the records they name.
#include <string_view>

namespace tavik::proto {

// The parameters of a method that reads none: the engine ignores whatever
// is sent, and its clients send an empty object.
struct NoParams {};

template <class Params, class Reply>
struct Method {
  using params_type = Params;
  using reply_type = Reply;

  std::string_view name;  // a string literal
};

}  // namespace tavik::proto
