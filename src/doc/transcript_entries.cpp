/*
 * Builds an ordered list of transcript entries, each held decoded or known only by its head, and
 * hands out their content on request. publish folds continuations into their targets and records
 * the folded heads in two parallel arrays, folds_ and fold_at_, which folded searches by position.
 * Content not held is loaded through a weak reference to the document, so it may be gone when
 * asked for.
 */
#include "doc/transcript_entries.hpp"

#include <algorithm>
#include <numeric>
#include <string>
#include <unordered_map>
#include <utility>

namespace tavik::doc {

std::shared_ptr<const TranscriptEntries> TranscriptEntries::publish(const std::shared_ptr<const SessionDoc>& doc,
                                                                   std::vector<ListedEntry> listing) {
  auto out = std::make_shared<TranscriptEntries>();
  out->doc_ = doc;
  // Without continuations the listing is already the result, so it is taken over whole and the
  // fold arrays stay empty.
  if (std::none_of(listing.begin(), listing.end(),
                   [](const ListedEntry& e) { return e.head->continuation_of().has_value(); })) {
    out->entries_ = std::move(listing);
    return out;
  }
  out->entries_.reserve(listing.size());
  // As join_continuation_shared joins: a continuation goes into the last
  // entry before it of that id that continues nothing itself; one whose
  // target is not there stays an entry of its own.
  std::unordered_map<std::string_view, std::size_t> index;
  for (ListedEntry& e : listing) {
    const EntryHead& head = *e.head;
    if (const auto target_id = head.continuation_of()) {
      if (auto it = index.find(*target_id); it != index.end()) {
        ListedEntry& target = out->entries_[it->second];
        if (target.entry && e.entry) {
          auto joined = std::make_shared<SessionMessageEntry>(*target.entry);
          fold_continuation(*joined, *e.entry);
          target.entry = std::move(joined);
        } else {
          // With either half not held, the joined content is dropped, and at() rebuilds it from
          // the heads. Later continuations of this entry then take this branch too.
          target.entry = nullptr;
        }
        out->fold_at_.push_back(static_cast<std::uint32_t>(it->second));
        out->folds_.push_back(std::move(e.head));
        continue;
      }
    } else {
      // Recorded before the push below, so the size is this entry's position. A continuation
      // without a target is not indexed, so nothing folds into it.
      index.insert_or_assign(head.id(), out->entries_.size());
    }
    out->entries_.push_back(std::move(e));
  }
  // Continuations of one entry stay in the order they were folded in.
  std::vector<std::size_t> order(out->folds_.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // folded uses binary search, so equal positions must stand together, and a stable sort keeps
  // each run in fold order. For entries A, B, then continuations C of A, D of B and E of A,
  // fold_at_ is 0, 1, 0; order becomes 0, 2, 1, giving C, E, D at 0, 0, 1.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return out->fold_at_[a] < out->fold_at_[b]; });
  std::vector<SharedHead> folds;
  std::vector<std::uint32_t> fold_at;
  folds.reserve(order.size());
  fold_at.reserve(order.size());
  for (std::size_t k : order) {
    folds.push_back(std::move(out->folds_[k]));
    fold_at.push_back(out->fold_at_[k]);
  }
  out->folds_ = std::move(folds);
  out->fold_at_ = std::move(fold_at);
  return out;
}

std::shared_ptr<const TranscriptEntries> TranscriptEntries::of(std::vector<SharedEntry> entries) {
  auto out = std::make_shared<TranscriptEntries>();
  out->entries_.reserve(entries.size());
  // Braced initializers run left to right, so the head is made from *e before e is moved away. No
  // element may be null.
  for (SharedEntry& e : entries) out->entries_.push_back({EntryHead::of(*e, std::nullopt), std::move(e)});
  return out;
}

std::span<const SharedHead> TranscriptEntries::folded(std::size_t i) const {
  if (fold_at_.empty()) return {};
  // An entry with nothing folded gives an empty range. With fold_at_ 0, 0, 1, entry 1 yields
  // offset 2 and length 1.
  const auto [first, last] =
      std::equal_range(fold_at_.begin(), fold_at_.end(), static_cast<std::uint32_t>(i));
  return std::span<const SharedHead>(folds_).subspan(static_cast<std::size_t>(first - fold_at_.begin()),
                                                     static_cast<std::size_t>(last - first));
}

EntryReading TranscriptEntries::reading(std::size_t i) const {
  const std::span<const SharedHead> more = folded(i);
  return {entries_[i].head, std::vector<SharedHead>(more.begin(), more.end())};
}

bool TranscriptEntries::same_reading(std::size_t i, const TranscriptEntries& other, std::size_t j) const {
  if (entries_[i].head != other.entries_[j].head) return false;
  const std::span<const SharedHead> mine = folded(i);
  const std::span<const SharedHead> theirs = other.folded(j);
  return std::equal(mine.begin(), mine.end(), theirs.begin(), theirs.end());
}

bool TranscriptEntries::same_reading(std::size_t i, const EntryReading& reading) const {
  if (entries_[i].head != reading.head) return false;
  const std::span<const SharedHead> mine = folded(i);
  return std::equal(mine.begin(), mine.end(), reading.folded.begin(), reading.folded.end());
}

SharedEntry TranscriptEntries::at(std::size_t i) const {
  const ListedEntry& e = entries_[i];
  if (e.entry) return e.entry;
  auto doc = doc_.lock();
  if (!doc) return nullptr;
  SharedEntry base = doc->load_entry(*e.head);
  const std::span<const SharedHead> more = folded(i);
  if (!base || more.empty()) return base;
  auto joined = std::make_shared<SessionMessageEntry>(*base);
  // A continuation that does not load is left out of the join, while a base that does not load has
  // already returned null.
  for (const SharedHead& head : more)
    if (SharedEntry part = doc->load_entry(*head)) fold_continuation(*joined, *part);
  return joined;
}

std::vector<SharedEntry> TranscriptEntries::at_range(std::size_t begin, std::size_t end) const {
  std::vector<SharedEntry> out;
  out.reserve(end - begin);
  std::vector<SharedHead> heads;
  std::vector<std::size_t> plain;  // positions in `out` read by their head alone
  for (std::size_t i = begin; i < end; ++i) {
    const ListedEntry& e = entries_[i];
    // Only entries that need no joining are loaded as a batch; a null placeholder holds each one's
    // place. For the range 5 to 8 with 6 held, plain is 0, 2 and the second result lands in
    // out[2].
    if (!e.entry && folded(i).empty()) {
      plain.push_back(out.size());
      heads.push_back(e.head);
      out.emplace_back();
    } else {
      out.push_back(at(i));
    }
  }
  if (heads.empty()) return out;
  auto doc = doc_.lock();
  if (!doc) return out;
  std::vector<SharedEntry> read = doc->load_entries(heads);
  for (std::size_t k = 0; k < plain.size(); ++k) out[plain[k]] = std::move(read[k]);
  return out;
}

std::vector<SharedEntry> TranscriptEntries::load_all() const {
  std::vector<SharedEntry> out = at_range(0, entries_.size());
  // Dropping unreadable entries can make the result shorter than size(), so its indexes need not
  // match positions here.
  std::erase_if(out, [](const SharedEntry& e) { return !e; });
  return out;
}

std::size_t TranscriptEntries::read_settled(std::size_t begin, std::size_t end,
                                            const SettledRead& read) const {
  std::size_t at = begin;
  (void)with_document(
      [&](const crdt::DeepReader& reader) { at = read_settled_in(reader, begin, end, read); });
  return at;
}

bool TranscriptEntries::with_document(const std::function<void(const crdt::DeepReader&)>& walk) const {
  auto doc = doc_.lock();
  if (!doc) return false;
  doc->doc().read_deep(walk);
  return true;
}

std::size_t TranscriptEntries::read_settled_in(const crdt::DeepReader& reader, std::size_t at,
                                               std::size_t end, const SettledRead& read) const {
  for (; at < end; ++at) {
    const ListedEntry& e = entries_[at];
    // Entries that are held, not keyed, or have folds do not fit a read by head alone, so the run
    // ends there. If 10 and 11 qualify and 12 is held, the result is 12.
    if (e.entry || !e.head->keyed || !folded(at).empty()) break;
    const ElementKey key = e.head->key();
    if (!read(at, reader, crdt::ContainerID::normal(key.peer, key.counter, key.kind))) break;
  }
  return at;
}

}  // namespace tavik::doc
