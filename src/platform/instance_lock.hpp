#pragma once
// One engine per data directory: an exclusive advisory lock on
// "engine.lock" in the data directory, whose content names the holder's
// process id while it is held. The system drops the lock with the process,
// so a crashed engine never leaves the directory locked.
#include <expected>
#include <filesystem>
#include <string>
#include <utility>

#include "base/file.hpp"

namespace tavik::platform {

struct InstanceLockError {
  enum class Kind {
    Io,    // the lock file could not be opened or locked
    Held,  // another process kept the lock for the whole wait
  };
  Kind kind;
  base::IoError io;     // Io
  std::string message;  // Held: the full sentence, naming the holder

  // Io: the system error; Held: "another tavik engine is already running on
  // <dir> (pid <pid>); stop it or use a different data dir (TAVIK_DATA_DIR)".
  std::string display() const;
};

class InstanceLock {
 public:
  static constexpr const char* kFileName = "engine.lock";

  // Takes the lock of `data_dir`, trying again every 25 ms for about one
  // second while another process holds it. Blocks the calling thread.
  static std::expected<InstanceLock, InstanceLockError> acquire(const std::filesystem::path& data_dir);

  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  // Releases the lock and closes the file.
  ~InstanceLock();

  // The open descriptor on which the lock is held.
  int descriptor() const { return fd_; }
  // Hands the descriptor, still locked, to the caller, who then unlocks and
  // closes it; this object no longer holds anything.
  int into_descriptor() { return std::exchange(fd_, -1); }

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  void release();
  int fd_ = -1;
};

}  // namespace tavik::platform
