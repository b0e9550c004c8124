/*
 * Raises this process's soft limit on open files as far as it may go without privilege, and
 * reports the limits before and after.
 */
#include "platform/resource_limits.hpp"

#include <sys/resource.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <string>

#include "base/file.hpp"
#include "base/text.hpp"

namespace tavik::platform {
namespace {

// The kernel's ceiling on a process's open files; setrlimit refuses more.
std::optional<rlim_t> kernel_open_file_ceiling() {
  auto text = base::read_file("/proc/sys/fs/nr_open");
  if (!text) return std::nullopt;
  auto digits = base::trim_ascii_space(*text);
  rlim_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The whole trimmed text has to be one non-zero number: "4096" is taken, "4096k" stops short of
  // the end and gives none.
  if (ec != std::errc() || end != digits.data() + digits.size() || value == 0) return std::nullopt;
  return value;
}

}  // namespace

std::expected<OpenFileLimit, int> raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::unexpected(errno);
  OpenFileLimit result{limit.rlim_cur, limit.rlim_cur, limit.rlim_max};
  rlim_t target = limit.rlim_max;
  if (target == RLIM_INFINITY) {
    auto ceiling = kernel_open_file_ceiling();
    if (!ceiling) return result;
    target = *ceiling;
  }
  // Never lowers the limit. Soft 1024 under hard 4096 goes on and ends as before 1024, after 4096;
  // soft 4096 returns here unchanged.
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= target) return result;
  limit.rlim_cur = target;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return std::unexpected(errno);
  result.after = target;
  return result;
}

}  // namespace tavik::platform
