#pragma once
// Helpers of the registry and workspace tests: captured log events, field
// maps from JSON text, and registries with a clock set to a chosen time.
#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "doc/registry_doc.hpp"

namespace tavik::doc::registry_testing {

struct Logged {
  base::LogLevel level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;

  std::string field(std::string_view name) const {
    for (const auto& [n, v] : fields)
      if (n == name) return v;
    return "<missing>";
  }
};

// Collects the log events emitted while it lives.
class Logs {
 public:
  Logs() : sink_(std::make_shared<Sink>()) { previous_ = base::set_log_sink(sink_); }
  ~Logs() { base::set_log_sink(previous_); }
  Logs(const Logs&) = delete;
  Logs& operator=(const Logs&) = delete;

  std::vector<Logged> with_message(std::string_view message) const {
    std::lock_guard lock(sink_->mutex);
    std::vector<Logged> out;
    std::copy_if(sink_->events.begin(), sink_->events.end(), std::back_inserter(out),
                 [&](const Logged& e) { return e.message == message; });
    return out;
  }

 private:
  struct Sink : base::LogSink {
    base::LogLevel max_level() const override { return base::LogLevel::Trace; }
    bool enabled(base::LogLevel, std::string_view) const override { return true; }
    void write(const base::LogEvent& e) override {
      Logged l{e.level, std::string(e.target), std::string(e.message), {}};
      for (const auto& f : e.fields) l.fields.emplace_back(std::string(f.name), f.value);
      std::lock_guard lock(mutex);
      events.push_back(std::move(l));
    }
    mutable std::mutex mutex;
    std::vector<Logged> events;
  };
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<base::LogSink> previous_;
};

inline json::Value J(std::string_view text) { return *json::parse(text); }

// A field map from a JSON object text.
inline FieldMap F(std::string_view object_text) {
  FieldMap out;
  json::Value v = J(object_text);
  for (const json::Member& m : v->members()) out.insert_or_assign(std::string(m.name()), json::Value::copy_of(m.value));
  return out;
}

inline std::string S(std::int64_t ms, std::uint32_t counter, std::string_view origin) {
  return format_stamp(ms, counter, origin);
}

inline RowOp op(std::string_view kind, std::string_view id, OpKind k, std::optional<std::string_view> set,
                std::string hlc) {
  RowOp o{std::string(kind), std::string(id), k, std::nullopt, std::move(hlc), std::nullopt};
  if (set) o.set = F(*set);
  return o;
}

// A registry whose clock stands at `last_ms`/`counter`, far ahead of the wall
// clock when asked, so that stamps are predictable.
inline RegistryDoc registry_at(std::string device, std::int64_t last_ms, std::uint32_t counter) {
  std::string snapshot = R"({"v":1,"resyncEpoch":1,"deviceId":"x","serverSeq":0,"gcFloor":0,"clock":{"last_ms":)" +
                         std::to_string(last_ms) + R"(,"counter":)" + std::to_string(counter) +
                         R"(},"rows":[],"pending":[]})";
  return std::move(RegistryDoc::from_saved(snapshot, {}, {}, std::move(device))->registry);
}

inline std::string text_of(const json::Value& v) { return json::to_text(*v); }

inline std::string fields_text(const RegistryRow& row) {
  std::string out;
  json::Writer w(out);
  json::write(row.fields, w);
  return out;
}

}  // namespace tavik::doc::registry_testing
