#pragma once
// Limits the system puts on this process.
#include <cstdint>
#include <expected>

namespace tavik::platform {

struct OpenFileLimit {
  std::uint64_t before = 0;  // the soft limit found
  std::uint64_t after = 0;   // the soft limit now
  std::uint64_t hard = 0;
};

// Raises the soft limit on open files to the hard limit; when the hard limit
// is unlimited, to the most the kernel lets a process hold (fs.nr_open). An
// engine holds a socket per connection, descriptors per database and
// journal, and pipes per agent: the usual soft limit of 1024 runs out long
// before what the system grants on asking. The error is the errno.
std::expected<OpenFileLimit, int> raise_open_file_limit();

}  // namespace tavik::platform
