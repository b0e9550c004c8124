#pragma once
// How the MCP side reads what the engine tells it: the chat and session
// lists of the watch streams, and the agent enumerations inside them and
// inside tool arguments. Every reader takes a parsed JSON value and gives
// the record or the read's failure (its text is the whole report: "missing
// field `deviceId`", "invalid type: null, expected a boolean").
//
// The records are the shared ones of proto/entities.hpp, read through their
// one description; only the reading options differ from the engine's own
// reads: date-times are taken in the forgiving form (blanks between the
// components, an offset without its colon, digits past the ninth ignored),
// and null is named "null" in failures.
//
//   auto chats = mcp::read_chats(first_item);      // a JSON array of chats
//   if (!chats) return fail("WatchChats: unexpected shape", chats.error());
#include <expected>
#include <optional>
#include <type_traits>
#include <vector>

#include "json/json.hpp"
#include "proto/entities.hpp"

namespace tavik::mcp {

// The failure of one read; no part of the record is kept.
using JsonReadError = json::Error;

// The reading options of every engine view.
json::ReadOptions engine_view_options();

// Reads T (a record, a list of records or an enumeration) from a parsed
// value under the engine view's options.
template <class T, class C = json::Codec<T>>
std::expected<T, JsonReadError> read_view(const json::Node& value) {
  const json::ReadOptions options = engine_view_options();
  return json::read_value<T, C>(value, options);
}

// A JSON array of chats, read in order; the first chat that fails fails the
// list with its own failure. Anything but an array: "invalid type: ...,
// expected a sequence".
std::expected<std::vector<proto::Chat>, JsonReadError> read_chats(const json::Node& value);
std::expected<proto::Chat, JsonReadError> read_chat(const json::Node& value);

// The same for sessions.
std::expected<std::vector<proto::Session>, JsonReadError> read_sessions(const json::Node& value);
std::expected<proto::Session, JsonReadError> read_session(const json::Node& value);

// A chat's child kind from any JSON value: exactly "side" or "subagent",
// else none. Never fails.
std::optional<proto::ChildKind> read_child_kind_lenient(const json::Node& value);

// A chat configuration's model options: the object's members in their order,
// values kept as given. Anything but an object: "invalid type: ..., expected
// a map".
std::expected<json::Value, JsonReadError> read_model_options(const json::Node& value);

// An agent's tool call, tagged by its "kind" member wherever it stands: one
// of "exec", "readFile", "writeFile", "editFile", "applyPatch", "search",
// "glob", "webFetch", "webSearch", "todo", "mcp", "unknown"; the other
// members are that kind's fields.
std::expected<proto::ToolCall, JsonReadError> read_tool_call(const json::Node& value);

// ---------------------------------------------------------------------------
// Agent enumerations (HarnessId, ReasoningLevel, SandboxLevel, AccessMode,
// SteeringMode, DoneStatus, ProgramState, ProgramInputKind, SessionStatus,
// WaitingKind, TodoStatus, ToolReviewStatus)
// ---------------------------------------------------------------------------

// Written as its exact name: a JSON string.
template <class E>
  requires std::is_enum_v<E>
json::Value enum_to_json(E value) {
  return json::to_value(value);
}

// Read strictly: the exact name, or an object whose single key is the name
// and whose value is null. A name that is no variant fails listing the names
// in declared order; an object without exactly one key fails with "invalid
// value: map, expected map with a single key"; other JSON types with
// "invalid type: ..., expected string or map". WaitingKind takes every other
// name as other.
template <class E>
  requires std::is_enum_v<E>
std::expected<E, JsonReadError> enum_from_json(const json::Node& value) {
  return read_view<E>(value);
}

// A todo item's status: none for null, and none for anything that does not
// read strictly. Never fails for content that came from JSON text.
std::optional<proto::TodoStatus> read_todo_status_lenient(const json::Node& value);

// A tool review's status as it stands in a buffered copy: as the strict
// reader, but an object's single member may also hold an empty object.
std::expected<proto::ToolReviewStatus, JsonReadError> read_tool_review_status(const json::Node& value);

}  // namespace tavik::mcp
