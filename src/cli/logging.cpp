/*
 * Filters log events, formats them as lines and writes them to the console and, for long-running
 * processes, to a size-bounded file. init_logging picks the filter, opens the outputs and installs
 * a LogPipeline as the sink, whose write then formats each event once per output. RotatingLog and
 * ConsoleFile both shift full files aside with rotate, but the first counts the bytes it wrote
 * while the second asks the system for the file's size. An exclusive lock on the log file decides
 * whether a process takes the kind's usual name or a name with its process id. The crash hook logs
 * through the same sink.
 */
#include "cli/logging.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <limits>

#include <fmt/core.h>

#include "platform/env.hpp"
#include "platform/paths.hpp"
#include "platform/resource_limits.hpp"
#include "cli/update_cli.hpp"
#include "proto/unicode.hpp"

namespace tavik::cli::logging {
namespace fs = std::filesystem;
using base::LogLevel;

// ---------------------------------------------------------------------------
// Filter

namespace {

constexpr std::string_view kTarget = "tavik_cli::logging";
constexpr int kOff = 0;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<int> parse_level_or_off(std::string_view text) {
  if (text == "off" || text == "OFF") return kOff;
  if (auto level = base::parse_log_level(text)) return static_cast<int>(*level);
  return std::nullopt;
}

// An inner space is not accepted, so a bare item with a missing comma, such as "foo bar", makes
// the whole parse fail instead of becoming an odd target.
bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  return std::all_of(target.begin(), target.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
           c == '-' || c == '.';
  });
}

// The directive "tavik_rpc" covers "tavik_rpc" and "tavik_rpc::server" but not "tavik_rpc2",
// because what follows the prefix must start with "::".
bool target_matches(std::string_view directive, std::string_view target) {
  if (directive.empty()) return true;
  if (!target.starts_with(directive)) return false;
  return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

}  // namespace

std::optional<LogFilter> LogFilter::parse(std::string_view directives) {
  LogFilter filter;
  // A later directive for the same target replaces an earlier one.
  auto set = [&](std::string_view target, int level) {
    for (auto& d : filter.directives_)
      if (d.target == target) return void(d.level = level);
    filter.directives_.push_back({std::string(target), level});
  };
  bool any = false;
  while (true) {
    auto comma = directives.find(',');
    auto item = trim(directives.substr(0, comma));
    // Empty items are skipped, so a doubled or trailing comma does no harm:
    // "info,,tavik_rpc=debug" yields two directives.
    if (!item.empty()) {
      any = true;
      auto eq = item.find('=');
      if (eq == std::string_view::npos) {
        // A bare word is a level for everything, or a target at every level.
        if (auto level = parse_level_or_off(item)) {
          set("", *level);
        } else if (valid_target(item)) {
          set(item, static_cast<int>(LogLevel::Trace));
        } else {
          return std::nullopt;
        }
      } else {
        auto target = trim(item.substr(0, eq));
        auto level = parse_level_or_off(trim(item.substr(eq + 1)));
        if (!valid_target(target) || !level) return std::nullopt;
        set(target, *level);
      }
    }
    if (comma == std::string_view::npos) break;
    directives.remove_prefix(comma + 1);
  }
  // Text of only blanks and commas counts as no directives at all, which lets init_logging fall
  // back to its default.
  if (!any) return std::nullopt;
  // Longest target first, so the first match is the most specific.
  std::stable_sort(filter.directives_.begin(), filter.directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return filter;
}

// The result is dereferenced unchecked, so the literal must stay well formed. After sorting,
// tavik_crdt comes before the empty target, so its events stop at warn while those of other
// targets pass up to info.
LogFilter LogFilter::long_running_default() { return *parse("info,tavik_crdt=warn"); }

LogFilter LogFilter::quiet_default() { return *parse("warn"); }

// A lower number is more severe. The first match ends the search even when it rejects the event:
// with "info,tavik_rpc=off", an error from tavik_rpc is dropped although the general directive
// would let it through.
bool LogFilter::enabled(LogLevel level, std::string_view target) const {
  for (const auto& d : directives_)
    if (target_matches(d.target, target)) return static_cast<int>(level) <= d.level;
  return false;
}

// The highest level over all directives, whatever their target, is only a ceiling: one target at
// debug raises it for the whole process, and `enabled` makes the finer choice.
LogLevel LogFilter::max_level() const {
  int max = kOff;
  for (const auto& d : directives_) max = std::max(max, d.level);
  // A filter that lets nothing through still needs a level; Error is the
  // least, and `enabled` turns those events away.
  return max == kOff ? LogLevel::Error : static_cast<LogLevel>(max);
}

// ---------------------------------------------------------------------------
// Line format

// A field's value as the line shows it: control characters and the
// characters that reorder the text after them are written as escapes, so a
// value quoted from outside stays on its event's line and cannot steer the
// terminal that shows the log.
namespace {
// Ordinary text is copied in runs, with `plain` marking the start of the run not yet copied. For
// "a", line feed, "b", the loop appends "a" at index 1, writes the two-character escape, sets
// `plain` to 2, and the last append adds "b".
void append_escaped(std::string& line, std::string_view value) {
  std::size_t plain = 0;
  for (std::size_t i = 0; i < value.size();) {
    const proto::unicode::Char ch = proto::unicode::decode(value, i);
    if (!proto::unicode::is_control(ch.code) && !proto::unicode::is_hidden_format(ch.code)) {
      i += ch.size;
      continue;
    }
    line.append(value.substr(plain, i - plain));
    switch (ch.code) {
      case '\n': line += "\\n"; break;
      case '\r': line += "\\r"; break;
      case '\t': line += "\\t"; break;
      default:
        if (ch.code < 0x80)
          line += fmt::format("\\x{:02x}", static_cast<unsigned>(ch.code));
        else
          line += fmt::format("\\u{{{:04x}}}", static_cast<unsigned>(ch.code));
    }
    i += ch.size;
    plain = i;
  }
  line.append(value.substr(plain));
}
}  // namespace

// The time is read here and not taken from the event, so the console line and the file line of one
// event can differ by some microseconds. Only field values go through append_escaped, so text from
// outside belongs in a field.
std::string format_log_line(const base::LogEvent& event, bool colours) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  std::tm tm{};
  ::gmtime_r(&now.tv_sec, &tm);
  char stamp[64];
  // tm_year counts from 1900 and tm_mon from 0. Dividing the nanoseconds by 1000 cuts rather than
  // rounds: 123456789 becomes .123456.
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, now.tv_nsec / 1000);

  std::string line;
  line.reserve(128);
  auto level = base::log_level_name(event.level);
  if (colours) {
    const char* colour = "";
    switch (event.level) {
      case LogLevel::Error: colour = "\x1b[31m"; break;
      case LogLevel::Warn: colour = "\x1b[33m"; break;
      case LogLevel::Info: colour = "\x1b[32m"; break;
      case LogLevel::Debug: colour = "\x1b[34m"; break;
      case LogLevel::Trace: colour = "\x1b[35m"; break;
    }
    line += fmt::format("\x1b[2m{}\x1b[0m {}{:>5}\x1b[0m \x1b[2m{}:\x1b[0m {}", stamp, colour, level, event.target,
                        event.message);
    for (const auto& f : event.fields) {
      line += fmt::format(" \x1b[3m{}\x1b[0m=", f.name);
      append_escaped(line, f.value);
    }
  } else {
    line += fmt::format("{} {:>5} {}: {}", stamp, level, event.target, event.message);
    for (const auto& f : event.fields) {
      line += fmt::format(" {}=", f.name);
      append_escaped(line, f.value);
    }
  }
  line += '\n';
  return line;
}

// ---------------------------------------------------------------------------
// Files

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  // Without this test a self-move would close the descriptor and then keep its number. The release
  // below leaves `other` at -1, so only one handle ever closes the descriptor.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

FileHandle::~FileHandle() {
  if (fd_ >= 0) ::close(fd_);
}

// The caller becomes the owner: the handle now holds -1 and its destructor does nothing.
int FileHandle::release() { return std::exchange(fd_, -1); }

namespace {

// Log lines carry paths, titles and errors of the person's work: the files
// are the owner's alone.
constexpr mode_t kLogFileMode = 0600;

// Opens (or creates) a log file, owner-only also when an older version or
// another program left it wider.
FileHandle open_fd(const fs::path& path, int flags) {
  // O_CLOEXEC keeps programs started later from inheriting the descriptor, and with it the lock,
  // which belongs to the open file and lasts until its last descriptor is closed.
  FileHandle file(::open(path.c_str(), flags | O_CLOEXEC, kLogFileMode));
  // The mode given to open counts only when the file is created, and the process's creation mask
  // narrows it, so it is set again on the descriptor.
  if (file) (void)::fchmod(file.get(), kLogFileMode);
  return file;
}

// LOCK_NB turns a lock held elsewhere into an immediate false rather than a wait. Only an
// interruption by a signal is tried again.
bool try_lock(const FileHandle& file) {
  while (true) {
    if (::flock(file.get(), LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EINTR) return false;
  }
}

// A missing file is an ordinary case here, since a rotation chain is often shorter than its
// maximum, so the error is dropped.
void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

void prune_fallback_logs(const fs::path& dir, std::string_view kind) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  const std::string prefix = "tavik-" + std::string(kind) + ".";
  const std::string_view suffix = ".log";
  const auto now = std::chrono::system_clock::now();
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    if (!platform::env::is_valid_utf8(name) || !name.starts_with(prefix) || !name.ends_with(suffix)) continue;
    // The prefix and suffix can share a dot: "tavik-engine.log" has 16 characters and passes both
    // tests above, but 13 + 4 + 1 is 18, so it is skipped. Without this check the main log would
    // get through and the subtraction below would wrap around.
    if (name.size() < prefix.size() + 4 + 1) continue;  // at least one digit between prefix and suffix
    // For "tavik-engine.4242.log" this is 21 - 13 - 4 = 4 characters, "4242".
    std::string_view digits(name.data() + prefix.size(), name.size() - prefix.size() - suffix.size());
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    struct stat st{};
    // lstat judges a symbolic link by its own age, not by that of the file it points to.
    if (::lstat(entry.path().c_str(), &st) != 0) continue;
    auto modified = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
    // A time in the future, as after the clock was set back, gives no usable age, so the file
    // stays.
    if (modified > now) continue;
    if (now - modified > std::chrono::seconds(kFallbackLogMaxAgeSeconds)) remove_quietly(entry.path());
  }
}

// Makes `dir` owner-only, noting a tightening for the caller to report.
bool make_private_dir(const fs::path& dir, std::vector<platform::paths::Tightened>& tightened) {
  auto made = platform::paths::make_private_dir(dir);
  if (!made) return false;
  if (*made) tightened.push_back(std::move(**made));
  return true;
}

}  // namespace

fs::path rotated_path(const fs::path& path, int index) {
  std::string name = path.string() + ".old";
  if (index >= 2) name += "." + std::to_string(index);
  return name;
}

std::expected<void, int> rotate(const fs::path& path) {
  // The oldest goes first and the others then move from the highest index down, .old.9 to .old.10
  // and at last .old to .old.2, so no rename overwrites a file that has yet to move. Gaps in the
  // chain make single renames fail, which is harmless.
  remove_quietly(rotated_path(path, kMaxRotations));
  for (int n = kMaxRotations - 1; n >= 1; --n)
    ::rename(rotated_path(path, n).c_str(), rotated_path(path, n + 1).c_str());
  std::expected<void, int> result;
  if (::rename(path.c_str(), rotated_path(path, 1).c_str()) != 0) result = std::unexpected(errno);

  std::uint64_t total = 0;
  // Sizes are added from the newest to the oldest. With 40, 20 and 10 MiB the totals are 40, 60
  // and 70, so the third rotation passes the 64 MiB limit and is removed together with everything
  // older.
  for (int n = 1; n <= kMaxRotations; ++n) {
    struct stat st{};
    if (::stat(rotated_path(path, n).c_str(), &st) != 0) continue;
    // Rotations an older version left readable by others become owner-only.
    if ((st.st_mode & 077) != 0) (void)::chmod(rotated_path(path, n).c_str(), kLogFileMode);
    auto size = static_cast<std::uint64_t>(st.st_size);
    // The sum stops at the largest value instead of wrapping to a small one that would pass the
    // limit test.
    total = size > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                      : total + size;
    // The newest rotation always stays, whatever its size.
    if (n >= 2 && total > kLogSizeLimit) {
      for (int m = n; m <= kMaxRotations; ++m) remove_quietly(rotated_path(path, m));
      break;
    }
  }
  return result;
}

namespace {

std::optional<OpenedLog> open_log_in(const fs::path& logs_dir, std::string_view kind,
                                     std::vector<platform::paths::Tightened> tightened) {
  if (!make_private_dir(logs_dir, tightened)) return std::nullopt;
  const fs::path path = logs_dir / ("tavik-" + std::string(kind) + ".log");
  std::error_code ec;
  // This must be asked before the open below, whose O_CREAT makes the file: otherwise a first
  // start would rotate an empty log.
  const bool existed = fs::exists(path, ec);

  FileHandle probe = open_fd(path, O_RDWR | O_CREAT);
  if (!probe) return std::nullopt;
  if (!try_lock(probe)) {
    // Another process of this kind owns the log: leave it and its
    // rotations alone and write a file of our own.
    probe = FileHandle();
    // The process id keeps several such processes apart. O_TRUNC clears what an earlier process
    // with the same id may have left.
    fs::path own = logs_dir / fmt::format("tavik-{}.{}.log", kind, ::getpid());
    FileHandle file = open_fd(own, O_WRONLY | O_CREAT | O_TRUNC);
    if (!file) return std::nullopt;
    return OpenedLog{std::move(file), own, std::move(tightened)};
  }
  // The probe keeps the kind's lock until the fresh file holds it, so a
  // process of the same kind starting now cannot rotate in between.
  if (existed) (void)rotate(path);
  // O_TRUNC matters when rotate could not move the old log: the run then still starts with an
  // empty file under the usual name.
  FileHandle file = open_fd(path, O_WRONLY | O_CREAT | O_TRUNC);
  if (!file) return std::nullopt;
  (void)try_lock(file);
  probe = FileHandle();
  // Only a process that got the usual name reaches this point, so those writing fallback files
  // never prune.
  prune_fallback_logs(logs_dir, kind);
  return OpenedLog{std::move(file), path, std::move(tightened)};
}

}  // namespace

std::optional<OpenedLog> open_log_file(const fs::path& logs_dir, std::string_view kind) {
  return open_log_in(logs_dir, kind, {});
}

std::optional<OpenedLog> open_log_file(std::string_view kind) {
  auto dir = platform::paths::data_dir();
  if (!dir) return std::nullopt;
  std::vector<platform::paths::Tightened> tightened;
  // The data directory comes before its "logs" folder, so `tightened` lists the parent first. A
  // failure at either one leaves the process without a log file.
  if (!make_private_dir(*dir, tightened)) return std::nullopt;
  return open_log_in(*dir / "logs", kind, std::move(tightened));
}

RotatingLog::RotatingLog(fs::path path, FileHandle file, std::uint64_t written, std::uint64_t limit)
    : path_(std::move(path)), written_(written), file_(std::move(file)), limit_(limit) {}

std::expected<std::size_t, int> RotatingLog::write(std::span<const char> bytes) {
  std::lock_guard lock(mutex_);
  // The limit is tested before the write, not against the new size, so a file may pass it by one
  // write: with a limit of 100 and 99 written, 50 more bytes still go in and the next call
  // rotates.
  if (written_ >= limit_) {
    // The count restarts even when rotate fails, so another attempt waits for a further `limit`
    // bytes instead of repeating on every write.
    written_ = 0;
    if (rotate(path_)) {
      // When the fresh file cannot be opened the old one, now carrying the
      // ".old" name, goes on receiving events: losing them would be worse.
      if (FileHandle fresh = open_fd(path_, O_WRONLY | O_CREAT | O_TRUNC)) {
        (void)try_lock(fresh);
        file_ = std::move(fresh);
      }
    }
  }
  ssize_t n = ::write(file_.get(), bytes.data(), bytes.size());
  if (n < 0) return std::unexpected(errno);
  written_ += static_cast<std::uint64_t>(n);
  return static_cast<std::size_t>(n);
}

// Each pass calls `write` anew, so it takes the mutex again and may rotate. A short count leaves
// the rest for the next pass, and an interrupted call is repeated with the same bytes.
std::expected<void, int> RotatingLog::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    auto n = write(std::span<const char>(bytes.data(), bytes.size()));
    if (!n) {
      if (n.error() == EINTR) continue;
      return std::unexpected(n.error());
    }
    bytes.remove_prefix(*n);
  }
  return {};
}

// ---------------------------------------------------------------------------
// Console file

namespace {

// Device and inode number together identify a file whatever name it was reached by.
bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

ConsoleFile::ConsoleFile(fs::path path, std::vector<int> streams, std::uint64_t limit)
    : path_(std::move(path)), streams_(std::move(streams)), limit_(limit) {}

std::unique_ptr<ConsoleFile> ConsoleFile::attach(int fd, std::uint64_t limit) {
  struct stat console{};
  if (::fstat(fd, &console) != 0 || !S_ISREG(console.st_mode)) return nullptr;
  // The name the file was opened under, if it still stands for it.
  std::error_code ec;
  // Linux shows the descriptor's current path through this link. For a deleted file the text gets
  // a suffix, so the stat below fails or finds a different file.
  fs::path path = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  struct stat named{};
  // Rotation works by name, so the path must lead to the very file that is open: otherwise `check`
  // would move an unrelated file aside.
  if (ec || !path.is_absolute() || ::stat(path.c_str(), &named) != 0 || !same_file(console, named)) return nullptr;
  // A service manager creates it with its own creation mask.
  (void)::fchmod(fd, kLogFileMode);
  std::vector<int> streams{fd};
  // With both streams redirected to one file, `streams` becomes {1, 2}. Both must switch at a
  // rotation, or the other one would go on filling the old file.
  for (int other : {STDOUT_FILENO, STDERR_FILENO}) {
    struct stat st{};
    if (other != fd && ::fstat(other, &st) == 0 && same_file(console, st)) streams.push_back(other);
  }
  return std::unique_ptr<ConsoleFile>(new ConsoleFile(std::move(path), std::move(streams), limit));
}

// The size is read from the file because not only log lines grow it: anything else printed to the
// same stream counts too.
void ConsoleFile::check() {
  struct stat st{};
  if (::fstat(streams_.front(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) < limit_) return;
  // Whether or not the full file could be moved aside, a fresh one takes
  // its place: the full one then grows no more (and were it still under the
  // name, it is emptied, which keeps the bound at the cost of its lines).
  (void)rotate(path_);
  // O_APPEND puts each write at the current end, also after someone empties the file while it is
  // open.
  FileHandle fresh = open_fd(path_, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND);
  if (!fresh) return;
  for (int stream : streams_) {
    // dup2 replaces the file beneath the same descriptor number, so stdout and stderr go on
    // working unchanged. The copy stays open when `fresh` closes its own descriptor on return, and
    // it does not carry O_CLOEXEC, so child programs still inherit the stream.
    while (::dup2(fresh.get(), stream) < 0 && errno == EINTR) {
    }
  }
}

// ---------------------------------------------------------------------------
// Pipeline

LogPipeline::LogPipeline(LogFilter filter, Console console, bool console_colours,
                         std::shared_ptr<RotatingLog> file, std::unique_ptr<ConsoleFile> console_file)
    : filter_(std::move(filter)),
      console_(console),
      colours_(console_colours),
      file_(std::move(file)),
      console_file_(std::move(console_file)) {}

LogLevel LogPipeline::max_level() const { return filter_.max_level(); }

bool LogPipeline::enabled(LogLevel level, std::string_view target) const { return filter_.enabled(level, target); }

// The filter is not consulted here: an event that arrives is written, so the choice has to be made
// through `enabled` beforehand.
void LogPipeline::write(const base::LogEvent& event) {
  {
    std::string line = format_log_line(event, colours_);
    std::FILE* out = console_ == Console::Stdout ? stdout : stderr;
    std::lock_guard lock(console_mutex_);
    std::fwrite(line.data(), 1, line.size(), out);
    // The flush must come before the check, so that the line reaches the file it was meant for and
    // counts in the measured size.
    std::fflush(out);
    if (console_file_) console_file_->check();
  }
  // A failed write loses this event only; the process goes on.
  if (file_) (void)file_->write_all(format_log_line(event, false));
}

bool console_colours_from_env() {
  const char* no_color = std::getenv("NO_COLOR");
  return !(no_color && *no_color && platform::env::is_valid_utf8(no_color));
}

void init_logging(bool to_file, std::string_view kind, bool stderr_only) {
  std::optional<LogFilter> filter;
  // A malformed value is treated like an unset variable and gives way to the default, while "off"
  // is a valid filter and silences everything.
  if (const char* directives = std::getenv(kFilterVar)) filter = LogFilter::parse(directives);
  if (!filter) filter = to_file ? LogFilter::long_running_default() : LogFilter::quiet_default();

  std::shared_ptr<LogPipeline> pipeline;
  std::vector<platform::paths::Tightened> tightened;
  // This takes precedence over `to_file`: no log file is opened and no console file is capped,
  // though `to_file` has still chosen the default filter.
  if (stderr_only) {
    pipeline = std::make_shared<LogPipeline>(std::move(*filter), Console::Stderr, false, nullptr);
  } else {
    std::shared_ptr<RotatingLog> file;
    std::unique_ptr<ConsoleFile> console_file;
    if (to_file) {
      if (auto opened = open_log_file(kind)) {
        struct stat st{};
        // The writer starts from the real size. If it cannot be read, counting from 0 merely
        // delays the first rotation.
        std::uint64_t size = ::fstat(opened->file.get(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
        file = std::make_shared<RotatingLog>(std::move(opened->path), std::move(opened->file), size);
        tightened = std::move(opened->tightened);
      }
      console_file = ConsoleFile::attach(STDOUT_FILENO);
    }
    pipeline = std::make_shared<LogPipeline>(std::move(*filter), Console::Stdout, console_colours_from_env(),
                                             std::move(file), std::move(console_file));
  }
  if (base::set_log_sink(std::move(pipeline))) {
    std::fputs("failed to set global default subscriber\n", stderr);
    std::abort();
  }
  // These events wait until the sink is installed, since the folders were tightened while the log
  // was still being opened.
  for (const auto& t : tightened) platform::paths::log_tightened(t);
}

// ---------------------------------------------------------------------------
// Crash hook

namespace {

std::terminate_handler g_previous_terminate = nullptr;
std::atomic<bool> g_terminating{false};

std::string describe_termination() {
  // There is no current exception when std::terminate was reached another way, for example by
  // destroying a thread that is still joinable. Otherwise rethrowing is how the exception's type
  // and text are found.
  if (auto current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      return std::string("uncaught exception: ") + e.what();
    } catch (...) {
      return "uncaught exception of an unknown type";
    }
  }
  return "terminate called without an active exception";
}

std::string capture_backtrace() {
  void* frames[128];
  int count = ::backtrace(frames, 128);
  std::string text;
  // backtrace_symbols returns the pointers and their strings in one allocated block, so a single
  // free releases all of it. On failure it returns null and the text stays empty.
  if (char** symbols = ::backtrace_symbols(frames, count)) {
    for (int i = 0; i < count; ++i) text += fmt::format("{}{:>4}: {}", i ? "\n" : "", i, symbols[i]);
    std::free(symbols);
  }
  return text;
}

[[noreturn]] void on_terminate() {
  // A second failure while reporting the first goes straight to the
  // previous handler.
  if (!g_terminating.exchange(true)) {
    std::string panic = describe_termination();
    // The level is tested first so that the backtrace is collected only when it will be logged.
    // The update trial is told in either case.
    if (base::log_enabled(LogLevel::Error, kTarget))
      base::log(LogLevel::Error, kTarget, "application panic",
                {{"panic", panic}, {"backtrace", capture_backtrace()}});
    update_cli::note_trial_panicked(panic);
  }
  // A terminate handler must not return, so abort covers both a missing previous handler and one
  // that comes back.
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

// Failure is only a warning: the process goes on with the limit it has.
void raise_open_file_limit() {
  auto limit = platform::raise_open_file_limit();
  if (!limit) {
    TAVIK_LOG_WARN(kTarget, "couldn't raise the open-file limit", {"error", std::strerror(limit.error())});
  } else if (limit->after != limit->before) {
    TAVIK_LOG_INFO(kTarget, "raised the open-file limit", {"from", limit->before}, {"to", limit->after});
  }
}

}  // namespace

// Call this after init_logging, because raising the limit may log at once. The hook goes in first,
// so it already covers that step.
void long_running_setup() {
  g_previous_terminate = std::set_terminate(on_terminate);
  raise_open_file_limit();
}

}  // namespace tavik::cli::logging
