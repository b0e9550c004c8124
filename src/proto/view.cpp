/*
 * Derives what a viewer sees of a session and of answered questions from stored records and a
 * `now` passed in by the caller. Session status is read from two sources, the terminal's reported
 * state and the session's own status, and where either one suffices the more urgent reading is
 * tested first. Activity that has not been refreshed for kSessionStaleMs is no longer believed.
 * Answers become label and answer lines, with white space collapsed and long text shortened.
 */
#include "proto/view.hpp"

#include <algorithm>

#include "proto/unicode.hpp"

namespace tavik::proto {
namespace {

constexpr std::size_t kShortenChars = 160;

std::optional<ProgramState> terminal_state(const Session& s) {
  if (!s.terminal_activity) return std::nullopt;
  return s.terminal_activity->report.state;
}

bool is_active(const Session& s) {
  auto t = terminal_state(s);
  return t == ProgramState::Working || t == ProgramState::Blocked || s.status == SessionStatus::Working ||
         s.status == SessionStatus::AwaitingInput;
}

// now - then in whole milliseconds, rounded toward zero. Wide arithmetic:
// instants come from peers and may lie anywhere in the representable range.
__int128 age_ms(base::Timestamp then, base::Timestamp now) {
  // The cast comes before the subtraction so that it cannot overflow. From 1 s 900,000,000 ns to 3
  // s 100,000,000 ns is 2,000,000,000 - 800,000,000 ns, which is 1200 ms.
  const __int128 ns = (static_cast<__int128>(now.seconds) - then.seconds) * 1'000'000'000 +
                      (static_cast<__int128>(now.nanos) - then.nanos);
  return ns / 1'000'000;
}

bool too_old(const Session& s, base::Timestamp now) {
  // An age of exactly the limit is not too old yet, and an `updated_at` in the future gives a
  // negative age, which never is.
  return age_ms(s.updated_at, now) > kSessionStaleMs;
}

// Cut after the 160th character, drop the white space that then ends it, and
// mark the cut.
std::string shorten(std::string_view text) {
  std::size_t pos = 0, chars = 0;
  while (pos < text.size() && chars < kShortenChars) {
    pos += unicode::decode(text, pos).size;
    ++chars;
  }
  // Reaching the end means nothing was cut, so a text of exactly 160 characters gets no ellipsis.
  if (pos >= text.size()) return std::string(text);
  std::string_view kept = text.substr(0, pos);
  // Trim only the end; the start is already collapsed.
  while (!kept.empty()) {
    // Steps back over continuation bytes (10xxxxxx) to the lead byte of the last character, as
    // decode only reads forwards.
    std::size_t start = kept.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(kept[start]) & 0xC0) == 0x80) --start;
    if (!unicode::is_white_space(unicode::decode(kept, start).code)) break;
    kept = kept.substr(0, start);
  }
  return std::string(kept) + "\u2026";
}

std::string question_label(const UserInputQuestion& q, std::span<const UserInputQuestion> all) {
  const std::string header = unicode::collapse_white_space(q.header);
  if (!header.empty()) {
    // The count includes `q` itself when it is in `all`, so 1 means that the header is unique. Two
    // questions headed "Scope" are labelled by their question text instead, and by the shared
    // header only if that text is blank.
    const auto same = std::count_if(all.begin(), all.end(), [&](const UserInputQuestion& other) {
      return unicode::collapse_white_space(other.header) == header;
    });
    if (same == 1) return header;
  }
  const std::string question = unicode::collapse_white_space(q.question);
  if (!question.empty()) return shorten(question);
  return header.empty() ? std::string("Question") : header;
}

std::string answer_text(const UserInputQuestion& q, std::span<const UserInputAnswer> answers) {
  auto it = std::find_if(answers.begin(), answers.end(),
                         [&](const UserInputAnswer& a) { return a.question_id == q.id; });
  if (it == answers.end()) return "Skipped";
  // Tested before any label is read, so a secret answer shows only the fixed placeholder.
  if (q.is_secret) return "\u201C" + std::string(kSecretAnswer) + "\u201D";
  std::string out;
  bool any = false;
  for (const std::string& label : it->labels) {
    if (unicode::trim(label).empty()) continue;
    std::string form = shorten(unicode::collapse_white_space(label));
    // Looks up the label as sent, not its shortened form. One that matches no option was typed by
    // the user and is put in quotes.
    if (std::find(q.options.begin(), q.options.end(), label) == q.options.end())
      form = "\u201C" + form + "\u201D";
    if (any) out += ", ";
    out += form;
    any = true;
  }
  return any ? out : std::string("Skipped");
}

}  // namespace

bool session_stale(const Session& session, base::Timestamp now) {
  return is_active(session) && too_old(session, now);
}

SessionStatus effective_indicator(const Session* session, base::Timestamp now) {
  if (!session) return SessionStatus::Idle;
  const auto t = terminal_state(*session);
  const bool stale = too_old(*session, now);
  // Waiting for input wins over working: a terminal that reports Working in a session that is
  // AwaitingInput shows AwaitingInput. Staleness turns only these two active states into Idle; an
  // error stays however old it is.
  if (t == ProgramState::Blocked || session->status == SessionStatus::AwaitingInput)
    return stale ? SessionStatus::Idle : SessionStatus::AwaitingInput;
  if (t == ProgramState::Working || session->status == SessionStatus::Working)
    return stale ? SessionStatus::Idle : SessionStatus::Working;
  if (t == ProgramState::Error || session->status == SessionStatus::Errored) return SessionStatus::Errored;
  return SessionStatus::Idle;
}

DisplayStatus display_status_from(std::optional<base::Timestamp> last_message_at,
                                  std::optional<base::Timestamp> last_seen_at, const Session* session,
                                  base::Timestamp now) {
  // A message counts as unread if nothing was ever seen or if it came after the last look; equal
  // times count as seen.
  const bool unread = last_message_at && (!last_seen_at || *last_seen_at < *last_message_at);
  if (!session) return unread ? DisplayStatus::Completed : DisplayStatus::Idle;
  // Comes before the active states below, so those are reached only by sessions refreshed in time.
  // Unread messages do not change this result.
  if (session_stale(*session, now)) return DisplayStatus::Idle;
  // A waiting state nobody has refreshed is not believed either.
  const bool waiting = session->waiting.has_value() && !too_old(*session, now);

  const auto t = terminal_state(*session);
  const bool fresh =
      session->terminal_activity && (!last_seen_at || *last_seen_at < session->terminal_activity->updated_at);
  const SessionStatus status = session->status;

  if (t == ProgramState::Blocked || status == SessionStatus::AwaitingInput)
    return DisplayStatus::AwaitingInput;
  if (t == ProgramState::Working || status == SessionStatus::Working) return DisplayStatus::Working;
  // An error keeps the session out of the waiting branch. Once seen, an Errored status falls
  // through to the tests below.
  if (t == ProgramState::Error || status == SessionStatus::Errored) {
    if (status == SessionStatus::Errored && unread) return DisplayStatus::Errored;
  } else if (waiting) {
    return DisplayStatus::Waiting;
  }
  // The terminal's Done or Error shows only until the user has looked since it was reported.
  if (fresh) {
    if (t == ProgramState::Done) return DisplayStatus::Completed;
    if (t == ProgramState::Error) return DisplayStatus::Errored;
  }
  if (!unread) return DisplayStatus::Idle;
  // An interrupted turn is not announced as completed, even with unread messages.
  const bool interrupted =
      session->last_turn_outcome && session->last_turn_outcome->status == DoneStatus::Interrupted;
  return interrupted ? DisplayStatus::Idle : DisplayStatus::Completed;
}

std::string input_header(std::span<const UserInputQuestion> questions) {
  if (questions.empty()) return "Question";
  std::string header = unicode::collapse_white_space(questions.front().header);
  return header.empty() ? std::string("Question") : header;
}

std::string AnswerLine::display() const {
  return label + " \u2192 " + answer;
}

std::span<const AnswerLine> InputOutcome::lines() const {
  // Both branches return a view into this object, so the span must not outlive the outcome.
  if (const auto* u = std::get_if<Unanswered>(&value)) return {&u->line, 1};
  return std::get<Answered>(value).lines;
}

std::optional<InputOutcome> input_outcome(std::span<const UserInputQuestion> questions,
                                          const std::optional<std::vector<UserInputAnswer>>& answers) {
  if (!answers) return std::nullopt;
  // An empty list is a given but blank reply and yields one line, such as "Question → Not
  // answered" when there are no questions. It has to be tested before the check for no questions,
  // which would give no outcome at all.
  if (answers->empty())
    return InputOutcome{InputOutcome::Unanswered{{input_header(questions), "Not answered"}}};
  if (questions.empty()) return std::nullopt;
  InputOutcome::Answered answered;
  // One line per question in the order asked; a question without a matching answer reads
  // "Skipped".
  for (const UserInputQuestion& q : questions)
    answered.lines.push_back({question_label(q, questions), answer_text(q, *answers)});
  return InputOutcome{std::move(answered)};
}

}  // namespace tavik::proto
