#pragma once
// Structured log events: a level, a target named after the emitting module
// ("tavik_engine::sessions"), a message and named fields. Any library emits
// through this header alone; where the events go (files, console, filters)
// is decided once per process by whoever installs the sink. With no sink
// installed every event is dropped.
//
//   TAVIK_LOG_INFO("tavik_engine", "IPC server listening", {"port", port});
//   TAVIK_LOG_WARN("tavik_rpc::server", "rpc: connection refused", {"error", err});
//
// The macros look at the level before the fields are built, so a disabled
// event costs one atomic load.

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace tavik::base {

// Ordered from the most to the least severe, so that "enabled at Info" means
// every level <= Info.
enum class LogLevel : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view log_level_name(LogLevel level);
// Reads a level name in any letter case.
std::optional<LogLevel> parse_log_level(std::string_view text);

template <class T>
concept HasDisplay = requires(const T& v) {
  { v.display() } -> std::convertible_to<std::string>;
};

// One named value of an event, rendered to text when the event is built.
struct LogField {
  std::string_view name;
  std::string value;

  LogField(std::string_view n, std::string_view v) : name(n), value(v) {}
  LogField(std::string_view n, const char* v) : name(n), value(v ? v : "") {}
  LogField(std::string_view n, const std::string& v) : name(n), value(v) {}
  LogField(std::string_view n, std::string&& v) : name(n), value(std::move(v)) {}
  LogField(std::string_view n, const std::filesystem::path& v) : name(n), value(v.string()) {}
  LogField(std::string_view n, bool v) : name(n), value(v ? "true" : "false") {}
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  LogField(std::string_view n, T v) : name(n), value(std::to_string(v)) {}
  LogField(std::string_view n, double v);
  // Errors and other values that know how to show themselves to a person.
  template <HasDisplay T>
  LogField(std::string_view n, const T& v) : name(n), value(v.display()) {}
};

struct LogEvent {
  LogLevel level;
  std::string_view target;
  std::string_view message;
  std::span<const LogField> fields;
};

// Where events go. Implementations must accept calls from any thread.
class LogSink {
 public:
  virtual ~LogSink() = default;
  // The least severe level any target can pass; a cheap first test.
  virtual LogLevel max_level() const = 0;
  virtual bool enabled(LogLevel level, std::string_view target) const = 0;
  virtual void write(const LogEvent& event) = 0;
};

// Replaces the process's sink (none: events are dropped). Returns the one
// installed before, so a caller can tell whether it was the first.
std::shared_ptr<LogSink> set_log_sink(std::shared_ptr<LogSink> sink);

bool log_enabled(LogLevel level, std::string_view target);

// Emits one event if the installed sink lets it through.
void log(LogLevel level, std::string_view target, std::string_view message,
         std::initializer_list<LogField> fields = {});

// What a peer, an agent or a file sends may be of any size, and a log that
// wrote it whole would let one caller rotate every other line out of the
// files. Text from outside is logged as an excerpt of at most `limit` bytes,
// cut on a character boundary and followed by how much was left out:
//
//   TAVIK_LOG_WARN(kTarget, "refused", {"method", base::log_excerpt(method)});
inline constexpr std::size_t kLogExcerptLimit = 200;
std::string log_excerpt(std::string_view text, std::size_t limit = kLogExcerptLimit);

// Every field of every event is cut the same way at this many bytes, so that
// a field nobody thought of as outside text still cannot flood the log.
inline constexpr std::size_t kLogFieldLimit = 4096;

// A line a caller can cause over and over (a malformed frame per line of a
// message, a refused call, a client's greeting): a few are logged per window
// of time, the rest are counted, and the count is logged in their place
// ("<count_message> of=<message> count=<n>") once the window has passed, or
// when the object goes. Any thread may log through one object.
class RepeatedLog {
 public:
  static constexpr std::size_t kPerWindow = 5;
  static constexpr std::chrono::seconds kWindow{10};

  RepeatedLog(LogLevel level, std::string_view target, std::string_view message, std::string_view count_message)
      : level_(level), target_(target), message_(message), count_message_(count_message) {}
  RepeatedLog(const RepeatedLog&) = delete;
  RepeatedLog& operator=(const RepeatedLog&) = delete;
  ~RepeatedLog() { flush(); }

  void log(std::initializer_list<LogField> fields);
  // Logs how many were left out since the last count, if any.
  void flush();

 private:
  void report(std::size_t left_out) const;

  const LogLevel level_;
  const std::string_view target_;
  const std::string_view message_;
  const std::string_view count_message_;
  std::mutex mutex_;  // guards the fields below; never held while logging
  std::chrono::steady_clock::time_point window_start_{};
  std::size_t logged_ = 0;
  std::size_t left_out_ = 0;
};

}  // namespace tavik::base

#define TAVIK_LOG_AT(level, target, message, ...)                                   \
  do {                                                                              \
    if (::tavik::base::log_enabled(level, target))                                  \
      ::tavik::base::log(level, target, message, {__VA_ARGS__});                    \
  } while (0)

#define TAVIK_LOG_ERROR(target, message, ...) \
  TAVIK_LOG_AT(::tavik::base::LogLevel::Error, target, message __VA_OPT__(, ) __VA_ARGS__)
#define TAVIK_LOG_WARN(target, message, ...) \
  TAVIK_LOG_AT(::tavik::base::LogLevel::Warn, target, message __VA_OPT__(, ) __VA_ARGS__)
#define TAVIK_LOG_INFO(target, message, ...) \
  TAVIK_LOG_AT(::tavik::base::LogLevel::Info, target, message __VA_OPT__(, ) __VA_ARGS__)
#define TAVIK_LOG_DEBUG(target, message, ...) \
  TAVIK_LOG_AT(::tavik::base::LogLevel::Debug, target, message __VA_OPT__(, ) __VA_ARGS__)
#define TAVIK_LOG_TRACE(target, message, ...) \
  TAVIK_LOG_AT(::tavik::base::LogLevel::Trace, target, message __VA_OPT__(, ) __VA_ARGS__)
