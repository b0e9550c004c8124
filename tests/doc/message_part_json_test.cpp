// The JSON forms of transcript message parts and entries, as the MCP side
// reads them out of a transcript stream's buffered frame.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "doc/schema_parts.hpp"
#include "part_generator.hpp"
#include "proto/json_cases.hpp"

namespace tavik::doc {
namespace {

using proto::testing::Case;
using proto::testing::read;
using proto::testing::read_error;
using proto::testing::rewrite;

// Parts and entries arrive inside a buffered frame.
constexpr auto kBuffered = proto::testing::Reader::Buffered;

// The names stand in variant order, which is also what a numeric `kind` counts from zero: `text`
// is 0, so the rows with `"kind":4` and `"kind":6` read as `tool` and `error`. The text is
// compared verbatim as the tail of the unknown-variant messages, so a kind that is added, renamed
// or moved has to change here too, along with the bound in the row that expects `0 <= i < 9`.
constexpr std::string_view kPartTags =
    "one of `text`, `image`, `visual`, `reasoning`, `tool`, `input`, `error`, `fork`, `switch`";

// ---------------------------------------------------------------------------
// Message parts
// ---------------------------------------------------------------------------

TEST(MessagePartJson, Reads) {
  // Each row pairs an input with the exact text it must be written back as. Keys may arrive in any
  // order, but `kind` is written first. The array form puts the tag first and the fields after it
  // in their declared order. A key the kind does not have, such as `text` on a visual, is dropped.
  // Nulls for optional values vanish, while `"diffStats":[]` is a value and stays. Inside a part a
  // unit variant may be spelled `"done"`, `{"done":null}` or `{"done":{}}`, and comes out as the
  // plain string.
  constexpr Case kCases[] = {
      {R"({"kind":"text","id":"p","text":"hi"})", R"({"kind":"text","id":"p","text":"hi"})"},
      {R"({"id":"p","text":"hi","kind":"text"})", R"({"kind":"text","id":"p","text":"hi"})"},
      {R"(["text","p","hi"])", R"({"kind":"text","id":"p","text":"hi"})"},
      {R"(["reasoning","p","r"])", R"({"kind":"reasoning","id":"p","text":"r"})"},
      {R"({"kind":"image","id":"i","path":"/a.png","name":"a","mimeType":"image/png"})",
       R"({"kind":"image","id":"i","path":"/a.png","name":"a","mimeType":"image/png"})"},
      {R"({"kind":"visual","id":"v","path":"p","title":"t","text":"left over"})",
       R"({"kind":"visual","id":"v","path":"p","title":"t"})"},
      {R"({"kind":4,"id":"t","call":{"kind":"glob","pattern":"*"}})",
       R"({"kind":"tool","id":"t","call":{"kind":"glob","pattern":"*"},"isError":false,"resolved":false})"},
      {R"(["tool","t",["exec","ls"]])",
       R"({"kind":"tool","id":"t","call":{"kind":"exec","command":"ls"},"isError":false,"resolved":false})"},
      {R"({"kind":"tool","id":"t","call":{"kind":"exec","command":"ls"},"output":null,"diff":null,"outputRef":null,)"
       R"("outputBytes":null,"diffRef":null,"diffStats":null,"subagentRef":null,"subagentStatus":null,)"
       R"("subagentTail":null,"exitCode":null,"outputLines":null,"review":null})",
       R"({"kind":"tool","id":"t","call":{"kind":"exec","command":"ls"},"isError":false,"resolved":false})"},
      {R"({"kind":"tool","id":"t","call":{"kind":"exec","command":"ls"},"isError":true,"resolved":true,"output":"o",)"
       R"("diff":{"path":"a","newText":"n"},"outputRef":"r","outputBytes":18446744073709551615,"diffRef":"d",)"
       R"("diffStats":[],"subagentRef":"s","subagentStatus":{"done":{}},"subagentTail":"tail",)"
       R"("previewPaths":["x"],"exitCode":-2147483648,"outputTruncated":true,"outputLines":3,)"
       R"("review":{"status":{"denied":{}},"reason":"r"}})",
       R"({"kind":"tool","id":"t","call":{"kind":"exec","command":"ls"},"isError":true,"resolved":true,"output":"o",)"
       R"("diff":{"path":"a","newText":"n"},"outputRef":"r","outputBytes":18446744073709551615,"diffRef":"d",)"
       R"("diffStats":[],"subagentRef":"s","subagentStatus":"done","subagentTail":"tail",)"
       R"("previewPaths":["x"],"exitCode":-2147483648,"outputTruncated":true,"outputLines":3,)"
       R"("review":{"status":"denied","reason":"r"}})"},
      {R"({"kind":"tool","id":"t","call":{"kind":"exec","command":"ls"},"subagentStatus":{"running":null},)"
       R"("diffStats":[["a",3,1]],"exitCode":2147483647})",
       R"({"kind":"tool","id":"t","call":{"kind":"exec","command":"ls"},"isError":false,"resolved":false,)"
       R"("diffStats":[{"path":"a","additions":3,"deletions":1}],"subagentStatus":"running",)"
       R"("exitCode":2147483647})"},
      {R"({"kind":"input","id":"i","requestId":"r","questions":[]})",
       R"({"kind":"input","id":"i","requestId":"r","questions":[],"resolved":false})"},
      {R"({"kind":"input","id":"i","requestId":"r","questions":[],"answers":[]})",
       R"({"kind":"input","id":"i","requestId":"r","questions":[],"resolved":false,"answers":[]})"},
      {R"(["input","i","r",[["q","H","Q?",[]]],true,[["q",["a"]]]])",
       R"({"kind":"input","id":"i","requestId":"r","questions":[{"id":"q","header":"H","question":"Q?","options":[],)"
       R"("multiSelect":false,"multiline":false}],"resolved":true,"answers":[{"questionId":"q","labels":["a"]}]})"},
      {R"({"kind":"error","id":"e","message":"m"})", R"({"kind":"error","id":"e","message":"m"})"},
      {R"({"kind":"fork","id":"f","sourceChatId":"c","sourceTitle":"T"})",
       R"({"kind":"fork","id":"f","sourceChatId":"c","sourceTitle":"T"})"},
      {R"(["switch","s","a","b"])", R"({"kind":"switch","id":"s","from":"a","to":"b"})"},
      {R"({"kind":"switch","id":"s","from":"a","to":"b","fromHarness":"codex","toHarness":null})",
       R"({"kind":"switch","id":"s","from":"a","to":"b","fromHarness":"codex"})"},
  };
  // The extra parentheses keep the comma between the template arguments from splitting the macro's
  // arguments. Streaming `input` names the failing row, and since this is an EXPECT, the rows
  // after it still run.
  for (auto [input, want] : kCases) EXPECT_EQ((rewrite<MessagePart, kBuffered>(input)), want) << input;
}

// Defaults and left-out keys: what a part reads as when a writer or an older
// sender gave less than everything, and the fewest keys it is written with.
TEST(MessagePartJson, ShortFormsAndTheirDefaults) {
  // Two kinds of default meet here. `isError` and `resolved` are written even when false, whereas
  // `outputTruncated` is left out when false and `previewPaths` when empty. In the array form
  // trailing fields may be missing only if they have a default: `["input","i","r",[]]` gives three
  // of five fields, and `resolved` becomes false and `answers` stays unset. The long tool row
  // gives all 18 fields after its tag: four up to `resolved`, nine nulls, then the list, a null, a
  // false and two more nulls.
  constexpr Case kCases[] = {
      {R"({"kind":6,"id":"e","message":"m"})", R"({"kind":"error","id":"e","message":"m"})"},
      {R"(["error","e","m"])", R"({"kind":"error","id":"e","message":"m"})"},
      {R"({"kind":"input","id":"i","requestId":"r","questions":[],"answers":null})",
       R"({"kind":"input","id":"i","requestId":"r","questions":[],"resolved":false})"},
      {R"(["input","i","r",[]])",
       R"({"kind":"input","id":"i","requestId":"r","questions":[],"resolved":false})"},
      {R"({"kind":"switch","id":"s","from":"a","to":"b","fromHarness":null})",
       R"({"kind":"switch","id":"s","from":"a","to":"b"})"},
      // A tool part given everything positionally, nulls for the optional
      // values: only the five keys that are always written remain.
      {R"(["tool","t",["exec","ls"],false,false,null,null,null,null,null,null,null,null,null,[],null,false,null,null])",
       R"({"kind":"tool","id":"t","call":{"kind":"exec","command":"ls"},"isError":false,"resolved":false})"},
      {R"({"kind":"tool","id":"t","call":["writeFile","a",null],"exitCode":-1})",
       R"({"kind":"tool","id":"t","call":{"kind":"writeFile","path":"a"},"isError":false,"resolved":false,"exitCode":-1})"},
      {R"({"kind":"tool","id":"t","call":{"kind":"editFile","path":"a"},"outputTruncated":false,"previewPaths":[]})",
       R"({"kind":"tool","id":"t","call":{"kind":"editFile","path":"a"},"isError":false,"resolved":false})"},
      // Inside a part (an internally tagged copy) a todo item's array form
      // may leave off its status.
      {R"({"kind":"tool","id":"t","call":{"kind":"todo","items":[["a",true],["b",false,"inProgress"]]}})",
       R"({"kind":"tool","id":"t","call":{"kind":"todo","items":[{"text":"a","done":true},)"
       R"({"text":"b","done":false,"status":"inProgress"}]},"isError":false,"resolved":false})"},
  };
  // The comparison is on text, so it checks both that the defaults were filled in and that the
  // writer left the right keys out. A default that read correctly but was written anyway would
  // fail here.
  for (auto [input, want] : kCases) EXPECT_EQ((rewrite<MessagePart, kBuffered>(input)), want) << input;
}

// Pins the complete error text, so a change of wording or of the order of checks shows up as a
// failure. Among missing keys the first in field order is reported: `{"kind":"tool"}` lacks both
// `id` and `call` and names `id`. A missing tag is noticed before anything else, which is why `[]`
// reports a missing `kind` and not a length.
TEST(MessagePartJson, ReadFailures) {
  // Tags match case-sensitively, so `Text` and `TOOL` are unknown. Both messages are joined at run
  // time, which is why the table below is const and not constexpr like the others.
  const std::string unknown_text = "unknown variant `Text`, expected " + std::string(kPartTags);
  const std::string unknown_tool = "unknown variant `TOOL`, expected " + std::string(kPartTags);
  // Lengths count the fields after the tag: `["text","p"]` has length 1 of 2. Too few elements
  // name the struct variant, too many say `elements in sequence`, as with 19 against 18 for a
  // tool. Null stands for absence only where the field is optional, so the booleans and
  // `previewPaths` reject it although they may be left out. A repeated key fails even if its
  // second value is null, as with `review`. Numbers out of range are an invalid value (2147483648
  // is one above the i32 maximum), while `1.0` is an invalid type even for a whole number.
  const Case kCases[] = {
      {R"({"id":"p","text":"x"})", "missing field `kind`"},
      {"[]", "missing field `kind`"},
      {R"({"kind":"text","kind":"text","id":"p","text":"x"})", "duplicate field `kind`"},
      {R"("text")", "invalid type: string \"text\", expected internally tagged enum MessagePart"},
      {"null", "invalid type: null, expected internally tagged enum MessagePart"},
      {"7", "invalid type: integer `7`, expected internally tagged enum MessagePart"},
      {R"({"kind":"Text","id":"p","text":"x"})", unknown_text},
      {R"({"kind":"TOOL","id":"p"})", unknown_tool},
      {R"({"kind":9,"id":"p"})", "invalid value: integer `9`, expected variant index 0 <= i < 9"},
      {R"({"kind":-1,"id":"p"})", "invalid type: integer `-1`, expected variant identifier"},
      {R"({"kind":null,"id":"p"})", "invalid type: null, expected variant identifier"},
      {R"({"kind":"tool","id":"t"})", "missing field `call`"},
      {R"({"kind":"tool"})", "missing field `id`"},
      {R"({"kind":"tool","id":"t","call":{"kind":"exec","command":"ls"},"isError":null})",
       "invalid type: null, expected a boolean"},
      {R"({"kind":"tool","id":"t","call":{"kind":"exec","command":"ls"},"resolved":null})",
       "invalid type: null, expected a boolean"},
      {R"({"kind":"tool","id":"t","call":{"kind":"exec","command":"ls"},"outputTruncated":null})",
       "invalid type: null, expected a boolean"},
      {R"({"kind":"tool","id":"t","call":{"kind":"exec","command":"ls"},"previewPaths":null})",
       "invalid type: null, expected a sequence"},
      {R"({"kind":"tool","id":"t","call":{"kind":"exec","command":"ls"},"previewPaths":["a",1]})",
       "invalid type: integer `1`, expected a string"},
      {R"({"kind":"tool","id":"t","call":{"kind":"exec","command":"ls"},"exitCode":2147483648})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"kind":"tool","id":"t","call":{"kind":"exec","command":"ls"},"outputBytes":-1})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"kind":"tool","id":"t","call":{"kind":"exec","command":"ls"},"outputBytes":1.0})",
       "invalid type: floating point `1.0`, expected u64"},
      {R"({"kind":"tool","id":"t","call":{"kind":"exec","command":"ls"},"subagentStatus":{"done":1}})",
       "invalid type: integer `1`, expected unit"},
      {R"({"kind":"tool","id":"t","call":{"kind":"exec","command":"ls"},"subagentStatus":{}})",
       "invalid value: map, expected map with a single key"},
      {R"({"kind":"tool","id":"t","call":{"kind":"exec","command":"ls"},"subagentStatus":{"done":null,"failed":null}})",
       "invalid value: map, expected map with a single key"},
      {R"({"kind":"tool","id":"t","call":{"kind":"exec","command":"ls"},"subagentStatus":"completed"})",
       "unknown variant `completed`, expected one of `running`, `done`, `failed`"},
      {R"({"kind":"tool","id":"t","call":{"kind":"exec","command":"ls"},"subagentStatus":true})",
       "invalid type: boolean `true`, expected string or map"},
      {R"({"kind":"tool","id":"t","call":{"kind":"exec","command":"ls"},"diffStats":[{"path":"a","additions":-1,"deletions":0}]})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"kind":"tool","id":"t","call":{"kind":"exec","command":"ls"},"diffStats":[["a",3]]})",
       "invalid length 2, expected struct ToolDiffStat with 3 elements"},
      {R"({"kind":"tool","id":"t","call":{"kind":"exec","command":"ls"},"review":{"status":"Approved"}})",
       "unknown variant `Approved`, expected one of `reviewing`, `approved`, `denied`, `timed-out`"},
      {R"({"kind":"tool","id":"t","call":{"kind":"exec"}})", "missing field `command`"},
      {R"({"kind":"tool","id":"t","id":"u","call":{"kind":"exec","command":"ls"}})", "duplicate field `id`"},
      {R"(["tool","t"])", "invalid length 1, expected struct variant MessagePart::Tool with 18 elements"},
      {R"({"kind":"input","id":"i","requestId":"r","questions":null})",
       "invalid type: null, expected a sequence"},
      {R"({"kind":"input","id":"i","requestId":"r"})", "missing field `questions`"},
      {R"(["input","i","r"])",
       "invalid length 2, expected struct variant MessagePart::Input with 5 elements"},
      {R"(["switch","s","a"])",
       "invalid length 2, expected struct variant MessagePart::Switch with 5 elements"},
      {R"(["text","p"])", "invalid length 1, expected struct variant MessagePart::Text with 2 elements"},
      {R"(["text","p","x","y"])", "invalid length 3, expected 2 elements in sequence"},
      {R"(["image","i","p","n"])",
       "invalid length 3, expected struct variant MessagePart::Image with 4 elements"},
      {R"(["fork","f","c"])", "invalid length 2, expected struct variant MessagePart::Fork with 3 elements"},
      {R"({"kind":"error","id":"e"})", "missing field `message`"},
      {R"({"kind":"fork","id":"f","sourceChatId":"c"})", "missing field `sourceTitle`"},
      {R"({"kind":"text"})", "missing field `id`"},
      {R"({"kind":"input","id":"i"})", "missing field `requestId`"},
      {R"({"kind":"input","id":"i","requestId":"r","questions":[],"resolved":null})",
       "invalid type: null, expected a boolean"},
      {R"(["error","e"])", "invalid length 1, expected struct variant MessagePart::Error with 2 elements"},
      {R"(["error","e","m","x"])", "invalid length 3, expected 2 elements in sequence"},
      {R"(["tool","t",["exec","ls"],false,false,null,null,null,null,null,null,null,null,null,[],null,false,null,)"
       R"(null,null])",
       "invalid length 19, expected 18 elements in sequence"},
      {R"(["input","i","r",[],false,null,null])", "invalid length 6, expected 5 elements in sequence"},
      {R"({"kind":"tool","id":"t","call":{"kind":"exec","command":"ls"},"subagentStatus":"Done"})",
       "unknown variant `Done`, expected one of `running`, `done`, `failed`"},
      {R"({"kind":"tool","id":"t","call":{"kind":"exec","command":"ls"},"exitCode":1.0})",
       "invalid type: floating point `1.0`, expected i32"},
      {R"({"kind":"tool","id":"t","call":{"kind":"exec","command":"ls"},"outputLines":-3})",
       "invalid value: integer `-3`, expected u64"},
      {R"({"kind":"tool","id":"t","call":{"kind":"exec","command":"ls"},"diff":{"path":"a"}})",
       "missing field `newText`"},
      {R"({"kind":"tool","id":"t","call":{"kind":"exec","command":"ls"},"diff":"a"})",
       "invalid type: string \"a\", expected struct ToolDiff"},
      {R"({"kind":"tool","id":"t","call":{"kind":"todo","items":[["a"]]}})",
       "invalid length 1, expected struct TodoItem with 3 elements"},
      {R"({"kind":"tool","id":"t","call":{"kind":"todo","items":[["a",true,null,1]]}})",
       "invalid length 4, expected 3 elements in sequence"},
      {R"({"kind":"tool","id":"t","call":{"kind":"todo","items":["a"]}})",
       "invalid type: string \"a\", expected struct TodoItem"},
      {R"({"kind":"tool","id":"t","call":["exec","ls","-la"]})",
       "invalid length 2, expected 1 element in sequence"},
      {R"({"kind":"tool","id":"t","call":"exec"})",
       "invalid type: string \"exec\", expected internally tagged enum ToolCall"},
      {R"({"kind":"tool","id":"t","call":{"kind":"exec","command":"ls"},"review":{"status":"approved"},"review":null})",
       "duplicate field `review`"},
  };
  for (const auto& [input, want] : kCases)
    EXPECT_EQ((read_error<MessagePart, kBuffered>(input)), want) << input;
}

// An input part that carries no `answers` and one that carries an empty list are different states,
// and the reader must not fold one into the other. The writer depends on this as well: the first
// is written without the key, the second with `"answers":[]`.
TEST(MessagePartJson, AbsentAnswersDifferFromNone) {
  auto absent = read<MessagePart, kBuffered>(R"({"kind":"input","id":"i","requestId":"r","questions":[]})");
  auto empty = read<MessagePart, kBuffered>(
      R"({"kind":"input","id":"i","requestId":"r","questions":[],"answers":[]})");
  // Both results are dereferenced below, so the test has to stop here if either read failed.
  ASSERT_TRUE(absent && empty);
  EXPECT_FALSE(absent->get<MessagePart::Input>().answers);
  // Checks that the optional is set before the next line looks inside it. An ASSERT is needed
  // because going on with an unset optional would be undefined behaviour.
  ASSERT_TRUE(empty->get<MessagePart::Input>().answers);
  EXPECT_TRUE(empty->get<MessagePart::Input>().answers->empty());
  // Equality has to tell the two apart too. If it did not, the round-trip test at the end could
  // not notice an empty list that came back as absent.
  EXPECT_NE(*absent, *empty);
}

// ---------------------------------------------------------------------------
// Transcript entries
// ---------------------------------------------------------------------------

TEST(SessionMessageEntryJson, Reads) {
  // Keys match exactly: `createdAtIso`, `CreatedAt` and `created_at` are ignored as unknown, so
  // they neither replace the 5 in `createdAt` nor count as duplicates of it. An entry has no tag,
  // so in the array form every element is a field: five required ones, then up to three optional
  // ones (`status`, `continuationOf`, `durationMs`). Times are signed, hence the row with -1000,
  // and the last row carries the largest i64 through unchanged.
  constexpr Case kCases[] = {
      {R"({"id":"m","role":"user","parts":[],"createdAt":5,"deviceId":"d"})",
       R"({"id":"m","role":"user","parts":[],"createdAt":5,"deviceId":"d"})"},
      {R"({"id":"m","role":"user","parts":[],"createdAt":5,"deviceId":"d","status":null,"continuationOf":null,)"
       R"("durationMs":null,"createdAtIso":"x","CreatedAt":"y","created_at":1})",
       R"({"id":"m","role":"user","parts":[],"createdAt":5,"deviceId":"d"})"},
      {R"(["m","assistant",[],-1000,"d"])",
       R"({"id":"m","role":"assistant","parts":[],"createdAt":-1000,"deviceId":"d"})"},
      {R"(["m","system",[],0,"d","aborted"])",
       R"({"id":"m","role":"system","parts":[],"createdAt":0,"deviceId":"d","status":"aborted"})"},
      {R"({"id":"m","role":{"user":null},"parts":[{"kind":"text","id":"p","text":"x"}],"createdAt":9223372036854775807,)"
       R"("deviceId":"d","status":{"streaming":null},"continuationOf":"a","durationMs":12})",
       R"({"id":"m","role":"user","parts":[{"kind":"text","id":"p","text":"x"}],"createdAt":9223372036854775807,)"
       R"("deviceId":"d","status":"streaming","continuationOf":"a","durationMs":12})"},
  };
  // Uses the buffered reader, as the part tests do, so the parts nested in an entry go through the
  // same path they take inside a frame.
  for (auto [input, want] : kCases)
    EXPECT_EQ((rewrite<SessionMessageEntry, kBuffered>(input)), want) << input;
}

// Entries follow stricter rules than parts in two places. `role` takes no variant index, so `1` is
// a type error although `kind` accepts numbers, and a unit variant written as a map must hold
// null. An error inside a nested part surfaces as it is, with no hint of its position: the part
// without its text reports just `text` as missing.
TEST(SessionMessageEntryJson, ReadFailures) {
  // The array rows mark both edges. Four elements lack the required `deviceId`, and nine are one
  // more than the eight fields. When several keys are missing, the first in field order is named,
  // so an entry without `createdAt` and `deviceId` reports `createdAt`. The status `done` is
  // refused because it belongs to a subagent's status and not to a message's. 9223372036854775808
  // is one above the i64 maximum and so an invalid value, while `5.0` is an invalid type.
  constexpr Case kCases[] = {
      {R"({"role":"user","parts":[],"createdAt":5,"deviceId":"d"})", "missing field `id`"},
      {R"({"id":"m","role":"user","createdAt":5,"deviceId":"d"})", "missing field `parts`"},
      {R"({"id":"m","role":"user","parts":[],"deviceId":"d"})", "missing field `createdAt`"},
      // The first failure met in input order wins over a missing key.
      {R"({"role":"User","parts":[],"createdAt":5,"deviceId":"d"})",
       "unknown variant `User`, expected one of `user`, `assistant`, `system`"},
      // Entries are not read from an internally tagged copy: no {} for a unit.
      {R"({"id":"m","role":{"user":{}},"parts":[],"createdAt":5,"deviceId":"d"})",
       "invalid type: map, expected unit"},
      {R"({"id":"m","role":"user","parts":[],"createdAt":5,"deviceId":"d","status":{"complete":{}}})",
       "invalid type: map, expected unit"},
      {R"({"id":"m","role":"user","parts":[],"createdAt":5,"deviceId":"d","status":"done"})",
       "unknown variant `done`, expected one of `streaming`, `complete`, `aborted`"},
      {R"({"id":"m","role":{"user":null,"system":null},"parts":[],"createdAt":5,"deviceId":"d"})",
       "invalid value: map, expected map with a single key"},
      {R"({"id":"m","role":1,"parts":[],"createdAt":5,"deviceId":"d"})",
       "invalid type: integer `1`, expected string or map"},
      {R"({"id":"m","role":"user","parts":[],"createdAt":1.5,"deviceId":"d"})",
       "invalid type: floating point `1.5`, expected i64"},
      {R"({"id":"m","role":"user","parts":[],"createdAt":9223372036854775808,"deviceId":"d"})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"id":"m","role":"user","parts":[],"createdAt":5,"deviceId":"d","durationMs":"1"})",
       "invalid type: string \"1\", expected i64"},
      {R"({"id":"m","id":"n","role":"user","parts":[],"createdAt":5,"deviceId":"d"})",
       "duplicate field `id`"},
      {R"({"id":"m","role":"user","parts":[{"kind":"text","id":"p"}],"createdAt":5,"deviceId":"d"})",
       "missing field `text`"},
      {R"(["m","user",[],5])", "invalid length 4, expected struct SessionMessageEntry with 8 elements"},
      {R"([])", "invalid length 0, expected struct SessionMessageEntry with 8 elements"},
      {R"(["m","user",[],5,"d",null,null,null,null])", "invalid length 9, expected 8 elements in sequence"},
      {R"("m")", "invalid type: string \"m\", expected struct SessionMessageEntry"},
      {R"({"id":"m","role":"user","parts":[]})", "missing field `createdAt`"},
      {R"({"id":"m","role":"user","parts":[],"createdAt":5.0,"deviceId":"d"})",
       "invalid type: floating point `5.0`, expected i64"},
      {R"({"id":"m","role":"user","parts":null,"createdAt":5,"deviceId":"d"})",
       "invalid type: null, expected a sequence"},
  };
  // The text must match in full, so the order of the variant names in a message counts as much as
  // the kind of error.
  for (auto [input, want] : kCases)
    EXPECT_EQ((read_error<SessionMessageEntry, kBuffered>(input)), want) << input;
}

// An entry read by itself from a parsed value (not out of a frame's copy)
// reports surplus elements as the parsed-value path does, and reads the same
// from JSON text.
TEST(SessionMessageEntryJson, OtherReadingPaths) {
  // With no reader named, the default one is used. For the same nine elements the buffered reader
  // says `expected 8 elements in sequence`, so the wording of this failure depends on the path and
  // the two tables cannot share the row.
  EXPECT_EQ(read_error<SessionMessageEntry>(R"(["m","user",[],5,"d",null,null,null,null])"),
            "invalid length 9, expected fewer elements in array");
  // Too few elements give the same message on both paths; only the surplus case differs.
  EXPECT_EQ(read_error<SessionMessageEntry>(R"(["m","user",[],5])"),
            "invalid length 4, expected struct SessionMessageEntry with 8 elements");
  // The keys are shuffled at both levels, with `kind` last in the part, so a reader that needs the
  // tag before the fields would fail. `durationMs` is 0 to show that a set zero is kept and not
  // treated as absent.
  constexpr std::string_view kText =
      R"({"deviceId":"d","parts":[{"text":"x","id":"p","kind":"text"}],"role":"system","id":"m",)"
      R"("createdAt":-5,"durationMs":0})";
  // The same entry as it must be written: keys in field order and `kind` first in the part,
  // whatever order the input had.
  constexpr std::string_view kWritten =
      R"({"id":"m","role":"system","parts":[{"kind":"text","id":"p","text":"x"}],"createdAt":-5,)"
      R"("deviceId":"d","durationMs":0})";
  // Goes through a parsed value, while the lines below read the same text directly, so both paths
  // are held to one expected result.
  EXPECT_EQ(rewrite<SessionMessageEntry>(kText), kWritten);
  auto from_text = json::read_text<SessionMessageEntry>(kText);
  // Prints the reader's own message on failure and stops before the result is dereferenced.
  ASSERT_TRUE(from_text) << from_text.error().display();
  EXPECT_EQ(json::to_text(*from_text), kWritten);
  // The written value holds its keys in the same order as the written text.
  EXPECT_EQ(json::to_text(json::to_value(*from_text).root()), kWritten);
}

// ---------------------------------------------------------------------------
// Round trips over generated parts
// ---------------------------------------------------------------------------

TEST(MessagePartJson, EveryWrittenPartReadsBackEqual) {
  // A constant seed makes a run repeatable, so a failing part can be produced again. Besides the
  // obvious mismatches, this covers the keys the writer leaves out: an empty `previewPaths` or a
  // false `outputTruncated` is absent from the text and must come back as that same value for the
  // parts to compare equal.
  testing::PartGenerator g(20251217);
  for (int i = 0; i < 3000; ++i) {
    const MessagePart part = g.part();
    const std::string text = json::to_text(part);
    auto back = read<MessagePart, kBuffered>(text);
    // A failed read ends the whole test, since the next line needs the value. A mere mismatch is
    // only recorded and the loop goes on. Both print the JSON text, which is enough to replay the
    // case by itself.
    ASSERT_TRUE(back) << text << ": " << back.error().display();
    EXPECT_EQ(*back, part) << text;
    // The same text is also read directly, without the buffered copy. The two readers are separate
    // paths, so one can break while the other still passes.
    auto from_text = json::read_text<MessagePart>(text);
    ASSERT_TRUE(from_text) << text << ": " << from_text.error().display();
    EXPECT_EQ(*from_text, part) << text;
    // Writing the part that was read must give the same text again, which would catch a difference
    // in the output that the equality of parts does not see.
    EXPECT_EQ(json::to_text(*back), text);
  }
}

}  // namespace
}  // namespace tavik::doc
