#include "harness/bounded_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

namespace tavik::harness::bounded_file {
namespace {

Error os_error(int err) { return Error{Error::Kind::Os, err, std::strerror(err)}; }

Error too_large() { return Error{Error::Kind::FileTooLarge, 0, "file too large"}; }

}  // namespace

Result<Opened> open(const std::filesystem::path& path, std::uint64_t limit) {
  const auto& native = path.native();
  if (native.find('\0') != std::string::npos)
    return std::unexpected(Error{Error::Kind::InvalidInput, 0, "file name contained an unexpected NUL byte"});
  // Non-blocking so that opening a named pipe or a device never waits for
  // its other side; the status check below refuses them before any read.
  base::UniqueFd fd(::open(native.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(os_error(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_error(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(Error{Error::Kind::InvalidInput, 0, "not a regular file"});
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > limit) return std::unexpected(too_large());
  return Opened{std::move(fd), size};
}

Result<std::string> read(const std::filesystem::path& path, std::uint64_t limit) {
  auto opened = open(path, limit);
  if (!opened) return std::unexpected(std::move(opened.error()));
  std::string out;
  out.reserve(static_cast<std::size_t>(opened->size));
  // One byte past the limit tells a file that grew while it was read.
  const bool unbounded = limit == std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t cap = unbounded ? limit : limit + 1;
  char chunk[8192];
  while (out.size() < cap) {
    const std::uint64_t room = cap - out.size();
    const std::size_t want = room < sizeof chunk ? static_cast<std::size_t>(room) : sizeof chunk;
    const ssize_t n = ::read(opened->fd.get(), chunk, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (n == 0) break;
    out.append(chunk, static_cast<std::size_t>(n));
  }
  if (out.size() > limit) return std::unexpected(too_large());
  return out;
}

}  // namespace tavik::harness::bounded_file
