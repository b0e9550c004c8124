// How a person's message becomes agent work: a steer into the chat's live
// run, the live run replaced by a fresh one, or a fresh run; the steers and
// stops that act on a running turn without a dispatch; the host through
// which a run's driver dispatches again; and, after a restart, the recovery
// of the turns the stop cut, whose resumes are dispatched here too. Nothing
// in sessions.cpp, which this file stands on, calls back into it.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <utility>

#include "base/co_try.hpp"
#include "base/id.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "engine/core/runtime.hpp"
#include "engine/chat_docs/chat_docs.hpp"
#include "engine/titles/titles.hpp"
#include "engine/harness/registry.hpp"
#include "engine/repos/repos.hpp"
#include "engine/sessions/helpers.hpp"
#include "engine/sessions/input_relay.hpp"
#include "engine/sessions/recovery.hpp"
#include "engine/sessions/resume_task.hpp"
#include "engine/sessions/run_driver.hpp"
#include "engine/sessions/sessions.hpp"
#include "engine/sessions/warm_start.hpp"
#include "engine/workspace/workspace_host.hpp"
#include "proto/agent_messages.hpp"
#include "proto/invocation.hpp"
#include "store/run_journal.hpp"

namespace tavik::engine {

namespace asio = boost::asio;
using base::new_id;
using base::now_ms;
using repos::resolve_chat_cwd;

namespace {

constexpr std::string_view kTarget = "tavik_engine::sessions";
// Why a queued message was not delivered: its entry could not be saved.
constexpr std::string_view kEntryUnsaved = "the message's entry could not be saved";
constexpr std::string_view kFirstWord = "first_word";
constexpr auto kPoll = std::chrono::milliseconds(10);
// With `kPoll` this gives a stopped run about 500 x 10 ms = 5 s to go idle; `stop_run_and_wait`
// then returns anyway.
constexpr int kIdleChecks = 500;
// How long a turn may take to obey an interrupt. After it a steer falls back to joining the turn,
// while a person's stop tears the runtime down.
constexpr auto kTurnStopLimit = std::chrono::seconds(15);
// A full channel does not lose a steer: `route_steer` waits and tries again.
constexpr std::size_t kSteerCapacity = 32;

// Suspends the coroutine and blocks no thread, so the loops that poll with it leave the executor
// free for the work they wait on.
Task<void> pause(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

// The entries are swapped out under the lock and answered after it, so whatever wakes on an answer
// can take the same lock. The swap also leaves the table empty, so a second call does not answer
// the same entries again.
void answer_pending_empty(Guarded<PendingInputs>& pending) {
  PendingInputs taken;
  {
    std::lock_guard lock(pending.mutex);
    taken.swap(pending.value);
  }
  for (auto& entry : taken) entry.second.send({});
}

// Reuse steers the message in as it is, Reconfigure sends the new request along with it, and
// Replace stops the run and starts another.
enum class Reuse : std::uint8_t { Reuse, Reconfigure, Replace };

// Compares with the request stored in the run, which `dispatch_inner` updates after a Reconfigure
// was routed. Tested from the least intrusive outcome to the most: a runtime that already fits is
// not reconfigured.
Reuse classify(const RunHandle& run, proto::HarnessId harness, const proto::RunRequest& request) {
  if (run.harness_id != harness || !run.harness) return Reuse::Replace;
  if (run.harness->same_runtime(run.request, request)) return Reuse::Reuse;
  if (run.harness->reconfigures_in_place(run.request, request)) return Reuse::Reconfigure;
  return Reuse::Replace;
}

// The agent executable's identity, read on the blocking pool; none when it
// cannot be had.
Task<std::optional<std::string>> identity_of(std::shared_ptr<harness::Harness> harness,
                                             asio::any_io_executor blocking) {
  // Callers take an empty identity as unknown, not as changed, so a missing executor does not
  // cause a replacement.
  if (!harness || !blocking) co_return std::nullopt;
  // The lambda holds its own share of the harness, which therefore lasts through the job on the
  // blocking pool.
  ExecutableLocator locate = [harness]() { return harness->executable_path(); };
  std::function<std::optional<std::string>()> read = [locate] { return binary_identity(locate); };
  auto job = Runtime::on_blocking_in(std::move(blocking), std::move(read));
  co_return co_await std::move(job);
}

std::string error_text(const proto::InvocationError& e) { return e.display(); }

}  // namespace

// --- routing steers ------------------------------------------------------------------

Task<SessionsEngine::Routed> SessionsEngine::route_steer(const RunHandle& run, harness::SteerMessage message,
                                                         RoutedSteer routed) {
  // Goes round only while the channel is full. The stop flag is not read here; callers test it
  // before they build the steer.
  for (;;) {
    auto tx = run.steer_tx;
    if (!tx) co_return Routed::Closed;
    async::TrySend sent = async::TrySend::Closed;
    auto route = [&] {
      // The record goes in before the message, both under the queue's lock: the driver may take
      // the message the moment it is sent and must then find its record. A failed send takes the
      // record out again. Both are passed without a move, because another round may need them.
      std::lock_guard lock(run.steer_queue->mutex);
      run.steer_queue->value.push_back(routed);
      sent = tx.try_send(message);
      if (sent != async::TrySend::Sent) run.steer_queue->value.pop_back();
    };
    // The send runs inside the registry's check for a pending update, and a false answer means
    // that `route` was not called. Without a registry it is called directly and counts as routed;
    // the comma expression supplies that true.
    const bool routed_now = deps_.harnesses ? deps_.harnesses->unless_update_pending(run.harness_id, route)
                                            : (route(), true);
    if (!routed_now) co_return Routed::UpdatePending;
    if (sent == async::TrySend::Sent) co_return Routed::Routed;
    if (sent == async::TrySend::Closed) co_return Routed::Closed;
    // The run's steer channel is full: wait for it to take one.
    co_await pause(kPoll);
  }
}

// True means the record was still waiting, so the run did not take the steer and the caller may
// deliver the message elsewhere. False means it must not be sent again, or the agent could read it
// twice.
bool SessionsEngine::take_back(const RunHandle& run, std::string_view message_id) {
  std::lock_guard lock(run.steer_queue->mutex);
  auto& queue = run.steer_queue->value;
  auto it = std::find_if(queue.begin(), queue.end(), [&](const RoutedSteer& s) { return s.message_id == message_id; });
  if (it == queue.end()) return false;
  queue.erase(it);
  return true;
}

// --- dispatch -------------------------------------------------------------------------

Task<EngineResult<std::string>> SessionsEngine::dispatch_with(std::string chat_id, proto::HarnessId harness,
                                                              proto::RunRequest request,
                                                              std::optional<std::string> message_id,
                                                              bool crash_retry, std::uint8_t start_attempt,
                                                              std::optional<std::uint64_t> retry_stop_count) {
  return dispatch_inner(std::move(chat_id), harness, std::move(request), std::move(message_id), crash_retry,
                        start_attempt, retry_stop_count);
}

// Returns the id of the run that carries the message, or an empty string when the message is
// deliberately not dispatched, as for an outdated revival or a deleted chat. An error means that a
// step failed, which can be after the steer went in.
Task<EngineResult<std::string>> SessionsEngine::dispatch_inner(std::string chat_id, proto::HarnessId harness,
                                                               proto::RunRequest request,
                                                               std::optional<std::string> message_id,
                                                               bool crash_retry, std::uint8_t start_attempt,
                                                               std::optional<std::uint64_t> retry_stop_count) {
  // 1. The chat's working folder.
  auto cwd = resolve_chat_cwd(request.cwd, scratch_root());
  if (!cwd) co_return std::unexpected(EngineError::other(cwd.error()));
  // From here on the request carries the resolved folder, so the comparison of runtimes, the
  // stored last request and the search for a session to resume all work with the same path.
  request.cwd = std::move(*cwd);

  // 2. Invocations the harness cannot take.
  if (auto valid = proto::validate_harness_invocations(request.prompt, harness); !valid)
    co_return std::unexpected(EngineError::other(error_text(valid.error())));

  // 3. A revival for a chat that moved on meanwhile.
  if (message_id && runs_->reviving(chat_id, *message_id) && runs_->has_run(chat_id)) {
    // A run that already exists while this message is being revived means that another dispatch
    // came first. The revival is removed so that it cannot mark a later dispatch.
    runs_->drop_revival(chat_id, *message_id);
    TAVIK_LOG_INFO(kTarget, "auto-resume skipped: the chat moved on", {"chat", chat_id});
    co_return std::string();
  }

  // 4. The chat's run, if it has one.
  auto existing = runs_->run(chat_id);
  if (!existing) {
    co_return co_await start_fresh(std::move(chat_id), harness, std::move(request), std::move(message_id),
                                   crash_retry, start_attempt, retry_stop_count);
  }
  // A snapshot of the handle. The run can end during the awaits below, which is why `is_live` is
  // asked again with this run id after the steer.
  const RunHandle run = std::move(*existing);
  Reuse outcome = classify(run, harness, request);
  // A run told to stop takes no more steers: even a runtime that fits then goes on to step 8.
  const bool steerable = run.steerable && !run.stop_requested->load(std::memory_order_acquire);

  // 5. What forces a replacement of a parked runtime.
  const bool busy = turn_in_flight(chat_id) || holds_background_work(chat_id);
  bool changed = false;
  if (!busy && deps_.harnesses) {
    auto answer = co_await deps_.harnesses->first_environment_answer(harness, chat_id);
    // No answer leaves the run as it is; only a credential that is known and differs replaces it.
    if (answer && answer != run.credential) {
      TAVIK_LOG_INFO(kTarget, "credential changed; replacing the parked session", {"chat", chat_id},
                     {"harness", proto::harness_display_name(harness)});
      changed = true;
    }
  }
  // Skipped when a replacement is already decided, to spare the blocking pool. A run started
  // without a known identity is not compared at all.
  if (!changed && !busy && run.binary_identity) {
    auto blocking = blocking_executor();
    auto identity = co_await identity_of(run.harness, std::move(blocking));
    if (identity && identity != run.binary_identity) {
      TAVIK_LOG_INFO(kTarget, "agent CLI changed on disk; replacing the parked session", {"chat", chat_id},
                     {"harness", proto::harness_display_name(harness)});
      changed = true;
    }
  }
  // Unlike the two checks above, this one also replaces a busy run.
  if (!changed && native_subagents_changed(chat_id, harness, run.subagents_switched)) changed = true;
  if (changed) outcome = Reuse::Replace;

  // 6. The message's id.
  std::string id = message_id ? *message_id : new_id();

  // 7. A steer into the run that keeps its runtime.
  if (outcome != Reuse::Replace && steerable) {
    // The agent gets the prompt in its harness's form, while the record, the transcript and the
    // chat's row keep the text as the person wrote it.
    harness::SteerMessage message{.prompt = proto::harness_prompt(request.prompt, harness),
                                  .request = std::nullopt,
                                  .attachments = request.attachments,
                                  .message_id = id};
    if (outcome == Reuse::Reconfigure) message.request = request;
    RoutedSteer routed{.prompt = request.prompt,
                       .message_id = id,
                       .request = std::make_shared<proto::RunRequest>(request),
                       .stop_requested = run.stop_requested->load(std::memory_order_acquire)};
    const Routed result = co_await route_steer(run, std::move(message), std::move(routed));
    // Closed and UpdatePending both fall through to the replacement, without an entry written
    // here.
    if (result == Routed::Routed) {
      if (outcome == Reuse::Reconfigure) {
        // Only after the steer went in: a runtime that did not get the new request must still be
        // compared by its old one.
        runs_->update_request(chat_id, run.run_id, request);
        runs_->set_last_request(chat_id, request);
      }
      // The entry follows the steer, so a steer the run refused leaves no entry behind.
      auto handle = doc_handle(chat_id);
      if (!handle) co_return std::unexpected(std::move(handle.error()));
      if (auto written = (*handle)->write_user_message(id, request.prompt, now_ms()); !written)
        co_return std::unexpected(EngineError(std::move(written.error())));
      if (auto listener = turn_listener()) listener(chat_id, request.cwd);
      if (is_live(chat_id, run.run_id)) {
        runs_->set_status_with_completion(chat_id, proto::SessionStatus::Working, false);
        runs_->note_message(chat_id, request.prompt);
        co_return run.run_id;
      }
      // The run died around the steer: a steer it never took goes to the
      // replacement run under the same message id.
      if (!take_back(run, id)) {
        runs_->note_message(chat_id, request.prompt);
        // The run took the steer before it ended. A replacement would hand the agent the message a
        // second time, so the old run's id is returned.
        co_return run.run_id;
      }
      message_id = id;
    }
  }

  // 8. Replace the run. A turn it cuts runs on unless the message's entry
  // is saved: a delivery the store refuses changes nothing.
  if (message_id && turn_in_flight(chat_id))
    TAVIK_CO_TRY_VOID(co_await save_entry_ahead(chat_id, *message_id, request.prompt));
  // Logged for Replace alone, because this step is also reached when the runtime fits but could
  // not take the steer.
  if (outcome == Reuse::Replace)
    TAVIK_LOG_INFO(kTarget, "restarting live harness to apply changed run configuration", {"chat", chat_id});
  (void)co_await stop_run_and_wait(chat_id);

  // 9. A fresh run.
  co_return co_await start_fresh(std::move(chat_id), harness, std::move(request), std::move(message_id),
                                 crash_retry, start_attempt, retry_stop_count);
}

// Expects the chat's earlier run to be stopped. It prepares everything first, claims the chat with
// `insert_if`, and only then shows the chat as working and starts the driver, so a refused start
// leaves no run behind.
Task<EngineResult<std::string>> SessionsEngine::start_fresh(std::string chat_id, proto::HarnessId harness,
                                                            proto::RunRequest request,
                                                            std::optional<std::string> message_id,
                                                            bool crash_retry, std::uint8_t start_attempt,
                                                            std::optional<std::uint64_t> retry_stop_count) {
  // 9.1 A message a later Stop cancelled.
  if (message_id && take_cancelled(chat_id, *message_id)) {
    TAVIK_LOG_INFO(kTarget, "message cancelled by a later Stop: not dispatched", {"chat", chat_id});
    co_return std::string();
  }
  TAVIK_LOG_DEBUG(kFirstWord, "dispatch: fresh run", {"chat", chat_id});

  // The harness and the document are settled before anything is written: a failure here leaves no
  // entry and no journal record of a turn.
  if (!deps_.harnesses) co_return std::unexpected(EngineError::other("harness: no harness registry"));
  auto resolved = deps_.harnesses->resolve(harness);
  if (!resolved) co_return std::unexpected(EngineError(std::move(resolved.error())));
  std::shared_ptr<harness::Harness> agent = std::move(*resolved);

  auto handle = doc_handle(chat_id);
  if (!handle) co_return std::unexpected(std::move(handle.error()));

  const std::string id = message_id ? *message_id : new_id();
  // Present when this message resumes a turn that was cut; `start_resume` stored it under the same
  // message id.
  std::optional<Revival> revival = runs_->take_revival(chat_id, id);
  // A new message starts the count of resumes anew. Revivals, crash retries and repeated starts
  // must not, or a turn that fails each time would look like a first attempt each time.
  if (!revival && !crash_retry && start_attempt == 0 && deps_.journal) deps_.journal->clear_resume_attempts(chat_id);

  // The journal shows the turn begun before the message's entry is saved,
  // so that the next start finds the turn cut and takes it up again,
  // however early the crash came.
  TAVIK_CO_TRY_VOID(co_await write_saved_entry(*handle, chat_id, id, request.prompt, true));

  // Both values are read before the agent starts and kept in the run's handle, where
  // `dispatch_inner` compares them with the current ones at a later message.
  auto credential = co_await deps_.harnesses->first_environment_answer(harness, chat_id);
  auto blocking = blocking_executor();
  auto identity = co_await identity_of(agent, std::move(blocking));

  bool resume_from_journal = false;
  // A session given by the caller is used as it is. Otherwise one is looked up by folder and
  // harness, unless the chat's agent has rejected it before.
  if (!request.resume) {
    auto found = runs_->resume_for(chat_id, request.cwd, harness);
    if (found && runs_->resume_was_rejected(chat_id, *found)) found.reset();
    resume_from_journal = found.has_value();
    request.resume = std::move(found);
    // With no session to continue, the revival's own text is cleared, which leaves the message's
    // prompt.
    if (!request.resume && revival) revival->prompt.reset();
  }
  runs_->set_last_request(chat_id, request);

  // Steers are bounded, and a sender waits in `route_steer`. Events are unbounded, so a slow
  // driver does not hold up whoever reports them.
  auto steer_channel = async::make_channel<harness::SteerMessage>(kSteerCapacity);
  auto event_channel = async::make_channel<proto::AgentEvent>(async::kUnbounded);
  RunHandle run;
  run.run_id = new_id();
  run.request = request;
  run.harness = agent;
  run.harness_id = harness;
  run.credential = credential;
  run.binary_identity = identity;
  run.steer_tx = std::move(steer_channel.first);
  run.event_tx = std::move(event_channel.first);
  const bool steering = agent->supports_steering();
  run.steerable = steering;
  // Each ability requires the one before it: a steer can stop a tool only where a turn stops in
  // place, and that only where the harness takes steers. Later checks can therefore test the last
  // flag alone.
  run.stops_turn_in_place = steering && agent->stops_turn_in_place();
  run.steer_stops_tool = run.stops_turn_in_place && agent->steer_stops_tool();

  // A revival whose chat got a newer user message meanwhile moved on.
  bool moved_on = false;
  if (revival) {
    // This message's entry has been written above, so another id here means that the person has
    // written since. A chat without a user entry does not count as moved on.
    const auto newest = (*handle)->doc()->newest_entry_id(doc::MessageRole::User);
    moved_on = newest && *newest != id;
  }

  enum class Refused : std::uint8_t { None, Deleted, MovedOn, Abandoned };
  Refused refused = Refused::None;
  bool stopped_since = false;
  bool shutting = false;
  std::uint64_t stops = 0;
  // The last checks run inside the insert, not ahead of it, because the awaits above left time for
  // a Stop, a deletion or another dispatch. The lambda also fills the locals that explain a
  // refusal.
  const bool inserted = runs_->insert_if(chat_id, run, [&](bool had_record) {
    stops = runs_->user_stop_count(chat_id);
    if (revival && had_record) moved_on = true;
    if (retry_stop_count) {
      // A retry planned at a count of 2 that now reads 3 had a Stop in between and is given up.
      // Without a `retry_stop_count` neither this nor the shutdown is looked at.
      stopped_since = stops != *retry_stop_count;
      shutting = runs_->shutting_down();
    }
    // The first reason that holds is the one reported: a deleted chat before one that moved on,
    // and that before an abandoned retry.
    if (deps_.workspace && deps_.workspace->chat_deleted(chat_id)) {
      refused = Refused::Deleted;
    } else if (moved_on) {
      refused = Refused::MovedOn;
    } else if (shutting || stopped_since) {
      refused = Refused::Abandoned;
    } else {
      // The note of a stop is cleared only when the run goes in, so a refused start leaves it in
      // the journal.
      if (deps_.journal) deps_.journal->clear_user_stop(chat_id);
      return true;
    }
    return false;
  });
  if (!inserted) {
    switch (refused) {
      case Refused::Deleted:
        TAVIK_LOG_INFO(kTarget, "run not started: the chat was deleted", {"chat", chat_id});
        break;
      case Refused::MovedOn:
        TAVIK_LOG_INFO(kTarget, "auto-resume skipped: the chat moved on", {"chat", chat_id});
        break;
      case Refused::Abandoned:
        TAVIK_LOG_INFO(kTarget, "start retry abandoned", {"chat", chat_id}, {"stopped", stopped_since});
        // The flag is true only when the shutdown alone ended the retry; with a Stop as well, the
        // Stop counts.
        runs_->abandon_retry(chat_id, shutting && !stopped_since);
        break;
      case Refused::None:
        break;
    }
    co_return std::string();
  }

  runs_->set_status_with_completion(chat_id, proto::SessionStatus::Working, true);
  runs_->note_message(chat_id, request.prompt);

  DriverStart start;
  start.chat_id = chat_id;
  start.message_id = id;
  start.run_id = run.run_id;
  start.request = request;
  start.harness = agent;
  start.harness_id = harness;
  start.doc = (*handle)->doc();
  // Built from the run's own inputs and event sender, so it must come before the run is moved on
  // the next line.
  start.ask = make_input_request_callback(run.pending_inputs, run.event_tx, task_executor());
  start.run = std::move(run);
  start.steer_rx = std::move(steer_channel.second);
  start.event_rx = std::move(event_channel.second);
  start.credential = credential;
  start.revival = std::move(revival);
  start.resume_from_journal = resume_from_journal;
  start.crash_retry = crash_retry;
  start.start_attempt = start_attempt;
  // The count read during the insert, so that a Stop arriving after it shows as a difference.
  start.user_stops = stops;
  start.retry_request = request;
  if (auto generator = titles()) {
    // Captures by value, because the driver may call it after this coroutine's frame is gone.
    start.title.emplace([generator, chat_id, harness, prompt = request.prompt] {
      generator->release_after_first_output(chat_id, harness, prompt);
    });
  }
  // Copied out before `start` is moved into the driver.
  const std::string run_id = start.run_id;
  spawn_driver(std::move(start));
  co_return run_id;
}

// Writes the entry, notes the turn in the journal and saves the document, in that order. A save
// that fails is an error only if the message could be put back into its queue; otherwise it is
// logged and the delivery goes on. The string references belong to the caller's frame, so the task
// must be awaited there and not spawned.
Task<EngineResult<void>> SessionsEngine::write_saved_entry(std::shared_ptr<ChatDocHandle> handle,
                                                           const std::string& chat_id, const std::string& id,
                                                           const std::string& prompt, bool journaled) {
  // A message this delivery takes out of the queue, to put back there when
  // its entry cannot be saved.
  std::optional<doc::QueuedMessage> from_queue;
  // Must run before the entry is written, while the queue still holds the message. When the entry
  // exists already, as after `save_entry_ahead`, nothing is remembered and a failed save is only
  // logged.
  if (!handle->doc()->has_entry(id)) {
    for (auto& queued : handle->doc()->read_queue())
      if (queued.id == id) from_queue = std::move(queued);
  }
  if (auto written = handle->write_user_message(id, prompt, now_ms()); !written)
    co_return std::unexpected(EngineError(std::move(written.error())));
  // A null journal here skips both the opening record and the one that would close it.
  auto journal = journaled ? deps_.journal : nullptr;
  if (journal) {
    if (auto noted = journal->append(chat_id, proto::AgentEvent{proto::AgentEvent::UserMessage{prompt}});
        !noted)
      TAVIK_LOG_WARN(kTarget, "run journal append failed", {"chat", chat_id}, {"error", noted.error()});
    // Flushed now, not at the next commit, because the record has to outlast a crash that comes
    // right after it.
    journal->flush(chat_id);
  }
  // The person's message is in the store before the agent hears of it: a
  // crash in the turn's first moments finds the turn begun, to settle as
  // cut, instead of the message back in its queue with nothing shown.
  auto docs = chat_docs();
  if (!docs) co_return EngineResult<void>{};
  // The references are good for as long as the job runs: both objects live in this frame, which
  // waits for the result.
  auto saved = co_await Runtime::on_blocking_in(
      blocking_executor(), [&docs, &handle] { return docs->persist_doc(*handle, false); });
  // A queued message whose entry cannot be saved is not delivered: told of
  // it, the agent would answer a message a crash takes away, or a restart
  // delivers again. It goes back to the head of its queue, where it is
  // saved, and the journal closes the turn it had begun.
  if (!saved && from_queue) {
    auto returned = handle->doc()->return_message_to_queue(id, *from_queue);
    // Two layers: the call can fail, or succeed and report that nothing was returned. In either
    // case the message is no longer known to be queued, so its delivery goes on below.
    if (returned && *returned) {
      if (journal) {
        // Matches the UserMessage appended above; without it the next start would find a turn
        // begun and resume a message that is also waiting in the queue.
        proto::AgentEvent closed{proto::AgentEvent::Done{proto::DoneStatus::Interrupted, std::nullopt,
                                                         std::string(kEntryUnsaved), std::nullopt}};
        if (auto noted = journal->append(chat_id, closed); !noted)
          TAVIK_LOG_WARN(kTarget, "run journal append failed", {"chat", chat_id}, {"error", noted.error()});
      }
      handle->publish_queue();
      co_return std::unexpected(
          EngineError::other(std::string(kEntryUnsaved) + ": " + saved.error().display()));
    }
    TAVIK_LOG_WARN(kTarget, "unsaved entry not put back in the queue", {"chat", chat_id}, {"message", id});
  }
  if (!saved)
    TAVIK_LOG_WARN(kTarget, "the message's entry was not saved before its turn", {"chat", chat_id},
                   {"error", saved.error()});
  co_return EngineResult<void>{};
}

Task<EngineResult<void>> SessionsEngine::save_entry_ahead(std::string chat_id, std::string message_id,
                                                          std::string prompt) {
  // Runs before the live turn is stopped. If the entry cannot be saved and the message goes back
  // to its queue, `dispatch_inner` returns the error and that turn runs on.
  auto handle = doc_handle(chat_id);
  if (!handle) co_return std::unexpected(std::move(handle.error()));
  const auto queue = (*handle)->doc()->read_queue();
  // A message that is not in the queue has no place to go back to, so its entry is left to
  // `start_fresh`.
  if (std::none_of(queue.begin(), queue.end(),
                   [&](const doc::QueuedMessage& m) { return m.id == message_id; }))
    co_return EngineResult<void>{};
  // Not journaled yet: a crash before the stop ends the turn finds that
  // turn cut, and takes it up with this message, now the newest.
  co_return co_await write_saved_entry(std::move(*handle), chat_id, message_id, prompt, false);
}

// --- steering -----------------------------------------------------------------------

Task<EngineResult<SteerOutcome>> SessionsEngine::steer_run(std::string chat_id, std::string prompt,
                                                           std::vector<std::string> attachments,
                                                           std::optional<std::string> message_id,
                                                           std::int64_t created_ms) {
  // Only steers; it neither starts nor replaces a run. NotSteerable and DeferredByUpdate leave the
  // delivery of the message to the caller.
  auto found = runs_->run(chat_id);
  if (!found || !found->steerable || found->stop_requested->load(std::memory_order_acquire))
    co_return SteerOutcome::NotSteerable;
  const RunHandle run = std::move(*found);

  if (auto valid = proto::validate_harness_invocations(prompt, run.harness_id); !valid)
    co_return std::unexpected(EngineError::other(error_text(valid.error())));

  const std::string id = message_id ? *message_id : new_id();
  auto last = runs_->last_request(chat_id);
  RoutedSteer routed{.prompt = prompt,
                     .message_id = id,
                     .request = nullptr,
                     .stop_requested = run.stop_requested->load(std::memory_order_acquire)};
  if (last) {
    auto with_prompt = *last;
    with_prompt.prompt = prompt;
    routed.request = std::make_shared<proto::RunRequest>(std::move(with_prompt));
  }
  harness::SteerMessage message{.prompt = proto::harness_prompt(prompt, run.harness_id),
                                .request = std::nullopt,
                                .attachments = std::move(attachments),
                                .message_id = id};
  const Routed result = co_await route_steer(run, std::move(message), std::move(routed));
  // Both refusals return before the entry is written, so the transcript does not show a message
  // the run was not given.
  if (result == Routed::Closed) co_return SteerOutcome::NotSteerable;
  if (result == Routed::UpdatePending) co_return SteerOutcome::DeferredByUpdate;

  auto handle = doc_handle(chat_id);
  if (!handle) co_return std::unexpected(std::move(handle.error()));
  // Takes the earlier of the two times: a message that waited keeps the time it was written, while
  // one dated 5000 by a clock that runs ahead is stored as 4000 when it is 4000 here.
  if (auto written = (*handle)->write_user_message(id, prompt, std::min(created_ms, now_ms())); !written)
    co_return std::unexpected(EngineError(std::move(written.error())));
  if (last) {
    if (auto listener = turn_listener()) listener(chat_id, last->cwd);
  }
  if (is_live(chat_id, run.run_id)) {
    runs_->set_status_with_completion(chat_id, proto::SessionStatus::Working, false);
    runs_->note_message(chat_id, prompt);
    co_return SteerOutcome::Accepted;
  }
  // The run ended around the steer. If the record is still there, the run did not read the message
  // and the caller has to deliver it; if it is gone, the steer counts as accepted.
  if (take_back(run, id)) co_return SteerOutcome::NotSteerable;
  runs_->note_message(chat_id, prompt);
  co_return SteerOutcome::Accepted;
}

Task<EngineResult<SteerOutcome>> SessionsEngine::steer_now(std::string chat_id, std::string prompt,
                                                           std::vector<std::string> attachments,
                                                           std::optional<std::string> message_id,
                                                           std::int64_t created_ms) {
  // A person's message (never one relayed from another agent) stops the
  // running tool when the harness steers that way.
  if (!proto::agent_message_sender(prompt) && steer_stops_tool(chat_id)) {
    const bool stopped = co_await stop_turn_keeping_runtime(chat_id);
    if (stopped) {
      // Steers kept from the stopped turn go again in their old order and ahead of the new
      // message, so the agent reads them as they were sent.
      std::vector<RoutedSteer> again;
      if (auto run = runs_->run(chat_id)) {
        // Swapped out in a scope of its own: the lock must not be held across the awaits below.
        std::lock_guard lock(run->routed_steers->mutex);
        again.swap(run->routed_steers->value);
      }
      for (auto& steer : again) {
        std::vector<std::string> steer_attachments;
        if (steer.request) steer_attachments = steer.request->attachments;
        // The same id as before, so the repeated steer still belongs to the same message.
        std::optional<std::string> steer_id = steer.message_id;
        const std::int64_t at = now_ms();
        auto outcome = co_await steer_run(chat_id, steer.prompt, std::move(steer_attachments), std::move(steer_id), at);
        // An error ends the call before the new message is sent, whereas a steer that is merely
        // not accepted is logged and the next one follows.
        if (!outcome) co_return std::unexpected(std::move(outcome.error()));
        if (*outcome != SteerOutcome::Accepted) {
          const std::string name(debug_name(*outcome).value_or("NotSteerable"));
          TAVIK_LOG_WARN(kTarget, "an earlier steer didn't go again after the stop", {"chat", chat_id},
                         {"outcome", name});
        }
      }
    }
  }
  // Also reached when no tool was stopped or the stop did not settle; the message then joins the
  // turn as an ordinary steer.
  co_return co_await steer_run(std::move(chat_id), std::move(prompt), std::move(attachments), std::move(message_id),
                               created_ms);
}

// --- stopping ------------------------------------------------------------------------

Task<std::optional<bool>> SessionsEngine::wait_turn_stop(std::string chat_id, std::string run_id, bool keeping) {
  // Three results: true when the turn ended as wanted, false when the run went away although the
  // caller meant to keep it, and none when the limit passed with the turn still going.
  const auto deadline = std::chrono::steady_clock::now() + kTurnStopLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    const bool live = is_live(chat_id, run_id);
    // Asked before the turn, because a run that is gone has no turn in flight either and would
    // otherwise pass for one that was kept. With `keeping` false a vanished run is as good as a
    // stopped turn.
    if (!live) co_return !keeping;
    if (!turn_in_flight(chat_id)) co_return true;
    co_await pause(kPoll);
  }
  co_return std::nullopt;
}

// True only when the turn ended and the run is still live, ready for the next steer. Applies while
// a tool is running; outside one a plain steer is enough.
Task<bool> SessionsEngine::stop_turn_keeping_runtime(std::string chat_id) {
  auto run = runs_->run(chat_id);
  if (!run || !run->stops_turn_in_place || !run->in_tool() || run->stop_requested->load(std::memory_order_acquire))
    co_return false;
  if (!turn_in_flight(chat_id)) co_return false;
  note_user_stop(chat_id);
  // Set before the interrupt, so that a driver which reacts at once already finds the reason.
  run->stopped_for_steer->store(true, std::memory_order_release);
  run->turn_control.interrupt();
  auto settled = co_await wait_turn_stop(chat_id, run->run_id, true);
  if (settled) co_return *settled;
  // Withdrawn when the stop did not settle, so that a later end of the turn is not put down to
  // this steer.
  run->stopped_for_steer->store(false, std::memory_order_release);
  TAVIK_LOG_WARN(kTarget, "a steer's turn stop did not settle; it waits for the turn", {"chat", chat_id});
  co_return false;
}

// False only when no turn was in flight at the start or, after a stop that did not settle, when
// the run had gone by the time of the teardown.
Task<bool> SessionsEngine::stop_turn(std::string chat_id, bool for_saved_message) {
  if (!turn_in_flight(chat_id)) co_return false;
  // Noted before the run is looked up, so the stop counts even when the run has just gone.
  note_user_stop(chat_id, !for_saved_message);
  auto run = runs_->run(chat_id);
  if (!run) co_return true;
  if (turn_in_flight(chat_id)) {
    // Open questions are answered empty first, so that nothing in the turn goes on waiting for a
    // person while it is interrupted.
    answer_pending_empty(*run->pending_inputs);
    run->turn_control.interrupt();
  }
  auto settled = co_await wait_turn_stop(chat_id, run->run_id, false);
  if (settled) co_return true;
  TAVIK_LOG_WARN(kTarget, "turn stop did not settle; tearing the runtime down", {"chat", chat_id});
  co_return co_await stop_and_wait_idle(std::move(chat_id));
}

Task<bool> SessionsEngine::stop_and_wait_idle(std::string chat_id) { co_return co_await stop_run_and_wait(chat_id); }

// True says that there was a run to stop, not that it went idle in time: the wait gives up after
// `kIdleChecks` rounds.
Task<bool> SessionsEngine::stop_run_and_wait(std::string chat_id) {
  auto run = runs_->run(chat_id);
  if (!run) co_return false;
  {
    std::lock_guard lock(run->steer_queue->mutex);
    // Raised under the lock that `route_steer` holds while it records and sends, so a steer goes
    // in either wholly before the stop or wholly after it.
    run->stop_requested->store(true, std::memory_order_release);
  }
  // Sent whether or not the driver listens yet: a driver that subscribes
  // after this still reads the stop, so a run stopped right after its
  // dispatch does not play its whole turn.
  run->stop_signal->send(true);
  answer_pending_empty(*run->pending_inputs);
  // Fired last: the flag and the signal are set by then, so a driver woken by the cancel can tell
  // that a stop was asked for.
  run->cancel->fire();
  // Waits by run id, so a newer run of the same chat does not prolong the wait.
  for (int i = 0; i < kIdleChecks && is_live(chat_id, run->run_id); ++i) co_await pause(kPoll);
  co_return true;
}


// --- after a restart ------------------------------------------------------------------

namespace {

// Notes on a turn's entry why the turn failed.
EngineResult<void> note_turn_failure_in(SessionsEngine& engine, std::string_view chat_id, std::string_view entry_id,
                                        std::string_view note) {
  auto handle = engine.doc_handle(chat_id);
  if (!handle) return std::unexpected(std::move(handle.error()));
  if (auto noted = (*handle)->note_turn_failure(entry_id, note); !noted)
    return std::unexpected(EngineError(std::move(noted.error())));
  return {};
}

// What the resume task of one revived chat reaches of the engine.
class EngineResumeHost final : public ResumeHost {
 public:
  // A strong share, unlike the driver's host below: the engine stays until the resume task has
  // finished.
  explicit EngineResumeHost(std::shared_ptr<SessionsEngine> engine) : engine_(std::move(engine)) {}

  Task<void> wait_until_ready(Clock::time_point deadline) override { return engine_->wait_ready(deadline); }
  bool has_run(std::string_view chat_id) override { return engine_->has_run(chat_id); }
  void drop_revival(std::string_view chat_id, std::string_view message_id) override {
    engine_->runs().drop_revival(chat_id, message_id);
  }
  // Passes on the order's message id, under which `start_resume` stored the revival; that is how
  // `start_fresh` recognises the dispatch as a resume.
  Task<EngineResult<std::string>> dispatch(const ResumeOrder& order) override {
    return engine_->dispatch_populated(order.chat_id, order.harness, order.request, order.message_id);
  }
  EngineResult<void> note_turn_failure(std::string_view chat_id, std::string_view entry_id,
                                       std::string_view note) override {
    return note_turn_failure_in(*engine_, chat_id, entry_id, note);
  }
  void end_reviving(std::string_view chat_id) override { engine_->end_reviving(chat_id); }
  void kick_drains(std::string_view chat_id) override { engine_->tell_queue_may_move(chat_id); }

 private:
  std::shared_ptr<SessionsEngine> engine_;
};

// What stale-session recovery reaches of the engine.
class EngineRecoveryHost final : public RecoveryHost {
 public:
  explicit EngineRecoveryHost(std::shared_ptr<SessionsEngine> engine) : engine_(std::move(engine)) {}

  bool has_run(std::string_view chat_id) override { return engine_->has_run(chat_id); }
  EngineResult<std::shared_ptr<doc::SessionDoc>> open_chat(std::string_view chat_id) override {
    auto handle = engine_->doc_handle(chat_id);
    if (!handle) return std::unexpected(std::move(handle.error()));
    return (*handle)->doc();
  }
  // Carries the agent session named in the journal into the run table, where the dispatch of the
  // resume looks for one. A journal that names none changes nothing, and a missing folder is
  // passed as an empty string.
  void remember_harness_session(std::string_view chat_id) override {
    auto ref = engine_->runs().harness_session_from_journal(chat_id);
    if (!ref) return;
    engine_->runs().remember_harness_session(chat_id, ref->id, ref->cwd.value_or(""), ref->harness);
  }
  std::optional<ResumeConfig> resume_config(std::string_view chat_id, std::string_view text) override {
    // The chat's row is preferred. The last request is the fallback, and since it holds the prompt
    // of whatever was sent last, its prompt is replaced by the text to resume.
    auto request = engine_->request_from_chat_row(chat_id, text);
    if (!request) {
      request = engine_->last_request(chat_id);
      if (!request) return std::nullopt;
      request->prompt = std::string(text);
    }
    // Cleared so that `start_fresh` looks for the session itself, and so that files from an
    // earlier request do not go along.
    request->resume.reset();
    request->attachments.clear();
    // Worked out before the request is moved into the result on the next line.
    const auto harness = engine_->harness_for_request(chat_id, *request);
    return ResumeConfig{.request = std::move(*request), .harness = harness};
  }
  void publish(std::string_view chat_id, const proto::AgentEvent& event) override {
    engine_->runs().publish(chat_id, event);
  }
  EngineResult<std::size_t> mark_abandoned_streams(std::string_view chat_id, std::string_view note) override {
    auto handle = engine_->doc_handle(chat_id);
    if (!handle) return std::unexpected(std::move(handle.error()));
    auto marked = (*handle)->mark_abandoned_streams(note);
    if (!marked) return std::unexpected(EngineError(std::move(marked.error())));
    return marked->size();
  }
  EngineResult<void> note_turn_failure(std::string_view chat_id, std::string_view entry_id,
                                       std::string_view note) override {
    return note_turn_failure_in(*engine_, chat_id, entry_id, note);
  }
  // Saves on the calling thread, whereas the driver host's `save_chat_doc` goes to the blocking
  // pool.
  EngineResult<void> save_chat(std::string_view chat_id) override {
    auto handle = engine_->doc_handle(chat_id);
    if (!handle) return std::unexpected(std::move(handle.error()));
    return engine_->chat_docs()->persist_doc(**handle, false);
  }
  void set_idle_interrupted(std::string_view chat_id, std::int64_t now_ms) override {
    (void)now_ms;
    engine_->runs().set_status_with_completion(std::string(chat_id), proto::SessionStatus::Idle, false, std::nullopt,
                                               proto::DoneStatus::Interrupted);
  }
  void start_resume(ResumeOrder order) override {
    // The revival and the mark are both in place before the task is spawned, so its dispatch finds
    // them however soon it runs.
    engine_->runs().set_revival(order.chat_id, Revival{.id = order.message_id, .prompt = order.revival_text});
    engine_->begin_reviving(order.chat_id);
    auto ex = engine_->task_executor();
    if (!ex) {
      TAVIK_LOG_WARN(kTarget, "auto-resume not started: no runtime", {"chat", order.chat_id});
      // No task will run to lift the mark, so it is lifted here.
      engine_->end_reviving(order.chat_id);
      return;
    }
    asio::co_spawn(ex, run_resume(std::move(order), std::make_shared<EngineResumeHost>(engine_)), asio::detached);
  }

 private:
  std::shared_ptr<SessionsEngine> engine_;
};

}  // namespace

// Returns how many chats were recovered, which is 0 without a journal. The host takes a share of
// the engine, so the engine must already be owned by a shared pointer when this is called.
EngineResult<std::size_t> SessionsEngine::recover_stale() {
  if (!deps_.journal) return 0;
  EngineRecoveryHost host(shared_from_this());
  auto recovered = recover_stale_chats(*deps_.journal, host, base::now_ms());
  if (!recovered) return std::unexpected(std::move(recovered.error()));
  return recovered->size();
}

// For callers that already have a message id; the retry arguments stay at their defaults.
Task<EngineResult<std::string>> SessionsEngine::dispatch_populated(std::string chat_id, proto::HarnessId harness,
                                                                   proto::RunRequest request,
                                                                   std::string message_id) {
  std::optional<std::string> id(std::move(message_id));
  co_return co_await dispatch_with(std::move(chat_id), harness, std::move(request), std::move(id));
}

// --- the run drivers ------------------------------------------------------------------

namespace {

// What a run's driver reaches of the engine. The driver holds the engine
// weakly: a run still going when the engine is dropped must not keep it,
// and the services it holds, past the runtime they run on. The tables the
// driver works on are held strongly.
class EngineDriverHost final : public RunDriverHost {
 public:
  // Copies these out while the engine is certainly there, so the accessors that return them need
  // no lock and still answer after it is gone.
  explicit EngineDriverHost(const std::shared_ptr<SessionsEngine>& engine)
      : engine_(engine),
        runs_(engine->shared_runs()),
        viewers_(engine->viewers()),
        journal_(engine->journal()),
        registry_(engine->registry()),
        device_id_(engine->device_id()),
        blocking_(engine->blocking_executor()) {}

  RunTable& runs() override { return *runs_; }
  Task<EngineResult<std::string>> dispatch_with(std::string chat_id, proto::HarnessId harness,
                                                proto::RunRequest request, std::optional<std::string> message_id,
                                                bool crash_retry, std::uint8_t start_attempt,
                                                std::optional<std::uint64_t> retry_stop_count) override {
    // The locked pointer lives in this frame and keeps the engine through the await. If it is gone
    // already, the empty id says that nothing was dispatched, which is not an error.
    auto engine = engine_.lock();
    if (!engine) co_return std::string();
    co_return co_await engine->dispatch_with(std::move(chat_id), harness, std::move(request), std::move(message_id),
                                             crash_retry, start_attempt, retry_stop_count);
  }
  Task<EngineResult<std::string>> dispatch_populated(std::string chat_id, proto::HarnessId harness,
                                                     proto::RunRequest request, std::string message_id) override {
    auto engine = engine_.lock();
    if (!engine) co_return std::string();
    co_return co_await engine->dispatch_populated(std::move(chat_id), harness, std::move(request),
                                                  std::move(message_id));
  }

  std::shared_ptr<store::RunJournal> journal() override { return journal_; }
  std::shared_ptr<HarnessRegistry> registry() override { return registry_; }
  std::string device_id() override { return device_id_; }
  asio::any_io_executor blocking_executor() override { return blocking_; }

  std::optional<AgentMcp> tavik_mcp(std::string_view chat_id, bool side_chats_only,
                                    bool waits_on_background) override {
    auto engine = engine_.lock();
    if (!engine) return std::nullopt;
    return engine->agent_mcp_for(chat_id, side_chats_only, waits_on_background);
  }

  bool has_viewer(std::string_view chat_id) override {
    auto entry = viewers_->entry(chat_id);
    return entry && entry->count > 0;
  }
  async::ChangeNotifier& viewer_changes() override { return viewers_->changes(); }

  void turn_started(const std::string& chat_id, const std::string& cwd) override {
    auto engine = engine_.lock();
    if (!engine) return;
    if (auto listener = engine->turn_listener()) listener(chat_id, cwd);
  }
  void maybe_generate_title(const std::string& chat_id, proto::HarnessId harness) override {
    auto engine = engine_.lock();
    auto titles = engine ? engine->titles() : nullptr;
    if (!titles) return;
    auto request = runs_->last_request(chat_id);
    titles->maybe_generate(chat_id, harness, request ? request->prompt : std::string());
  }
  bool continues_with_sent_message(const std::string& chat_id) override {
    auto engine = engine_.lock();
    if (!engine) return false;
    auto handle = engine->doc_handle(chat_id);
    // A document that cannot be opened counts as having no message to continue with.
    return handle && pending_sent_message(*(*handle)->doc());
  }
  Task<EngineResult<std::shared_ptr<doc::SessionDoc>>> chat_doc(std::string chat_id) override {
    // Held until the job on the blocking pool is done, since the lambda uses the engine by
    // reference.
    auto engine = engine_.lock();
    if (!engine) co_return std::unexpected(EngineError::other("the sessions engine is gone"));
    // By reference: g++ 12 frees a lambda's captures twice across coroutine
    // frames, and both outlive the job.
    auto open = [&engine, &chat_id]() -> EngineResult<std::shared_ptr<doc::SessionDoc>> {
      auto handle = engine->doc_handle(chat_id);
      if (!handle) return std::unexpected(std::move(handle.error()));
      return (*handle)->doc();
    };
    co_return co_await Runtime::on_blocking_in(blocking_, open);
  }
  Task<EngineResult<void>> save_chat_doc(std::string chat_id) override {
    auto engine = engine_.lock();
    if (!engine) co_return std::unexpected(EngineError::other("the sessions engine is gone"));
    // By reference, as in `chat_doc`.
    auto save = [&engine, &chat_id]() -> EngineResult<void> {
      auto handle = engine->doc_handle(chat_id);
      if (!handle) return std::unexpected(std::move(handle.error()));
      return engine->chat_docs()->persist_doc(**handle, false);
    };
    co_return co_await Runtime::on_blocking_in(blocking_, save);
  }
  EngineResult<std::shared_ptr<const doc::SessionDoc>> open_subagent_doc(std::string_view doc_id) override {
    auto engine = engine_.lock();
    if (!engine) return std::unexpected(EngineError::other("the sessions engine is gone"));
    // A subagent's transcript is opened by its document id through the same call as a chat's, on
    // the calling thread, and handed out read-only.
    auto handle = engine->doc_handle(doc_id);
    if (!handle) return std::unexpected(std::move(handle.error()));
    return std::shared_ptr<const doc::SessionDoc>((*handle)->doc());
  }
  std::shared_ptr<Uploads> generated_uploads() override {
    auto engine = engine_.lock();
    return engine ? engine->uploads() : nullptr;
  }
  // An empty path stands both for an engine that is gone and for one without such a folder.
  std::filesystem::path generated_images_root() override {
    auto engine = engine_.lock();
    if (!engine) return {};
    return engine->generated_images_folder().value_or(std::filesystem::path());
  }

  Task<std::optional<WarmRuntime>> take_warm(std::string chat_id, proto::HarnessId harness) override {
    auto engine = engine_.lock();
    auto warm = engine ? engine->warm_starts() : nullptr;
    if (!warm) co_return std::nullopt;
    auto taking = warm->take_warm(std::move(chat_id), harness);
    auto taken = co_await std::move(taking);
    if (!taken) co_return std::nullopt;
    // These fields are copied before `parked` is moved into `keep` below.
    WarmRuntime runtime{.key = taken->key,
                        .native_subagents_off = taken->parked.native_subagents_off,
                        .credential = taken->parked.credential,
                        .cli_identity = taken->parked.cli_identity,
                        .keep = nullptr};
    // The gate hold and the grant the runtime was started with live as
    // long as the run.
    runtime.keep = std::make_shared<ParkedRuntime>(std::move(taken->parked));
    co_return runtime;
  }
  Task<void> discard_taken(std::shared_ptr<harness::Harness> harness, std::string chat_id, WarmRuntime warm,
                           std::string why) override {
    auto engine = engine_.lock();
    auto warm_starts = engine ? engine->warm_starts() : nullptr;
    if (!warm_starts) {
      // With no warm starts to do it, the harness is told directly, so that the runtime does not
      // stay behind unused.
      if (harness) co_await harness->discard_warm(warm.key);
      co_return;
    }
    auto discarding =
        warm_starts->discard_taken(std::move(harness), std::move(chat_id), TakenWarm{warm.key, {}}, std::move(why));
    co_await std::move(discarding);
  }

 private:
  std::weak_ptr<SessionsEngine> engine_;
  std::shared_ptr<RunTable> runs_;
  std::shared_ptr<Viewers> viewers_;
  std::shared_ptr<store::RunJournal> journal_;
  std::shared_ptr<HarnessRegistry> registry_;
  std::string device_id_;
  asio::any_io_executor blocking_;
};

}  // namespace

// `start_fresh` has already entered the run and shown the chat as working. Without an executor
// both must be undone here, or the chat would keep a run that no driver ends.
void SessionsEngine::spawn_driver(DriverStart start) {
  auto ex = task_executor();
  if (!ex) {
    TAVIK_LOG_ERROR(kTarget, "run not started: no runtime", {"chat", start.chat_id});
    runs_->remove_run(start.chat_id, start.run_id);
    runs_->set_status_with_completion(start.chat_id, proto::SessionStatus::Errored, false);
    return;
  }
  asio::co_spawn(ex, drive_run(std::make_shared<EngineDriverHost>(shared_from_this()), std::move(start)),
                 asio::detached);
}

}  // namespace tavik::engine
