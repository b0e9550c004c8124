#include "mcp/tools.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include "mcp/tool_body.hpp"
#include "mcp/tool_catalog.hpp"
#include "mcp/tools_batch.hpp"
#include "mcp/tools_commands.hpp"
#include "mcp/tools_create.hpp"
#include "mcp/tools_listing.hpp"
#include "mcp/tools_media.hpp"
#include "mcp/tools_messaging.hpp"
#include "mcp/tools_reading.hpp"
#include "proto/unicode.hpp"

// The bodies of the tools. Each group of tools keeps its bodies as free
// functions in its own module; the dispatch table below names them.

namespace tavik::mcp {
namespace {

using ToolRun = rpc::Task<ToolOutcome> (*)(Tools&, json::Value);

struct ToolRow {
  std::string_view name;
  ToolRun run;
  CallTraits traits;
};

template <auto Body>
ToolRow row(std::string_view name, CallTraits traits = {}) {
  return ToolRow{name, tool_body<Body>(), traits};
}

// Tools that render transcripts build the largest replies; the waits hold a
// call open for up to an hour.
constexpr CallTraits kHeavy{.load = CallTraits::Load::Heavy};
constexpr CallTraits kHeavyWait{.load = CallTraits::Load::Heavy, .pace = CallTraits::Pace::Waits};
constexpr CallTraits kWait{.pace = CallTraits::Pace::Waits};

// One row per tool body, by tool name. A tool of the catalogue without a row
// answers "unknown tool: <name>".
const std::vector<ToolRow>& dispatch_table() {
  static const std::vector<ToolRow> table = {
      // Listings and reading.
      row<&tools::whoami>("whoami"),
      row<&tools::list_devices>("list_devices"),
      row<&tools::device_stats>("device_stats"),
      row<&tools::list_projects>("list_projects"),
      row<&tools::list_harnesses>("list_harnesses"),
      row<&tools::list_models>("list_models"),
      row<&tools::list_chats>("list_chats"),
      row<&tools::get_chat>("get_chat", kHeavy),
      row<&tools::read_chat>("read_chat", kHeavy),
      // Messaging, waits and chat control.
      row<&send_message>("send_message", kHeavy),
      row<&wait_for_turn_tool>("wait_for_turn", kHeavyWait),
      row<&interrupt_chat>("interrupt_chat"),
      row<&respond_to_input>("respond_to_input"),
      row<&archive_chat>("archive_chat"),
      // Chat creation and batches.
      row<&create_chat>("create_chat", kHeavy),
      row<&create_chats>("create_chats", kHeavy),
      row<&send_messages>("send_messages", kHeavy),
      // Commands, images, visuals and background waits.
      row<&commands::run_command>("run_command"),
      row<&commands::command_output>("command_output"),
      row<&commands::stop_command>("stop_command"),
      row<&commands::list_commands>("list_commands"),
      row<&media::show_image>("show_image"),
      row<&media::show_visual>("show_visual"),
      row<&media::wait_on_background>("wait_on_background", kWait),
  };
  return table;
}

rpc::Task<ToolOutcome> unknown_tool(std::string name) {
  co_return std::unexpected("unknown tool: " + proto::unicode::echoed_text(name));
}

ToolHandler builtin_handler(proto::ListedTool definition) {
  const std::vector<ToolRow>& table = dispatch_table();
  auto it = std::ranges::find(table, std::string_view(definition.name), &ToolRow::name);
  ToolHandler handler{std::move(definition), {}, {}};
  if (it != table.end()) {
    handler.run = it->run;
    handler.traits = it->traits;
  } else {
    handler.run = [name = handler.definition.name](Tools&, json::Value) { return unknown_tool(name); };
  }
  return handler;
}

}  // namespace

std::shared_ptr<const PendingTurn> PendingTurns::find(const std::string& chat_id) const {
  std::lock_guard lock(mutex_);
  auto it = turns_.find(chat_id);
  return it == turns_.end() ? nullptr : it->second;
}

void PendingTurns::put(const std::string& chat_id, std::shared_ptr<const PendingTurn> turn) {
  std::lock_guard lock(mutex_);
  turns_.insert_or_assign(chat_id, std::move(turn));
}

void PendingTurns::clear_if(const std::string& chat_id, const std::shared_ptr<const PendingTurn>& turn) {
  std::lock_guard lock(mutex_);
  auto it = turns_.find(chat_id);
  if (it != turns_.end() && it->second == turn) turns_.erase(it);
}

std::optional<std::string> CommandFolders::find(const std::string& device_id) const {
  std::lock_guard lock(mutex_);
  auto it = folders_.find(device_id);
  if (it == folders_.end()) return std::nullopt;
  return it->second;
}

void CommandFolders::remember(const std::string& device_id, std::string folder) {
  std::lock_guard lock(mutex_);
  folders_.insert_or_assign(device_id, std::move(folder));
}

void CommandFolders::forget(const std::string& device_id) {
  std::lock_guard lock(mutex_);
  folders_.erase(device_id);
}

std::vector<ToolHandler> tools::catalogue() {
  std::vector<ToolHandler> out;
  for (auto& definition : tool_definitions()) out.push_back(builtin_handler(std::move(definition)));
  return out;
}

Tools Tools::create(Tavik client) {
  return with_catalogue(std::move(client), tools::catalogue());
}

Tools Tools::with_catalogue(Tavik client, std::vector<ToolHandler> catalogue) {
  return Tools(std::move(client), std::move(catalogue));
}

Tools::Tools(Tavik client, std::vector<ToolHandler> catalogue)
    : client_(std::move(client)),
      pending_turns_(std::make_unique<PendingTurns>()),
      command_folders_(std::make_unique<CommandFolders>()) {
  const Origin& o = client_.origin();
  const proto::ToolOffer offer{.calling_chat = o.chat_id.has_value(),
                               .waits_on_background = o.chat_id.has_value() && o.waits_on_background};
  std::erase_if(catalogue, [&](const ToolHandler& h) {
    if (h.offered) return !h.offered(offer.calling_chat, offer.waits_on_background);
    return !proto::tool_offered(h.definition, offer);
  });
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

CallTraits Tools::traits(std::string_view name) const {
  const ToolHandler* handler = find(name);
  return handler ? handler->traits : CallTraits{};
}

std::vector<ListedTool> Tools::list() const {
  std::vector<ListedTool> out;
  out.reserve(catalogue_.size());
  for (const auto& h : catalogue_) out.push_back(h.definition);
  return out;
}

rpc::Task<ToolOutcome> Tools::call(std::string name, json::Value arguments) {
  const ToolHandler* handler = find(name);
  if (!handler) co_return std::unexpected("unknown tool: " + proto::unicode::echoed_text(name));
  auto run = handler->run;  // the catalogue may not move while the tool runs, but keep our own
  ToolOutcome outcome = co_await run(*this, std::move(arguments));
  co_return outcome;
}

}  // namespace tavik::mcp
