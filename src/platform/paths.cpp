#include "platform/paths.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace tavik::platform::paths {

std::expected<std::filesystem::path, PathError> data_dir() {
  // An empty TAVIK_DATA_DIR would put the data in whatever the current
  // folder happens to be; it counts as unset.
  if (const char* dir = std::getenv("TAVIK_DATA_DIR"); dir && *dir) return std::filesystem::path(dir);
  if (const char* home = std::getenv("HOME")) return std::filesystem::path(home) / ".vessik";
  return std::unexpected(PathError{"HOME not set"});
}

base::IoResult<void> create_data_dir(const std::filesystem::path& dir) {
  // Parents are made the ordinary way; only the data directory itself is
  // owner-only, so that a fresh one is never readable by others, not even
  // for a moment.
  std::error_code ec;
  if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(base::io_error_from_errno("create", dir, errno));
  }
  return {};
}

}  // namespace tavik::platform::paths
