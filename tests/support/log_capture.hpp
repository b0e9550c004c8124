/*
 * Installs a sink that accepts every event, keeps owned copies of them, and puts the earlier sink
 * back on destruction. Emitting threads and readers share the list under the sink's mutex, and
 * readers get copies. Captures that overlap must end in the reverse order of their start, or the
 * wrong sink is left installed.
 */
#pragma once
// Collects the log events emitted while the object lives.
#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.hpp"

namespace tavik::testing {

struct CapturedEvent {
  base::LogLevel level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;

  std::string field(std::string_view name) const {
    for (const auto& [n, v] : fields)
      if (n == name) return v;
    // Tells an absent field from one whose value is empty; of fields with the same name the first
    // wins.
    return "<missing>";
  }
};

class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Sink>()) { previous_ = base::set_log_sink(sink_); }
  ~LogCapture() { base::set_log_sink(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<CapturedEvent> events() const {
    std::lock_guard lock(sink_->mutex);
    return sink_->events;
  }
  std::vector<CapturedEvent> with_message(std::string_view message) const {
    auto all = events();
    std::vector<CapturedEvent> out;
    std::copy_if(all.begin(), all.end(), std::back_inserter(out),
                 [&](const CapturedEvent& e) { return e.message == message; });
    return out;
  }

 private:
  struct Sink : base::LogSink {
    base::LogLevel max_level() const override { return base::LogLevel::Trace; }
    bool enabled(base::LogLevel, std::string_view) const override { return true; }
    void write(const base::LogEvent& e) override {
      // Copied into owned strings before the lock is taken, so the stored event does not depend on
      // the emitter's buffers.
      CapturedEvent c{e.level, std::string(e.target), std::string(e.message), {}};
      for (const auto& f : e.fields) c.fields.emplace_back(std::string(f.name), f.value);
      std::lock_guard lock(mutex);
      events.push_back(std::move(c));
    }
    std::mutex mutex;
    std::vector<CapturedEvent> events;
  };
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<base::LogSink> previous_;
};

}  // namespace tavik::testing
