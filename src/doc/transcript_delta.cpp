/*
 * Turns the difference between two versions of a transcript into a frame, a full reset or a delta,
 * and applies such frames to a receiver's list. A delta holds removed ids, whole entries with the
 * id they follow, text appends, part patches and the final count. apply_transcript_frame plays
 * these back in that order, so the diffs and the replay have to change together. Repeated ids, or
 * too many whole entries, rule out a delta. SentTranscript keeps the list last sent as the old
 * side of the next diff.
 */
#include "doc/transcript_delta.hpp"

#include "doc/transcript_entries.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace tavik::doc {

namespace {

// A delta is worth sending while fewer than half of the entries travel
// whole; short transcripts always get deltas.
constexpr std::size_t kResetMinEntries = 5;

// With 10 entries, 4 upserts still make a delta and 5 a reset; with 4 entries even 4 upserts stay
// a delta. Appends and part patches do not weigh in.
bool reset_is_cheaper(std::size_t upserts, std::size_t entries) {
  return entries >= kResetMinEntries && 2 * upserts >= entries;
}

// 64-bit FNV-1a, with unsigned arithmetic that wraps. The sums are compared with those in a
// baseline, so a change to what is fed in makes unchanged entries look changed.
class Fnv1a {
 public:
  void byte(std::uint8_t b) {
    hash_ ^= b;
    hash_ *= 0x100000001b3ULL;
  }
  // Eight bytes, lowest first, made by shifting, so the sum does not depend on the machine's byte
  // order. 258 feeds 2, 1 and six zeros.
  void length(std::uint64_t n) {
    for (int i = 0; i < 8; ++i) byte(static_cast<std::uint8_t>(n >> (8 * i)));
  }
  void bytes(std::string_view s) {
    for (char c : s) byte(static_cast<std::uint8_t>(c));
  }
  // The length in front keeps neighbouring strings apart: "ab" then "c" differs from "a" then
  // "bc".
  void sized(std::string_view s) {
    length(s.size());
    bytes(s);
  }
  std::uint64_t value() const { return hash_; }

 private:
  std::uint64_t hash_ = 0xcbf29ce484222325ULL;
};

// Each value opens with a tag for its kind, and containers follow it with their count, so that a
// nested list and a flat one do not feed the same bytes. The tags are part of the sum and must
// keep their values.
void hash_value(Fnv1a& h, const json::Node& v) {
  switch (v.kind()) {
    case json::Kind::Null:
      h.byte(0);
      return;
    case json::Kind::Bool:
      h.byte(1);
      h.byte(v.as_bool() ? 1 : 0);
      return;
    case json::Kind::Unsigned:
    case json::Kind::Negative:
    case json::Kind::Float: {
      std::string text;
      if (v.kind() == json::Kind::Unsigned)
        text = std::to_string(v.as_unsigned());
      else if (v.kind() == json::Kind::Negative)
        text = std::to_string(v.as_negative());
      else
        json::append_float(text, v.as_float());
      h.byte(2);
      h.sized(text);
      return;
    }
    case json::Kind::String:
      h.byte(3);
      h.sized(v.as_string());
      return;
    case json::Kind::Array:
      h.byte(4);
      h.length(v.items().size());
      for (const json::Node& item : v.items()) hash_value(h, item);
      return;
    case json::Kind::Object: {
      // Members are hashed in name order, so two objects that differ only in the order of distinct
      // names get one sum. Sorting pointers leaves the node itself as it was.
      std::vector<const json::Member*> members;
      members.reserve(v.members().size());
      for (const json::Member& m : v.members()) members.push_back(&m);
      std::stable_sort(members.begin(), members.end(),
                       [](const json::Member* a, const json::Member* b) { return a->name() < b->name(); });
      h.byte(5);
      h.length(members.size());
      for (const json::Member* m : members) {
        h.sized(m->name());
        hash_value(h, m->value);
      }
      return;
    }
  }
}

bool same_entry(const SharedEntry& a, const SharedEntry& b) {
  return a.get() == b.get() || *a == *b;
}

std::optional<std::string_view> predecessor(std::span<const SharedEntry> list, std::size_t i) {
  if (i == 0) return std::nullopt;
  return list[i - 1]->id;
}

std::optional<std::string> owned(std::optional<std::string_view> id) {
  return id ? std::optional<std::string>(*id) : std::nullopt;
}

// Index by id; false when an id repeats. Deltas address entries by id, so a
// list with a repeated id cannot be patched without hitting the wrong one.
bool index_ids(std::span<const SharedEntry> list, std::unordered_map<std::string_view, std::size_t>& out) {
  out.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i)
    if (!out.emplace(list[i]->id, i).second) return false;
  return true;
}

bool same_header(const SessionMessageEntry& a, const SessionMessageEntry& b) {
  return a.id == b.id && a.role == b.role && a.created_at == b.created_at && a.device_id == b.device_id &&
         a.status == b.status && a.continuation_of == b.continuation_of;
}

// The text of a part that grows by appends.
std::string* streamed_text(MessagePart& part) {
  if (auto* t = std::get_if<MessagePart::Text>(&part.value)) return &t->text;
  if (auto* r = std::get_if<MessagePart::Reasoning>(&part.value)) return &r->text;
  return nullptr;
}
const std::string* streamed_text(const MessagePart& part) {
  return streamed_text(const_cast<MessagePart&>(part));
}

// The entry most likely named is the newest: look from the end.
SessionMessageEntry* find_entry(std::vector<SessionMessageEntry>& transcript, std::string_view id) {
  for (auto it = transcript.rbegin(); it != transcript.rend(); ++it)
    if (it->id == id) return &*it;
  return nullptr;
}

std::unexpected<TranscriptDesync> desync(std::string message) {
  return std::unexpected(TranscriptDesync{std::move(message)});
}

// What a delta says of an entry that kept its id and its predecessor: nothing
// when it is the same, else an append, part patches or the whole entry.
void diff_in_place(TranscriptFrame::Delta& delta, const SharedEntry& old, const SharedEntry& entry,
                   std::optional<std::string_view> anchor, bool allow_part_patches) {
  if (same_entry(old, entry)) return;
  if (auto append = try_text_append(*old, *entry)) {
    delta.append.push_back(std::move(*append));
    return;
  }
  if (allow_part_patches) {
    if (auto patches = try_part_patches(*old, *entry)) {
      std::move(patches->begin(), patches->end(), std::back_inserter(delta.parts));
      return;
    }
  }
  delta.upsert.push_back({owned(anchor), *entry});
}

bool has_repeated_ids(std::span<const SharedEntry> list) {
  std::unordered_map<std::string_view, std::size_t> ids;
  return !index_ids(list, ids);
}

}  // namespace

void write_frame_keys(const TranscriptFrame& frame, json::Writer& w) {
  // The frame's own writer would close the object; its forms' key writers
  // leave it open for the item's keys.
  std::visit(
      [&]<class F>(const F& form) {
        json::detail::write_record_fields(json::detail::record_info<F>, &form, w);
      },
      frame.value);
}

std::string TranscriptDesync::display() const {
  return "transcript delta desync: " + message;
}

std::uint64_t entry_sum_of(const SessionMessageEntry& entry) {
  Fnv1a h;
  hash_value(h, *json::to_value(entry));
  return h.value();
}

TranscriptFrame reset_frame(std::span<const SharedEntry> entries) {
  TranscriptFrame::Reset reset;
  reset.reset.reserve(entries.size());
  for (const SharedEntry& e : entries) reset.reset.push_back(*e);
  return {std::move(reset)};
}

// Entries are matched by id and count as in place when the id before them is unchanged. From a, b,
// c to a, c, d: b is removed, c now follows a instead of b and is sent whole, d is new and sent
// after c. Two upserts among three entries stay a delta.
TranscriptFrame diff_transcript(std::span<const SharedEntry> previous, std::span<const SharedEntry> current,
                                bool allow_part_patches) {
  std::unordered_map<std::string_view, std::size_t> before, now;
  if (!index_ids(previous, before) || !index_ids(current, now)) return reset_frame(current);

  TranscriptFrame::Delta delta;
  for (const SharedEntry& e : previous)
    if (!now.contains(e->id)) delta.remove.push_back(e->id);

  for (std::size_t i = 0; i < current.size(); ++i) {
    const SharedEntry& entry = current[i];
    const std::optional<std::string_view> anchor = predecessor(current, i);
    auto found = before.find(entry->id);
    if (found == before.end()) {
      delta.upsert.push_back({owned(anchor), *entry});
      continue;
    }
    // Compares ids, not indexes: putting x in front of a, b sends x and a, while b still follows a
    // and is left alone if its content is the same.
    const bool kept_position = predecessor(previous, found->second) == anchor;
    if (!kept_position) {
      delta.upsert.push_back({owned(anchor), *entry});
      continue;
    }
    diff_in_place(delta, previous[found->second], entry, anchor, allow_part_patches);
  }
  delta.count = current.size();
  if (reset_is_cheaper(delta.upsert.size(), current.size())) return reset_frame(current);
  return {std::move(delta)};
}

// Works like diff_transcript, but from the ids, and fetches an entry only when it has moved, is
// new or no longer has the same reading. No value means that a delta is not possible or not worth
// it, and the caller needs a reset.
std::optional<TranscriptFrame::Delta> diff_published(const TranscriptEntries& previous,
                                                     const TranscriptEntries& current, bool allow_part_patches) {
  std::unordered_map<std::string_view, std::size_t> before, now;
  auto index = [](const TranscriptEntries& list, std::unordered_map<std::string_view, std::size_t>& out) {
    out.reserve(list.size());
    for (std::size_t i = 0; i < list.size(); ++i)
      if (!out.emplace(list.id(i), i).second) return false;
    return true;
  };
  if (!index(previous, before) || !index(current, now)) return std::nullopt;
  auto predecessor_of = [](const TranscriptEntries& list, std::size_t i) -> std::optional<std::string_view> {
    if (i == 0) return std::nullopt;
    return list.id(i - 1);
  };

  TranscriptFrame::Delta delta;
  for (std::size_t i = 0; i < previous.size(); ++i)
    if (!now.contains(previous.id(i))) delta.remove.emplace_back(previous.id(i));

  for (std::size_t i = 0; i < current.size(); ++i) {
    const std::optional<std::string_view> anchor = predecessor_of(current, i);
    auto found = before.find(current.id(i));
    const bool in_place = found != before.end() && predecessor_of(previous, found->second) == anchor;
    if (in_place && current.same_reading(i, previous, found->second)) continue;
    SharedEntry entry = current.at(i);
    if (!entry) return std::nullopt;  // no longer readable: a reset leaves it out
    // Null when the entry is not in place or the previous list holds no entry for it; with nothing
    // to compare, it goes whole. The reference keeps a temporary alive until the end of this
    // round.
    const SharedEntry& old = in_place ? previous.listed(found->second).entry : nullptr;
    if (old)
      diff_in_place(delta, old, entry, anchor, allow_part_patches);
    else
      delta.upsert.push_back({owned(anchor), *entry});
  }
  delta.count = current.size();
  if (reset_is_cheaper(delta.upsert.size(), current.size())) return std::nullopt;
  return delta;
}

// repeated_ids_ is computed from entries_ after the move, so entries_ has to be declared first in
// the class: members are initialised in order of declaration.
SentTranscript::SentTranscript(std::vector<SharedEntry> entries)
    : entries_(std::move(entries)), repeated_ids_(has_repeated_ids(entries_)) {}

TranscriptFrame SentTranscript::diff_to(std::vector<SharedEntry> current, bool allow_part_patches) {
  TranscriptFrame frame = diff_transcript(entries_, current, allow_part_patches);
  *this = SentTranscript(std::move(current));
  return frame;
}

// With every id in its place, the full diff finds nothing removed and every
// entry behind the same predecessor, so only the replaced entries can say
// anything, in list order; with repeated ids it sends a reset either way.
TranscriptFrame SentTranscript::diff_changed(std::span<const ChangedEntry> changed, bool allow_part_patches) {
  // Each at must be an index into entries_. The stable sort keeps changes to one position in the
  // order given, which the choice of the last one relies on: positions 4, 2, 4 become 2 and the
  // second 4.
  std::vector<const ChangedEntry*> order;
  order.reserve(changed.size());
  for (const ChangedEntry& c : changed) order.push_back(&c);
  std::stable_sort(order.begin(), order.end(),
                   [](const ChangedEntry* a, const ChangedEntry* b) { return a->at < b->at; });
  // The last replacement of one position wins.
  std::vector<const ChangedEntry*> last;
  last.reserve(order.size());
  for (const ChangedEntry* c : order) {
    if (!last.empty() && last.back()->at == c->at)
      last.back() = c;
    else
      last.push_back(c);
  }

  const bool same_ids = std::all_of(last.begin(), last.end(), [&](const ChangedEntry* c) {
    return c->entry->id == entries_[c->at]->id;
  });
  if (!same_ids) {
    std::vector<SharedEntry> current = entries_;
    for (const ChangedEntry* c : last) current[c->at] = c->entry;
    return diff_to(std::move(current), allow_part_patches);
  }

  TranscriptFrame::Delta delta;
  if (!repeated_ids_) {
    for (const ChangedEntry* c : last)
      diff_in_place(delta, entries_[c->at], c->entry, predecessor(entries_, c->at), allow_part_patches);
  }
  // Stored after the comparison, which needs the old entries, and before a reset, which must carry
  // the new ones.
  for (const ChangedEntry* c : last) entries_[c->at] = c->entry;
  if (repeated_ids_ || reset_is_cheaper(delta.upsert.size(), entries_.size())) return reset_frame(entries_);
  delta.count = entries_.size();
  return {std::move(delta)};
}

// The other side is known by ids and sums alone, without old text to compare, so a changed entry
// goes whole and no appends or part patches arise.
TranscriptFrame diff_from_baseline(std::span<const BaselineEntry> baseline,
                                   std::span<const SharedEntry> current) {
  std::unordered_map<std::string_view, std::size_t> held, now;
  held.reserve(baseline.size());
  for (std::size_t i = 0; i < baseline.size(); ++i)
    if (!held.emplace(baseline[i].id, i).second) return reset_frame(current);
  if (!index_ids(current, now)) return reset_frame(current);

  // The ids both sides have must stand in the same order.
  {
    // Walks both lists together, passing over ids the other side lacks. With baseline a, b, c and
    // current c, a, the search for a stops at c, which is also held, so the result is a reset.
    auto it = current.begin();
    for (const BaselineEntry& b : baseline) {
      if (!now.contains(b.id)) continue;
      while (it != current.end() && !held.contains((*it)->id)) ++it;
      if (it == current.end() || (*it)->id != b.id) return reset_frame(current);
      ++it;
    }
  }

  TranscriptFrame::Delta delta;
  for (const BaselineEntry& b : baseline)
    if (!now.contains(b.id)) delta.remove.push_back(b.id);
  for (std::size_t i = 0; i < current.size(); ++i) {
    const SessionMessageEntry& entry = *current[i];
    const std::optional<std::string_view> anchor = predecessor(current, i);
    auto found = held.find(entry.id);
    if (found != held.end()) {
      const std::size_t k = found->second;
      const std::optional<std::string_view> held_before =
          k == 0 ? std::nullopt : std::optional<std::string_view>(baseline[k - 1].id);
      if (held_before == anchor && baseline[k].sum == entry_sum_of(entry)) continue;
    }
    delta.upsert.push_back({owned(anchor), entry});
  }
  delta.count = current.size();
  if (reset_is_cheaper(delta.upsert.size(), current.size())) return reset_frame(current);
  return {std::move(delta)};
}

// Succeeds when exactly one part differs, with the same kind and id, and its new text starts with
// the old. "Hel" to "Hello" gives the text "lo" and the length 5, the full size in bytes, which
// the receiver checks.
std::optional<TextAppend> try_text_append(const SessionMessageEntry& old_entry,
                                          const SessionMessageEntry& new_entry) {
  if (!same_header(old_entry, new_entry) || old_entry.parts.size() != new_entry.parts.size())
    return std::nullopt;
  std::optional<std::size_t> changed;
  for (std::size_t i = 0; i < new_entry.parts.size(); ++i) {
    if (old_entry.parts[i] == new_entry.parts[i]) continue;
    if (changed) return std::nullopt;
    changed = i;
  }
  if (!changed) return std::nullopt;
  const MessagePart& was = old_entry.parts[*changed];
  const MessagePart& is = new_entry.parts[*changed];
  if (was.value.index() != is.value.index() || was.id() != is.id()) return std::nullopt;
  const std::string* old_text = streamed_text(was);
  const std::string* new_text = streamed_text(is);
  if (!old_text || !new_text || !new_text->starts_with(*old_text)) return std::nullopt;
  return TextAppend{new_entry.id, is.id(), new_text->substr(old_text->size()), new_text->size()};
}

// Parts may change or be added at the end, but not go away. From two parts to four with the second
// changed, the patches are at 1, 2 and 3, each with the final length 4.
std::optional<std::vector<PartPatch>> try_part_patches(const SessionMessageEntry& old_entry,
                                                       const SessionMessageEntry& new_entry) {
  if (!same_header(old_entry, new_entry) || old_entry.duration_ms != new_entry.duration_ms)
    return std::nullopt;
  if (new_entry.parts.size() < old_entry.parts.size()) return std::nullopt;
  std::vector<PartPatch> patches;
  for (std::size_t i = 0; i < new_entry.parts.size(); ++i) {
    const MessagePart& part = new_entry.parts[i];
    if (i < old_entry.parts.size()) {
      if (old_entry.parts[i] == part) continue;
      // Another id in this position means a part was inserted, replaced or moved, and the receiver
      // would refuse the patch as out of place.
      if (old_entry.parts[i].id() != part.id()) return std::nullopt;
    }
    patches.push_back({new_entry.id, i, part, new_entry.parts.size()});
  }
  if (patches.empty()) return std::nullopt;
  return patches;
}

// The range is half open and counted back from the newest entry. With n 10, offset 2 and limit 3
// it is 5 to 8; if after names entry 6, it shrinks to 7 to 8.
WindowRange window_range(const TranscriptWindow& window, std::uint64_t n,
                         const std::function<std::string_view(std::uint64_t)>& id_at) {
  std::uint64_t floor = 0;
  if (window.after) {
    // Stays at n when the id is not found, which makes both ends n and the window empty.
    floor = n;
    for (std::uint64_t i = n; i-- > 0;)
      if (id_at(i) == *window.after) {
        floor = i + 1;
        break;
      }
  }
  // The numbers are unsigned, so each subtraction is guarded: offset 12 with n 10 gives 0 instead
  // of wrapping. The max keeps both ends at or past floor.
  const std::uint64_t end = std::max(window.offset > n ? 0 : n - window.offset, floor);
  const std::uint64_t start = std::max(window.limit > end ? 0 : end - window.limit, floor);
  return {start, end};
}

std::optional<proto::PendingInput> pending_input_of(const SessionMessageEntry& entry) {
  for (auto p = entry.parts.rbegin(); p != entry.parts.rend(); ++p) {
    const auto* input = p->get_if<MessagePart::Input>();
    if (input && !input->resolved) return proto::PendingInput{input->request_id, input->questions};
  }
  return std::nullopt;
}

SelectedWindow select_window(const TranscriptWindow& window, std::span<const SharedEntry> entries) {
  const WindowRange range =
      window_range(window, entries.size(), [&](std::uint64_t i) -> std::string_view { return entries[i]->id; });
  SelectedWindow out;
  out.entries = entries.subspan(range.start, range.end - range.start);
  out.info.total = entries.size();
  out.info.start = range.start;
  // Searches all entries, not just the window, so a request outside it is still reported. The
  // newest entry that has one wins.
  for (auto e = entries.rbegin(); e != entries.rend() && !out.info.pending_input; ++e)
    out.info.pending_input = pending_input_of(**e);
  return out;
}

// The steps run in a fixed order: removals, upserts, appends, patches, count. On an error the
// transcript keeps the changes made so far, so the caller cannot treat it as the old version.
std::expected<void, TranscriptDesync> apply_transcript_frame(std::vector<SessionMessageEntry>& transcript,
                                                             TranscriptFrame frame) {
  if (auto* reset = std::get_if<TranscriptFrame::Reset>(&frame.value)) {
    transcript = std::move(reset->reset);
    return {};
  }
  auto& delta = std::get<TranscriptFrame::Delta>(frame.value);

  if (!delta.remove.empty()) {
    const std::unordered_set<std::string_view> gone(delta.remove.begin(), delta.remove.end());
    std::erase_if(transcript, [&](const SessionMessageEntry& e) { return gone.contains(e.id); });
  }

  for (TranscriptUpsert& upsert : delta.upsert) {
    // The old copy goes first, so that a moved entry does not stand twice. The position is looked
    // up after that, since erasing and inserting invalidate iterators. No anchor means the front.
    std::erase_if(transcript, [&](const SessionMessageEntry& e) { return e.id == upsert.entry.id; });
    auto at = transcript.begin();
    if (upsert.after) {
      at = std::find_if(transcript.begin(), transcript.end(),
                        [&](const SessionMessageEntry& e) { return e.id == *upsert.after; });
      if (at == transcript.end()) return desync("missing anchor " + *upsert.after);
      ++at;
    }
    transcript.insert(at, std::move(upsert.entry));
  }

  for (const TextAppend& append : delta.append) {
    SessionMessageEntry* entry = find_entry(transcript, append.entry);
    if (!entry) return desync("missing append entry " + append.entry);
    std::string* text = nullptr;
    for (MessagePart& part : entry->parts) {
      if (part.id() != append.part) continue;
      if ((text = streamed_text(part))) break;
    }
    if (!text) return desync("missing append part " + append.part);
    text->append(append.text);
    // The sizes differ if an earlier append was missed or applied twice. By then the text has
    // already been added.
    if (text->size() != append.len)
      return desync("append length mismatch on " + append.entry + "#" + append.part + ": have " +
                    std::to_string(text->size()) + ", expected " + std::to_string(append.len));
  }

  for (PartPatch& patch : delta.parts) {
    SessionMessageEntry* entry = find_entry(transcript, patch.entry);
    if (!entry) return desync("missing patch entry " + patch.entry);
    auto& parts = entry->parts;
    // A position inside the list must hold the same part id, and a position at its end adds a
    // part; new parts therefore have to arrive in order, with no gaps.
    if (patch.at < parts.size() && parts[patch.at].id() == patch.part.id()) {
      parts[patch.at] = std::move(patch.part);
    } else if (patch.at == parts.size()) {
      parts.push_back(std::move(patch.part));
    } else {
      return desync("patch out of place on " + patch.entry + "#" + std::to_string(patch.at));
    }
    // Only a longer list is an error, because patches come one at a time: growing from two parts
    // to four, the first added part makes three with len 4.
    if (parts.size() > patch.len)
      return desync("patch length mismatch on " + patch.entry + ": have " + std::to_string(parts.size()) +
                    ", expected " + std::to_string(patch.len));
  }

  // Catches drift that the steps above do not see, such as an extra entry the sender does not know
  // about.
  if (transcript.size() != delta.count)
    return desync("count mismatch: have " + std::to_string(transcript.size()) + ", expected " +
                  std::to_string(delta.count));
  return {};
}

}  // namespace tavik::doc
