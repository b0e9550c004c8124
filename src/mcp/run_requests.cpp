/*
 * Turns the records of a run into JSON values with the json library's serializers, and reads model
 * descriptions back from JSON, handing a reading error to the caller as the unexpected value.
 */
#include "mcp/run_requests.hpp"

#include <string>

#include "json/json.hpp"
#include "mcp/engine_view.hpp"

namespace tavik::mcp {

json::Value run_request_value(const proto::RunRequest& request) {
  return json::to_value(request);
}

json::Value mcp_server_value(const proto::McpServer& server) {
  return json::to_value(server);
}

json::Value mcp_http_value(const proto::McpHttp& http) {
  return json::to_value(http);
}

json::Value worktree_value(const proto::WorktreeSpec& worktree) {
  return json::to_value(worktree);
}

json::Value session_command_value(const doc::SessionCommandPayload& command) {
  return json::to_value(command);
}

// Written as text first, so that the command's own serializer can fill the value right after its
// key in the same Writer; the finished text is then parsed into the returned value.
json::Value queue_command_params(std::string_view chat_id, const doc::SessionCommandPayload& command) {
  std::string text;
  json::Writer w(text);
  w.begin_object();
  w.key("chatId");
  w.string(chat_id);
  w.key("command");
  json::write(command, w);
  w.end_object();
  return json::parse_own(text);
}

std::expected<proto::Model, json::Error> read_model(const json::Node& value) {
  return read_view<proto::Model>(value);
}

std::expected<std::vector<proto::Model>, json::Error> read_models(const json::Node& value) {
  return read_view<std::vector<proto::Model>>(value);
}

}  // namespace tavik::mcp
