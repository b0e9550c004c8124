/*
 * Reads process facts from /proc and turns them into table rows, details, paths and arguments.
 * Lookups of stat go through one conversion that rebases a start counted in ticks since boot to
 * microseconds since the epoch, so a start recorded earlier can be compared for equality with one
 * read later. Nothing is cached: each call opens /proc afresh, and a failure becomes an empty
 * result.
 */
#include "harness/process/proc_table.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/file.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "platform/proc_stat.hpp"

namespace tavik::harness::process {

namespace {

// The whole of a /proc file (their sizes read as 0, so they are read until
// the end), at most `limit` bytes.
std::optional<std::string> read_proc_file(const std::string& path, std::size_t limit = std::size_t{1} << 20) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  while (out.size() < limit) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A failed read drops what was gathered so far, so the caller gets no half of an argument
      // list.
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::string proc_path(pid_t pid, const char* leaf) { return "/proc/" + std::to_string(pid) + "/" + leaf; }

// What the table keeps of a process's stat, its start counted in `ticks`
// per second after the machine booted at `boot`.
std::optional<ProcInfo> info_of(std::optional<platform::ProcStat> stat, std::uint64_t boot, std::uint64_t ticks) {
  // The tick rate divides below, so zero has to be refused here.
  if (!stat || ticks == 0) return std::nullopt;
  ProcInfo info;
  info.name = std::move(stat->name);
  info.state = stat->state;
  info.ppid = stat->ppid;
  info.pgid = stat->pgid;
  info.sid = stat->sid;
  // Whole seconds and the remaining ticks apart, so the product never
  // overflows.
  const std::uint64_t start = stat->start_ticks;
  // With boot 1000, ticks 100 and start 12345: 1000000000 + 123000000 + 45 * 1000000 / 100 =
  // 1123450000.
  info.start = boot * 1'000'000 + (start / ticks) * 1'000'000 + (start % ticks) * 1'000'000 / ticks;
  return info;
}

}  // namespace

namespace proc_table {

std::optional<ProcInfo> parse_stat(std::string_view text, std::uint64_t boot, std::uint64_t ticks) {
  return info_of(platform::parse_proc_stat(text), boot, ticks);
}

std::optional<ProcInfo> info(pid_t pid) {
  auto boot = platform::boot_seconds();
  if (!boot) return std::nullopt;
  return info_of(platform::read_proc_stat(pid), *boot, platform::clock_ticks_per_second());
}

std::optional<std::uint64_t> start_time(pid_t pid) {
  auto i = info(pid);
  if (!i) return std::nullopt;
  return i->start;
}

ProcTable read() {
  ProcTable table;
  DIR* dir = ::opendir("/proc");
  if (!dir) return table;
  while (dirent* entry = ::readdir(dir)) {
    // Names that are not numbers, such as "self" or "meminfo", fail to parse and are skipped.
    auto pid = base::parse_integer<std::int32_t>(entry->d_name);
    if (!pid || *pid <= 0) continue;
    auto i = info(*pid);
    if (!i) continue;
    table.push_back(ProcEntry{i->start, *pid, i->ppid, i->pgid, i->sid});
  }
  ::closedir(dir);
  return table;
}

}  // namespace proc_table

std::optional<std::filesystem::path> process_exe(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  char buf[4096];
  // readlink writes no closing NUL, so the text is built from the returned length.
  ssize_t n = ::readlink(proc_path(pid, "exe").c_str(), buf, sizeof buf);
  if (n < 1) return std::nullopt;
  return std::filesystem::path(std::string(buf, static_cast<std::size_t>(n)));
}

std::optional<std::vector<std::string>> process_args(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  auto text = read_proc_file(proc_path(pid, "cmdline"));
  if (!text) return std::nullopt;
  std::vector<std::string> args;
  std::string_view rest = *text;
  while (!rest.empty()) {
    auto nul = rest.find('\0');
    args.push_back(base::decode_utf8_lossy(rest.substr(0, nul)));
    // Each argument ends in a NUL: "a\0\0" gives "a" and an empty argument, and the last NUL adds
    // nothing. An empty cmdline gives an empty list, not an absent one.
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  return args;
}

std::optional<std::string> process_name(pid_t pid) {
  auto i = proc_table::info(pid);
  if (!i || i->name.empty()) return std::nullopt;
  return base::decode_utf8_lossy(i->name);
}

}  // namespace tavik::harness::process
