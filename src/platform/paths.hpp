#pragma once
// Where the engine keeps its data, and the owner-only folders it keeps there.
#include <filesystem>

#include <expected>
#include <optional>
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

// A folder that others could enter, read or write, made owner-only.
struct Tightened {
  std::filesystem::path path;
  unsigned old_mode = 0;  // its permission bits before
};

// Creates `dir` and its missing parents owner-only. When `dir` exists with
// permissions for others, it is tightened to 0700 and reported; folders that
// are shared by design (sticky, such as /tmp) or belong to another user are
// left as they are. Logs nothing: for callers that run before logging is set
// up and report the tightening themselves.
base::IoResult<std::optional<Tightened>> make_private_dir(const std::filesystem::path& dir);

// The INFO line that reports a tightened folder, naming it and its old mode.
void log_tightened(const Tightened& tightened);

// `make_private_dir`, logging a tightening.
base::IoResult<void> create_private_dir(const std::filesystem::path& dir);

// The data directory made as `create_private_dir` makes a folder: it holds
// tokens, transcripts and logs.
base::IoResult<void> create_data_dir(const std::filesystem::path& dir);

}  // namespace tavik::platform::paths
