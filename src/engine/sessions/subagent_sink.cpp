/*
 * Turns the parts folded for one subagent into messages of its document, one open segment at a
 * time. The segment, its ids and the parts describe the message being built and are renewed
 * together at a close, while the dirty flag lets many folds share one write.
 */
#include "engine/sessions/subagent_sink.hpp"

#include <utility>

#include "base/id.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "doc/schema_parts.hpp"
#include "json/json.hpp"

namespace tavik::engine {

namespace {

constexpr const char* kTarget = "tavik_engine::sessions";

}  // namespace

SubagentSink::SubagentSink(std::string doc_id, std::shared_ptr<const doc::SessionDoc> doc, SegmentIds ids)
    : doc_id_(std::move(doc_id)), doc_(std::move(doc)), ids_(std::move(ids)) {}

void SubagentSink::flush() {
  // The flag drops before the write, so a failed write is tried again only after the next
  // mark_changed() or at a close. An empty result is no failure; only a held error is logged.
  if (!std::exchange(dirty_, false)) return;
  if (auto written = sync_segment(*doc_, segment_, ids_, parts_); written && !*written)
    TAVIK_LOG_WARN(kTarget, "subagent sink flush failed", {"doc", doc_id_}, {"error", written->error().display()});
}

std::optional<doc::DocResult<void>> SubagentSink::close(doc::MessageStatus status) {
  auto closed = finish_segment(*doc_, segment_, ids_, parts_, status);
  // A result holding an error counts here too: the parts are dropped and the ids renewed even when
  // the close failed.
  if (closed) {
    // The message is done: whatever comes next is a message of its own.
    parts_.clear();
    ids_.entry_id = base::new_id();
    ids_.created_at = base::now_ms();
  }
  dirty_ = false;
  return closed;
}

void SubagentSink::push_user(std::string_view text) {
  if (auto closed = close(doc::MessageStatus::Complete); closed && !*closed)
    TAVIK_LOG_WARN(kTarget, "subagent segment close failed", {"doc", doc_id_}, {"error", closed->error().display()});
  doc::SessionMessageEntry entry;
  entry.id = base::new_id();
  entry.role = doc::MessageRole::User;
  entry.parts.push_back(doc::MessagePart{doc::MessagePart::Text{"t0", std::string(text)}});
  entry.created_at = base::now_ms();
  entry.device_id = ids_.device_id;
  if (auto pushed = doc_->push_message(entry); !pushed)
    TAVIK_LOG_WARN(kTarget, "subagent steer write failed", {"doc", doc_id_}, {"error", pushed.error().display()});
}

std::optional<std::string> SubagentSink::finish(doc::MessageStatus status) && {
  if (auto closed = close(status); closed && !*closed)
    TAVIK_LOG_WARN(kTarget, "subagent sink finish failed", {"doc", doc_id_}, {"error", closed->error().display()});
  // Read after the close, so the last message is in the transcript.
  return json::to_text(doc::join_continuation_entries(doc_->read_entries()));
}

}  // namespace tavik::engine
