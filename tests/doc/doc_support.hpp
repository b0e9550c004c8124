#pragma once
// Shared helpers of the session document tests: captured log events, small
// record builders and raw access to stored maps.
#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "doc/schema.hpp"

namespace tavik::doc::testing {

using tavik::testing::CapturedEvent;
using tavik::testing::LogCapture;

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
