#pragma once
// Reading a small file whole, with a size limit, refusing anything that is
// not a regular file: a named pipe or a device is never waited on and never
// read. Blocking; tasks call it from the blocking pool.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "base/file.hpp"

namespace tavik::harness::bounded_file {

struct Error {
  enum class Kind { InvalidInput, FileTooLarge, Os };
  Kind kind = Kind::Os;
  int os_error = 0;  // errno for Os
  std::string message;
  // "not a regular file", "file too large", or the system's text of errno.
  std::string display() const { return message; }
};

template <class T>
using Result = std::expected<T, Error>;

struct Opened {
  base::UniqueFd fd;
  std::uint64_t size = 0;
};

// Opens `path` read-only without waiting (a pipe or device open returns at
// once) and without taking a controlling terminal; refuses anything but a
// regular file ("not a regular file") and one larger than `limit` ("file too
// large").
Result<Opened> open(const std::filesystem::path& path, std::uint64_t limit);

// The whole content of the file at `path`, at most `limit` bytes; a file
// that grows past the limit while being read is refused too.
Result<std::string> read(const std::filesystem::path& path, std::uint64_t limit);

}  // namespace tavik::harness::bounded_file
