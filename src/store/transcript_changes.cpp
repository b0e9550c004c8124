#include "store/transcript_changes.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace tavik::store {
namespace {

const crdt::ContainerID& messages_root() {
  static const crdt::ContainerID id = crdt::ContainerID::root("messages", crdt::ContainerKind::List);
  return id;
}

bool reached_by_key(const crdt::PathStep& step, std::string_view key) {
  const auto* name = std::get_if<std::string>(&step.key);
  return name && *name == key;
}

// The UTF-8 length of the text a replay streams into the part: "text" of a
// text part, "reasoning" of a reasoning part; 0 for anything else.
std::uint64_t streamed_text_len(const crdt::Doc& doc, const crdt::Map& part) {
  auto kind = part.get("kind");
  if (!kind || !kind->is_string()) return 0;
  std::string_view field;
  if (kind->as_string() == "text") {
    field = "text";
  } else if (kind->as_string() == "reasoning") {
    field = "reasoning";
  } else {
    return 0;
  }
  auto value = part.get(field);
  if (!value || !value->is_container() || value->as_container().kind != crdt::ContainerKind::Text) return 0;
  auto text = doc.get_text(value->as_container());
  return text ? text->len_utf8() : 0;
}

}  // namespace

void TranscriptChanges::observe(const crdt::Doc& doc, const crdt::DocEvent& event) {
  const bool replay = event.origin == kTranscriptReplayOrigin;

  std::lock_guard lock(mutex_);
  // (entry, part) pairs in first-seen order; one event often touches a part
  // several times (its map and the text inside it).
  std::vector<std::pair<crdt::ContainerID, crdt::ContainerID>> touched;
  for (const crdt::ContainerDiff& diff : event.diffs) {
    const auto& path = diff.path;
    if (path.empty() || path[0].container != messages_root()) continue;
    state_.messages_changed = true;
    // messages -> entry -> "parts" -> part [-> fields of the part]
    if (path.size() < 4 || !reached_by_key(path[2], "parts")) continue;
    std::pair pair{path[1].container, path[3].container};
    if (std::find(touched.begin(), touched.end(), pair) == touched.end()) touched.push_back(std::move(pair));
  }

  for (auto& [entry, part_id] : touched) {
    auto part = doc.get_map(part_id);
    if (!part) continue;  // not a map of this document: nothing to measure
    TranscriptPartChange& change = state_.parts[part_id];
    change.entry = std::move(entry);
    if (!replay) {
      change.changed = true;
    } else if (!change.changed) {
      change.known_len = streamed_text_len(doc, *part);
    }
  }
}

void TranscriptChanges::reset() {
  // Built outside the lock so the hook holds it only for the swap; the old
  // content is released after it.
  TranscriptChangeState fresh;
  {
    std::lock_guard lock(mutex_);
    std::swap(state_, fresh);
  }
}

TranscriptChangeState TranscriptChanges::read() const {
  std::lock_guard lock(mutex_);
  return state_;
}

}  // namespace tavik::store
