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

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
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
