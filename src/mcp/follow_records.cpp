/*
 * Converts between JSON and the records used in following a transcript. `read_follow_item` takes a
 * stream item apart, window first and then frame, and stops at the first part that fails. In the
 * other direction, the window request and the turn records are written through their JSON
 * descriptions.
 */
#include "mcp/follow_records.hpp"

#include <utility>

#include "json/json.hpp"
#include "mcp/engine_view.hpp"

namespace tavik::mcp {

// The description `turn_record_value` writes by. Only the fields marked as omitted can leave their
// key out; an empty `text` is still written as "".
constexpr auto json_description(json::tag<TurnRecord>) {
  return json::record<TurnRecord>(
      "TurnRecord", json::field<&TurnRecord::id>("id"), json::field<&TurnRecord::role>("role"),
      json::field<&TurnRecord::created_at>("createdAt"),
      json::field<&TurnRecord::created_at_iso>("createdAtIso"),
      json::field<&TurnRecord::device_id>("deviceId"),
      json::field<&TurnRecord::status>("status", json::optional, json::omitted_when_absent),
      json::field<&TurnRecord::text>("text"),
      json::field<&TurnRecord::reasoning>("reasoning", json::optional, json::omitted_when_absent),
      json::field<&TurnRecord::tools>("tools", json::defaulted, json::omitted_when_empty),
      json::field<&TurnRecord::pending_input>("pendingInput", json::optional, json::omitted_when_absent),
      json::field<&TurnRecord::errors>("errors", json::defaulted, json::omitted_when_empty));
}

json::Value serialize_window(const doc::TranscriptWindow& window) {
  return json::to_value(window);
}

std::expected<doc::TranscriptFrame, json::Error> read_transcript_frame(const json::Node& item) {
  const json::ReadOptions options = engine_view_options();
  return json::read_buffered<doc::TranscriptFrame>(item, options);
}

std::expected<doc::TranscriptWindowInfo, json::Error> read_window_info(const json::Node& value) {
  return read_view<doc::TranscriptWindowInfo>(value);
}

// The text names only the part that failed; the detail stays in `cause` for the caller to add.
std::string FollowItemError::display() const {
  return kind == Kind::BadWindow ? "WatchDocMessages: bad window" : "WatchDocMessages: bad frame";
}

std::expected<FollowItem, FollowItemError> read_follow_item(const json::Node& item) {
  FollowItem out;
  // Only presence counts here, so a null "reset" sets the flag too. Which kind of frame the item
  // holds is settled separately by the frame reader.
  out.reset = item.find("reset") != nullptr;
  if (const json::Node* window = item.find("window")) {
    auto info = read_window_info(*window);
    // An item whose window and frame are both bad is reported as BadWindow, as the frame is not
    // tried.
    if (!info) return std::unexpected(FollowItemError{FollowItemError::Kind::BadWindow, std::move(info).error()});
    out.window = std::move(*info);
  }
  // The frame readers skip members they do not list, "window" among them.
  auto frame = read_transcript_frame(item);
  if (!frame) return std::unexpected(FollowItemError{FollowItemError::Kind::BadFrame, std::move(frame).error()});
  out.frame = std::move(*frame);
  return out;
}

// Nothing is checked or derived: the caller must keep `created_at` and `created_at_iso` at the
// same instant.
json::Value turn_record_value(const TurnRecord& record) {
  return json::to_value(record);
}

}  // namespace tavik::mcp
