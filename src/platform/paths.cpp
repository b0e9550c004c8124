/*
 * Picks the data folder from the environment and makes folders owner-only. Creation, check and
 * tightening sit in one function that returns what it changed instead of logging it; the other
 * creators wrap it and turn its result into a log line.
 */
#include "platform/paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/log.hpp"
#include "base/result.hpp"

namespace tavik::platform::paths {
namespace {

constexpr std::string_view kTarget = "tavik_platform::paths";

}  // namespace

std::expected<std::filesystem::path, PathError> data_dir() {
  // An empty TAVIK_DATA_DIR would put the data in whatever the current
  // folder happens to be; it counts as unset.
  if (const char* dir = std::getenv("TAVIK_DATA_DIR"); dir && *dir) return std::filesystem::path(dir);
  if (const char* home = std::getenv("HOME")) return std::filesystem::path(home) / ".vessik";
  return std::unexpected(PathError{"HOME not set"});
}

base::IoResult<std::optional<Tightened>> make_private_dir(const std::filesystem::path& dir) {
  TAVIK_TRY(base::create_private_dirs(dir));
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return std::unexpected(base::io_error_from_errno("inspect", dir, errno));
  const unsigned mode = st.st_mode & 07777;
  // Mode 0755 gives 0755 & 077 = 055, so the folder goes on to the chmod; 0700 gives 0 and is left
  // alone. The sticky test needs the mask above to keep more than the nine permission bits.
  if ((mode & 077) == 0 || (mode & S_ISVTX) || st.st_uid != ::geteuid()) return std::nullopt;
  if (::chmod(dir.c_str(), base::kPrivateDirMode) != 0)
    return std::unexpected(base::io_error_from_errno("chmod", dir, errno));
  return Tightened{dir, mode};
}

void log_tightened(const Tightened& tightened) {
  char old_mode[8];
  // The mask leaves at most four octal digits, which fit the buffer with their terminator.
  std::snprintf(old_mode, sizeof old_mode, "%04o", tightened.old_mode & 07777);
  TAVIK_LOG_INFO(kTarget, "made a folder others could use owner-only", {"path", tightened.path},
                 {"old_mode", old_mode});
}

base::IoResult<void> create_private_dir(const std::filesystem::path& dir) {
  auto tightened = TAVIK_TRY(make_private_dir(dir));
  if (tightened) log_tightened(*tightened);
  return {};
}

base::IoResult<void> create_data_dir(const std::filesystem::path& dir) { return create_private_dir(dir); }

}  // namespace tavik::platform::paths
