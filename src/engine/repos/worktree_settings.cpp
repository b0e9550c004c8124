/*
 * Resolves the folder new worktrees go under and keeps the person's choice of it in a JSON file.
 * The file is read once, when the preferences are opened; after that the copy in memory answers,
 * and a change replaces the file first and that copy second. One mutex guards the copy, while the
 * override and the default root are constant and read without it. A change runs in two steps off
 * the calling coroutine: a time-limited check of the folder, then the blocking write.
 */
#include "engine/repos/worktree_settings.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <system_error>

#include "base/co_try.hpp"
#include "base/file.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "engine/core/blocking.hpp"
#include "engine/repos/device_folders.hpp"
#include "engine/core/disposable_worker.hpp"
#include "proto/device_paths.hpp"
#include "proto/unicode.hpp"

namespace tavik::engine {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "tavik_engine::worktree_settings";

std::string lossy(const fs::path& path) { return base::decode_utf8_lossy(path.native()); }

// The settings as the file holds them, with what could not be meant dropped:
// a custom folder switched on must be an absolute path.
proto::WorktreeSettings load(const fs::path& path) {
  auto text = base::read_file(path);
  // A missing file just means no choice was stored yet, so it skips the keep-and-log step that
  // other read errors take.
  if (!text && text.error().code == ENOENT) return {};
  // Unreadable: the defaults, and the file kept as it was found before a
  // change of the person's replaces it.
  if (!text) {
    base::keep_unreadable_and_log(kTarget, path, "worktree settings unreadable; using the defaults",
                                  text.error().display());
    return {};
  }
  auto read = json::read_text<proto::WorktreeSettings>(*text);
  if (!read) {
    base::keep_unreadable_and_log(kTarget, path, "worktree settings unreadable; using the defaults",
                                  read.error().display());
    return {};
  }
  proto::WorktreeSettings settings = std::move(*read);
  // Both fields are reset together: a switched-on "wt" gives the defaults, not a switched-off
  // "wt". A relative path stored while the switch is off passes through, since `effective` ignores
  // it.
  if (settings.use_custom_directory &&
      (!settings.custom_directory || !settings.custom_directory->starts_with('/')))
    settings = {};
  return settings;
}

// Compares whole path components without regard to ASCII case: "/a/.GIT/hooks" matches, while
// "/a/.github" and "/a/repo.git" do not.
bool names_git_folder(const fs::path& path) {
  for (const auto& part : path)
    if (proto::unicode::ascii_lower(part.native()) == ".git") return true;
  return false;
}

EngineError io_failure(std::string operation, const fs::path& path, int code) {
  return EngineError(base::io_error_from_errno(std::move(operation), path, code));
}

}  // namespace

std::shared_ptr<WorktreePreferences> WorktreePreferences::open(const fs::path& data_dir, fs::path default_root,
                                                               std::optional<fs::path> environment_override) {
  const fs::path path = data_dir / kWorktreeSettingsFile;
  return std::shared_ptr<WorktreePreferences>(
      new WorktreePreferences(path, std::move(default_root), std::move(environment_override), load(path)));
}

std::optional<fs::path> WorktreePreferences::environment_override_from_env() {
  // A string_view does not promise the terminating zero getenv needs, hence the std::string, which
  // lives until the call returns.
  const char* value = std::getenv(std::string(kWorktreesDirVariable).c_str());
  if (!value || !*value) return std::nullopt;
  return fs::path(value);
}

WorktreePreferences::WorktreePreferences(fs::path path, fs::path default_root,
                                         std::optional<fs::path> environment_override,
                                         proto::WorktreeSettings settings)
    : path_(std::move(path)),
      default_root_(std::move(default_root)),
      environment_override_(std::move(environment_override)),
      settings_(std::move(settings)) {}

// Takes no lock itself: it reads only its argument and constant members, so `root` can call it
// with the mutex held and `status` without it.
fs::path WorktreePreferences::effective(const proto::WorktreeSettings& settings) const {
  if (environment_override_) return *environment_override_;
  if (settings.use_custom_directory && settings.custom_directory) return fs::path(*settings.custom_directory);
  return default_root_;
}

fs::path WorktreePreferences::root() const {
  std::lock_guard lock(mutex_);
  return effective(settings_);
}

WorktreeSettingsStatus WorktreePreferences::status() const {
  proto::WorktreeSettings settings;
  {
    std::lock_guard lock(mutex_);
    settings = settings_;
  }
  WorktreeSettingsStatus out;
  out.default_directory = lossy(default_root_);
  out.effective_directory = lossy(effective(settings));
  if (environment_override_) out.environment_override = lossy(*environment_override_);
  out.settings = std::move(settings);
  return out;
}

Task<EngineResult<WorktreeSettingsStatus>> WorktreePreferences::set(bool use_custom_directory,
                                                                    std::optional<std::string> custom_directory,
                                                                    std::chrono::milliseconds check_limit) {
  // Refused before the folder is looked at, so a choice that could not take effect creates no
  // folder and changes no file.
  if (environment_override_)
    co_return std::unexpected(
        EngineError::other("Worktree location is controlled by TAVIK_WORKTREES_DIR on this device"));
  if (use_custom_directory) {
    if (!custom_directory) co_return std::unexpected(EngineError::other("Choose a worktree folder"));
    // The check owns a copy of the folder name, so it does not depend on this coroutine's
    // variables should it still be running after the time limit.
    std::function<EngineResult<fs::path>()> check = [folder = *custom_directory] {
      return worktree_settings::validate_directory(folder);
    };
    auto outcome = co_await on_disposable_worker("worktree-folder-check", check_limit, std::move(check));
    // The three ways of having no answer are ruled out before `answer()` is read; the answer can
    // still hold the validation's own refusal.
    if (auto refused = outcome.not_started())
      co_return std::unexpected(EngineError(base::IoError{"start", "worktree-folder-check", 0, refused->reason}));
    if (outcome.timed_out()) co_return std::unexpected(EngineError::other("Worktree folder check timed out"));
    if (!outcome.answered()) co_return std::unexpected(EngineError::other("Worktree folder check failed"));
    auto& checked = outcome.answer();
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    // The resolved path replaces what was typed, so "~/wt" is stored as something like
    // "/home/ann/wt". It starts with '/', which `load` demands at the next start.
    custom_directory = lossy(*checked);
  }
  std::function<EngineResult<void>()> write = [this, use_custom_directory, custom_directory] {
    return store(use_custom_directory, custom_directory);
  };
  auto stored = co_await blocking(std::move(write));
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  // Takes the lock anew, so when two changes overlap the answer may already show the later one.
  co_return status();
}

EngineResult<void> WorktreePreferences::store(bool use_custom_directory, std::optional<std::string> custom_directory) {
  std::lock_guard lock(mutex_);
  // Switching the custom folder off keeps the one stored, unless none is
  // named at all: then it is forgotten.
  if (!use_custom_directory && custom_directory) custom_directory = settings_.custom_directory;
  // With "/a" stored, off with "/b" named gives off and "/a"; off with nothing named gives off and
  // no folder. "/b" is dropped, which matters because `set` validates a folder only when switching
  // on.
  proto::WorktreeSettings next{use_custom_directory, std::move(custom_directory)};
  if (auto made = base::create_private_dirs(path_.parent_path()); !made) return std::unexpected(made.error());
  std::string text = json::to_text(next, json::WriteOptions{.indented = true});
  text += '\n';
  if (auto written = base::write_file_atomic(path_, text); !written) return std::unexpected(written.error());
  // Reached only once the file is written; a failure above returns with the previous choice still
  // in force.
  settings_ = std::move(next);
  return {};
}

namespace worktree_settings {

EngineResult<fs::path> validate_directory(std::string_view folder) {
  const std::string trimmed(proto::unicode::trim(folder));
  const std::string expanded = proto::expand_home(trimmed, lossy(repos::home_dir())).value_or(trimmed);
  // A relative path would depend on the process's working directory, so "wt" is refused.
  if (expanded.empty() || !expanded.starts_with('/'))
    return std::unexpected(EngineError::other("Choose an absolute folder path on the selected device"));
  const EngineError inside_git = EngineError::other("Choose a folder outside Git's .git directory");
  // Tested on the path as typed first, so that a plainly named .git folder is refused before
  // directories are made in it.
  if (names_git_folder(expanded)) return std::unexpected(inside_git);

  std::error_code ec;
  fs::create_directories(expanded, ec);
  if (ec) return std::unexpected(io_failure("create", expanded, ec.value()));
  // `canonical` needs an existing path, so it must follow the creation.
  const fs::path real = fs::canonical(expanded, ec);
  if (ec) return std::unexpected(io_failure("canonicalize", expanded, ec.value()));
  // A link may lead into a .git folder after all.
  if (names_git_folder(real)) return std::unexpected(inside_git);

  // Creating a real file also catches what permission bits do not show, such as a read-only mount.
  // mkstemp replaces the X's in place, so `probe` then names the file to remove.
  std::string probe = (real / ".tavik-write-check-XXXXXX").string();
  const int fd = ::mkstemp(probe.data());
  if (fd < 0) return std::unexpected(io_failure("write", real, errno));
  ::close(fd);
  ::unlink(probe.c_str());
  return real;
}

}  // namespace worktree_settings
}  // namespace tavik::engine
