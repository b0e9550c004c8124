#include "base/log.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <charconv>
#include <mutex>
#include <utility>
#include <vector>

#include "base/utf8.hpp"

namespace tavik::base {
namespace {

// The sink is replaced rarely and read for every enabled event: readers take a
// reference under the mutex and write outside it, so a slow sink never holds
// up a swap. `g_max_level` mirrors the sink's max level (0 without a sink) so
// that disabled events are turned away without the mutex.
// The slot is never destroyed: a thread still running while the process
// exits (a detached job, the update proof) logs to the last sink installed,
// not to one the exit is tearing down.
struct SinkSlot {
  std::mutex mutex;
  std::shared_ptr<LogSink> sink;
};
SinkSlot& slot() {
  static SinkSlot* const kept = new SinkSlot;
  return *kept;
}
std::atomic<std::uint8_t> g_max_level{0};

std::shared_ptr<LogSink> current_sink() {
  auto& s = slot();
  std::lock_guard lock(s.mutex);
  return s.sink;
}

}  // namespace

std::string_view log_level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Error: return "ERROR";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Info: return "INFO";
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Trace: return "TRACE";
  }
  return "?";
}

std::optional<LogLevel> parse_log_level(std::string_view text) {
  std::string lower;
  for (char c : text) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  constexpr std::array<std::pair<std::string_view, LogLevel>, 5> kNames{{
      {"error", LogLevel::Error},
      {"warn", LogLevel::Warn},
      {"info", LogLevel::Info},
      {"debug", LogLevel::Debug},
      {"trace", LogLevel::Trace},
  }};
  for (auto [name, level] : kNames)
    if (lower == name) return level;
  return std::nullopt;
}

LogField::LogField(std::string_view n, double v) : name(n) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  value.assign(buf, ec == std::errc() ? end : buf);
}

std::shared_ptr<LogSink> set_log_sink(std::shared_ptr<LogSink> sink) {
  auto& s = slot();
  std::lock_guard lock(s.mutex);
  auto level = sink ? static_cast<std::uint8_t>(sink->max_level()) : std::uint8_t{0};
  std::swap(s.sink, sink);
  g_max_level.store(level, std::memory_order_release);
  return sink;
}

bool log_enabled(LogLevel level, std::string_view target) {
  if (static_cast<std::uint8_t>(level) > g_max_level.load(std::memory_order_acquire)) return false;
  auto sink = current_sink();
  return sink && sink->enabled(level, target);
}

std::string log_excerpt(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // Back to the start of a character, so the excerpt ends on a whole one.
  const std::size_t cut = utf8_character_start(text, limit);
  std::string out(text.substr(0, cut));
  out += "… (";
  out += std::to_string(text.size() - cut);
  out += " more bytes)";
  return out;
}

void log(LogLevel level, std::string_view target, std::string_view message,
         std::initializer_list<LogField> fields) {
  if (static_cast<std::uint8_t>(level) > g_max_level.load(std::memory_order_acquire)) return;
  auto sink = current_sink();
  if (!sink || !sink->enabled(level, target)) return;
  const bool oversized =
      std::any_of(fields.begin(), fields.end(), [](const LogField& f) { return f.value.size() > kLogFieldLimit; });
  if (!oversized) {
    sink->write(LogEvent{level, target, message, std::span<const LogField>(fields.begin(), fields.size())});
    return;
  }
  std::vector<LogField> cut;
  cut.reserve(fields.size());
  for (const LogField& f : fields)
    cut.emplace_back(f.name, f.value.size() > kLogFieldLimit ? log_excerpt(f.value, kLogFieldLimit) : f.value);
  sink->write(LogEvent{level, target, message, std::span<const LogField>(cut)});
}

void RepeatedLog::log(std::initializer_list<LogField> fields) {
  std::unique_lock lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  if (now - window_start_ >= kWindow) {
    std::size_t left_out = std::exchange(left_out_, 0);
    window_start_ = now;
    logged_ = 0;
    lock.unlock();
    report(left_out);
    lock.lock();
  }
  if (logged_ == kPerWindow) {
    ++left_out_;
    return;
  }
  ++logged_;
  lock.unlock();
  base::log(level_, target_, message_, fields);
}

void RepeatedLog::flush() {
  std::size_t left_out = 0;
  {
    std::lock_guard lock(mutex_);
    left_out = std::exchange(left_out_, 0);
  }
  report(left_out);
}

void RepeatedLog::report(std::size_t left_out) const {
  if (left_out > 0) base::log(level_, target_, count_message_, {{"of", message_}, {"count", left_out}});
}

}  // namespace tavik::base
