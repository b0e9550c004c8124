#pragma once
// What an open chat document's latest changes did to its transcript, kept
// so that the transcript's watchers can be told which message parts they
// already hold: the parts a transcript replay wrote last, with the length
// of the text it left them, and the parts anything else touched.
//
// The chat's change hook feeds every change event in while somebody watches
// the transcript and resets the history otherwise, so nothing piles up for
// a chat nobody follows; each publication of the transcript asks for the
// baseline that travels with it:
//
//   auto history = std::make_shared<TranscriptHistory>();
//   history->observe(session_doc.doc(), event);               // watched
//   history->reset();                                          // not watched
//   auto baseline = history->baseline(session_doc.doc(), entries);
//
// Threads: every method takes the history's lock; `observe` and `baseline`
// read the document (through the document's own lock) while holding it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "crdt/doc.hpp"
#include "doc/schema.hpp"
#include "doc/schema_parts.hpp"
#include "doc/transcript_delta.hpp"

namespace tavik::store {

// The origin of imports that replay a transcript written elsewhere; the
// text lengths they leave become the watchers' baseline.
inline constexpr std::string_view kTranscriptReplayOrigin = "tavik:transcript-replay";

// What the watchers of a transcript already hold: per entry id, per part id,
// the length in UTF-8 bytes of the part's text.
using TranscriptBaseline = doc::TranscriptBaseline;

class TranscriptHistory {
 public:
  // One message part seen in a change since the history was last reset.
  struct Part {
    // The message map that holds the part.
    crdt::ContainerID message;
    // The UTF-8 length of the part's text as the last replay left it.
    std::optional<std::uint64_t> replay_len;
    // A change that was no replay touched the part: its text may differ
    // from anything a replay recorded, now and later.
    bool changed_locally = false;

    friend bool operator==(const Part&, const Part&) = default;
  };

  struct State {
    bool messages_changed = false;  // something under the root list "messages" changed
    std::unordered_map<crdt::ContainerID, Part> parts;  // by the part's map container
    std::shared_ptr<const TranscriptBaseline> baseline = std::make_shared<const TranscriptBaseline>();
  };

  // Records one change event of the chat document `doc`. A replay is an
  // import with exactly the replay origin; everything else is local.
  void observe(const crdt::Doc& doc, const crdt::DocEvent& event);
  // The baseline to publish with `entries` (the transcript as just read,
  // continuations not joined yet): the replay lengths of the parts still in
  // the transcript, a continuation's parts listed under the entry it
  // continues. The stored object itself when nothing under "messages"
  // changed or the result equals it, so that readers can tell an unchanged
  // baseline by identity.
  // Only the entries' heads are read (ids and what they continue).
  std::shared_ptr<const TranscriptBaseline> baseline(const crdt::Doc& doc, std::span<const doc::ListedEntry> entries);
  // Forgets everything and starts a fresh, empty baseline.
  void reset();

  // A copy of the state (the baseline stays shared).
  State read() const;

 private:
  mutable std::mutex mutex_;  // taken before the document's own lock
  State state_;
};

}  // namespace tavik::store
