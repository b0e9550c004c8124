#pragma once
// Release archives (gzip-compressed tar) are read member by member before
// anything is extracted, and refused when a member could land outside the
// folder it is unpacked into or carry more than plain files: absolute names,
// ".." components, links pointing outside, devices and FIFOs, setuid or
// setgid bits. Only then does GNU tar unpack it, into a folder made fresh
// (0700) for it, without the archive's owners.

#include <filesystem>

#include "update/error.hpp"

namespace tavik::update {

// Reads every member of the archive at `path` as it will be unpacked with
// `strip` leading components removed.
[[nodiscard]] UpdateResult<void> check_archive(const std::filesystem::path& path, int strip);

// Checks the archive, then unpacks it into `dest`, which must not exist yet
// and is created 0700.
[[nodiscard]] UpdateResult<void> extract_archive(const std::filesystem::path& path, const std::filesystem::path& dest,
                                                 int strip);

}  // namespace tavik::update
