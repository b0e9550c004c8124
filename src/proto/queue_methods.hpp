#pragma once
// The methods that hand a chat a message: their declarations and replies.
// QueueCommand, whose record carries a session command, is declared beside
// that record in doc/queue_params.hpp.
#include <string>

#include "json/json.hpp"
#include "proto/chat_params.hpp"
#include "proto/method.hpp"

namespace tavik::proto {

// The queued message's id. A reply without a text id still tells that the
// message was queued: its id reads as empty.
struct QueuedMessageId {
  std::string id;

  friend bool operator==(const QueuedMessageId&, const QueuedMessageId&) = default;
  static constexpr auto json =
      json::record<QueuedMessageId>("QueuedMessageId", json::field<&QueuedMessageId::id>("id", json::lenient));
};

// The queued command's id, read as QueuedMessageId's is.
struct QueuedCommandId {
  std::string command_id;

  friend bool operator==(const QueuedCommandId&, const QueuedCommandId&) = default;
  static constexpr auto json = json::record<QueuedCommandId>(
      "QueuedCommandId", json::field<&QueuedCommandId::command_id>("commandId", json::lenient));
};

inline constexpr Method<QueueMessageParams, QueuedMessageId> kQueueMessage{"QueueMessage"};

}  // namespace tavik::proto
