#pragma once
// Where this process's log events go: the filter, the console output and the
// rotating log file in `<data dir>/logs`. Libraries emit events through
// base/log.hpp; this module is what `init_logging` installs behind it.
//
// Long-running processes (the background engine "engine", the headless
// engine "headless", the command line without a subcommand "headed") write
// `tavik-<kind>.log`, which every start turns into `….log.old` (older runs
// shift up to `….log.old.10`), and which also rotates at 64 MiB; the
// rotations are capped at 64 MiB together. A process that finds its kind's
// log held by another process writes `tavik-<kind>.<pid>.log` instead;
// those are pruned after seven days.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"
#include "platform/paths.hpp"

namespace tavik::cli::logging {

inline constexpr std::uint64_t kLogSizeLimit = 64ull * 1024 * 1024;
inline constexpr int kMaxRotations = 10;
inline constexpr std::int64_t kFallbackLogMaxAgeSeconds = 7 * 24 * 60 * 60;
// The environment variable whose directives override the default filter:
// comma-separated `level` or `target=level` items ("info,tavik_rpc=debug").
inline constexpr const char* kFilterVar = "TAVIK_LOG";

// Which events pass: per target prefix (on "::" boundaries), the longest
// matching directive decides; events no directive matches are dropped.
class LogFilter {
 public:
  // Reads directives; nothing when any item is malformed.
  static std::optional<LogFilter> parse(std::string_view directives);
  // The long-running default: info, with the CRDT library at warn.
  static LogFilter long_running_default();
  // The short-lived commands' default: warn.
  static LogFilter quiet_default();

  bool enabled(base::LogLevel level, std::string_view target) const;
  base::LogLevel max_level() const;

 private:
  struct Directive {
    std::string target;  // empty: every target
    int level;           // 0: off
  };
  std::vector<Directive> directives_;  // longest target first
};

// One event as a line (without colours): "<RFC 3339 UTC time, microseconds>
// <LEVEL> <target>: <message> <name>=<value> ...".
std::string format_log_line(const base::LogEvent& event, bool colours);

// rotated_path("x.log", 1) = "x.log.old"; rotated_path("x.log", 3) = "x.log.old.3".
std::filesystem::path rotated_path(const std::filesystem::path& path, int index);

// Shifts the rotation chain of `path` by one (the tenth rotation is dropped),
// moves `path` to its first rotation, then deletes rotations from the second
// on once their sizes together pass 64 MiB. Returns the result of moving
// `path` itself; every other failure is ignored.
std::expected<void, int> rotate(const std::filesystem::path& path);

// An owned file descriptor.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(FileHandle&& other) noexcept : fd_(other.release()) {}
  FileHandle& operator=(FileHandle&& other) noexcept;
  ~FileHandle();
  int get() const { return fd_; }
  int release();
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

struct OpenedLog {
  FileHandle file;
  std::filesystem::path path;
  // Folders found open to others and made owner-only on the way, for the
  // caller to report once its logging is in place.
  std::vector<platform::paths::Tightened> tightened;
};

// Finds, rotates and opens the log of `kind` in `logs_dir` (created when
// missing, made owner-only when found wider). Nothing when no file can be
// had: the process then logs to the console only.
std::optional<OpenedLog> open_log_file(const std::filesystem::path& logs_dir, std::string_view kind);
// The same in `<data dir>/logs`, the data directory made owner-only too.
std::optional<OpenedLog> open_log_file(std::string_view kind);

// The log file writer: every write lands in the file at once, and a write
// that finds `limit` bytes already written first rotates the file.
class RotatingLog {
 public:
  RotatingLog(std::filesystem::path path, FileHandle file, std::uint64_t written,
              std::uint64_t limit = kLogSizeLimit);

  // One system write of (a prefix of) `bytes`; the count written or errno.
  std::expected<std::size_t, int> write(std::span<const char> bytes);
  // Loops over `write` until everything is written.
  std::expected<void, int> write_all(std::string_view bytes);

  const std::filesystem::path& path() const { return path_; }

 private:
  const std::filesystem::path path_;
  std::mutex mutex_;  // guards everything below; rotation never interleaves a write
  std::uint64_t written_;
  FileHandle file_;
  const std::uint64_t limit_;
};

// The console when it is a regular file rather than a terminal or a pipe: a
// service manager's "daemon.log", or a shell's redirection. Every console
// line grows it for as long as the process runs, so it is capped like the
// log files: made owner-only, and once it holds `limit` bytes it is rotated
// (`….old`, `….old.2`, …, capped together as the logs' rotations are) and a
// fresh file takes its place under the standard stream, and under the other
// standard stream too when both wrote to it.
class ConsoleFile {
 public:
  // Nothing when `fd` is not a regular file whose path can be found.
  static std::unique_ptr<ConsoleFile> attach(int fd, std::uint64_t limit = kLogSizeLimit);

  // Rotates when the file holds `limit` bytes or more. Called after each
  // console write, by one thread at a time.
  void check();

  const std::filesystem::path& path() const { return path_; }

 private:
  ConsoleFile(std::filesystem::path path, std::vector<int> streams, std::uint64_t limit);

  const std::filesystem::path path_;
  const std::vector<int> streams_;  // the standard streams writing to the file
  const std::uint64_t limit_;
};

enum class Console { Stdout, Stderr };

// The installed sink: the filter, one console output (capped when it is a
// file), and optionally the log file (never coloured).
class LogPipeline final : public base::LogSink {
 public:
  LogPipeline(LogFilter filter, Console console, bool console_colours,
              std::shared_ptr<RotatingLog> file, std::unique_ptr<ConsoleFile> console_file = nullptr);

  base::LogLevel max_level() const override;
  bool enabled(base::LogLevel level, std::string_view target) const override;
  void write(const base::LogEvent& event) override;

  const std::shared_ptr<RotatingLog>& file() const { return file_; }

 private:
  LogFilter filter_;
  Console console_;
  bool colours_;
  std::shared_ptr<RotatingLog> file_;
  std::mutex console_mutex_;  // keeps lines whole on the console; guards console_file_
  std::unique_ptr<ConsoleFile> console_file_;
};

// Installs the process's log pipeline; once per process, before anything
// logs. `to_file`: long-running kinds with their log file, and their console
// capped when it is a file; `stderr_only`: commands whose standard output
// carries a protocol or a secret.
void init_logging(bool to_file, std::string_view kind, bool stderr_only);

// Sets up what long-running processes need beyond their logs: the crash
// hook (an unhandled exception or other call of std::terminate is logged as
// "application panic" with a backtrace and reported to a running update
// trial before the previous handler runs), and the open-file limit raised to
// its ceiling, logged when it changes.
void long_running_setup();

// The console colour rule: on unless NO_COLOR is set to non-empty UTF-8 text.
bool console_colours_from_env();

}  // namespace tavik::cli::logging
