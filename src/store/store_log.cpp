/*
 * Builds an event from each log call and hands it to the sink installed at that moment, or prints
 * it to standard error when none is.
 */
#include "store/store_log.hpp"

#include <cstdio>
#include <memory>
#include <mutex>

namespace tavik::store {
namespace {

std::mutex sink_mutex;
std::shared_ptr<const LogSink> sink;  // guarded by sink_mutex

const char* level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Debug:
      return "DEBUG";
    case LogLevel::Info:
      return "INFO";
    case LogLevel::Warn:
      return "WARN";
    case LogLevel::Error:
      return "ERROR";
  }
  return "?";
}

}  // namespace

std::string LogEvent::display() const {
  std::string s(message);
  for (const auto& f : fields) s += " " + f.name + "=" + f.value;
  return s;
}

void set_log_sink(LogSink new_sink) {
  std::shared_ptr<const LogSink> next;
  // An empty function leaves `next` null, which log_event takes as the default output.
  if (new_sink) next = std::make_shared<const LogSink>(std::move(new_sink));
  std::lock_guard lock(sink_mutex);
  sink = std::move(next);
}

void log_event(LogLevel level, std::string_view target, std::string_view message,
               std::initializer_list<LogField> fields) {
  // Target and message stay views of the caller's text, so a sink that keeps them past its call
  // must copy them.
  LogEvent event{level, target, message, std::vector<LogField>(fields)};
  std::shared_ptr<const LogSink> current;
  {
    std::lock_guard lock(sink_mutex);
    // This copy keeps the sink alive through the call even if another thread replaces it
    // meanwhile.
    current = sink;
  }
  // The sink runs without the lock, so it may log or swap sinks itself.
  if (current) {
    (*current)(event);
    return;
  }
  // A string_view need not end in a null, hence the explicit length.
  std::fprintf(stderr, "%s %.*s: %s\n", level_name(level), static_cast<int>(target.size()), target.data(),
               event.display().c_str());
}

}  // namespace tavik::store
