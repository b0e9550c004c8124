#pragma once
// Processes the harness did not start itself: the process table with its
// `ps` fallback, the descendants below a pid, stopping a list of processes or
// a whole tree with a grace period, stopping one of our own children
// (`terminate_child`), and the check for processes an agent left behind that
// it was not expected to start.
//
// No signal ever reaches a pid (or the group it leads) whose start time
// differs from the one recorded for it.

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "harness/process/proc_table.hpp"

namespace tavik::harness::process {

class Child;

// A process that may have to be stopped later. Its start time guards against
// a reused pid; one without a start time is trusted while the pid exists.
struct Tracked {
  std::int32_t pid = 0;
  std::optional<std::uint64_t> start;

  friend bool operator==(const Tracked&, const Tracked&) = default;
};

// Whether the process behind `t` is still the one tracked: with a start
// time, the pid must report exactly that start time; without one (or for a
// negative pid, a group), the pid must accept signal 0. An exited process not
// yet reaped still counts.
bool still_same(const Tracked& t);

// The last component of a path written as text, as a person reads it
// ("/usr/bin/" gives "bin"); none for "", "/" and "..".
std::optional<std::string_view> last_component(std::string_view path);

// The descendants of `root` in `table` (children, their children, ...), in
// the order they are found; never `root` itself, never pid 0 or 1.
std::vector<std::int32_t> tree_of(std::int32_t root, const ProcTable& table);

// One line of `ps -A -o pid=,ppid=,pgid=`: pid and ppid required (decimal,
// an optional sign), pgid 0 when missing or unreadable; the start time from
// the kernel.
std::optional<ProcEntry> parse_ps_line(std::string_view line);

// The process table: /proc read on `blocking` (the caller's runtime's pool
// for blocking work, so the read never outlives that runtime), or `ps` when
// that gives nothing. Never fails; empty (with a warning) when neither can be
// read.
boost::asio::awaitable<ProcTable> ps_table(boost::asio::any_io_executor blocking);

// The table from `ps` alone (its output parsed whatever its exit status);
// none when `ps` cannot be run.
boost::asio::awaitable<std::optional<ProcTable>> read_ps(std::string program = "ps");

// Every descendant of `pid` with the start time the table gives for it.
// The table is read on `blocking`.
boost::asio::awaitable<std::vector<Tracked>> tracked_descendants(std::int32_t pid,
                                                                 boost::asio::any_io_executor blocking);

// Stops every entry of `list` that is still the same process: SIGTERM to each
// pid, a check every 20 ms, SIGKILL to those left once `grace` has passed.
// Signals go to single pids only.
boost::asio::awaitable<void> stop_tracked(std::vector<Tracked> list, std::chrono::milliseconds grace);

// SIGKILL at once to every entry of `list` that is still the same process,
// and to the group of each that leads one whose start time is known, so
// that members that left the tree (by a session of their own) go with it.
void kill_tracked(const std::vector<Tracked>& list);

// Stops `root` and its descendants as `stop_tracked` does, except that a
// target that leads its own process group is signalled as a group, so that
// members that left the tree go with it; a group is signalled only while its
// leader still has its start time.
// The table is read on `blocking`.
boost::asio::awaitable<void> stop_tree(Tracked root, std::chrono::milliseconds grace,
                                       boost::asio::any_io_executor blocking);

// Stops a child of ours: SIGTERM (to its group when it leads one), up to
// `grace` for it to exit, then SIGKILL; the child is reaped and its pid
// forgotten in the agent-process registry. A child already reaped is left
// alone. Never fails.
boost::asio::awaitable<void> terminate_child(Child& child, std::chrono::milliseconds grace);

// A program an agent is expected to run below it, with the leading arguments
// that must follow it.
struct ExpectedProgram {
  std::filesystem::path program;
  std::vector<std::string> args;
};

// The processes below `agent` that none of `expected` accounts for, one line
// each ("<pid> <name>"); the single line "(the process table can't be read)"
// without a table. Blocking.
std::vector<std::string> unexpected_descendants(std::int32_t agent, const std::vector<ExpectedProgram>& expected);

// The same, run on `blocking`.
boost::asio::awaitable<std::vector<std::string>> check_descendants(std::int32_t agent,
                                                                   std::vector<ExpectedProgram> expected,
                                                                   boost::asio::any_io_executor blocking);

}  // namespace tavik::harness::process
