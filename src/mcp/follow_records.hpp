#pragma once
// The records of following a chat's transcript from the MCP side: the window
// it asks `WatchDocMessages` for, the items that stream delivers (a frame,
// maybe with the window it covers and whether it resets the copy), and the
// record in which a tool gives one transcript entry to an agent.
//
//   params = {"chatId": id, "window": mcp::serialize_window(window)};
//   for each item:
//     auto item = mcp::read_follow_item(value);   // "WatchDocMessages: bad frame"
//     if (item->window) info = *item->window;
//     apply_transcript_frame(copy, std::move(item->frame));
//     if (item->reset) break;                      // the transcript has arrived
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "doc/transcript_delta.hpp"
#include "json/value.hpp"

namespace tavik::mcp {

// The "window" parameter of `WatchDocMessages`: "limit", "offset", then
// "after" only when set.
json::Value serialize_window(const doc::TranscriptWindow& window);

// One stream item as a frame: a reset when it has a "reset" member that
// reads, else a delta (a "count" member, and "parts", "upsert", "append",
// "remove" when given). Other members are skipped. Neither: "data did not
// match any variant of untagged enum TranscriptFrame".
std::expected<doc::TranscriptFrame, json::Error> read_transcript_frame(const json::Node& item);

// The window a stream delivers, read from an object or an array.
std::expected<doc::TranscriptWindowInfo, json::Error> read_window_info(const json::Node& value);

// One item of a `WatchDocMessages` stream, taken apart.
struct FollowItem {
  // The item holds a "reset" member (whatever its value): once it is applied
  // the transcript has arrived.
  bool reset = false;
  std::optional<doc::TranscriptWindowInfo> window;  // its "window", read
  doc::TranscriptFrame frame;                       // the item without its "window"
};

struct FollowItemError {
  enum class Kind : std::uint8_t { BadWindow, BadFrame };
  Kind kind = Kind::BadFrame;
  json::Error cause;

  // "WatchDocMessages: bad window" or "WatchDocMessages: bad frame".
  std::string display() const;
  friend bool operator==(const FollowItemError&, const FollowItemError&) = default;
};

std::expected<FollowItem, FollowItemError> read_follow_item(const json::Node& item);

// ---------------------------------------------------------------------------
// Transcript entries as agents are given them
// ---------------------------------------------------------------------------

struct TurnRecord {
  std::string id;
  doc::MessageRole role = doc::MessageRole::Assistant;
  std::int64_t created_at = 0;  // ms since the Unix epoch
  std::string created_at_iso;   // the same instant as text, made by the caller
  std::string device_id;
  std::optional<doc::MessageStatus> status;
  std::string text;
  std::optional<std::string> reasoning;
  std::vector<std::string> tools;  // one line per tool call
  std::optional<json::Value> pending_input;  // a pending input already written
  std::vector<std::string> errors;

  friend bool operator==(const TurnRecord&, const TurnRecord&) = default;
};

// {"id", "role", "createdAt", "createdAtIso", "deviceId", "status"?, "text",
// "reasoning"?, "tools"?, "pendingInput"?, "errors"?}: an absent value and an
// empty list leave their key out, never write null.
json::Value turn_record_value(const TurnRecord& record);

}  // namespace tavik::mcp
