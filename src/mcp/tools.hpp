#pragma once
// The MCP tool set offered to one agent chat. It holds the engine client of
// that chat, so every tool it runs acts as the chat, the tables its tools
// keep between calls (the last message sent to each chat, the folder each
// device's commands start in), and a catalogue of tool handlers: what each
// tool is shown as, which origins are offered it, and what runs when it is
// called. The built-in catalogue lists every tool; a tool whose body is not
// part of this build answers "unknown tool: <name>".
//
//   auto tools = std::make_shared<Tools>(Tools::create(std::move(tavik)));
//   if (tools->has("whoami")) auto outcome = co_await tools->call("whoami", args);

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "mcp/tavik.hpp"
#include "proto/entities.hpp"
#include "proto/tool_descriptors.hpp"
#include "rpc/service.hpp"

namespace tavik::mcp {


// One entry of a `tools/list` reply.
using ListedTool = proto::ListedTool;

class Tools;

// A tool's value, or the message of its failure meant for the agent.
using ToolOutcome = std::expected<json::Value, std::string>;

// How a server paces a tool's calls, so that one agent's calls never hold up
// another's.
struct CallTraits {
  // A heavy tool may build a reply of megabytes (a rendered transcript). Its
  // calls run apart from the threads that serve requests, where the server
  // has such a place, so that other callers keep being answered meanwhile.
  enum class Load : std::uint8_t { Light, Heavy };
  // A waiting tool spends most of a call waiting (for another chat's turn,
  // for background work). While it waits it holds one of its grant's wait
  // places rather than a work turn, and takes a work turn only once it has
  // its reply, so that an agent waiting on several chats can still work.
  enum class Pace : std::uint8_t { Works, Waits };
  Load load = Load::Light;
  Pace pace = Pace::Works;
};

// One tool of a catalogue. `run` gets the tool set it was called through and
// the call's arguments unchanged (any JSON; {} when the call had none); it
// may run for minutes and may be abandoned at any suspension point when its
// request is cancelled.
struct ToolHandler {
  ListedTool definition;
  // Whether an origin is offered the tool, from whether it names a chat and
  // whether it waits on background work (counted only with a chat). Empty:
  // the rule every tool of the built-in catalogue follows
  // (proto::tool_offered).
  std::function<bool(bool in_chat, bool waits_on_background)> offered;
  using Run = std::function<rpc::Task<ToolOutcome>(Tools&, json::Value arguments)>;
  Run run;
  CallTraits traits = {};
};

// The last message a tool sent to a chat: the chat's session as it was just
// before the send (none when it had none) and the id the engine gave the
// message.
struct PendingTurn {
  std::optional<proto::Session> session;
  std::optional<std::string> message_id;
};

// Per chat id, the last message sent to it, shared with the waits that use
// it. The lock is held for one lookup, insertion or removal only.
class PendingTurns {
 public:
  std::shared_ptr<const PendingTurn> find(const std::string& chat_id) const;
  // Replaces whatever the chat had.
  void put(const std::string& chat_id, std::shared_ptr<const PendingTurn> turn);
  // Removes the chat's entry only while it is still `turn` itself, so that an
  // older wait never clears a newer send.
  void clear_if(const std::string& chat_id, const std::shared_ptr<const PendingTurn>& turn);

 private:
  mutable std::mutex mutex_;  // guards turns_
  std::map<std::string, std::shared_ptr<const PendingTurn>, std::less<>> turns_;
};

namespace tools {
// The tools the engine offers, in the order agents see them.
std::vector<ToolHandler> catalogue();
}  // namespace tools

// Per device id, the folder the next shell command there starts in. The lock
// is held for one lookup, insertion or removal only.
class CommandFolders {
 public:
  std::optional<std::string> find(const std::string& device_id) const;
  void remember(const std::string& device_id, std::string folder);
  void forget(const std::string& device_id);

 private:
  mutable std::mutex mutex_;  // guards folders_
  std::map<std::string, std::string, std::less<>> folders_;
};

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
  // The traits of the tool of that name; a light, working one's for a name
  // this origin is not offered.
  CallTraits traits(std::string_view name) const;
  // The tools this origin is offered, in catalogue order.
  std::vector<ListedTool> list() const;
  // A tool's value, or the message of its failure; an unknown name fails
  // with "unknown tool: <name>".
  rpc::Task<ToolOutcome> call(std::string name, json::Value arguments);

  PendingTurns& pending_turns() { return *pending_turns_; }
  CommandFolders& command_folders() { return *command_folders_; }

 private:
  Tools(Tavik client, std::vector<ToolHandler> catalogue);
  const ToolHandler* find(std::string_view name) const;

  Tavik client_;
  std::unique_ptr<PendingTurns> pending_turns_;
  std::unique_ptr<CommandFolders> command_folders_;
  // Only the tools this origin is offered.
  std::vector<ToolHandler> catalogue_;
};

}  // namespace tavik::mcp
