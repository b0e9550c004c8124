#include "platform/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string_view>
#include <thread>
#include <utility>

#include "base/text.hpp"

namespace tavik::platform {
namespace {

constexpr int kRetries = 40;
constexpr auto kRetryDelay = std::chrono::milliseconds(25);

std::string read_holder(int fd) {
  std::string text;
  char buf[256];
  off_t offset = 0;
  while (true) {
    ssize_t n = ::pread(fd, buf, sizeof buf, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return "unknown";
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    offset += n;
  }
  auto pid = base::trim_ascii_space(text);
  return pid.empty() ? std::string("unknown") : std::string(pid);
}

}  // namespace

std::string InstanceLockError::display() const { return kind == Kind::Io ? io.display() : message; }

std::expected<InstanceLock, InstanceLockError> InstanceLock::acquire(const std::filesystem::path& data_dir) {
  const auto path = data_dir / kFileName;
  // Not truncated on opening: while another engine holds the lock, its pid
  // must stay readable.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, base::kPrivateFileMode);
  if (fd < 0) return std::unexpected(InstanceLockError{InstanceLockError::Kind::Io,
                                                       base::io_error_from_errno("open", path, errno), {}});
  // Owner-only whatever the creation mask, and also when an older engine
  // left it wider. Not ours to change when another user made it; the lock
  // works all the same.
  (void)::fchmod(fd, base::kPrivateFileMode);
  int retries = 0;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int code = errno;
    if (code == EINTR) continue;
    if (code == EWOULDBLOCK && retries < kRetries) {
      ++retries;
      std::this_thread::sleep_for(kRetryDelay);
      continue;
    }
    if (code == EWOULDBLOCK) {
      std::string holder = read_holder(fd);
      ::close(fd);
      return std::unexpected(InstanceLockError{
          InstanceLockError::Kind::Held,
          {},
          "another tavik engine is already running on " + data_dir.string() + " (pid " + holder +
              "); stop it or use a different data dir (TAVIK_DATA_DIR)"});
    }
    ::close(fd);
    return std::unexpected(InstanceLockError{InstanceLockError::Kind::Io, base::io_error_from_errno("lock", path, code), {}});
  }

  // The pid only helps a second engine say who holds the lock; failing to
  // record it does not make the lock any less ours.
  while (::ftruncate(fd, 0) != 0 && errno == EINTR) {
  }
  std::string pid = std::to_string(::getpid());
  (void)!::pwrite(fd, pid.data(), pid.size(), 0);
  return InstanceLock(fd);
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

InstanceLock::~InstanceLock() { release(); }

void InstanceLock::release() {
  if (fd_ < 0) return;
  while (::flock(fd_, LOCK_UN) != 0 && errno == EINTR) {
  }
  ::close(fd_);
  fd_ = -1;
}

}  // namespace tavik::platform
