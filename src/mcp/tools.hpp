#pragma once
// The MCP tool set offered to one agent chat. It holds the engine client of
// that chat, so every tool it runs acts as the chat, and a catalogue of tool
// handlers: what each tool is shown as, which origins are offered it, and
// what runs when it is called. The built-in catalogue is empty until the tool
// handlers join it: `has` then answers no and `list` nothing.
//
//   auto tools = std::make_shared<Tools>(Tools::create(std::move(tavik)));
//   if (tools->has("whoami")) auto outcome = co_await tools->call("whoami", args);

#include <expected>
#include <functional>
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

class Tools;

// A tool's value, or the message of its failure meant for the agent.
using ToolOutcome = std::expected<json::Value, std::string>;

// One tool of a catalogue. `run` gets the tool set it was called through and
// the call's arguments unchanged (any JSON; {} when the call had none); it
// may run for minutes and may be abandoned at any suspension point when its
// request is cancelled.
struct ToolHandler {
  ListedTool definition;
  // Whether an origin is offered the tool, from whether it names a chat and
  // whether it waits on background work (counted only with a chat). Empty:
  // every origin is.
  std::function<bool(bool in_chat, bool waits_on_background)> offered;
  std::function<rpc::Task<ToolOutcome>(Tools&, json::Value arguments)> run;
};

namespace tools {
// The tools the engine offers, in the order agents see them.
std::vector<ToolHandler> catalogue();
}  // namespace tools

class Tools {
 public:
  // A tool set over the built-in catalogue.
  static Tools create(Tavik client);
  // A tool set over `catalogue`, in its order.
  static Tools with_catalogue(Tavik client, std::vector<ToolHandler> catalogue);

  Tools(Tools&&) noexcept = default;
  Tools& operator=(Tools&&) noexcept = default;

  Tavik& client() { return client_; }
  const Origin& origin() const { return client_.origin(); }

  // True when this origin is offered a tool of exactly that name.
  bool has(std::string_view name) const;
  // The tools this origin is offered, in catalogue order.
  std::vector<ListedTool> list() const;
  // A tool's value, or the message of its failure; an unknown name fails
  // with "unknown tool: <name>".
  rpc::Task<ToolOutcome> call(std::string name, json::Value arguments);

 private:
  Tools(Tavik client, std::vector<ToolHandler> catalogue);
  const ToolHandler* find(std::string_view name) const;

  Tavik client_;
  // Only the tools this origin is offered.
  std::vector<ToolHandler> catalogue_;
};

}  // namespace tavik::mcp
