#pragma once
// A chat's transcript as published to its watchers: each entry's head, in
// order, continuations folded into the entries they continue, and the
// content of the entries the document keeps decoded (the newest). A long
// chat's settled entries are read again from the document when a watcher
// needs them, one at a time, so that publishing a transcript of a hundred
// thousand entries holds a hundred thousand heads, not their text.
//
//   auto published = TranscriptEntries::publish(doc, doc->read_listing());
//   for (std::size_t i = 0; i < published->size(); ++i) write(*published->at(i));
//
// Two publications of one document name an unchanged entry by the same
// heads (`same_reading`); a changed entry gets new ones.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "doc/schema.hpp"

namespace tavik::doc {

// What a published entry was read from: its head and the heads of the
// entries folded into it, in order. Two equal readings of one document hold
// the same content.
struct EntryReading {
  SharedHead head;
  std::vector<SharedHead> folded;

  friend bool operator==(const EntryReading&, const EntryReading&) = default;
};

class TranscriptEntries {
 public:
  TranscriptEntries() = default;

  // A reading of the document's transcript (`SessionDoc::read_listing`),
  // continuations folded.
  static std::shared_ptr<const TranscriptEntries> publish(const std::shared_ptr<const SessionDoc>& doc,
                                                          std::vector<ListedEntry> listing);
  // Entries held whole (read otherwise, or made by hand): every one kept,
  // each with a head of its own.
  static std::shared_ptr<const TranscriptEntries> of(std::vector<SharedEntry> entries);

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const ListedEntry& listed(std::size_t i) const { return entries_[i]; }
  std::string_view id(std::size_t i) const { return entries_[i].head->id(); }
  // The heads of the continuations folded into entry `i`, in order; few
  // entries have any.
  std::span<const SharedHead> folded(std::size_t i) const;
  EntryReading reading(std::size_t i) const;
  // Whether entry `i` is the same entry as `other`'s entry `j` (or as
  // `reading`), as read by one document: the same heads, so the same
  // content, whether or not it is kept.
  bool same_reading(std::size_t i, const TranscriptEntries& other, std::size_t j) const;
  bool same_reading(std::size_t i, const EntryReading& reading) const;
  // The entry's content: kept, or read from the document now (which may
  // have moved on since). Null when it cannot be read any more.
  SharedEntry at(std::size_t i) const;
  // The content of entries [begin, end), those not kept read on a few
  // threads at once; null where one cannot be read.
  std::vector<SharedEntry> at_range(std::size_t begin, std::size_t end) const;
  // Every entry's content, for the few readers that need them all at once.
  std::vector<SharedEntry> load_all() const;
  // Gives the entries from `begin` on that are read by their head alone
  // (not kept, nothing folded into them) to `read`, in order, with the
  // document locked once and the map that holds each, until one is not,
  // `read` returns false or `end` is reached: the position it stopped at,
  // whose entry `read` was given if it returned false. `begin` when the
  // document is gone. `read` must not call back into the document.
  using SettledRead = std::function<bool(std::size_t, const crdt::DeepReader&, const crdt::ContainerID&)>;
  std::size_t read_settled(std::size_t begin, std::size_t end, const SettledRead& read) const;
  // The same for a reader that walks several runs of entries at once, on
  // threads of its own, with the document locked once for them all:
  // `walk` is called with the document locked, and reads each run with
  // read_settled_in, its threads only reading what they share. False when
  // the document is gone.
  bool with_document(const std::function<void(const crdt::DeepReader&)>& walk) const;
  std::size_t read_settled_in(const crdt::DeepReader& reader, std::size_t begin, std::size_t end,
                              const SettledRead& read) const;

 private:
  std::vector<ListedEntry> entries_;
  // The folded heads of every entry that has any, ordered by the position
  // of the entry they fold into (`fold_at`), each entry's in order.
  std::vector<SharedHead> folds_;
  std::vector<std::uint32_t> fold_at_;
  std::weak_ptr<const SessionDoc> doc_;
};

using PublishedEntries = std::shared_ptr<const TranscriptEntries>;

}  // namespace tavik::doc
