#include "mcp/tools_commands.hpp"

#include <utility>
#include <vector>

#include "base/co_try.hpp"
#include "base/utf8.hpp"
#include "mcp/joined_reads.hpp"
#include "mcp/resolve.hpp"
#include "mcp/tavik_call.hpp"
#include "mcp/value_writing.hpp"
#include "proto/command_methods.hpp"

namespace tavik::mcp::commands {
namespace {

constexpr std::string_view kTooOld =
    "That device's Tavik is too old to run commands: update Tavik there and restart it";

// The folder a remembered entry names no longer exists there.
constexpr std::string_view kNoFolder = "No folder";

std::string handle_of(std::string_view command_id, std::string_view device_id) {
  std::string out(command_id);
  out += '@';
  out += device_id;
  return out;
}

// `object`'s members in order, `id` replaced (where it stands) when given,
// then `device` set to the summary.
json::Value rewritten(const json::Node& object, const std::optional<std::string>& id,
                      const std::optional<json::Value>& device) {
  ObjectWriter out;
  for (const json::Member& m : object.members()) {
    out.key(m.name());
    out.value(json::Value::copy_of(m.value));
  }
  if (id) out.write_member("id", *id);
  if (device) out.write_member("device", *device);
  return out.finish();
}

// The device part of a handle: "cmd-1@dev-2" is cmd-1 on dev-2; without an
// at sign the id is this device's.
std::pair<std::string, std::optional<std::string>> split_handle(std::string_view handle) {
  const auto at = handle.rfind('@');
  if (at == std::string_view::npos) return {std::string(handle), std::nullopt};
  return {std::string(handle.substr(0, at)), std::string(handle.substr(at + 1))};
}

void put_target(ObjectWriter& params, const CommandDevice& device) {
  if (device.target) params.write_member("targetDeviceId", *device.target);
}

rpc::Task<ToolOutcome> by_id(Tavik tavik, std::string method, proto::IdArgs args) {
  auto parts = split_handle(args.id);
  const std::string command_id = std::move(parts.first);
  auto resolving = device_info(tavik, std::move(parts.second));
  auto device = co_await std::move(resolving);
  if (!device) co_return std::unexpected(device.error().display());
  ObjectWriter params;
  params.write_member("id", command_id);
  put_target(params, *device);
  json::Value sent = params.finish();
  auto asking = tavik.try_request(std::move(method), std::move(sent));
  auto reply = co_await std::move(asking);
  if (!reply) co_return std::unexpected(said(reply.error()));
  if (!(*reply)->is_object()) co_return std::move(*reply);
  co_return rewritten(**reply, args.id, device->summary);
}

}  // namespace

rpc::Task<TavikResult<CommandDevice>> device_info(Tavik tavik, std::optional<std::string> device) {
  auto reading = local_device_and_devices(tavik);
  TAVIK_CO_TRY(seen, co_await std::move(reading));

  // None named is this device; a name goes to the resolver, whose failures
  // list the devices there are.
  TavikResult<std::string> resolved = seen.local_device_id;
  if (device && !base::trim_white_space(*device).empty()) {
    auto resolving = resolve_device(tavik, std::move(device));
    resolved = co_await std::move(resolving);
    if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  }

  std::optional<std::string> name;
  for (const auto& d : seen.devices)
    if (d.id == *resolved) {
      if (!d.name.empty()) name = d.name;
      break;
    }
  const bool is_local = *resolved == seen.local_device_id;
  ObjectWriter summary;
  summary.write_member("id", *resolved);
  summary.write_member("name", name);
  summary.write_member("local", is_local);
  CommandDevice out{summary.finish(), std::nullopt, *resolved};
  if (!is_local) out.target = *resolved;
  co_return out;
}

std::string said(const rpc::RpcError& error) {
  switch (error.kind) {
    case rpc::RpcError::Kind::UnknownMethod:
      return std::string(kTooOld);
    case rpc::RpcError::Kind::Failed:
      return error.message;
    default:
      return error.display();
  }
}

rpc::Task<ToolOutcome> run_command(Tools& tools, proto::RunArgs args) {
  Tavik tavik = tools.client();
  CommandFolders& folders = tools.command_folders();
  if (base::trim_white_space(args.command).empty()) co_return std::unexpected(std::string("command is empty"));
  auto resolving = device_info(tavik, args.device);
  auto device = co_await std::move(resolving);
  if (!device) co_return std::unexpected(device.error().display());

  std::optional<std::string> given;
  if (args.cwd) {
    const std::string_view trimmed = base::trim_white_space(*args.cwd);
    if (!trimmed.empty()) given = std::string(trimmed);
  }
  std::optional<std::string> remembered;
  if (!given) remembered = folders.find(device->id);
  const std::optional<std::string>& folder = given ? given : remembered;

  const std::uint64_t secs = proto::command_wait_secs(args);
  const std::uint64_t timeout_ms = secs == 0 ? 1000 : secs * 1000;

  proto::RunCommandParams sent;
  sent.command = args.command;
  sent.cwd = folder;
  sent.chat_id = tavik.origin().chat_id;
  sent.timeout_ms = timeout_ms;
  sent.background = args.background;
  auto sending = tavik.try_call(proto::kRunCommand, sent, device->target);
  auto reply = co_await std::move(sending);
  if (!reply && remembered && reply.error().kind == rpc::RpcError::Kind::Failed &&
      reply.error().message.starts_with(kNoFolder)) {
    folders.forget(device->id);
    sent.cwd.reset();
    auto resending = tavik.try_call(proto::kRunCommand, sent, device->target);
    reply = co_await std::move(resending);
  }
  if (!reply) co_return std::unexpected(said(reply.error()));
  if (!(*reply)->is_object()) co_return std::move(*reply);

  std::optional<std::string> id;
  if (args.background) {
    if (const json::Node* engine_id = (*reply)->find("id"); engine_id && engine_id->is_string())
      id = handle_of(engine_id->as_string(), device->id);
  } else if (const json::Node* ended = (*reply)->find("cwd"); ended && ended->is_string()) {
    folders.remember(device->id, std::string(ended->as_string()));
  } else if (given) {
    folders.remember(device->id, *given);
  }
  co_return rewritten(**reply, id, device->summary);
}

rpc::Task<ToolOutcome> command_output(Tavik tavik, proto::IdArgs args) {
  auto reading = by_id(std::move(tavik), "ReadCommandOutput", std::move(args));
  auto out = co_await std::move(reading);
  co_return out;
}

rpc::Task<ToolOutcome> stop_command(Tavik tavik, proto::IdArgs args) {
  auto stopping = by_id(std::move(tavik), "StopCommand", std::move(args));
  auto out = co_await std::move(stopping);
  co_return out;
}

rpc::Task<ToolOutcome> list_commands(Tavik tavik, proto::ListArgs args) {
  auto resolving = device_info(tavik, std::move(args.device));
  auto device = co_await std::move(resolving);
  if (!device) co_return std::unexpected(device.error().display());
  auto asking = tavik.try_call(proto::kListBackgroundCommands,
                               proto::CommandListParams{tavik.origin().chat_id}, device->target);
  auto reply = co_await std::move(asking);
  if (!reply) co_return std::unexpected(said(reply.error()));

  json::Value commands = std::move(*reply);
  if (commands->is_array()) {
    std::string text = "[";
    for (const json::Node& item : commands->items()) {
      if (text.size() > 1) text += ',';
      const json::Node* id = item.is_object() ? item.find("id") : nullptr;
      if (id && id->is_string())
        text += json::to_text(*rewritten(item, handle_of(id->as_string(), device->id), std::nullopt));
      else
        text += json::to_text(item);
    }
    text += ']';
    commands = json::parse_own(text);
  }
  ObjectWriter out;
  out.write_member("device", device->summary);
  out.write_member("commands", commands);
  co_return out.finish();
}

}  // namespace tavik::mcp::commands
