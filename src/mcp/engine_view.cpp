/*
 * Reads parsed engine JSON into the shared records, with one set of options for every reader. Most
 * readers go through `read_view`; tool calls and tool review statuses take the buffered way with
 * the same options. The lenient readers turn a failed read into none, so their callers cannot tell
 * a bad value from an absent one.
 */
#include "mcp/engine_view.hpp"

#include <utility>

#include "proto/agent.hpp"

namespace tavik::mcp {

json::ReadOptions engine_view_options() {
  json::ReadOptions options;
  options.null_name = "null";
  options.date_time = base::DateTimeReading::Lenient;
  return options;
}

std::expected<std::vector<proto::Chat>, JsonReadError> read_chats(const json::Node& value) {
  return read_view<std::vector<proto::Chat>>(value);
}

std::expected<proto::Chat, JsonReadError> read_chat(const json::Node& value) {
  return read_view<proto::Chat>(value);
}

std::expected<std::vector<proto::Session>, JsonReadError> read_sessions(const json::Node& value) {
  return read_view<std::vector<proto::Session>>(value);
}

std::expected<proto::Session, JsonReadError> read_session(const json::Node& value) {
  return read_view<proto::Session>(value);
}

std::optional<proto::ChildKind> read_child_kind_lenient(const json::Node& value) {
  auto kind = read_view<proto::ChildKind, proto::BareName<proto::ChildKind>>(value);
  if (!kind) return std::nullopt;
  return *kind;
}

// The codec is named here because the target type, a plain JSON value, does not itself say that an
// object is required.
std::expected<json::Value, JsonReadError> read_model_options(const json::Node& value) {
  return read_view<json::Value, proto::JsonObject>(value);
}

// Buffered reading lets "kind" choose the variant even when that kind's fields stand before it.
std::expected<proto::ToolCall, JsonReadError> read_tool_call(const json::Node& value) {
  const json::ReadOptions options = engine_view_options();
  return json::read_buffered<proto::ToolCall>(value, options);
}

std::optional<proto::TodoStatus> read_todo_status_lenient(const json::Node& value) {
  if (value.is_null()) return std::nullopt;
  auto status = read_view<proto::TodoStatus, proto::StrictTodoStatus>(value);
  if (!status) return std::nullopt;
  return *status;
}

// Sets up the reader by hand, since the buffered scope must be opened on the very reader the codec
// uses, and `read_view` does not expose its own.
std::expected<proto::ToolReviewStatus, JsonReadError> read_tool_review_status(const json::Node& value) {
  const json::ReadOptions options = engine_view_options();
  json::Reader r(json::Path::Buffered, options);
  // Inside a buffered copy an empty object stands for a unit value.
  json::Reader::BufferedScope scope(r, true);
  proto::ToolReviewStatus status{};
  // The codec signals failure by returning false and leaves the text in the reader, so the error
  // is made from there and `status` is dropped.
  if (!json::Codec<proto::ToolReviewStatus>::read(status, value, r))
    return std::unexpected(JsonReadError{r.message()});
  return status;
}

}  // namespace tavik::mcp
