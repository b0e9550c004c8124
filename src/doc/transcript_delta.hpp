#pragma once
// Keeping a watcher's copy of a chat transcript up to date with small
// frames: a reset carries the whole transcript, a delta carries what turns
// the watcher's copy into the current list (whole entries inserted or moved,
// text appended to a streaming part, parts patched in place, entries
// removed) and the entry count the copy must end with.
//
//   Sender:   frame = diff_transcript(last_sent, current, part_patches);
//             last_sent = current;
//   Receiver: if (auto ok = apply_transcript_frame(copy, frame); !ok) start over;
//
// While an answer streams, consecutive transcripts differ in one growing
// text part of the last entry, and the delta is one append of the new text.
// Entries are compared as shared objects first, so unchanged entries cost one
// lookup each. Everything here but `SentTranscript` is a pure function of its
// arguments; frames of one watcher must be computed and applied in the order
// they are sent.
//
// A sender that knows which entries changed (SessionDoc::read_entries_since)
// keeps a `SentTranscript` instead, so a streamed token costs the same at any
// transcript length:
//
//   auto read = doc.read_entries_since(mark);
//   mark = read.mark;
//   frame = read.whole ? sent.diff_to(std::move(read.entries), part_patches)
//                      : sent.diff_changed(read.changed, part_patches);
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "doc/schema_parts.hpp"
#include "json/json.hpp"
#include "proto/agent.hpp"

namespace tavik::doc {

// An entry inserted, replaced or moved: it goes right after `after`, or
// first when there is none.
struct TranscriptUpsert {
  std::optional<std::string> after;
  SessionMessageEntry entry;

  friend bool operator==(const TranscriptUpsert&, const TranscriptUpsert&) = default;

  static constexpr auto json = json::record<TranscriptUpsert>(
      "TranscriptUpsert",
      json::field<&TranscriptUpsert::after>("after", json::optional, json::null_when_absent),
      json::field<&TranscriptUpsert::entry>("entry"));
};

// Text added at the end of one text or reasoning part; `len` is the part's
// text length in bytes once it is added.
struct TextAppend {
  std::string entry;
  std::string part;
  std::string text;
  std::uint64_t len = 0;

  friend bool operator==(const TextAppend&, const TextAppend&) = default;

  static constexpr auto json = json::record<TextAppend>(
      "TextAppend", json::field<&TextAppend::entry>("entry"), json::field<&TextAppend::part>("part"),
      json::field<&TextAppend::text>("text"), json::field<&TextAppend::len, json::Usize>("len"));
};

// One part replaced at `at` (or added there, at the end of the list); `len`
// is the entry's part count once all of the frame's patches are applied.
struct PartPatch {
  std::string entry;
  std::uint64_t at = 0;
  MessagePart part;
  std::uint64_t len = 0;

  friend bool operator==(const PartPatch&, const PartPatch&) = default;

  static constexpr auto json = json::record<PartPatch>(
      "PartPatch", json::field<&PartPatch::entry>("entry"), json::field<&PartPatch::at, json::Usize>("at"),
      json::field<&PartPatch::part>("part"), json::field<&PartPatch::len, json::Usize>("len"));
};

namespace transcript_frame {

struct Reset {
  std::vector<SessionMessageEntry> reset;
  friend bool operator==(const Reset&, const Reset&) = default;
  static constexpr auto json =
      json::record<Reset>("Reset", json::field<&Reset::reset>("reset")).objects_only();
};

struct Delta {
  std::vector<TranscriptUpsert> upsert;
  std::vector<TextAppend> append;
  std::vector<std::string> remove;
  std::vector<PartPatch> parts;
  std::uint64_t count = 0;
  friend bool operator==(const Delta&, const Delta&) = default;
  static constexpr auto json =
      json::record<Delta>("Delta", json::field<&Delta::upsert>("upsert", json::defaulted),
                          json::field<&Delta::append>("append", json::defaulted),
                          json::field<&Delta::remove>("remove", json::defaulted),
                          json::field<&Delta::parts>("parts", json::defaulted, json::omitted_when_empty),
                          json::field<&Delta::count, json::Usize>("count"))
          .objects_only();
};

}  // namespace transcript_frame

// A reset or a delta, told apart by their keys: a reader tries "reset"
// first. The stream writes these keys into a larger object of its own.
struct TranscriptFrame {
  using Reset = transcript_frame::Reset;
  using Delta = transcript_frame::Delta;

  std::variant<Reset, Delta> value;

  friend bool operator==(const TranscriptFrame&, const TranscriptFrame&) = default;

  static constexpr auto json = json::untagged<&TranscriptFrame::value>(
      "TranscriptFrame", json::struct_variant<Reset>("reset", "Reset"),
      json::struct_variant<Delta>("delta", "Delta"));
};

// Writes the frame's keys into an object the caller has opened: a stream
// item carries the frame beside keys of its own ("contextUsage", "window").
void write_frame_keys(const TranscriptFrame& frame, json::Writer& w);

// Why a frame does not fit the receiver's copy; the copy is then lost.
struct TranscriptDesync {
  std::string message;
  // "transcript delta desync: <message>"
  std::string display() const;
  friend bool operator==(const TranscriptDesync&, const TranscriptDesync&) = default;
};

// What a watcher says it already holds, one element per entry in its order.
struct BaselineEntry {
  std::string id;
  std::uint64_t sum = 0;  // entry_sum_of the entry it holds
};

// The replay baseline a transcript snapshot carries to its streams: per
// entry id, per part id, the byte length of the part's text as the last
// transcript replay wrote it.
using TranscriptBaseline =
    std::map<std::string, std::map<std::string, std::uint64_t, std::less<>>, std::less<>>;

// The part of a transcript a watcher asks for: at most `limit` entries,
// leaving out the `offset` newest, and only entries after `after`. Only
// `limit` must be given: a watcher that does not page back leaves `offset`
// out (0), and `after` may be left off the end of the array form too.
struct TranscriptWindow {
  std::uint64_t limit = 0;
  std::uint64_t offset = 0;
  std::optional<std::string> after;

  friend bool operator==(const TranscriptWindow&, const TranscriptWindow&) = default;

  static constexpr auto json = json::record<TranscriptWindow>(
      "TranscriptWindow", json::field<&TranscriptWindow::limit, json::Usize>("limit"),
      json::field<&TranscriptWindow::offset, json::Usize>("offset", json::defaulted),
      json::field<&TranscriptWindow::after>("after", json::optional_default_none));
};

// Sent with a windowed list: the whole transcript's length, where the window
// starts in it, and the newest question still waiting for the person.
struct TranscriptWindowInfo {
  std::uint64_t total = 0;
  std::uint64_t start = 0;
  std::optional<proto::PendingInput> pending_input;

  friend bool operator==(const TranscriptWindowInfo&, const TranscriptWindowInfo&) = default;

  static constexpr auto json = json::record<TranscriptWindowInfo>(
      "TranscriptWindowInfo", json::field<&TranscriptWindowInfo::total, json::Usize>("total"),
      json::field<&TranscriptWindowInfo::start, json::Usize>("start"),
      json::field<&TranscriptWindowInfo::pending_input>("pendingInput", json::optional_default_none));
};

// The window's entries are a run of the list passed to `select_window`,
// valid as long as that list is.
struct SelectedWindow {
  std::span<const SharedEntry> entries;
  TranscriptWindowInfo info;
};

// 64-bit FNV-1a over the entry's JSON form, objects hashed with their keys
// in byte order, so the sum does not depend on how keys were written.
std::uint64_t entry_sum_of(const SessionMessageEntry& entry);

// The frame that turns `previous` (what the watcher holds: the current list
// of the last frame sent to it) into `current`. A reset when entry ids
// repeat in either list, or when at least half of five or more entries
// would travel whole.
TranscriptFrame diff_transcript(std::span<const SharedEntry> previous, std::span<const SharedEntry> current,
                                bool allow_part_patches);

class TranscriptEntries;
// The same between two publications of one document's transcript, loading
// only the entries that changed; an entry whose earlier content is not kept
// travels whole. None where diff_transcript would answer a reset: the
// caller sends `current` as one.
std::optional<TranscriptFrame::Delta> diff_published(const TranscriptEntries& previous,
                                                     const TranscriptEntries& current, bool allow_part_patches);

// What a sender keeps for one watcher: the list of the last frame sent, and
// whether its entry ids repeat. Each diff below returns exactly the frame
// `diff_transcript(entries(), current, ...)` returns, and makes `current`
// the list sent.
class SentTranscript {
 public:
  SentTranscript() = default;
  explicit SentTranscript(std::vector<SharedEntry> entries);

  const std::vector<SharedEntry>& entries() const { return entries_; }

  // Any new list: walks both lists.
  TranscriptFrame diff_to(std::vector<SharedEntry> current, bool allow_part_patches);

  // The list sent with the entries at the given positions replaced (the
  // last of several at one position counts), each position below the list's
  // length. While every replaced entry keeps its id, this costs only the
  // replaced entries; otherwise it falls back to `diff_to`.
  TranscriptFrame diff_changed(std::span<const ChangedEntry> changed, bool allow_part_patches);

 private:
  std::vector<SharedEntry> entries_;
  bool repeated_ids_ = false;
};

// The frame that turns what a watcher says it holds into `current`: whole
// entries only, and a reset when the shared ids stand in another order.
TranscriptFrame diff_from_baseline(std::span<const BaselineEntry> baseline,
                                   std::span<const SharedEntry> current);

TranscriptFrame reset_frame(std::span<const SharedEntry> entries);

SelectedWindow select_window(const TranscriptWindow& window, std::span<const SharedEntry> entries);
// What select_window works out from ids alone: the run [start, end) of a
// list of `n` entries whose ids `id_at` gives.
struct WindowRange {
  std::uint64_t start = 0, end = 0;
};
WindowRange window_range(const TranscriptWindow& window, std::uint64_t n,
                         const std::function<std::string_view(std::uint64_t)>& id_at);
// The newest input part of the entry that is not resolved yet, as a
// window's info names it.
std::optional<proto::PendingInput> pending_input_of(const SessionMessageEntry& entry);

// The append that turns `old_entry` into `new_entry`, when they differ only
// in one text or reasoning part whose new text extends the old one.
std::optional<TextAppend> try_text_append(const SessionMessageEntry& old_entry,
                                          const SessionMessageEntry& new_entry);

// The patches that turn `old_entry` into `new_entry`, when only parts
// changed in place (same ids) or were added at the end.
std::optional<std::vector<PartPatch>> try_part_patches(const SessionMessageEntry& old_entry,
                                                       const SessionMessageEntry& new_entry);

// Applies a frame to the receiver's copy. On a desync the changes made
// before it stay and the rest of the frame is not applied.
[[nodiscard]] std::expected<void, TranscriptDesync> apply_transcript_frame(
    std::vector<SessionMessageEntry>& transcript, TranscriptFrame frame);

}  // namespace tavik::doc
