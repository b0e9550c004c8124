#pragma once
// Release archives (gzip-compressed tar) are read member by member as GNU
// tar reads them, and refused at the first member that could land outside
// the folder it is unpacked into or carry more than plain files: absolute
// names, ".." components, links that lead outside (alone or through links
// before them), devices and FIFOs, setuid or setgid bits, more data than a
// release unpacks to. What passes goes on to GNU tar as a plain stream of
// the members as they were read, so tar unpacks exactly what was checked,
// into a folder made fresh (0700) for it, without the archive's owners;
// the folder is then looked at on disk before anything uses it. The whole
// decompressed stream is bounded too (headers, padding and what follows
// the end included), so that no archive keeps a staging busy for long.

#include <cstdint>
#include <filesystem>

#include "update/error.hpp"

namespace tavik::update {

class StopSignal;
class Sha256Stream;

struct ArchiveLimits {
  // The plain files' bytes together.
  std::uint64_t unpacked_bytes = std::uint64_t{1} << 30;
  std::uint64_t members = 100'000;
  // The data of the headers that only name or describe a member (long
  // names and links, pax records) together.
  std::uint64_t header_bytes = std::uint64_t{64} << 20;
  // Every byte gzip gives, from the first header to the end of the stream.
  std::uint64_t stream_bytes = (std::uint64_t{3} << 30) / 2;
};

// Reads every member of the archive at `path` as it will be unpacked with
// `strip` leading components removed.
[[nodiscard]] UpdateResult<void> check_archive(const std::filesystem::path& path, int strip,
                                               const ArchiveLimits& limits = {});

// Unpacks the archive read from `archive_fd` (from where it stands) into
// `dest`, which must not exist yet and is created 0700; nothing is left
// there when it fails. The archive is read once, each piece fed to
// `digest` (when given) as it goes on to gzip, so that the digest is of
// exactly the bytes unpacked. A raised `stop` ends it within moments with
// kStoppedMessage.
[[nodiscard]] UpdateResult<void> extract_archive(int archive_fd, const std::filesystem::path& dest, int strip,
                                                 const ArchiveLimits& limits = {}, const StopSignal* stop = nullptr,
                                                 Sha256Stream* digest = nullptr);
// The same for the archive at `path`, opened once.
[[nodiscard]] UpdateResult<void> extract_archive(const std::filesystem::path& path, const std::filesystem::path& dest,
                                                 int strip, const ArchiveLimits& limits = {});

}  // namespace tavik::update
