#pragma once
// Mirrors one subagent's output into a session document of its own, so the
// person can open its transcript from its chip in the parent chat. The run
// driver folds the subagent's events into the sink's parts and flushes them
// into a streaming assistant message; a steer sent to the subagent closes
// that message and follows it as a user message; the subagent's end closes
// the message with its final status.
//
//   SubagentSink sink(doc_id, doc, {new_id(), device_id, now_ms()});
//   sink.parts().fold(event); sink.mark_changed();
//   sink.flush();
//   auto transcript = std::move(sink).finish(doc::MessageStatus::Complete);
//
// Failures of the document are logged with the document's id and the sink
// goes on: none of them ends the parent's run. Owned by one driver task.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "doc/parts.hpp"
#include "doc/schema.hpp"
#include "engine/sessions/helpers.hpp"

namespace tavik::engine {

class SubagentSink {
 public:
  // `ids` name the first assistant message; later ones, after a steer, get
  // fresh ids.
  SubagentSink(std::string doc_id, std::shared_ptr<const doc::SessionDoc> doc, SegmentIds ids);

  const std::string& doc_id() const { return doc_id_; }
  const doc::SessionDoc& doc() const { return *doc_; }

  // The parts of the assistant message being written; the driver folds the
  // subagent's events into them and then marks the sink changed.
  doc::TurnParts& parts() { return parts_; }
  void mark_changed() { dirty_ = true; }
  bool changed() const { return dirty_; }
  bool has_open_segment() const { return segment_.has_value(); }

  // Writes the parts into the open message (opening it on first use) when
  // anything changed since the last flush.
  void flush();
  // Closes the open message, then appends `text` as the person's message.
  void push_user(std::string_view text);
  // Closes the open message with `status` and returns the subagent's whole
  // transcript as JSON, continuations joined.
  std::optional<std::string> finish(doc::MessageStatus status) &&;

 private:
  // Closes the open message (or writes and closes one for parts not yet
  // written); the next message gets a fresh id.
  std::optional<doc::DocResult<void>> close(doc::MessageStatus status);

  std::string doc_id_;
  std::shared_ptr<const doc::SessionDoc> doc_;
  SegmentIds ids_;
  std::optional<doc::SegmentWriter> segment_;
  doc::TurnParts parts_;
  bool dirty_ = false;
};

}  // namespace tavik::engine
