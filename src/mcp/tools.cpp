#include "mcp/tools.hpp"

namespace tavik::mcp {

Tools Tools::create(Tavik client) {
  return Tools(std::move(client));
}

bool Tools::has(std::string_view) const {
  return false;
}

std::vector<ListedTool> Tools::list() const {
  return {};
}

rpc::Task<std::expected<json::Value, std::string>> Tools::call(std::string name, json::Value) {
  co_return std::unexpected("unknown tool: " + name);
}

}  // namespace tavik::mcp
