#pragma once
// The frames of a chat's transcript stream, worked out from the transcripts
// the document host publishes: the opening frame that brings a watcher up to
// date (the whole transcript, its newest entries, what a watcher that says
// what it holds lacks, or a window of it), then a delta against the list the
// previous frame left. Nothing here waits or touches a channel: the stream
// reads a published transcript and hands it to a pass, which answers the
// next frame or none when nothing a watcher sees changed.
//
//   LiveFrames live(part_patches);
//   for (;;) {
//     if (live.primed()) wait for a new snapshot;
//     if (auto frame = live.pass(snapshot.entries, snapshot.baseline, doc.context_usage()))
//       send(frame_text(*frame));
//   }
//
// A frame's JSON object holds, in this order: the frame's own keys ("reset",
// or "upsert", "append", "remove", "parts" when any, "count"), then
// "contextUsage" (null when absent), "replayBaseline" when set, "since" and
// "orderSum" on the first frame of a known opening, "historyPending" on the
// first frame of a tail opening, and "window" on every frame of a window.
// Every length counts bytes of UTF-8.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "doc/schema.hpp"
#include "doc/transcript_delta.hpp"
#include "doc/transcript_entries.hpp"
#include "json/json.hpp"

namespace tavik::rpc {
class ItemPages;
}

namespace tavik::engine {

// A published transcript's entries and replay baseline, shared with the
// document host: a new publication brings new objects for what changed.
using SharedEntries = doc::PublishedEntries;
using SharedBaseline = std::shared_ptr<const doc::TranscriptBaseline>;

// What `WatchDocMessages` reads of its params beside `chatId`.
struct DocMessagesOptions {
  bool opening_tail = false;  // only the JSON value true sets it
  bool part_patches = false;  // likewise
  std::optional<doc::TranscriptWindow> window;
  std::optional<std::vector<doc::BaselineEntry>> known;
};

// Reads the options, `window` before `known`; a present one that does not
// read gives the reader's message. Missing or null options are absent.
[[nodiscard]] std::expected<DocMessagesOptions, std::string> read_doc_messages_options(const json::Node& params);

// Per entry, per part id: the byte length of a text or reasoning part's
// text, 0 for a part of any other kind.
doc::TranscriptBaseline part_lengths_of(std::span<const doc::SharedEntry> entries);
doc::TranscriptBaseline part_lengths_of(std::span<const doc::SessionMessageEntry> entries);
doc::TranscriptBaseline part_lengths_of(const doc::TranscriptEntries& entries);

// Every entry and part of either, the larger length where both have one.
doc::TranscriptBaseline merge_baselines(const doc::TranscriptBaseline& a, const doc::TranscriptBaseline& b);

// 64-bit FNV-1a over every entry id in order, each followed by a zero byte,
// so a watcher can confirm that the order of its list matches.
std::uint64_t order_sum(std::span<const doc::SharedEntry> entries);
std::uint64_t order_sum(const doc::TranscriptEntries& entries);

// One stream item before it is written.
struct DocFrame {
  doc::TranscriptFrame frame;
  // Set for a reset of a published transcript: its entries, written from
  // the shared objects (a long one's settled entries straight from the
  // document) instead of copies; `frame` is then an empty reset.
  SharedEntries reset_entries;
  std::optional<doc::ContextUsage> context_usage;
  std::optional<doc::TranscriptBaseline> replay_baseline;
  // The replay baseline is the part lengths of `reset_entries`, worked out
  // as they are written rather than kept beside them.
  bool baseline_of_reset = false;
  std::optional<std::uint64_t> since_order_sum;  // the first frame of a known opening
  bool history_pending = false;                  // the first frame of a tail opening
  std::optional<doc::TranscriptWindowInfo> window;
};

// The frame's JSON object as text.
std::string frame_text(const DocFrame& frame);

// Whether the frame is a reset long enough to be written in pages.
bool paged(const DocFrame& frame);
// The text frame_text gives, written a page at a time from the frame's
// entries (shared or its own), so that a long reset is never held whole.
std::unique_ptr<rpc::ItemPages> frame_pages(DocFrame frame);

// What a live stream knows when it starts after an opening frame: the list
// that frame left, the replay baseline object last seen, what the watcher is
// known to hold, and the context usage it was sent.
struct LiveOpening {
  SharedEntries previous;
  SharedBaseline seen_baseline;
  doc::TranscriptBaseline subscriber;
  std::optional<doc::ContextUsage> context_usage;
};

// The frames of a live stream: a reset with the whole transcript first
// (unless it starts after an opening), then deltas.
class LiveFrames {
 public:
  explicit LiveFrames(bool part_patches, std::optional<LiveOpening> opening = std::nullopt);

  // A frame was computed (or an opening given): the next pass is worth
  // making only once a new transcript was published.
  bool primed() const { return previous_ != nullptr; }

  // The frame that brings the watcher from the previous list to `entries`,
  // or none when neither the list, the context usage nor the replay
  // baseline changed. `baseline` is compared by identity: a publication
  // that did not touch it hands the same object on.
  std::optional<DocFrame> pass(SharedEntries entries, SharedBaseline baseline,
                               std::optional<doc::ContextUsage> context_usage);

 private:
  bool part_patches_;
  SharedEntries previous_;
  SharedBaseline seen_baseline_;
  doc::TranscriptBaseline subscriber_;
  // After a reset: the entries it sent, of which `subscriber_` is made
  // once a baseline needs it.
  SharedEntries subscriber_from_;
  std::optional<doc::ContextUsage> context_usage_;
};

// The frames of a window stream: each relative to the previous window,
// without part patches or replay baselines, always with the window's info.
class WindowFrames {
 public:
  explicit WindowFrames(doc::TranscriptWindow window) : window_(std::move(window)) {}

  bool primed() const { return primed_; }

  // None when the window's entries, its info and the context usage are as
  // they were.
  std::optional<DocFrame> pass(const doc::TranscriptEntries& entries, std::optional<doc::ContextUsage> context_usage);

 private:
  doc::TranscriptWindow window_;
  bool primed_ = false;
  std::vector<doc::SharedEntry> previous_;
  std::vector<doc::EntryReading> previous_listed_;  // what `previous_` was read from
  std::optional<doc::TranscriptWindowInfo> info_;
  std::optional<doc::ContextUsage> context_usage_;
};

// The first frame for a watcher that says what it holds: only what it lacks
// (whole entries, with their part lengths as the replay baseline), or a
// reset when its list cannot be brought up to date; marked with "since" and
// the transcript's order sum. `subscriber` is what the watcher holds
// afterwards, for the live stream that follows.
struct KnownOpening {
  DocFrame frame;
  doc::TranscriptBaseline subscriber;
};
KnownOpening known_opening(std::span<const doc::BaselineEntry> known, std::span<const doc::SharedEntry> entries,
                           std::optional<doc::ContextUsage> context_usage);
// The same for a published transcript; a reset is written from it.
KnownOpening known_opening(std::span<const doc::BaselineEntry> known, const SharedEntries& entries,
                           std::optional<doc::ContextUsage> context_usage);

// The first frame of a tail opening: a reset with the newest entries,
// marked "historyPending" since the whole transcript follows.
DocFrame tail_opening(std::vector<doc::SessionMessageEntry> tail, std::optional<doc::ContextUsage> context_usage);

}  // namespace tavik::engine
