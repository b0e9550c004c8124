// A chat's message queue: queueing, editing under a lease, moving, sending,
// and the stream of the queue itself.
//
// Each method reads its record, calls one operation of the document host and
// answers a small object; lease contention comes back as an outcome
// ("locked", "lost", "conflict", "missing"), never as an error.

#include <string>
#include <utility>
#include <vector>

#include "doc/queue_params.hpp"
#include "engine/assembly/services.hpp"
#include "engine/doc_host/doc_host.hpp"
#include "engine/methods/rows.hpp"
#include "engine/methods/streams.hpp"
#include "proto/chat_params.hpp"

namespace tavik::engine {
namespace {

template <class T>
using Reply = rpc::Task<rpc::RpcResult<T>>;

std::unexpected<rpc::RpcError> failed(const EngineError& e) { return std::unexpected(rpc::RpcError::failed(e.display())); }

struct IdReply {
  std::string id;
  static constexpr auto json = json::record<IdReply>("IdReply", json::field<&IdReply::id>("id"));
};
struct CommandIdReply {
  std::string command_id;
  static constexpr auto json =
      json::record<CommandIdReply>("CommandIdReply", json::field<&CommandIdReply::command_id>("commandId"));
};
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
  auto handle = call.services->doc_host->open_local(p.chat_id);
  if (!handle) co_return failed(handle.error());
  co_return rpc::RpcReply::stream(latest_value_stream((*handle)->watch_queue(), queue_item));
}

Reply<IdReply> queue_message(MethodCall call, proto::QueueMessageParams p) {
  auto id = call.services->doc_host->queue_message_with_transfers(p.chat_id, std::move(p.text), std::move(p.attachments),
                                                                 p.hold_for_turn_end, std::move(p.transfers));
  if (!id) co_return failed(id.error());
  co_return IdReply{std::move(*id)};
}

Reply<CommandIdReply> queue_command(MethodCall call, doc::QueueCommandParams p) {
  auto id = call.services->doc_host->queue_command_with_transfers(p.chat_id, std::move(p.command),
                                                                 std::move(p.transfers));
  if (!id) co_return failed(id.error());
  co_return CommandIdReply{std::move(*id)};
}

Reply<ChangedReply> update_queued(MethodCall call, proto::QueuedMessageParams p) {
  auto text = p.update_text();
  if (!text) co_return std::unexpected(rpc::RpcError::bad_params(std::move(text.error())));
  auto changed = call.services->doc_host->update_queued_message(p.chat_id, p.id, *text);
  if (!changed) co_return failed(changed.error());
  co_return ChangedReply{*changed};
}

Reply<ChangedReply> move_queued(MethodCall call, proto::QueuedMessageParams p) {
  auto changed = call.services->doc_host->move_queued_message(p.chat_id, p.id, p.to_index);
  if (!changed) co_return failed(changed.error());
  co_return ChangedReply{*changed};
}

Reply<RemovedReply> remove_queued(MethodCall call, proto::QueuedMessageParams p) {
  auto host = call.services->doc_host;
  auto removed = co_await host->remove_queued_message(std::move(p.chat_id), std::move(p.id));
  if (!removed) co_return failed(removed.error());
  co_return RemovedReply{*removed};
}

Reply<SentReply> send_now(MethodCall call, proto::QueuedMessageParams p) {
  auto host = call.services->doc_host;
  auto sent = co_await host->send_queued_message_now(std::move(p.chat_id), std::move(p.id));
  if (!sent) co_return failed(sent.error());
  co_return SentReply{*sent};
}

Reply<SentReply> steer_now(MethodCall call, proto::QueuedMessageParams p) {
  auto host = call.services->doc_host;
  auto sent = co_await host->steer_queued_message(std::move(p.chat_id), std::move(p.id));
  if (!sent) co_return failed(sent.error());
  co_return SentReply{*sent};
}

Reply<BeginQueuedMessageEditOutcome> begin_edit(MethodCall call, proto::BeginQueuedMessageEditParams p) {
  auto host = call.services->doc_host;
  auto outcome = co_await host->lease_queued_edit(std::move(p.chat_id), std::move(p.id),
                                                  std::move(p.editor_device_id), std::move(p.editor_instance_id));
  if (!outcome) co_return failed(outcome.error());
  co_return std::move(*outcome);
}

Reply<RenewQueuedMessageEditOutcome> renew_edit(MethodCall call, proto::RenewQueuedMessageEditParams p) {
  auto host = call.services->doc_host;
  auto outcome = co_await host->renew_queued_edit(std::move(p.chat_id), std::move(p.id), std::move(p.lease_id));
  if (!outcome) co_return failed(outcome.error());
  co_return std::move(*outcome);
}

Reply<FinishQueuedMessageEditOutcome> finish_edit(MethodCall call, proto::FinishQueuedMessageEditParams p) {
  auto host = call.services->doc_host;
  auto outcome = co_await host->commit_queued_edit(std::move(p.chat_id), std::move(p.id), std::move(p.lease_id),
                                                   p.action, std::move(p.text), std::move(p.attachments),
                                                   std::move(p.expected_text_hash));
  if (!outcome) co_return failed(outcome.error());
  co_return std::move(*outcome);
}

}  // namespace

void add_queue_methods(MethodTable& table) {
  table.add({"WatchQueue", {}, handler<proto::ChatParams>(watch_queue)});
  table.add({"QueueMessage", {.agents = true}, handler<proto::QueueMessageParams>(queue_message)});
  table.add({"QueueCommand", {.agents = true}, handler<doc::QueueCommandParams>(queue_command)});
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
