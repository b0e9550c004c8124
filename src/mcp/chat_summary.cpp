/*
 * Builds the JSON object that describes a chat, joining the chat to its project and its session
 * through the lists the caller passes in. One `now` goes to the display status, the staleness
 * check and the age, so these members of a summary are judged at the same instant.
 * `summarize_chat` takes only the age from `status_of`, not its word.
 */
#include "mcp/chat_summary.hpp"

#include <chrono>

#include "json/json.hpp"
#include "mcp/resolve.hpp"
#include "mcp/value_writing.hpp"
#include "proto/view.hpp"

namespace tavik::mcp {
namespace {

// The empty optional string stands for null whatever the member's usual type, so the key is
// written either way.
void write_time_or_null(ObjectWriter& o, std::string_view key, const std::optional<base::Timestamp>& at) {
  if (at)
    o.write_member(key, *at);
  else
    o.write_member(key, std::optional<std::string>());
}

}  // namespace

base::Timestamp now_utc() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  std::int64_t seconds = ns / 1'000'000'000;
  std::int64_t rest = ns % 1'000'000'000;
  // Division rounds toward zero, so a clock before the epoch leaves a negative rest, which the
  // unsigned nanos cannot hold. One second is borrowed: -1 ns becomes -1 s and 999,999,999 ns.
  if (rest < 0) {
    rest += 1'000'000'000;
    --seconds;
  }
  return base::Timestamp{seconds, static_cast<std::uint32_t>(rest)};
}

StatusOf status_of(const std::optional<proto::Session>& session, base::Timestamp now) {
  if (!session) return StatusOf{"idle", std::nullopt};
  const proto::SessionStatus indicator = proto::effective_indicator(&*session, now);
  const std::string quoted = json::to_text(indicator);
  // Whole seconds from the report to now, the fraction dropped; never below 0.
  const base::Timestamp then = session->updated_at;
  std::uint64_t age = 0;
  if (now > then) {
    std::int64_t secs = now.seconds - then.seconds;
    // From 10.9 s to 12.1 s the seconds differ by 2, but only 1 whole second has passed. As `now`
    // is later, smaller nanos mean the seconds differ by at least 1, so the unsigned cast never
    // sees a negative number.
    if (now.nanos < then.nanos) --secs;
    age = static_cast<std::uint64_t>(secs);
  }
  // The indicator's JSON text is its name in quotes; dropping the first and last characters leaves
  // the bare word.
  return StatusOf{quoted.substr(1, quoted.size() - 2), age};
}

json::Value summarize_chat(const proto::Chat& chat, const std::vector<proto::Space>& spaces,
                           const std::vector<proto::Session>& sessions, base::Timestamp now) {
  // Points into the caller's `spaces`. It stays null both for a chat without a space and for one
  // whose space is not listed.
  const proto::Space* project = nullptr;
  if (chat.space_id)
    for (const proto::Space& s : spaces)
      if (s.id == *chat.space_id) {
        project = &s;
        break;
      }
  const std::optional<proto::Session> session = session_for(sessions, chat);
  const StatusOf status = status_of(session, now);
  const proto::DisplayStatus shown =
      proto::display_status_from(chat.last_message_at, chat.last_seen_at, session ? &*session : nullptr, now);

  ObjectWriter o;
  o.write_member("id", chat.id);
  o.write_member("title", chat.title);
  if (project) {
    ObjectWriter p;
    p.write_member("id", project->id);
    p.write_member("name", project->display_name());
    p.write_member("path", project->path);
    o.write_member("project", p.finish());
  } else {
    o.write_member("project", std::optional<std::string>());
  }
  o.write_member("deviceId", chat.device_id);
  // The chat's own directory wins over the project's path; with neither, the member is null.
  if (chat.cwd)
    o.write_member("cwd", *chat.cwd);
  else
    o.write_member("cwd", project ? std::optional<std::string>(project->path) : std::nullopt);
  o.write_member("branch", chat.branch);
  if (chat.config) {
    o.write_member("harness", chat.config->harness);
    o.write_member("model", chat.config->model);
    o.write_member("reasoning", chat.config->reasoning);
  } else {
    o.write_member("harness", std::optional<std::string>());
    o.write_member("model", std::optional<std::string>());
    o.write_member("reasoning", std::optional<std::string>());
  }
  o.write_member("archived", chat.archived);
  o.write_member("parentChatId", chat.parent_chat_id);
  o.write_member("childKind", chat.child_kind);
  // This is derived from the message and seen times as well as the session, while "sessionStatus"
  // below is the session's own field, unadjusted even when "statusStale" is true.
  o.write_member("status", shown);
  if (session)
    o.write_member("sessionStatus", session->status);
  else
    o.write_member("sessionStatus", std::optional<std::string>());
  o.write_member("statusStale", session ? proto::session_stale(*session, now) : false);
  o.write_member("lastTurnOutcome", session ? session->last_turn_outcome : std::nullopt);
  o.write_member("terminalActivity", session ? session->terminal_activity : std::nullopt);
  if (status.age_secs)
    o.write_member("statusAgeSecs", *status.age_secs);
  else
    o.write_member("statusAgeSecs", std::optional<std::string>());
  write_time_or_null(o, "lastMessageAt", chat.last_message_at);
  o.write_member("lastMessagePreview", chat.last_message_preview);
  o.write_member("createdAt", chat.created_at);
  return o.finish();
}

}  // namespace tavik::mcp
