#include "base/file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/id.hpp"

namespace tavik::base {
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

}  // namespace

std::string IoError::display() const {
  std::string s = "could not " + operation + " " + path.string();
  if (!message.empty()) s += ": " + message;
  return s;
}

IoError io_error_from_errno(std::string operation, std::filesystem::path path, int code) {
  return IoError{std::move(operation), std::move(path), code, std::strerror(code)};
}

IoResult<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                 unsigned mode) {
  auto dir = path.parent_path();
  if (dir.empty()) dir = ".";
  auto tmp = dir / ("." + path.filename().string() + ".tmp-" + new_id().substr(0, 8));

  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (fd.get() < 0) return std::unexpected(io_error_from_errno("create", tmp, errno));

  auto cleanup = [&](IoError e) -> IoResult<void> {
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(e));
  };
  if (auto w = write_all(fd.get(), bytes, tmp); !w) return cleanup(w.error());
  if (::fsync(fd.get()) != 0) return cleanup(io_error_from_errno("flush", tmp, errno));
  if (::close(fd.release()) != 0) return cleanup(io_error_from_errno("close", tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return cleanup(io_error_from_errno("rename", tmp, errno));

  UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.get() < 0) return std::unexpected(io_error_from_errno("open", dir, errno));
  if (::fsync(dfd.get()) != 0) return std::unexpected(io_error_from_errno("flush", dir, errno));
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

}  // namespace tavik::base
