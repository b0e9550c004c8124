#pragma once
// A chain of folders nested deeper than a path can name (a/a/a/... past the
// system's path limit), made and removed one level at a time through open
// folders, as any program in a workspace can; and the peak memory of this
// process across a piece of work.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace tavik::testing {

// Makes `depth` folders named `name`, each inside the one before, in `top`.
// False when a level could not be made.
inline bool make_deep_chain(const std::filesystem::path& top, std::size_t depth, const std::string& name = "d") {
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  for (std::size_t i = 0; i < depth; ++i) {
    if (::mkdirat(fd, name.c_str(), 0755) != 0) {
      ::close(fd);
      return false;
    }
    const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    if (next < 0) return false;
    fd = next;
  }
  ::close(fd);
  return true;
}

// Removes a chain made by `make_deep_chain` from `top`, a level at a time:
// the chain below the first folder is moved up beside it, the emptied
// folder removed, and the rest takes its name.
inline void remove_deep_chain(const std::filesystem::path& top, const std::string& name = "d") {
  const int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  const std::string spare = name + ".rest";
  for (;;) {
    const int first = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (first < 0) break;
    const bool more = ::renameat(first, name.c_str(), fd, spare.c_str()) == 0;
    ::close(first);
    if (::unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0) break;
    if (!more || ::renameat(fd, spare.c_str(), fd, name.c_str()) != 0) break;
  }
  ::close(fd);
}

// The most memory this process held in RAM since the last `reset_peak_memory`
// (the kernel's high-water mark of its resident set), in bytes; none where
// the system does not tell.
inline bool reset_peak_memory() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}
inline std::optional<std::size_t> peak_memory() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return static_cast<std::size_t>(std::stoull(line.substr(6))) * 1024;
  }
  return std::nullopt;
}

}  // namespace tavik::testing
