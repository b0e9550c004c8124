/*
 * Checks how stored chat state becomes what a user is shown: whether a session is stale, which
 * status to display, and how questions and their answers turn into short lines. Builders create a
 * session and layer a terminal report, a waiting value or a turn outcome on top of it. Times are
 * given as ages before one fixed instant, which is also passed in as the current time, so results
 * do not depend on the clock. The status tables run from simple cases to conflicts between several
 * signals.
 */
#include "proto/view.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavik::proto {
namespace {

// Ages below are measured from this instant; a negative age therefore lies in the future.
const base::Timestamp kNow = base::Timestamp::from_ms(1'700'000'000'000);

base::Timestamp ago(std::int64_t ms) {
  return base::Timestamp::from_ms(kNow.to_ms() - ms);
}

Session session(SessionStatus status, std::int64_t updated_ms_ago) {
  Session s;
  s.chat_id = "c";
  s.device_id = "d";
  s.status = status;
  s.updated_at = ago(updated_ms_ago);
  return s;
}

// The report gets its own time, apart from the session's last update, so tests can age the two
// separately. The session is taken by value and returned, which lets these helpers be nested.
Session with_terminal(Session s, ProgramState state, std::int64_t reported_ms_ago) {
  ProgramStatus report;
  report.id = "r";
  report.state = state;
  s.terminal_activity = TerminalActivity{"t", report, ago(reported_ms_ago)};
  return s;
}

// Copies the session's update time, so that time must be set before this is called. The outcome
// helper below depends on the same order.
Session with_waiting(Session s) {
  s.waiting = SessionWaiting{s.updated_at, {{"w", WaitingKind::Process, "npm"}}};
  return s;
}

Session with_outcome(Session s, DoneStatus status) {
  s.last_turn_outcome = NativeTurnOutcome{status, s.updated_at};
  return s;
}

TEST(SessionStale, ActiveAndOlderThan45Seconds) {
  // Exactly 45,000 ms is still fresh; one millisecond more is stale.
  EXPECT_FALSE(session_stale(session(SessionStatus::Working, 45'000), kNow));
  EXPECT_TRUE(session_stale(session(SessionStatus::Working, 45'001), kNow));
  EXPECT_TRUE(session_stale(session(SessionStatus::AwaitingInput, 60'000), kNow));
  EXPECT_FALSE(session_stale(session(SessionStatus::Idle, 600'000), kNow));
  EXPECT_FALSE(session_stale(session(SessionStatus::Errored, 600'000), kNow));
  // A blocked program makes an idle session count as active. The age is still that of the
  // session's update, 50,000 ms, and not that of the report made 1 ms ago.
  EXPECT_TRUE(
      session_stale(with_terminal(session(SessionStatus::Idle, 50'000), ProgramState::Blocked, 1), kNow));
  EXPECT_FALSE(session_stale(session(SessionStatus::Working, -5'000'000), kNow));  // updated in the future

  // Rounded toward zero: 45,000.9 ms is not more than 45,000.
  Session s = session(SessionStatus::Working, 0);
  s.updated_at = ago(45'001);
  // Adding 0.1 ms to an instant 45,001 ms back leaves an age of 45,000.9 ms, which rounding up
  // would wrongly make stale. The addition stays below a full second, so no carry is needed.
  s.updated_at.nanos += 100'000;  // 45,000.9 ms before now
  EXPECT_FALSE(session_stale(s, kNow));

  // Instants far apart do not overflow.
  Session old = session(SessionStatus::Working, 0);
  // These are the first second of year 1 and the last of year 9999. The gap of about 315 billion
  // seconds fits a 64-bit count of milliseconds but not one of nanoseconds.
  old.updated_at = base::Timestamp{-62'135'596'800, 0};
  EXPECT_TRUE(session_stale(old, base::Timestamp{253'402'300'799, 999'999'999}));
}

TEST(EffectiveIndicator, FirstMatchingRow) {
  struct IndicatorCase {
    std::optional<Session> s;
    SessionStatus want;
  };
  // Staleness turns working and awaiting input into idle, but an error stays however old it is. A
  // program's state can raise the session's own: a blocked one wins even over a working session,
  // and an error shows on an idle one, while a finished program changes nothing here.
  const IndicatorCase kCases[] = {
      {std::nullopt, SessionStatus::Idle},
      {session(SessionStatus::Working, 45'000), SessionStatus::Working},
      {session(SessionStatus::Working, 45'001), SessionStatus::Idle},
      {session(SessionStatus::AwaitingInput, 1'000), SessionStatus::AwaitingInput},
      {session(SessionStatus::AwaitingInput, 50'000), SessionStatus::Idle},
      {with_terminal(session(SessionStatus::Idle, 10'000), ProgramState::Blocked, 10'000),
       SessionStatus::AwaitingInput},
      {with_terminal(session(SessionStatus::Idle, 10'000), ProgramState::Working, 10'000),
       SessionStatus::Working},
      {with_terminal(session(SessionStatus::Working, 10'000), ProgramState::Blocked, 10'000),
       SessionStatus::AwaitingInput},
      {session(SessionStatus::Errored, 10'000'000), SessionStatus::Errored},
      {with_terminal(session(SessionStatus::Idle, 1), ProgramState::Error, 1), SessionStatus::Errored},
      {with_terminal(session(SessionStatus::Idle, 1), ProgramState::Done, 1), SessionStatus::Idle},
      {session(SessionStatus::Idle, 1), SessionStatus::Idle},
  };
  // A row without a session is passed as a null pointer; the others point into the table, which
  // outlives the call.
  for (const auto& c : kCases)
    EXPECT_EQ(effective_indicator(c.s ? &*c.s : nullptr, kNow), c.want)
        << (c.s ? json::to_text(*c.s) : "none");
}

TEST(DisplayStatus, FromChatAndSession) {
  struct DisplayCase {
    std::string_view name;
    std::optional<base::Timestamp> last_message_at;
    std::optional<base::Timestamp> last_seen_at;
    std::optional<Session> s;
    DisplayStatus want;
  };
  // t1 is the earlier instant. In the table, a message at t2 last seen at t1 is unread, and the
  // reverse is read.
  const auto t1 = ago(100'000), t2 = ago(90'000);
  // Rows show what wins when signals meet. A session error shows while unread; once read, a
  // program report newer than the last look decides instead: reported 1,000 ms ago and seen 90,000
  // ms ago it counts, seen 500 ms ago it does not. A waiting value holds only while the session's
  // update is recent, then unread or read decides. Of the turn outcomes, an interrupted one keeps
  // an unread chat idle, while an errored one still gives completed.
  const DisplayCase kCases[] = {
      {"no session, unread", t2, t1, std::nullopt, DisplayStatus::Completed},
      {"no session, seen at the same instant", t1, t1, std::nullopt, DisplayStatus::Idle},
      {"no session, never seen", t1, std::nullopt, std::nullopt, DisplayStatus::Completed},
      {"no session, no message", std::nullopt, std::nullopt, std::nullopt, DisplayStatus::Idle},
      {"working, fresh", t1, t2, session(SessionStatus::Working, 45'000), DisplayStatus::Working},
      {"working, stale", t1, t2, session(SessionStatus::Working, 45'001), DisplayStatus::Idle},
      {"idle with a blocked program", t1, t2,
       with_terminal(session(SessionStatus::Idle, 10'000), ProgramState::Blocked, 10'000),
       DisplayStatus::AwaitingInput},
      {"waiting, fresh", t1, t2, with_waiting(session(SessionStatus::Idle, 5'000)), DisplayStatus::Waiting},
      {"waiting, stale and unread", t2, t1, with_waiting(session(SessionStatus::Idle, 60'000)),
       DisplayStatus::Completed},
      {"waiting, stale and read", t1, t2, with_waiting(session(SessionStatus::Idle, 60'000)),
       DisplayStatus::Idle},
      {"errored, unread", t2, t1, session(SessionStatus::Errored, 1'000), DisplayStatus::Errored},
      {"errored, read", t1, t2, session(SessionStatus::Errored, 1'000), DisplayStatus::Idle},
      {"errored, read, fresh program done", t1, t2,
       with_terminal(session(SessionStatus::Errored, 1'000), ProgramState::Done, 1'000),
       DisplayStatus::Completed},
      {"errored, read, fresh program error", t1, t2,
       with_terminal(session(SessionStatus::Errored, 1'000), ProgramState::Error, 1'000),
       DisplayStatus::Errored},
      {"errored, read, program error seen", t1, ago(500),
       with_terminal(session(SessionStatus::Errored, 1'000), ProgramState::Error, 1'000),
       DisplayStatus::Idle},
      {"program error with a waiting value skips waiting", t1, t2,
       with_waiting(with_terminal(session(SessionStatus::Idle, 1'000), ProgramState::Error, 1'000)),
       DisplayStatus::Errored},
      {"idle, unread, interrupted", t2, t1,
       with_outcome(session(SessionStatus::Idle, 1'000), DoneStatus::Interrupted), DisplayStatus::Idle},
      {"idle, unread, completed", t2, t1,
       with_outcome(session(SessionStatus::Idle, 1'000), DoneStatus::Completed), DisplayStatus::Completed},
      {"idle, unread, errored outcome", t2, t1,
       with_outcome(session(SessionStatus::Idle, 1'000), DoneStatus::Errored), DisplayStatus::Completed},
      {"idle, unread, no outcome", t2, t1, session(SessionStatus::Idle, 1'000), DisplayStatus::Completed},
      {"idle, read", t1, t2, session(SessionStatus::Idle, 1'000), DisplayStatus::Idle},
      {"idle, fresh program done, never seen, no message", std::nullopt, std::nullopt,
       with_terminal(session(SessionStatus::Idle, 1'000), ProgramState::Done, 1'000),
       DisplayStatus::Completed},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(display_status_from(c.last_message_at, c.last_seen_at, c.s ? &*c.s : nullptr, kNow), c.want)
        << c.name;
  EXPECT_EQ(json::to_text(DisplayStatus::AwaitingInput), R"("awaitingInput")");
}

UserInputQuestion question(std::string id, std::string header, std::string text,
                           std::vector<std::string> options) {
  UserInputQuestion q;
  q.id = std::move(id);
  q.header = std::move(header);
  q.question = std::move(text);
  q.options = std::move(options);
  return q;
}

// No outcome and an outcome without lines both give an empty list, so tests that expect no outcome
// compare the result itself.
std::vector<std::string> shown_lines(const std::optional<InputOutcome>& outcome) {
  std::vector<std::string> out;
  if (outcome)
    for (const AnswerLine& line : outcome->lines()) out.push_back(line.display());
  return out;
}

using Lines = std::vector<std::string>;

TEST(InputHeader, CollapsedFirstHeaderOrQuestion) {
  EXPECT_EQ(input_header({}), "Question");
  // Runs of white space, tabs included, become one blank and the ends are trimmed. The second
  // question has no influence.
  const std::vector<UserInputQuestion> qs = {question("a", "  Pick   a\tcolour ", "?", {}),
                                             question("b", "B", "", {})};
  EXPECT_EQ(input_header(qs), "Pick a colour");
  // A header of only white space falls back to the fixed word Question, not to the question's own
  // text.
  EXPECT_EQ(input_header(std::vector{question("a", " \u3000 ", "?", {})}), "Question");
}

// The answer to a question marked secret never shows, whatever it holds.
TEST(InputOutcome, SecretAnswersShowAsAMarker) {
  // Only the first question is marked, so the second shows that other answers stay readable beside
  // it.
  UserInputQuestion password = question("pw", "Database password", "Password?", {});
  password.is_secret = true;
  const std::vector<UserInputQuestion> qs = {password, question("user", "User", "Name?", {})};
  const std::vector<UserInputAnswer> given = {{"pw", {"hunter2-S3cret!"}}, {"user", {"alice"}}};
  EXPECT_EQ(shown_lines(input_outcome(qs, given)),
            (Lines{"Database password \u2192 \u201C[secret answer]\u201D", "User \u2192 \u201Calice\u201D"}));
  const std::vector<UserInputAnswer> masked = masked_answers(qs, given);
  EXPECT_EQ(masked, (std::vector<UserInputAnswer>{{"pw", {std::string(kSecretAnswer)}}, {"user", {"alice"}}}));
  // Masking twice gives the same as masking once, so answers that already hold the marker can go
  // through again.
  EXPECT_EQ(masked_answers(qs, masked), masked);
}

TEST(InputOutcome, Lines) {
  // Labels equal to one of these options are shown bare; other text is put in curly quotes, as the
  // cases below show.
  const std::vector<UserInputQuestion> colour = {question("q1", "Colour", "Which colour?", {"Red", "Blue"})};

  // Absent answers: nothing; an empty list: not answered.
  EXPECT_EQ(input_outcome(colour, std::nullopt), std::nullopt);
  EXPECT_EQ(shown_lines(input_outcome(colour, std::vector<UserInputAnswer>{})),
            (Lines{"Colour \u2192 Not answered"}));
  // Without questions there is nothing to report on, even when an answer is present.
  EXPECT_EQ(input_outcome({}, std::vector<UserInputAnswer>{{"q1", {"x"}}}), std::nullopt);

  EXPECT_EQ(shown_lines(input_outcome(colour, std::vector<UserInputAnswer>{{"q1", {"Red", "dark  green"}}})),
            (Lines{"Colour \u2192 Red, \u201Cdark green\u201D"}));
  // Blank labels are dropped; none left is a skip, as is a missing answer.
  EXPECT_EQ(shown_lines(input_outcome(colour, std::vector<UserInputAnswer>{{"q1", {" ", ""}}})),
            (Lines{"Colour \u2192 Skipped"}));
  // Ids compare exactly, so an answer to Q1 does not belong to q1.
  EXPECT_EQ(shown_lines(input_outcome(colour, std::vector<UserInputAnswer>{{"Q1", {"Red"}}})),
            (Lines{"Colour \u2192 Skipped"}));
  // The first answer naming the question counts.
  EXPECT_EQ(shown_lines(input_outcome(colour, std::vector<UserInputAnswer>{{"q1", {"Blue"}}, {"q1", {"Red"}}})),
            (Lines{"Colour \u2192 Blue"}));
  // A label with surrounding blanks is not exactly an option.
  EXPECT_EQ(shown_lines(input_outcome(colour, std::vector<UserInputAnswer>{{"q1", {" Red"}}})),
            (Lines{"Colour \u2192 \u201CRed\u201D"}));

  // A label of 200 characters is cut to 160, with the ellipsis placed inside the closing quote.
  const std::string letters(200, 'x');
  EXPECT_EQ(shown_lines(input_outcome(colour, std::vector<UserInputAnswer>{{"q1", {letters}}})),
            (Lines{"Colour \u2192 \u201C" + std::string(160, 'x') + "\u2026\u201D"}));
}

TEST(InputOutcome, QuestionLabels) {
  // The header is the label unless another question has the same one after trimming, as the first
  // two do; then the question text is used. With neither header nor text the label is Question,
  // and a header used once needs no text.
  const std::vector<UserInputQuestion> twins = {question("a", "Choice", "First  thing?", {}),
                                                question("b", " Choice ", "Second thing?", {}),
                                                question("c", "", "", {}), question("d", "Other", "", {})};
  EXPECT_EQ(shown_lines(input_outcome(twins, std::vector<UserInputAnswer>{{"a", {"x"}}})),
            (Lines{"First thing? \u2192 \u201Cx\u201D", "Second thing? \u2192 Skipped",
                   "Question \u2192 Skipped", "Other \u2192 Skipped"}));

  // Two headers alike and no question text: the header all the same.
  const std::vector<UserInputQuestion> bare = {question("a", "Same", " ", {}), question("b", "Same", "", {})};
  // The list names no known question but is not empty, so the lines say Skipped and not Not
  // answered.
  EXPECT_EQ(shown_lines(input_outcome(bare, std::vector<UserInputAnswer>{{"z", {"x"}}})),
            (Lines{"Same \u2192 Skipped", "Same \u2192 Skipped"}));

  // A long question text is shortened by characters, not bytes, and loses
  // the white space before the cut.
  std::string long_text = std::string(159, 'a') + " " + std::string(50, 'b');
  std::string accents;
  for (int i = 0; i < 170; ++i) accents += "\u00e9";
  // The shared header H forces the question texts to be used. In the first, character 160 is the
  // blank, which is dropped before the ellipsis, leaving 159 letters. In the second, 160
  // characters of two bytes each make the 320 bytes expected below.
  const std::vector<UserInputQuestion> longs = {question("a", "H", long_text, {}),
                                                question("b", "H", accents, {})};
  EXPECT_EQ(shown_lines(input_outcome(longs, std::vector<UserInputAnswer>{{"z", {}}})),
            (Lines{std::string(159, 'a') + "\u2026 \u2192 Skipped",
                   accents.substr(0, 320) + "\u2026 \u2192 Skipped"}));
}

}  // namespace
}  // namespace tavik::proto
