#pragma once
// The state of one Codex run session and what it does with the app server's
// notifications: which thread a notification belongs to, what the turn
// notifications do to the session's turn, when a turn ends with its one Done
// and what follows it, how steering is acknowledged (Steered), how an
// assistant message is closed, and how command executions are recorded as
// background terminals. The session's start, main loop and end are in
// run_session.cpp; everything here runs on the session's one task.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "harness/codex/app_server.hpp"
#include "harness/codex/errors.hpp"
#include "harness/codex/interrupts.hpp"
#include "harness/codex/normalize.hpp"
#include "harness/codex/run_session.hpp"
#include "harness/codex/server_requests.hpp"
#include "harness/codex/threads.hpp"
#include "harness/codex/turn_input.hpp"
#include "harness/codex/turn_router.hpp"
#include "harness/harness.hpp"
#include "harness/process/process.hpp"

namespace tavik::harness::codex {

// The turn id a turn notification routes by: the turn's `rootTurnId` when it
// names one, else its `id`. A review started with "review/start" is answered
// with its root id and then announced under another id carrying that root, and
// its end names the root again: routing by the root keeps the three together.
std::string routed_turn_id(const json::Node& params);

class Session {
 public:
  using Clock = std::chrono::steady_clock;

  Session(boost::asio::any_io_executor ex, RunSessionInputs inputs, AppServer app_server,
          async::Sender<RunItem> events, RunContext context);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  // The whole run, from initialisation to the app server's shutdown.
  boost::asio::awaitable<void> run();

 private:
  struct QueuedSteer {
    std::string prompt;
    std::optional<proto::RunRequest> request;
  };
  struct ReconcileMark {
    std::string turn_id;
    Clock::time_point due;
  };

  // --- run_session.cpp ---
  void build_thread_params();
  boost::asio::awaitable<bool> initialise();
  boost::asio::awaitable<bool> open();
  boost::asio::awaitable<bool> await_own_mcp_server();
  bool settles_own_mcp_server(const json::Node& params) const;
  boost::asio::awaitable<bool> first_turn();
  boost::asio::awaitable<void> main_loop();
  boost::asio::awaitable<void> end_of_run();

  boost::asio::awaitable<bool> emit(proto::AgentEvent event);
  boost::asio::awaitable<bool> emit_done(proto::DoneStatus status, std::optional<std::string> error = std::nullopt,
                                         bool with_session = true);
  boost::asio::awaitable<HarnessResult<std::string>> start_turn(json::Value params);
  boost::asio::awaitable<bool> start_steered_turn(json::Value params);
  boost::asio::awaitable<bool> start_prompt_turn(const std::string& prompt);
  std::string failure_text(const HarnessError& error);
  boost::asio::awaitable<std::string> crash_report();
  boost::asio::awaitable<std::string> crash_text(bool wait_for_stderr, bool wait_for_exit);

  boost::asio::awaitable<void> on_steer(SteerMessage message);
  void on_steering_closed();
  boost::asio::awaitable<void> on_interrupt();
  void on_background_stop(const std::string& item_id);
  boost::asio::awaitable<void> on_stop();
  void on_tick();
  void on_listing(std::uint64_t generation, std::string turn_id, LiveIds live);
  bool is_command(std::string_view prompt) const;
  void remember_descendants_now(std::vector<process::Tracked> found);

  // --- dispatch.cpp ---
  boost::asio::awaitable<void> dispatch(const std::string& method, const json::Node& params);
  boost::asio::awaitable<void> on_turn_started(const json::Node& params);
  boost::asio::awaitable<void> on_turn_completed(const json::Node& params);
  boost::asio::awaitable<void> on_turn_failed(const json::Node& params);
  boost::asio::awaitable<void> on_turn_aborted(const json::Node& params);
  boost::asio::awaitable<void> on_item(bool completed, const json::Node& params);
  boost::asio::awaitable<bool> acknowledge(std::size_t count);
  boost::asio::awaitable<bool> emit_all(std::vector<proto::AgentEvent> events);
  void publish();
  void mark_reconcile(std::string turn_id);
  void end() { ending_ = true; }

  // Where the process table is read (see RunSessionInputs::blocking).
  boost::asio::any_io_executor blocking() const { return inputs_.blocking ? inputs_.blocking : ex_; }
  boost::asio::any_io_executor ex_;
  RunSessionInputs inputs_;
  AppServer app_;
  async::Sender<RunItem> events_;
  RunContext context_;

  json::Value thread_params_;
  // Why the thread defines no permission profiles, though sandboxed turns
  // need them: such a turn is refused.
  std::optional<HarnessError> profiles_refused_;
  // The run's own MCP server as the thread was given it; none when it has
  // none or it was left out.
  std::optional<std::string> own_mcp_server_;
  // What the app server sent while the first turn waited for that server,
  // in arrival order: the main loop takes it before anything newer.
  std::deque<Incoming> held_;
  bool opt_out_ = true;
  int relaunches_ = 0;
  std::string thread_id_;
  std::optional<OpenedThread> opened_;
  TurnState turn_state_;
  proto::RunRequest turn_config_;
  std::string message_id_;
  TurnRouter router_;
  bool between_turns_ = false;
  bool command_turn_ = false;
  bool steering_open_ = true;
  bool stopping_ = false;
  bool interrupt_requested_ = false;
  bool interrupt_deferred_ = false;
  bool done_sent_ = false;
  bool ending_ = false;
  bool looped_ = false;  // the main loop ran: its end owes the engine a Done when a turn was cut off
  std::deque<QueuedSteer> queued_steers_;
  std::deque<std::string> pending_acks_;
  std::unordered_set<std::string> streamed_items_;
  std::map<std::string, ReasoningStream, std::less<>> reasoning_streams_;
  std::optional<std::string> last_notice_;
  RateLimitSnapshot rate_limits_;
  std::optional<proto::AgentEvent> deferred_usage_;

  TerminalTable terminals_;
  std::optional<std::string> settled_turn_;
  std::optional<ReconcileMark> reconcile_;
  std::optional<std::uint64_t> pending_listing_;  // generation of the listing awaited
  std::optional<std::string> listing_due_;        // the turn of a listing to start
  std::uint64_t listing_generation_ = 0;
  std::optional<KillEscalation> escalation_;
  std::vector<process::Tracked> descendants_;
  RequestLimit request_limit_;
};

}  // namespace tavik::harness::codex
