// The JSON form of transcript frames as the MCP side reads each item of a
// transcript stream (a parsed value, buffered whole by the untagged frame).
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "doc/transcript_delta.hpp"
#include "proto/json_cases.hpp"

namespace tavik::doc {
namespace {

using proto::testing::Case;
using proto::testing::read;
using proto::testing::read_error;

constexpr std::string_view kNoMatch = "data did not match any variant of untagged enum TranscriptFrame";
constexpr std::string_view kEntry = R"({"id":"m","role":"user","parts":[],"createdAt":1,"deviceId":"d"})";

std::string with_entry(std::string_view before, std::string_view after) {
  return std::string(before) + std::string(kEntry) + std::string(after);
}

TEST(TranscriptFrameForm, ResetOrDelta) {
  auto delta = read<TranscriptFrame>(R"({"count":3,"window":{"limit":5}})");
  ASSERT_TRUE(delta) << delta.error().display();
  EXPECT_EQ(*delta, (TranscriptFrame{TranscriptFrame::Delta{{}, {}, {}, {}, 3}}));

  auto reset = read<TranscriptFrame>(with_entry(R"({"reset":[)", R"(],"count":9})"));
  ASSERT_TRUE(reset) << reset.error().display();
  const auto* r = std::get_if<TranscriptFrame::Reset>(&reset->value);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->reset.size(), 1u);
  EXPECT_EQ(r->reset[0].id, "m");

  // A reset whose entry fails falls through to a delta, which skips "reset".
  auto fallen = read<TranscriptFrame>(R"({"reset":[{"id":"m"}],"count":2})");
  ASSERT_TRUE(fallen) << fallen.error().display();
  EXPECT_EQ(*fallen, (TranscriptFrame{TranscriptFrame::Delta{{}, {}, {}, {}, 2}}));
  // Entries here are not in an internally tagged copy: a unit role given
  // as an empty object fails the reset, and with no count, the frame.
  EXPECT_EQ(read_error<TranscriptFrame>(R"({"reset":[{"id":"m","role":{"user":{}},"parts":[],"createdAt":1,)"
                                        R"("deviceId":"d"}]})"),
            kNoMatch);

  auto full = read<TranscriptFrame>(
      with_entry(R"({"upsert":[{"entry":)", R"(},[null,)") + std::string(kEntry) + R"(],["a",)" +
      std::string(kEntry) +
      R"(]],"append":[{"entry":"m","part":"p","text":"more","len":4},["m","p","",0]],"remove":["x","y"],)"
      R"("parts":[{"entry":"m","at":0,"part":{"kind":"text","id":"p","text":"t"},"len":1},)"
      R"(["m",1,["error","e","boom"],2]],"count":18446744073709551615})");
  ASSERT_TRUE(full) << full.error().display();
  const auto& d = std::get<TranscriptFrame::Delta>(full->value);
  ASSERT_EQ(d.upsert.size(), 3u);
  EXPECT_FALSE(d.upsert[0].after);
  EXPECT_FALSE(d.upsert[1].after);
  EXPECT_EQ(d.upsert[2].after, "a");
  EXPECT_EQ(d.append, (std::vector<TextAppend>{{"m", "p", "more", 4}, {"m", "p", "", 0}}));
  EXPECT_EQ(d.remove, (std::vector<std::string>{"x", "y"}));
  ASSERT_EQ(d.parts.size(), 2u);
  EXPECT_EQ(d.parts[1].at, 1u);
  EXPECT_EQ(d.parts[1].part, (MessagePart{MessagePart::Error{"e", "boom"}}));
  EXPECT_EQ(d.count, UINT64_MAX);
}

// Whatever fails inside, the frame reports only that no variant read it.
TEST(TranscriptFrameForm, EveryFailureIsTheUntaggedMessage) {
  const std::string kCases[] = {
      "{}",
      R"({"reset":null})",
      R"([{"reset":[]}])",
      R"([[],[],[],[],0])",
      R"("reset")",
      "null",
      R"({"upsert":null,"count":1})",
      R"({"append":[{"entry":"m","part":"p","text":"t","len":-1}],"count":1})",
      R"({"append":[{"entry":"m","part":"p","text":"t"}],"count":1})",
      R"({"count":-1})",
      R"({"count":1.5})",
      R"({"count":1,"count":2})",
      R"({"remove":[1],"count":1})",
      R"({"parts":[{"entry":"m","at":0,"part":{"kind":"text","id":"p"},"len":1}],"count":1})",
      R"({"upsert":[{"after":null}],"count":1})",
      with_entry(R"({"upsert":[[)", R"(]],"count":1})"),
  };
  for (const std::string& input : kCases) EXPECT_EQ(read_error<TranscriptFrame>(input), kNoMatch) << input;
}

// The records of a delta, read by themselves from a buffered copy, report
// their own failures.
template <class T>
std::string buffered_error(std::string_view text) {
  return read_error<T, proto::testing::Reader::Buffered>(text);
}

TEST(TranscriptFrameForm, DeltaRecords) {
  EXPECT_EQ(buffered_error<TranscriptUpsert>(with_entry(R"({"entry":)", "}")), "ok");
  EXPECT_EQ(buffered_error<TranscriptUpsert>("[]"),
            "invalid length 0, expected struct TranscriptUpsert with 2 elements");
  EXPECT_EQ(buffered_error<TranscriptUpsert>("[null]"),
            "invalid length 1, expected struct TranscriptUpsert with 2 elements");
  EXPECT_EQ(buffered_error<TranscriptUpsert>(R"({"after":"a"})"), "missing field `entry`");
  EXPECT_EQ(buffered_error<TranscriptUpsert>(with_entry(R"({"after":1,"entry":)", "}")),
            "invalid type: integer `1`, expected a string");

  constexpr Case kTextAppend[] = {
      {R"({"entry":"m","part":"p","text":"t","len":0})", "ok"},
      {R"({"entry":"m","part":"p","text":"t","len":-1})", "invalid value: integer `-1`, expected usize"},
      {R"({"entry":"m","part":"p","text":"t","len":1.0})",
       "invalid type: floating point `1.0`, expected usize"},
      {R"({"entry":"m","part":"p","len":1})", "missing field `text`"},
      {R"({"entry":"m","entry":"n","part":"p","text":"t","len":1})", "duplicate field `entry`"},
      {R"(["m","p","t"])", "invalid length 3, expected struct TextAppend with 4 elements"},
      {R"(["m","p","t",1,2])", "invalid length 5, expected 4 elements in sequence"},
  };
  for (auto [input, want] : kTextAppend) EXPECT_EQ(buffered_error<TextAppend>(input), want) << input;

  constexpr Case kPartPatch[] = {
      {R"({"entry":"m","at":0,"part":{"kind":"text","id":"p","text":"t"},"len":1})", "ok"},
      {R"({"entry":"m","at":0,"part":"p","len":1})",
       "invalid type: string \"p\", expected internally tagged enum MessagePart"},
      {R"({"entry":"m","at":-2,"part":{"kind":"text","id":"p","text":"t"},"len":1})",
       "invalid value: integer `-2`, expected usize"},
      {R"({"entry":"m","part":{"kind":"text","id":"p","text":"t"},"len":1})", "missing field `at`"},
      {R"(["m",0,{"kind":"text","id":"p","text":"t"}])",
       "invalid length 3, expected struct PartPatch with 4 elements"},
  };
  for (auto [input, want] : kPartPatch) EXPECT_EQ(buffered_error<PartPatch>(input), want) << input;
}

}  // namespace
}  // namespace tavik::doc
