#pragma once
// How the chat tools describe a chat to an agent: the status word and age of
// its session, and the summary object every chat tool starts from.
//
//   auto [word, age] = mcp::status_of(session, now);          // "working", 12
//   json::Value summary = mcp::summarize_chat(chat, spaces, sessions, now);

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/time.hpp"
#include "json/value.hpp"
#include "proto/entities.hpp"

namespace tavik::mcp {

// The current UTC time.
base::Timestamp now_utc();

// The status word of a session ("idle", "working", "awaitingInput",
// "errored"; a busy report older than 45 s reads idle) and the whole seconds
// since its report (0 for a report from the future). Without a session:
// "idle" and no age.
struct StatusOf {
  std::string word;
  std::optional<std::uint64_t> age_secs;
  friend bool operator==(const StatusOf&, const StatusOf&) = default;
};
StatusOf status_of(const std::optional<proto::Session>& session, base::Timestamp now);

// {"id", "title", "project", "deviceId", "cwd", "branch", "harness", "model",
// "reasoning", "archived", "parentChatId", "childKind", "status",
// "sessionStatus", "statusStale", "lastTurnOutcome", "terminalActivity",
// "statusAgeSecs", "lastMessageAt", "lastMessagePreview", "createdAt"}, with
// null for what the chat lacks. The project is the first listed space the
// chat's `spaceId` names; the session the one `session_for` picks.
json::Value summarize_chat(const proto::Chat& chat, const std::vector<proto::Space>& spaces,
                           const std::vector<proto::Session>& sessions, base::Timestamp now);

}  // namespace tavik::mcp
