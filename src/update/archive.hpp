#pragma once
// Release archives (gzip-compressed tar) are read member by member as GNU
// tar reads them, and refused at the first member that could land outside
// the folder it is unpacked into or carry more than plain files: absolute
// names, ".." components, links that lead outside (alone or through links
// before them), devices and FIFOs, setuid or setgid bits, more data than a
// release unpacks to. What passes goes on to GNU tar as a plain stream of
// the members as they were read, so tar unpacks exactly what was checked,
// into a folder made fresh (0700) for it, without the archive's owners;
// the folder is then looked at on disk before anything uses it.

#include <cstdint>
#include <filesystem>

#include "update/error.hpp"

namespace tavik::update {

struct ArchiveLimits {
  // The plain files' bytes together.
  std::uint64_t unpacked_bytes = std::uint64_t{1} << 30;
  std::uint64_t members = 100'000;
};

// Reads every member of the archive at `path` as it will be unpacked with
// `strip` leading components removed.
[[nodiscard]] UpdateResult<void> check_archive(const std::filesystem::path& path, int strip,
                                               const ArchiveLimits& limits = {});

// Unpacks the archive read from `archive_fd` (from where it stands) into
// `dest`, which must not exist yet and is created 0700; nothing is left
// there when it fails.
[[nodiscard]] UpdateResult<void> extract_archive(int archive_fd, const std::filesystem::path& dest, int strip,
                                                 const ArchiveLimits& limits = {});
// The same for the archive at `path`, opened once.
[[nodiscard]] UpdateResult<void> extract_archive(const std::filesystem::path& path, const std::filesystem::path& dest,
                                                 int strip, const ArchiveLimits& limits = {});

}  // namespace tavik::update
