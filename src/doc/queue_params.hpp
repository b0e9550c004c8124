#pragma once
// The parameter record of QueueCommand. It lives beside the session command
// payload it carries, which the record layer below cannot see.
#include <string>
#include <vector>

#include "doc/commands.hpp"
#include "json/json.hpp"
#include "proto/method.hpp"
#include "proto/queue_methods.hpp"
#include "proto/upload_params.hpp"

namespace tavik::doc {

// A command for a chat's agent (run, steer, interrupt, answer a question),
// queued with the uploaded attachments that belong to it.
struct QueueCommandParams {
  std::string chat_id;
  SessionCommandPayload command;
  std::vector<proto::AttachmentTransfer> transfers;

  friend bool operator==(const QueueCommandParams&, const QueueCommandParams&) = default;

  static constexpr auto json = json::record<QueueCommandParams>(
      "QueueCommandParams", json::field<&QueueCommandParams::chat_id>("chatId"),
      json::field<&QueueCommandParams::command>("command"),
      json::field<&QueueCommandParams::transfers>("transfers", json::defaulted));
};

inline constexpr proto::Method<QueueCommandParams, proto::QueuedCommandId> kQueueCommand{"QueueCommand"};

}  // namespace tavik::doc
