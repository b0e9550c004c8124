#include "base/file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "base/id.hpp"
#include "base/log.hpp"
#include "base/result.hpp"

namespace tavik::base {

std::string IoError::display() const {
  std::string s = "could not " + operation + " " + path.string();
  if (!message.empty()) s += ": " + message;
  return s;
}

IoError io_error_from_errno(std::string operation, std::filesystem::path path, int code) {
  return IoError{std::move(operation), std::move(path), code, std::strerror(code)};
}

namespace {

IoResult<void> write_all(int fd, std::string_view bytes, const std::filesystem::path& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error_from_errno("write", path, errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::filesystem::path dir_of(const std::filesystem::path& path) {
  auto dir = path.parent_path();
  return dir.empty() ? std::filesystem::path(".") : dir;
}

// A temporary file beside `path`, holding `bytes` synced to disk, with
// exactly `mode`. Removed when dropped.
class SyncedTemp {
 public:
  static IoResult<SyncedTemp> write(const std::filesystem::path& path, std::string_view bytes, unsigned mode) {
    // ".<name>.tmp-<pid>-<uuid>": unique across threads and processes, and
    // telling whose it was when a crash leaves it behind.
    SyncedTemp temp(dir_of(path) / ("." + path.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" + new_id()));
    UniqueFd fd(::open(temp.path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (fd.get() < 0) {
      auto error = io_error_from_errno("create", temp.path_, errno);
      temp.path_.clear();  // not ours to remove
      return std::unexpected(std::move(error));
    }
    // The creation mask may have taken bits away (or left more than asked,
    // were the mode wider than the mask allows): set it exactly.
    if (::fchmod(fd.get(), mode) != 0) return std::unexpected(io_error_from_errno("chmod", temp.path_, errno));
    TAVIK_TRY(write_all(fd.get(), bytes, temp.path_));
    if (::fsync(fd.get()) != 0) return std::unexpected(io_error_from_errno("flush", temp.path_, errno));
    if (::close(fd.release()) != 0) return std::unexpected(io_error_from_errno("close", temp.path_, errno));
    return temp;
  }

  SyncedTemp(SyncedTemp&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  SyncedTemp& operator=(SyncedTemp&&) = delete;
  ~SyncedTemp() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  const std::filesystem::path& path() const { return path_; }
  // The file has been renamed away: nothing is left to remove.
  void forget() { path_.clear(); }

 private:
  explicit SyncedTemp(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

IoResult<void> sync_dir(const std::filesystem::path& dir) {
  UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.get() < 0) return std::unexpected(io_error_from_errno("open", dir, errno));
  if (::fsync(dfd.get()) != 0) return std::unexpected(io_error_from_errno("flush", dir, errno));
  return {};
}

}  // namespace

IoResult<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                 unsigned mode) {
  auto temp = TAVIK_TRY(SyncedTemp::write(path, bytes, mode));
  if (::rename(temp.path().c_str(), path.c_str()) != 0)
    return std::unexpected(io_error_from_errno("rename", temp.path(), errno));
  temp.forget();
  return sync_dir(dir_of(path));
}

IoResult<FileOnce> create_file_once(const std::filesystem::path& path, std::string_view bytes, unsigned mode) {
  auto temp = TAVIK_TRY(SyncedTemp::write(path, bytes, mode));
  // A hard link never replaces what is there. The winner's file may be
  // removed between our failed link and our read of it; then we try again,
  // a bounded number of times.
  constexpr int kAttempts = 8;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (::link(temp.path().c_str(), path.c_str()) == 0) {
      TAVIK_TRY(sync_dir(dir_of(path)));
      return FileOnce{true, std::string(bytes)};
    }
    if (errno != EEXIST) return std::unexpected(io_error_from_errno("link", path, errno));
    auto existing = read_file(path);
    if (existing) return FileOnce{false, std::move(*existing)};
    if (existing.error().code != ENOENT) return std::unexpected(existing.error());
  }
  return std::unexpected(IoError{"create", path, 0, "it kept disappearing while being created"});
}

IoResult<void> ensure_private_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, kPrivateFileMode));
  if (fd.get() < 0) return std::unexpected(io_error_from_errno("create", path, errno));
  if (::fchmod(fd.get(), kPrivateFileMode) != 0) return std::unexpected(io_error_from_errno("chmod", path, errno));
  return {};
}

IoResult<void> create_private_dirs(const std::filesystem::path& dir) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(io_error_from_errno("create", dir, ENOTDIR));
  }
  if (auto parent = dir.parent_path(); !parent.empty() && parent != dir) TAVIK_TRY(create_private_dirs(parent));
  if (::mkdir(dir.c_str(), kPrivateDirMode) != 0) {
    // Made meanwhile by someone else: theirs, left as it is.
    if (errno == EEXIST) return {};
    return std::unexpected(io_error_from_errno("create", dir, errno));
  }
  if (::chmod(dir.c_str(), kPrivateDirMode) != 0) return std::unexpected(io_error_from_errno("chmod", dir, errno));
  return {};
}

IoResult<std::string> read_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(io_error_from_errno("open", path, errno));
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error_from_errno("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

namespace {

// Names beyond these are not tried: a folder holding a thousand copies of
// one damaged file has a problem no further copy solves.
constexpr int kUnreadableNames = 1000;

std::filesystem::path unreadable_name(const std::filesystem::path& path, int n) {
  std::filesystem::path name = path;
  name += ".unreadable";
  if (n > 1) name += "-" + std::to_string(n);
  return name;
}

bool same_inode(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

IoResult<std::filesystem::path> set_aside_unreadable(const std::filesystem::path& path) {
  for (int n = 1; n <= kUnreadableNames; ++n) {
    const std::filesystem::path aside = unreadable_name(path, n);
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
      TAVIK_TRY(sync_dir(dir_of(path)));
      return aside;
    }
    if (errno == EEXIST) continue;
    if (errno != EINVAL) return std::unexpected(io_error_from_errno("set aside", path, errno));
    // A file system that cannot promise not to replace: look first.
    struct stat there {};
    if (::lstat(aside.c_str(), &there) == 0) continue;
    if (::rename(path.c_str(), aside.c_str()) != 0) return std::unexpected(io_error_from_errno("set aside", path, errno));
    TAVIK_TRY(sync_dir(dir_of(path)));
    return aside;
  }
  return std::unexpected(IoError{"set aside", path, 0, "every name for it is taken"});
}

IoResult<std::filesystem::path> keep_unreadable(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(io_error_from_errno("keep", path, errno));
  if (!S_ISREG(st.st_mode)) return set_aside_unreadable(path);
  std::optional<std::string> bytes;  // read only where no hard link can be made
  for (int n = 1; n <= kUnreadableNames; ++n) {
    const std::filesystem::path aside = unreadable_name(path, n);
    if (!bytes) {
      if (::link(path.c_str(), aside.c_str()) == 0) {
        TAVIK_TRY(sync_dir(dir_of(path)));
        return aside;
      }
      if (errno == EEXIST) {
        struct stat kept {};
        if (::lstat(aside.c_str(), &kept) == 0 && same_inode(kept, st)) return aside;
        continue;
      }
      if (errno != EPERM && errno != EMLINK && errno != EOPNOTSUPP)
        return std::unexpected(io_error_from_errno("keep", path, errno));
      bytes = TAVIK_TRY(read_file(path));
    }
    auto made = TAVIK_TRY(create_file_once(aside, *bytes, st.st_mode & 07777));
    if (made.created || made.content == *bytes) return aside;
  }
  return std::unexpected(IoError{"keep", path, 0, "every name for a copy of it is taken"});
}

void keep_unreadable_and_log(std::string_view target, const std::filesystem::path& path, std::string_view message,
                             std::string_view why) {
  auto kept = keep_unreadable(path);
  if (kept) {
    TAVIK_LOG_WARN(target, message, {"path", path.string()}, {"error", why}, {"kept_at", kept->string()});
    return;
  }
  TAVIK_LOG_ERROR(target, std::string(message) + "; it could not be kept aside", {"path", path.string()},
                  {"error", why}, {"keep_error", kept.error().display()});
}

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

IoResult<RegularFile> open_regular_file(const std::filesystem::path& path, LastLink last_link) {
  if (has_nul(path.native())) return std::unexpected(IoError{"open", path, EINVAL, "the path holds a NUL character"});
  // Non-blocking, so that a FIFO or a device answers the open at once
  // instead of waiting for its other side; without a controlling terminal,
  // should a terminal be what lies there.
  const int no_follow = last_link == LastLink::refuse ? O_NOFOLLOW : 0;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | no_follow | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(io_error_from_errno("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(io_error_from_errno("open", path, errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(IoError{"open", path, kNotRegularFile, "not a regular file"});
  // Reads of a regular file then behave as usual, also on file systems that
  // honour the flag for them.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    return std::unexpected(io_error_from_errno("open", path, errno));
  return RegularFile{std::move(fd), static_cast<std::uint64_t>(st.st_size)};
}

IoResult<std::string> read_at(const RegularFile& file, const std::filesystem::path& path, std::uint64_t offset,
                              std::uint64_t count) {
  std::string out;
  // The size when opened bounds the buffer made ahead; a file that grew
  // since is read on in steps.
  out.resize(static_cast<std::size_t>(std::min(count, offset < file.size ? file.size - offset : 0)));
  std::size_t got = 0;
  for (;;) {
    if (got == out.size()) {
      if (got == count) break;
      out.resize(got + static_cast<std::size_t>(std::min<std::uint64_t>(count - got, 64 * 1024)));
    }
    const ssize_t n = ::pread(file.fd.get(), out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error_from_errno("read", path, errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

IoResult<std::string> read_regular_file(const std::filesystem::path& path, std::uint64_t limit,
                                        LastLink last_link) {
  auto file = TAVIK_TRY(open_regular_file(path, last_link));
  if (file.size > limit) return std::unexpected(io_error_from_errno("read", path, EFBIG));
  // One byte past the limit tells a file that grew while it was read.
  auto bytes = TAVIK_TRY(read_at(file, path, 0, limit == UINT64_MAX ? limit : limit + 1));
  if (bytes.size() > limit) return std::unexpected(io_error_from_errno("read", path, EFBIG));
  return bytes;
}

void UniqueFd::reset() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool path_is_within(const std::filesystem::path& path, const std::filesystem::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

std::string folder_text_key(std::string_view folder) {
  const std::filesystem::path path{std::string(folder)};
  std::string key;
  key.reserve(folder.size() + 8);
  // Each component with its length before it, so that no two lists of
  // components make the same key.
  for (const auto& part : path) {
    if (part.empty()) continue;
    key += std::to_string(part.native().size());
    key += ':';
    key += part.native();
  }
  return key;
}

}  // namespace tavik::base
