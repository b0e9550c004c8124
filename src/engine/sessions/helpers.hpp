#pragma once
// Small free functions the run driver, dispatch and the run table share:
// tunable waits read from the environment, the cadence of transcript
// commits, compacting parts for the document and writing a turn's open
// segment, recognising subagent spawns, naming stored tool images and
// subagent documents, the identity of an agent executable on disk, and
// recognising an agent's "session not found".
//
//   auto when = next_commit(last_commit);          // commit no earlier than this
//   if (auto r = sync_segment(doc, segment, ids, parts); r && !*r) log(r->error());
//   if (resume_rejected(error)) start a fresh session instead of resuming

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "doc/doc_error.hpp"
#include "doc/parts.hpp"
#include "doc/schema.hpp"

namespace tavik::engine {

// --- environment -------------------------------------------------------------

// A number of milliseconds as the engine's variables hold it: an unsigned
// decimal with an optional leading "+", fitting 64 bits. Anything else (a
// lone sign, a minus, blanks, letters, an empty text) is none. Values past
// the largest duration are held at it.
std::optional<std::chrono::milliseconds> parse_millis(std::string_view text);
// The variable `name` read by `parse_millis`; none when unset or not valid
// UTF-8.
std::optional<std::chrono::milliseconds> env_millis(const char* name);

inline constexpr std::chrono::milliseconds kDefaultWakeGrace{15'000};
// `TAVIK_WAKE_GRACE_MS`, else 15 seconds.
std::chrono::milliseconds wake_grace();

// --- transcript segments -------------------------------------------------------

// The texts of the text parts, in order, joined with a line feed.
std::string folded_text(std::span<const doc::MessagePart> parts);

// Commits of a turn's open segment stay at least this far apart.
inline constexpr std::chrono::milliseconds kCommitSpacing{120};
using CommitClock = std::chrono::steady_clock;
// `now` when nothing was committed yet, else the later of `now` and the last
// commit plus kCommitSpacing.
CommitClock::time_point next_commit(std::optional<CommitClock::time_point> last, CommitClock::time_point now);
inline CommitClock::time_point next_commit(std::optional<CommitClock::time_point> last) {
  return next_commit(last, CommitClock::now());
}

// How much of an automatic tool review's texts a stored tool part keeps.
inline constexpr std::size_t kStoredReviewRiskChars = 32;
inline constexpr std::size_t kStoredReviewReasonChars = 600;

// The parts as a chat's document stores them: the same parts in the same
// order, with each tool part's call in its stored form (no file contents,
// edit strings or tool inputs) and its review's risk and reason cut to
// kStoredReviewRiskChars and kStoredReviewReasonChars characters. Every other
// part is copied as it is; the input is left unchanged.
std::vector<doc::MessagePart> compact_parts(std::span<const doc::MessagePart> parts);
// The same for a turn's held parts, at their positions.
doc::TurnParts compact_parts(const doc::TurnParts& parts);

// What a turn's assistant message is written under.
struct SegmentIds {
  std::string entry_id;
  std::string device_id;
  std::int64_t created_at = 0;  // ms since the Unix epoch
};

// Writes what changed of the buffered parts, compacted, into the turn's
// segment, opening it on first use. Nothing (and no write) while no part is
// buffered. A failed write leaves the changes to the next one.
std::optional<doc::DocResult<void>> sync_segment(const doc::SessionDoc& doc, std::optional<doc::SegmentWriter>& segment,
                                                 const SegmentIds& ids, doc::TurnParts& parts);
// Closes the turn's segment with the buffered parts, compacted, and
// `status`, opening one first when parts are buffered but none is open.
// Nothing when there is neither. The segment is consumed either way.
std::optional<doc::DocResult<void>> finish_segment(const doc::SessionDoc& doc,
                                                   std::optional<doc::SegmentWriter>& segment, const SegmentIds& ids,
                                                   doc::TurnParts& parts, doc::MessageStatus status);
// The same for parts held as a plain list, every one taken as changed.
std::optional<doc::DocResult<void>> sync_segment(const doc::SessionDoc& doc, std::optional<doc::SegmentWriter>& segment,
                                                 const SegmentIds& ids, std::span<const doc::MessagePart> parts);
std::optional<doc::DocResult<void>> finish_segment(const doc::SessionDoc& doc,
                                                   std::optional<doc::SegmentWriter>& segment, const SegmentIds& ids,
                                                   std::span<const doc::MessagePart> parts, doc::MessageStatus status);

// Whether the tool call `call_id` spawned a subagent: a buffered tool part
// of that id named "Agent" or "Agent: …" says so; otherwise the document.
bool is_chat_spawn(std::string_view call_id, const doc::TurnParts& parts, const doc::SessionDoc& doc);
bool is_chat_spawn(std::string_view call_id, std::span<const doc::MessagePart> parts, const doc::SessionDoc& doc);

// --- names ---------------------------------------------------------------------

// "tool-<16 hex of SHA-256(key)>-<64 hex of SHA-256(bytes)>".
std::string tool_image_id(std::string_view key, std::string_view bytes);

// The document id of a subagent's chat: "<parent>--sub--<subagent id>" when
// the subagent id is non-empty, only ASCII letters, digits, "-" and "_",
// and the whole id fits 128 bytes; otherwise the first 16 hex digits of the
// SHA-256 of the subagent id stand in for it.
std::string subagent_doc_id(std::string_view parent_chat_id, std::string_view subagent_id);

// --- agent executables -----------------------------------------------------------

// Finds the agent executable, if there is one.
using ExecutableLocator = std::function<std::optional<std::filesystem::path>()>;

// "<canonical path>:<modification time>:<size>", the time as
// "Some(SystemTime { tv_sec: S, tv_nsec: N })" (or "None"); none when there
// is no path or it cannot be resolved or examined. Changes whenever the file
// is replaced or rebuilt. Blocking.
std::optional<std::string> binary_identity(const ExecutableLocator& locate);

// Whether the executable was modified less than a minute ago; false without
// a path, without a readable time, or for a time in the future. Blocking.
bool cli_replaced_recently(const ExecutableLocator& locate);
bool cli_replaced_recently(const ExecutableLocator& locate, std::chrono::system_clock::time_point now);

// --- texts -----------------------------------------------------------------------

// `text` when it has at most `n` characters (code points); otherwise its
// first `n` characters without the white space they end in, and "…".
std::string truncate_with_ellipsis(std::string_view text, std::size_t n);

// Whether an agent's error says the session to resume is gone.
bool resume_rejected(std::string_view error);

}  // namespace tavik::engine
