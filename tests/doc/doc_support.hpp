#pragma once
// Shared helpers of the session document tests: captured log events, small
// record builders and raw access to stored maps.
#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "doc/schema.hpp"

namespace tavik::doc::testing {

struct CapturedEvent {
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
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Sink>()) { previous_ = base::set_log_sink(sink_); }
  ~LogCapture() { base::set_log_sink(previous_); }

  std::vector<CapturedEvent> with_message(std::string_view message) const {
    std::lock_guard lock(sink_->mutex);
    std::vector<CapturedEvent> out;
    std::copy_if(sink_->events.begin(), sink_->events.end(), std::back_inserter(out),
                 [&](const CapturedEvent& e) { return e.message == message; });
    return out;
  }

 private:
  struct Sink : base::LogSink {
    base::LogLevel max_level() const override { return base::LogLevel::Trace; }
    bool enabled(base::LogLevel, std::string_view) const override { return true; }
    void write(const base::LogEvent& e) override {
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

inline std::shared_ptr<SessionDoc> new_doc(std::string_view chat = "c1") {
  return *SessionDoc::init(chat);
}

inline MessagePart text_part(std::string id, std::string text) {
  return MessagePart{MessagePart::Text{std::move(id), std::move(text)}};
}

inline MessagePart mcp_tool_part(std::string id, std::string tool) {
  MessagePart::Tool t;
  t.id = std::move(id);
  t.call = proto::ToolCall{proto::ToolCall::Mcp{"vessik", std::move(tool), std::nullopt}};
  return MessagePart{std::move(t)};
}

inline SessionMessageEntry entry(std::string id, std::vector<MessagePart> parts = {},
                                 MessageRole role = MessageRole::Assistant) {
  SessionMessageEntry e;
  e.id = std::move(id);
  e.role = role;
  e.parts = std::move(parts);
  e.created_at = 1'700'000'000'000;
  e.device_id = "d1";
  return e;
}

// The map at `index` of a root list or movable list.
inline crdt::Map element_map(const SessionDoc& doc, std::string_view list, std::size_t index) {
  std::optional<crdt::Value> v =
      list == "queue" ? doc.doc().get_movable_list(list).get(index) : doc.doc().get_list(list).get(index);
  return *doc.doc().get_map(v->as_container());
}

// The compact JSON text of a stored map (keys in byte order).
inline std::string stored_json(const crdt::Map& map) {
  return json::to_text(*to_json(map.deep_value()));
}

inline crdt::Frontiers version(const SessionDoc& doc) {
  return doc.doc().frontiers();
}

// Exchanges all changes between two replicas.
inline void sync_replicas(const SessionDoc& a, const SessionDoc& b) {
  auto from_a = a.doc().export_snapshot();
  auto from_b = b.doc().export_snapshot();
  ASSERT_TRUE(from_a && from_b);
  crdt::Doc da = a.doc(), db = b.doc();
  ASSERT_TRUE(db.import(*from_a));
  ASSERT_TRUE(da.import(*from_b));
}

}  // namespace tavik::doc::testing
