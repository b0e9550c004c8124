/*
 * Pins the JSON that the transcript-following records are written to and read from. Writer tests
 * compare the whole serialized text, so key order and left-out keys count as much as values.
 * Reader tests parse a literal with `value`, pass it to a reader, and check either the record or
 * the exact error text. Frames are covered alone first, then inside a stream item, which adds an
 * optional window and a reset flag.
 */
#include "mcp/follow_records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <variant>

#include "mcp/engine_view.hpp"
#include "support/json_text.hpp"

namespace tavik::mcp {
namespace {

using tavik::testing::text;
using tavik::testing::value;

TEST(FollowRecords, WindowWritesAfterOnlyWhenSet) {
  doc::TranscriptWindow window;
  window.limit = 40;
  EXPECT_EQ(text(serialize_window(window)), R"({"limit":40,"offset":0})");
  window.limit = 5;
  // This is 2^64 - 1, the largest unsigned 64-bit value; a detour through a signed integer or a
  // double would change its digits.
  window.offset = 18446744073709551615u;
  window.after = "m7";
  EXPECT_EQ(text(serialize_window(window)), R"({"limit":5,"offset":18446744073709551615,"after":"m7"})");
}

// The user record has no status, reasoning, tools, pending input or errors, and each of those keys
// must vanish rather than appear as null or an empty list.
TEST(FollowRecords, TurnRecordLeavesOutWhatIsAbsent) {
  TurnRecord user;
  user.id = "m1";
  user.role = doc::MessageRole::User;
  user.created_at = 1740821400000;
  user.created_at_iso = "2025-03-01T09:30:00Z";
  user.device_id = "d";
  user.text = "hi";
  EXPECT_EQ(text(turn_record_value(user)),
            R"({"id":"m1","role":"user","createdAt":1740821400000,"createdAtIso":"2025-03-01T09:30:00Z",)"
            R"("deviceId":"d","text":"hi"})");

  // Copies keep what is not overwritten: `createdAt` becomes -5 while `createdAtIso` keeps its old
  // time, so neither is derived from the other on writing.
  TurnRecord full = user;
  full.role = doc::MessageRole::Assistant;
  full.created_at = -5;
  full.status = doc::MessageStatus::Aborted;
  // An empty string that is set is still written, unlike reasoning that was never set.
  full.reasoning = "";
  full.tools = {"$ ls", "read a.txt"};
  full.pending_input = value(R"({"requestId":"r","questions":[]})");
  full.errors = {"boom"};
  EXPECT_EQ(text(turn_record_value(full)),
            R"({"id":"m1","role":"assistant","createdAt":-5,"createdAtIso":"2025-03-01T09:30:00Z","deviceId":"d",)"
            R"("status":"aborted","text":"hi","reasoning":"","tools":["$ ls","read a.txt"],)"
            R"("pendingInput":{"requestId":"r","questions":[]},"errors":["boom"]})");

  TurnRecord system = user;
  system.role = doc::MessageRole::System;
  system.status = doc::MessageStatus::Streaming;
  EXPECT_EQ(text(turn_record_value(system)),
            R"({"id":"m1","role":"system","createdAt":1740821400000,"createdAtIso":"2025-03-01T09:30:00Z",)"
            R"("deviceId":"d","status":"streaming","text":"hi"})");
}

TEST(FollowRecords, FramesAreResetFirstThenDelta) {
  // None of these fits either frame kind. `{"reset":5}` has no list and no count to fall back on,
  // and -1 is no valid count. The one message does not tell which kind came closer.
  for (std::string_view bad : {R"("reset")", "5", "{}", "null", R"({"reset":5})", R"({"count":-1})"}) {
    auto frame = read_transcript_frame(*value(bad));
    ASSERT_FALSE(frame) << bad;
    EXPECT_EQ(frame.error().display(), "data did not match any variant of untagged enum TranscriptFrame") << bad;
  }

  // This object has a count too, so it could also pass as a delta; it reads as a reset only
  // because that kind is tried first.
  auto reset = read_transcript_frame(*value(R"({"reset":[],"count":3,"contextUsage":{"x":1}})"));
  ASSERT_TRUE(reset) << reset.error().display();
  EXPECT_TRUE(std::holds_alternative<doc::TranscriptFrame::Reset>(reset->value));

  // A frame ignores the `window` key, so a string there does no harm; `read_follow_item` is what
  // rejects it.
  auto delta = read_transcript_frame(*value(R"({"count":2,"remove":["a"],"window":"skipped"})"));
  ASSERT_TRUE(delta) << delta.error().display();
  const auto* d = std::get_if<doc::TranscriptFrame::Delta>(&delta->value);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->count, 2u);
  EXPECT_EQ(d->remove, std::vector<std::string>{"a"});
}

TEST(FollowRecords, WindowInfo) {
  // `want` holds the record written back as JSON when reading succeeds, otherwise the error text.
  struct Case {
    std::string_view input;
    std::string_view want;
  };
  // The array form goes by position: total, start, pending input. The last may be missing, so
  // `[12,2]` passes, yet the length errors still speak of 3 elements. A null pending input equals
  // an absent one and is not written back.
  constexpr Case kCases[] = {
      {R"({"total":12,"start":2})", R"({"total":12,"start":2})"},
      {"[12,2]", R"({"total":12,"start":2})"},
      {R"({"total":12,"start":2,"pendingInput":null,"other":{"a":[1]}})", R"({"total":12,"start":2})"},
      {R"({"total":1,"start":0,"pendingInput":{"requestId":"r","questions":[]}})",
       R"({"total":1,"start":0,"pendingInput":{"requestId":"r","questions":[]}})"},
      {"[12]", "invalid length 1, expected struct TranscriptWindowInfo with 3 elements"},
      {"[]", "invalid length 0, expected struct TranscriptWindowInfo with 3 elements"},
      {"[12,2,null,4]", "invalid length 4, expected fewer elements in array"},
      {R"({"start":2})", "missing field `total`"},
      {R"({"total":-1,"start":2})", "invalid value: integer `-1`, expected usize"},
      {R"({"total":1.5,"start":2})", "invalid type: floating point `1.5`, expected usize"},
      {R"("w")", "invalid type: string \"w\", expected struct TranscriptWindowInfo"},
      {R"({"total":1,"start":0,"pendingInput":{"requestId":"r"}})", "missing field `questions`"},
      {R"({"total":1,"start":0,"pendingInput":[5,[]]})", "invalid type: integer `5`, expected a string"},
  };
  for (auto [input, want] : kCases) {
    auto info = read_window_info(*value(input));
    EXPECT_EQ(info ? text(json::to_value(*info)) : info.error().display(), want) << input;
  }
}

TEST(FollowRecords, StreamItems) {
  // A window without "reset": the transcript has not arrived yet.
  auto first = read_follow_item(*value(R"({"window":{"total":3,"start":1},"count":0})"));
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->reset);
  ASSERT_TRUE(first->window);
  EXPECT_EQ(first->window->total, 3u);

  // "reset" counts whatever its value; false reads as a delta frame.
  auto reset_false = read_follow_item(*value(R"({"reset":false,"count":0})"));
  ASSERT_TRUE(reset_false);
  EXPECT_TRUE(reset_false->reset);
  EXPECT_FALSE(reset_false->window);
  // The flag and the frame kind can disagree: `false` is no list, so the reset kind fails and
  // `"count":0` makes it a delta.
  EXPECT_TRUE(std::holds_alternative<doc::TranscriptFrame::Delta>(reset_false->frame.value));

  auto bad_window = read_follow_item(*value(R"({"window":"w","reset":[]})"));
  ASSERT_FALSE(bad_window);
  // `display` gives only the outer context; the reader's own complaint is kept in `cause`.
  EXPECT_EQ(bad_window.error().display(), "WatchDocMessages: bad window");
  EXPECT_EQ(bad_window.error().cause.display(), "invalid type: string \"w\", expected struct TranscriptWindowInfo");

  // The window is valid here, but with neither `reset` nor `count` no frame kind fits.
  auto bad_frame = read_follow_item(*value(R"({"window":{"total":0,"start":0}})"));
  ASSERT_FALSE(bad_frame);
  EXPECT_EQ(bad_frame.error().display(), "WatchDocMessages: bad frame");
}

TEST(FollowRecords, NamesInTranscriptEntries) {
  // Generic, because each call below returns a result of a different type.
  auto outcome = [](auto r) { return r ? std::string("ok") : r.error().display(); };
  EXPECT_EQ(outcome(enum_from_json<doc::MessageStatus>(*value(R"("complete")"))), "ok");
  EXPECT_EQ(outcome(enum_from_json<doc::MessageStatus>(*value(R"("done")"))),
            "unknown variant `done`, expected one of `streaming`, `complete`, `aborted`");
  EXPECT_EQ(outcome(enum_from_json<doc::MessageRole>(*value(R"("tool")"))),
            "unknown variant `tool`, expected one of `user`, `assistant`, `system`");
  EXPECT_EQ(outcome(enum_from_json<doc::SubagentStatus>(*value(R"("ok")"))),
            "unknown variant `ok`, expected one of `running`, `done`, `failed`");
  EXPECT_EQ(outcome(read_view<doc::MessagePart>(*value(R"({"id":"p","kind":"note"})"))),
            "unknown variant `note`, expected one of `text`, `image`, `visual`, `reasoning`, `tool`, `input`, "
            "`error`, `fork`, `switch`");
  EXPECT_EQ(text(enum_to_json(doc::MessageRole::Assistant)), R"("assistant")");
  EXPECT_EQ(text(enum_to_json(doc::MessageStatus::Streaming)), R"("streaming")");
}

}  // namespace
}  // namespace tavik::mcp
