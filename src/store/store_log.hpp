#pragma once
// The log events of the stores. The stores sit below the engine's logging
// facility, so they hand structured events to one process-wide sink that the
// engine connects at start-up; until then events go to standard error.

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace tavik::store {

enum class LogLevel { Debug, Info, Warn, Error };

struct LogField {
  std::string name;
  std::string value;
};

struct LogEvent {
  LogLevel level;
  std::string_view target;   // the module, e.g. "tavik_engine::docs_store"
  std::string_view message;  // fixed text; details go in `fields`
  std::vector<LogField> fields;

  // "docs store: WAL checkpoint failed reason=open err=..."
  std::string display() const;
};

using LogSink = std::function<void(const LogEvent&)>;

// Replaces the sink; an empty function restores the default (standard
// error). Safe to call while other threads log.
void set_log_sink(LogSink sink);

void log_event(LogLevel level, std::string_view target, std::string_view message,
               std::initializer_list<LogField> fields = {});

}  // namespace tavik::store
