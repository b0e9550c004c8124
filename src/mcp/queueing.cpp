#include "mcp/queueing.hpp"

#include "base/co_try.hpp"
#include "base/id.hpp"
#include "base/time.hpp"
#include "doc/queue_params.hpp"
#include "json/json.hpp"
#include "mcp/resolve.hpp"
#include "mcp/tavik_call.hpp"
#include "proto/chat_runs.hpp"
#include "proto/queue_methods.hpp"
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

// The run request of a run delivery: the chat's stored configuration, or
// Codex writing in the workspace; the chat's folder, else the project's,
// else the home folder.
proto::RunRequest run_request(const proto::Chat& chat, const std::optional<proto::Space>& project, std::string text) {
  proto::ChatConfig fallback;
  fallback.harness = proto::HarnessId::Codex;
  fallback.sandbox = proto::SandboxLevel::WorkspaceWrite;
  fallback.access = proto::AccessMode::FullAccess;
  return proto::chat_run_request(std::move(text), chat.cwd ? *chat.cwd : project ? project->path : std::string("~"),
                                 chat.config ? &*chat.config : &fallback);
}

}  // namespace

rpc::Task<TavikResult<std::string>> queue_message(Tavik tavik, std::string chat_id, std::string text) {
  proto::QueueMessageParams params;
  params.chat_id = std::move(chat_id);
  params.text = std::move(text);
  params.hold_for_turn_end = true;
  auto asking = tavik.call(proto::kQueueMessage, params);
  TAVIK_CO_TRY(reply, co_await std::move(asking));
  co_return std::move(reply.id);
}

rpc::Task<TavikResult<std::string>> queue_command(Tavik tavik, std::string chat_id,
                                                  doc::SessionCommandPayload command) {
  doc::QueueCommandParams params{std::move(chat_id), std::move(command), {}};
  auto asking = tavik.call(doc::kQueueCommand, params);
  TAVIK_CO_TRY(reply, co_await std::move(asking));
  co_return std::move(reply.command_id);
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
    TAVIK_CO_TRY(queued, co_await std::move(queueing));
    id = std::move(queued);
    message_id = id;
  } else {
    doc::SessionCommandPayload command;
    if (delivery == Delivery::Run)
      command.value = doc::SessionCommandPayload::Run{run_request(chat, project, std::move(text)), message_id};
    else
      command.value = doc::SessionCommandPayload::Steer{std::move(text), message_id};
    auto sending = queue_command(tavik, chat.id, std::move(command));
    TAVIK_CO_TRY_VOID(co_await std::move(sending));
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
  co_return std::pair<std::string, json::Value>(std::move(message_id), json::parse_own(reply_text));
}

}  // namespace tavik::mcp
