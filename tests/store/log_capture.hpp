#pragma once
// Collects the store's log events for the life of the object.
#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "store/store_log.hpp"

namespace tavik::store::testing {

struct CapturedEvent {
  LogLevel level;
  std::string target;
  std::string message;
  std::vector<LogField> fields;

  std::string field(std::string_view name) const {
    for (const auto& f : fields)
      if (f.name == name) return f.value;
    return "<missing>";
  }
};

class LogCapture {
 public:
  LogCapture() {
    set_log_sink([this](const LogEvent& e) {
      std::lock_guard lock(mutex_);
      events_.push_back({e.level, std::string(e.target), std::string(e.message), e.fields});
    });
  }
  ~LogCapture() { set_log_sink(nullptr); }

  std::vector<CapturedEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<CapturedEvent> with_message(std::string_view message) const {
    auto all = events();
    std::vector<CapturedEvent> out;
    std::copy_if(all.begin(), all.end(), std::back_inserter(out),
                 [&](const CapturedEvent& e) { return e.message == message; });
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<CapturedEvent> events_;
};

}  // namespace tavik::store::testing
