#pragma once
// Where this device's chat worktrees go: by default "~/.vessik/worktrees",
// or a folder the person chose, unless TAVIK_WORKTREES_DIR fixes it for the
// device. The choice is kept in "worktree-settings.json" in the data folder.
//
//   auto prefs = WorktreePreferences::open(data_dir, default_root, override);
//   fs::path root = prefs->root();                       // where to create one
//   auto status = co_await prefs->set(true, "~/wt");     // checked, stored, answered
//
// `root` and `status` only copy the settings under the lock; `set` checks a
// chosen folder on a worker thread of its own (it may sit on a dead volume)
// and writes the file under the lock, so memory always matches the last
// file written.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "engine/core/error.hpp"
#include "engine/core/runtime.hpp"
#include "json/json.hpp"
#include "proto/account_params.hpp"

namespace tavik::engine {

inline constexpr std::string_view kWorktreeSettingsFile = "worktree-settings.json";
// Worktrees go below this environment variable's folder when it is set and
// not empty, whatever the person chose.
inline constexpr std::string_view kWorktreesDirVariable = "TAVIK_WORKTREES_DIR";

// Where new worktrees go, as the person chose it and as it stands now.
struct WorktreeSettingsStatus {
  proto::WorktreeSettings settings;
  std::string default_directory;
  std::string effective_directory;
  std::optional<std::string> environment_override;

  static constexpr auto json = json::record<WorktreeSettingsStatus>(
      "WorktreeSettingsStatus", json::field<&WorktreeSettingsStatus::settings>("settings"),
      json::field<&WorktreeSettingsStatus::default_directory>("defaultDirectory"),
      json::field<&WorktreeSettingsStatus::effective_directory>("effectiveDirectory"),
      json::field<&WorktreeSettingsStatus::environment_override>("environmentOverride", json::optional,
                                                                   json::null_when_absent));
};

class WorktreePreferences {
 public:
  // Loads the settings file of `data_dir`; a missing, unreadable or damaged
  // file gives the defaults, silently. Never fails and never writes.
  static std::shared_ptr<WorktreePreferences> open(const std::filesystem::path& data_dir,
                                                   std::filesystem::path default_root,
                                                   std::optional<std::filesystem::path> environment_override);
  // The override as the environment gives it: TAVIK_WORKTREES_DIR when set
  // and not empty.
  static std::optional<std::filesystem::path> environment_override_from_env();

  // The folder under which new worktrees are created: the override, else the
  // chosen folder, else the default.
  std::filesystem::path root() const;
  WorktreeSettingsStatus status() const;

  // Stores the person's choice and answers the new status. A chosen folder
  // is validated (and created) first, on a worker named
  // "worktree-folder-check" given `check_limit`; turning the custom folder
  // off while naming one keeps the stored folder, naming none forgets it.
  // Failures: "Worktree location is controlled by TAVIK_WORKTREES_DIR on this
  // device", "Choose a worktree folder", "Worktree folder check timed out",
  // "Worktree folder check failed", the validation's messages, I/O errors.
  Task<EngineResult<WorktreeSettingsStatus>> set(bool use_custom_directory,
                                                 std::optional<std::string> custom_directory,
                                                 std::chrono::milliseconds check_limit = std::chrono::seconds(6));

 private:
  WorktreePreferences(std::filesystem::path path, std::filesystem::path default_root,
                      std::optional<std::filesystem::path> environment_override, proto::WorktreeSettings settings);
  std::filesystem::path effective(const proto::WorktreeSettings& settings) const;
  // Writes the file and then memory, under the lock. Blocking.
  EngineResult<void> store(bool use_custom_directory, std::optional<std::string> custom_directory);

  const std::filesystem::path path_;
  const std::filesystem::path default_root_;
  const std::optional<std::filesystem::path> environment_override_;
  mutable std::mutex mutex_;  // guards settings_; held through a whole file write
  proto::WorktreeSettings settings_;
};

namespace worktree_settings {

// The canonical form of a folder chosen for worktrees, created when missing
// and proven writable. "~" is the home folder. Refusals: "Choose an absolute
// folder path on the selected device", "Choose a folder outside Git's .git
// directory" (before anything is created), and I/O errors. Blocking.
[[nodiscard]] EngineResult<std::filesystem::path> validate_directory(std::string_view folder);

}  // namespace worktree_settings
}  // namespace tavik::engine
