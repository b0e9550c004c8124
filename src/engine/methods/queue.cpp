// A chat's message queue: queueing, editing under a lease, moving, sending,
// and the stream of the queue itself.
//
// Each method reads its record, calls one operation of the document host and
// answers a small object; lease contention comes back as an outcome
// ("locked", "lost", "conflict", "missing"), never as an error.
//
// Agents queue messages and commands into other chats the engine knows,
// attributed to the sending chat (their screens below).

#include <algorithm>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "doc/queue_params.hpp"
#include "doc/schema.hpp"
#include "engine/assembly/services.hpp"
#include "engine/core/blocking.hpp"
#include "engine/doc_host/doc_host.hpp"
#include "engine/methods/replies.hpp"
#include "engine/methods/rows.hpp"
#include "engine/methods/streams.hpp"
#include "proto/agent_messages.hpp"
#include "proto/chat_params.hpp"
#include "proto/queue_methods.hpp"
#include "proto/unicode.hpp"
#include "rpc/caller.hpp"

namespace tavik::engine {
namespace {

struct ChangedReply {
  bool changed = false;
  static constexpr auto json = json::record<ChangedReply>("ChangedReply", json::field<&ChangedReply::changed>("changed"));
};
struct RemovedReply {
  bool removed = false;
  static constexpr auto json = json::record<RemovedReply>("RemovedReply", json::field<&RemovedReply::removed>("removed"));
};
struct SentReply {
  bool sent = false;
  static constexpr auto json = json::record<SentReply>("SentReply", json::field<&SentReply::sent>("sent"));
};

// The item of WatchQueue: the queue, head first.
struct QueueItem {
  QueueList items;
  static constexpr auto json = json::record<QueueItem>("QueueItem", json::field<&QueueItem::items>("items"));
};
json::Value queue_item(const QueueList& queue) { return json::to_value(QueueItem{queue}); }

Reply<rpc::RpcReply> watch_queue(MethodCall call, proto::ChatParams p) {
  if (auto known = call.services->doc_host->known_chat(p.chat_id); !known) co_return std::unexpected(failed(known.error()));
  auto handle = call.services->chat_docs->open_local(p.chat_id);
  if (!handle) co_return std::unexpected(failed(handle.error()));
  co_return rpc::RpcReply::stream(latest_value_stream((*handle)->watch_queue(), queue_item));
}

// The person's text as it is queued: a header it begins with (pasted from
// another chat's transcript, say) is quoted, so that it never reads as a
// message another chat sent. An agent's text was attributed by its screen.
std::string as_written(std::string_view chat_id, std::string text) {
  if (rpc::caller().agent()) return text;
  return proto::attributed(proto::MessageCaller{}, chat_id, text);
}

Reply<proto::QueuedMessageId> queue_message(MethodCall call, proto::QueueMessageParams p) {
  p.text = as_written(p.chat_id, std::move(p.text));
  // The transfers are accepted and not used: the bytes come through the upload store.
  auto id = call.services->doc_host->queue_message(p.chat_id, std::move(p.text), std::move(p.attachments),
                                                   p.hold_for_turn_end);
  if (!id) co_return std::unexpected(failed(id.error()));
  co_return proto::QueuedMessageId{std::move(*id)};
}

Reply<proto::QueuedCommandId> queue_command(MethodCall call, doc::QueueCommandParams p) {
  if (auto* run = std::get_if<doc::SessionCommandPayload::Run>(&p.command.value))
    run->request.prompt = as_written(p.chat_id, std::move(run->request.prompt));
  if (auto* steer = std::get_if<doc::SessionCommandPayload::Steer>(&p.command.value))
    steer->prompt = as_written(p.chat_id, std::move(steer->prompt));
  auto id = call.services->doc_host->queue_command(p.chat_id, std::move(p.command));
  if (!id) co_return std::unexpected(failed(id.error()));
  co_return proto::QueuedCommandId{std::move(*id)};
}

Reply<ChangedReply> update_queued(MethodCall call, proto::QueuedMessageParams p) {
  auto text = p.update_text();
  if (!text) co_return std::unexpected(rpc::RpcError::bad_params(std::move(text.error())));
  auto changed = call.services->doc_host->update_queued_message(p.chat_id, p.id, as_written(p.chat_id, std::string(*text)));
  if (!changed) co_return std::unexpected(failed(changed.error()));
  co_return ChangedReply{*changed};
}

Reply<ChangedReply> move_queued(MethodCall call, proto::QueuedMessageParams p) {
  auto changed = call.services->doc_host->move_queued_message(p.chat_id, p.id, p.to_index);
  if (!changed) co_return std::unexpected(failed(changed.error()));
  co_return ChangedReply{*changed};
}

Reply<RemovedReply> remove_queued(MethodCall call, proto::QueuedMessageParams p) {
  auto host = call.services->doc_host;
  auto removed = co_await host->remove_queued_message(std::move(p.chat_id), std::move(p.id));
  if (!removed) co_return std::unexpected(failed(removed.error()));
  co_return RemovedReply{*removed};
}

Reply<SentReply> send_now(MethodCall call, proto::QueuedMessageParams p) {
  auto host = call.services->doc_host;
  auto sent = co_await host->send_queued_message_now(std::move(p.chat_id), std::move(p.id));
  if (!sent) co_return std::unexpected(failed(sent.error()));
  co_return SentReply{*sent};
}

Reply<SentReply> steer_now(MethodCall call, proto::QueuedMessageParams p) {
  auto host = call.services->doc_host;
  auto sent = co_await host->steer_queued_message(std::move(p.chat_id), std::move(p.id));
  if (!sent) co_return std::unexpected(failed(sent.error()));
  co_return SentReply{*sent};
}

Reply<BeginQueuedMessageEditOutcome> begin_edit(MethodCall call, proto::BeginQueuedMessageEditParams p) {
  auto host = call.services->doc_host;
  auto outcome = co_await host->lease_queued_edit(std::move(p.chat_id), std::move(p.id),
                                                  std::move(p.editor_device_id), std::move(p.editor_instance_id));
  if (!outcome) co_return std::unexpected(failed(outcome.error()));
  co_return std::move(*outcome);
}

Reply<RenewQueuedMessageEditOutcome> renew_edit(MethodCall call, proto::RenewQueuedMessageEditParams p) {
  auto host = call.services->doc_host;
  auto outcome = co_await host->renew_queued_edit(std::move(p.chat_id), std::move(p.id), std::move(p.lease_id));
  if (!outcome) co_return std::unexpected(failed(outcome.error()));
  co_return std::move(*outcome);
}

Reply<FinishQueuedMessageEditOutcome> finish_edit(MethodCall call, proto::FinishQueuedMessageEditParams p) {
  auto host = call.services->doc_host;
  if (p.text) p.text = as_written(p.chat_id, std::move(*p.text));
  auto outcome = co_await host->commit_queued_edit(std::move(p.chat_id), std::move(p.id), std::move(p.lease_id),
                                                   p.action, std::move(p.text), std::move(p.attachments),
                                                   std::move(p.expected_text_hash));
  if (!outcome) co_return std::unexpected(failed(outcome.error()));
  co_return std::move(*outcome);
}

// --- what agents may queue ------------------------------------------------------

constexpr std::string_view kNoApprovals =
    "This chat isn't in full access, so it can't approve what another chat asks: "
    "tell the person, who answers it in that chat";

// Before the message is read: its text is attributed once it is, so a
// message without a text goes on as the attributed empty text.
rpc::RpcResult<json::Value> queue_message_sent(AgentGate&, json::Value params) {
  const json::Node* object = TAVIK_TRY(object_to_rewrite("QueueMessage parameters", &*params));
  if (const json::Node* text = object->find("text"); text && text->is_string()) return params;
  return with_members(*object, {{"text", json_text("")}});
}

rpc::Task<rpc::RpcResult<void>> screen_queue_message(AgentGate& gate, proto::QueueMessageParams& p) {
  if (auto refused = gate.unknown_chat(p.chat_id)) co_return std::unexpected(std::move(*refused));
  if (auto refused = gate.own_chat(p.chat_id)) co_return std::unexpected(std::move(*refused));
  if (auto refused = gate.wider_chat(*gate.find(p.chat_id), "send a message to"))
    co_return std::unexpected(std::move(*refused));
  p.text = proto::attributed(gate.sender(), p.chat_id, p.text);
  co_return rpc::RpcResult<void>{};
}

bool is_yes(std::string_view label) {
  return proto::unicode::ascii_lower(proto::unicode::trim(label)) == "yes";
}

// Whether request `request_id` of `chat` puts a question that a yes answers:
// an approval, whatever the answer's own labels say. A document that cannot
// be opened counts as asking one. Blocking.
bool asks_approval(const Services& services, const std::string& chat, const std::string& request_id) {
  auto handle = services.chat_docs->open_local(chat);
  if (!handle) return true;
  // Any input part of the request that offers a yes makes it an approval,
  // so the walk goes on past those that offer none.
  bool asks = false;
  (*handle)->doc()->walk_entries_newest_first(
      doc::SessionDoc::EntriesSought::WithInputs, [&](const doc::SessionMessageEntry& entry) {
        for (const doc::MessagePart& part : entry.parts) {
          const auto* input = part.get_if<doc::MessagePart::Input>();
          if (!input || input->request_id != request_id) continue;
          for (const proto::UserInputQuestion& question : input->questions)
            if (std::ranges::any_of(question.options, is_yes)) asks = true;
        }
        return !asks;
      });
  return asks;
}

// A chat short of full access answers no approval another chat asks, and
// approves nothing itself.
rpc::Task<rpc::RpcResult<void>> screen_answer(AgentGate& gate, const std::string& target,
                                              const doc::SessionCommandPayload::RespondInput& answer) {
  if (!gate.chat() || gate.full_access()) co_return rpc::RpcResult<void>{};
  if (target != *gate.chat()) {
    const Services* services = gate.services();
    const bool asked = co_await blocking(
        [services, &target, &answer] { return asks_approval(*services, target, answer.request_id); });
    if (asked) co_return std::unexpected(agent_refusal(kNoApprovals));
  }
  for (const proto::UserInputAnswer& given : answer.answers)
    if (std::any_of(given.labels.begin(), given.labels.end(), is_yes))
      co_return std::unexpected(agent_refusal(kNoApprovals));
  co_return rpc::RpcResult<void>{};
}

// A run an agent queues: attributed to it, never auto-approved, with no MCP
// servers or instructions of its own and no session of its choosing, in the
// target chat's configuration and folder (or, for a chat without one, within
// the caller's own permissions).
void screen_run(AgentGate& gate, const proto::Chat& target, proto::RunRequest& request) {
  request.prompt = proto::attributed(gate.sender(), target.id, request.prompt);
  request.auto_approve = false;
  request.mcp.reset();
  request.extra_mcp.clear();
  request.developer_instructions.reset();
  request.resume.reset();
  if (target.config) {
    const proto::ChatConfig& config = *target.config;
    request.harness = config.harness;
    request.sandbox = config.sandbox;
    request.access = config.access;
    request.plan = config.plan;
  } else {
    const AgentPermissions cap = gate.chat() ? gate.permissions()
                                             : AgentPermissions{proto::AccessMode::FullAccess,
                                                                proto::SandboxLevel::DangerFullAccess};
    request.sandbox = std::min(request.sandbox, cap.sandbox);
    request.access = std::min(request.access.value_or(cap.access), cap.access);
  }
  // A chat without a folder of its own works in the home folder.
  request.cwd = target.cwd.value_or("~");
}

// Before a queued command is read: what it may do is written into it (a
// run's approvals, servers, settings and folder) and approvals it may not
// give are refused, so that the command is read as the gate leaves it. Its
// prompt is attributed once it is read; one that is not a text goes on as
// the empty text.
rpc::RpcResult<std::string> queued_run_sent(AgentGate& gate, const proto::Chat* target,
                                            const json::Node& command) {
  const json::Node* request = TAVIK_TRY(object_to_rewrite("queued run request", command.find("request")));
  std::vector<std::pair<std::string_view, std::string>> written = {
      {"autoApprove", "false"}, {"mcp", "null"}, {"extraMcp", "[]"}};
  if (const json::Node* prompt = request->find("prompt"); !prompt || !prompt->is_string())
    written.emplace_back("prompt", json_text(""));
  if (target && target->config) {
    const proto::ChatConfig& config = *target->config;
    written.emplace_back("harness", json::to_text(*json::to_value(config.harness)));
    written.emplace_back("sandbox", json_text(config.sandbox));
    written.emplace_back("access", json_text(config.access));
    written.emplace_back("plan", config.plan ? "true" : "false");
  } else {
    const AgentPermissions cap = gate.chat() ? gate.permissions()
                                             : AgentPermissions{proto::AccessMode::FullAccess,
                                                                proto::SandboxLevel::DangerFullAccess};
    auto sandbox = proto::SandboxLevel::DangerFullAccess;
    if (const json::Node* named = request->find("sandbox"))
      sandbox = json::read_value<proto::SandboxLevel>(*named).value_or(sandbox);
    written.emplace_back("sandbox", json_text(std::min(sandbox, cap.sandbox)));
    // A request that names no access runs in full access: written only
    // when that is more than the caller's.
    const json::Node* named = request->find("access");
    if (named || cap.access < proto::AccessMode::FullAccess) {
      auto access = cap.access;
      if (named) access = json::read_value<proto::AccessMode>(*named).value_or(access);
      written.emplace_back("access", json_text(std::min(access, cap.access)));
    }
  }
  if (target && target->cwd) written.emplace_back("cwd", json_text(*target->cwd));
  const json::Value request_written = with_members(*request, written);
  return json::to_text(*with_members(command, {{"request", json::to_text(*request_written)}}));
}

rpc::RpcResult<json::Value> queue_command_sent(AgentGate& gate, json::Value params) {
  const json::Node* object = TAVIK_TRY(object_to_rewrite("QueueCommand parameters", &*params));
  // Parameters passed on unchanged: as sent, or none as an empty object.
  const auto unchanged = [&] { return object == &*params ? params : with_members(*object, {}); };
  const json::Node* command = object->find("command");
  // The reader then refuses the null it finds, as it refuses any command
  // that is not one.
  if (!command) return with_members(*object, {{"command", "null"}});
  if (command->is_array())
    return std::unexpected(agent_refusal("An agent's QueueCommand command must be a JSON object"));
  if (!command->is_object()) return unchanged();
  const proto::Chat* target = gate.find(text_member(*object, "chatId"));
  const std::string_view kind = text_member(*command, "kind");
  if (kind == "run") {
    const std::string written = TAVIK_TRY(queued_run_sent(gate, target, *command));
    return with_members(*object, {{"command", written}});
  }
  if (kind == "steer") {
    if (const json::Node* prompt = command->find("prompt"); prompt && prompt->is_string()) return unchanged();
    return with_members(*object, {{"command", json::to_text(*with_members(*command, {{"prompt", json_text("")}}))}});
  }
  if (kind == "respondInput" && gate.chat() && !gate.full_access()) {
    const json::Node* answers = command->find("answers");
    const auto items = answers ? answers->items() : std::span<const json::Node>();
    const auto approves = [](const json::Node& answer) {
      const json::Node* labels = answer.find("labels");
      if (!labels) return false;
      return std::ranges::any_of(labels->items(),
                                 [](const json::Node& label) { return label.is_string() && is_yes(label.as_string()); });
    };
    if (std::ranges::any_of(items, approves)) return std::unexpected(agent_refusal(kNoApprovals));
    if (std::ranges::any_of(items, [](const json::Node& answer) { return answer.is_array(); }))
      return std::unexpected(agent_refusal("An agent's answers must each be a JSON object"));
  }
  return unchanged();
}

rpc::Task<rpc::RpcResult<void>> screen_queue_command(AgentGate& gate, doc::QueueCommandParams& p) {
  if (auto refused = gate.unknown_chat(p.chat_id)) co_return std::unexpected(std::move(*refused));
  // Known, so found: the list is read once for the request.
  const proto::Chat target = *gate.find(p.chat_id);
  using Payload = doc::SessionCommandPayload;
  if (auto* run = std::get_if<Payload::Run>(&p.command.value)) {
    if (auto refused = gate.own_chat(p.chat_id)) co_return std::unexpected(std::move(*refused));
    // A run into a chat without a config goes within the caller's own
    // permissions (and gives the chat its config), so it widens nothing.
    if (target.config)
      if (auto refused = gate.wider_chat(target, "send a message to")) co_return std::unexpected(std::move(*refused));
    screen_run(gate, target, run->request);
  } else if (auto* steer = std::get_if<Payload::Steer>(&p.command.value)) {
    if (auto refused = gate.own_chat(p.chat_id)) co_return std::unexpected(std::move(*refused));
    if (auto refused = gate.wider_chat(target, "steer")) co_return std::unexpected(std::move(*refused));
    steer->prompt = proto::attributed(gate.sender(), p.chat_id, steer->prompt);
  } else if (std::holds_alternative<Payload::Interrupt>(p.command.value)) {
    // Stopping a wider chat's work is acting on it as much as driving it.
    if (auto refused = gate.wider_chat(target, "interrupt")) co_return std::unexpected(std::move(*refused));
  } else if (const auto* answer = std::get_if<Payload::RespondInput>(&p.command.value)) {
    if (auto refused = gate.wider_chat(target, "answer")) co_return std::unexpected(std::move(*refused));
    auto screening = screen_answer(gate, p.chat_id, *answer);
    co_return co_await std::move(screening);
  }
  co_return rpc::RpcResult<void>{};
}

}  // namespace

void add_queue_methods(MethodTable& table) {
  table.add({"WatchQueue", {}, handler<proto::ChatParams>(watch_queue)});
  table.add(proto::kQueueMessage, {.agents = true}, handler(proto::kQueueMessage, queue_message),
            screen(proto::kQueueMessage, queue_message_sent, screen_queue_message));
  table.add(doc::kQueueCommand, {.agents = true}, handler(doc::kQueueCommand, queue_command),
            screen(doc::kQueueCommand, queue_command_sent, screen_queue_command));
  table.add({"UpdateQueuedMessage", {}, handler<proto::QueuedMessageParams>(update_queued)});
  table.add({"MoveQueuedMessage", {}, handler<proto::QueuedMessageParams>(move_queued)});
  table.add({"RemoveQueuedMessage", {}, handler<proto::QueuedMessageParams>(remove_queued)});
  table.add({"SendQueuedMessageNow", {}, handler<proto::QueuedMessageParams>(send_now)});
  table.add({"SteerQueuedMessageNow", {}, handler<proto::QueuedMessageParams>(steer_now)});
  table.add({"BeginQueuedMessageEdit", {}, handler<proto::BeginQueuedMessageEditParams>(begin_edit)});
  table.add({"RenewQueuedMessageEdit", {}, handler<proto::RenewQueuedMessageEditParams>(renew_edit)});
  table.add({"FinishQueuedMessageEdit", {}, handler<proto::FinishQueuedMessageEditParams>(finish_edit)});
}

}  // namespace tavik::engine
