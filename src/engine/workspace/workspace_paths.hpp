#pragma once
// What every workspace file operation shares: the error type, the rules that
// turn a request's text into a path below the workspace root, and the
// lookups that find entries below the root without ever following a
// symbolic link or leaving it.
//
// Everything here touches the disk only through the calls it names and
// blocks: callers run it on a blocking worker.

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.hpp"

namespace tavik::engine {

// A failure of a workspace operation or of resolving its target. `Invalid`
// is the request's own fault and reaches the client as a bad-params error;
// every other kind reaches it as the bare message.
struct WorkspaceFilesError {
  enum class Kind { Invalid, Outside, NotFound, Unsupported, Failed };
  Kind kind = Kind::Failed;
  std::string message;

  static WorkspaceFilesError invalid(std::string m) { return {Kind::Invalid, std::move(m)}; }
  static WorkspaceFilesError outside(std::string m) { return {Kind::Outside, std::move(m)}; }
  static WorkspaceFilesError not_found(std::string m) { return {Kind::NotFound, std::move(m)}; }
  static WorkspaceFilesError unsupported(std::string m) { return {Kind::Unsupported, std::move(m)}; }
  static WorkspaceFilesError failed(std::string m) { return {Kind::Failed, std::move(m)}; }

  const std::string& display() const { return message; }
  friend bool operator==(const WorkspaceFilesError&, const WorkspaceFilesError&) = default;
};

template <class T>
using WorkspaceFilesResult = std::expected<T, WorkspaceFilesError>;

// The system's text for an errno value.
std::string system_text(int code);
// `Failed` with the system's text.
WorkspaceFilesError io_failure(int code);
// "file not found" (`NotFound`) for a missing entry, else `io_failure`.
WorkspaceFilesError not_found_or_failure(int code);

// A path below a workspace root as a request spelled it, once it passed the
// rules: at most 4096 bytes and 256 components, relative, UTF-8, no "." or
// "..", no ".git" component in any letter case, no NUL, colon or backslash.
// The text is kept as sent; `wire_path` is its names joined by single "/".
class WorkspaceRelativePath {
 public:
  static WorkspaceFilesResult<WorkspaceRelativePath> parse(std::string_view text, bool allow_empty);
  // An already checked list of names (a path the engine computed itself).
  static WorkspaceRelativePath from_names(std::vector<std::string> names);

  const std::string& text() const { return text_; }
  const std::vector<std::string>& names() const { return names_; }
  std::string wire_path() const;
  bool empty() const { return names_.empty(); }

 private:
  std::string text_;
  std::vector<std::string> names_;
};

inline constexpr std::size_t kMaxPathBytes = 4096;
inline constexpr std::size_t kMaxPathComponents = 256;

// The "/"-joined form of a relative path the engine found on disk: "invalid
// relative path" (`Invalid`) for a component that is no plain name, "path is
// not UTF-8" (`Unsupported`) for a name that is not UTF-8.
WorkspaceFilesResult<std::string> relative_wire_path(std::string_view relative);

// A path found on disk as listings and searches show it: its wire form, or,
// for a name that is not UTF-8, that form with each ill-formed sequence as
// U+FFFD and `exact` false, since no request can name the entry by that
// text. One such name never costs the rest of an answer. Fails only for a
// component that is no plain name ("invalid relative path").
struct ShownPath {
  std::string wire;
  bool exact = true;
};
WorkspaceFilesResult<ShownPath> shown_wire_path(std::string_view relative);

// True when a "/"-separated component equals ".git" in any letter case.
bool has_git_component(std::string_view path);

// What a change through the workspace methods is refused with when it
// would reach a git folder's hooks or configuration.
inline constexpr std::string_view kGitControls = "path lies in a git folder's hooks or configuration";

// Whether `root`/`names` is what a git folder runs or obeys: its "hooks"
// folder or anything in it, or its "config" or "config.worktree" file, for
// a git folder anywhere on the way (`root` itself, a folder above it, or
// one below it; a bare repository counts). git would run such a hook, or
// one a changed configuration names, in the person's next command, so no
// chat's folder, wherever it lies, reaches them to change. Looks at the
// folders on the way.
bool in_git_controls(const std::filesystem::path& root, const std::vector<std::string>& names);

// A temporary file of a save in progress: ".tavik-save-*.tmp".
bool is_temporary_save_name(std::string_view name);
std::string new_temporary_save_name();

// The status of an existing regular file at `root`/`relative`, reached
// through real folders only and lying below `root` (taken as given, not
// canonicalised). "invalid file component", "file not found", "path is a
// symlink", "path traverses a symlink", "file parent is not a directory",
// "path is not a regular file", "file escaped workspace", or the system's
// text.
WorkspaceFilesResult<struct stat> resolve_regular_file(const std::filesystem::path& root, std::string_view relative);

// The canonical folder at `root`/`relative`, reached without following a
// link and lying below the canonical root: "invalid directory component",
// "symlink directories cannot be traversed", "directory path is not a
// directory", "directory escaped workspace", or the system's text (a
// missing folder too). The empty path is the root itself.
WorkspaceFilesResult<std::filesystem::path> resolve_workspace_directory(const std::filesystem::path& root,
                                                                        std::string_view relative);

// Size, modification time, device and inode all equal.
bool same_file_identity(const struct stat& a, const struct stat& b);

// The modification time, none when it is not a valid time.
std::optional<base::Timestamp> modified_at(const struct stat& st);

// Lower-case hexadecimal SHA-256 of the bytes exactly as stored.
std::string content_hash(std::string_view bytes);

// An owned file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The folder that holds the last of `names`, opened from `root` one folder
// at a time, never through a symbolic link (O_NOFOLLOW at every step), so a
// link swapped in on the way cannot lead elsewhere. Fails with the errno.
std::expected<UniqueFd, int> open_parent_directory(const std::filesystem::path& root,
                                                   const std::vector<std::string>& names);

// Reads all of an open file, at most `cap` bytes; fails with the errno.
std::expected<std::string, int> read_all(int fd, std::size_t cap);

// Flushes a folder to stable storage; failures are ignored.
void sync_directory(int dirfd);

// A folder that must never be the root of a write, move or delete: the
// file-system root and the bare home folder.
bool is_protected_root(const std::filesystem::path& root);

}  // namespace tavik::engine
