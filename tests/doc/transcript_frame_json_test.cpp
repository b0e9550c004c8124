// The JSON form of transcript frames as the MCP side reads each item of a
// transcript stream (a parsed value, buffered whole by the untagged frame).
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "doc/transcript_delta.hpp"
#include "part_generator.hpp"
#include "proto/json_cases.hpp"

namespace tavik::doc {
namespace {

using proto::testing::Case;
using proto::testing::read;
using proto::testing::read_error;

// Tests compare this text whole, so a change of one word in the reader's message fails each check
// that uses it.
constexpr std::string_view kNoMatch = "data did not match any variant of untagged enum TranscriptFrame";
// This text is spliced into larger JSON, so it must stay one complete object. The id "m" is what
// the reset check looks for after reading.
constexpr std::string_view kEntry = R"({"id":"m","role":"user","parts":[],"createdAt":1,"deviceId":"d"})";

// Adds no bracket, comma or colon of its own: `before` must end where a value may start, and
// `after` must close whatever `before` opened. For example, `{"reset":[` and `],"count":9}` give a
// reset list holding one entry.
std::string with_entry(std::string_view before, std::string_view after) {
  return std::string(before) + std::string(kEntry) + std::string(after);
}

// Pins the order in which the two shapes are tried: reset first, then delta. A delta needs only
// `count`, so an object that holds both keys shows which shape won.
TEST(TranscriptFrameForm, ResetOrDelta) {
  // The four lists are absent and read as empty, and `window`, which is no key of a delta, is
  // skipped instead of refused.
  auto delta = read<TranscriptFrame>(R"({"count":3,"window":{"limit":5}})");
  ASSERT_TRUE(delta) << delta.error().display();
  EXPECT_EQ(*delta, (TranscriptFrame{TranscriptFrame::Delta{{}, {}, {}, {}, 3}}));

  // The entry is good, so the reset wins and `count` is passed over, although the same object
  // would also read as a delta with count 9.
  auto reset = read<TranscriptFrame>(with_entry(R"({"reset":[)", R"(],"count":9})"));
  ASSERT_TRUE(reset) << reset.error().display();
  const auto* r = std::get_if<TranscriptFrame::Reset>(&reset->value);
  ASSERT_TRUE(r);
  // Must stop the test here on a mismatch, since the next line indexes the list.
  ASSERT_EQ(r->reset.size(), 1u);
  EXPECT_EQ(r->reset[0].id, "m");

  // A reset whose entry fails falls through to a delta, which skips "reset".
  auto fallen = read<TranscriptFrame>(R"({"reset":[{"id":"m"}],"count":2})");
  // The entry has only an id, so the reset fails. The delta then reads count 2 from the same
  // object, and the failed entry leaves no trace in the result.
  ASSERT_TRUE(fallen) << fallen.error().display();
  EXPECT_EQ(*fallen, (TranscriptFrame{TranscriptFrame::Delta{{}, {}, {}, {}, 2}}));
  // Entries here are not in an internally tagged copy: a unit role given
  // as an empty object fails the reset, and with no count, the frame.
  EXPECT_EQ(read_error<TranscriptFrame>(R"({"reset":[{"id":"m","role":{"user":{}},"parts":[],"createdAt":1,)"
                                        R"("deviceId":"d"}]})"),
            kNoMatch);

  // One delta mixes both forms of each record: objects by key and arrays by position. The entry
  // text is spliced in three times, giving an upsert with no `after`, one with a null `after` and
  // one with "a". The count is the largest 64-bit unsigned value, which a reader going through a
  // signed or floating type would not keep.
  auto full = read<TranscriptFrame>(
      with_entry(R"({"upsert":[{"entry":)", R"(},[null,)") + std::string(kEntry) + R"(],["a",)" +
      std::string(kEntry) +
      R"(]],"append":[{"entry":"m","part":"p","text":"more","len":4},["m","p","",0]],"remove":["x","y"],)"
      R"("parts":[{"entry":"m","at":0,"part":{"kind":"text","id":"p","text":"t"},"len":1},)"
      R"(["m",1,["error","e","boom"],2]],"count":18446744073709551615})");
  ASSERT_TRUE(full) << full.error().display();
  const auto& d = std::get<TranscriptFrame::Delta>(full->value);
  ASSERT_EQ(d.upsert.size(), 3u);
  // An absent `after` in an object and a null in an array both come back as no value, so the two
  // cannot be told apart once read.
  EXPECT_FALSE(d.upsert[0].after);
  EXPECT_FALSE(d.upsert[1].after);
  EXPECT_EQ(d.upsert[2].after, "a");
  EXPECT_EQ(d.append, (std::vector<TextAppend>{{"m", "p", "more", 4}, {"m", "p", "", 0}}));
  EXPECT_EQ(d.remove, (std::vector<std::string>{"x", "y"}));
  ASSERT_EQ(d.parts.size(), 2u);
  // By position, `["m",1,["error","e","boom"],2]` is entry "m", at 1, the part, then len 2. The
  // part is itself an array whose first element is its kind, so "error" selects the Error
  // alternative and "e" and "boom" fill it.
  EXPECT_EQ(d.parts[1].at, 1u);
  EXPECT_EQ(d.parts[1].part, (MessagePart{MessagePart::Error{"e", "boom"}}));
  EXPECT_EQ(d.count, UINT64_MAX);
}

// Whatever fails inside, the frame reports only that no variant read it.
TEST(TranscriptFrameForm, EveryFailureIsTheUntaggedMessage) {
  // The cases aimed at a list carry a valid count, so the delta can fail only on that list.
  // Without the count, they would fail even if the list were read leniently. The frame is refused
  // as an array, even with five elements in delta order, though its records may be arrays. In the
  // last case the upsert is a one-element array, which puts the entry where `after` belongs.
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
  // Gives "ok" when the text reads as a T and the error message otherwise, so one table can hold
  // both good and bad inputs.
  return read_error<T, proto::testing::Reader::Buffered>(text);
}

TEST(TranscriptFrameForm, DeltaRecords) {
  // In an object `after` may be left out, but the array form below must have both elements, even
  // when the first is null.
  EXPECT_EQ(buffered_error<TranscriptUpsert>(with_entry(R"({"entry":)", "}")), "ok");
  EXPECT_EQ(buffered_error<TranscriptUpsert>("[]"),
            "invalid length 0, expected struct TranscriptUpsert with 2 elements");
  // The null fills `after`, and the list ends before the entry. The length reported is the number
  // of elements present, here 1.
  EXPECT_EQ(buffered_error<TranscriptUpsert>("[null]"),
            "invalid length 1, expected struct TranscriptUpsert with 2 elements");
  EXPECT_EQ(buffered_error<TranscriptUpsert>(R"({"after":"a"})"), "missing field `entry`");
  EXPECT_EQ(buffered_error<TranscriptUpsert>(with_entry(R"({"after":1,"entry":)", "}")),
            "invalid type: integer `1`, expected a string");

  // A negative integer is a wrong value, while `1.0` is a wrong type even though it has no
  // fraction. Arrays fail differently on each side: three elements name the struct and its four
  // fields, while five are counted to the end and reported as a length of 5 against 4.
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

  // Errors inside a patch surface under the inner type's name: a bare string for `part` is
  // reported against MessagePart, not PartPatch. As with the other records, an array one element
  // short is refused, so `len` has no default.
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

// Each input is read and written again, so the right-hand side shows the one form the writer uses.
// Empty `upsert`, `append` and `remove` are still written, but an empty `parts` is left out. The
// third case shows that a valid reset wins wherever its key stands, and that the delta keys beside
// it are dropped.
TEST(TranscriptFrameForm, MoreFormChoices) {
  constexpr Case kCases[] = {
      {R"({"reset":[]})", R"({"reset":[]})"},
      // A reset that is not a list of entries leaves the frame to the delta.
      {R"({"reset":5,"count":2})", R"({"upsert":[],"append":[],"remove":[],"count":2})"},
      {R"({"upsert":[],"reset":[],"count":2,"remove":["x"]})", R"({"reset":[]})"},
      {R"({"count":1,"contextUsage":{"tokens":5},"replayBaseline":{"m":{"p":3}},"window":[1,0]})",
       R"({"upsert":[],"append":[],"remove":[],"count":1})"},
      {R"({"parts":[],"count":0})", R"({"upsert":[],"append":[],"remove":[],"count":0})"},
  };
  for (auto [input, want] : kCases) EXPECT_EQ(proto::testing::rewrite<TranscriptFrame>(input), want) << input;
}

// A stream item holds the frame's keys and its own: the frame's keys are
// written into the item's object, which the item then goes on filling.
TEST(TranscriptFrameForm, KeysWrittenIntoAStreamItem) {
  // The frame writer neither opens nor closes an object, so the caller must do both. The null key
  // that follows checks that the writer is left ready for another key, with the comma placed
  // correctly.
  auto item = [](const TranscriptFrame& frame) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    write_frame_keys(frame, w);
    w.key("contextUsage");
    w.null();
    w.end_object();
    return out;
  };
  EXPECT_EQ(item(TranscriptFrame{TranscriptFrame::Reset{}}), R"({"reset":[],"contextUsage":null})");
  // Two lists stay empty and two are filled, so the text below shows both that empty lists are
  // kept and that a non-empty `parts` goes between `remove` and `count`.
  TranscriptFrame::Delta delta;
  delta.remove = {"a"};
  delta.parts.push_back({"m", 0, MessagePart{MessagePart::Text{"p", "t"}}, 1});
  delta.count = 2;
  // The frame takes a copy of `delta`, which is needed again for the comparison at the end.
  const std::string written = item(TranscriptFrame{delta});
  EXPECT_EQ(written,
            R"({"upsert":[],"append":[],"remove":["a"],"parts":[{"entry":"m","at":0,)"
            R"("part":{"kind":"text","id":"p","text":"t"},"len":1}],"count":2,"contextUsage":null})");
  // The item reads back as the frame it carries.
  auto back = read<TranscriptFrame>(written);
  // Reading succeeds only because `contextUsage` is skipped as a key the frame does not know.
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, TranscriptFrame{delta});
}

// ---------------------------------------------------------------------------
// The window a watcher asks for, and the window an item reports
// ---------------------------------------------------------------------------

TEST(TranscriptWindowForm, ReadsAsAParameter) {
  // Array elements are taken in the order limit, offset, after, and writing uses that same order
  // whatever the input had. Keys match by exact case, so `Limit` is skipped and does not count as
  // a second `limit`. An `after` with no value is not written, so a null one disappears.
  constexpr Case kCases[] = {
      {R"({"limit":20,"offset":0})", R"({"limit":20,"offset":0})"},
      {R"({"after":"m","offset":1,"limit":2})", R"({"limit":2,"offset":1,"after":"m"})"},
      {R"({"limit":2,"offset":1,"after":null,"Limit":9,"before":"x"})", R"({"limit":2,"offset":1})"},
      {R"([18446744073709551615,0,null])", R"({"limit":18446744073709551615,"offset":0})"},
      {R"([5,0,"m"])", R"({"limit":5,"offset":0,"after":"m"})"},
      // Only `limit` must be given: `offset` reads as 0 and `after` as none,
      // in either form.
      {R"({"limit":1})", R"({"limit":1,"offset":0})"},
      {R"({"after":"m","limit":3})", R"({"limit":3,"offset":0,"after":"m"})"},
      {R"([5,2])", R"({"limit":5,"offset":2})"},
      {R"([5])", R"({"limit":5,"offset":0})"},
  };
  for (auto [input, want] : kCases)
    EXPECT_EQ(proto::testing::rewrite<TranscriptWindow>(input), want) << input;

  // Trailing elements may be missing from an array but not added: `[5]` reads, while
  // `[5,0,null,1]` is refused with its full length of 4. The empty array fails because `limit` has
  // no default, and the message still names all three fields.
  constexpr Case kFailures[] = {
      {R"({"offset":0})", "missing field `limit`"},
      {R"([])", "invalid length 0, expected struct TranscriptWindow with 3 elements"},
      // A default is what absence gives; null is still no number.
      {R"({"limit":1,"offset":null})", "invalid type: null, expected usize"},
      {R"({"limit":-1,"offset":0})", "invalid value: integer `-1`, expected usize"},
      {R"({"limit":1.5,"offset":0})", "invalid type: floating point `1.5`, expected usize"},
      {R"({"limit":null,"offset":0})", "invalid type: null, expected usize"},
      {R"({"limit":1,"offset":0,"after":7})", "invalid type: integer `7`, expected a string"},
      {R"({"limit":1,"limit":2,"offset":0})", "duplicate field `limit`"},
      {R"([5,0,null,1])", "invalid length 4, expected fewer elements in array"},
      {R"("all")", "invalid type: string \"all\", expected struct TranscriptWindow"},
  };
  for (auto [input, want] : kFailures) EXPECT_EQ(read_error<TranscriptWindow>(input), want) << input;
}

TEST(TranscriptWindowForm, InfoAndPendingInput) {
  // The written form of a question. `options`, `multiSelect` and `multiline` appear here even
  // where the inputs below leave the two flags out, so it belongs in expected texts only.
  constexpr std::string_view kQuestion =
      R"({"id":"q","header":"H","question":"Q?","options":[],"multiSelect":false,"multiline":false})";
  const std::string pending = R"({"requestId":"r","questions":[)" + std::string(kQuestion) + "]}";
  // The expected texts are joined at run time, so each case owns its strings. A view of such a
  // temporary would dangle once the table was built.
  struct OwnedCase {
    std::string input;
    std::string want;
  };
  // The fifth case nests arrays at each level: total 3, start 1, then request "r" with one
  // question given by its first four fields. It must write the same text as the object form in the
  // last case, where `requestId` also comes after `questions`.
  const OwnedCase kCases[] = {
      {R"({"total":3,"start":1})", R"({"total":3,"start":1})"},
      {R"({"start":1,"total":3,"pendingInput":null})", R"({"total":3,"start":1})"},
      {R"([3,1])", R"({"total":3,"start":1})"},
      {R"([3,1,null])", R"({"total":3,"start":1})"},
      {R"([3,1,["r",[["q","H","Q?",[]]]]])", R"({"total":3,"start":1,"pendingInput":)" + pending + "}"},
      {R"({"total":3,"start":1,"pendingInput":{"questions":[{"id":"q","header":"H","question":"Q?","options":[]}],)"
       R"("requestId":"r"}})",
       R"({"total":3,"start":1,"pendingInput":)" + pending + "}"},
  };
  for (const auto& [input, want] : kCases)
    EXPECT_EQ(proto::testing::rewrite<TranscriptWindowInfo>(input), want) << input;

  // Only `pendingInput` may be missing: `[3,1]` reads, but `[3]` stops short of `start`. A pending
  // input that is present must be whole, and its error passes through unchanged.
  constexpr Case kFailures[] = {
      {R"({"start":1})", "missing field `total`"},
      {R"({"total":1})", "missing field `start`"},
      {R"({"total":-1,"start":0})", "invalid value: integer `-1`, expected usize"},
      {R"({"total":1,"total":1,"start":0})", "duplicate field `total`"},
      {R"([3])", "invalid length 1, expected struct TranscriptWindowInfo with 3 elements"},
      {R"([3,1,null,4])", "invalid length 4, expected fewer elements in array"},
      {R"({"total":3,"start":1,"pendingInput":{"requestId":"r"}})", "missing field `questions`"},
      {R"({"total":3,"start":1,"pendingInput":"r"})",
       "invalid type: string \"r\", expected struct PendingInput"},
  };
  for (auto [input, want] : kFailures) EXPECT_EQ(read_error<TranscriptWindowInfo>(input), want) << input;

  // Three elements are too few for a question, though four are enough in the table above. The
  // message gives the full field count of 8, not the least number that would read.
  constexpr Case kPendingFailures[] = {
      {R"({"questions":[]})", "missing field `requestId`"},
      {R"({"requestId":"r"})", "missing field `questions`"},
      {R"({"requestId":1,"questions":[]})", "invalid type: integer `1`, expected a string"},
      {R"(["r"])", "invalid length 1, expected struct PendingInput with 2 elements"},
      {R"(["r",[],3])", "invalid length 3, expected fewer elements in array"},
      {R"({"requestId":"r","questions":[["q","H","Q?"]]})",
       "invalid length 3, expected struct UserInputQuestion with 8 elements"},
  };
  for (auto [input, want] : kPendingFailures)
    EXPECT_EQ(read_error<proto::PendingInput>(input), want) << input;
}

// ---------------------------------------------------------------------------
// Round trips over generated frames and windows
// ---------------------------------------------------------------------------

class FrameGenerator : public testing::PartGenerator {
 public:
  using PartGenerator::PartGenerator;

  // The draws follow a fixed order, since braced lists are evaluated left to right. Adding,
  // removing or moving a draw therefore changes what later calls produce from the same seed. Each
  // loop draws its length once, before the items, and counts down.
  TranscriptFrame frame() {
    if (pick(4) == 0) {
      TranscriptFrame::Reset reset;
      for (int i = pick(3); i > 0; --i) reset.reset.push_back(entry());
      return {reset};
    }
    TranscriptFrame::Delta d;
    for (int i = pick(3); i > 0; --i) d.upsert.push_back({maybe_text(), entry()});
    for (int i = pick(3); i > 0; --i) d.append.push_back({text(), text(), text(), u64()});
    d.remove = texts();
    for (int i = pick(3); i > 0; --i) d.parts.push_back({text(), u64(), part(), u64()});
    d.count = u64();
    return {d};
  }

  // Total and start are drawn independently, so start may be larger than total: these windows
  // exercise the JSON form, not a sensible range. A pending input can also have no questions.
  TranscriptWindowInfo window() {
    TranscriptWindowInfo info{u64(), u64(), std::nullopt};
    if (coin()) {
      info.pending_input.emplace();
      info.pending_input->request_id = text();
      for (int i = pick(3); i > 0; --i) info.pending_input->questions.push_back(question());
    }
    return info;
  }
};

// What the engine writes, as a whole item with keys of its own, the MCP side
// reads back as the same frame and window.
TEST(TranscriptFrameForm, EveryWrittenItemReadsBackEqual) {
  // One generator with a fixed seed serves all rounds, so each round goes on from the draws of the
  // one before. The frame is drawn before the window, and swapping them would change the data.
  FrameGenerator g(20251218);
  for (int i = 0; i < 1000; ++i) {
    const TranscriptFrame frame = g.frame();
    const TranscriptWindowInfo window = g.window();
    std::string item;
    json::Writer w(item);
    w.begin_object();
    // The frame's keys go straight into the item, while the window below is a whole value under
    // its own key.
    write_frame_keys(frame, w);
    w.key("contextUsage");
    w.null();
    w.key("window");
    json::write(window, w);
    w.end_object();

    auto parsed = json::parse(item);
    ASSERT_TRUE(parsed) << item;
    // The frame is read from the entire item, so `contextUsage` and `window` must be skipped for
    // it to match. Failure messages carry the item text, which is enough to repeat the case alone.
    auto back = json::read_value<TranscriptFrame>(parsed->root());
    ASSERT_TRUE(back) << item << ": " << back.error().display();
    EXPECT_EQ(*back, frame) << item;
    const json::Node* window_value = parsed->root().find("window");
    // The lookup yields a pointer, so this must stop the test before the next line dereferences
    // it.
    ASSERT_TRUE(window_value);
    auto window_back = json::read_value<TranscriptWindowInfo>(*window_value);
    ASSERT_TRUE(window_back) << item << ": " << window_back.error().display();
    EXPECT_EQ(*window_back, window) << item;
    // Compares the texts as well, which would show a difference that the frame's own equality
    // passes over.
    EXPECT_EQ(json::to_text(frame), json::to_text(*back));
  }
}

}  // namespace
}  // namespace tavik::doc
