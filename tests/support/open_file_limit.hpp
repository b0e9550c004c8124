#pragma once
// The soft limit on open files, lowered for one scope and put back after it
// (the processes started meanwhile inherit it).
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

namespace tavik::testing {

class ScopedOpenFileLimit {
 public:
  explicit ScopedOpenFileLimit(rlim_t soft) {
    held_ = ::getrlimit(RLIMIT_NOFILE, &old_) == 0;
    rlimit lowered = old_;
    lowered.rlim_cur = std::min(soft, old_.rlim_max);
    lowered_ = held_ && ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ScopedOpenFileLimit(const ScopedOpenFileLimit&) = delete;
  ScopedOpenFileLimit& operator=(const ScopedOpenFileLimit&) = delete;
  ~ScopedOpenFileLimit() { lift(); }

  // Whether the limit was lowered.
  bool lowered() const { return lowered_; }
  // Puts the old limit back before the scope ends; true once it is back.
  bool lift() {
    if (!held_) return true;
    held_ = false;
    return ::setrlimit(RLIMIT_NOFILE, &old_) == 0;
  }

 private:
  rlimit old_{};
  bool held_ = false;
  bool lowered_ = false;
};

// The lowest descriptor free now: as a limit, it leaves no descriptor to
// open, so every open and accept fails with "Too many open files".
inline rlim_t no_descriptor_left() {
  const int lowest_free = ::dup(0);
  ::close(lowest_free);
  return static_cast<rlim_t>(lowest_free);
}

}  // namespace tavik::testing
