// The delivery side of a chat's queue: the drain that takes the message at
// the queue's head and starts a turn with it, one message per turn; the
// immediate delivery of one message taken out of the queue (a new turn, a
// steer of the running turn, or a stop and then a new turn); a "steer"
// command's prompt, which steers the live run, waits in the queue for the
// turn's end, or starts a new turn; and the start of a run, with where it
// starts recorded on the chat's row beside it.
//
// Everything that decides on the queue's head holds the chat's drain lock,
// across the delivery too: nothing else takes the next message meanwhile.

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>

#include "base/co_try.hpp"
#include "base/id.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "engine/core/blocking.hpp"
#include "engine/doc_host/doc_host.hpp"
#include "engine/repos/repo_config.hpp"
#include "engine/sessions/chat_deletions.hpp"
#include "engine/workspace/workspace_host.hpp"
#include "proto/agent_messages.hpp"
#include "store/docs_store.hpp"

namespace tavik::engine {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "tavik_engine::doc_host";
// How often a chat whose delivery could not save its entry tries to save.
constexpr auto kSaveRetryPeriod = std::chrono::seconds(1);
constexpr std::string_view kNoRunConfig = "no live run and no prior run config";
// What a steer made only of white space is refused with: there is nothing
// to tell the agent.
constexpr std::string_view kBlankSteer = "a steer needs words to send";

bool blank(std::string_view text) { return base::trim_white_space(text).empty(); }

const doc::QueueDeliveryGate::Editing* editing_gate(const doc::QueuedMessage& m) {
  if (!m.delivery_gate) return nullptr;
  return std::get_if<doc::QueueDeliveryGate::Editing>(&m.delivery_gate->value);
}

const doc::QueueDeliveryGate::ReviewRequired* review_gate(const doc::QueuedMessage& m) {
  if (!m.delivery_gate) return nullptr;
  return std::get_if<doc::QueueDeliveryGate::ReviewRequired>(&m.delivery_gate->value);
}

bool queued(const QueueList& queue, std::string_view id) {
  return std::any_of(queue.begin(), queue.end(), [&](const doc::QueuedMessage& m) { return m.id == id; });
}

}  // namespace

void DocHost::drain_waiting_queues() {
  if (!deps_.workspace) return;
  spawn_background([weak = weak_from_this()] { return open_waiting_queues(weak); });
}

DocHost::Task<void> DocHost::open_waiting_queues(std::weak_ptr<DocHost> weak_host) {
  std::vector<std::string> hosted;
  {
    auto host = weak_host.lock();
    if (!host) co_return;
    auto rows = host->deps_.workspace->read_chats();
    if (!rows) {
      TAVIK_LOG_WARN(kTarget, "chats with waiting queues not looked for", {"error", rows.error()});
      co_return;
    }
    for (const proto::Chat& chat : *rows)
      if (chat.device_id == host->device_id()) hosted.push_back(chat.id);
  }
  // A queued message lives in its chat's stored document, and a chat's
  // document is stored as soon as it is first opened: a chat without one
  // holds nothing to drain. Opening it anyway would store an empty document
  // for each of possibly thousands of chats never used.
  std::shared_ptr<store::DocsStore> store;
  if (auto host = weak_host.lock()) store = host->deps_.chat_docs->store();
  if (!store) co_return;
  auto stored = co_await blocking([&store] { return store->document_ids(); });
  if (stored) {
    std::ranges::sort(*stored);
    std::erase_if(hosted, [&](const std::string& chat) { return !std::ranges::binary_search(*stored, chat); });
  } else {
    TAVIK_LOG_WARN(kTarget, "stored chats not listed; every chat of this device is looked at for waiting messages",
                   {"error", stored.error()});
  }
  for (const std::string& chat : hosted) {
    std::shared_ptr<ChatDocs> docs;
    {
      auto host = weak_host.lock();
      if (!host || host->quiesced()) co_return;
      docs = host->deps_.chat_docs;
    }
    // Opened here or earlier (by the recovery of a cut turn); the budget
    // closes the idle ones again.
    auto opened = co_await blocking([&docs, &chat] { return docs->open_local(chat); });
    if (!opened) {
      TAVIK_LOG_DEBUG(kTarget, "chat not opened for its queue", {"chat", chat}, {"error", opened.error()});
      continue;
    }
    auto host = weak_host.lock();
    if (!host) co_return;
    // A queue that held messages when its document was opened waits for
    // something to resume it; after a start that something is this pass,
    // unless a cut turn is being resumed first (its end drains the queue).
    if (host->deps_.sessions->reviving_chat(chat)) continue;
    if ((*opened)->queue_pause() != QueuePause::Opened) continue;
    // Another cause set meanwhile (a stop) stands.
    if (const QueuePause was = (*opened)->set_queue_pause(QueuePause::None); was != QueuePause::Opened) {
      (*opened)->set_queue_pause(was);
      continue;
    }
    host->spawn_drain(*opened);
  }
}

DocHost::Task<void> DocHost::drain_queue(std::shared_ptr<ChatDocHandle> handle) {
  ++running_drains_;
  struct Lower {
    std::atomic<std::size_t>& count;
    ~Lower() { --count; }
  } lower{running_drains_};
  if (quiesced_.load()) co_return;
  const auto& sessions = deps_.sessions;
  const std::string& chat = handle->chat_id();
  if (deps_.workspace && !deps_.workspace->is_host(chat)) co_return;
  auto guard = co_await handle->drain_lock().lock();
  if (handle->queue_paused()) {
    // The sessions' next change looks at it again once the pause is gone.
    note_waiting_queue(chat, !handle->doc()->read_queue().empty());
    co_return;
  }
  for (;;) {
    const QueueList queue = handle->doc()->read_queue();
    if (queue.empty()) {
      note_waiting_queue(chat, false);
      co_return;
    }
    const doc::QueuedMessage& head = queue.front();
    if (review_gate(head)) co_return;
    if (const auto* lease = editing_gate(head)) {
      if (now() < lease->expires_at_ms) {
        arm_queue_edit_expiry(handle, head.id, lease->lease_id, lease->expires_at_ms);
      } else {
        expire_lease(*handle, head, *lease);
      }
      co_return;
    }
    if (sessions->turn_in_flight(chat)) {
      // The turn's end, or the session going idle, drains it again.
      note_waiting_queue(chat, true);
      co_return;
    }
    if (!missing_row_attachments(head).empty()) {
      TAVIK_LOG_INFO(kTarget, "queued row held: attachment bytes in transit", {"chat", chat}, {"row", head.id});
      arm_attachment_wait(handle);
      co_return;
    }
    // The message stays queued while it is delivered: the write of its
    // entry takes it out of the queue in the same commit, so no save finds
    // it in neither place. The drain lock keeps every other taker of the
    // head away meanwhile, and the claim the queueing that takes back a
    // message it could not save; claimed, it is looked for again, as such a
    // queueing may have taken it back in between.
    doc::QueuedMessage message = head;
    DeliveryClaim claim(*this, message.id);
    if (!claim.held()) co_return;
    if (!queued(handle->doc()->read_queue(), message.id)) continue;
    handle->forget_steer_mark(message.id);
    auto delivered = co_await deliver_now(handle, message, DeliveryMode::Send);
    if (!delivered) {
      // A chat deleted meanwhile keeps nothing: its document is purged.
      if (chat_gone(chat)) co_return;
      TAVIK_LOG_WARN(kTarget, "queued send failed", {"chat", chat}, {"error", delivered.error()});
      handle->set_queue_pause(QueuePause::SendFailed);
      put_back_at_head(*handle, message);
      // The store refuses writes: the message goes once it takes them again.
      if (deps_.chat_docs->store()->save_failure()) arm_save_wait(handle);
      co_return;
    }
    // Delivered without an entry (a later Stop cancelled it): it is done.
    (void)handle->doc()->remove_queued(message.id);
    handle->publish_queue();
  }
}

void DocHost::arm_save_wait(const std::shared_ptr<ChatDocHandle>& handle) {
  std::string chat_id = handle->chat_id();
  {
    std::lock_guard lock(save_waits_mutex_);
    if (!save_waits_.insert(chat_id).second) return;
  }
  spawn_background([weak_host = weak_from_this(), weak_handle = std::weak_ptr<ChatDocHandle>(handle),
                    chat_id = std::move(chat_id)] { return save_wait(weak_host, weak_handle, chat_id); });
}

DocHost::Task<void> DocHost::save_wait(std::weak_ptr<DocHost> weak_host, std::weak_ptr<ChatDocHandle> weak_handle,
                                       std::string chat_id) {
  // The handle is held only during a try, so an evicted document ends the
  // wait; so does anything else that resumed the queue meanwhile.
  // A drain that fails again arms a wait of its own: this one is over
  // before it drains.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::shared_ptr<ChatDocHandle> resumed;
  for (;;) {
    timer.expires_after(kSaveRetryPeriod);
    co_await timer.async_wait(asio::use_awaitable);
    auto host = weak_host.lock();
    auto handle = weak_handle.lock();
    if (!host || !handle || handle->queue_pause() != QueuePause::SendFailed) break;
    auto docs = host->deps_.chat_docs;
    auto saved = co_await blocking([&docs, &handle] { return docs->persist_doc(*handle, false); });
    if (!saved) continue;
    if (const QueuePause was = handle->set_queue_pause(QueuePause::None); was != QueuePause::SendFailed) {
      handle->set_queue_pause(was);
      break;
    }
    resumed = std::move(handle);
    break;
  }
  auto host = weak_host.lock();
  if (!host) co_return;
  {
    std::lock_guard lock(host->save_waits_mutex_);
    host->save_waits_.erase(chat_id);
  }
  if (resumed) co_await host->drain_queue(std::move(resumed));
}

DocHost::Task<EngineResult<void>> DocHost::deliver_now(std::shared_ptr<ChatDocHandle> handle,
                                                       doc::QueuedMessage message, DeliveryMode mode) {
  auto sessions = deps_.sessions;
  if (!missing_row_attachments(message).empty())
    co_return std::unexpected(EngineError::other("this message's images are still uploading"));
  const std::string chat = handle->chat_id();
  // Past the checks the held request belongs to this delivery, whatever
  // becomes of it: a message put back after a failure starts from the chat.
  std::optional<proto::RunRequest> held = handle->take_held_request(message.id);
  // A held message carries a whole prompt of its own.
  std::string prompt = held ? message.text : doc_host::queued_message_prompt(message.text, message.attachments);
  std::vector<std::string> attachments = message.attachments;
  resolve_attachment_refs(prompt, attachments);

  if (mode == DeliveryMode::Steer) {
    auto steered = co_await sessions->steer_now(chat, prompt, attachments, message.id, now());
    if (!steered) co_return std::unexpected(std::move(steered.error()));
    if (*steered == SteerOutcome::Accepted) co_return EngineResult<void>{};
    if (*steered == SteerOutcome::DeferredByUpdate)
      co_return std::unexpected(EngineError::other("agent update pending; the message remains queued"));
    // Nothing live takes steers: the message starts a turn.
  } else if (mode == DeliveryMode::StopThenSend && sessions->turn_in_flight(chat)) {
    // The turn is stopped only for a message whose entry is saved: one the
    // store refuses is back in its queue, and the turn runs on. Whether the
    // turn then settles or its runtime is torn down, the message goes.
    TAVIK_CO_TRY_VOID(co_await sessions->save_entry_ahead(chat, message.id, prompt));
    (void)co_await sessions->stop_turn(chat, true);
  }

  std::optional<proto::RunRequest> request = std::move(held);
  if (!request) {
    auto last = sessions->last_request(chat);
    request = deps_.sessions->request_from_chat_row(chat, prompt);
    if (request) {
      // The row knows nothing of the worktree the chat's runs work in.
      if (last) request->worktree = last->worktree;
    } else {
      request = std::move(last);
    }
  }
  if (!request) co_return std::unexpected(EngineError::other(std::string(kNoRunConfig)));
  request->prompt = prompt;
  request->attachments = std::move(attachments);
  within_sender(chat, message.text, *request);
  // The resume of an earlier run is dispatch's to find again: one carried
  // over would skip its checks of the folder, the harness and a session
  // the provider refused.
  request->resume.reset();
  const proto::HarnessId harness = deps_.sessions->harness_for_request(chat, *request);
  co_return co_await dispatch_run(std::move(sessions), chat, std::move(*request), harness, message.id);
}

void DocHost::within_sender(std::string_view chat_id, std::string_view text, proto::RunRequest& request) const {
  const auto sender = proto::agent_message_sender(text);
  if (!sender || sender->chat_id == chat_id || !deps_.workspace) return;
  auto row = deps_.workspace->chat(sender->chat_id);
  // Read as the agent gate reads a chat: one without a config runs in full
  // access, and a chat in full access is held back by nothing.
  proto::AccessMode access = proto::AccessMode::Supervised;
  proto::SandboxLevel sandbox = proto::SandboxLevel::ReadOnly;
  if (row && *row) {
    if (!(*row)->config) return;
    access = (*row)->config->access;
    sandbox = (*row)->config->sandbox;
  }
  if (access == proto::AccessMode::FullAccess) return;
  if (request.access_or_default() <= access && request.sandbox <= sandbox && !request.auto_approve) return;
  TAVIK_LOG_WARN(kTarget, "a message from a narrower chat runs within that chat's access", {"chat", chat_id},
                 {"sender", sender->chat_id});
  request.access = std::min(request.access_or_default(), access);
  request.sandbox = std::min(request.sandbox, sandbox);
  request.auto_approve = false;
}

DocHost::Task<EngineResult<void>> DocHost::dispatch_run(std::shared_ptr<SessionsEngine> sessions,
                                                        std::string chat_id, proto::RunRequest request,
                                                        proto::HarnessId harness,
                                                        std::optional<std::string> message_id) {
  co_return co_await dispatch_populated_with_source_context(std::move(sessions), std::move(chat_id),
                                                            std::move(request), harness, std::move(message_id));
}

DocHost::Task<EngineResult<void>> DocHost::dispatch_populated_with_source_context(
    std::shared_ptr<SessionsEngine> sessions, std::string chat_id, proto::RunRequest request,
    proto::HarnessId harness, std::optional<std::string> message_id) {
  if (deps_.workspace && deps_.repo_configs) {
    const std::filesystem::path checkout = request.cwd;
    co_await deps_.repo_configs->hydrate_github_repositories(*deps_.workspace, deps_.auth, chat_id, checkout);
    std::function<std::optional<std::string>()> policy = [this, &chat_id, &checkout] {
      return deps_.repo_configs->verification_policy_for_chat(*deps_.workspace, chat_id, checkout);
    };
    auto text = co_await blocking(std::move(policy));
    request.developer_instructions = std::move(text);
  }
  if (chat_gone(chat_id)) co_return std::unexpected(EngineError::other("no such chat: " + chat_id));
  spawn_source_stamp(chat_id, request.cwd);
  auto dispatched = co_await sessions->dispatch_with(chat_id, harness, std::move(request), std::move(message_id));
  if (!dispatched) co_return std::unexpected(std::move(dispatched.error()));
  // A delete that stopped the chat's runs before this one was registered
  // did not see it: it is stopped here, and what it wrote goes.
  if (chat_gone(chat_id)) {
    (void)co_await sessions->stop_and_wait_idle(chat_id);
    chat_deletions::forget_journal(sessions->journal().get(), chat_id);
    co_return std::unexpected(EngineError::other("no such chat: " + chat_id));
  }
  co_return EngineResult<void>{};
}

EngineResult<void> DocHost::hold_until_turn_end(const std::shared_ptr<ChatDocHandle>& handle, std::string message_id,
                                                std::string text, std::int64_t sent_at, bool at_steer_slot,
                                                std::optional<proto::RunRequest> request) {
  doc::QueuedMessage message;
  message.id = std::move(message_id);
  message.text = std::move(text);
  message.issued_by = device_id();
  message.issued_at = std::min(sent_at, now());
  if (request) message.attachments = request->attachments;
  // Held once: a command executed again finds its message waiting.
  if (queued(handle->doc()->read_queue(), message.id)) return {};
  if (request) handle->hold_request(message.id, std::move(*request));
  if (at_steer_slot) {
    auto slot = handle->steer_slot(message.id);
    if (!slot) return std::unexpected(EngineError(std::move(slot.error())));
    if (auto inserted = handle->doc()->insert_queued(*slot, message); !inserted)
      return std::unexpected(EngineError(std::move(inserted.error())));
  } else if (auto pushed = handle->doc()->push_queued(message); !pushed) {
    return std::unexpected(EngineError(std::move(pushed.error())));
  }
  handle->set_queue_pause(QueuePause::None);
  handle->publish_queue();
  return {};
}

DocHost::Task<EngineResult<CommandOutcome>> DocHost::deliver_prompt(std::shared_ptr<SessionsEngine> sessions,
                                                                    std::shared_ptr<ChatDocHandle> handle,
                                                                    std::optional<std::string> message_id,
                                                                    std::string prompt, std::int64_t sent_at) {
  const std::string chat = handle->chat_id();
  if (blank(prompt)) co_return CommandOutcome::rejected(std::string(kBlankSteer));
  prompt = resolve_prompt_attachments(prompt);

  const bool not_steerable = sessions->turn_in_flight(chat) && !sessions->live_run_steerable(chat);
  if (not_steerable || sessions->defers_to_turn_end(chat, std::nullopt, proto::RunRequest{})) {
    std::string id = message_id ? *message_id : base::new_id();
    auto held = hold_until_turn_end(handle, std::move(id), prompt, sent_at, true, std::nullopt);
    if (!held) co_return std::unexpected(std::move(held.error()));
    co_return CommandOutcome::applied("held until the turn ends");
  }

  const std::int64_t written_at = std::min(sent_at, now());
  if (message_id && !sessions->live_run_update_pending(chat)) {
    if (auto written = handle->write_user_message(*message_id, prompt, written_at); !written)
      TAVIK_LOG_WARN(kTarget, "canonical user-message write failed", {"chat", chat}, {"error", written.error()});
  }

  std::vector<std::string> no_attachments;
  auto steered = co_await sessions->steer_now(chat, prompt, std::move(no_attachments), message_id, sent_at);
  if (!steered) co_return std::unexpected(std::move(steered.error()));
  if (*steered == SteerOutcome::Accepted) {
    handle->set_queue_pause(QueuePause::None);
    co_return CommandOutcome::applied();
  }
  if (*steered == SteerOutcome::DeferredByUpdate) {
    std::string id = message_id ? *message_id : base::new_id();
    auto held = hold_until_turn_end(handle, std::move(id), prompt, sent_at, true, std::nullopt);
    if (!held) co_return std::unexpected(std::move(held.error()));
    co_await drain_queue(handle);
    co_return CommandOutcome::applied("held until the agent update finishes");
  }

  // No live run takes it: the prompt starts a new turn.
  if (message_id) {
    if (auto written = handle->write_user_message(*message_id, prompt, written_at); !written)
      co_return std::unexpected(EngineError(std::move(written.error())));
  }
  std::optional<proto::RunRequest> request = sessions->last_request(chat);
  if (!request) request = deps_.sessions->request_from_chat_row(chat, prompt);
  if (!request) co_return CommandOutcome::rejected(std::string(kNoRunConfig));
  request->prompt = prompt;
  request->attachments.clear();
  within_sender(chat, prompt, *request);
  // As for a queued message: dispatch finds the session to resume itself.
  request->resume.reset();
  const proto::HarnessId harness = deps_.sessions->harness_for_request(chat, *request);
  auto dispatched = co_await dispatch_run(std::move(sessions), chat, std::move(*request), harness, message_id);
  if (!dispatched) co_return std::unexpected(std::move(dispatched.error()));
  handle->set_queue_pause(QueuePause::None);
  co_return CommandOutcome::applied("queued as new turn");
}

}  // namespace tavik::engine
