#pragma once
// Sets the process's file-creation mask for one scope.
#include <sys/stat.h>

namespace tavik::testing {

class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// The permission bits of `path` (not following a final symbolic link), or
// -1 when it cannot be inspected.
inline int mode_of(const char* path) {
  struct stat st{};
  if (::lstat(path, &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

}  // namespace tavik::testing
