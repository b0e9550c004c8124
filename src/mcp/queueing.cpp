#include "mcp/queueing.hpp"

#include "base/id.hpp"
#include "base/time.hpp"
#include "json/json.hpp"
#include "mcp/resolve.hpp"
#include "mcp/run_requests.hpp"
#include "proto/view.hpp"

namespace tavik::mcp {

namespace {

enum class Delivery { Run, Steer, Queue };

std::string_view delivery_word(Delivery d) {
  switch (d) {
    case Delivery::Run: return "run";
    case Delivery::Steer: return "steer";
    case Delivery::Queue: return "queue";
  }
  return "run";
}

std::string reply_id(const json::Value& reply, std::string_view key) {
  const json::Node* id = reply->is_object() ? reply->find(key) : nullptr;
  return id && id->is_string() ? std::string(id->as_string()) : std::string();
}

// The run request of a run delivery: the chat's stored configuration, or
// Codex writing in the workspace; the chat's folder, else the project's,
// else the home folder.
proto::RunRequest run_request(const proto::Chat& chat, const std::optional<proto::Space>& project, std::string text) {
  proto::RunRequest request;
  request.prompt = std::move(text);
  if (const auto& config = chat.config) {
    request.harness = config->harness;
    request.model = config->model;
    request.reasoning = config->reasoning;
    request.model_options = config->model_options;
    request.sandbox = config->sandbox;
    request.access = config->access;
    request.plan = config->plan;
  } else {
    request.harness = proto::HarnessId::Codex;
    request.sandbox = proto::SandboxLevel::WorkspaceWrite;
    request.access = proto::AccessMode::FullAccess;
  }
  request.cwd = chat.cwd ? *chat.cwd : project ? project->path : std::string("~");
  request.auto_approve = false;
  return request;
}

}  // namespace

rpc::Task<TavikResult<std::string>> queue_message(Tavik tavik, std::string chat_id, std::string text) {
  std::string params_text;
  json::Writer w(params_text);
  w.begin_object();
  w.key("chatId");
  w.string(chat_id);
  w.key("text");
  w.string(text);
  w.key("holdForTurnEnd");
  w.boolean(true);
  w.end_object();
  json::Value params = *json::parse(params_text);
  auto asking = tavik.request("QueueMessage", std::move(params));
  auto reply = co_await std::move(asking);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return reply_id(*reply, "id");
}

rpc::Task<TavikResult<std::string>> queue_command(Tavik tavik, std::string chat_id,
                                                  doc::SessionCommandPayload command) {
  json::Value params = queue_command_params(chat_id, command);
  auto asking = tavik.request("QueueCommand", std::move(params));
  auto reply = co_await std::move(asking);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return reply_id(*reply, "commandId");
}

std::string status_word(const std::optional<proto::Session>& session) {
  if (!session) return "idle";
  const proto::SessionStatus status =
      proto::effective_indicator(&*session, base::Timestamp::from_ms(base::now_ms()));
  const std::string quoted_name = json::to_text(status);
  return quoted_name.substr(1, quoted_name.size() - 2);
}

rpc::Task<TavikResult<std::pair<std::string, json::Value>>> deliver_message(
    Tavik tavik, proto::Chat chat, std::string text, std::vector<HarnessInfo> harnesses, std::string mode,
    std::optional<proto::Space> project, std::optional<proto::Session> session) {
  // The harness is checked before the mode is read, whatever the mode.
  if (!chat.config) {
    auto fallback = default_harness(harnesses);
    if (!fallback) co_return std::unexpected(TavikError::of(std::move(fallback.error())));
  }
  // Taken before anything is sent: the chat as it was when the message left.
  const std::string status_at_send = status_word(session);

  Delivery delivery;
  if (mode == "run") {
    delivery = Delivery::Run;
  } else if (mode == "auto") {
    const proto::SessionStatus status = session ? session->status : proto::SessionStatus::Idle;
    if (status == proto::SessionStatus::AwaitingInput)
      co_return std::unexpected(TavikError::of(
          "chat " + short_id(chat.id) +
          " is waiting for an answer; use respond_to_input (or mode 'queue' to hold this message for after the turn)"));
    delivery = status == proto::SessionStatus::Working ? Delivery::Steer : Delivery::Run;
  } else if (mode == "steer") {
    delivery = Delivery::Steer;
  } else if (mode == "queue") {
    delivery = Delivery::Queue;
  } else {
    co_return std::unexpected(
        TavikError::of("unknown mode " + quoted_text(mode) + "; expected auto, run, steer, or queue"));
  }

  std::string message_id = base::new_id();
  std::string id;
  if (delivery == Delivery::Queue) {
    auto queueing = queue_message(tavik, chat.id, std::move(text));
    auto queued = co_await std::move(queueing);
    if (!queued) co_return std::unexpected(std::move(queued.error()));
    id = std::move(*queued);
    message_id = id;
  } else {
    doc::SessionCommandPayload command;
    if (delivery == Delivery::Run)
      command.value = doc::SessionCommandPayload::Run{run_request(chat, project, std::move(text)), message_id};
    else
      command.value = doc::SessionCommandPayload::Steer{std::move(text), message_id};
    auto sending = queue_command(tavik, chat.id, std::move(command));
    auto sent = co_await std::move(sending);
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    // The message is known by the id made here: it is the transcript entry
    // a later wait reads the answer after. The command's id names nothing
    // the agent can use.
    id = message_id;
  }

  std::string reply_text;
  json::Writer w(reply_text);
  w.begin_object();
  w.key("delivery");
  w.string(delivery_word(delivery));
  w.key("id");
  w.string(id);
  w.key("chatStatusAtSend");
  w.string(status_at_send);
  w.end_object();
  co_return std::pair<std::string, json::Value>(std::move(message_id), *json::parse(reply_text));
}

}  // namespace tavik::mcp
