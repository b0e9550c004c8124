// Device commands run for chats, in the foreground or the background.
//
// Agents reach RunCommand, StopCommand, ReadCommandOutput and
// ListBackgroundCommands too, from a chat in full access and on that chat's
// own commands (their screens below); an agent without a chat is not bound
// to one.

#include "base/result.hpp"
#include "base/time.hpp"
#include "engine/assembly/services.hpp"
#include "engine/core/runtime.hpp"
#include "engine/methods/replies.hpp"
#include "engine/methods/rows.hpp"
#include "engine/repos/repos.hpp"
#include "engine/sessions/sessions.hpp"
#include "engine/terminals/commands.hpp"
#include "engine/repos/run_folder.hpp"
#include "proto/command_methods.hpp"
#include "proto/terminal_params.hpp"

namespace tavik::engine {
namespace {

using rpc::RpcError;
using rpc::RpcResult;

template <class T>
RpcResult<T> answer(EngineResult<T> result) {
  if (!result) return std::unexpected(failed(result.error()));
  return std::move(*result);
}

constexpr std::string_view kCommandsNeedFullAccess =
    "A command runs as the person, unconfined: only a chat with full access runs one. "
    "Ask the person to give this chat full access, or to run it themselves";

// Before the parameters are read: a chat short of full access runs or
// reaches no command, whatever it sent. A run or a listing from a chat that
// may is bound to that chat.
template <bool kBound>
RpcResult<json::Value> commands_of_full_access([[maybe_unused]] std::string_view method, AgentGate& gate, json::Value params) {
  if (!gate.chat()) return params;
  if (!gate.full_access()) return std::unexpected(agent_refusal(kCommandsNeedFullAccess));
  if constexpr (!kBound) {
    return params;
  } else {
    const json::Node* object = TAVIK_TRY(object_to_rewrite(std::string(method) + " parameters", &*params));
    return with_members(*object, {{"chatId", json_text(*gate.chat())}});
  }
}

template <bool kBound>
auto sent_to(std::string_view method) {
  return [method](AgentGate& gate, json::Value params) {
    return commands_of_full_access<kBound>(method, gate, std::move(params));
  };
}

// A command runs as the person: only a chat in full access runs or reaches
// one, and then only its own.
template <class Params>
rpc::Task<RpcResult<void>> commands_of_own_chat(AgentGate& gate, Params& p) {
  if (!gate.chat()) co_return RpcResult<void>{};
  if (!gate.full_access()) co_return std::unexpected(agent_refusal(kCommandsNeedFullAccess));
  p.chat_id = *gate.chat();
  co_return RpcResult<void>{};
}

// The task id of a command shown in a chat: "<id>@<device>".
std::string shown_task_id(const Services& s, std::string_view id) { return std::string(id) + "@" + s.device_id; }

// The ids of the commands of a list that still run.
std::vector<std::string> running_ids(const std::vector<CommandStatus>& list) {
  std::vector<std::string> ids;
  for (const CommandStatus& command : list)
    if (command.status == CommandState::Running) ids.push_back(command.id);
  return ids;
}

// A background command an agent starts is one of its chat's background
// tasks while it runs; the chat's session stays current meanwhile.
void show_in_chat(const std::shared_ptr<const Services>& s, const std::string& chat, const CommandStatus& status) {
  if (!s->sessions) return;
  std::weak_ptr<SessionsEngine> sessions = s->sessions;
  CommandFollow follow{
      .refresh =
          [sessions, chat] {
            if (auto engine = sessions.lock()) engine->runs().touch_session(chat);
          },
      .listed =
          [sessions, chat](const std::vector<CommandStatus>& list) {
            if (auto engine = sessions.lock()) engine->keep_shown_commands(chat, running_ids(list));
          },
      .shown = [sessions](std::string_view chat_id, std::optional<std::string_view> device) -> std::size_t {
        auto engine = sessions.lock();
        return engine ? engine->shown_commands_on(chat_id, device) : 0;
      }};
  s->commands->show_followed(
      chat, std::nullopt,
      [&] {
        s->sessions->show_command(chat, CommandTask{.command_id = status.id,
                                                    .task_id = shown_task_id(*s, status.id),
                                                    .command = status.command,
                                                    .started_at_ms = base::now_ms()});
      },
      std::move(follow));
}

rpc::Task<RpcResult<json::Value>> run_command(MethodCall call, proto::RunCommandParams p) {
  const Services& s = *call.services;
  std::optional<proto::Chat> chat;
  if (p.chat_id) {
    auto found = chat_hosted_here(*s.workspace, *p.chat_id);
    if (!found) co_return std::unexpected(failed(found.error()));
    chat = std::move(*found);
  }
  std::optional<std::string_view> chat_folder;
  if (chat && chat->cwd) chat_folder = *chat->cwd;

  auto folder = co_await Runtime::current()->on_blocking(
      [&] { return resolve_run_folder({view(p.cwd), chat_folder}, s.repos->scratch_dir()); });
  if (!folder) co_return std::unexpected(RpcError::failed(std::move(folder.error())));
  // An agent's command takes a slot of its chat's share; the person's, one of
  // the person's own.
  std::optional<std::string> asker;
  if (call.gate) asker = call.gate->chat().value_or(std::string());
  if (!p.background) {
    auto result = co_await run_command_request(*s.commands, p.command, *folder, p.foreground_timeout(), asker);
    if (!result) co_return std::unexpected(failed(result.error()));
    co_return json::to_value(*result);
  }
  auto status = co_await Runtime::current()->on_blocking(
      [&] { return s.commands->start(p.command, *folder, view(p.chat_id), view(asker)); });
  if (!status) co_return std::unexpected(failed(status.error()));
  if (call.gate && call.gate->chat()) show_in_chat(call.services, std::string(*call.gate->chat()), *status);
  co_return json::to_value(*status);
}

}  // namespace

void add_command_methods(MethodTable& table) {
  table.add(proto::kRunCommand, {.agents = true}, handler(proto::kRunCommand, run_command),
            screen(proto::kRunCommand, sent_to<true>(proto::kRunCommand.name),
                   commands_of_own_chat<proto::RunCommandParams>));
  // A chat reaches only the commands it started: with `chatId` another
  // chat's command is refused.
  table.add({"StopCommand", {.agents = true},
             handler<proto::CommandIdParams>(
                 [](MethodCall call, proto::CommandIdParams p) -> rpc::Task<RpcResult<CommandStatus>> {
                   auto commands = call.services->commands;
                   co_return answer(co_await Runtime::current()->on_blocking(
                       [&] { return commands->stop(p.id, view(p.chat_id)); }));
                 }),
             screen<proto::CommandIdParams>(sent_to<false>("StopCommand"),
                                            commands_of_own_chat<proto::CommandIdParams>)});
  table.add({"ReadCommandOutput", {.agents = true},
             handler<proto::CommandIdParams>(
                 [](MethodCall call, proto::CommandIdParams p) -> rpc::Task<RpcResult<json::Value>> {
                   const Commands& commands = *call.services->commands;
                   const auto chat = view(p.chat_id);
                   if (p.tail) {
                     auto tail = commands.tail(p.id, chat);
                     if (!tail) co_return std::unexpected(failed(tail.error()));
                     co_return json::to_value(*tail);
                   }
                   auto status = commands.read(p.id, chat);
                   if (!status) co_return std::unexpected(failed(status.error()));
                   co_return json::to_value(*status);
                 }),
             screen<proto::CommandIdParams>(sent_to<false>("ReadCommandOutput"),
                                            commands_of_own_chat<proto::CommandIdParams>)});
  table.add(proto::kListBackgroundCommands, {.agents = true},
            handler(proto::kListBackgroundCommands,
                    [](MethodCall call, proto::CommandListParams p) -> rpc::Task<RpcResult<json::Value>> {
                      co_return json::to_value(call.services->commands->list(view(p.chat_id)));
                    }),
            screen(proto::kListBackgroundCommands, sent_to<true>(proto::kListBackgroundCommands.name),
                   commands_of_own_chat<proto::CommandListParams>));
  table.add({"WatchBackgroundCommands", {},
             handler<proto::CommandListParams>([](MethodCall call, proto::CommandListParams p) -> rpc::Task<RpcResult<rpc::RpcReply>> {
               class ListStream final : public rpc::ItemStream {
                public:
                 explicit ListStream(CommandListWatch watch) : watch_(std::move(watch)) {}
                 rpc::Task<std::optional<json::Value>> next() override { return watch_.next(); }

                private:
                 CommandListWatch watch_;
               };
               co_return rpc::RpcReply::stream(
                   std::make_unique<ListStream>(call.services->commands->watch(std::move(p.chat_id))));
             })});
}

}  // namespace tavik::engine
