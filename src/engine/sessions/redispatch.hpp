#pragma once
// Sending a message of a chat again when its run could not go on: the start
// retry (the agent failed to start for a passing reason), the start-up crash
// retry (the agent died before its session started) and the re-dispatch of
// the steers a dying run never took. Each is a small detached task started
// by the run driver; each ends in the ordinary dispatch and turns a failure
// into a log line and an errored session row. None retries on its own.
//
//   co_spawn(ex, start_retry(host, std::move(retry)), detached);
//   co_spawn(ex, redispatch_orphaned_steers(host, chat, harness, std::move(steers)), detached);
//
// Also the few small operations the driver uses around these decisions.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/error.hpp"
#include "engine/sessions/run_table.hpp"
#include "proto/agent.hpp"

namespace tavik::engine {

// What the re-dispatch tasks need of the sessions engine.
class RedispatchHost {
 public:
  virtual ~RedispatchHost() = default;

  virtual RunTable& runs() = 0;
  // The sessions engine's dispatch: the run id that took the message, empty
  // when the message was dropped.
  virtual boost::asio::awaitable<EngineResult<std::string>> dispatch_with(
      std::string chat_id, proto::HarnessId harness, proto::RunRequest request,
      std::optional<std::string> message_id, bool crash_retry, std::uint8_t start_attempt,
      std::optional<std::uint64_t> retry_stop_count) = 0;
  // The dispatch that first sets up the chat's source
  // context (its repository), then dispatches as a fresh message.
  virtual boost::asio::awaitable<EngineResult<std::string>> dispatch_populated(std::string chat_id,
                                                                                proto::HarnessId harness,
                                                                                proto::RunRequest request,
                                                                                std::string message_id) = 0;
};

// A message to dispatch again after its run failed to start or died early.
struct StartRetry {
  std::string chat_id;
  proto::HarnessId harness = proto::HarnessId::Codex;
  proto::RunRequest request;
  std::string message_id;
  bool crash_retry = false;
  std::uint8_t start_attempt = 0;  // already counting this retry
  std::uint64_t user_stops = 0;    // the chat's stop count when the failed run was registered
};

// The start retry: "start retry dispatch failed" and an errored row when the
// dispatch fails.
boost::asio::awaitable<void> start_retry(std::shared_ptr<RedispatchHost> host, StartRetry retry);
// The start-up crash retry (`crash_retry` set, first attempt): "startup-crash
// retry dispatch failed" and an errored row when the dispatch fails.
boost::asio::awaitable<void> startup_crash_retry(std::shared_ptr<RedispatchHost> host, StartRetry retry);

// Dispatches, one after the other and in order, the steers a dying run had
// not taken, each as a fresh message under its own id with the steer's
// request (the chat's last one when it has none) and no session to resume.
// Stops at the first steer it cannot send.
boost::asio::awaitable<void> redispatch_orphaned_steers(std::shared_ptr<RedispatchHost> host, std::string chat_id,
                                                        proto::HarnessId harness, std::vector<RoutedSteer> steers);

// --- small operations of the driver -------------------------------------------------

inline constexpr std::string_view kShutdownInterruptText = "Run interrupted by engine shutdown";

// "Run interrupted by engine shutdown" for a run the shutdown cut; none
// otherwise.
std::optional<std::string> shutdown_failure_text(bool cut_by_shutdown);

// The answer slot of the question `request_id` of the run, taken out of its
// table; none without a run or such a question.
std::optional<async::SlotSender<std::vector<proto::UserInputAnswer>>> take_answer_slot(
    const std::optional<RunHandle>& run, std::string_view request_id);

// The revival's prompt when there is a revival, else the fallback.
std::optional<std::string> revival_prompt_or(const std::optional<Revival>& revival, std::string_view fallback);

// The revival when it continues `message_id`; none otherwise.
std::optional<Revival> matching_revival(std::optional<Revival> revival, std::string_view message_id);

}  // namespace tavik::engine
