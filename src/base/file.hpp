#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace tavik::base {

// A failed file-system operation: what was attempted, on which path, and the
// system's reason.
struct IoError {
  std::string operation;  // "write", "rename", ...
  std::filesystem::path path;
  int code = 0;  // errno, 0 when not from the system
  std::string message;

  // "could not write /x/y: No space left on device"
  std::string display() const;
};

template <class T>
using IoResult = std::expected<T, IoError>;

IoError io_error_from_errno(std::string operation, std::filesystem::path path, int code);

// Owns an open file descriptor and closes it when dropped or reset; -1 holds
// nothing.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  int release() noexcept { return std::exchange(fd_, -1); }
  void reset() noexcept;

 private:
  int fd_ = -1;
};

// Everything the engine writes (tokens, transcripts, logs, identities) is
// the owner's alone: files are created 0600 and folders 0700, set exactly
// after creation so that neither a permissive nor an odd creation mask
// changes them.
inline constexpr unsigned kPrivateFileMode = 0600;
inline constexpr unsigned kPrivateDirMode = 0700;

// Replaces `path` with `bytes` so that a reader sees the old or the new
// content, never a mix, even across a crash: the bytes go to a temporary file
// in the same folder, which is flushed to disk and renamed over `path`; then
// the folder itself is flushed so the rename survives a power loss. The file
// ends with exactly `mode`, whatever the creation mask.
IoResult<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                 unsigned mode = kPrivateFileMode);

// What `create_file_once` found or made.
struct FileOnce {
  bool created = false;  // this call installed the file
  std::string content;   // the file's content: ours, or that of whoever came first
};

// Creates `path` with `bytes` unless it exists, never replacing it. The bytes
// go to a temporary file beside it (exactly `mode`), written whole and synced,
// which is then hard-linked into place: of several threads or processes racing
// here exactly one installs its file, and every one returns the content that
// won.
IoResult<FileOnce> create_file_once(const std::filesystem::path& path, std::string_view bytes,
                                    unsigned mode = kPrivateFileMode);

// Creates `path` empty unless it exists, and makes it owner-only either way.
IoResult<void> ensure_private_file(const std::filesystem::path& path);

// Creates `dir` and its missing parents, each owner-only; folders that exist
// are left as they are.
IoResult<void> create_private_dirs(const std::filesystem::path& dir);

// The whole content of a file.
IoResult<std::string> read_file(const std::filesystem::path& path);

// --- what could not be read -----------------------------------------------------
//
// A stored file the engine could not read (damaged, of a newer version, a
// folder in its place) is never lost to the next save: it is kept as it was
// found under "<path>.unreadable", or "<path>.unreadable-2", -3 ... when that
// name already holds an earlier copy, which is never replaced.

// Keeps a copy of `path` beside it and leaves `path` in place, so that a
// later save over `path` replaces the file but not the copy. A file is
// kept once however often it is found unreadable (a name that holds it
// already is returned); anything but a file (a folder) is moved away, since
// nothing can be saved in its place otherwise. Returns where it is kept.
IoResult<std::filesystem::path> keep_unreadable(const std::filesystem::path& path);

// Moves what is at `path` away under the name above; `path` is free after.
IoResult<std::filesystem::path> set_aside_unreadable(const std::filesystem::path& path);

// For a store that goes on without what did not read (its defaults, or the
// entries that did): keeps `path` as `keep_unreadable` does and logs
// `message` as a warning under `target`, with the path, `why` and where it
// is kept; a copy that cannot be made is logged as an error instead.
void keep_unreadable_and_log(std::string_view target, const std::filesystem::path& path, std::string_view message,
                             std::string_view why);

// --- files someone else may place ---------------------------------------------
//
// A file whose path a chat, an agent or a caller can influence may be swapped
// for a FIFO, a device or a link between any look at the path and the open,
// and a blocking open of a FIFO waits for a writer that never comes. Such
// files are opened first, without waiting, and judged by the opened
// descriptor; everything read comes through that descriptor.
//
//   auto file = TAVIK_TRY(open_regular_file(path));          // refuses a FIFO at once
//   auto head = TAVIK_TRY(read_at(file, path, 0, 12));

// `IoError::code` of a refusal to read what is not a regular file (a folder,
// FIFO, device or socket); never an errno.
inline constexpr int kNotRegularFile = -1;

// Whether `text` holds a NUL byte: the system reads a path only up to one, so
// such a path would name another file than the one given.
bool has_nul(std::string_view text);

// A regular file opened for reading, and its size when it was opened.
struct RegularFile {
  UniqueFd fd;
  std::uint64_t size = 0;
};

// Whether a link as the last component of a path is refused or followed to
// what it names (which is then judged the same way).
enum class LastLink { refuse, follow };

// Opens `path` for reading only when the opened descriptor is a regular file.
// The open never waits and, unless told to, follows no link in the last
// component. Refusals: "could not open <path>: not a regular file" (code
// kNotRegularFile), "...: the path holds a NUL character" (EINVAL), a link as
// the last component (ELOOP), and the system's other failures.
IoResult<RegularFile> open_regular_file(const std::filesystem::path& path,
                                        LastLink last_link = LastLink::refuse);

// Up to `count` bytes of `file` from `offset`; fewer only where the file ends
// (a file that shrank gives what is left). `path` names it in failures.
IoResult<std::string> read_at(const RegularFile& file, const std::filesystem::path& path, std::uint64_t offset,
                              std::uint64_t count);

// The whole content of the regular file at `path`, opened as
// `open_regular_file` does. Larger than `limit` (also by growing while it is
// read) is "could not read <path>: File too large" (EFBIG).
IoResult<std::string> read_regular_file(const std::filesystem::path& path, std::uint64_t limit = UINT64_MAX,
                                        LastLink last_link = LastLink::refuse);

// Whether `path` is `root` or lies inside it, compared by whole components
// and without touching the disk; a trailing separator on `root` is ignored.
bool path_is_within(const std::filesystem::path& path, const std::filesystem::path& root);

// The text of a folder as its components read, empty ones (repeated and
// trailing separators) left out: two texts name the same folder, without
// touching the disk, exactly when their keys are equal. A key is for
// comparing and indexing, not a path.
std::string folder_text_key(std::string_view folder);

}  // namespace tavik::base
