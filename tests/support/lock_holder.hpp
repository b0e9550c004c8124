#pragma once
// Another process holding the instance lock of a data directory until the
// test lets go: a lock held by this process itself would not count as
// another engine.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "platform/instance_lock.hpp"

namespace tavik::testing {

class LockHolder {
 public:
  enum class How { Engine, BareLock };

  explicit LockHolder(const std::filesystem::path& data_dir, How how = How::Engine) {
    int ready[2], release[2];
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(release), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      bool held = false;
      std::optional<platform::InstanceLock> lock;
      if (how == How::Engine) {
        auto r = platform::InstanceLock::acquire(data_dir);
        held = r.has_value();
        if (held) lock.emplace(std::move(*r));
      } else {
        // Holds the lock without recording a pid, as an engine does in the
        // moment between locking and writing.
        int fd = ::open((data_dir / platform::InstanceLock::kFileName).c_str(), O_RDWR | O_CREAT, 0666);
        held = fd >= 0 && ::flock(fd, LOCK_EX) == 0;
      }
      char c = held ? 'y' : 'n';
      (void)!::write(ready[1], &c, 1);
      (void)!::read(release[0], &c, 1);  // returns when the test lets go
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char c = 0;
    EXPECT_EQ(::read(ready[0], &c, 1), 1);
    EXPECT_EQ(c, 'y');
    ::close(ready[0]);
  }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  ~LockHolder() { let_go(); }

  void let_go() {
    if (release_ < 0) return;
    ::close(release_);
    release_ = -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
};

}  // namespace tavik::testing
