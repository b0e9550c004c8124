#include "doc/transcript_entries.hpp"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>

namespace tavik::doc {

std::shared_ptr<const TranscriptEntries> TranscriptEntries::publish(const std::shared_ptr<const SessionDoc>& doc,
                                                                   std::vector<ListedEntry> listing) {
  auto out = std::make_shared<TranscriptEntries>();
  out->doc_ = doc;
  if (std::none_of(listing.begin(), listing.end(), [](const ListedEntry& e) { return e.head->continuation_of; })) {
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
    if (head.continuation_of) {
      if (auto it = index.find(*head.continuation_of); it != index.end()) {
        ListedEntry& target = out->entries_[it->second];
        if (target.entry && e.entry) {
          auto joined = std::make_shared<SessionMessageEntry>(*target.entry);
          fold_continuation(*joined, *e.entry);
          target.entry = std::move(joined);
        } else {
          target.entry = nullptr;
        }
        target.folded.push_back(std::move(e.head));
        continue;
      }
    } else {
      index.insert_or_assign(head.id, out->entries_.size());
    }
    out->entries_.push_back(std::move(e));
  }
  return out;
}

std::shared_ptr<const TranscriptEntries> TranscriptEntries::of(std::vector<SharedEntry> entries) {
  auto out = std::make_shared<TranscriptEntries>();
  out->entries_.reserve(entries.size());
  for (SharedEntry& e : entries) out->entries_.push_back({EntryHead::of(*e, std::nullopt), std::move(e), {}});
  return out;
}

SharedEntry TranscriptEntries::at(std::size_t i) const {
  const ListedEntry& e = entries_[i];
  if (e.entry) return e.entry;
  auto doc = doc_.lock();
  if (!doc) return nullptr;
  SharedEntry base = doc->load_entry(*e.head);
  if (!base || e.folded.empty()) return base;
  auto joined = std::make_shared<SessionMessageEntry>(*base);
  for (const SharedHead& more : e.folded)
    if (SharedEntry part = doc->load_entry(*more)) fold_continuation(*joined, *part);
  return joined;
}

std::vector<SharedEntry> TranscriptEntries::at_range(std::size_t begin, std::size_t end) const {
  std::vector<SharedEntry> out;
  out.reserve(end - begin);
  std::vector<SharedHead> heads;
  std::vector<std::size_t> plain;  // positions in `out` read by their head alone
  for (std::size_t i = begin; i < end; ++i) {
    const ListedEntry& e = entries_[i];
    if (!e.entry && e.folded.empty()) {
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
  std::vector<SharedEntry> out;
  out = at_range(0, entries_.size());
  std::erase_if(out, [](const SharedEntry& e) { return !e; });
  return out;
}

}  // namespace tavik::doc
