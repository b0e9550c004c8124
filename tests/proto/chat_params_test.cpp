/*
 * Tests how the parameter records for chats, harnesses, queued messages and background tasks are
 * read from JSON and written back. Most tests are tables of an input and a wanted text, which is
 * either the record as its writer puts it or the reader's message after `error: `. Rewriting shows
 * in one step which keys were skipped, which defaults were filled in and which empty values are
 * left out. The rules that go beyond reading, such as the limit on task ids, are tested by calling
 * the record's own methods. The last test goes the other way, from records built in C++ to JSON
 * and back.
 */
#include "proto/chat_params.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "proto/json_cases.hpp"

namespace tavik::proto {
namespace {

using testing::Case;
using testing::expect_rewritten;
using testing::expect_round_trip;
using testing::read;
using testing::read_error;
using testing::rewrite;

// ---------------------------------------------------------------------------
// One chat: ChatParams and the records of the same shape
// ---------------------------------------------------------------------------

TEST(ChatParams, ObjectAndArrayForms) {
  // Unknown keys are skipped, which is what lets a call put its own options beside the chat. Key
  // names are case-sensitive, so `ChatId` counts as unknown and the real key as missing. An empty
  // id is accepted by the reader, while null, a number or a repeated key is not.
  constexpr Case kCases[] = {
      {R"({"chatId":"c"})", R"({"chatId":"c"})"},
      {R"({"chatId":""})", R"({"chatId":""})"},
      {R"({"chatId":"c","mode":{"x":[1,null]}})", R"({"chatId":"c"})"},
      // WatchDocMessages' own options sit beside the chat and are passed over.
      {R"({"openingTail":true,"partPatches":1,"window":{"limit":5},"known":[["e",1]],"chatId":"c"})",
       R"({"chatId":"c"})"},
      {R"(["c"])", R"({"chatId":"c"})"},
      {"{}", "error: missing field `chatId`"},
      {R"({"ChatId":"c"})", "error: missing field `chatId`"},
      {R"({"chatId":null})", "error: invalid type: null, expected a string"},
      {R"({"chatId":7})", "error: invalid type: integer `7`, expected a string"},
      {R"({"chatId":"a","chatId":"b"})", "error: duplicate field `chatId`"},
      {"[]", "error: invalid length 0, expected struct ChatParams with 1 element"},
      {R"(["a","b"])", "error: invalid length 2, expected fewer elements in array"},
      {"null", "error: invalid type: null, expected struct ChatParams"},
      {R"("c")", "error: invalid type: string \"c\", expected struct ChatParams"},
      {"true", "error: invalid type: boolean `true`, expected struct ChatParams"},
  };
  expect_rewritten<ChatParams>(kCases);
}

// These records have the same single field, but a wrong type or a short array must name the record
// that was asked for. The messages for a missing key and for too many elements carry no record
// name.
TEST(ChatParams, SameShapeRecordsNameThemselves) {
  EXPECT_EQ(read_error<WatchPreviewsParams>("{}"), "missing field `chatId`");
  EXPECT_EQ(read_error<StopWaitingParams>("{}"), "missing field `chatId`");
  EXPECT_EQ(read_error<WatchPreviewsParams>(R"(["a","b"])"), "invalid length 2, expected fewer elements in array");
  EXPECT_EQ(read_error<StopWaitingParams>("[]"), "invalid length 0, expected struct StopWaitingParams with 1 element");
  EXPECT_EQ(read_error<WatchPreviewsParams>("null"), "invalid type: null, expected struct WatchPreviewsParams");
  EXPECT_EQ(rewrite<StopWaitingParams>(R"(["c"])"), R"({"chatId":"c"})");
  EXPECT_EQ(rewrite<WatchPreviewsParams>(R"({"chatId":"c","x":1})"), R"({"chatId":"c"})");
}

// ---------------------------------------------------------------------------
// Fork, notification and viewport focus
// ---------------------------------------------------------------------------

TEST(ForkParams, Reads) {
  // The parent is optional: absent, null and a short array all read as none, and none is written
  // without a key. The two ids before it are required, and with both missing the first in
  // declaration order is reported. A short array is told the full size of 3, although two elements
  // are enough.
  constexpr Case kCases[] = {
      {R"({"chatId":"n","sourceChatId":"s"})", R"({"chatId":"n","sourceChatId":"s"})"},
      {R"({"chatId":"n","sourceChatId":"s","parentChatId":null})", R"({"chatId":"n","sourceChatId":"s"})"},
      {R"({"chatId":"n","sourceChatId":"s","parentChatId":"p","own":true})",
       R"({"chatId":"n","sourceChatId":"s","parentChatId":"p"})"},
      {R"(["n","s"])", R"({"chatId":"n","sourceChatId":"s"})"},
      {R"(["n","s",null])", R"({"chatId":"n","sourceChatId":"s"})"},
      {R"(["n","s","p"])", R"({"chatId":"n","sourceChatId":"s","parentChatId":"p"})"},
      {"{}", "error: missing field `chatId`"},
      {R"({"sourceChatId":"s"})", "error: missing field `chatId`"},
      {R"({"chatId":"n"})", "error: missing field `sourceChatId`"},
      {R"({"chatId":"n","sourceChatId":"s","parentChatId":5})", "error: invalid type: integer `5`, expected a string"},
      {R"({"chatId":"n","sourceChatId":null})", "error: invalid type: null, expected a string"},
      {R"(["n"])", "error: invalid length 1, expected struct ForkParams with 3 elements"},
      {R"(["n","s","p","q"])", "error: invalid length 4, expected fewer elements in array"},
      {"null", "error: invalid type: null, expected struct ForkParams"},
  };
  expect_rewritten<ForkParams>(kCases);
}

TEST(PostNotificationParams, Reads) {
  // Two kinds of optional key sit side by side. `body` has a default, so it is written even when
  // empty and refuses null; `session` may be none, so it accepts null and is then left out. The
  // record calls itself `Params` in its messages, and the rows have to match that.
  constexpr Case kCases[] = {
      {R"({"source":"s","title":"t"})", R"({"source":"s","title":"t","body":""})"},
      {R"({"source":"s","title":"t","body":"b","session":"c"})",
       R"({"source":"s","title":"t","body":"b","session":"c"})"},
      {R"({"source":"s","title":"t","session":null})", R"({"source":"s","title":"t","body":""})"},
      {R"(["s","t"])", R"({"source":"s","title":"t","body":""})"},
      {R"(["s","t","b",null])", R"({"source":"s","title":"t","body":"b"})"},
      {R"({"source":"s","title":"t","body":null})", "error: invalid type: null, expected a string"},
      {R"({"source":"s","title":"t","session":1})", "error: invalid type: integer `1`, expected a string"},
      {R"({"title":"t"})", "error: missing field `source`"},
      {R"({"source":"s"})", "error: missing field `title`"},
      {"[]", "error: invalid length 0, expected struct Params with 4 elements"},
      {R"("s")", "error: invalid type: string \"s\", expected struct Params"},
  };
  expect_rewritten<PostNotificationParams>(kCases);
}

TEST(SetViewportFocusParams, Reads) {
  // Both keys are required and nothing is converted: the string "true" and the number 1 are
  // refused as a boolean. A missing `focused` is an error and does not count as false.
  constexpr Case kCases[] = {
      {R"({"viewportId":"v","focused":true})", R"({"viewportId":"v","focused":true})"},
      {R"(["v",false])", R"({"viewportId":"v","focused":false})"},
      {R"({"viewportId":"v"})", "error: missing field `focused`"},
      {R"({"viewportId":"v","focused":null})", "error: invalid type: null, expected a boolean"},
      {R"({"viewportId":"v","focused":"true"})", "error: invalid type: string \"true\", expected a boolean"},
      {R"({"viewportId":"v","focused":1})", "error: invalid type: integer `1`, expected a boolean"},
      {R"(["v"])", "error: invalid length 1, expected struct Params with 2 elements"},
  };
  expect_rewritten<SetViewportFocusParams>(kCases);
}

// ---------------------------------------------------------------------------
// Harnesses: models, switches, skills, commands and the warm start
// ---------------------------------------------------------------------------

TEST(ListModelsParams, Reads) {
  // The harness is read like any enumeration, from its name or from a single-key object with null,
  // and is written as the plain name. With two variants the message says `codex` or `mock`,
  // without the "one of" used for longer lists. `force` is written even when it was not given.
  constexpr Case kCases[] = {
      {R"({"harness":"mock"})", R"({"harness":"mock","force":false})"},
      {R"({"harness":{"codex":null},"force":true})", R"({"harness":"codex","force":true})"},
      {R"(["codex"])", R"({"harness":"codex","force":false})"},
      {"{}", "error: missing field `harness`"},
      {R"({"harness":1})", "error: invalid type: integer `1`, expected string or map"},
      {R"({"harness":null})", "error: invalid type: null, expected string or map"},
      {R"({"harness":"other"})", "error: unknown variant `other`, expected `codex` or `mock`"},
      {R"({"harness":"mock","force":null})", "error: invalid type: null, expected a boolean"},
      {"[]", "error: invalid length 0, expected struct ListModelsParams with 2 elements"},
  };
  expect_rewritten<ListModelsParams>(kCases);
}

TEST(SetHarnessEnabledParams, Reads) {
  // `enabled` has no default, so a switch without a direction is refused instead of being taken as
  // on or off.
  constexpr Case kCases[] = {
      {R"({"harness":"codex","enabled":true})", R"({"harness":"codex","enabled":true})"},
      {R"(["mock",false])", R"({"harness":"mock","enabled":false})"},
      {R"({"harness":"codex"})", "error: missing field `enabled`"},
      {R"({"enabled":true})", "error: missing field `harness`"},
      {R"(["mock"])", "error: invalid length 1, expected struct SetHarnessEnabledParams with 2 elements"},
      {R"({"harness":"Mock","enabled":true})", "error: unknown variant `Mock`, expected `codex` or `mock`"},
  };
  expect_rewritten<SetHarnessEnabledParams>(kCases);
}

// The refusal uses the capitalised display name, whereas the JSON name is lower case and `Mock` is
// refused as input above.
TEST(SetHarnessEnabledParams, NativeSubagentsAreRefusedForEveryHarness) {
  EXPECT_EQ(native_subagents_refusal(HarnessId::Codex), "Codex has no native subagents to turn off");
  EXPECT_EQ(native_subagents_refusal(HarnessId::Mock), "Mock has no native subagents to turn off");
}

TEST(ListingParams, Reads) {
  // Only the harness is required; the chat, space and path are left out of the text when none. In
  // the array form a null keeps the place of a value that is not given: `["codex","c",null,"/p"]`
  // skips the space to reach the path. Five elements fail for their number even if the extra one
  // is null.
  constexpr Case kCases[] = {
      {R"({"harness":"codex"})", R"({"harness":"codex"})"},
      {R"({"harness":{"mock":null}})", R"({"harness":"mock"})"},
      {R"(["mock"])", R"({"harness":"mock"})"},
      {R"({"harness":"mock","chatId":null,"spaceId":"s","path":"/p","x":1})",
       R"({"harness":"mock","spaceId":"s","path":"/p"})"},
      {R"(["codex","c",null,"/p"])", R"({"harness":"codex","chatId":"c","path":"/p"})"},
      {"{}", "error: missing field `harness`"},
      {R"({"harness":null})", "error: invalid type: null, expected string or map"},
      {R"({"harness":"Codex"})", "error: unknown variant `Codex`, expected `codex` or `mock`"},
      {R"({"harness":"codex","chatId":3})", "error: invalid type: integer `3`, expected a string"},
      {R"({"harness":"codex","path":["/p"]})", "error: invalid type: sequence, expected a string"},
      {"[]", "error: invalid length 0, expected struct Params with 4 elements"},
      {R"(["codex",null,null,null,null])", "error: invalid length 5, expected fewer elements in array"},
  };
  expect_rewritten<HarnessListingParams>(kCases);
}

// This is the written form of a run request that was given just a prompt, a directory and a
// sandbox. The model, the reasoning and the resume value are written as null, but an unset harness
// has no key at all, so a new field in the run request changes this text.
constexpr std::string_view kRunRequestWritten =
    R"({"prompt":"p","model":null,"reasoning":null,"modelOptions":{},"cwd":"/w","sandbox":"read-only",)"
    R"("autoApprove":false,"resume":null})";

TEST(WarmStartParams, Reads) {
  // The shared text is nested unchanged, so the test also shows that the outer record writes the
  // request with the request's own writer.
  const std::string written =
      R"({"chatId":"c","request":)" + std::string(kRunRequestWritten) + R"(,"typed":false})";
  EXPECT_EQ(rewrite<WarmStartParams>(R"({"chatId":"c","request":{"prompt":"p","cwd":"/w","sandbox":"read-only"}})"),
            written);
  EXPECT_EQ(rewrite<WarmStartParams>(R"(["c",{"prompt":"p","cwd":"/w","sandbox":"read-only"}])"), written);

  // The outer keys are checked in declaration order: with just `typed` given, the chat is the one
  // reported. The model options must be a map when present, so both null and an empty list are
  // refused, while leaving them out gives an empty map.
  constexpr Case kFailures[] = {
      {"{}", "missing field `chatId`"},
      {R"({"typed":true})", "missing field `chatId`"},
      {R"({"chatId":"c"})", "missing field `request`"},
      {R"({"chatId":"c","request":null})", "invalid type: null, expected struct RunRequest"},
      {R"({"chatId":"c","request":"go"})", "invalid type: string \"go\", expected struct RunRequest"},
      // A refusal inside the run request is the whole record's refusal.
      {R"({"chatId":"c","request":{}})", "missing field `prompt`"},
      {R"({"chatId":"c","request":{"prompt":"p","cwd":"/w","sandbox":"read-only","harness":"Codex"}})",
       "unknown variant `Codex`, expected `codex` or `mock`"},
      {R"({"chatId":"c","request":{"prompt":"p","cwd":"/w","sandbox":"read-only","modelOptions":null}})",
       "invalid type: null, expected a map"},
      {R"({"chatId":"c","request":{"prompt":"p","cwd":"/w","sandbox":"read-only","modelOptions":[]}})",
       "invalid type: sequence, expected a map"},
      {R"({"chatId":"c","request":{"prompt":"p","cwd":"/w","sandbox":"read-only"},"typed":null})",
       "invalid type: null, expected a boolean"},
      {R"(["c1"])", "invalid length 1, expected struct WarmStartParams with 3 elements"},
  };
  for (auto [input, want] : kFailures) EXPECT_EQ(read_error<WarmStartParams>(input), want) << input;
}

TEST(WarmStartParams, ModelOptionsAreKeptAsGiven) {
  auto p = read<WarmStartParams>(
      R"({"chatId":"c","typed":true,"request":{"prompt":"p","cwd":"/w","sandbox":"read-only","harness":"mock",)"
      R"("modelOptions":{"x":null,"effort":{"level":3,"a":[1,"b"]}}}})");
  ASSERT_TRUE(p) << p.error().display();
  EXPECT_TRUE(p->typed);
  EXPECT_EQ(p->request.harness, HarnessId::Mock);
  // The options are kept as JSON and not interpreted. The null member survives, and the keys stay
  // in the order given: `x` before `effort` and `level` before `a`, neither of which is
  // alphabetical.
  EXPECT_EQ(json::to_text(p->request.model_options), R"({"x":null,"effort":{"level":3,"a":[1,"b"]}})");
}

// ---------------------------------------------------------------------------
// Message queue
// ---------------------------------------------------------------------------

TEST(QueueMessageParams, Reads) {
  // This is the full form of a message with nothing but a chat and a text; the three remaining
  // fields appear with their defaults.
  constexpr std::string_view kPlain =
      R"({"chatId":"c","text":"hi","attachments":[],"holdForTurnEnd":false,"transfers":[]})";
  // The two forms can be mixed, so one transfer may be an object and the next an array. The `size`
  // of the first is unknown to the record and is dropped. A null list is refused, since a list
  // that is not wanted is expressed by leaving the key out.
  const Case cases[] = {
      {R"({"chatId":"c","text":"hi"})", kPlain},
      {R"(["c","hi"])", kPlain},
      {R"({"chatId":"c","text":"hi","mode":"steer"})", kPlain},
      {R"({"chatId":"c","text":""})",
       R"({"chatId":"c","text":"","attachments":[],"holdForTurnEnd":false,"transfers":[]})"},
      {R"({"chatId":"c","text":"hi","attachments":["a","b"],"holdForTurnEnd":true,)"
       R"("transfers":[{"uploadId":"u","fileName":"f.png","size":3},["v","g.txt"]]})",
       R"({"chatId":"c","text":"hi","attachments":["a","b"],"holdForTurnEnd":true,)"
       R"("transfers":[{"uploadId":"u","fileName":"f.png"},{"uploadId":"v","fileName":"g.txt"}]})"},
      {R"({"chatId":"c"})", "error: missing field `text`"},
      {R"(["c"])", "error: invalid length 1, expected struct QueueMessageParams with 5 elements"},
      {R"({"chatId":"c","text":"hi","holdForTurnEnd":"true"})",
       "error: invalid type: string \"true\", expected a boolean"},
      {R"({"chatId":"c","text":"hi","holdForTurnEnd":null})", "error: invalid type: null, expected a boolean"},
      {R"({"chatId":"c","text":"hi","attachments":"a.png"})",
       "error: invalid type: string \"a.png\", expected a sequence"},
      {R"({"chatId":"c","text":"hi","attachments":null})", "error: invalid type: null, expected a sequence"},
      {R"({"chatId":"c","text":"hi","attachments":["a",1]})", "error: invalid type: integer `1`, expected a string"},
      // A failing transfer names itself only, not the list or the record around it.
      {R"({"chatId":"c","text":"hi","transfers":[{"uploadId":"u"}]})", "error: missing field `fileName`"},
      {R"({"chatId":"c","text":"hi","transfers":[["u"]]})",
       "error: invalid length 1, expected struct AttachmentTransfer with 2 elements"},
      {R"({"chatId":"c","text":"hi","transfers":[5]})",
       "error: invalid type: integer `5`, expected struct AttachmentTransfer"},
      {R"({"chatId":"c","text":"hi","transfers":null})", "error: invalid type: null, expected a sequence"},
  };
  expect_rewritten<QueueMessageParams>(cases);
}

TEST(QueuedMessageParams, Reads) {
  // The text can be absent but not null, in either form. An array therefore has to give a text
  // before it can give an index, while an object can set `toIndex` alone. The index takes whole
  // numbers without a fraction part: 2.0 fails like 1.5, and -1 fails for its range and not its
  // type.
  constexpr Case kCases[] = {
      // No text: nothing is written for it (an update would be refused).
      {R"({"chatId":"c","id":"q"})", R"({"chatId":"c","id":"q","toIndex":0})"},
      {R"(["c","q"])", R"({"chatId":"c","id":"q","toIndex":0})"},
      {R"({"chatId":"c","id":"q","text":"","toIndex":3})", R"({"chatId":"c","id":"q","text":"","toIndex":3})"},
      {R"(["c","q","new",2])", R"({"chatId":"c","id":"q","text":"new","toIndex":2})"},
      {R"({"chatId":"c","id":"q","text":null})", "error: invalid type: null, expected a string"},
      {R"(["c","q",null])", "error: invalid type: null, expected a string"},
      {R"({"chatId":"c","id":"q","text":1})", "error: invalid type: integer `1`, expected a string"},
      {R"({"chatId":"c","id":"q","toIndex":-1})", "error: invalid value: integer `-1`, expected usize"},
      {R"({"chatId":"c","id":"q","toIndex":2.0})", "error: invalid type: floating point `2.0`, expected usize"},
      {R"({"chatId":"c","id":"q","toIndex":1.5})", "error: invalid type: floating point `1.5`, expected usize"},
      {R"({"chatId":"c","id":"q","toIndex":null})", "error: invalid type: null, expected usize"},
      {R"({"ChatId":"c","id":"q"})", "error: missing field `chatId`"},
      {R"({"chatId":"c"})", "error: missing field `id`"},
      {R"(["c"])", "error: invalid length 1, expected struct QueuedMessageParams with 4 elements"},
  };
  expect_rewritten<QueuedMessageParams>(kCases);
}

// An update without a text is refused rather than clearing the message; an
// empty text is a text.
TEST(QueuedMessageParams, UpdateNeedsText) {
  auto absent = read<QueuedMessageParams>(R"({"chatId":"c","id":"q","toIndex":1})");
  ASSERT_TRUE(absent);
  // The reader accepts the missing text because the same record serves calls that need none. The
  // refusal comes from update_text and repeats the wording that the reader uses for a missing key.
  EXPECT_EQ(absent->update_text(), std::unexpected(std::string("missing field `text`")));

  auto empty = read<QueuedMessageParams>(R"({"chatId":"c","id":"q","text":""})");
  ASSERT_TRUE(empty);
  // An empty text must come back as a value. Treating it like an absent one would make it
  // impossible to clear a message on purpose.
  EXPECT_EQ(empty->update_text(), std::string_view());

  auto given = read<QueuedMessageParams>(R"(["c","q","new text"])");
  ASSERT_TRUE(given);
  EXPECT_EQ(given->update_text(), std::string_view("new text"));
}

// Beginning an edit names the device and the instance of the editor; renewing it names a lease
// instead. All fields of both records are required.
TEST(QueuedMessageEditParams, BeginAndRenew) {
  EXPECT_EQ(rewrite<BeginQueuedMessageEditParams>(R"(["c","q","d","i"])"),
            R"({"chatId":"c","id":"q","editorDeviceId":"d","editorInstanceId":"i"})");
  EXPECT_EQ(read_error<BeginQueuedMessageEditParams>(R"({"chatId":"c","id":"q","editorDeviceId":"d"})"),
            "missing field `editorInstanceId`");
  EXPECT_EQ(read_error<BeginQueuedMessageEditParams>(R"(["c","q","d"])"),
            "invalid length 3, expected struct BeginQueuedMessageEditParams with 4 elements");
  // The keys are given in reverse and written in declaration order, so their order in the input
  // has no effect.
  EXPECT_EQ(rewrite<RenewQueuedMessageEditParams>(R"({"leaseId":"l","id":"q","chatId":"c"})"),
            R"({"chatId":"c","id":"q","leaseId":"l"})");
  EXPECT_EQ(read_error<RenewQueuedMessageEditParams>(R"({"chatId":"c","id":"q"})"), "missing field `leaseId`");
  // The extra element is reported for the length of the array, not for being a number.
  EXPECT_EQ(read_error<RenewQueuedMessageEditParams>(R"(["c","q","l",1])"),
            "invalid length 4, expected fewer elements in array");
}

TEST(QueuedMessageEditParams, Finish) {
  // Several inputs share this result: the plain name, the single-key object, explicit nulls and
  // the short array all mean a commit without further values.
  constexpr std::string_view kCommit = R"({"chatId":"c","id":"q","leaseId":"l","action":"commit"})";
  // The text, the hash and the attachments are optional, and none is written without a key. An
  // empty list of attachments is a value of its own and is written as `[]`, so it must not be
  // folded into none. `{"action":"Commit"}` reports the bad name although three required keys are
  // missing too, because a value is checked when it is read and missing keys at the end.
  constexpr Case kCases[] = {
      {R"({"chatId":"c","id":"q","leaseId":"l","action":"commit"})", kCommit},
      {R"({"chatId":"c","id":"q","leaseId":"l","action":{"commit":null}})", kCommit},
      {R"({"chatId":"c","id":"q","leaseId":"l","action":"commit","text":null,"expectedTextHash":null,)"
       R"("attachments":null})",
       kCommit},
      {R"(["c","q","l","commit"])", kCommit},
      {R"(["c","q","l","releaseUnchanged","t","h",["a"]])",
       R"({"chatId":"c","id":"q","leaseId":"l","action":"releaseUnchanged","text":"t","expectedTextHash":"h",)"
       R"("attachments":["a"]})"},
      {R"({"chatId":"c","id":"q","leaseId":"l","action":"discard","attachments":[]})",
       R"({"chatId":"c","id":"q","leaseId":"l","action":"discard","attachments":[]})"},
      {R"({"chatId":"c"})", "error: missing field `id`"},
      {R"({"chatId":"c","id":"q","leaseId":"l"})", "error: missing field `action`"},
      {R"({"action":"Commit"})",
       "error: unknown variant `Commit`, expected one of `commit`, `cancel`, `discard`, `releaseUnchanged`"},
      {R"({"chatId":"c","id":"q","leaseId":"l","action":"comit"})",
       "error: unknown variant `comit`, expected one of `commit`, `cancel`, `discard`, `releaseUnchanged`"},
      {R"({"chatId":"c","id":"q","leaseId":"l","action":{"commit":1}})",
       "error: invalid type: integer `1`, expected unit"},
      {R"({"chatId":"c","id":"q","leaseId":"l","action":{}})",
       "error: invalid value: map, expected map with a single key"},
      {R"({"chatId":"c","id":"q","leaseId":"l","action":3})",
       "error: invalid type: integer `3`, expected string or map"},
      {R"({"chatId":"c","id":"q","leaseId":"l","action":"cancel","attachments":"a"})",
       "error: invalid type: string \"a\", expected a sequence"},
      {R"(["c","q","l"])", "error: invalid length 3, expected struct FinishQueuedMessageEditParams with 7 elements"},
  };
  expect_rewritten<FinishQueuedMessageEditParams>(kCases);
}

// ---------------------------------------------------------------------------
// Background work and tool output
// ---------------------------------------------------------------------------

TEST(BackgroundTaskParams, Reads) {
  // Both ids are required strings. The `@` in the task id is kept as it is, since the record does
  // not take the id apart.
  EXPECT_EQ(rewrite<BackgroundTaskParams>(R"(["c","cmd-1f@dev"])"), R"({"chatId":"c","taskId":"cmd-1f@dev"})");
  EXPECT_EQ(read_error<BackgroundTaskParams>(R"({"chatId":"c"})"), "missing field `taskId`");
  EXPECT_EQ(read_error<BackgroundTaskParams>(R"(["c"])"),
            "invalid length 1, expected struct BackgroundTaskParams with 2 elements");
}

TEST(AwaitBackgroundParams, Reads) {
  // `waiting` has three states: true, false and none. Null reads as none and is left out when
  // written, while false has to be kept because it changes what waits() answers.
  constexpr Case kCases[] = {
      {R"({"chatId":"c","taskIds":["t"]})", R"({"chatId":"c","taskIds":["t"]})"},
      {R"({"chatId":"c","taskIds":["t"],"waiting":null})", R"({"chatId":"c","taskIds":["t"]})"},
      {R"({"chatId":"c","taskIds":["t","u"],"waiting":false})",
       R"({"chatId":"c","taskIds":["t","u"],"waiting":false})"},
      {R"(["c",["t"]])", R"({"chatId":"c","taskIds":["t"]})"},
      {R"({"chatId":"c"})", "error: missing field `taskIds`"},
      {R"({"chatId":"c","taskIds":"t"})", "error: invalid type: string \"t\", expected a sequence"},
      {R"({"chatId":"c","taskIds":[1]})", "error: invalid type: integer `1`, expected a string"},
      {R"({"chatId":"c","taskIds":["t"],"waiting":"no"})", "error: invalid type: string \"no\", expected a boolean"},
      {R"(["c"])", "error: invalid length 1, expected struct AwaitBackgroundParams with 3 elements"},
  };
  expect_rewritten<AwaitBackgroundParams>(kCases);
}

TEST(AwaitBackgroundParams, WaitsUnlessToldNot) {
  // The loop builds the object from pieces: the first part has no closing brace, so each suffix
  // can add a member before the brace is appended. The empty suffix stands for the absent key.
  for (std::string_view waiting : {"", R"(,"waiting":null)", R"(,"waiting":true)"}) {
    auto p = read<AwaitBackgroundParams>(R"({"chatId":"c","taskIds":["t"])" + std::string(waiting) + "}");
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->waits()) << waiting;
  }
  auto no = read<AwaitBackgroundParams>(R"({"chatId":"c","taskIds":["t"],"waiting":false})");
  ASSERT_TRUE(no);
  // An explicit false is the one value that turns waiting off. Reading an absent key as false
  // would reverse the default tested above.
  EXPECT_FALSE(no->waits());
}

TEST(AwaitBackgroundParams, NamesOneToTwentyTasks) {
  // The record is built directly and not from JSON, so the case tests check() alone. The ids run
  // from `t0`, and a count of 0 leaves the list empty.
  const auto with = [](std::size_t count) {
    AwaitBackgroundParams p;
    p.chat_id = "c";
    for (std::size_t i = 0; i < count; ++i) p.task_ids.push_back("t" + std::to_string(i));
    return p.check();
  };
  // Building the refusal as an expected in its error state lets it be compared with the result of
  // check() as a whole, message included.
  const auto refused = std::expected<void, std::string>(std::unexpect, "name 1 to 20 task ids");
  // The cases sit on both sides of each limit: 0 and 1 at the lower end, 20 and 21 at the upper. A
  // comparison that is off by one fails at least one of them.
  EXPECT_EQ(with(0), refused);
  EXPECT_TRUE(with(1));
  EXPECT_TRUE(with(20));
  EXPECT_EQ(with(21), refused);
}

TEST(ReadToolOutputParams, Reads) {
  // The offset defaults to 0 and is written even then. The largest unsigned 64-bit value must come
  // through digit for digit, which rules out a detour through a double. Numbers in quotes are not
  // converted.
  constexpr Case kCases[] = {
      {R"({"chatId":"c","toolId":"t"})", R"({"chatId":"c","toolId":"t","offset":0})"},
      {R"(["c","t",18446744073709551615])", R"({"chatId":"c","toolId":"t","offset":18446744073709551615})"},
      {R"({"chatId":"c","toolId":"t","offset":1.5})", "error: invalid type: floating point `1.5`, expected u64"},
      {R"({"chatId":"c","toolId":"t","offset":-1})", "error: invalid value: integer `-1`, expected u64"},
      {R"({"chatId":"c","toolId":"t","offset":"1"})", "error: invalid type: string \"1\", expected u64"},
      {R"(["c"])", "error: invalid length 1, expected struct ReadToolOutputParams with 3 elements"},
  };
  expect_rewritten<ReadToolOutputParams>(kCases);
}

// ---------------------------------------------------------------------------
// Every record reads back what its writer wrote
// ---------------------------------------------------------------------------

TEST(ChatParamsRoundTrip, WrittenRecordsReadBack) {
  // The records are filled by position, in the order of their fields. Many neighbours are strings,
  // so swapping two of them in a record would still compile and give the values to the wrong keys;
  // the written texts in the tables above would show that, while a round trip would not.
  expect_round_trip(ChatParams{"c"});
  expect_round_trip(ForkParams{"n", "s", "p"});
  // The body has a line break and quotes, which the writer has to escape and the reader has to
  // restore.
  expect_round_trip(PostNotificationParams{"s", "t", "b\n\"quoted\"", "c"});
  expect_round_trip(SetViewportFocusParams{"v", true});
  expect_round_trip(ListModelsParams{HarnessId::Mock, true});
  expect_round_trip(SetHarnessEnabledParams{HarnessId::Codex, true});
  // The unset space stands between two set fields, so leaving out its key must not shift the path.
  expect_round_trip(HarnessListingParams{HarnessId::Mock, "c", std::nullopt, "/p"});
  // This record is filled by name because only some fields of the nested request matter here. The
  // harness is set on purpose: the texts above cover a request written without one, and this
  // covers one written with it.
  WarmStartParams warm;
  warm.chat_id = "c";
  warm.request.prompt = "p";
  warm.request.cwd = "/w";
  warm.request.harness = HarnessId::Mock;
  warm.typed = true;
  expect_round_trip(warm);
  // The inner braces build a list with one transfer, so the nested records are written and read
  // back as well.
  expect_round_trip(QueueMessageParams{"c", "hi", {"a"}, true, {{"u", "f"}}});
  // This record and the next differ in an empty text against no text. The two have to stay apart
  // through JSON, since update_text accepts the first and refuses the second.
  expect_round_trip(QueuedMessageParams{"c", "q", "", 4});
  expect_round_trip(QueuedMessageParams{"c", "q", std::nullopt, 0});
  expect_round_trip(BeginQueuedMessageEditParams{"c", "q", "d", "i"});
  expect_round_trip(RenewQueuedMessageEditParams{"c", "q", "l"});
  // The empty vector is spelled out because a bare `{}` would give an optional without a value.
  // The list has to come back as present and empty.
  expect_round_trip(FinishQueuedMessageEditParams{
      "c", "q", "l", FinishQueuedMessageEditAction::ReleaseUnchanged, "t", "h", std::vector<std::string>{}});
  expect_round_trip(BackgroundTaskParams{"c", "t"});
  // False is the value worth testing here: if the writer dropped it like none, the record read
  // back would wait.
  expect_round_trip(AwaitBackgroundParams{"c", {"t", "u"}, false});
  expect_round_trip(ReadToolOutputParams{"c", "t", 9});
}

}  // namespace
}  // namespace tavik::proto
