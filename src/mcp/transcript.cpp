/*
 * Turns transcript entries into messages of limited size for agents. render_entries renders each
 * entry alone, folds a continuation into the message it continues, and cuts the messages to their
 * bounds once all folding is done; cutting earlier would let merged parts grow past the bounds
 * again. newest_within_answer is meant to run on the result, as it adds up the sizes of messages
 * as they stand. Long texts are cut at UTF-8 character starts and line lists between whole lines,
 * and no state is kept between calls.
 */
#include "mcp/transcript.hpp"

#include <algorithm>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/time.hpp"
#include "base/utf8.hpp"
#include "doc/transcript_delta.hpp"
#include "json/json.hpp"
#include "proto/view.hpp"

namespace tavik::mcp::transcript {

namespace {

// Both limits are counted in characters, as shorten does, not in bytes.
constexpr std::size_t kCommandChars = 160;
constexpr std::size_t kOutputChars = 200;

// 0000-01-01T00:00:00Z and 9999-12-31T23:59:59.999Z: the years an RFC 3339
// time can write.
constexpr std::int64_t kEarliestMs = -62'167'219'200'000;
constexpr std::int64_t kLatestMs = 253'402'300'799'999;

std::string time_text(std::int64_t ms) {
  // Gives an empty string for a time outside the range, instead of a year that the format cannot
  // write.
  if (ms < kEarliestMs || ms > kLatestMs) return {};
  std::int64_t seconds = ms / 1000;
  // C++ division rounds toward zero, so -1 ms gives 0 seconds with remainder -1 and is taken down
  // to -1, the last second of 1969. For -1000 ms the remainder is 0 and -1 stands.
  if (ms % 1000 < 0) --seconds;  // whole seconds, rounded down
  return base::format_rfc3339(base::Timestamp{seconds, 0});
}

bool blank(std::string_view text) {
  return base::trim_white_space(text).empty();
}

// Adds the separator even when `more` is empty, so callers check for empty or blank text first.
void join_into(std::string& into, std::string_view more) {
  if (!into.empty()) into += "\n\n";
  into += more;
}

// The question an entry still waits on, as agents are shown it.
struct PendingQuestion {
  std::string request_id;
  std::vector<proto::UserInputQuestion> questions;
  static constexpr auto json =
      json::record<PendingQuestion>("PendingQuestion", json::field<&PendingQuestion::request_id>("requestId"),
                                    json::field<&PendingQuestion::questions>("questions"));
};

// Picks the wording by the call's type at compile time. Types without a branch of their own reach
// the last one, which needs a `name` member, so a new kind of call without one does not compile
// until it gets a branch. Of these heads, just the exec command is shortened.
std::string head_of(const proto::ToolCall& call) {
  using C = proto::ToolCall;
  return std::visit(
      [](const auto& c) -> std::string {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, C::Exec>)
          return "exec: " + shorten(c.command, kCommandChars);
        else if constexpr (std::is_same_v<T, C::ReadFile>)
          return "read: " + c.path;
        else if constexpr (std::is_same_v<T, C::WriteFile>)
          return "write: " + c.path;
        else if constexpr (std::is_same_v<T, C::EditFile>)
          return "edit: " + c.path;
        else if constexpr (std::is_same_v<T, C::ApplyPatch>)
          return c.path ? "patch: " + *c.path : "patch";
        else if constexpr (std::is_same_v<T, C::Search>)
          return "search: " + c.pattern + (c.path ? " in " + *c.path : std::string());
        else if constexpr (std::is_same_v<T, C::Glob>)
          return "glob: " + c.pattern;
        else if constexpr (std::is_same_v<T, C::WebFetch>)
          return "fetch: " + c.url;
        else if constexpr (std::is_same_v<T, C::WebSearch>)
          return "web search: " + c.query;
        else if constexpr (std::is_same_v<T, C::Todo>) {
          auto done =
              std::count_if(c.items.begin(), c.items.end(), [](const auto& item) { return item.done; });
          return "todo: " + std::to_string(done) + "/" + std::to_string(c.items.size()) + " done";
        } else if constexpr (std::is_same_v<T, C::Mcp>)
          return "mcp: " + c.server + "/" + c.tool;
        else
          return c.name;
      },
      call.value);
}

RenderedMessage render_one(const doc::SessionMessageEntry& entry, bool include_reasoning,
                           bool include_tools) {
  RenderedMessage m;
  m.id = entry.id;
  m.time = time_text(entry.created_at);
  m.device_id = entry.device_id;
  m.created_at_ms = entry.created_at;
  m.role = entry.role;
  m.status = entry.status;
  for (const doc::MessagePart& part : entry.parts) {
    part.visit(
        [&](const auto& p) {
          using T = std::decay_t<decltype(p)>;
          if constexpr (std::is_same_v<T, doc::MessagePart::Text>) {
            // Blank parts are skipped so that they leave no stray separators; the others are
            // joined untrimmed.
            if (!blank(p.text)) join_into(m.text, p.text);
          } else if constexpr (std::is_same_v<T, doc::MessagePart::Image>) {
            m.lines.push_back("image: " + p.path);
          } else if constexpr (std::is_same_v<T, doc::MessagePart::Visual>) {
            m.lines.push_back("visual: " + p.path);
          } else if constexpr (std::is_same_v<T, doc::MessagePart::Reasoning>) {
            if (include_reasoning && !blank(p.text)) {
              // Created at the first part that is not blank, so reasoning stays unset, not empty,
              // when there is nothing to show.
              if (!m.reasoning) m.reasoning.emplace();
              join_into(*m.reasoning, p.text);
            }
          } else if constexpr (std::is_same_v<T, doc::MessagePart::Tool>) {
            if (include_tools) m.lines.push_back(tool_line(p));
          } else if constexpr (std::is_same_v<T, doc::MessagePart::Input>) {
            // An unanswered question is kept even without include_tools, since it tells what the
            // chat is waiting for; a later one in the same entry replaces it. An answered question
            // turns into lines, and only if input_outcome yields something.
            if (!p.resolved) {
              m.pending_question = json::to_value(PendingQuestion{p.request_id, p.questions});
            } else if (include_tools) {
              if (auto outcome = proto::input_outcome(p.questions, p.answers))
                for (const proto::AnswerLine& line : outcome->lines())
                  m.lines.push_back("question: " + line.display());
            }
          } else if constexpr (std::is_same_v<T, doc::MessagePart::Error>) {
            m.errors.push_back(p.message);
          }
          // A fork or a switch of harness says nothing an agent reads.
        });
  }
  return m;
}

// The earlier message keeps its id, time, device and role. Text, reasoning, lines and errors are
// appended, while status and pending question are replaced only when the continuation has its own,
// so a continuation without a question leaves an earlier one standing.
void merge_into(RenderedMessage& into, RenderedMessage&& more) {
  if (!more.text.empty()) join_into(into.text, more.text);
  if (more.reasoning) {
    if (!into.reasoning)
      into.reasoning = std::move(more.reasoning);
    else
      join_into(*into.reasoning, *more.reasoning);
  }
  into.lines.insert(into.lines.end(), std::make_move_iterator(more.lines.begin()),
                    std::make_move_iterator(more.lines.end()));
  into.errors.insert(into.errors.end(), std::make_move_iterator(more.errors.begin()),
                     std::make_move_iterator(more.errors.end()));
  if (more.pending_question) into.pending_question = std::move(more.pending_question);
  if (more.status) into.status = more.status;
}

// `text` kept within kMessageTextBytes: its head and its tail around a note
// of what was left out between them.
void bound_text(std::string& text) {
  // Beyond this line the size is above 16384 bytes, so subtracting the 4096 byte tail cannot wrap
  // and the tail starts after the head's limit. An ASCII text of 20000 bytes keeps bytes 0 to
  // 12287 and those from 15904 on, and the note reports 3616 left out. The note comes on top of
  // the kept bytes.
  if (text.size() <= kMessageTextBytes) return;
  constexpr std::size_t kTail = kMessageTextBytes / 4;
  const std::size_t head_end = base::utf8_character_start(text, kMessageTextBytes - kTail);
  const std::size_t tail_start = base::utf8_character_start(text, text.size() - kTail);
  std::string out = text.substr(0, head_end);
  out += "\n\n[\u2026 " + std::to_string(tail_start - head_end) +
         " bytes of this message left out: an answer shows at most " + std::to_string(kMessageTextBytes / 1024) +
         " KiB of one message \u2026]\n\n";
  out.append(text, tail_start);
  text = std::move(out);
}

// The newest lines that fit in `budget` bytes, after one saying how many
// earlier ones were left out; what is kept is taken off `budget`.
void bound_lines(std::vector<std::string>& lines, std::size_t& budget, std::string_view what) {
  std::size_t kept = 0;
  // Walks back from the newest line and stops at the first that does not fit, even if an older,
  // shorter one would. With 8192 bytes and lines of 5000, 4000 and 3000 bytes, oldest first, the
  // last two are kept and one is reported as left out.
  while (kept < lines.size() && lines[lines.size() - 1 - kept].size() <= budget)
    budget -= lines[lines.size() - 1 - kept++].size();
  if (kept == lines.size()) return;
  const std::size_t left_out = lines.size() - kept;
  lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(left_out));
  lines.insert(lines.begin(), "[\u2026 " + std::to_string(left_out) + " earlier " + std::string(what) + " left out]");
  // Once something was dropped, nothing remains for a list bounded afterwards with the same
  // budget.
  budget = 0;
}

void bound_message(RenderedMessage& m) {
  bound_text(m.text);
  if (m.reasoning) bound_text(*m.reasoning);
  // Errors and tool lines share one budget, and errors draw on it first: if they overflow, the
  // tool lines shrink to little more than their note. Text and reasoning are each bounded
  // separately.
  std::size_t budget = kMessageLinesBytes;
  bound_lines(m.errors, budget, "errors");
  bound_lines(m.lines, budget, "tool lines");
}

// About what a rendered message takes in an answer.
std::size_t answer_bytes(const RenderedMessage& m) {
  constexpr std::size_t kRecord = 200;  // its keys, ids and times
  std::size_t n = kRecord + m.text.size() + (m.reasoning ? m.reasoning->size() : 0);
  for (const auto& line : m.lines) n += line.size() + 3;
  for (const auto& error : m.errors) n += error.size() + 3;
  if (m.pending_question) n += json::to_text(*m.pending_question).size();
  return n;
}

}  // namespace

std::size_t newest_within_answer(std::span<const RenderedMessage> messages) {
  std::size_t used = 0;
  std::size_t kept = 0;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    used += answer_bytes(*it);
    // Testing `kept` first lets the newest message through whatever its size. With sizes of 30000,
    // 30000 and 10000 bytes, oldest first, the sum goes 10000, 40000, 70000; the last is over
    // 65536, so 2 are kept.
    if (kept > 0 && used > kAnswerBytes) break;
    ++kept;
  }
  return kept;
}

std::string shorten(std::string_view text, std::size_t n) {
  std::string_view rest = text;
  // `rest` is what remains after the characters taken so far; decode_utf8 moves it on by one
  // character when it succeeds.
  for (std::size_t taken = 0; taken < n && !rest.empty(); ++taken) {
    // A byte that starts no character counts as one.
    if (!base::decode_utf8(rest)) rest.remove_prefix(1);
  }
  // Nothing remains, so the text had at most n characters and gets no ellipsis: with n = 3, "abc"
  // stays as it is and "abcd" becomes "abc" followed by the ellipsis.
  if (rest.empty()) return std::string(text);
  return std::string(text.substr(0, text.size() - rest.size())) + "\u2026";
}

std::string tool_line(const doc::MessagePart::Tool& tool) {
  std::string line = head_of(tool.call);
  if (tool.output) {
    // Trimmed before the first line is taken, so output that opens with blank lines still shows
    // its first real line. Output of white space alone adds no arrow.
    std::string_view out = base::trim_white_space(*tool.output);
    if (!out.empty()) {
      std::string_view first = out.substr(0, out.find('\n'));
      if (first.ends_with('\r')) first.remove_suffix(1);
      line += " \u2192 " + shorten(first, kOutputChars);
    }
  }
  // The error mark wins: a call that failed and is also unresolved is not shown as running.
  if (tool.is_error)
    line += " (error)";
  else if (!tool.resolved)
    line += " (running)";
  return line;
}

std::vector<RenderedMessage> render_entries(std::span<const doc::SessionMessageEntry> entries,
                                            bool include_reasoning, bool include_tools) {
  std::vector<RenderedMessage> out;
  out.reserve(entries.size());
  for (const doc::SessionMessageEntry& entry : entries) {
    RenderedMessage m = render_one(entry, include_reasoning, include_tools);
    if (entry.continuation_of) {
      // Looks among the messages rendered so far, by the id of the entry each began with. A
      // continuation whose beginning lies outside the given entries finds no match and stands as a
      // message of its own.
      auto target = std::find_if(out.begin(), out.end(),
                                 [&](const RenderedMessage& r) { return r.id == *entry.continuation_of; });
      if (target != out.end()) {
        merge_into(*target, std::move(m));
        continue;
      }
    }
    out.push_back(std::move(m));
  }
  for (RenderedMessage& m : out) bound_message(m);
  return out;
}

std::string desync_text(const doc::TranscriptDesync& desync) {
  return "transcript: " + desync.display();
}

}  // namespace tavik::mcp::transcript
