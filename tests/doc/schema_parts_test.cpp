/*
 * Compares the ways a stored transcript entry can be read: strictly from JSON, field by field when
 * the strict reading fails, and straight from the document without JSON in between. Most tests
 * push an entry into a new document, some then change the stored maps underneath and commit, and
 * the results are read back. The direct tests meet in expect_direct_agrees, which holds the direct
 * reading and the text writer to what the JSON reading gives, with one writer shared by all its
 * calls. The last tests cover the joining of continuations, the size estimate and the conversion
 * of values.
 */
#include "doc/schema_parts.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "doc_support.hpp"
#include "part_generator.hpp"

namespace tavik::doc {
namespace {

using namespace testing;

// Callers pass valid JSON, because the result is dereferenced unchecked. The refusals tested here
// happen one step later, when the parsed value is read into a type.
json::Value parse(std::string_view text) {
  return *json::parse(text);
}

// ---------------------------------------------------------------------------
// JSON reading forms
// ---------------------------------------------------------------------------

TEST(DocPartJsonForm, ReadsAndRefuses) {
  struct Case {
    std::string_view input;
    bool ok;
  };
  // Only id and kind are required, and a null isError counts as absent. Numbers are held to their
  // range: 4294967296 is 2^32 and too large for an exit code, which may be negative, while a byte
  // count may not. A call of an unknown kind passes, since this form does not interpret it. In an
  // array the fields go by position, so two elements are enough.
  const Case cases[] = {
      {R"({"id":"p","kind":"text"})", true},
      {R"({"id":"p"})", false},
      {R"({"id":"p","kind":"tool","exitCode":4294967296})", false},
      {R"({"id":"p","kind":"tool","exitCode":-1})", true},
      {R"({"id":"p","kind":"tool","outputBytes":-5})", false},
      {R"({"id":"p","kind":"tool","outputBytes":2.5})", false},
      {R"({"id":"p","kind":"tool","outputBytes":0})", true},
      {R"({"id":"p","kind":"tool","isError":null})", true},
      {R"({"id":"p","kind":"tool","isError":"yes"})", false},
      {R"({"id":"p","kind":"tool","call":{"kind":"nothing"}})", true},
      {R"({"id":"p","kind":"text","kind":"text"})", false},
      {R"({"id":"p","kind":"tool","previewPaths":["a",1]})", false},
      {R"(["p","text"])", true},
      {R"(["p"])", false},
      {R"(["p","text",null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,)"
       R"(null,null,null,null,null,null,null,null,null,null,null,null,null,null])",
       false},
      {R"("p")", false},
  };
  for (const Case& c : cases) {
    auto read = json::read_value<DocPartJson>(*parse(c.input));
    // The message adds the reader's own error, so a case that fails unexpectedly shows why.
    EXPECT_EQ(read.has_value(), c.ok) << c.input << (read ? "" : " -> " + read.error().display());
  }
}

TEST(DocPartJsonForm, KeepsFieldsAsGiven) {
  auto only = json::read_value<DocPartJson>(*parse(R"({"id":"p","kind":"text"})"));
  ASSERT_TRUE(only);
  DocPartJson want;
  want.id = "p";
  want.kind = "text";
  EXPECT_EQ(*only, want);

  // The call is kept as raw JSON: its unknown kind and the extra key x must come out again
  // unchanged. The null isError has to read as absent, not as false.
  auto tool = json::read_value<DocPartJson>(*parse(R"({"id":"p","kind":"tool","exitCode":-1,"isError":null,)"
                                                   R"("call":{"kind":"nothing","x":[1]}})"));
  ASSERT_TRUE(tool);
  EXPECT_EQ(tool->exit_code, -1);
  EXPECT_EQ(tool->is_error, std::nullopt);
  EXPECT_EQ(json::to_text(**tool->call), R"({"kind":"nothing","x":[1]})");

  auto array = json::read_value<DocPartJson>(*parse(R"(["p","text"])"));
  ASSERT_TRUE(array);
  // The array form must give the same record as the object form read first.
  EXPECT_EQ(*array, *only);
}

TEST(ToolDiffStatForm, AllFieldsRequired) {
  EXPECT_TRUE(json::read_value<ToolDiffStat>(*parse(R"({"path":"a","additions":1,"deletions":2})")));
  // By position the order is path, additions, deletions.
  EXPECT_TRUE(json::read_value<ToolDiffStat>(*parse(R"(["a",1,2])")));
  auto missing = json::read_value<ToolDiffStat>(*parse(R"({"path":"a","additions":1})"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing field `deletions`");
}

TEST(MessagePartForm, WritesTheKindFirst) {
  // A resolved call without output: the optional fields left unset must not show up in the text,
  // while isError is written even though it is false.
  MessagePart::Tool tool;
  tool.id = "t1";
  tool.call = proto::ToolCall{proto::ToolCall::Exec{"ls"}};
  tool.resolved = true;
  tool.exit_code = 0;
  const std::string text = json::to_text(MessagePart{tool});
  EXPECT_EQ(
      text,
      R"({"kind":"tool","id":"t1","call":{"kind":"exec","command":"ls"},"isError":false,"resolved":true,)"
      R"("exitCode":0})");
  // Reading the text back must rebuild an equal part, so the keys left out have to return as the
  // same defaults.
  auto back = json::read_value<MessagePart>(*parse(text));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, MessagePart{tool});
}

// ---------------------------------------------------------------------------
// Writing parts into the document and reading them back
// ---------------------------------------------------------------------------

MessagePart stored_and_read(const MessagePart& part) {
  // A new document for each call keeps the part at message 0, part 0. The part is returned by
  // value because the document ends here.
  auto doc = new_doc();
  EXPECT_TRUE(doc->push_message(entry("m", {part})));
  auto entries = doc->read_entries();
  EXPECT_EQ(entries.size(), 1u);
  // The count check above does not stop the function, so at() is used: an empty result throws
  // instead of reading out of bounds.
  return entries.at(0).parts.at(0);
}

// Gives the stored map of the first part of the first message. The entry's "parts" holds the id of
// a list container and that list holds ids of map containers, so each step looks the next
// container up in the document. Both the message and the part must exist, as nothing is checked on
// the way.
crdt::Map stored_part(const SessionDoc& doc) {
  auto parts = *doc.doc().get_list(element_map(doc, "messages", 0).get("parts")->as_container());
  return *doc.doc().get_map(parts.get(0)->as_container());
}

TEST(PartEncoding, EveryKindRoundTrips) {
  // Sets the optional fields too, so a field lost in writing or reading makes the comparison below
  // fail.
  MessagePart::Tool full;
  full.id = "t";
  full.call = proto::ToolCall{proto::ToolCall::EditFile{"a.txt", "x", "y"}};
  full.resolved = true;
  full.is_error = true;
  full.output = "out";
  full.diff = proto::ToolDiff{"a.txt", "", "y"};
  full.output_ref = "ref";
  full.output_bytes = 12;
  full.diff_ref = "dref";
  full.diff_stats = std::vector<ToolDiffStat>{{"a.txt", 1, 2}};
  full.subagent_ref = "sub";
  full.subagent_status = SubagentStatus::Running;
  full.subagent_tail = "tail";
  full.preview_paths = {"p.png"};
  full.exit_code = -3;
  full.output_truncated = true;
  full.output_lines = 40;
  full.review = proto::ToolReview{proto::ToolReviewStatus::Approved, "low", std::nullopt};

  proto::UserInputQuestion question{"q1", "Header", "Pick one", {"a", "b"}, false, std::nullopt, false};
  // The input part uses "req" both as id and as request id. With two different values it would not
  // come back equal, because the request id is read into both, as StoredLayoutOfTextAndInputParts
  // shows.
  const MessagePart parts[] = {
      text_part("a", "héllo"),
      MessagePart{MessagePart::Image{"i", "/tmp/x.png", "x.png", "image/png"}},
      MessagePart{MessagePart::Visual{"v", "/tmp/v.lua", "Chart"}},
      MessagePart{MessagePart::Reasoning{"r", "thinking"}},
      MessagePart{full},
      MessagePart{MessagePart::Input{
          "req", "req", {question}, true, std::vector<proto::UserInputAnswer>{{"q1", {"a"}}}}},
      MessagePart{MessagePart::Error{"e", "boom"}},
      MessagePart{MessagePart::Fork{"f", "c0", "Source chat"}},
      MessagePart{MessagePart::Switch{"s", "openai", "local", "codex", std::nullopt}},
  };
  for (const MessagePart& p : parts) EXPECT_EQ(stored_and_read(p), p) << json::to_text(p);
}

TEST(PartEncoding, ResolvedToolPartsCarryIsError) {
  MessagePart::Tool tool;
  tool.id = "t";
  tool.call = proto::ToolCall{proto::ToolCall::Exec{"ls"}};
  auto doc = new_doc();
  ASSERT_TRUE(doc->push_message(entry("m", {MessagePart{tool}})));
  // Looks at the stored keys themselves: false flags and an empty list are left out, and the
  // reading below has to supply the same defaults.
  auto map = stored_part(*doc);
  EXPECT_FALSE(map.contains("isError"));
  EXPECT_FALSE(map.contains("outputTruncated"));
  EXPECT_FALSE(map.contains("previewPaths"));
  EXPECT_FALSE(map.contains("resolved"));
  auto read = doc->read_entries()[0].parts[0].get<MessagePart::Tool>();
  EXPECT_FALSE(read.resolved);
  EXPECT_FALSE(read.output_truncated);
  EXPECT_TRUE(read.preview_paths.empty());

  // The stored isError is what marks a call as resolved. A false value must therefore be written
  // for a resolved call, since a part without the key reads back as still pending, as the first
  // half shows.
  tool.resolved = true;
  auto resolved = new_doc();
  ASSERT_TRUE(resolved->push_message(entry("m", {MessagePart{tool}})));
  EXPECT_EQ(stored_part(*resolved).get("isError"), crdt::Value(false));
  EXPECT_TRUE(resolved->read_entries()[0].parts[0].get<MessagePart::Tool>().resolved);
}

TEST(PartEncoding, StoredLayoutOfTextAndInputParts) {
  auto doc = new_doc();
  ASSERT_TRUE(doc->push_message(entry("m", {text_part("a", "hi")})));
  auto map = stored_part(*doc);
  EXPECT_EQ(map.keys(), (std::vector<std::string>{"id", "kind", "text"}));
  EXPECT_TRUE(map.get("text")->is_container());  // a text container, so streaming can append

  // The part's own id is not kept: "own-id" goes in, and "req-7" comes back as both id and request
  // id.
  MessagePart input{MessagePart::Input{"own-id", "req-7", {}, false, std::nullopt}};
  auto read = stored_and_read(input);
  const auto& in = read.get<MessagePart::Input>();
  EXPECT_EQ(in.id, "req-7");
  EXPECT_EQ(in.request_id, "req-7");
  EXPECT_TRUE(in.questions.empty());
  EXPECT_EQ(in.answers, std::nullopt);
}

TEST(PartEncoding, FallbacksOnRead) {
  struct Case {
    std::string_view stored;
    MessagePart want;
  };
  // A part that cannot be shown as its kind still gives a part with the same id. A visual with an
  // empty path, an image of type image/bmp and an image with an empty name become error parts; a
  // visual without a name is kept with an empty one. An unknown kind, or a tool without a readable
  // call, becomes a text part with whatever text was stored, possibly none.
  const Case cases[] = {
      {R"({"id":"v","kind":"visual","path":"","name":"t"})",
       MessagePart{MessagePart::Error{"v", "Visual unavailable"}}},
      {R"({"id":"v","kind":"visual","path":"/v"})", MessagePart{MessagePart::Visual{"v", "/v", ""}}},
      {R"({"id":"i","kind":"image","path":"/x.bmp","name":"x","mimeType":"image/bmp"})",
       MessagePart{MessagePart::Error{"i", "Generated image unavailable"}}},
      {R"({"id":"i","kind":"image","path":"/x.gif","name":"","mimeType":"image/gif"})",
       MessagePart{MessagePart::Error{"i", "Generated image unavailable"}}},
      {R"({"id":"x","kind":"hologram","text":"still text"})", text_part("x", "still text")},
      {R"({"id":"t","kind":"tool"})", text_part("t", "")},
      {R"({"id":"t","kind":"tool","call":{"kind":"nope"}})", text_part("t", "")},
      {R"({"id":"r","kind":"reasoning","text":"ignored","reasoning":"kept"})",
       MessagePart{MessagePart::Reasoning{"r", "kept"}}},
      {R"({"id":"s","kind":"switch","fromProvider":"a","toProvider":"b"})",
       MessagePart{MessagePart::Switch{"s", "a", "b", std::nullopt, std::nullopt}}},
  };
  for (const Case& c : cases) {
    // The flat form must read first: the fallbacks concern values of the right type that make no
    // sense for the part, not values of the wrong type.
    auto flat = json::read_value<DocPartJson>(*parse(c.stored));
    ASSERT_TRUE(flat) << c.stored;
    EXPECT_EQ(part_from_doc_json(*flat), c.want) << c.stored;
  }

  // Unreadable sub-records fall to absent without failing the part.
  auto tool = json::read_value<DocPartJson>(*parse(
      R"({"id":"t","kind":"tool","call":{"kind":"exec","command":"ls"},"diff":5,"review":{"status":"odd"},)"
      R"("diffStats":[{"path":"a"}],"subagentStatus":"sleeping"})"));
  ASSERT_TRUE(tool);
  const auto t = part_from_doc_json(*tool).get<MessagePart::Tool>();
  EXPECT_EQ(t.diff, std::nullopt);
  EXPECT_EQ(t.review, std::nullopt);
  // The one element lacks additions and deletions, and that makes the whole list absent instead of
  // shorter.
  EXPECT_EQ(t.diff_stats, std::nullopt);
  EXPECT_EQ(t.subagent_status, std::nullopt);
}

// ---------------------------------------------------------------------------
// Decoding and salvage
// ---------------------------------------------------------------------------

TEST(RawEntryForm, StrictReading) {
  // The expected messages are compared word for word, so a change in the reader's wording fails
  // here even if it still refuses the same input.
  struct Case {
    std::string_view input;
    std::string_view want;  // "ok" or the failure
  };
  // By position the order is id, role, parts, createdAt, deviceId, status, continuationOf,
  // durationMs, and the last three may be left off. That is why four elements are too few and nine
  // too many. A role may also come as an object with a null value. Parts may be missing from an
  // object but may not be null. 9223372036854775808 is 2^63, one more than a signed 64-bit integer
  // holds.
  constexpr Case kCases[] = {
      {R"({"id":"m","role":"assistant","createdAt":5,"deviceId":"d"})", "ok"},
      {R"({"id":"m","role":{"user":null},"createdAt":5,"deviceId":"d","status":null,"durationMs":null})",
       "ok"},
      {R"(["m","assistant",[],5,"d"])", "ok"},
      {R"(["m","assistant",[],5,"d","complete","n",7])", "ok"},
      {R"({"id":"m","role":"assistant","createdAt":5})", "missing field `deviceId`"},
      {R"(["m","assistant",[],5])", "invalid length 4, expected struct RawEntry with 8 elements"},
      {R"(["m","assistant",[],5,"d",null,null,null,null])",
       "invalid length 9, expected fewer elements in array"},
      {R"(["m","assistant",{},5,"d"])", "invalid type: map, expected a sequence"},
      {R"({"id":"m","role":"assistant","createdAt":5,"deviceId":"d","status":"done"})",
       "unknown variant `done`, expected one of `streaming`, `complete`, `aborted`"},
      {R"({"id":"m","role":"User","createdAt":5,"deviceId":"d"})",
       "unknown variant `User`, expected one of `user`, `assistant`, `system`"},
      {R"({"id":"m","role":"user","parts":null,"createdAt":5,"deviceId":"d"})",
       "invalid type: null, expected a sequence"},
      {R"({"id":"m","role":"user","createdAt":5,"deviceId":"d","durationMs":1.5})",
       "invalid type: floating point `1.5`, expected i64"},
      {R"({"id":"m","role":"user","createdAt":9223372036854775808,"deviceId":"d"})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"id":"m","role":"user","parts":[{"id":"p"}],"createdAt":5,"deviceId":"d"})",
       "missing field `kind`"},
      {R"({"id":"m","role":"user","createdAt":5,"createdAt":6,"deviceId":"d"})",
       "duplicate field `createdAt`"},
      {"7", "invalid type: integer `7`, expected struct RawEntry"},
  };
  for (auto [input, want] : kCases) {
    auto raw = read_raw_entry(*parse(input));
    EXPECT_EQ(raw ? "ok" : raw.error().message, want) << input;
  }
  auto raw = read_raw_entry(*parse(R"({"id":"m","role":"assistant","createdAt":5,"deviceId":"d"})"));
  ASSERT_TRUE(raw);
  // Missing parts read as an empty list, and the three optional fields stay absent.
  EXPECT_TRUE(raw->parts.empty());
  EXPECT_FALSE(raw->status || raw->continuation_of || raw->duration_ms);
}

TEST(EntryDecoding, StrictReadLogsNothing) {
  // The capture must exist before the decoding, or a warning would go unseen and the last check
  // would prove nothing.
  LogCapture logs;
  // A negative time, a null status and the unknown key x all satisfy the strict reading, so no
  // salvage takes place and no warning is logged.
  auto e =
      decode_entry(*parse(R"({"id":"m","role":"user","createdAt":-5,"deviceId":"d","status":null,"x":1})"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->created_at, -5);
  EXPECT_EQ(e->status, std::nullopt);
  EXPECT_TRUE(e->parts.empty());
  EXPECT_TRUE(logs.with_message("transcript entry failed strict parse; salvaged").empty());
}

TEST(EntryDecoding, NonObjectsFail) {
  // Salvage works on the fields of an object. Other values have none to pick from, so decoding
  // fails with a JSON error instead of giving an empty entry.
  for (std::string_view input : {"[1,2]", "\"m\"", "null"}) {
    auto e = decode_entry(*parse(input));
    ASSERT_FALSE(e) << input;
    EXPECT_EQ(e.error().kind, DocError::Kind::Json);
  }
  // The error passed on is that of the strict reading, which names the record it expected.
  EXPECT_NE(decode_entry(*parse("7")).error().message.find("struct RawEntry"), std::string::npos);
}

TEST(EntryDecoding, SalvagesFieldByField) {
  LogCapture logs;
  // Several fields are wrong at once, and each falls back alone. The unknown role becomes
  // assistant, the missing time 0, and the fractional duration and the numeric continuation become
  // absent, while id, device and status are kept.
  auto e = decode_entry(*parse(
      R"({"id":"m","role":"robot","deviceId":"d","durationMs":1.5,"status":"complete","continuationOf":7,)"
      R"("parts":[{"id":"a","kind":"text","text":"ok"},{"kind":"text","text":"no id"},42,)"
      R"({"id":"b","kind":"text","reasoning":"rescued","text":5},{"id":"c","nothing":true},)"
      R"({"id":"d","kind":"image","path":"/p.png","name":"p","mimeType":"image/png","text":3},)"
      R"({"id":"e","message":"note","isError":"bad"}]})"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->id, "m");
  EXPECT_EQ(e->role, MessageRole::Assistant);
  EXPECT_EQ(e->created_at, 0);
  EXPECT_EQ(e->device_id, "d");
  EXPECT_EQ(e->status, MessageStatus::Complete);
  EXPECT_EQ(e->continuation_of, std::nullopt);
  EXPECT_EQ(e->duration_ms, std::nullopt);
  // Seven parts are stored and five survive. The second has no id and gets one from the entry id
  // and its index, m#recovered-1. Part b has a number as text but a readable reasoning, so it
  // becomes a reasoning part, and e has no kind but a message, so it becomes an error part. The
  // bare 42 and part c, which holds nothing usable, are dropped.
  const std::vector<MessagePart> want = {
      text_part("a", "ok"),
      text_part("m#recovered-1", "no id"),
      MessagePart{MessagePart::Reasoning{"b", "rescued"}},
      MessagePart{MessagePart::Image{"d", "/p.png", "p", "image/png"}},
      MessagePart{MessagePart::Error{"e", "note"}},
  };
  EXPECT_EQ(e->parts, want);
  auto warnings = logs.with_message("transcript entry failed strict parse; salvaged");
  // One warning covers the entry however many fields were wrong, and its counts add up to the
  // seven stored parts: 5 kept, 2 dropped.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].field("entry"), "m");
  EXPECT_EQ(warnings[0].field("salvaged_parts"), "5");
  EXPECT_EQ(warnings[0].field("dropped_parts"), "2");
  EXPECT_EQ(warnings[0].level, base::LogLevel::Warn);
}

// An entry stored without an id gets a made-up one on reading. It has to come out the same when
// the same content is read again, or the entry would seem to be a new one at each reading.
TEST(EntryDecoding, RecoveredIdsAreStable) {
  const std::string_view stored =
      R"({"role":"user","createdAt":1,"deviceId":"d","parts":[{"kind":"x","text":"t"}]})";
  auto first = decode_entry(*parse(stored));
  auto second = decode_entry(*parse(stored));
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(first->id.starts_with("recovered-")) << first->id;
  EXPECT_EQ(first->id, second->id);
  // Part ids build on the entry's recovered id, so they are as stable as that one.
  EXPECT_EQ(first->parts[0].id(), first->id + "#recovered-0");
  // Different content must give a different id, or two damaged entries would be taken for one.
  auto other = decode_entry(*parse(R"({"role":"user","createdAt":2,"deviceId":"d"})"));
  EXPECT_NE(other->id, first->id);
}

TEST(EntryDecoding, SalvagedToolCallsAreResolvedOnlyByTheirResult) {
  auto e = decode_entry(*parse(
      R"({"id":"m","parts":[{"id":"t1","call":{"kind":"exec","command":"ls"},"exitCode":4294967296},)"
      R"({"id":"t2","call":{"kind":"exec","command":"ls"},"isError":true,"output":"x","previewPaths":["a",1],)"
      R"("outputLines":3,"outputTruncated":true}]})"));
  ASSERT_TRUE(e);
  ASSERT_EQ(e->parts.size(), 2u);
  // The exit code 2^32 does not fit and is dropped. It does not count as a result either: without
  // isError the call stays pending.
  const auto& pending = e->parts[0].get<MessagePart::Tool>();
  EXPECT_FALSE(pending.resolved);
  EXPECT_EQ(pending.exit_code, std::nullopt);
  // isError is readable here, so the call counts as resolved. One number among the preview paths
  // empties the whole list, while the output and its line count are kept.
  const auto& done = e->parts[1].get<MessagePart::Tool>();
  EXPECT_TRUE(done.resolved);
  EXPECT_TRUE(done.is_error);
  EXPECT_EQ(done.output, "x");
  EXPECT_TRUE(done.preview_paths.empty());
  EXPECT_EQ(done.output_lines, 3u);
  EXPECT_TRUE(done.output_truncated);
}

TEST(EntryDecoding, DamagedStoredEntryIsSalvagedThroughTheDocument) {
  LogCapture logs;
  auto doc = new_doc();
  ASSERT_TRUE(doc->push_message(entry("m1", {text_part("a", "kept")})));
  // Removes a required field from the stored map directly, leaving an entry that the strict
  // reading refuses but whose parts are intact.
  ASSERT_TRUE(element_map(*doc, "messages", 0).remove("createdAt"));
  doc->commit();
  auto entries = doc->read_entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].created_at, 0);
  EXPECT_EQ(entries[0].parts, std::vector<MessagePart>{text_part("a", "kept")});
  doc->read_entries();  // unchanged: not salvaged (nor logged) again
  // Two readings but one warning: the second was answered without decoding the entry again.
  EXPECT_EQ(logs.with_message("transcript entry failed strict parse; salvaged").size(), 1u);
}

// What an entry text writer gives for one stored entry: its text and part
// lengths, or none.
struct WrittenText {
  // Lengths are pairs of part id and byte count, in the order of the parts.
  std::string text;
  std::vector<std::pair<std::string, std::uint64_t>> lengths;
};
std::optional<WrittenText> written_text(EntryTextWriter& writer, const SessionDoc& doc,
                                        const crdt::ContainerID& id) {
  std::optional<WrittenText> out;
  doc.doc().read_deep([&](const crdt::DeepReader& reader) {
    // The text starts out non-empty, which lets both outcomes be checked: on success the writer
    // has to append after these six letters, and on refusal it has to leave them as they were.
    std::string text = "before";
    if (writer.write(reader, id, text)) {
      const auto lengths = writer.part_lengths();
      // substr(6) cuts "before" off again. The lengths are copied, so the result no longer depends
      // on the writer when that is used for the next entry.
      out = WrittenText{text.substr(6), {lengths.begin(), lengths.end()}};
    } else {
      EXPECT_EQ(text, "before");
    }
  });
  return out;
}

// The direct reading of a stored entry answers only where it agrees with
// the JSON reading, record and weight alike; the entry written straight
// from the document is the text of that record, with its parts' lengths.
void expect_direct_agrees(const SessionDoc& doc, std::size_t index, bool direct, const std::string& what) {
  // The same container id goes to all three ways of reading, so a difference lies in the reading
  // and not in the data.
  const crdt::ContainerID id = element_map(doc, "messages", index).id();
  const json::Value j = deep_json(doc.doc(), id);
  auto read = read_entry_direct(doc.doc(), id);
  // A failed ASSERT leaves this helper but not the calling test, which goes on with its next
  // entry. The message therefore names the case and prints the entry.
  ASSERT_EQ(read.has_value(), direct) << what << " " << json::to_text(*j);
  // One writer for every entry, as a reset's pages use one.
  static EntryTextWriter writer;
  const std::optional<WrittenText> written = written_text(writer, doc, id);
  ASSERT_EQ(written.has_value(), direct) << what;
  // A refused entry has no record or text to compare; what the writer leaves behind was checked in
  // written_text.
  if (!read) return;
  auto decoded = decode_entry(*j);
  ASSERT_TRUE(decoded) << what;
  EXPECT_EQ(read->entry, *decoded) << what;
  // The weight must equal the estimate for the entry's JSON, because the cache total checked in
  // the long transcript test is added up from such estimates.
  EXPECT_EQ(read->weight, approx_value_size(*j)) << what;
  EXPECT_EQ(written->text, json::to_text(read->entry)) << what;
  std::vector<std::pair<std::string, std::uint64_t>> lengths;
  for (const MessagePart& part : read->entry.parts) {
    const auto* t = part.get_if<MessagePart::Text>();
    const auto* r = part.get_if<MessagePart::Reasoning>();
    // Lengths count UTF-8 bytes, not characters, so "é" adds 2. A part that is neither text nor
    // reasoning is listed too, with length 0, which keeps the list in step with the parts.
    lengths.emplace_back(part.id(), t ? t->text.size() : r ? r->text.size() : 0);
  }
  EXPECT_EQ(written->lengths, lengths) << what;
}

TEST(DirectEntryReading, AgreesWithTheJsonReadingOnEveryKindOfPart) {
  PartGenerator g(20260519);
  auto doc = new_doc();
  std::vector<bool> strict;
  for (int i = 0; i < 300; ++i) {
    const SessionMessageEntry e = g.entry();
    ASSERT_TRUE(doc->push_message(e));
    // Asks the strict JSON reading whether it takes the stored entry. The answer is the
    // expectation for the direct reading: it must answer for these entries and refuse the others.
    strict.push_back(static_cast<bool>(read_raw_entry(*deep_json(
        doc->doc(), element_map(*doc, "messages", static_cast<std::size_t>(i)).id()))));
  }
  // Most random entries read strictly (numbers past 63 bits are stored as
  // floats, which only the salvage reads).
  EXPECT_GT(std::count(strict.begin(), strict.end(), true), 100);
  // Runs after the pushes are done, so the shared writer meets accepted and refused entries in
  // mixed order.
  for (std::size_t i = 0; i < strict.size(); ++i) expect_direct_agrees(*doc, i, strict[i], "entry " + std::to_string(i));
}

TEST(DirectEntryReading, LeavesWhatTheStrictReadingRefusesToTheJsonReading) {
  LogCapture logs;
  struct Case {
    std::string what;
    bool direct;
    std::function<void(crdt::Map entry)> damage;
  };
  // The returned function holds its own copies of key and value, because it is called long after
  // this call has returned.
  const auto set = [](std::string key, crdt::Value v) {
    return [key, v](crdt::Map m) { ASSERT_TRUE(m.set(key, v)); };
  };
  // Unknown keys and a null status do no harm, while a known key with a value of the wrong type
  // makes the direct reading refuse. A refusal does not always mean that the strict reading fails
  // as well: an empty list stored as a plain value is still [] in JSON, yet the direct reading
  // expects a container there and leaves the entry to the other way.
  const Case cases[] = {
      {"as written", true, [](crdt::Map) {}},
      {"an unknown key", true, set("pinned", true)},
      {"an unknown container", true,
       [](crdt::Map m) { ASSERT_TRUE(m.insert_container("extra", crdt::ContainerKind::List)); }},
      {"null status", true, set("status", crdt::Value())},
      {"a float time", false, set("createdAt", 1.5)},
      {"a numeric id", false, set("id", std::int64_t{7})},
      {"an unknown role", false, set("role", "robot")},
      {"an unknown status", false, set("status", "paused")},
      {"no device", false, [](crdt::Map m) { ASSERT_TRUE(m.remove("deviceId")); }},
      {"parts stored whole", false, set("parts", crdt::Value(crdt::Value::List{}))},
      {"a text container id", true,
       [](crdt::Map m) {
         // Replaces the plain id with a text container. In JSON it appears as the string "m-text",
         // so the direct reading has to take the container's text as the id.
         auto t = m.insert_container("id", crdt::ContainerKind::Text);
         ASSERT_TRUE(t);
         ASSERT_TRUE(t->text().insert(0, "m-text"));
       }},
      {"a map container device", false,
       [](crdt::Map m) { ASSERT_TRUE(m.insert_container("deviceId", crdt::ContainerKind::Map)); }},
  };
  for (const Case& c : cases) {
    auto doc = new_doc();
    ASSERT_TRUE(doc->push_message(entry("m1", {text_part("a", "kept"), mcp_tool_part("t", "Read")})));
    // The change comes after the push, since it makes a layout that push_message does not write
    // itself.
    c.damage(element_map(*doc, "messages", 0));
    doc->commit();
    expect_direct_agrees(*doc, 0, c.direct, c.what);
  }
}

TEST(DirectEntryReading, LeavesOddPartsToTheJsonReading) {
  struct Case {
    std::string what;
    bool direct;
    std::function<void(crdt::Map part)> damage;
  };
  // The changes are made to a text part, and still a bad line count, exit code, call or output
  // refuses it. Known keys are thus checked whatever the kind of the part, just as the JSON form
  // checks them. 1 << 40 is far beyond 32 bits, and the bytes ff fe do not occur in UTF-8.
  const Case cases[] = {
      {"an unknown key", true, [](crdt::Map p) { ASSERT_TRUE(p.set("colour", "red")); }},
      {"a null output", true, [](crdt::Map p) { ASSERT_TRUE(p.set("output", crdt::Value())); }},
      {"no kind", false, [](crdt::Map p) { ASSERT_TRUE(p.remove("kind")); }},
      {"a numeric text", false, [](crdt::Map p) { ASSERT_TRUE(p.set("text", std::int64_t{3})); }},
      {"a negative line count", false, [](crdt::Map p) { ASSERT_TRUE(p.set("outputLines", std::int64_t{-1})); }},
      {"an exit code past 32 bits", false,
       [](crdt::Map p) { ASSERT_TRUE(p.set("exitCode", std::int64_t{1} << 40)); }},
      {"preview paths of numbers", false,
       [](crdt::Map p) { ASSERT_TRUE(p.set("previewPaths", crdt::Value(crdt::Value::List{1, 2}))); }},
      {"a call in a map container", false,
       [](crdt::Map p) { ASSERT_TRUE(p.insert_container("call", crdt::ContainerKind::Map)); }},
      {"a string that is no UTF-8", false, [](crdt::Map p) { ASSERT_TRUE(p.set("output", "\xff\xfe")); }},
  };
  for (const Case& c : cases) {
    auto doc = new_doc();
    ASSERT_TRUE(doc->push_message(entry("m1", {text_part("a", "kept")})));
    auto parts = element_map(*doc, "messages", 0).get("parts");
    ASSERT_TRUE(parts && parts->is_container());
    // The list holds container ids, so the part's map has to be looked up through the document
    // before it can be changed.
    auto first = doc->doc().get_list(parts->as_container())->get(0);
    c.damage(*doc->doc().get_map(first->as_container()));
    doc->commit();
    expect_direct_agrees(*doc, 0, c.direct, c.what);
  }
  // A part that is no map of its own.
  auto doc = new_doc();
  ASSERT_TRUE(doc->push_message(entry("m1", {text_part("a", "kept")})));
  auto parts = element_map(*doc, "messages", 0).get("parts");
  // Adds a second part as a plain map value inside the list, where a written part is a map
  // container.
  ASSERT_TRUE(doc->doc().get_list(parts->as_container())->push(crdt::Value(crdt::Value::Map{{"id", "x"}})));
  doc->commit();
  expect_direct_agrees(*doc, 0, false, "a plain part");
}

// Texts that need escapes or are long, empty fields, and texts stored in
// each way a part may hold them: each entry written straight from the
// document is the text of the entry it reads as.
TEST(DirectEntryReading, WritesOddTextsAsTheEntryIsWritten) {
  // The control characters 0x00 to 0x1f are added in a loop because a zero byte inside a literal
  // would end the string early. 0x7f follows as the one control character of ASCII above that
  // range.
  std::string controls;
  for (int c = 0; c < 0x20; ++c) controls.push_back(static_cast<char>(c));
  controls += "\x7f";
  // Grows past 300,000 bytes in rounds of 25, each with quotes, a backslash, a newline and
  // characters of two, three and four bytes, so that escapes and long characters fall at many
  // different offsets.
  std::string long_text;
  while (long_text.size() < 300'000) long_text += "line \"quoted\" \xc3\xa9\xe2\x80\xa8\xf0\x9f\x98\x80\\\n";
  const std::string texts[] = {
      "",
      controls,
      "\xf0\x9f\x98\x80 a pair of surrogates in UTF-16, \xf4\x8f\xbf\xbf the last code point",
      "\xe2\x80\xa8 line and paragraph \xe2\x80\xa9 separators, <script>&amp;</script>",
      R"(quotes " and backslashes \ and a slash /)",
      long_text,
  };
  struct Stored {
    std::string what;
    std::function<void(crdt::Map part, const std::string& text)> store;
  };
  // These layouts must all be read directly, even a part without its text or of an unknown kind,
  // since the flat form accepts them and the fallbacks give them a meaning.
  const Stored ways[] = {
      {"as written", [](crdt::Map, const std::string&) {}},
      {"as a plain string",
       [](crdt::Map p, const std::string& t) {
         // Setting a plain string replaces the text container. A reasoning part keeps its text
         // under "reasoning" and the other parts here under "text", so the key depends on the
         // kind.
         ASSERT_TRUE(p.set(p.get("kind")->as_string() == "reasoning" ? "reasoning" : "text", t));
       }},
      {"of an unknown kind", [](crdt::Map p, const std::string&) { ASSERT_TRUE(p.set("kind", "mystery")); }},
      {"with no text",
       [](crdt::Map p, const std::string&) {
         ASSERT_TRUE(p.remove(p.get("kind")->as_string() == "reasoning" ? "reasoning" : "text"));
       }},
      {"with the other kind's text",
       [](crdt::Map p, const std::string& t) {
         // Adds the other key beside the part's own one. The reading has to pick the key that fits
         // the kind and must not join the two or count both.
         ASSERT_TRUE(p.set(p.get("kind")->as_string() == "reasoning" ? "text" : "reasoning", t));
       }},
  };
  // One document collects all combinations, 6 texts times 5 ways times 2 settings, which makes 60
  // entries; at is the index of the entry pushed last.
  auto doc = new_doc();
  std::size_t at = 0;
  for (const std::string& t : texts) {
    for (const Stored& way : ways) {
      for (const bool empty_fields : {false, true}) {
        SessionMessageEntry e = entry(empty_fields ? "" : "m" + std::to_string(at),
                                      {text_part(empty_fields ? "" : "a", t),
                                       MessagePart{MessagePart::Reasoning{"r", t}}, text_part("b", "x")},
                                      empty_fields ? MessageRole::User : MessageRole::System);
        // Sets the optional fields to empty values instead of leaving them out, to see that the
        // readings agree on the difference between an empty string or 0 and an absent field.
        if (empty_fields) {
          e.device_id.clear();
          e.status = MessageStatus::Streaming;
          e.continuation_of = "";
          e.duration_ms = 0;
        } else {
          // The cuts count bytes and must not split a character, or the field would be no UTF-8.
          // In long_text 64 bytes are two rounds of 25 and the 14 bytes before the next "é". The
          // empty text simply gives an empty string.
          e.device_id = t.substr(0, 64);
          e.continuation_of = t.substr(0, 10);
          e.duration_ms = -5;
        }
        ASSERT_TRUE(doc->push_message(e));
        auto parts = element_map(*doc, "messages", at).get("parts");
        ASSERT_TRUE(parts && parts->is_container());
        // Only the text and the reasoning part are changed. The third part keeps its written form
        // and shows that what follows an odd part is still read correctly.
        for (std::size_t k = 0; k < 2; ++k)
          way.store(*doc->doc().get_map(doc->doc().get_list(parts->as_container())->get(k)->as_container()), t);
        doc->commit();
        // t refers to the array element itself, so the pointer difference is the index of the
        // text, shorter to print than 300,000 bytes.
        expect_direct_agrees(*doc, at, true,
                             way.what + ", text " + std::to_string(&t - texts) + (empty_fields ? ", empty" : ""));
        ++at;
      }
    }
  }
}

// Text and reasoning parts among others, in every place of an entry's
// parts, and parts refused after their text was seen, written one entry
// after another by one writer: each entry written is the text of the entry
// it reads as, and a refused one leaves nothing behind for the next.
TEST(DirectEntryReading, WritesTextPartsInAnyPlaceAmongOthers) {
  LogCapture logs;
  const MessagePart reasoning{MessagePart::Reasoning{"r", "thinking \"hard\"\n"}};
  struct Case {
    std::string what;
    std::vector<MessagePart> parts;
    bool direct;
    // Changes the part at `damaged` after the entry was stored.
    std::function<void(crdt::Map part)> damage;
  };
  const auto none = [](crdt::Map) {};
  // In the three refused cases the first part is sound and the second is not, so the writer has
  // already passed a good text when it must give up. The key toProvider sorts after text, which
  // puts the bad value behind the text within the same part. The bytes ed a0 80 would stand for
  // the surrogate d800, which UTF-8 does not allow.
  const Case cases[] = {
      {"a text part alone", {text_part("a", "only")}, true, none},
      {"a text part after a tool", {mcp_tool_part("t", "Read"), text_part("a", "after")}, true, none},
      {"a tool between texts",
       {text_part("a", "1"), mcp_tool_part("t", "Read"), text_part("b", "2")},
       true,
       none},
      {"texts in a row",
       {text_part("a", "\x01\x1f"), text_part("b", ""), reasoning, text_part("c", "\\")},
       true,
       none},
      {"a reasoning part first", {reasoning, text_part("a", "x")}, true, none},
      {"a text part with a bad key after its text",
       {text_part("a", "1"), text_part("b", "2")},
       false,
       [](crdt::Map p) { ASSERT_TRUE(p.set("toProvider", std::int64_t{5})); }},
      {"a text part with no id",
       {text_part("a", "1"), text_part("b", "2")},
       false,
       [](crdt::Map p) { ASSERT_TRUE(p.remove("id")); }},
      {"a text part whose text is no UTF-8",
       {text_part("a", "1"), text_part("b", "2")},
       false,
       [](crdt::Map p) { ASSERT_TRUE(p.set("text", "\xed\xa0\x80 a lone surrogate")); }},
  };
  auto doc = new_doc();
  std::size_t at = 0;
  for (const Case& c : cases) {
    // The damaged entry, then a sound one written next by the same writer.
    ASSERT_TRUE(doc->push_message(entry("m" + std::to_string(at), c.parts)));
    auto parts = element_map(*doc, "messages", at).get("parts");
    ASSERT_TRUE(parts && parts->is_container());
    // The change hits the last part, so that the parts before it have been written by then.
    const std::size_t last = c.parts.size() - 1;
    c.damage(*doc->doc().get_map(doc->doc().get_list(parts->as_container())->get(last)->as_container()));
    ASSERT_TRUE(doc->push_message(entry("n" + std::to_string(at), {reasoning, text_part("z", "next")})));
    doc->commit();
    // The order matters: the shared writer has to meet the damaged entry first and the sound one
    // right after it, or text or lengths left over from a refusal would not show.
    expect_direct_agrees(*doc, at, c.direct, c.what);
    expect_direct_agrees(*doc, at + 1, true, c.what + ", the entry after it");
    at += 2;
  }
}

TEST(DirectEntryReading, ALongTranscriptIsReadAtOnceAndStillSalvages) {
  LogCapture logs;
  PartGenerator g(20260520);
  auto written = new_doc();
  std::vector<SessionMessageEntry> entries;
  for (int i = 0; i < 1500; ++i) {
    SessionMessageEntry e = entry("m" + std::to_string(i), {text_part("t", "text " + std::to_string(i))});
    // Every seventh entry also gets a generated part, so that other kinds are spread through the
    // transcript; entry 700 is one of them.
    if (i % 7 == 0) e.parts.push_back(g.part());
    ASSERT_TRUE(written->push_message(e));
    entries.push_back(std::move(e));
  }
  // Without createdAt the strict reading fails, which puts an entry that needs salvage in the
  // middle of the transcript.
  ASSERT_TRUE(element_map(*written, "messages", 700).remove("createdAt"));
  written->commit();
  entries[700].created_at = 0;

  // A document opened from its bytes has nothing cached: every entry is read.
  auto doc = crdt::Doc::create();
  ASSERT_TRUE(doc.import(*written->export_snapshot()));
  auto opened = SessionDoc::from_doc(doc);
  const std::vector<SessionMessageEntry> read = opened->read_entries();
  ASSERT_EQ(read.size(), entries.size());
  std::size_t weight = 0;  // of the entries the cache keeps decoded: the newest
  for (std::size_t i = 0; i < read.size(); ++i) {
    // What the JSON reading gives for each stored entry, the salvaged one too.
    const json::Value j = deep_json(doc, element_map(*opened, "messages", i).id());
    // Picks the last kKeptEntries entries. The sum stands on the left because the sizes are
    // unsigned, and size minus kKeptEntries would wrap around for a transcript shorter than that.
    if (i + SessionDoc::kKeptEntries >= read.size()) weight += approx_value_size(*j);
    auto decoded = decode_entry(*j);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(read[i], *decoded) << i;
    EXPECT_EQ(read[i].id, entries[i].id);
  }
  EXPECT_EQ(read[700].created_at, 0);
  // No exact count is expected: decode_entry in the loop above logs as well, and a generated part
  // may also hold a value that the strict reading refuses.
  EXPECT_FALSE(logs.with_message("transcript entry failed strict parse; salvaged").empty());
  // The cache is charged for the entries it keeps decoded, not for all 1500, and at the same
  // weight as the estimate for their JSON.
  EXPECT_EQ(opened->entry_cache_bytes(), weight);
}

// ---------------------------------------------------------------------------
// Continuations, sizes and values
// ---------------------------------------------------------------------------

TEST(Continuations, FoldIntoTheirTargets) {
  // B continues A and is folded into it, bringing its parts and its duration of 900. C names B,
  // which is no longer an entry of its own by then, so C stays in the result unchanged, its
  // continuation_of included.
  SessionMessageEntry a = entry("A", {text_part("a", "1")});
  SessionMessageEntry b = entry("B", {text_part("b", "2")});
  b.continuation_of = "A";
  b.duration_ms = 900;
  SessionMessageEntry c = entry("C", {text_part("c", "3")});
  c.continuation_of = "B";
  auto joined = join_continuation_entries({a, b, c});
  ASSERT_EQ(joined.size(), 2u);
  EXPECT_EQ(joined[0].id, "A");
  EXPECT_EQ(joined[0].parts, (std::vector<MessagePart>{text_part("a", "1"), text_part("b", "2")}));
  EXPECT_EQ(joined[0].duration_ms, 900);
  EXPECT_EQ(joined[1], c);

  std::vector<SharedEntry> shared = {std::make_shared<SessionMessageEntry>(a),
                                     std::make_shared<SessionMessageEntry>(b),
                                     std::make_shared<SessionMessageEntry>(c)};
  // Holds on to the first input entry, so that it can be compared after the joining. The joined
  // entry must be a new one, because others may share the old one.
  auto original = shared[0];
  auto joined_shared = join_continuation_shared(shared);
  ASSERT_EQ(joined_shared.size(), 2u);
  EXPECT_EQ(*joined_shared[0], joined[0]);
  EXPECT_EQ(*original, a);  // the shared input is not changed in place
}

TEST(Continuations, NothingToJoinKeepsTheSameValues) {
  std::vector<SharedEntry> shared = {std::make_shared<SessionMessageEntry>(entry("A")),
                                     std::make_shared<SessionMessageEntry>(entry("B"))};
  auto out = join_continuation_shared(shared);
  ASSERT_EQ(out.size(), 2u);
  // Compares pointers, not contents: without a continuation the entries are passed on as they are
  // and no copy is made.
  EXPECT_EQ(out[0].get(), shared[0].get());
  EXPECT_EQ(out[1].get(), shared[1].get());
}

TEST(ApproxValueSize, Weights) {
  // The sum is 48 for the object, 24 + 1 for the key, 24 for the list, 16 for the number and 24 +
  // 2 for "ab", which makes 139. The lines below check the single weights: 16 for null, 24 plus
  // the bytes for a string, 24 for a list and 48 for an object.
  EXPECT_EQ(approx_value_size(*parse(R"({"k":[1,"ab"]})")), 139u);
  EXPECT_EQ(approx_value_size(*parse("null")), 16u);
  EXPECT_EQ(approx_value_size(*parse("\"abc\"")), 27u);
  EXPECT_EQ(approx_value_size(*parse("[]")), 24u);
  EXPECT_EQ(approx_value_size(*parse("{}")), 48u);
}

TEST(DocValues, ConvertBetweenJsonAndTheDocument) {
  auto v = from_json(
      *parse(R"({"i":-3,"u":18446744073709551615,"f":1.5,"s":"x","l":[true,null],"o":{"a":1},"i":4})"));
  ASSERT_TRUE(v.is_map());
  const auto& m = v.as_map();
  // The key i occurs twice in the text, and the later value wins, where the strict record forms
  // above refuse a duplicate.
  EXPECT_EQ(m.at("i"), crdt::Value(std::int64_t{4}));
  // 18446744073709551615 is 2^64 - 1 and does not fit a signed 64-bit integer, so it becomes a
  // double and loses its last digits, as the text below shows.
  EXPECT_TRUE(m.at("u").is_double());
  EXPECT_EQ(m.at("f"), crdt::Value(1.5));
  // The keys come back sorted, not in the order of the input.
  EXPECT_EQ(json::to_text(*to_json(v)),
            R"({"f":1.5,"i":4,"l":[true,null],"o":{"a":1},"s":"x","u":1.8446744073709552e19})");
}

}  // namespace
}  // namespace tavik::doc
