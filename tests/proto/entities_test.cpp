/*
 * Pins the JSON form of chats, sessions, devices, spaces and the records nested in them, along
 * with icon normalization and the display name of a space. The tables send texts through shared
 * helpers: `rewrite` reads a text and gives what the writer makes of it, `read_error` gives the
 * failure message, and `read` gives the value itself. Records can be read from an object or from a
 * positional array whose elements follow the writer's key order. Expected texts are compared
 * exactly, so a change in key order, omitted keys or message wording shows up as a failure here.
 */
#include "proto/entities.hpp"

#include <gtest/gtest.h>

#include <string>

#include "proto/json_cases.hpp"

namespace tavik::proto {
namespace {

using testing::Case;
using testing::read;
using testing::read_error;
using testing::rewrite;

constexpr std::string_view kAt = R"("2025-03-01T09:30:00Z")";

// ---------------------------------------------------------------------------
// Chat
// ---------------------------------------------------------------------------

TEST(Chat, Writer) {
  // The second input has its keys out of order to show that the writer imposes its own. It also
  // normalizes times, so 10:30 at +01:00 comes out as 09:30Z and a fraction of .5 as .500, and it
  // fills in the config's null model, null reasoning and empty options. `roomGen` is at the
  // largest u32, 4294967295.
  constexpr Case kCases[] = {
      // Eleven keys always; the others only when set.
      {R"({"id":"c","deviceId":"d","archived":false,"createdAt":"2025-03-01T09:30:00Z"})",
       R"({"id":"c","deviceId":"d","title":null,"archived":false,"cwd":null,"branch":null,"checkoutId":null,)"
       R"("config":null,"lastMessagePreview":null,"lastMessageAt":null,"createdAt":"2025-03-01T09:30:00Z"})"},
      {R"({"createdAt":"2025-03-01T10:30:00+01:00","archived":true,"deviceId":"d","id":"c","title":"T",)"
       R"("sourceContext":{"checkoutId":"k","repoRoot":"/r","cwd":"/r/a","branch":"main","observedAt":"2025-03-01T09:30:00.5Z"},)"
       R"("config":{"harness":"codex","sandbox":"read-only"},"lastMessageAt":"2025-03-01T09:30:00.000001Z",)"
       R"("harnessSessionId":"h","harnessSessionCwd":"/w","harnessSessionHarness":"other","spaceId":"s",)"
       R"("lastSeenAt":"2025-03-01T09:30:01Z","roomGen":4294967295,"parentChatId":"p","childKind":"subagent",)"
       R"("sleep":{"until":"2025-03-02T00:00:00Z","at":"2025-03-01T00:00:00Z"}})",
       R"({"id":"c","deviceId":"d","title":"T","archived":true,"cwd":null,"branch":null,"checkoutId":null,)"
       R"("sourceContext":{"checkoutId":"k","repoRoot":"/r","cwd":"/r/a","branch":"main","observedAt":"2025-03-01T09:30:00.500Z"},)"
       R"("config":{"harness":"codex","model":null,"reasoning":null,"modelOptions":{},"sandbox":"read-only"},)"
       R"("lastMessagePreview":null,"lastMessageAt":"2025-03-01T09:30:00.000001Z","createdAt":"2025-03-01T09:30:00Z",)"
       R"("harnessSessionId":"h","harnessSessionCwd":"/w","harnessSessionHarness":"other","spaceId":"s",)"
       R"("lastSeenAt":"2025-03-01T09:30:01Z","roomGen":4294967295,"parentChatId":"p","childKind":"subagent",)"
       R"("sleep":{"until":"2025-03-02T00:00:00Z","at":"2025-03-01T00:00:00Z"}})"},
      // A positional chat of twelve elements: the last nine keys are none.
      {R"(["c","d",null,false,null,null,null,null,null,null,null,"2025-03-01T09:30:00Z"])",
       R"({"id":"c","deviceId":"d","title":null,"archived":false,"cwd":null,"branch":null,"checkoutId":null,)"
       R"("config":null,"lastMessagePreview":null,"lastMessageAt":null,"createdAt":"2025-03-01T09:30:00Z"})"},
  };
  for (auto [input, want] : kCases) EXPECT_EQ(rewrite<Chat>(input), want) << input;
}

// Inside a chat, an unusable `childKind` is dropped instead of failing the whole record.
// `ChatKind` read on its own is strict and rejects such values.
TEST(Chat, ChildKindNeverFails) {
  // The text stops right after the key, so each loop pass completes it with a value and a closing
  // brace.
  const std::string base =
      R"({"id":"c","deviceId":"d","archived":false,"createdAt":"2025-03-01T09:30:00Z","childKind":)";
  // The object `{"side":null}` counts as unusable here, although a standalone `ChatKind` accepts
  // that shape. Only the plain string form sets the field.
  for (std::string_view bad :
       {R"("chat")", R"("Side")", "5", "true", "{}", R"({"side":null})", "null", "[]"}) {
    auto chat = read<Chat>(base + std::string(bad) + "}");
    // The assertion has to come before the dereference below, because a failed read holds no chat.
    ASSERT_TRUE(chat) << bad << ": " << chat.error().display();
    EXPECT_FALSE(chat->child_kind) << bad;
  }
  EXPECT_EQ(read<Chat>(base + R"("side"})")->child_kind, ChildKind::Side);
}

TEST(Chat, ReadFailures) {
  // When several fields are missing, the first in key order is named: without `archived` and
  // `createdAt` the message speaks of `archived`. For `roomGen`, 4294967296 is one past the u32
  // range, and 1.0 fails by type even though its value is whole. In the array form `createdAt` is
  // the twelfth element, so eleven elements stop just short of it; with 22, all 21 fields are
  // filled and the surplus one is the error.
  constexpr Case kCases[] = {
      {R"({"id":"c","deviceId":"d","createdAt":"2025-03-01T09:30:00Z"})", "missing field `archived`"},
      {R"({"id":"c","deviceId":"d"})", "missing field `archived`"},
      {R"({"id":"c","deviceId":"d","archived":false})", "missing field `createdAt`"},
      {R"({"id":"c","id":"e","deviceId":"d","archived":false,"createdAt":"2025-03-01T09:30:00Z"})",
       "duplicate field `id`"},
      {R"({"id":"c","deviceId":"d","archived":false,"createdAt":"2025-03-01T09:30:00Z","config":{}})",
       "missing field `harness`"},
      {R"({"id":"c","deviceId":"d","archived":false,"createdAt":"2025-03-01T09:30:00Z","roomGen":-1})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"id":"c","deviceId":"d","archived":false,"createdAt":"2025-03-01T09:30:00Z","roomGen":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"id":"c","deviceId":"d","archived":false,"createdAt":"2025-03-01T09:30:00Z","roomGen":1.0})",
       "invalid type: floating point `1.0`, expected u32"},
      {R"({"id":"c","deviceId":"d","archived":false,"createdAt":5})",
       "invalid type: integer `5`, expected an RFC 3339 formatted date and time string"},
      {R"({"id":"c","deviceId":"d","archived":false,"createdAt":"yesterday"})",
       "input contains invalid characters"},
      {R"({"id":"c","deviceId":"d","archived":"no","createdAt":"2025-03-01T09:30:00Z"})",
       "invalid type: string \"no\", expected a boolean"},
      {R"(["c","d",null,false,null,null,null,null,null,null,null])",
       "invalid length 11, expected struct Chat with 21 elements"},
      {R"(["c","d",null,false,null,null,null])", "invalid length 7, expected struct Chat with 21 elements"},
      {R"(["c","d",null,false,null,null,null,null,null,null,null,"2025-03-01T09:30:00Z",null,null,null,null,null,)"
       R"(null,null,null,null,null])",
       "invalid length 22, expected fewer elements in array"},
  };
  for (auto [input, want] : kCases) EXPECT_EQ(read_error<Chat>(input), want) << input;

  // The fifth element, `headSha`, may be left out of an object but not out of an array, so four
  // elements already fail before the required `observedAt` is reached.
  EXPECT_EQ(read_error<ConversationSourceContext>(R"(["k","/r","/w","main"])"),
            "invalid length 4, expected struct ConversationSourceContext with 6 elements");
  // The optional `wokeAt` is the last element of the array form, so two elements are enough and
  // the key is left out on writing.
  EXPECT_EQ(rewrite<ChatSleep>(R"(["2025-03-02T00:00:00Z","2025-03-01T00:00:00Z"])"),
            R"({"until":"2025-03-02T00:00:00Z","at":"2025-03-01T00:00:00Z"})");
}

TEST(Chat, ChildKindInPositionalFormAndRoundTrip) {
  // The head holds nineteen elements: twelve up to `createdAt`, six nulls and the parent id. The
  // next element is therefore `childKind`, and the one after it is `sleep`.
  constexpr std::string_view kHead = R"(["c","d",null,false,null,null,null,null,null,null,null,"2025-03-01T09:30:00Z",)"
                                     R"(null,null,null,null,null,null,"p",)";
  EXPECT_EQ(read<Chat>(std::string(kHead) + R"("side"])")->child_kind, ChildKind::Side);
  // The rejected object must be consumed whole, or the null after it would not line up with
  // `sleep`.
  EXPECT_FALSE(read<Chat>(std::string(kHead) + R"({"subagent":null},null])")->child_kind);

  // Everything written reads back to the same chat.
  const std::string full =
      R"({"id":"c","deviceId":"d","title":"T","archived":true,"cwd":"/w","branch":"b","checkoutId":"k",)"
      R"("sourceContext":{"checkoutId":"k","repoRoot":"/r","cwd":"/r","branch":"b","headSha":"abc","observedAt":"2025-03-01T09:30:00Z"},)"
      R"("config":{"harness":"mock","model":"m","reasoning":"max","modelOptions":{"b":1,"a":null},"sandbox":"read-only","access":"supervised","plan":true},)"
      R"("lastMessagePreview":"hi","lastMessageAt":"2025-03-01T09:30:00Z","createdAt":"2025-03-01T09:30:00Z",)"
      R"("roomGen":0,"parentChatId":"p","childKind":"side",)"
      R"("sleep":{"until":"2025-03-02T00:00:00Z","at":"2025-03-01T00:00:00Z","wokeAt":"2025-03-01T12:00:00Z"}})";
  // The text is already in the writer's key order with UTC times, which is what allows the exact
  // comparison below. It also covers values that could be mistaken for absent ones: a `roomGen` of
  // 0 and a null model option are both kept, and the options stay in the order `b`, `a` instead of
  // being sorted.
  auto chat = read<Chat>(full);
  ASSERT_TRUE(chat) << chat.error().display();
  EXPECT_EQ(json::to_text(*chat), full);
  EXPECT_EQ(read<Chat>(json::to_text(*chat)), *chat);
}

// A kind is read from its bare name or from an object with that name as its key and null as its
// value, but it is written only as the bare name. Names are case-sensitive, and null is an error.
TEST(ChatKind, ReadStrictlyWrittenAsItsName) {
  EXPECT_EQ(read<ChatKind>(R"("chat")"), ChatKind::Chat);
  EXPECT_EQ(read<ChatKind>(R"({"subagent":null})"), ChatKind::Subagent);
  EXPECT_EQ(json::to_text(ChatKind::Side), R"("side")");
  EXPECT_EQ(read_error<ChatKind>(R"("Side")"),
            "unknown variant `Side`, expected one of `chat`, `side`, `subagent`");
  EXPECT_EQ(read_error<ChatKind>("null"), "invalid type: null, expected string or map");
}

// The engine reads a chat's configuration from a mutation's buffered copy;
// free-form options keep the first position and the last value of a key.
TEST(ChatConfig, FromABufferedCopyAndRepeatedOptionKeys) {
  // The config has seven elements, and the buffered copy reports a surplus with different wording
  // from the text reader. The extra parentheses around the call keep the comma between the
  // template arguments from splitting the macro's arguments.
  EXPECT_EQ((read_error<ChatConfig, testing::Reader::Buffered>(
                R"(["codex",null,null,{},"read-only","auto",false,null])")),
            "invalid length 8, expected 7 elements in sequence");
  // Six elements are accepted because only the last one, `plan`, is missing, and it is then left
  // out of the output.
  EXPECT_EQ((rewrite<ChatConfig, testing::Reader::Buffered>(R"(["codex",null,"low",{},"read-only","auto"])")),
            R"({"harness":"codex","model":null,"reasoning":"low","modelOptions":{},"sandbox":"read-only","access":"auto"})");
  // Options 1, 2, 3 for the keys `b`, `a`, `b` become `b` = 3 followed by `a` = 2. A repeated key
  // of a record itself, such as a chat's `id`, is an error instead.
  EXPECT_EQ(rewrite<ChatConfig>(R"({"harness":"codex","sandbox":"read-only","modelOptions":{"b":1,"a":2,"b":3}})"),
            R"({"harness":"codex","model":null,"reasoning":null,"modelOptions":{"b":3,"a":2},"sandbox":"read-only"})");
  EXPECT_EQ(read_error<ChatConfig>(R"({"harness":"codex","sandbox":"read-only","access":"Auto"})"),
            "unknown variant `Auto`, expected one of `supervised`, `auto-accept-edits`, `auto`, `full-access`");
}

TEST(Chat, TimestampsAreWrittenInUtcWithTheFewestFractionDigits) {
  struct TimeCase {
    std::string_view read;
    std::string_view written;
  };
  // Fractions come out with none, three, six or nine digits, whichever is the fewest that loses
  // nothing: .25 becomes .250, .000 disappears and .000001 stays as it is. Offsets are folded into
  // the time, so 10:00 at +02:00 is 08:00Z, and a lowercase `t` and `z` are accepted.
  constexpr TimeCase kCases[] = {
      {"2025-01-01T10:00:00+02:00", "2025-01-01T08:00:00Z"},
      {"2025-01-01T10:00:00.25Z", "2025-01-01T10:00:00.250Z"},
      {"2025-01-01T10:00:00.000Z", "2025-01-01T10:00:00Z"},
      {"2025-01-01T10:00:01.5+00:00", "2025-01-01T10:00:01.500Z"},
      {"2025-01-01t10:00:00.000001z", "2025-01-01T10:00:00.000001Z"},
      {"2025-01-01T10:00:00.123456789Z", "2025-01-01T10:00:00.123456789Z"},
  };
  for (auto [in, out] : kCases) {
    const std::string chat =
        R"({"id":"c","deviceId":"d","archived":false,"createdAt":")" + std::string(in) + "\"}";
    auto r = read<Chat>(chat);
    ASSERT_TRUE(r) << in << ": " << r.error().display();
    // The parsed field is formatted directly, so this checks the time value and its formatter
    // without going through the chat writer.
    EXPECT_EQ(base::format_rfc3339(r->created_at), out) << in;
  }
}

// ---------------------------------------------------------------------------
// Session
// ---------------------------------------------------------------------------

TEST(Session, Writer) {
  // Seven keys are written even when nothing is set, among them a null `lastCompletedTurn` and a
  // `runningSubagents` of 0. An empty `backgroundTasks` or `on` list is left out, and a missing
  // one is read as empty. In the second case the waiting kind `subagent` is not a known name and
  // turns into `other`, and the terminal report given as an array is written as an object.
  constexpr Case kCases[] = {
      {R"({"chatId":"c","deviceId":"d","status":"idle","updatedAt":"2025-03-01T09:30:00Z","backgroundTasks":[]})",
       R"({"lastCompletedTurn":null,"chatId":"c","deviceId":"d","status":"idle","startedAt":null,)"
       R"("updatedAt":"2025-03-01T09:30:00Z","runningSubagents":0})"},
      {R"({"waiting":{"since":"2025-03-01T09:30:00Z","on":[{"id":"w","kind":"subagent","label":"L"}]},)"
       R"("backgroundTasks":[{"id":"b","command":"npm test","description":null,"startedAt":"2025-03-01T09:00:00Z"}],)"
       R"("runningSubagents":2,"updatedAt":"2025-03-01T09:30:00Z","startedAt":"2025-03-01T09:00:00Z",)"
       R"("status":"awaitingInput","deviceId":"d","chatId":"c","lastCompletedTurn":"t",)"
       R"("terminalActivity":{"terminalId":"term","report":["r","blocked","question"],"updatedAt":"2025-03-01T09:29:00Z"},)"
       R"("lastTurnOutcome":{"status":"interrupted","finishedAt":"2025-03-01T08:00:00Z"}})",
       R"({"lastTurnOutcome":{"status":"interrupted","finishedAt":"2025-03-01T08:00:00Z"},)"
       R"("terminalActivity":{"terminalId":"term","report":{"id":"r","state":"blocked","kind":"question"},"updatedAt":"2025-03-01T09:29:00Z"},)"
       R"("lastCompletedTurn":"t","chatId":"c","deviceId":"d","status":"awaitingInput","startedAt":"2025-03-01T09:00:00Z",)"
       R"("updatedAt":"2025-03-01T09:30:00Z","runningSubagents":2,)"
       R"("backgroundTasks":[{"id":"b","command":"npm test","startedAt":"2025-03-01T09:00:00Z"}],)"
       R"("waiting":{"since":"2025-03-01T09:30:00Z","on":[{"id":"w","kind":"other","label":"L"}]}})"},
      {R"({"chatId":"c","deviceId":"d","status":"working","updatedAt":"2025-03-01T09:30:00Z",)"
       R"("waiting":{"since":"2025-03-01T09:30:00Z"}})",
       R"({"lastCompletedTurn":null,"chatId":"c","deviceId":"d","status":"working","startedAt":null,)"
       R"("updatedAt":"2025-03-01T09:30:00Z","runningSubagents":0,"waiting":{"since":"2025-03-01T09:30:00Z"}})"},
      // Positional: eight elements reach `updatedAt`.
      {R"([null,null,null,"c","d","errored",null,"2025-03-01T09:30:00Z"])",
       R"({"lastCompletedTurn":null,"chatId":"c","deviceId":"d","status":"errored","startedAt":null,)"
       R"("updatedAt":"2025-03-01T09:30:00Z","runningSubagents":0})"},
  };
  for (auto [input, want] : kCases) {
    EXPECT_EQ(rewrite<Session>(input), want) << input;
    // What is written reads back to the same session.
    auto once = read<Session>(input);
    // Any loss, such as an unknown waiting kind becoming `other`, happens in this first read. The
    // value compared below already contains it, so the second read must match exactly.
    ASSERT_TRUE(once) << input;
    EXPECT_EQ(read<Session>(json::to_text(*once)), *once) << input;
  }
}

TEST(Session, ReadFailures) {
  // Absent and null are different things for fields with a default: `runningSubagents`,
  // `backgroundTasks` and `on` may be missing, but an explicit null is a type error. A waiting
  // `kind` tolerates unknown names, yet it must be present and must not be null. Seven positional
  // elements fail because `updatedAt` is the eighth.
  constexpr Case kCases[] = {
      {R"({"deviceId":"d","status":"idle","updatedAt":"2025-03-01T09:30:00Z"})", "missing field `chatId`"},
      {R"({"chatId":"c","deviceId":"d","status":"awaiting_input","updatedAt":"2025-03-01T09:30:00Z"})",
       "unknown variant `awaiting_input`, expected one of `idle`, `working`, `awaitingInput`, `errored`"},
      {R"({"chatId":"c","deviceId":"d","status":"idle","updatedAt":"2025-03-01T09:30:00Z","runningSubagents":null})",
       "invalid type: null, expected u32"},
      {R"({"chatId":"c","deviceId":"d","status":"idle","updatedAt":"2025-03-01T09:30:00Z","backgroundTasks":null})",
       "invalid type: null, expected a sequence"},
      {R"({"chatId":"c","deviceId":"d","status":"idle","updatedAt":null})",
       "invalid type: null, expected an RFC 3339 formatted date and time string"},
      {R"({"chatId":"c","deviceId":"d","status":"idle","updatedAt":"2025-03-01T09:30:00Z",)"
       R"("waiting":{"since":"2025-03-01T09:30:00Z","on":null}})",
       "invalid type: null, expected a sequence"},
      {R"({"chatId":"c","deviceId":"d","status":"idle","updatedAt":"2025-03-01T09:30:00Z",)"
       R"("waiting":{"since":"2025-03-01T09:30:00Z","on":[{"id":"w","kind":null,"label":"L"}]}})",
       "invalid type: null, expected string or map"},
      {R"({"chatId":"c","deviceId":"d","status":"idle","updatedAt":"2025-03-01T09:30:00Z",)"
       R"("waiting":{"since":"2025-03-01T09:30:00Z","on":[{"id":"w","label":"L"}]}})",
       "missing field `kind`"},
      {R"({"chatId":"c","deviceId":"d","status":"idle","updatedAt":"2025-03-01T09:30:00Z",)"
       R"("lastTurnOutcome":{"status":"failed","finishedAt":"2025-03-01T09:30:00Z"}})",
       "unknown variant `failed`, expected one of `completed`, `interrupted`, `errored`"},
      {"[]", "invalid length 0, expected struct Session with 11 elements"},
      {"[null,null]", "invalid length 2, expected struct Session with 11 elements"},
      {R"([null,null,null,"c","d","idle",null])",
       "invalid length 7, expected struct Session with 11 elements"},
  };
  for (auto [input, want] : kCases) EXPECT_EQ(read_error<Session>(input), want) << input;
}

TEST(Session, NestedRecordsAndTheirForms) {
  // The `on` list may be missing from the array form too, so a single element is a complete
  // record.
  EXPECT_EQ(rewrite<SessionWaiting>(R"(["2025-03-01T09:30:00Z"])"), R"({"since":"2025-03-01T09:30:00Z"})");
  EXPECT_EQ(rewrite<WaitingOn>(R"({"id":"w","kind":{"agent":null},"label":"L"})"),
            R"({"id":"w","kind":"agent","label":"L"})");
  // Even an empty name is read as `other`, since any string is acceptable as a waiting kind.
  EXPECT_EQ(rewrite<WaitingOn>(R"({"id":"w","kind":"","label":"L"})"),
            R"({"id":"w","kind":"other","label":"L"})");
  // In the object form the value beside the name must be null; a payload such as 1 is an error and
  // does not fall back to `other`.
  EXPECT_EQ(read_error<WaitingOn>(R"({"id":"w","kind":{"agent":1},"label":"L"})"),
            "invalid type: integer `1`, expected unit");

  // All four elements are needed here, including the third, `description`, which an object may
  // give as null and which is then not written. The expected text `ok` marks the one input that
  // reads without an error.
  constexpr Case kTasks[] = {
      {R"(["b","cmd"])", "invalid length 2, expected struct BackgroundTask with 4 elements"},
      {R"(["b","cmd",null])", "invalid length 3, expected struct BackgroundTask with 4 elements"},
      {R"(["b"])", "invalid length 1, expected struct BackgroundTask with 4 elements"},
      {R"(["b","cmd","d","2025-03-01T09:30:00Z"])", "ok"},
  };
  for (auto [input, want] : kTasks) EXPECT_EQ(read_error<BackgroundTask>(input), want) << input;
}

// ---------------------------------------------------------------------------
// Device and Space
// ---------------------------------------------------------------------------

TEST(Device, WriterAndFailures) {
  // `lastSeenAt` and `createdAt` are written as null when unset, whereas the version fields and an
  // empty capability list are left out. The four-element array shows that everything from the
  // fifth element on may be missing.
  constexpr Case kCases[] = {
      {R"({"id":"d","name":"Mac","platform":"macos"})",
       R"({"id":"d","name":"Mac","platform":"macos","lastSeenAt":null,"createdAt":null})"},
      {R"(["d","Mac","macos",null])",
       R"({"id":"d","name":"Mac","platform":"macos","lastSeenAt":null,"createdAt":null})"},
      {R"({"id":"d","name":"Mac","platform":"macos","capabilities":[],"version":null})",
       R"({"id":"d","name":"Mac","platform":"macos","lastSeenAt":null,"createdAt":null})"},
      {R"({"id":"d","name":"Mac","platform":"macos","capabilities":["a","b"],"version":"0.0.8","cursorSdkVersion":"x",)"
       R"("lastSeenAt":"2025-03-01T09:30:00Z"})",
       R"({"id":"d","name":"Mac","platform":"macos","lastSeenAt":"2025-03-01T09:30:00Z","createdAt":null,)"
       R"("version":"0.0.8","cursorSdkVersion":"x","capabilities":["a","b"]})"},
  };
  for (auto [input, want] : kCases) EXPECT_EQ(rewrite<Device>(input), want) << input;
  // `lastSeenAt` may be absent from an object, but its place in the array must be filled, if only
  // with null. Three elements therefore fail where four succeed.
  EXPECT_EQ(read_error<Device>(R"(["d","Mac","macos"])"),
            "invalid length 3, expected struct Device with 8 elements");
  EXPECT_EQ(read_error<Device>(R"({"id":"d","name":"Mac"})"), "missing field `platform`");
  // Unlike `version`, which accepts null as unset, the capability list must be a sequence whenever
  // its key is present.
  EXPECT_EQ(read_error<Device>(R"({"id":"d","name":"Mac","platform":"macos","capabilities":null})"),
            "invalid type: null, expected a sequence");
}

TEST(Device, OwnCapabilitiesAreTheThirteenNamedOnes) {
  // This must stop the test on a mismatch, because index 10 below would be out of range in a
  // shorter list.
  ASSERT_EQ(kOwnDeviceCapabilities.size(), 13u);
  // The first, eleventh and last names pin the order at three points, so an entry inserted or
  // moved across one of them is noticed.
  EXPECT_EQ(kOwnDeviceCapabilities.front(), "composer-references-v1");
  EXPECT_EQ(kOwnDeviceCapabilities[10], "qvn-interface-v1");
  EXPECT_EQ(kOwnDeviceCapabilities.back(), "attachment-store-v1");
}

TEST(Space, WriterAndFailures) {
  // An icon of `{}` survives as an empty object, while a null icon is the same as none and its key
  // is left out. Unknown icon keys are ignored on reading, so `other` is gone from the output.
  // `gitDetected` defaults to false and is written even then.
  constexpr Case kCases[] = {
      {R"({"id":"s","deviceId":"d","path":"/p","createdAt":"2025-03-01T09:30:00+02:00"})",
       R"({"id":"s","deviceId":"d","path":"/p","gitDetected":false,"createdAt":"2025-03-01T07:30:00Z"})"},
      {R"({"id":"s","deviceId":"d","path":"/p","createdAt":"2025-03-01T09:30:00Z","icon":{},"name":"N","gitDetected":true})",
       R"({"id":"s","deviceId":"d","path":"/p","name":"N","gitDetected":true,"icon":{},"createdAt":"2025-03-01T09:30:00Z"})"},
      {R"({"id":"s","deviceId":"d","path":"/p","createdAt":"2025-03-01T09:30:00Z","icon":null,)"
       R"("githubRepo":"o/r","repositoryId":"r","checkoutId":"k","gitCheckedAt":"2025-03-01T09:00:00Z"})",
       R"({"id":"s","deviceId":"d","path":"/p","gitDetected":false,"gitCheckedAt":"2025-03-01T09:00:00Z",)"
       R"("checkoutId":"k","repositoryId":"r","githubRepo":"o/r","createdAt":"2025-03-01T09:30:00Z"})"},
      {R"({"id":"s","deviceId":"d","path":"/p","createdAt":"2025-03-01T09:30:00Z","icon":{"emoji":"x","other":1}})",
       R"({"id":"s","deviceId":"d","path":"/p","gitDetected":false,"icon":{"emoji":"x"},"createdAt":"2025-03-01T09:30:00Z"})"},
  };
  for (auto [input, want] : kCases) EXPECT_EQ(rewrite<Space>(input), want) << input;
  EXPECT_EQ(read_error<Space>(R"({"id":"s","deviceId":"d","path":"/p"})"), "missing field `createdAt`");
  // A missing `gitDetected` means false, but an explicit null is not taken as the default.
  EXPECT_EQ(
      read_error<Space>(
          R"({"id":"s","deviceId":"d","path":"/p","gitDetected":null,"createdAt":"2025-03-01T09:30:00Z"})"),
      "invalid type: null, expected a boolean");
  EXPECT_EQ(read_error<SpaceIcon>(R"({"hue":"red","hue":"blue"})"), "duplicate field `hue`");
  // The trailing `image` and `hue` may be missing from the array form, so one element sets the
  // emoji alone.
  EXPECT_EQ(rewrite<SpaceIcon>(R"(["e"])"), R"({"emoji":"e"})");
}

// The array form of a space needs all eleven elements; the engine reads an
// icon from a mutation's buffered copy, where none is null and surplus
// elements are counted against the record's own.
TEST(Space, ArrayFormsAndTheIconFromABufferedCopy) {
  // The icon is the tenth element and `createdAt` the eleventh. Because the last element is
  // required, no shorter array can be a complete space.
  EXPECT_EQ(rewrite<Space>(R"(["s","d","/p",null,true,null,null,null,null,{"hue":"teal"},"2025-03-01T09:30:00Z"])"),
            R"({"id":"s","deviceId":"d","path":"/p","gitDetected":true,"icon":{"hue":"teal"},)"
            R"("createdAt":"2025-03-01T09:30:00Z"})");
  EXPECT_EQ(read_error<Space>(R"(["s","d","/p",null,true,null,null,null,null,null])"),
            "invalid length 10, expected struct Space with 11 elements");
  EXPECT_EQ(read_error<Space>(R"(["s","d","/p"])"), "invalid length 3, expected struct Space with 11 elements");
  // Three elements fill the icon and the fourth is surplus. The same array read from a buffered
  // copy below gives a different message.
  EXPECT_EQ(read_error<SpaceIcon>(R"(["e",null,null,null])"), "invalid length 4, expected fewer elements in array");

  using Icon = std::optional<SpaceIcon>;
  // `value()` takes the result out of the read, so what is compared is the optional icon: null is
  // a successful read of no icon, not an error.
  EXPECT_EQ((read<Icon, testing::Reader::Buffered>("null")).value(), Icon());
  // The unknown key `x` is skipped in the buffered copy just as it is in text.
  EXPECT_EQ((read<Icon, testing::Reader::Buffered>(R"({"emoji":"e","x":1})")).value(), Icon(SpaceIcon{"e", {}, {}}));
  EXPECT_EQ((read_error<Icon, testing::Reader::Buffered>(R"(["e",null,null,null])")),
            "invalid length 4, expected 3 elements in sequence");
  EXPECT_EQ((read_error<Icon, testing::Reader::Buffered>(R"({"emoji":5})")),
            "invalid type: integer `5`, expected a string");
}

// The arguments are in the member order of `SpaceIcon`, which the braced return relies on. All
// three are strings, so swapped ones would still compile.
SpaceIcon icon(std::optional<std::string> emoji, std::optional<std::string> image,
               std::optional<std::string> hue) {
  return {std::move(emoji), std::move(image), std::move(hue)};
}

// Folds the three outcomes of normalizing into one string, so that a single table can cover them:
// `fails: ` with the offending part, `none` for an icon with nothing left, or the icon's JSON. The
// icon is taken by value because it is moved from, which leaves the table entry intact for the
// failure message.
std::string normalize(SpaceIcon i) {
  auto r = std::move(i).normalized();
  if (!r) return "fails: " + std::string(r.error().part);
  // The outer result has been found good at this point; this tests the optional inside it, which
  // is empty when no part of the icon remains.
  if (!*r) return "none";
  return json::to_text(**r);
}

TEST(SpaceIcon, Normalized) {
  // The longest emoji text that is accepted; one more character makes it fail.
  const std::string e64(64, 'e');
  // The scheme takes 8 characters and the filler 1016, which makes exactly the 1024 that an image
  // may have.
  const std::string img1024 = "https://" + std::string(1016, 'i');
  struct IconCase {
    SpaceIcon in;
    std::string want;
  };
  const IconCase kCases[] = {
      {icon("  ", std::nullopt, std::nullopt), "none"},
      {icon(std::nullopt, std::nullopt, std::nullopt), "none"},
      {icon(" \u00a0\U0001F680 ", std::nullopt, std::nullopt), R"({"emoji":"🚀"})"},
      {icon("a b", std::nullopt, "teal"), R"({"emoji":"a b","hue":"teal"})"},
      {icon(e64, std::nullopt, std::nullopt), R"({"emoji":")" + e64 + R"("})"},
      {icon(e64 + "e", std::nullopt, std::nullopt), "fails: emoji"},
      {icon("a\tb", std::nullopt, std::nullopt), "fails: emoji"},
      {icon("a\nb", std::nullopt, std::nullopt), "fails: emoji"},
      {icon("\tab\n", std::nullopt, std::nullopt), R"({"emoji":"ab"})"},
      {icon("a\u0085b", std::nullopt, std::nullopt), "fails: emoji"},
      {icon(std::nullopt, "https://", std::nullopt), R"({"image":"https://"})"},
      {icon(std::nullopt, img1024, std::nullopt), R"({"image":")" + img1024 + R"("})"},
      {icon(std::nullopt, img1024 + "i", std::nullopt), "fails: image"},
      {icon(std::nullopt, "http://x", std::nullopt), "fails: image"},
      {icon(std::nullopt, "HTTPS://x", std::nullopt), "fails: image"},
      {icon(std::nullopt, "https://a b", std::nullopt), "fails: image"},
      {icon(std::nullopt, "https://a\u2003b", std::nullopt), "fails: image"},
      {icon(std::nullopt, "https:/", std::nullopt), "fails: image"},
      {icon(std::nullopt, std::nullopt, "abcdefghijklmnopqrstuvwx"), R"({"hue":"abcdefghijklmnopqrstuvwx"})"},
      {icon(std::nullopt, std::nullopt, "abcdefghijklmnopqrstuvwxy"), "fails: hue"},
      {icon(std::nullopt, std::nullopt, "Teal"), "fails: hue"},
      {icon(std::nullopt, std::nullopt, "te al"), "fails: hue"},
      {icon(std::nullopt, std::nullopt, "teal2"), "fails: hue"},
      {icon(std::nullopt, std::nullopt, " teal "), R"({"hue":"teal"})"},
      {icon("x", "https://i", std::nullopt), "fails: both"},
      {icon(e64 + "e", "https://i", std::nullopt), "fails: emoji"},
      {icon("x", "http://i", std::nullopt), "fails: image"},
      {icon("x", " ", "teal"), R"({"emoji":"x","hue":"teal"})"},
  };
  for (const auto& c : kCases) EXPECT_EQ(normalize(c.in), c.want) << json::to_text(c.in);
  EXPECT_EQ(IconError{"both"}.display(), "invalid icon: both");
}

// Returns a copy because `display_name` gives a view into the space, and that space is destroyed
// when this function returns.
std::string display(std::optional<std::string> name, std::string path) {
  Space s;
  s.name = std::move(name);
  s.path = std::move(path);
  return std::string(s.display_name());
}

TEST(Space, DisplayName) {
  // A blank name counts as none, so the last path component is used, with trailing separators
  // skipped.
  EXPECT_EQ(display("  ", "/Users/me/work/app/"), "app");
  EXPECT_EQ(display(std::nullopt, "C:\\code\\tool"), "tool");
  EXPECT_EQ(display(std::nullopt, "/"), "/");
  // A path made only of separators has no last component, and the whole path is returned
  // unchanged.
  EXPECT_EQ(display(std::nullopt, "//\\"), "//\\");
  EXPECT_EQ(display(std::nullopt, ""), "");
  // Whitespace only decides whether the name is blank; a name that is used keeps its outer spaces.
  EXPECT_EQ(display(" My app ", "/x/y"), " My app ");
  EXPECT_EQ(display(std::nullopt, "plain"), "plain");
  // Both kinds of separator are recognized in one path, and a mixed run of them at the end is
  // skipped.
  EXPECT_EQ(display(std::nullopt, "a/b\\\\//"), "b");

  // A view into the space itself, not a copy.
  Space s;
  s.path = "/a/b";
  const std::string_view v = s.display_name();
  // The two bounds show that the view lies within `path`, so it is usable only as long as the
  // space lives and its path is not changed.
  EXPECT_GE(v.data(), s.path.data());
  EXPECT_LE(v.data() + v.size(), s.path.data() + s.path.size());
}

// ---------------------------------------------------------------------------
// Records the engine only writes
// ---------------------------------------------------------------------------

TEST(WrittenOnly, KeyOrderAndOmissions) {
  // `truncated` is not set here, and the false in the expected text comes from its default.
  CheckoutDiff diff;
  diff.checkout_id = "k";
  diff.device_id = "d";
  diff.cwd = "/w";
  diff.patch = "@@";
  // The members are path, old path, status, additions, deletions and the binary flag. The counts
  // agree with the totals below: 3 + 1 = 4 additions and 0 + 2 = 2 deletions.
  diff.files = {{"a", std::nullopt, "added", 3, 0, false}, {"b", "old", "renamed", 1, 2, true}};
  diff.additions = 4;
  diff.deletions = 2;
  diff.checksum = "c";
  diff.updated_at = *base::parse_rfc3339("2025-03-01T09:30:00Z");
  EXPECT_EQ(
      json::to_text(diff),
      R"({"checkoutId":"k","deviceId":"d","cwd":"/w","patch":"@@","files":[)"
      R"({"path":"a","status":"added","additions":3,"deletions":0,"binary":false},)"
      R"({"path":"b","oldPath":"old","status":"renamed","additions":1,"deletions":2,"binary":true}],)"
      R"("additions":4,"deletions":2,"truncated":false,"checksum":"c","updatedAt":"2025-03-01T09:30:00Z"})");

  // A file in the git status writes a missing `oldPath` as null, whereas a file in the diff above
  // leaves the key out. A reader of these texts has to handle both.
  CheckoutGitStatus status{"k",
                           "d",
                           "abc",
                           true,
                           {{"a", std::nullopt, GitChangeKind::Added, GitChangeKind::Unchanged},
                            {"b", "c", GitChangeKind::Renamed, GitChangeKind::TypeChanged}}};
  EXPECT_EQ(json::to_text(status),
            R"({"checkoutId":"k","deviceId":"d","revision":"abc","complete":true,"files":[)"
            R"({"path":"a","oldPath":null,"index":"added","worktree":"unchanged"},)"
            R"({"path":"b","oldPath":"c","index":"renamed","worktree":"typeChanged"}]})");

  // Each change lists operation id, kind, path and old path in that order. The two optional ones
  // are omitted when empty, so the first change is written with just `kind` and `path`.
  WorkspaceFileChanges changes{7,
                               false,
                               {{std::nullopt, FileChangeKind::Created, "a", std::nullopt},
                                {"op", FileChangeKind::Renamed, "b", "c"}}};
  EXPECT_EQ(json::to_text(changes),
            R"({"sequence":7,"resyncRequired":false,"changes":[{"kind":"created","path":"a"},)"
            R"({"operationId":"op","kind":"renamed","path":"b","oldPath":"c"}]})");
}

}  // namespace
}  // namespace tavik::proto
