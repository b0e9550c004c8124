/*
 * Answers an agent's reads of another chat: both tools resolve the chat, fetch a transcript window
 * through window_of, render its entries and write the result as JSON. get_chat joins the newest
 * message to a summary made from the space and session lists, while read_chat pages backwards from
 * the newest message and cuts a page that is too large. Positions are counted in transcript
 * entries, but what is returned is counted in rendered messages, which can be fewer because
 * continuations are merged.
 */
#include "mcp/tools_reading.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/co_try.hpp"
#include "json/json.hpp"
#include "mcp/chat_summary.hpp"
#include "mcp/joined_reads.hpp"
#include "mcp/resolve.hpp"
#include "mcp/transcript.hpp"
#include "mcp/transcript_follow.hpp"
#include "mcp/turn_wait.hpp"
#include "mcp/follow_records.hpp"
#include "mcp/value_writing.hpp"

namespace tavik::mcp::tools {
namespace {

// The summary object with more members after its own.
json::Value extended(const json::Value& summary, ObjectWriter more) {
  // Copies the members of both objects into a new one, the summary's first. Both values must be
  // objects, and as names are not compared, `more` should not repeat one of the summary's.
  ObjectWriter o;
  for (const json::Member& m : summary->members()) o.write_member(m.name(), json::Value::copy_of(m.value));
  json::Value tail = more.finish();
  for (const json::Member& m : tail->members()) o.write_member(m.name(), json::Value::copy_of(m.value));
  return o.finish();
}

std::optional<json::Value> pending_value(const std::optional<PendingInput>& pending) {
  if (!pending) return std::nullopt;
  return json::to_value(*pending);
}

// Writes the messages as JSON text and parses it back, which gives one array value that can be set
// as a member. The order of the messages is kept.
json::Value messages_value(const std::vector<transcript::RenderedMessage>& messages) {
  std::string text;
  json::Writer w(text);
  w.begin_array();
  for (const transcript::RenderedMessage& m : messages) {
    const json::Value record = turn_record_value(turn_record_of(m));
    w.value(*record);
  }
  w.end_array();
  return json::parse_own(text);
}

}  // namespace

rpc::Task<TavikResult<json::Value>> get_chat(Tavik tavik, proto::ChatArgs args) {
  auto resolving = resolve_chat(tavik, args.chat);
  TAVIK_CO_TRY(chat, co_await std::move(resolving));
  auto reading = spaces_and_sessions(tavik);
  TAVIK_CO_TRY(lists, co_await std::move(reading));
  const json::Value summary = summarize_chat(chat, lists.spaces, lists.sessions, now_utc());

  const TranscriptWindow newest{1, 0, std::nullopt};
  auto windowing = window_of(tavik, chat, newest);
  auto view = co_await std::move(windowing);
  ObjectWriter more;
  // By now the summary is complete, so an unreadable transcript costs the caller just the
  // transcript members and the tool still succeeds.
  if (!view) {
    more.write_member("transcriptError", view.error().display());
    co_return extended(summary, std::move(more));
  }
  const std::vector<transcript::RenderedMessage> rendered = transcript::render_entries(view->entries, false, true);
  // A missing statusStale, or one that is not a boolean, counts as not stale. A stale report
  // withholds the question, but messageCount and lastMessage are still given.
  const json::Node* stale = summary->find("statusStale");
  const bool is_stale = stale && stale->is_bool() && stale->as_bool();
  more.write_member("messageCount", view->total);
  more.write_member("pendingInput", is_stale ? std::nullopt : pending_value(view->pending_input));
  if (rendered.empty())
    more.write_member("lastMessage", std::optional<json::Value>());
  else
    more.write_member("lastMessage", turn_record_value(turn_record_of(rendered.back())));
  co_return extended(summary, std::move(more));
}

rpc::Task<TavikResult<json::Value>> read_chat(Tavik tavik, proto::ReadChatArgs args) {
  auto resolving = resolve_chat(tavik, args.chat);
  TAVIK_CO_TRY(chat, co_await std::move(resolving));
  const TranscriptWindow window{proto::transcript_limit(args), args.offset, std::nullopt};
  auto windowing = window_of(tavik, chat, window);
  TAVIK_CO_TRY(view, co_await std::move(windowing));

  std::vector<transcript::RenderedMessage> rendered =
      transcript::render_entries(view.entries, args.include_reasoning, args.include_tools.value_or(true));
  // Counts entries, not rendered messages, to match total and start. With total 100, start 50 and
  // 40 entries shown, 10 are newer. The comparison keeps the unsigned subtraction from wrapping
  // round to a huge number.
  const std::uint64_t shown = view.entries.size();
  const std::uint64_t newer = view.total >= view.start + shown ? view.total - view.start - shown : 0;
  // The newest messages of the window that fit in one answer; the older ones
  // left out count as older than what is returned, so the next page (its
  // offset the newest messages skipped, plus those returned) begins with them.
  const std::size_t fitting = transcript::newest_within_answer(rendered);
  std::uint64_t older = view.start;
  std::optional<std::string> note;
  // left_out counts rendered messages, while the paging fields count entries, so the first kept
  // message is looked up by id in the window to get its entry position. With total 100, start 50
  // and 40 unmerged entries of which 30 fit, left_out and before are 10, older becomes 60 and the
  // note gives offset 40: the 10 newer entries plus the 30 returned.
  if (fitting < rendered.size()) {
    const std::size_t left_out = rendered.size() - fitting;
    const std::string& first_kept = rendered[left_out].id;
    std::uint64_t before = 0;
    while (before < shown && view.entries[before].id != first_kept) ++before;
    older += before;
    // Must come after the search above, because first_kept refers to an element of this vector.
    rendered.erase(rendered.begin(), rendered.begin() + static_cast<std::ptrdiff_t>(left_out));
    note = std::to_string(left_out) + " older messages of this window are left out, to keep the answer within " +
           std::to_string(transcript::kAnswerBytes / 1024) + " KiB: read them with offset " +
           std::to_string(view.total - older);
  }
  ObjectWriter o;
  o.write_member("chatId", chat.id);
  o.write_member("title", chat.title);
  o.write_member("total", view.total);
  o.write_member("returned", static_cast<std::uint64_t>(rendered.size()));
  o.write_member("olderRemaining", older);
  o.write_member("newerSkipped", newer);
  o.write_member("pendingInput", pending_value(view.pending_input));
  o.write_member("messages", messages_value(rendered));
  if (note) o.write_member("note", *note);
  co_return o.finish();
}

}  // namespace tavik::mcp::tools
