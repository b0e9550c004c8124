/*
 * Turns raw inputs into what the sessions engine stores or decides on, keeping no state here
 * between calls. A turn's segment lives in the optional the caller passes: a sync or a finish
 * opens it on demand, writes a compacted copy of the parts, and finishing empties the optional
 * again. Results have two layers: an outer none means there was nothing to write, an inner error
 * means that opening or writing failed. Both questions about the executable rest on the same look
 * at the file on disk.
 */
#include "engine/sessions/helpers.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <variant>

#include "base/hash.hpp"
#include "base/utf8.hpp"
#include "doc/schema_parts.hpp"

namespace tavik::engine {

namespace fs = std::filesystem;

std::optional<std::chrono::milliseconds> parse_millis(std::string_view text) {
  // Only one sign is dropped, so "++5" fails at its second "+", and a lone "+" is caught by the
  // empty check below.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since unsigned overflow would wrap silently. At
    // 1844674407370955161 a next digit of 5 still fits and gives the 64-bit maximum, while a 6
    // lowers the bound to 1844674407370955160 and is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  constexpr auto most = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::milliseconds::rep>::max());
  // The unsigned range reaches past the signed count of a duration; without the clamp a huge value
  // would turn negative in the cast.
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(std::min(value, most)));
}

std::optional<std::chrono::milliseconds> env_millis(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return std::nullopt;
  std::string_view text(raw);
  if (!base::is_valid_utf8(text)) return std::nullopt;
  return parse_millis(text);
}

// A variable set to 0 counts and gives a zero wait; the default steps in only when no number could
// be read.
std::chrono::milliseconds wake_grace() { return env_millis("TAVIK_WAKE_GRACE_MS").value_or(kDefaultWakeGrace); }

std::string folded_text(std::span<const doc::MessagePart> parts) {
  std::string out;
  // A flag rather than a test for empty output: the texts "" and "a" give a line feed and then
  // "a", so an empty first text keeps its line.
  bool first = true;
  for (const auto& part : parts) {
    const auto* text = std::get_if<doc::MessagePart::Text>(&part.value);
    if (text == nullptr) continue;
    if (!first) out += '\n';
    out += text->text;
    first = false;
  }
  return out;
}

CommitClock::time_point next_commit(std::optional<CommitClock::time_point> last, CommitClock::time_point now) {
  if (!last) return now;
  // With a last commit at 1000 ms, a now of 1050 gives 1120 and a now of 1300 stays 1300.
  return std::max(now, *last + kCommitSpacing);
}

namespace {

doc::MessagePart compact_part(const doc::MessagePart& part) {
  doc::MessagePart out = part;
  auto* tool = out.get_if<doc::MessagePart::Tool>();
  if (tool == nullptr) return out;
  tool->call = doc::sanitize_tool_call(tool->call);
  if (tool->review) {
    // A reviewer's texts are shown as a badge and a note, not kept whole.
    if (auto& risk = tool->review->risk) risk = truncate_with_ellipsis(*risk, kStoredReviewRiskChars);
    // A cut text can end up one character over its limit, because the ellipsis is added after the
    // cut. An unset text stays unset.
    if (auto& reason = tool->review->reason) reason = truncate_with_ellipsis(*reason, kStoredReviewReasonChars);
  }
  return out;
}

}  // namespace

std::vector<doc::MessagePart> compact_parts(std::span<const doc::MessagePart> parts) {
  std::vector<doc::MessagePart> out;
  out.reserve(parts.size());
  for (const auto& part : parts) out.push_back(compact_part(part));
  return out;
}

doc::TurnParts compact_parts(const doc::TurnParts& parts) { return parts.transformed(compact_part); }

namespace {

// Opens the segment unless it is open; the failure of opening it.
std::optional<doc::DocError> ensure_segment(const doc::SessionDoc& doc, std::optional<doc::SegmentWriter>& segment,
                                            const SegmentIds& ids) {
  // A failed opening leaves the optional empty, so a later call tries again.
  if (segment) return std::nullopt;
  auto begun = doc::SegmentWriter::begin(doc, ids.entry_id, ids.device_id, ids.created_at);
  if (!begun) return std::move(begun.error());
  segment.emplace(std::move(*begun));
  return std::nullopt;
}

}  // namespace

std::optional<doc::DocResult<void>> sync_segment(const doc::SessionDoc& doc, std::optional<doc::SegmentWriter>& segment,
                                                 const SegmentIds& ids, doc::TurnParts& parts) {
  if (parts.empty()) return std::nullopt;
  // Opening comes before the changes are taken, so a failure here leaves them with the parts.
  if (auto failed = ensure_segment(doc, segment, ids)) return doc::DocResult<void>(std::unexpected(std::move(*failed)));
  auto changes = parts.take_changes();
  auto synced = segment->sync(compact_parts(parts), changes);
  if (!synced) {
    // Puts back what was taken above, so the next sync carries it. Returning here also keeps parts
    // that were not written from being released.
    parts.restore_changes(changes);
    return synced;
  }
  // What is stored and can change no more need not stay in memory.
  parts.release_written(segment->written());
  return synced;
}

std::optional<doc::DocResult<void>> finish_segment(const doc::SessionDoc& doc,
                                                   std::optional<doc::SegmentWriter>& segment, const SegmentIds& ids,
                                                   doc::TurnParts& parts, doc::MessageStatus status) {
  // An open segment is finished even without parts, so that it still receives its status.
  if (!segment && parts.empty()) return std::nullopt;
  if (auto failed = ensure_segment(doc, segment, ids)) return doc::DocResult<void>(std::unexpected(std::move(*failed)));
  doc::SegmentWriter writer = std::move(*segment);
  // Moving out of an optional leaves it engaged, so it must be reset. Doing so before the write
  // means that even a failed finish leaves the caller without an open segment.
  segment.reset();
  auto changes = parts.take_changes();
  return std::move(writer).finish(compact_parts(parts), changes, status);
}

std::optional<doc::DocResult<void>> sync_segment(const doc::SessionDoc& doc, std::optional<doc::SegmentWriter>& segment,
                                                 const SegmentIds& ids, std::span<const doc::MessagePart> parts) {
  if (parts.empty()) return std::nullopt;
  if (auto failed = ensure_segment(doc, segment, ids)) return doc::DocResult<void>(std::unexpected(std::move(*failed)));
  // A plain list records no changes, so there is nothing to take, restore or release around the
  // write.
  return segment->sync(compact_parts(parts));
}

std::optional<doc::DocResult<void>> finish_segment(const doc::SessionDoc& doc,
                                                   std::optional<doc::SegmentWriter>& segment, const SegmentIds& ids,
                                                   std::span<const doc::MessagePart> parts,
                                                   doc::MessageStatus status) {
  if (!segment && parts.empty()) return std::nullopt;
  if (auto failed = ensure_segment(doc, segment, ids)) return doc::DocResult<void>(std::unexpected(std::move(*failed)));
  doc::SegmentWriter writer = std::move(*segment);
  segment.reset();
  return std::move(writer).finish(compact_parts(parts), status);
}

bool is_chat_spawn(std::string_view call_id, const doc::TurnParts& parts, const doc::SessionDoc& doc) {
  // A buffered part that is no spawn call does not settle the matter; the document is still asked.
  if (const auto* tool = parts.tool(call_id); tool && doc::is_subagent_spawn_call(tool->call)) return true;
  return doc.has_subagent_spawn(call_id);
}

bool is_chat_spawn(std::string_view call_id, std::span<const doc::MessagePart> parts, const doc::SessionDoc& doc) {
  for (const auto& part : parts) {
    const auto* tool = part.get_if<doc::MessagePart::Tool>();
    if (tool != nullptr && tool->id == call_id && doc::is_subagent_spawn_call(tool->call)) return true;
  }
  return doc.has_subagent_spawn(call_id);
}

std::string tool_image_id(std::string_view key, std::string_view bytes) {
  // Equal key and bytes give the same id, 86 characters long: 5 + 16 + 1 + 64.
  return "tool-" + base::sha256_hex(key).substr(0, 16) + "-" + base::sha256_hex(bytes);
}

std::string subagent_doc_id(std::string_view parent_chat_id, std::string_view subagent_id) {
  static constexpr std::string_view kMarker = "--sub--";
  static constexpr std::size_t kMaxIdBytes = 128;
  const bool plain = !subagent_id.empty() && std::ranges::all_of(subagent_id, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
  std::string id(parent_chat_id);
  id += kMarker;
  // With a 36-byte parent the prefix takes 43 bytes, so a plain subagent id of 85 bytes is kept
  // and one of 86 is hashed.
  if (plain && id.size() + subagent_id.size() <= kMaxIdBytes) return id + std::string(subagent_id);
  return id + base::sha256_hex(subagent_id).substr(0, 16);
}

namespace {

struct FileFacts {
  fs::path canonical;
  struct timespec mtime {};
  std::uint64_t size = 0;
};

std::optional<FileFacts> examine(const ExecutableLocator& locate) {
  // Calling an empty std::function would throw, so a missing locator counts as no path.
  if (!locate) return std::nullopt;
  auto path = locate();
  if (!path) return std::nullopt;
  std::error_code ec;
  // Links are resolved first, so a link switched to another target yields a different path. The
  // error code form reports a missing file without throwing.
  auto canonical = fs::canonical(*path, ec);
  if (ec) return std::nullopt;
  struct stat st {};
  if (::stat(canonical.c_str(), &st) != 0) return std::nullopt;
  return FileFacts{std::move(canonical), st.st_mtim, static_cast<std::uint64_t>(st.st_size)};
}

}  // namespace

std::optional<std::string> binary_identity(const ExecutableLocator& locate) {
  auto facts = examine(locate);
  if (!facts) return std::nullopt;
  // Built from the path and metadata alone; the contents are not read. Nanoseconds are not padded,
  // so 5 reads as "tv_nsec: 5".
  return facts->canonical.string() + ":Some(SystemTime { tv_sec: " + std::to_string(facts->mtime.tv_sec) +
         ", tv_nsec: " + std::to_string(facts->mtime.tv_nsec) + " }):" + std::to_string(facts->size);
}

bool cli_replaced_recently(const ExecutableLocator& locate, std::chrono::system_clock::time_point now) {
  auto facts = examine(locate);
  if (!facts) return false;
  // The sum is in nanoseconds and is then cut to the clock's own tick, which may be coarser.
  const auto modified = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(facts->mtime.tv_sec) +
                                                                      std::chrono::nanoseconds(facts->mtime.tv_nsec)));
  // A future time would give a negative age, which is below 60 seconds and would otherwise count
  // as recent.
  if (modified > now) return false;
  // The bound is strict: an age of 59 seconds is recent, one of exactly 60 is not.
  return now - modified < std::chrono::seconds(60);
}

bool cli_replaced_recently(const ExecutableLocator& locate) {
  return cli_replaced_recently(locate, std::chrono::system_clock::now());
}

std::string truncate_with_ellipsis(std::string_view text, std::size_t n) {
  // Counts code points by their lead bytes, so a cut never splits one.
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // Reached only when a character beyond the first n begins, so a text of exactly n comes back
    // whole. "ab cd" with n = 3 stops at "c", trims "ab " and gives "ab…"; n = 0 turns any
    // non-empty valid text into "…".
    if (chars == n) return std::string(base::trim_white_space_end(text.substr(0, i))) + "…";
    ++chars;
  }
  return std::string(text);
}

bool resume_rejected(std::string_view error) {
  std::string lower(error);
  // Folds ASCII letters only, independent of the locale, and leaves other bytes alone.
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // Phrases here must be lower case, since they are sought in the folded text. They match anywhere
  // in it, so "Error: Session Not Found (x)" counts.
  for (std::string_view phrase :
       {"no conversation found", "conversation not found", "session not found", "thread not found"})
    if (lower.find(phrase) != std::string::npos) return true;
  return false;
}

}  // namespace tavik::engine
