#pragma once
// A chat's transcript as agents read it: each message's plain text, one
// short line per image, visual, tool call and answered question, its errors,
// optionally its reasoning, and the question it still waits on. Entries that
// continue an earlier message are folded into it.
//
//   auto messages = transcript::render_entries(doc.read_entries(), false, true);
//   for (const auto& m : messages) print(m.time, m.text, m.lines);
//
// How the messages are windowed and printed is up to the caller.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "doc/schema.hpp"
#include "json/value.hpp"

namespace tavik::doc {
struct TranscriptDesync;
}

namespace tavik::mcp::transcript {

struct RenderedMessage {
  std::string id;
  // RFC 3339 in UTC, whole seconds ("2024-05-01T09:30:00Z"); empty for a
  // time outside the years 0000 to 9999.
  std::string time;
  std::string device_id;
  // The text parts that hold more than white space, joined with "\n\n".
  std::string text;
  // The reasoning parts, joined the same way; none when there are none or
  // reasoning was not asked for.
  std::optional<std::string> reasoning;
  // One line per image, visual, tool call and answered question, in order.
  std::vector<std::string> lines;
  std::vector<std::string> errors;
  // {"requestId": ..., "questions": [...]} of the last unanswered question.
  std::optional<json::Value> pending_question;
  std::int64_t created_at_ms = 0;
  doc::MessageRole role = doc::MessageRole::Assistant;
  std::optional<doc::MessageStatus> status;
};

// What one tool answer shows of a transcript is bounded, so that a message
// of megabytes reaches an agent at a size its context can take (common
// agent clients refuse a tool result past about 25,000 tokens, some
// 100 KiB). A message's text, and its reasoning, keep their first 12 KiB
// and last 4 KiB with a note between of how much was left out; its tool
// lines and errors keep the newest that fit in 8 KiB, after one line saying
// how many earlier ones were left out. An answer of several messages keeps
// the newest that fit in `kAnswerBytes` (at least one) and says in its
// paging fields where the rest begins.
inline constexpr std::size_t kMessageTextBytes = 16 * 1024;
inline constexpr std::size_t kMessageLinesBytes = 8 * 1024;
inline constexpr std::size_t kAnswerBytes = 64 * 1024;

// One rendered message per entry, in order, continuations merged into the
// message they continue when it was rendered before them, each cut to the
// bounds above. Tool calls and answered questions appear only with
// `include_tools`.
std::vector<RenderedMessage> render_entries(std::span<const doc::SessionMessageEntry> entries,
                                            bool include_reasoning, bool include_tools);

// How many of the newest of `messages` (oldest first) fit together in
// `kAnswerBytes`: at least one when there is one.
std::size_t newest_within_answer(std::span<const RenderedMessage> messages);

// The line of one tool call: its head, " → " and the first line of its
// output when there is one, then " (error)" or " (running)".
std::string tool_line(const doc::MessagePart::Tool& tool);

// The first `n` characters of `text`, with "…" after them when there were
// more.
std::string shorten(std::string_view text, std::size_t n);

// What a reader of a followed transcript reports when an update does not fit
// its copy: "transcript: " and the desync's own text.
std::string desync_text(const doc::TranscriptDesync& desync);

}  // namespace tavik::mcp::transcript
