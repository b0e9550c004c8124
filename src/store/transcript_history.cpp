#include "store/transcript_history.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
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
// text part, "reasoning" of a reasoning part, as a text container or a plain
// string; 0 for anything else.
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
  if (!value) return 0;
  if (value->is_string()) return value->as_string().size();
  if (!value->is_container() || value->as_container().kind != crdt::ContainerKind::Text) return 0;
  auto text = doc.get_text(value->as_container());
  return text ? text->len_utf8() : 0;
}

std::optional<std::string> id_of(const crdt::Map& map) {
  auto id = map.get("id");
  if (!id || !id->is_string()) return std::nullopt;
  return id->as_string();
}

}  // namespace

void TranscriptHistory::observe(const crdt::Doc& doc, const crdt::DocEvent& event) {
  const bool replay = event.trigger == crdt::EventTrigger::Import && event.origin == kTranscriptReplayOrigin;

  std::lock_guard lock(mutex_);
  // (message, part) pairs in first-seen order; one event often touches a
  // part several times (its map and the text inside it).
  std::vector<std::pair<crdt::ContainerID, crdt::ContainerID>> touched;
  for (const crdt::ContainerDiff& diff : event.diffs) {
    const auto& path = diff.path;
    if (path.empty() || path[0].container != messages_root()) continue;
    state_.messages_changed = true;
    // messages -> message -> "parts" -> part [-> fields of the part]
    if (path.size() < 4 || !reached_by_key(path[2], "parts")) continue;
    std::pair pair{path[1].container, path[3].container};
    if (std::find(touched.begin(), touched.end(), pair) == touched.end()) touched.push_back(std::move(pair));
  }

  for (auto& [message, part_id] : touched) {
    auto part = doc.get_map(part_id);
    if (!part) continue;  // not a map of this document: nothing to measure
    auto [it, created] = state_.parts.try_emplace(part_id, Part{.message = std::move(message)});
    Part& record = it->second;
    if (!replay) {
      record.changed_locally = true;
    } else if (!record.changed_locally) {
      record.replay_len = streamed_text_len(doc, *part);
    }
  }
}

std::shared_ptr<const TranscriptBaseline> TranscriptHistory::baseline(const crdt::Doc& doc,
                                                                      std::span<const doc::ListedEntry> entries) {
  const std::size_t n = entries.size();
  auto id_at = [&](std::size_t i) { return entries[i].head->id(); };
  auto continued_at = [&](std::size_t i) { return entries[i].head->continuation_of(); };
  std::lock_guard lock(mutex_);
  if (!state_.messages_changed) return state_.baseline;
  state_.messages_changed = false;

  // The replayed parts, by the id of the message they were first seen in.
  // A long chat has many entries and few replayed parts, so only the
  // entries those name are looked for.
  struct Replayed {
    std::string message;
    std::string part;
    std::uint64_t len;
  };
  std::vector<Replayed> replayed;
  for (const auto& [part_container, part] : state_.parts) {
    if (!part.replay_len) continue;
    auto message_map = doc.get_map(part.message);
    auto part_map = doc.get_map(part_container);
    if (!message_map || !part_map) continue;
    auto message_id = id_of(*message_map);
    auto part_id = id_of(*part_map);
    if (!message_id || !part_id) continue;
    replayed.push_back({std::move(*message_id), std::move(*part_id), *part.replay_len});
  }

  TranscriptBaseline fresh;
  if (!replayed.empty()) {
    // The first entry of each id sought (kAbsent: none).
    constexpr std::size_t kAbsent = static_cast<std::size_t>(-1);
    using FirstOf = std::unordered_map<std::string_view, std::size_t>;
    auto find_first = [&](FirstOf& sought) {
      for (std::size_t i = 0; i < n; ++i)
        if (auto it = sought.find(id_at(i)); it != sought.end() && it->second == kAbsent) it->second = i;
    };
    FirstOf named;
    for (const Replayed& r : replayed) named.emplace(r.message, kAbsent);
    find_first(named);
    // Each entry's parts are listed under the entry it continues, when that
    // one is present and continues nothing itself.
    FirstOf continued;
    for (const auto& [id, at] : named)
      if (at != kAbsent)
        if (const auto target = continued_at(at)) continued.emplace(*target, kAbsent);
    if (!continued.empty()) find_first(continued);
    for (const Replayed& r : replayed) {
      const std::size_t at = named.at(r.message);
      if (at == kAbsent) continue;
      std::string_view owner = r.message;
      if (const auto target = continued_at(at)) {
        const std::size_t target_at = continued.at(*target);
        if (target_at != kAbsent && !continued_at(target_at)) owner = *target;
      }
      fresh[std::string(owner)][r.part] = r.len;
    }
  }
  if (fresh == *state_.baseline) return state_.baseline;
  state_.baseline = std::make_shared<const TranscriptBaseline>(std::move(fresh));
  return state_.baseline;
}

void TranscriptHistory::reset() {
  // Built outside the lock so the hook holds it only for the swap; the old
  // content is released after it.
  State fresh;
  {
    std::lock_guard lock(mutex_);
    std::swap(state_, fresh);
  }
}

TranscriptHistory::State TranscriptHistory::read() const {
  std::lock_guard lock(mutex_);
  return state_;
}

}  // namespace tavik::store
