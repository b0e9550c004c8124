#pragma once
// User messages waiting to be handed to a chat's agent: the records of the
// session document's "queue" movable list. The operations on the queue are
// methods of SessionDoc (doc/schema.hpp).
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "json/json.hpp"

namespace tavik::doc {

namespace json = tavik::json;

namespace delivery_gate {

// A message held by an edit lease.
struct Editing {
  std::string lease_id;
  std::string owner_device_id;
  std::string owner_instance_id;
  std::int64_t acquired_at_ms = 0;
  std::int64_t expires_at_ms = 0;
  std::string base_text_hash;
  friend bool operator==(const Editing&, const Editing&) = default;
  static constexpr auto json =
      json::record<Editing>("Editing", json::field<&Editing::lease_id>("leaseId"),
                            json::field<&Editing::owner_device_id>("ownerDeviceId"),
                            json::field<&Editing::owner_instance_id>("ownerInstanceId"),
                            json::field<&Editing::acquired_at_ms>("acquiredAtMs"),
                            json::field<&Editing::expires_at_ms>("expiresAtMs"),
                            json::field<&Editing::base_text_hash>("baseTextHash"));
};
struct ReviewRequired {
  std::string previous_lease_id;
  std::string owner_device_id;
  std::int64_t since_ms = 0;
  std::string base_text_hash;
  friend bool operator==(const ReviewRequired&, const ReviewRequired&) = default;
  static constexpr auto json = json::record<ReviewRequired>(
      "ReviewRequired", json::field<&ReviewRequired::previous_lease_id>("previousLeaseId"),
      json::field<&ReviewRequired::owner_device_id>("ownerDeviceId"),
      json::field<&ReviewRequired::since_ms>("sinceMs"),
      json::field<&ReviewRequired::base_text_hash>("baseTextHash"));
};

}  // namespace delivery_gate

// Holds a queued message back from delivery while it is edited, or after an
// edit lease lapsed until someone looks at it again. The variants are
// declared before the union so their member initialisers are usable in the
// union's own description.
struct QueueDeliveryGate {
  using Editing = delivery_gate::Editing;
  using ReviewRequired = delivery_gate::ReviewRequired;

  std::variant<Editing, ReviewRequired> value;

  friend bool operator==(const QueueDeliveryGate&, const QueueDeliveryGate&) = default;

  static constexpr auto json = json::internally_tagged<&QueueDeliveryGate::value>(
      "QueueDeliveryGate", "kind", json::struct_variant<Editing>("editing", "Editing"),
      json::struct_variant<ReviewRequired>("reviewRequired", "ReviewRequired"));
};

struct QueuedMessage {
  std::string id;
  std::string text;
  std::string issued_by;
  std::int64_t issued_at = 0;  // ms since the Unix epoch
  std::vector<std::string> attachments;
  bool hold_for_turn_end = false;
  std::optional<std::int64_t> edited_at;
  std::optional<QueueDeliveryGate> delivery_gate;

  friend bool operator==(const QueuedMessage&, const QueuedMessage&) = default;

  // The form watchers receive.
  static constexpr auto json = json::record<QueuedMessage>(
      "QueuedMessage", json::field<&QueuedMessage::id>("id"), json::field<&QueuedMessage::text>("text"),
      json::field<&QueuedMessage::attachments>("attachments", json::defaulted, json::omitted_when_empty),
      json::field<&QueuedMessage::hold_for_turn_end>("holdForTurnEnd", json::defaulted,
                                                     json::omitted_when_false),
      json::field<&QueuedMessage::issued_by>("issuedBy"), json::field<&QueuedMessage::issued_at>("issuedAt"),
      json::field<&QueuedMessage::edited_at>("editedAt", json::optional_default_none),
      json::field<&QueuedMessage::delivery_gate>("deliveryGate", json::optional_default_none));
};

}  // namespace tavik::doc
