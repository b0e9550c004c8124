#include "mcp/tools.hpp"

#include <algorithm>

namespace tavik::mcp {

std::vector<ToolHandler> tools::catalogue() {
  return {};
}

Tools Tools::create(Tavik client) {
  return with_catalogue(std::move(client), tools::catalogue());
}

Tools Tools::with_catalogue(Tavik client, std::vector<ToolHandler> catalogue) {
  return Tools(std::move(client), std::move(catalogue));
}

Tools::Tools(Tavik client, std::vector<ToolHandler> catalogue) : client_(std::move(client)) {
  const Origin& o = client_.origin();
  const bool in_chat = o.chat_id.has_value();
  const bool waits = in_chat && o.waits_on_background;
  std::erase_if(catalogue, [&](const ToolHandler& h) { return h.offered && !h.offered(in_chat, waits); });
  catalogue_ = std::move(catalogue);
}

const ToolHandler* Tools::find(std::string_view name) const {
  auto it = std::find_if(catalogue_.begin(), catalogue_.end(),
                         [&](const ToolHandler& h) { return h.definition.name == name; });
  return it == catalogue_.end() ? nullptr : &*it;
}

bool Tools::has(std::string_view name) const {
  return find(name) != nullptr;
}

std::vector<ListedTool> Tools::list() const {
  std::vector<ListedTool> out;
  out.reserve(catalogue_.size());
  for (const auto& h : catalogue_) out.push_back(h.definition);
  return out;
}

rpc::Task<ToolOutcome> Tools::call(std::string name, json::Value arguments) {
  const ToolHandler* handler = find(name);
  if (!handler) co_return std::unexpected("unknown tool: " + name);
  auto run = handler->run;  // the catalogue may not move while the tool runs, but keep our own
  ToolOutcome outcome = co_await run(*this, std::move(arguments));
  co_return outcome;
}

}  // namespace tavik::mcp
