#include "engine/methods/method_table.hpp"

#include <cstdio>
#include <cstdlib>

namespace tavik::engine {

void MethodTable::add(MethodRow row) {
  const std::string_view name = row.name;
  // The row's screen is the one place that keeps such a request to the
  // calling chat (AgentGate::bind_calling_chat): without one, an agent could
  // name any chat.
  if (row.facts.agents && row.facts.calling_chat && !row.screen) {
    std::fprintf(stderr, "method %.*s acts on the calling chat without binding it\n", static_cast<int>(name.size()),
                 name.data());
    std::abort();
  }
  if (!rows_.emplace(name, std::move(row)).second) {
    std::fprintf(stderr, "method %.*s declared twice\n", static_cast<int>(name.size()), name.data());
    std::abort();
  }
}

const MethodRow* MethodTable::find(std::string_view name) const {
  auto it = rows_.find(name);
  return it == rows_.end() ? nullptr : &it->second;
}

std::vector<std::string_view> MethodTable::names() const {
  std::vector<std::string_view> out;
  out.reserve(rows_.size());
  for (const auto& [name, row] : rows_) out.push_back(name);
  return out;
}

rpc::MethodTraits MethodTable::traits(std::string_view method) const {
  const MethodRow* row = find(method);
  if (!row) return {};
  return rpc::MethodTraits{.open_to_agents = row->facts.agents,
                           .announces_stream = row->facts.announces_stream};
}

std::optional<std::string> MethodTable::lane(std::string_view method, const json::Node& params) const {
  const MethodRow* row = find(method);
  if (!row || row->facts.lane_key.empty()) return std::nullopt;
  // A request without its key (or with one that is not text) still keeps
  // order, in the lane of the empty name.
  if (const json::Node* key = params.find(row->facts.lane_key); key && key->is_string())
    return std::string(key->as_string());
  return std::string();
}

MethodTable engine_methods() {
  MethodTable table;
  add_engine_info_methods(table);
  add_watch_methods(table);
  add_doc_message_methods(table);
  add_chat_methods(table);
  add_queue_methods(table);
  add_chat_focus_methods(table);
  add_repository_methods(table);
  add_repo_config_methods(table);
  add_change_request_methods(table);
  add_folder_methods(table);
  add_workspace_file_methods(table);
  add_terminal_methods(table);
  add_command_methods(table);
  add_project_action_methods(table);
  add_account_methods(table);
  add_device_methods(table);
  add_harness_methods(table);
  add_upload_methods(table);
  add_visual_methods(table);
  return table;
}

}  // namespace tavik::engine
