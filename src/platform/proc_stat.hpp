#pragma once

// What the kernel tells of a process in /proc/<pid>/stat, and the clock its
// start is counted on.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavik::platform {

struct ProcStat {
  std::string name;  // the kernel's short command name
  char state = 0;    // 'R', 'S', 'Z', ...
  std::int32_t ppid = 0;
  std::int32_t pgid = 0;
  std::int32_t sid = 0;           // the session
  std::uint64_t start_ticks = 0;  // clock ticks after boot
  // Where the process's environment block lies in its memory: absent on
  // kernels that do not tell it, and zeros for another user's process.
  std::optional<std::uint64_t> env_start;
  std::optional<std::uint64_t> env_end;
};

// The content of a stat file. The command name sits in parentheses and may
// hold any byte, blanks and parentheses too, so the fields are counted from
// the last ')'. Nothing when a field up to the start is missing or is not a
// number.
std::optional<ProcStat> parse_proc_stat(std::string_view text);

// The stat of a process; nothing when it cannot be read (it has ended, say)
// or parsed.
std::optional<ProcStat> read_proc_stat(pid_t pid);

// Seconds since the epoch at which the machine booted (btime of /proc/stat),
// read once per process so that every start time it computes rests on the
// same base.
std::optional<std::uint64_t> boot_seconds();

// The clock ticks per second that start times are counted in.
std::uint64_t clock_ticks_per_second();

}  // namespace tavik::platform
