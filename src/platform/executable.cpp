/*
 * Resolves the running program through /proc/self/exe and builds from it an id that tells builds
 * apart.
 */
#include "platform/executable.hpp"

#include <sys/stat.h>

#include <system_error>

#include "base/version.hpp"

namespace tavik::platform {

std::expected<std::filesystem::path, int> current_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec.value());
  return path;
}

const std::string& build_id() {
  // Initialized once, even with concurrent first calls, so replacing the file later does not
  // change this process's id.
  static const std::string id = [] {
    long long seconds = 0;
    if (auto exe = current_executable()) {
      struct stat st{};
      if (::stat(exe->c_str(), &st) == 0 && st.st_mtim.tv_sec > 0) seconds = st.st_mtim.tv_sec;
    }
    return std::string(base::kSourceRevision) + "." + std::to_string(seconds);
  }();
  return id;
}

}  // namespace tavik::platform
