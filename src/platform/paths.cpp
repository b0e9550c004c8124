#include "cli/paths.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace tavik::cli::paths {

CliResult<std::filesystem::path> data_dir() {
  // An empty TAVIK_DATA_DIR would put the data in whatever the current
  // folder happens to be; it counts as unset.
  if (const char* dir = std::getenv("TAVIK_DATA_DIR"); dir && *dir) return std::filesystem::path(dir);
  if (const char* home = std::getenv("HOME")) return std::filesystem::path(home) / ".vessik";
  return std::unexpected(Failure{"HOME not set", {}});
}

CliResult<void> create_data_dir(const std::filesystem::path& dir) {
  // Parents are made the ordinary way; only the data directory itself is
  // owner-only, so that a fresh one is never readable by others, not even
  // for a moment.
  std::error_code ec;
  if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    int code = errno;
    return std::unexpected(Failure{"creating the data directory " + dir.string(), {std::strerror(code)}});
  }
  return {};
}

}  // namespace tavik::cli::paths
