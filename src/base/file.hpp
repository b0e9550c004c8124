#pragma once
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

// Whether `path` is `root` or lies inside it, compared by whole components
// and without touching the disk; a trailing separator on `root` is ignored.
bool path_is_within(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace tavik::base
