#pragma once
// Two duties of a Codex run beside its main loop. Stopping: a turn is
// interrupted with "turn/interrupt", and a run told to stop while a turn is in
// flight also has its app server ended after a grace, politely and then
// forcibly. Background terminals: commands the agent starts may outlive their
// turn (servers, watchers); the run keeps a table of them, publishes those
// that outlived their turn as its background work, terminates one on request,
// and reconciles the table with the app server's own listing after a turn was
// aborted or a terminal was stopped.
//
// The run session owns the table and decides when each step runs.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/time.hpp"
#include "harness/jsonrpc.hpp"
#include "proto/entities.hpp"

namespace tavik::harness {
class BackgroundWork;
}
namespace tavik::harness::process {
class Child;
}

namespace tavik::harness::codex {

inline constexpr std::chrono::milliseconds kReconcileDelay{3000};
inline constexpr std::chrono::milliseconds kListPageTimeout{5000};
inline constexpr std::size_t kListPageLimit = 100;

// A command execution the agent started, by the item id it reported.
struct OpenCommand {
  std::string command;                    // as shown to the person
  std::optional<std::string> process_id;  // Codex's own id of the terminal
  std::optional<std::string> turn_id;     // the turn in flight when it started
  base::Timestamp started_at;
};
using TerminalTable = std::unordered_map<std::string, OpenCommand>;

// The command line of a command execution as shown to the person: a script
// run by a shell with -lc or -c is shown as the script the shell receives.
std::string shown_command(std::string_view command);

// The commands that outlived their turn: every entry whose turn is neither
// the one in flight nor the settled one (a turn that ended interrupted waits
// for its reconcile), ordered by start time, then by item id.
std::vector<proto::BackgroundTask> outlived_commands(const TerminalTable& table,
                                                     const std::optional<std::string>& in_flight,
                                                     const std::optional<std::string>& settled);
// Publishes outlived_commands as the run's background work.
void publish_background(BackgroundWork& work, const TerminalTable& table,
                        const std::optional<std::string>& in_flight, const std::optional<std::string>& settled);

// The ids the app server still lists (item ids and its own process ids), or
// none when the listing was not available.
using LiveIds = std::optional<std::unordered_set<std::string>>;

// Drops the entries of `turn_id` that the listing no longer holds by item id
// or process id, clearing their captured output; returns the dropped item
// ids. Without a listing nothing can be judged and every entry stays: the
// process ids are Codex's own, never operating-system pids to probe.
std::vector<std::string> reconcile_background_terminals(TerminalTable& table, std::string_view turn_id,
                                                        const LiveIds& live, BackgroundWork& work);

// How a failed "turn/interrupt" is logged: a plain interrupt warns; one sent
// on stop is only noted, since the kill escalation ends the process anyway.
enum class InterruptKind { Plain, OnStop };

// Detached: sends "turn/interrupt" for the turn and logs a failure.
void send_turn_interrupt(const boost::asio::any_io_executor& ex, RpcClient client, std::string thread_id,
                         std::string turn_id, InterruptKind kind = InterruptKind::Plain);

// Detached: "thread/backgroundTerminals/terminate" for one of Codex's
// terminals; a failure is noted at debug level.
void terminate_background_terminal(const boost::asio::any_io_executor& ex, RpcClient client, std::string thread_id,
                                   std::string process_id);

// Pages through "thread/backgroundTerminals/list" (at most kListPageLimit
// pages, each bounded by kListPageTimeout): the live ids, or none when a
// page failed or timed out.
boost::asio::awaitable<LiveIds> list_background_terminals(RpcClient client, std::string thread_id);

// The kill escalation of a stopped run: SIGTERM `kill_grace` after the stop,
// SIGKILL `stop_grace` after that, each to the child's group when it leads
// one. The run session drives it from its own task (the child is never
// touched from elsewhere), so a reaped child is never signalled.
class KillEscalation {
 public:
  using Clock = std::chrono::steady_clock;
  KillEscalation(Clock::time_point stopped, std::chrono::milliseconds kill_grace,
                 std::chrono::milliseconds stop_grace);

  // Sends what is due by `now`; true once nothing is left to send.
  bool step(Clock::time_point now, process::Child& child);
  // When the next signal is due, if one is left.
  std::optional<Clock::time_point> next_due() const;

 private:
  Clock::time_point term_at_;
  Clock::time_point kill_at_;
  bool termed_ = false;
  bool killed_ = false;
};

// Sends `sig` to the child's group when it leads one, else to the child;
// nothing once it has been reaped.
void signal_child(process::Child& child, int sig);

}  // namespace tavik::harness::codex
