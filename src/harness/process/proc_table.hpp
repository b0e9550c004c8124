#pragma once
// What the kernel says about processes, read from /proc: the process table
// (every process with its parent, group and start time), one process's
// information, its executable, its arguments and its short name. Every read
// is blocking and never fails: a process that cannot be read gives nothing,
// an unreadable /proc an empty table.
//
// A process is its pid together with its start time (microseconds since the
// Unix epoch); a pid is only trusted while the process behind it still
// reports the start time recorded for it.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavik::harness::process {

// One row of a process table.
struct ProcEntry {
  std::optional<std::uint64_t> start;  // absent when it cannot be read
  std::int32_t pid = 0;
  std::int32_t ppid = 0;
  std::int32_t pgid = 0;
  std::int32_t sid = 0;  // the session

  friend bool operator==(const ProcEntry&, const ProcEntry&) = default;
};

// Rows in the order the system listed the pids; empty when there is no table.
using ProcTable = std::vector<ProcEntry>;

// One process's information.
struct ProcInfo {
  char state = '?';  // 'R', 'S', 'Z' (exited, not reaped yet), ...
  std::int32_t ppid = 0;
  std::int32_t pgid = 0;
  std::int32_t sid = 0;     // the session
  std::uint64_t start = 0;  // microseconds since the Unix epoch
  std::string name;         // the kernel's short command name

  bool zombie() const { return state == 'Z'; }
};

namespace proc_table {

using Row = ProcEntry;

// Every process /proc lists, in its order; processes that vanish while being
// read are left out.
ProcTable read();

// The process's start time, or nothing when it cannot be read.
std::optional<std::uint64_t> start_time(pid_t pid);

// The process's information, or nothing when it cannot be read.
std::optional<ProcInfo> info(pid_t pid);

// Reads the content of /proc/<pid>/stat, given the boot time in seconds since
// the epoch and the clock ticks per second.
std::optional<ProcInfo> parse_stat(std::string_view text, std::uint64_t boot_seconds, std::uint64_t ticks_per_second);

}  // namespace proc_table

// The full path of the process's image (at most 4096 bytes).
std::optional<std::filesystem::path> process_exe(pid_t pid);

// The process's argument vector, each argument converted to text with invalid
// UTF-8 replaced; nothing when it cannot be read.
std::optional<std::vector<std::string>> process_args(pid_t pid);

// The kernel's short name of the process, when not empty.
std::optional<std::string> process_name(pid_t pid);

}  // namespace tavik::harness::process
