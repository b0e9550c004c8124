/*
 * Sends messages again through RedispatchHost after their run failed, and turns a dispatch error
 * into a log line and an Errored status in the run table. Both start retries share one coroutine,
 * while orphaned steers go through a sequential loop of their own. The remaining functions are
 * small lookups on a run's pending questions, its revival and its shutdown state.
 */
#include "engine/sessions/redispatch.hpp"

#include <utility>

#include "base/log.hpp"

namespace tavik::engine {

namespace {

constexpr std::string_view kTarget = "tavik_engine::sessions";

// `host` is held by value, which keeps it alive while the dispatch is suspended. `failed` is a
// view that is read after that wait, so callers must pass text that outlives the coroutine, as the
// literals below do.
boost::asio::awaitable<void> retry(std::shared_ptr<RedispatchHost> host, StartRetry args, std::string_view failed) {
  // Copied because args.chat_id is moved into the dispatch, and the failure path still needs the
  // id.
  const std::string chat_id = args.chat_id;
  std::optional<std::string> message_id = std::move(args.message_id);
  std::optional<std::uint64_t> stops = args.user_stops;
  auto dispatched = co_await host->dispatch_with(std::move(args.chat_id), args.harness, std::move(args.request),
                                                 std::move(message_id), args.crash_retry, args.start_attempt,
                                                 std::move(stops));
  // A dispatch that gave the retry up has said so itself.
  if (dispatched) co_return;
  TAVIK_LOG_ERROR(kTarget, failed, {"chat", chat_id}, {"error", dispatched.error().display()});
  host->runs().set_status_with_completion(chat_id, proto::SessionStatus::Errored, false);
  co_return;
}

}  // namespace

boost::asio::awaitable<void> start_retry(std::shared_ptr<RedispatchHost> host, StartRetry retry_args) {
  co_await retry(std::move(host), std::move(retry_args), "start retry dispatch failed");
  co_return;
}

boost::asio::awaitable<void> startup_crash_retry(std::shared_ptr<RedispatchHost> host, StartRetry retry_args) {
  // Both fields are overwritten whatever the caller set, whereas start_retry passes them through
  // unchanged.
  retry_args.crash_retry = true;
  retry_args.start_attempt = 0;
  co_await retry(std::move(host), std::move(retry_args), "startup-crash retry dispatch failed");
  co_return;
}

boost::asio::awaitable<void> redispatch_orphaned_steers(std::shared_ptr<RedispatchHost> host, std::string chat_id,
                                                        proto::HarnessId harness, std::vector<RoutedSteer> steers) {
  for (auto& steer : steers) {
    std::optional<proto::RunRequest> request;
    if (steer.request)
      request = *steer.request;
    else
      request = host->runs().last_request(chat_id);
    // With neither a request of its own nor a last one for the chat, this steer and those after it
    // are dropped, and the run's status is not touched here.
    if (!request) {
      TAVIK_LOG_WARN(kTarget, "orphaned steer lost: no run config to re-dispatch", {"chat", chat_id});
      co_return;
    }
    // The request may have been made for another message, so its prompt is replaced by the steer's
    // text.
    request->prompt = steer.prompt;
    request->resume.reset();
    TAVIK_LOG_INFO(kTarget, "re-dispatching steer orphaned by a dying run", {"chat", chat_id});
    // Copies are handed over, since chat_id is needed again for the logs and the next steer.
    std::string chat = chat_id;
    std::string message_id = steer.message_id;
    auto dispatched =
        co_await host->dispatch_populated(std::move(chat), harness, std::move(*request), std::move(message_id));
    if (!dispatched) {
      TAVIK_LOG_WARN(kTarget, "orphaned steer re-dispatch failed", {"chat", chat_id},
                     {"error", dispatched.error().display()});
      host->runs().set_status_with_completion(chat_id, proto::SessionStatus::Errored, false);
      // Ends the whole loop: if the second of three steers fails, the first stays sent and the
      // third is not tried.
      co_return;
    }
  }
  co_return;
}

std::optional<std::string> shutdown_failure_text(bool cut_by_shutdown) {
  if (!cut_by_shutdown) return std::nullopt;
  return std::string(kShutdownInterruptText);
}

std::optional<async::SlotSender<std::vector<proto::UserInputAnswer>>> take_answer_slot(
    const std::optional<RunHandle>& run, std::string_view request_id) {
  if (!run) return std::nullopt;
  // Finding and erasing happen under one lock, so of two answers to the same question one gets the
  // slot and the other finds none.
  std::lock_guard lock(run->pending_inputs->mutex);
  auto& table = run->pending_inputs->value;
  auto it = table.find(request_id);
  if (it == table.end()) return std::nullopt;
  // Moved out first, because erase destroys the table's entry.
  auto slot = std::move(it->second);
  table.erase(it);
  return slot;
}

std::optional<std::string> revival_prompt_or(const std::optional<Revival>& revival, std::string_view fallback) {
  // The revival's presence decides, not what its prompt holds.
  if (revival) return revival->prompt;
  return std::string(fallback);
}

std::optional<Revival> matching_revival(std::optional<Revival> revival, std::string_view message_id) {
  // A revival left for message m1 gives none when m2 is asked for, and revival_prompt_or then uses
  // its fallback if given that result.
  if (revival && revival->id == message_id) return revival;
  return std::nullopt;
}

}  // namespace tavik::engine
