#pragma once
// A walk of a folder tree that never follows a symbolic link and, when
// asked, hides what the ignore rules hide (`ignore.hpp`).
//
//   WalkOptions options;
//   options.max_depth = 1;                       // the children only
//   walk(top, options, [&](const WalkEntry& e) { ...; return WalkStep::Continue; });
//
// Entries come folder by folder in the order the system lists them; a
// folder's own entry comes before its content. Folders named ".git" (any
// letter case) are never entered nor reported. Runs on the caller's thread
// and blocks.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace tavik::search {

enum class EntryType : std::uint8_t { File, Directory, Symlink, Other };

struct WalkEntry {
  std::filesystem::path path;  // the top joined with `relative`
  std::string relative;        // "/"-separated, from the top
  std::string_view name;       // the last component of `relative`
  std::size_t depth = 1;       // 1 for the top's children
  EntryType type = EntryType::File;
  bool ignored = false;  // hidden by the rules (reported only with `report_ignored`)
};

enum class WalkStep { Continue, SkipFolder, Stop };

struct WalkOptions {
  std::size_t max_depth = std::numeric_limits<std::size_t>::max();
  bool respect_ignore = true;   // .gitignore (inside a repository), .ignore, exclude and global files
  bool parent_ignores = true;   // also the ignore files of the folders above the top
  bool report_ignored = false;  // with the rules on: report hidden entries too, marked, without entering them
  bool hidden = true;           // entries whose name starts with "."
  // Asked before a folder is entered (never for the top); false skips it.
  std::function<bool(const std::filesystem::path& folder, std::string_view relative)> enter_folder;
  const std::atomic<bool>* cancel = nullptr;
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

struct WalkError {
  std::filesystem::path path;
  std::string message;
};

// What ended a walk.
enum class WalkEnd { Done, Stopped, Cancelled, TimedOut };

// Walks below `top`. `on_error` is told of folders that cannot be read and
// entries whose type cannot be read; it returns false to stop the walk.
WalkEnd walk(const std::filesystem::path& top, const WalkOptions& options,
             const std::function<WalkStep(const WalkEntry&)>& on_entry,
             const std::function<bool(const WalkError&)>& on_error = {});

}  // namespace tavik::search
