#pragma once
// Where the engine keeps its data.
#include <filesystem>

#include <expected>
#include <string>

#include "base/file.hpp"

namespace tavik::platform::paths {

// The data directory: `TAVIK_DATA_DIR` when it is set to a non-empty value,
// else `HOME` joined with ".vessik"; the failure "HOME not set" when neither
// is available. Read afresh at each call; creates nothing.
struct PathError {
  std::string message;
  std::string display() const { return message; }
};
std::expected<std::filesystem::path, PathError> data_dir();

// Creates the data directory (and missing parents) owner-only: it holds
// tokens, transcripts and logs. An existing directory is left as it is.
base::IoResult<void> create_data_dir(const std::filesystem::path& dir);

}  // namespace tavik::platform::paths
