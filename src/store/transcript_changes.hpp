#pragma once
// What the latest changes of an open chat document did to its transcript,
// kept so that the transcript publisher can send watchers small deltas
// instead of whole entries: which message parts were touched, and for parts
// that only a transcript replay wrote, how long their text already is.
//
// The chat's change hook feeds every change event in while somebody watches
// the transcript and resets the tracker otherwise, so nothing piles up for a
// chat nobody follows:
//
//   auto changes = std::make_shared<TranscriptChanges>();
//   changes->observe(session_doc.doc(), event);    // watched
//   changes->reset();                              // not watched
//   changes->with_state([](TranscriptChangeState& s) { ... read, clear ... });
//
// Threads: every method takes the tracker's lock; `observe` reads the
// document (through the document's own lock) while holding it.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "crdt/doc.hpp"
#include "doc/transcript_delta.hpp"

namespace tavik::store {

// The origin of commits and imports that replay a transcript written
// elsewhere; their text lengths become the watchers' baseline.
inline constexpr std::string_view kTranscriptReplayOrigin = "tavik:transcript-replay";

// What the watchers of a transcript already hold: per entry id, per part id,
// the length in UTF-8 bytes of the part's text.
using TranscriptBaseline = doc::TranscriptBaseline;

// One message part touched since the tracker was last reset.
struct TranscriptPartChange {
  // The UTF-8 length of the part's text as of the last replay that wrote it.
  std::optional<std::uint64_t> known_len;
  // A change that was not a replay touched the part: its text may differ
  // from anything a replay recorded.
  bool changed = false;
  // The message entry the part was last seen in.
  crdt::ContainerID entry;

  friend bool operator==(const TranscriptPartChange&, const TranscriptPartChange&) = default;
};

struct TranscriptChangeState {
  bool messages_changed = false;  // something under the root list "messages" changed
  std::unordered_map<crdt::ContainerID, TranscriptPartChange> parts;  // by the part's map container
  std::shared_ptr<TranscriptBaseline> baseline = std::make_shared<TranscriptBaseline>();
};

class TranscriptChanges {
 public:
  // Records one change event of the chat document `doc`.
  void observe(const crdt::Doc& doc, const crdt::DocEvent& event);
  // Forgets everything and starts a fresh, empty baseline.
  void reset();

  // Runs `f` on the state under the tracker's lock.
  template <class F>
  decltype(auto) with_state(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(state_);
  }
  // A copy of the state (the baseline stays shared).
  TranscriptChangeState read() const;

 private:
  mutable std::mutex mutex_;  // taken before the document's own lock
  TranscriptChangeState state_;
};

}  // namespace tavik::store
