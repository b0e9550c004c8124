/*
 * Turns the app server's notifications into events for the engine and changes to the session's
 * turn state. Each one enters through `dispatch`, which first sorts out other threads and then
 * picks the handling by method name. The three handlers for a turn's end share one order: ask the
 * router whether the id settles the turn in flight, note the id as completed, clear what belonged
 * to the turn, then emit Done. Usage, error notices and unacknowledged steers that arrive during a
 * turn wait in members for that end.
 */
#include "harness/codex/dispatch.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "harness/codex/lenient.hpp"

namespace tavik::harness::codex {

namespace {

constexpr std::string_view kTarget = "tavik_harness::codex";

// Both spellings of the type are accepted, so either naming style gets the same handling in
// `on_item`.
bool is_command_execution(std::string_view type) { return type == "command_execution" || type == "commandExecution"; }
bool is_user_message(std::string_view type) { return type == "user_message" || type == "userMessage"; }

// A missing or non-text status matches nothing, so a turn that reports no status does not count as
// interrupted.
bool turn_status_is(const json::Node& params, std::string_view status) {
  const json::Node* s = json_pointer(params, "/turn/status");
  return s && s->is_string() && s->as_string() == status;
}

}  // namespace

std::string routed_turn_id(const json::Node& params) {
  // An empty `rootTurnId` counts as none and falls back to the turn's own id.
  if (const json::Node* turn = lenient::object(params, "turn"))
    if (auto root = lenient::text(*turn, "rootTurnId"); root && !root->empty()) return std::string(*root);
  return std::string(turn_id(params));
}

// Emits in order and stops at the first event that fails, dropping the rest; an empty list gives
// true.
boost::asio::awaitable<bool> Session::emit_all(std::vector<proto::AgentEvent> events) {
  for (auto& e : events)
    if (!co_await emit(std::move(e))) co_return false;
  co_return true;
}

void Session::publish() {
  publish_background(context_.turn.background(), terminals_, router_.current(), settled_turn_);
}

// Replaces any earlier mark: only the latest interrupted turn waits to be reconciled.
void Session::mark_reconcile(std::string turn_id) {
  reconcile_ = ReconcileMark{std::move(turn_id), Clock::now() + kReconcileDelay};
}

// Rotates the message id `count` times, each time acknowledging one steering
// message with Steered.
boost::asio::awaitable<bool> Session::acknowledge(std::size_t count) {
  // A count of 0 emits nothing and gives true, so callers can pass the number of pending messages
  // unchecked.
  for (std::size_t i = 0; i < count; ++i) {
    Rotation r = rotate(message_id_);
    proto::AgentEvent steered{proto::AgentEvent::Steered{std::move(r.previous), std::move(r.next)}};
    if (!co_await emit(std::move(steered))) co_return false;
  }
  co_return true;
}

// Needs `opened_` to be set, since child notifications and items both go to its subagents.
boost::asio::awaitable<void> Session::dispatch(const std::string& method, const json::Node& params) {
  // A notification with no thread id, or an empty one, is taken as this session's own. For another
  // thread's, only the Parent route falls through to the handling below.
  if (auto thread = notification_thread_id(method, params); thread && !thread->empty() && *thread != thread_id_) {
    switch (route_child_notification(method)) {
      case ChildRoute::Child:
      {
        auto events = opened_->subagents.notification(*thread, method, params);
        co_await emit_all(std::move(events));
      }
        co_return;
      case ChildRoute::Ignore:
        co_return;
      case ChildRoute::Parent:
        break;
    }
  }

  if (method == "error") {
    ErrorNotice notice = error_notice(params, rate_limits_);
    // A notice followed by a retry is only logged. Between turns no turn end is coming to carry
    // the message, so it goes out at once; during a turn it is held for that end, and a later
    // notice replaces an earlier one.
    if (notice.will_retry) {
      TAVIK_LOG_INFO(kTarget, "codex retrying: " + notice.message);
    } else if (between_turns_) {
      proto::AgentEvent error{proto::AgentEvent::Error{std::move(notice.message)}};
      co_await emit(std::move(error));
    } else {
      last_notice_ = std::move(notice.message);
    }
  } else if (method == "turn/started") {
    co_await on_turn_started(params);
  } else if (method == "turn/completed") {
    co_await on_turn_completed(params);
  } else if (method == "turn/failed") {
    co_await on_turn_failed(params);
  } else if (method == "turn/aborted") {
    co_await on_turn_aborted(params);
  } else if (method == "turn/plan/updated") {
    auto events = plan_update_events(params);
    co_await emit_all(std::move(events));
  } else if (method == "item/started" || method == "item/completed") {
    co_await on_item(method == "item/completed", params);
  } else if (method == "item/agentMessage/delta") {
    // Noted even when the delta carries no text; `on_item` looks the id up when the message
    // completes.
    streamed_items_.insert(std::string(item_id(params)));
    if (auto text = delta_text(params)) {
      proto::AgentEvent delta{proto::AgentEvent::TextDelta{std::string(*text)}};
      co_await emit(std::move(delta));
    }
  } else if (method == "item/reasoning/textDelta" || method == "item/reasoning/summaryTextDelta" ||
             method == "item/reasoning/summaryPartAdded") {
    auto it = reasoning_streams_.try_emplace(thread_id_).first;
    auto events = it->second.map(method, params);
    co_await emit_all(std::move(events));
  } else if (method == "thread/tokenUsage/updated") {
    // Context usage goes out at once, while the usage event is held until the turn completes or
    // fails. Each update overwrites the one before: of three that yield a usage event, only the
    // third is emitted.
    if (auto usage = context_usage_event(params))
      if (!co_await emit(std::move(*usage))) co_return;
    if (auto usage = usage_event(params)) deferred_usage_ = std::move(*usage);
  } else if (method == "account/rateLimits/updated") {
    merge_rate_limits(rate_limits_, params);
  } else if (method == "item/autoApprovalReview/started" || method == "item/autoApprovalReview/completed") {
    if (auto review = auto_review_event(params)) co_await emit(std::move(*review));
  } else if (method == "item/commandExecution/outputDelta") {
    auto item = lenient::text(params, "itemId");
    auto delta = lenient::text(params, "delta");
    // Output is kept only while the command is in `terminals_`, so a delta after its completion is
    // dropped.
    if (item && delta && terminals_.contains(std::string(*item)))
      context_.turn.background().append_output(*item, *delta);
  }
  co_return;
}

boost::asio::awaitable<void> Session::on_turn_started(const json::Node& params) {
  std::string id = routed_turn_id(params);
  // An empty id, or one already completed, opens no turn: a late start for a finished turn must
  // not make the session look busy again.
  if (between_turns_ && !id.empty() && !router_.is_completed(id)) {
    // A turn the app server began on its own: an idle session's first, or one
    // the agent started after the last ended.
    between_turns_ = false;
    if (!co_await acknowledge(1)) co_return;
  }
  router_.note_started(id);
  // Checked after `note_started`, so that the interrupt names the turn the router holds once this
  // start is known. The flag is cleared even if the router has no current turn.
  if (interrupt_deferred_) {
    interrupt_deferred_ = false;
    if (router_.current()) send_turn_interrupt(ex_, app_.client, thread_id_, *router_.current());
  }
  co_return;
}

boost::asio::awaitable<void> Session::on_turn_completed(const json::Node& params) {
  std::string id = routed_turn_id(params);
  if (!router_.settles(id)) {
    TAVIK_LOG_DEBUG(kTarget, "stale turn/completed ignored (not the turn in flight)", {"turn", id});
    // Noted although it settles nothing, so that a start arriving later under this id is not taken
    // for a new turn.
    router_.note_completed(id);
    co_return;
  }
  router_.note_completed(id);
  interrupt_deferred_ = false;
  bool status_interrupted = turn_status_is(params, "interrupted");
  // Has to be set before `publish`, which passes it on, and while `interrupt_requested_` still
  // describes this turn.
  if (stopping_ || interrupt_requested_ || status_interrupted) settled_turn_ = id;
  publish();

  // Steers whose user message never showed up are acknowledged here, ahead of the Done. The queue
  // is emptied first, so none is acknowledged twice.
  std::size_t unacknowledged = std::exchange(pending_acks_, {}).size();
  if (!co_await acknowledge(unacknowledged)) co_return;

  streamed_items_.clear();
  if (deferred_usage_) {
    auto usage = std::move(*deferred_usage_);
    deferred_usage_.reset();
    if (!co_await emit(std::move(usage))) co_return;
  }

  // The held notice is taken out even if it ends up unused, so it cannot turn up in the next turn.
  TurnSettlement settlement = settle_turn_error(params, std::exchange(last_notice_, std::nullopt), rate_limits_);
  proto::DoneStatus status = proto::DoneStatus::Completed;
  // A stop or interrupt requested by the engine outranks an error, and an error outranks the
  // reported status. A turn reported as "interrupted" that also has an error ends as Errored if
  // nobody asked for the interrupt, and as Interrupted, without error text, if someone did.
  if (stopping_ || interrupt_requested_)
    status = proto::DoneStatus::Interrupted;
  else if (settlement.error)
    status = proto::DoneStatus::Errored;
  else if (status_interrupted)
    status = proto::DoneStatus::Interrupted;

  if (status == proto::DoneStatus::Interrupted) mark_reconcile(id);
  if (status == proto::DoneStatus::Completed && settlement.leftover_notice) {
    proto::AgentEvent notice{proto::AgentEvent::Error{std::move(*settlement.leftover_notice)}};
    if (!co_await emit(std::move(notice))) co_return;
  }

  // Reset only now, because the status above depends on it; left set, it would make the next turn
  // end as Interrupted.
  interrupt_requested_ = false;
  between_turns_ = true;
  if (status == proto::DoneStatus::Completed) context_.turn.note_completed_turn(id);
  std::optional<std::string> error = status == proto::DoneStatus::Errored ? settlement.error : std::nullopt;
  if (!co_await emit_done(status, std::move(error))) co_return;

  if (stopping_) {
    done_sent_ = true;
    end();
    co_return;
  }
  command_turn_ = false;
  // One queued steer starts per completed turn: with two queued, the second waits for the end of
  // the first one's turn. The queue is looked at before `steering_open_`, so messages queued
  // before steering closed still run. With an empty queue and steering open, the session just
  // waits.
  if (!queued_steers_.empty()) {
    QueuedSteer next = std::move(queued_steers_.front());
    queued_steers_.pop_front();
    if (next.request) turn_config_ = std::move(*next.request);
    if (!co_await start_prompt_turn(next.prompt)) end();
  } else if (!steering_open_) {
    end();
  }
  co_return;
}

boost::asio::awaitable<void> Session::on_turn_failed(const json::Node& params) {
  std::string id = routed_turn_id(params);
  // Asked before `note_completed`, which updates the router that gives the answer.
  bool settles = router_.settles(id);
  router_.note_completed(id);
  if (!settles) co_return;
  interrupt_deferred_ = false;
  pending_acks_.clear();
  auto notice = std::exchange(last_notice_, std::nullopt);
  if (deferred_usage_) {
    auto usage = std::move(*deferred_usage_);
    deferred_usage_.reset();
    if (!co_await emit(std::move(usage))) co_return;
  }
  // A failure after a requested interrupt is reported as a plain Interrupted and leaves the
  // session open. Any other failure ends the run, and during a stop its text goes out with the
  // status Interrupted.
  bool requested = std::exchange(interrupt_requested_, false);
  between_turns_ = true;
  if (requested && !stopping_) {
    co_await emit_done(proto::DoneStatus::Interrupted);
    co_return;
  }
  proto::DoneStatus status = proto::DoneStatus::Errored;
  if (stopping_) {
    status = proto::DoneStatus::Interrupted;
    done_sent_ = true;
  }
  // The turn's own error comes first, then the notice held during the turn, then the fixed text.
  std::string error = turn_error_message(params, rate_limits_).value_or(notice.value_or("Codex turn failed"));
  co_await emit_done(status, std::move(error));
  end();
  co_return;
}

boost::asio::awaitable<void> Session::on_turn_aborted(const json::Node& params) {
  std::string id = routed_turn_id(params);
  bool settles = router_.settles(id);
  router_.note_completed(id);
  if (!settles) co_return;
  interrupt_deferred_ = false;
  pending_acks_.clear();
  last_notice_.reset();
  between_turns_ = true;
  mark_reconcile(id);
  settled_turn_ = id;
  publish();
  bool requested = std::exchange(interrupt_requested_, false);
  if (stopping_) done_sent_ = true;
  if (!co_await emit_done(proto::DoneStatus::Interrupted)) co_return;
  // A turn the app server aborted on its own ends the run; one aborted at the
  // engine's request leaves the session waiting for the next message.
  if (!requested || stopping_) end();
  co_return;
}

boost::asio::awaitable<void> Session::on_item(bool completed, const json::Node& params) {
  // Stands in when the notification has no "item"; static, so that the reference to it stays valid
  // across the waits below.
  static const json::Value kNull;
  const json::Node* found = params.find("item");
  const json::Node& item = found ? *found : *kNull;
  std::string_view type = item_type(item);

  if (is_command_execution(type)) {
    std::string id(lenient::text_or_empty(item, "id"));
    if (!completed) {
      OpenCommand entry;
      entry.command = shown_command(lenient::text_or_empty(item, "command"));
      if (auto pid = lenient::text(item, "processId")) entry.process_id = std::string(*pid);
      entry.turn_id = router_.current();
      entry.started_at = base::Timestamp::from_ms(base::now_ms());
      auto [it, fresh] = terminals_.insert_or_assign(id, std::move(entry));
      // A repeated start for the same id replaces the entry but leaves the count as it was, so
      // nothing is published.
      if (fresh) {
        context_.turn.open_background_commands().store(static_cast<std::int64_t>(terminals_.size()),
                                                          std::memory_order_release);
        publish();
      }
    } else {
      context_.turn.background().clear_output(id);
      // A completion for a command that was not recorded erases nothing and publishes nothing.
      if (terminals_.erase(id) > 0) {
        context_.turn.open_background_commands().store(static_cast<std::int64_t>(terminals_.size()),
                                                          std::memory_order_release);
        publish();
      }
    }
  }

  if (is_user_message(type)) {
    if (auto client_id = lenient::text(item, "clientId")) {
      auto it = std::find(pending_acks_.begin(), pending_acks_.end(), *client_id);
      if (it != pending_acks_.end()) {
        // Seeing one message also acknowledges those queued before it. With a, b and c pending,
        // the id of b gives a count of 2: two Steered events go out and c stays pending.
        auto count = static_cast<std::size_t>(it - pending_acks_.begin()) + 1;
        pending_acks_.erase(pending_acks_.begin(), pending_acks_.begin() + static_cast<std::ptrdiff_t>(count));
        if (!co_await acknowledge(count)) co_return;
      }
    }
  }

  if (completed) {
    if (type == "plan") {
      if (auto text = lenient::text(item, "text"); text && !lenient::blank(*text)) {
        proto::AgentEvent plan{proto::AgentEvent::TextDelta{std::string(*text) + "\n\n"}};
        if (!co_await emit(std::move(plan))) co_return;
      }
    } else if (type == "contextCompaction") {
      proto::AgentEvent compacted{proto::AgentEvent::TextDelta{"Context compacted."}};
      if (!co_await emit(std::move(compacted))) co_return;
    } else if (type == "exitedReviewMode") {
      if (auto review = lenient::text(item, "review")) {
        proto::AgentEvent text{proto::AgentEvent::TextDelta{std::string(*review)}};
        if (!co_await emit(std::move(text))) co_return;
      }
    }
  }

  if (is_agent_message(type)) {
    if (!completed) co_return;
    std::string id(lenient::text_or_empty(item, "id"));
    // The flag says whether deltas were already emitted for this message, whose text would
    // otherwise risk being shown twice.
    auto events = completed_agent_message_events(item, streamed_items_.contains(id));
    if (!co_await emit_all(std::move(events))) co_return;
    // The message is closed under its old id; the rotation gives whatever follows a new one.
    Rotation r = rotate(message_id_);
    proto::AgentEvent closed{proto::AgentEvent::AssistantMessageCompleted{std::move(r.previous)}};
    co_await emit(std::move(closed));
    co_return;
  }

  // Everything except agent messages gets here, started or completed, including the commands and
  // user messages already handled above.
  auto events = opened_->subagents.parent_item(completed, item);
  co_await emit_all(std::move(events));
  co_return;
}

}  // namespace tavik::harness::codex
