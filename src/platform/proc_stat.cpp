/*
 * Turns the kernel's process table text into values. Reading a process's stat file and parsing its
 * text are separate steps, and a failure in either gives an empty result. The boot time and the
 * tick rate are each worked out on first use and kept for the life of the process.
 */
#include "platform/proc_stat.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <mutex>

#include "base/file.hpp"
#include "base/text.hpp"

namespace tavik::platform {

namespace {

// The fields after the name are numbered as the kernel documents them: the
// state is the third, the start the twenty-second, the environment's bounds
// the fiftieth and fifty-first.
constexpr std::size_t kState = 3, kParent = 4, kGroup = 5, kSession = 6, kStart = 22, kEnvStart = 50, kEnvEnd = 51;

}  // namespace

std::optional<ProcStat> parse_proc_stat(std::string_view text) {
  const auto open = text.find('(');
  // The first '(' and the last ')' bound the name: "7 (a) b) S 1" gives the name "a) b" and leaves
  // " S 1" to be split.
  const auto close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  ProcStat out;
  out.name = std::string(text.substr(open + 1, close - open - 1));
  std::array<std::string_view, kEnvEnd + 1> field{};
  // Starts at 2, the pid and the name being already passed, so the pre-increment below stores the
  // first word in field[3], the state.
  std::size_t count = kState - 1;
  std::string_view rest = text.substr(close + 1);
  while (count < kEnvEnd) {
    const auto begin = rest.find_first_not_of(" \n");
    if (begin == std::string_view::npos) break;
    rest.remove_prefix(begin);
    // The last word may have no blank after it; npos is then cut to the remaining length.
    const auto end = std::min(rest.find_first_of(" \n"), rest.size());
    field[++count] = rest.substr(0, end);
    rest.remove_prefix(end);
  }
  if (count < kStart || field[kState].size() != 1) return std::nullopt;
  out.state = field[kState][0];
  auto ppid = base::parse_integer<std::int32_t>(field[kParent]);
  auto pgid = base::parse_integer<std::int32_t>(field[kGroup]);
  auto sid = base::parse_integer<std::int32_t>(field[kSession]);
  auto start = base::parse_integer<std::uint64_t>(field[kStart]);
  if (!ppid || !pgid || !sid || !start) return std::nullopt;
  out.ppid = *ppid;
  out.pgid = *pgid;
  out.sid = *sid;
  out.start_ticks = *start;
  // A shorter line still parses, with both bounds left empty.
  if (count >= kEnvEnd) {
    out.env_start = base::parse_integer<std::uint64_t>(field[kEnvStart]);
    out.env_end = base::parse_integer<std::uint64_t>(field[kEnvEnd]);
  }
  return out;
}

std::optional<ProcStat> read_proc_stat(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  auto text = base::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  return parse_proc_stat(*text);
}

std::optional<std::uint64_t> boot_seconds() {
  static std::once_flag once;
  static std::optional<std::uint64_t> value;
  // A failed read is kept too: later calls return the same empty value without trying again.
  std::call_once(once, [] {
    auto stat = base::read_file("/proc/stat");
    if (!stat) return;
    std::string_view text = *stat;
    auto at = text.find("\nbtime ");
    if (at == std::string_view::npos) return;
    text.remove_prefix(at + 7);
    value = base::parse_integer<std::uint64_t>(text.substr(0, text.find('\n')));
  });
  return value;
}

std::uint64_t clock_ticks_per_second() {
  static const std::uint64_t ticks = [] {
    long t = ::sysconf(_SC_CLK_TCK);
    return t > 0 ? static_cast<std::uint64_t>(t) : std::uint64_t{100};
  }();
  return ticks;
}

}  // namespace tavik::platform
