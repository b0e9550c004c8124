#pragma once
// The agents' shell command tools: run_command, command_output,
// stop_command and list_commands. The engine runs the commands (its own
// device's, or another device's when the request names it); these tools
// resolve the device an agent names, describe it in every reply, give a
// background command a handle that names its device ("<command id>@<device
// id>"), and remember per device the folder the last foreground command
// there ended in, so that `cd` carries over to the next command.
//
//   auto reply = co_await commands::run_command(tools, args);   // the tool set's folders
//   auto output = co_await commands::command_output(tavik, {.id = "cmd-1@dev-2"});

#include <optional>
#include <string>
#include <string_view>

#include "json/value.hpp"
#include "mcp/tavik.hpp"
#include "mcp/tools.hpp"
#include "proto/tool_arguments.hpp"
#include "rpc/frames.hpp"

namespace tavik::mcp::commands {

// The device a command tool acts on: its summary for the reply ({"id",
// "name", "local"}) and, for a device other than this one, the id sent as
// `targetDeviceId`.
struct CommandDevice {
  json::Value summary;
  std::optional<std::string> target;
  std::string id;
};

// Reads the devices and this device's id together, then resolves the named
// device (none or blank: this one).
rpc::Task<TavikResult<CommandDevice>> device_info(Tavik tavik, std::optional<std::string> device);

// The text an agent reads for a failed command request: a device whose
// engine lacks the method is "too old"; the engine's own refusals come word
// for word; other failures as they display.
std::string said(const rpc::RpcError& error);

// run_command: "command is empty" for a blank command; the time limit is
// 120 s when absent, 1 s for 0 and at most 600 s. The folder a foreground
// command ended in is kept in the tool set's command folders.
rpc::Task<ToolOutcome> run_command(Tools& tools, proto::RunArgs args);
// command_output and stop_command take "<command id>@<device>" or a bare
// command id (this device).
rpc::Task<ToolOutcome> command_output(Tavik tavik, proto::IdArgs args);
rpc::Task<ToolOutcome> stop_command(Tavik tavik, proto::IdArgs args);
// {"device": summary, "commands": the engine's list with handles as ids}.
rpc::Task<ToolOutcome> list_commands(Tavik tavik, proto::ListArgs args);

}  // namespace tavik::mcp::commands
