#pragma once
// The MCP tool set offered to one agent chat. It holds the engine client of
// that chat, so every tool it runs acts as the chat. The catalogue is empty
// until the tool handlers join it: `has` answers no and `list` nothing.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "mcp/tavik.hpp"
#include "proto/tool_descriptors.hpp"
#include "rpc/service.hpp"

namespace tavik::mcp {

// One entry of a `tools/list` reply.
using ListedTool = proto::ListedTool;

class Tools {
 public:
  static Tools create(Tavik client);

  Tools(Tools&&) noexcept = default;
  Tools& operator=(Tools&&) noexcept = default;

  Tavik& client() { return client_; }
  const Origin& origin() const { return client_.origin(); }

  bool has(std::string_view name) const;
  // The tools this origin is offered, in catalogue order.
  std::vector<ListedTool> list() const;
  // A tool's value, or the message of its failure.
  rpc::Task<std::expected<json::Value, std::string>> call(std::string name, json::Value arguments);

 private:
  explicit Tools(Tavik client) : client_(std::move(client)) {}
  Tavik client_;
};

}  // namespace tavik::mcp
