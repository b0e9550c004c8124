/*
 * Feeds JSON text to the readers that turn the engine's answers into chats, sessions and
 * enumeration values, and checks either the fields that come out or the exact text of the failure.
 * Tables of input and wanted text go through one helper that gives "ok" or the error, while tests
 * of field values go through helpers that report a failed reading and carry on with a default
 * object. Most inputs are built from a smallest valid chat or session with further members added,
 * so that a row differs from a readable object just in the part it is about.
 */
#include "mcp/engine_view.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/time.hpp"
#include "support/json_text.hpp"

namespace tavik::mcp {
namespace {

using tavik::testing::value;

// One row of a table: JSON text and what reading it should come to. Keeping success and failure in
// one string lets accepted and refused inputs stand side by side.
struct Case {
  std::string input;
  std::string want;  // "ok", or the failure's text
};

// Reduces a reading to one string for comparison: "ok" when T could be read, otherwise the error's
// text. The fields read are not looked at, so a row wanting "ok" proves just that the input is
// accepted.
template <class T>
std::string outcome(std::string_view text) {
  // Kept in a variable so that the parsed value outlives the reading made from a reference to it.
  const json::Value v = value(text);
  auto r = read_view<T>(*v);
  return r ? std::string("ok") : r.error().display();
}

// A chat object with its four required keys and `extra` members after them.
std::string chat_with(std::string_view extra) {
  // The closing brace is left off here and added last, so extra goes in as plain members without a
  // leading comma. An empty extra adds no comma, which would make the JSON invalid.
  std::string s = R"({"id":"c","deviceId":"d","archived":false,"createdAt":"2025-03-01T09:30:00Z")";
  if (!extra.empty()) s += "," + std::string(extra);
  return s + "}";
}

// The session counterpart of chat_with: the four keys a session cannot do without, with further
// members joined on in the same way.
std::string session_with(std::string_view extra) {
  std::string s = R"({"chatId":"c","deviceId":"d","status":"idle","updatedAt":"2025-03-01T09:30:00Z")";
  if (!extra.empty()) s += "," + std::string(extra);
  return s + "}";
}

// Reads a chat that is expected to be readable. Calling it is itself a check, since a refused text
// fails the test, after which an empty chat is returned.
proto::Chat chat(std::string_view text) {
  const json::Value v = value(text);
  auto c = read_chat(*v);
  // The streamed message is built only when the check fails, so error() is not called on a chat
  // that was read.
  EXPECT_TRUE(c) << text << ": " << c.error().display();
  return c ? *c : proto::Chat{};
}

// Does for sessions what chat does for chats, including the default object after a failure.
proto::Session parsed_session(std::string_view text) {
  const json::Value v = value(text);
  auto s = read_session(*v);
  EXPECT_TRUE(s) << text << ": " << s.error().display();
  return s ? *s : proto::Session{};
}

// ---------------------------------------------------------------------------
// Reading rules shared by every view
// ---------------------------------------------------------------------------

TEST(EngineView, FailureTexts) {
  // The texts are compared whole, so they also fix which failure wins when an object has several.
  // For example {"archived":null} lacks id as well, but the wrong type is what gets reported. With
  // no type failure, {"id":"c","archived":true} lacks deviceId and createdAt, and the earlier key
  // is named. For roomGen, 4294967295 is the largest u32 and one more is refused; 3.0 is refused
  // as a float although it is a whole number.
  const std::vector<Case> cases = {
      // A scalar where a record belongs names the record.
      {R"("c")", "invalid type: string \"c\", expected struct Chat"},
      {"null", "invalid type: null, expected struct Chat"},
      {"true", "invalid type: boolean `true`, expected struct Chat"},
      // Only keys the record does not list: its first required key is missing.
      {R"({"Id":"c","other":{"id":1}})", "missing field `id`"},
      // Missing keys are reported in key order.
      {R"({"id":"c","archived":true})", "missing field `deviceId`"},
      {R"({"id":"c","deviceId":"d","createdAt":"2025-03-01T09:30:00Z"})", "missing field `archived`"},
      {R"({"id":"c","deviceId":"d","archived":false})", "missing field `createdAt`"},
      // A type failure anywhere comes before a missing key.
      {R"({"archived":null})", "invalid type: null, expected a boolean"},
      {R"({"id":5})", "invalid type: integer `5`, expected a string"},
      {R"({"id":["c"]})", "invalid type: sequence, expected a string"},
      {R"({"id":{}})", "invalid type: map, expected a string"},
      {R"({"archived":1.5})", "invalid type: floating point `1.5`, expected a boolean"},
      // Integers: out of range is a value failure, a float a type failure.
      {chat_with(R"("roomGen":4294967295)"), "ok"},
      {chat_with(R"("roomGen":4294967296)"), "invalid value: integer `4294967296`, expected u32"},
      {chat_with(R"("roomGen":-1)"), "invalid value: integer `-1`, expected u32"},
      {chat_with(R"("roomGen":3.0)"), "invalid type: floating point `3.0`, expected u32"},
      // Enumerations.
      {chat_with(R"("config":{"harness":"Codex","sandbox":"read-only"})"),
       "unknown variant `Codex`, expected `codex` or `mock`"},
      {chat_with(R"("config":{"harness":"codex","sandbox":"wide"})"),
       "unknown variant `wide`, expected one of `read-only`, `workspace-write`, `danger-full-access`"},
      {chat_with(R"("config":{"harness":{},"sandbox":"read-only"})"),
       "invalid value: map, expected map with a single key"},
      {chat_with(R"("config":{"harness":"codex","sandbox":"read-only","access":null})"),
       "invalid type: null, expected string or map"},
      // Date-times.
      {chat_with(R"("lastSeenAt":1740821400000)"),
       "invalid type: integer `1740821400000`, expected an RFC 3339 formatted date and time string"},
      {chat_with(R"("lastSeenAt":"yesterday")"), "input contains invalid characters"},
      {chat_with(R"("lastSeenAt":"2025-03-01")"), "premature end of input"},
      {chat_with(R"("lastSeenAt":"2025-03-01T09:30:00Zx")"), "trailing input"},
  };
  for (const auto& [input, want] : cases) EXPECT_EQ(outcome<proto::Chat>(input), want) << input;
}

// Reading accepts more spellings than writing produces: a space or small t for the T, a small z,
// an offset without its colon, and spaces around the parts. Whatever the spelling, the time is
// written back in UTC.
TEST(EngineView, DateTimesReadInTheForgivingForm) {
  struct TimeCase {
    std::string_view text;
    std::string_view utc;
  };
  // An offset is subtracted, so 09:30 at +02:00 becomes 07:30Z. Of ten fraction digits the first
  // nine are kept, down to the nanosecond. A space after UTC is allowed, unlike the stray letter
  // in "Zx" above, which is refused as trailing input.
  constexpr TimeCase kCases[] = {
      {"2025-03-01 09:30:00+02:00", "2025-03-01T07:30:00Z"},
      {"2025-03-01t09:30:00.250z", "2025-03-01T09:30:00.250Z"},
      {"2025-03-01T09:30:00 +0200", "2025-03-01T07:30:00Z"},
      {"2025-03-01T09:30:00 UTC ", "2025-03-01T09:30:00Z"},
      {"2025-03-01T09:30:00.1234567891Z", "2025-03-01T09:30:00.123456789Z"},
      {"2025-03-01 09 : 30 : 00 Z", "2025-03-01T09:30:00Z"},
  };
  for (auto [text, utc] : kCases) {
    // The time is read as a chat's lastSeenAt and not by calling a time parser, so this covers the
    // path real chats take.
    const proto::Chat c = chat(chat_with(R"("lastSeenAt":")" + std::string(text) + "\""));
    // Stops the test before the optional is dereferenced in the next statement.
    ASSERT_TRUE(c.last_seen_at) << text;
    EXPECT_EQ(base::format_rfc3339(*c.last_seen_at), utc) << text;
  }
}

// A list is all or nothing. One unreadable element makes the whole reading fail with that
// element's error, so a caller never gets a shortened list that looks complete.
TEST(EngineView, ListsFailWholeOrReadInOrder) {
  const std::string ok1 = chat_with(R"("title":"one")");
  const std::string ok2 = chat_with(R"("title":"two")");
  const json::Value two = value("[" + ok1 + "," + ok2 + "]");
  auto chats = read_chats(*two);
  ASSERT_TRUE(chats) << chats.error().display();
  ASSERT_EQ(chats->size(), 2u);
  EXPECT_EQ((*chats)[0].title, "one");
  EXPECT_EQ((*chats)[1].title, "two");

  // The third element lacks a required key: nothing of the first two is kept.
  const json::Value bad = value("[" + ok1 + "," + ok2 + R"(,{"id":"x","deviceId":"d","archived":true}])");
  auto failed = read_chats(*bad);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "missing field `createdAt`");

  // A single readable chat is not taken as a list of one, and null is not taken as an empty list;
  // an empty list has to be written as [].
  EXPECT_EQ(read_chats(*value(ok1)).error().display(), "invalid type: map, expected a sequence");
  EXPECT_EQ(read_sessions(*value("null")).error().display(), "invalid type: null, expected a sequence");
  auto empty = read_sessions(*value("[]"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// ---------------------------------------------------------------------------
// Chats
// ---------------------------------------------------------------------------

TEST(ChatView, RequiredKeysAloneReadWithNothingElse) {
  // Shows what a chat looks like when its optional keys are missing: they stay unset instead of
  // taking made-up values. The object is compared again below with one that has nulls.
  const proto::Chat c = chat(chat_with(""));
  EXPECT_EQ(c.id, "c");
  EXPECT_EQ(c.device_id, "d");
  EXPECT_FALSE(c.archived);
  EXPECT_EQ(base::format_rfc3339(c.created_at), "2025-03-01T09:30:00Z");
  EXPECT_FALSE(c.title);
  EXPECT_FALSE(c.config);
  EXPECT_FALSE(c.source_context);
  EXPECT_FALSE(c.sleep);
  EXPECT_FALSE(c.child_kind);
  EXPECT_FALSE(c.room_gen);

  // Null is absence for optional keys.
  EXPECT_EQ(chat(chat_with(R"("title":null,"config":null,"sleep":null,"lastSeenAt":null)")), c);
}

TEST(ChatView, Configuration) {
  // The smallest configuration needs a harness and a sandbox. The rest gets defaults: no model or
  // reasoning, an empty options object, full access and no plan. The access default does not
  // follow the sandbox, which is read-only here.
  const proto::Chat c = chat(chat_with(R"("config":{"harness":"codex","sandbox":"read-only"})"));
  ASSERT_TRUE(c.config);
  EXPECT_EQ(c.config->harness, proto::HarnessId::Codex);
  EXPECT_FALSE(c.config->model);
  EXPECT_FALSE(c.config->reasoning);
  EXPECT_EQ(tavik::testing::text(c.config->model_options), "{}");
  EXPECT_EQ(c.config->access, proto::AccessMode::FullAccess);
  EXPECT_FALSE(c.config->plan);

  // The harness is given in its second form, an object whose single key is the name and whose
  // value is null. The unknown key is ignored, and the options keep "z" before "a" and the null
  // under "a".
  const proto::Chat full = chat(chat_with(
      R"("config":{"harness":{"mock":null},"model":"m","reasoning":"ultrathink","modelOptions":{"z":[1],"a":null},)"
      R"("sandbox":"danger-full-access","access":"auto","plan":true,"unknown":7})"));
  ASSERT_TRUE(full.config);
  EXPECT_EQ(full.config->harness, proto::HarnessId::Mock);
  EXPECT_EQ(full.config->reasoning, proto::ReasoningLevel::Ultrathink);
  EXPECT_EQ(tavik::testing::text(full.config->model_options), R"({"z":[1],"a":null})");
  EXPECT_EQ(full.config->access, proto::AccessMode::Auto);
  EXPECT_TRUE(full.config->plan);

  // With both required keys missing, harness is named first. The keys plan and modelOptions may be
  // left out but not set to null, unlike title or sleep on the chat itself.
  const std::vector<Case> failures = {
      {chat_with(R"("config":{})"), "missing field `harness`"},
      {chat_with(R"("config":{"harness":"codex"})"), "missing field `sandbox`"},
      {chat_with(R"("config":{"harness":"codex","sandbox":"read-only","plan":null})"),
       "invalid type: null, expected a boolean"},
      {chat_with(R"("config":{"harness":"codex","sandbox":"read-only","modelOptions":null})"),
       "invalid type: null, expected a map"},
      {chat_with(R"("config":{"harness":"codex","sandbox":"read-only","modelOptions":[]})"),
       "invalid type: sequence, expected a map"},
      {chat_with(R"("config":{"harness":"codex","sandbox":"read-only","reasoning":"huge"})"),
       "unknown variant `huge`, expected one of `minimal`, `low`, `medium`, `high`, `xhigh`, `max`, `ultra`, "
       "`ultracode`, `ultrathink`"},
  };
  for (const auto& [input, want] : failures) EXPECT_EQ(outcome<proto::Chat>(input), want) << input;
}

// An unreadable childKind leaves the field unset and does not fail the chat, so one odd value
// cannot make a whole list of chats unreadable.
TEST(ChatView, ChildKindIsReadLeniently) {
  EXPECT_EQ(chat(chat_with(R"("childKind":"side")")).child_kind, proto::ChildKind::Side);
  EXPECT_EQ(chat(chat_with(R"("childKind":"subagent")")).child_kind, proto::ChildKind::Subagent);
  // Matching is exact, so "Subagent" with a capital is not known. The object form {"side":null},
  // which the strict enumerations accept, is not accepted here either.
  for (std::string_view other : {R"("Subagent")", "7", R"({"kind":"side"})", R"({"side":null})", "null",
                                 "true", "[]", R"("chat")"}) {
    // Two things are checked at once: the helper fails the test if the chat cannot be read, and
    // the field must then be empty.
    EXPECT_FALSE(chat(chat_with(R"("childKind":)" + std::string(other))).child_kind) << other;
    EXPECT_FALSE(read_child_kind_lenient(*value(other))) << other;
  }
  EXPECT_EQ(read_child_kind_lenient(*value(R"("side")")), proto::ChildKind::Side);
}

TEST(ChatView, NestedRecordsAndFreeText) {
  // Optional records are strict once present: a sleep without its at, or a source context without
  // observedAt, fails the whole chat. In {"repoRoot":"/r"} several keys are missing and
  // checkoutId, the first in key order, is named.
  const std::vector<Case> cases = {
      // Any harness session text, not matched against the harness names.
      {chat_with(R"("harnessSessionHarness":"claude-code")"), "ok"},
      {chat_with(R"("sleep":{"until":"2025-03-02T00:00:00Z"})"), "missing field `at`"},
      {chat_with(R"("sleep":{"until":"2025-03-02T00:00:00Z","at":"2025-03-01T00:00:00Z"})"), "ok"},
      {chat_with(R"("sourceContext":{"checkoutId":"k","repoRoot":"/r","cwd":"/r","branch":"main",)"
                 R"("observedAt":"2025-03-01T00:00:00Z"})"),
       "ok"},
      {chat_with(R"("sourceContext":{"checkoutId":"k","repoRoot":"/r","cwd":"/r","branch":"main"})"),
       "missing field `observedAt`"},
      {chat_with(R"("sourceContext":{"repoRoot":"/r"})"), "missing field `checkoutId`"},
      {R"({"id":"c","deviceId":"d","archived":false,"createdAt":1740821400000})",
       "invalid type: integer `1740821400000`, expected an RFC 3339 formatted date and time string"},
  };
  for (const auto& [input, want] : cases) EXPECT_EQ(outcome<proto::Chat>(input), want) << input;
  // Uses the first row of the table, so that row has to stay first. The text is kept even though
  // it is not a harness name.
  EXPECT_EQ(chat(cases[0].input).harness_session_harness, "claude-code");
}

TEST(ChatView, ModelOptionsKeepTheirOrder) {
  // The keys are not in alphabetical order, so options that were sorted on the way would give a
  // different text.
  auto options = read_model_options(*value(R"({"b":1,"a":{"x":[true]},"c":"s"})"));
  ASSERT_TRUE(options);
  EXPECT_EQ(tavik::testing::text(*options), R"({"b":1,"a":{"x":[true]},"c":"s"})");
  EXPECT_EQ(read_model_options(*value("null")).error().display(), "invalid type: null, expected a map");
}

// ---------------------------------------------------------------------------
// Sessions
// ---------------------------------------------------------------------------

TEST(SessionView, RequiredKeysAloneReadWithNothingElse) {
  // The count and the list default to 0 and empty, while the other missing keys stay unset. Code
  // that uses a session can therefore go through the background tasks without first asking whether
  // there were any.
  const proto::Session s = parsed_session(session_with(""));
  EXPECT_EQ(s.chat_id, "c");
  EXPECT_EQ(s.device_id, "d");
  EXPECT_EQ(s.status, proto::SessionStatus::Idle);
  EXPECT_FALSE(s.last_turn_outcome);
  EXPECT_FALSE(s.terminal_activity);
  EXPECT_FALSE(s.last_completed_turn);
  EXPECT_FALSE(s.started_at);
  EXPECT_EQ(s.running_subagents, 0u);
  EXPECT_TRUE(s.background_tasks.empty());
  EXPECT_FALSE(s.waiting);
  // For these three keys null means the same as leaving them out. That does not hold for
  // runningSubagents and backgroundTasks, which refuse null in the next test.
  EXPECT_EQ(parsed_session(session_with(R"("lastTurnOutcome":null,"terminalActivity":null,"waiting":null)")), s);
}

TEST(SessionView, Reading) {
  // With only deviceId present, chatId is the missing key reported, ahead of status and updatedAt.
  // Status names are matched with their case, so "Idle" is refused, and "completed" is refused
  // because it is an outcome of a turn and not a status. A null kind or a number is refused as a
  // wrong type, although an unknown name is let through.
  const std::vector<Case> cases = {
      {R"({"chatId":"c","deviceId":"d","updatedAt":"2025-03-01T09:30:00Z"})", "missing field `status`"},
      {R"({"chatId":"c","deviceId":"d","status":"idle"})", "missing field `updatedAt`"},
      {R"({"deviceId":"d"})", "missing field `chatId`"},
      {R"({"chatId":"c","deviceId":"d","status":"awaitingInput","updatedAt":"2025-03-01T09:30:00Z"})", "ok"},
      {R"({"chatId":"c","deviceId":"d","status":{"working":null},"updatedAt":"2025-03-01T09:30:00Z"})", "ok"},
      {R"({"chatId":"c","deviceId":"d","status":"completed","updatedAt":"2025-03-01T09:30:00Z"})",
       "unknown variant `completed`, expected one of `idle`, `working`, `awaitingInput`, `errored`"},
      {R"({"chatId":"c","deviceId":"d","status":"Idle","updatedAt":"2025-03-01T09:30:00Z"})",
       "unknown variant `Idle`, expected one of `idle`, `working`, `awaitingInput`, `errored`"},
      {R"({"chatId":"c","deviceId":"d","status":null,"updatedAt":"2025-03-01T09:30:00Z"})",
       "invalid type: null, expected string or map"},
      {session_with(R"("lastTurnOutcome":{"status":"interrupted"})"), "missing field `finishedAt`"},
      {session_with(R"("lastTurnOutcome":{"status":"done","finishedAt":"2025-03-01T09:30:00Z"})"),
       "unknown variant `done`, expected one of `completed`, `interrupted`, `errored`"},
      {session_with(R"("runningSubagents":-1)"), "invalid value: integer `-1`, expected u32"},
      {session_with(R"("runningSubagents":null)"), "invalid type: null, expected u32"},
      {session_with(R"("backgroundTasks":null)"), "invalid type: null, expected a sequence"},
      {session_with(R"("backgroundTasks":[{"id":"t","command":"sleep 9","startedAt":"2025-03-01T09:30:00Z"}])"),
       "ok"},
      {session_with(R"("backgroundTasks":[{"id":"t","command":"sleep 9"}])"), "missing field `startedAt`"},
      {session_with(R"("waiting":{"since":"2025-03-01T09:30:00Z","on":null})"),
       "invalid type: null, expected a sequence"},
      {session_with(R"("waiting":{"since":"2025-03-01T09:30:00Z","on":[{"id":"a","kind":null,"label":"l"}]})"),
       "invalid type: null, expected string or map"},
      {session_with(R"("waiting":{"since":"2025-03-01T09:30:00Z","on":[{"id":"a","kind":3,"label":"l"}]})"),
       "invalid type: integer `3`, expected string or map"},
      {session_with(R"("terminalActivity":{"terminalId":"t","updatedAt":"2025-03-01T09:30:00Z"})"),
       "missing field `report`"},
      {session_with(R"("terminalActivity":{"terminalId":"t","report":{"id":"p","state":"blocked","kind":"auth"},)"
                    R"("updatedAt":"2025-03-01T09:30:00.000000001Z"})"),
       "ok"},
  };
  for (const auto& [input, want] : cases) EXPECT_EQ(outcome<proto::Session>(input), want) << input;
}

TEST(SessionView, WaitingKindsOutsideTheListAreOther) {
  // "subagent" and "Agent" are not in the list and become Other, as does "other" itself. The
  // second entry uses the object form, which works here as it does for the strict enumerations. An
  // unknown kind thus costs neither the entry nor the session.
  const proto::Session s = parsed_session(session_with(
      R"("waiting":{"since":"2025-03-01T09:30:00Z","on":[)"
      R"({"id":"1","kind":"agent","label":"a"},{"id":"2","kind":{"process":null},"label":"p"},)"
      R"({"id":"3","kind":"subagent","label":"s"},{"id":"4","kind":"Agent","label":"A"},)"
      R"({"id":"5","kind":"other","label":"o"}]})"));
  ASSERT_TRUE(s.waiting);
  std::vector<proto::WaitingKind> kinds;
  for (const auto& on : s.waiting->on) kinds.push_back(on.kind);
  using enum proto::WaitingKind;
  // The kinds are compared as one list, so the entries must also come out in the order given.
  EXPECT_EQ(kinds, (std::vector<proto::WaitingKind>{Agent, Process, Other, Other, Other}));

  // Leaving out the on key gives a waiting record with an empty list. The record itself must still
  // be there, since being set is what says that the session waits.
  const proto::Session only_since = parsed_session(session_with(R"("waiting":{"since":"2025-03-01T09:30:00Z"})"));
  ASSERT_TRUE(only_since.waiting);
  EXPECT_TRUE(only_since.waiting->on.empty());
}

TEST(SessionView, ListedValuesComeThrough) {
  // The keys are in no particular order and an unknown one is mixed in; neither matters. The
  // start, 08:00 at +01:00 with a space for the T, comes out as 07:00Z, and the count is the
  // largest u32, which must not wrap or turn negative.
  const proto::Session s = parsed_session(
      R"({"lastTurnOutcome":{"status":"errored","finishedAt":"2025-03-01T09:00:00Z"},"lastCompletedTurn":"m1",)"
      R"("chatId":"c","deviceId":"d","status":"working","startedAt":"2025-03-01 08:00:00+01:00",)"
      R"("updatedAt":"2025-03-01T09:30:00.5Z","runningSubagents":4294967295,"extra":[1,2],)"
      R"("backgroundTasks":[{"id":"t","command":"make","description":"build","startedAt":"2025-03-01T09:00:00Z"}]})");
  ASSERT_TRUE(s.last_turn_outcome);
  // The outcome of the last turn is separate from the present status: here the last turn errored
  // while the session is working again.
  EXPECT_EQ(s.last_turn_outcome->status, proto::DoneStatus::Errored);
  EXPECT_EQ(s.last_completed_turn, "m1");
  EXPECT_EQ(s.status, proto::SessionStatus::Working);
  ASSERT_TRUE(s.started_at);
  EXPECT_EQ(base::format_rfc3339(*s.started_at), "2025-03-01T07:00:00Z");
  EXPECT_EQ(base::format_rfc3339(s.updated_at), "2025-03-01T09:30:00.500Z");
  EXPECT_EQ(s.running_subagents, 4294967295u);
  ASSERT_EQ(s.background_tasks.size(), 1u);
  EXPECT_EQ(s.background_tasks[0].description, "build");
}

// ---------------------------------------------------------------------------
// Agent enumerations
// ---------------------------------------------------------------------------

template <class E>
std::string enum_outcome(std::string_view text) {
  // Success gives the name of the constant and not a plain "ok", so a row also shows which
  // constant was read.
  auto e = enum_from_json<E>(*value(text));
  return e ? std::string(json::name_of(*e)) : e.error().display();
}

TEST(AgentEnumerations, StrictReading) {
  using proto::HarnessId;
  // Names are matched as they stand, without trimming or folding case. The object form must have
  // exactly one key, so an empty object and one with two names fail with the same text.
  const std::vector<Case> cases = {
      {R"("codex")", "codex"},
      {R"({"codex":null})", "codex"},
      {R"("Codex")", "unknown variant `Codex`, expected `codex` or `mock`"},
      {R"(" codex")", "unknown variant ` codex`, expected `codex` or `mock`"},
      {R"("codex ")", "unknown variant `codex `, expected `codex` or `mock`"},
      {"{}", "invalid value: map, expected map with a single key"},
      {R"({"codex":null,"mock":null})", "invalid value: map, expected map with a single key"},
      {"1", "invalid type: integer `1`, expected string or map"},
      {"[]", "invalid type: sequence, expected string or map"},
      {"null", "invalid type: null, expected string or map"},
  };
  for (const auto& [input, want] : cases) EXPECT_EQ(enum_outcome<HarnessId>(input), want) << input;

  // The single member's value must be null.
  for (std::string_view content : {"{}", R"("x")", "true", "1"})
    EXPECT_FALSE(enum_from_json<HarnessId>(*value(R"({"codex":)" + std::string(content) + "}"))) << content;
}

// Reads each name and writes the constant back, expecting the same text. The order of the names
// does not matter.
template <class E>
void expect_names(std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    const std::string quoted = "\"" + std::string(name) + "\"";
    auto e = enum_from_json<E>(*value(quoted));
    // An ASSERT leaves just this helper, which has to return void for it. The names after a
    // failing one are skipped, but the caller's other enumerations are still checked.
    ASSERT_TRUE(e) << name;
    EXPECT_EQ(tavik::testing::text(enum_to_json(*e)), quoted);
  }
}

TEST(AgentEnumerations, EveryNameReadsBackFromItsWriting) {
  expect_names<proto::HarnessId>({"codex", "mock"});
  expect_names<proto::ReasoningLevel>(
      {"minimal", "low", "medium", "high", "xhigh", "max", "ultra", "ultracode", "ultrathink"});
  expect_names<proto::SandboxLevel>({"read-only", "workspace-write", "danger-full-access"});
  expect_names<proto::AccessMode>({"supervised", "auto-accept-edits", "auto", "full-access"});
  expect_names<proto::SteeringMode>({"step-boundary", "turn-boundary"});
  expect_names<proto::DoneStatus>({"completed", "interrupted", "errored"});
  expect_names<proto::ProgramState>({"idle", "working", "done", "blocked", "error"});
  expect_names<proto::ProgramInputKind>({"permission", "question", "auth"});
  // Reading and writing back would still agree if two constants had swapped names, so a few
  // constants are tied to their names directly.
  EXPECT_EQ(tavik::testing::text(enum_to_json(proto::AccessMode::Auto)), R"("auto")");
  EXPECT_EQ(tavik::testing::text(enum_to_json(proto::AccessMode::AutoAcceptEdits)), R"("auto-accept-edits")");
  EXPECT_EQ(tavik::testing::text(enum_to_json(proto::ReasoningLevel::Xhigh)), R"("xhigh")");
}

TEST(AgentEnumerations, TodoStatusIsLenientAndReviewStatusTakesAnEmptyObject) {
  // The name is in camel case, and the object form with null is accepted. What cannot be read
  // gives an empty result with no error text, so a caller has nothing to report.
  EXPECT_EQ(read_todo_status_lenient(*value(R"("inProgress")")), proto::TodoStatus::InProgress);
  EXPECT_EQ(read_todo_status_lenient(*value(R"({"completed":null})")), proto::TodoStatus::Completed);
  // The underscore spelling is refused, and so is an object with two keys or with {} in place of
  // null.
  for (std::string_view bad : {R"("in_progress")", R"("done")", "3", "null", R"({"pending":null,"completed":null})",
                               R"({"pending":{}})"})
    EXPECT_FALSE(read_todo_status_lenient(*value(bad))) << bad;

  // A review status also accepts {} as the content of its single key, which the other enumerations
  // refuse. Other content, such as 1, still fails.
  EXPECT_EQ(read_tool_review_status(*value(R"({"approved":{}})")), proto::ToolReviewStatus::Approved);
  EXPECT_EQ(read_tool_review_status(*value(R"({"timed-out":null})")), proto::ToolReviewStatus::TimedOut);
  EXPECT_EQ(read_tool_review_status(*value(R"("denied")")), proto::ToolReviewStatus::Denied);
  EXPECT_FALSE(read_tool_review_status(*value(R"({"approved":1})")));
  EXPECT_EQ(read_tool_review_status(*value("5")).error().display(),
            "invalid type: integer `5`, expected string or map");
}

}  // namespace
}  // namespace tavik::mcp
