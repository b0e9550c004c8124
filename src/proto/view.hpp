#pragma once
// How a chat's state reads to someone not watching the live run: the status
// word of a session, the status of a chat in lists, and how a finished
// request for input reads in a transcript. Pure: the time is an argument.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/time.hpp"
#include "json/json.hpp"
#include "proto/agent.hpp"
#include "proto/entities.hpp"

namespace tavik::proto {

// A working or waiting state older than this is no longer believed.
inline constexpr std::int64_t kSessionStaleMs = 45'000;

enum class DisplayStatus : std::uint8_t { Working, AwaitingInput, Waiting, Errored, Completed, Idle };
constexpr auto json_description(json::tag<DisplayStatus>) {
  using enum DisplayStatus;
  return json::enumeration<DisplayStatus>("DisplayStatus", {{Working, "working"},
                                                            {AwaitingInput, "awaitingInput"},
                                                            {Waiting, "waiting"},
                                                            {Errored, "errored"},
                                                            {Completed, "completed"},
                                                            {Idle, "idle"}});
}

// Whether the session claims to be busy (working, awaiting input, or its
// terminal program working or blocked) but has not been updated for more than
// kSessionStaleMs. An update in the future is never stale.
bool session_stale(const Session& session, base::Timestamp now);

// The one status word of a chat's session; `session` may be null.
SessionStatus effective_indicator(const Session* session, base::Timestamp now);

// The status of a chat in lists and summaries, knowing whether the person has
// seen its last message.
DisplayStatus display_status_from(std::optional<base::Timestamp> last_message_at,
                                  std::optional<base::Timestamp> last_seen_at, const Session* session,
                                  base::Timestamp now);

// The title of a request for input: the first question's header, white space
// collapsed, or "Question".
std::string input_header(std::span<const UserInputQuestion> questions);

// One line of a finished input request.
struct AnswerLine {
  std::string label;   // which question
  std::string answer;  // what was answered, "Skipped" or "Not answered"

  std::string display() const;  // "label → answer"
  friend bool operator==(const AnswerLine&, const AnswerLine&) = default;
};

// What a finished input request shows: closed with no answers at all, or one
// line per question in question order.
struct InputOutcome {
  struct Unanswered {
    AnswerLine line;
    friend bool operator==(const Unanswered&, const Unanswered&) = default;
  };
  struct Answered {
    std::vector<AnswerLine> lines;  // never empty
    friend bool operator==(const Answered&, const Answered&) = default;
  };
  std::variant<Unanswered, Answered> value;

  std::span<const AnswerLine> lines() const;
  friend bool operator==(const InputOutcome&, const InputOutcome&) = default;
};

// Nothing while the request has no answers yet (absent list).
std::optional<InputOutcome> input_outcome(std::span<const UserInputQuestion> questions,
                                          const std::optional<std::vector<UserInputAnswer>>& answers);

}  // namespace tavik::proto
