/*
 * Checks the frames that bring a receiver's copy of a transcript up to the sender's.
 * diff_transcript compares two lists of entries, and apply_transcript_frame replays the result on
 * the receiver, which must then equal the new list. A frame is either a reset holding the whole
 * list or a delta of removals, upserts placed after an anchor, text appends and part patches, with
 * lengths and a count that expose a receiver out of step. diff_from_baseline works from ids and
 * sums alone, and SentTranscript from the list it keeps. The tables compare frames in the one-line
 * form made by describe; the random tests at the end compare whole transcripts and frames.
 */
#include "doc/transcript_delta.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "doc_support.hpp"

namespace tavik::doc {
namespace {

using testing::entry;
using testing::text_part;

// The call is the same for each tool part, so only the id and the resolved flag tell two of them
// apart; flipping the flag stands for a result arriving.
MessagePart tool_part(std::string id, bool resolved = false) {
  MessagePart::Tool t;
  t.id = std::move(id);
  t.call = proto::ToolCall{proto::ToolCall::Exec{"ls"}};
  t.resolved = resolved;
  return MessagePart{std::move(t)};
}

MessagePart reasoning_part(std::string id, std::string text) {
  return MessagePart{MessagePart::Reasoning{std::move(id), std::move(text)}};
}

MessagePart question_part(std::string request_id, bool resolved) {
  MessagePart::Input in;
  // Must come before the next line, which moves request_id away.
  in.id = "in-" + request_id;
  in.request_id = std::move(request_id);
  in.questions = {proto::UserInputQuestion{"q", "H", "Which?", {"a", "b"}, false, std::nullopt, false}};
  in.resolved = resolved;
  return MessagePart{std::move(in)};
}

// Each entry becomes an object of its own, so two calls with equal input give equal values behind
// different pointers.
std::vector<SharedEntry> shared(std::vector<SessionMessageEntry> entries) {
  std::vector<SharedEntry> out;
  for (auto& e : entries) out.push_back(std::make_shared<const SessionMessageEntry>(std::move(e)));
  return out;
}

// Entries named by their ids, each holding one text part.
std::vector<SharedEntry> named(std::string_view ids) {
  std::vector<SessionMessageEntry> out;
  for (char c : ids) out.push_back(entry(std::string(1, c), {text_part("t0", std::string(1, c))}));
  return shared(std::move(out));
}

// Copies the entries out, so that a comparison looks at their contents and not at the pointers.
std::vector<SessionMessageEntry> values(std::span<const SharedEntry> entries) {
  std::vector<SessionMessageEntry> out;
  for (const auto& e : entries) out.push_back(*e);
  return out;
}

// A frame in a line: "reset[A,B]", or the delta's non-empty lists and its
// count: "remove[D] upsert[C<A,B<C,N<-] append[A#t0+x=3] parts[A@1:c1/2] count=3".
std::string describe(const TranscriptFrame& frame) {
  std::string out;
  // Writes nothing for an empty list and otherwise leaves a space at the end, which separates it
  // from the next list or the count.
  auto list = [&](std::string_view name, const auto& items, auto one) {
    if (items.empty()) return;
    out += name;
    out += '[';
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + one(items[i]);
    out += "] ";
  };
  if (const auto* reset = std::get_if<TranscriptFrame::Reset>(&frame.value)) {
    list("reset", reset->reset, [](const SessionMessageEntry& e) { return e.id; });
    // Cuts the space left by list. An empty reset wrote nothing at all, so it is spelled out here
    // and not cut.
    return out.empty() ? "reset[]" : out.substr(0, out.size() - 1);
  }
  const auto& d = std::get<TranscriptFrame::Delta>(frame.value);
  list("remove", d.remove, [](const std::string& id) { return id; });
  list("upsert", d.upsert,
       [](const TranscriptUpsert& u) { return u.entry.id + "<" + u.after.value_or("-"); });
  list("append", d.append, [](const TextAppend& a) {
    return a.entry + "#" + a.part + "+" + a.text + "=" + std::to_string(a.len);
  });
  list("parts", d.parts, [](const PartPatch& p) {
    return p.entry + "@" + std::to_string(p.at) + ":" + p.part.id() + "/" + std::to_string(p.len);
  });
  return out + "count=" + std::to_string(d.count);
}

// The frame as the receiver gets it: written and read back as JSON.
TranscriptFrame over_the_wire(const TranscriptFrame& frame) {
  const std::string text = json::to_text(frame);
  auto back = json::read_value<TranscriptFrame>(**json::parse(text));
  EXPECT_TRUE(back) << text << ": " << (back ? "" : back.error().display());
  // After a failed read the caller gets an empty frame in place of a dereferenced error, and the
  // test has already failed above.
  return back ? std::move(*back) : TranscriptFrame{};
}

// Each step: one change to the transcript, the frame the sender computes and
// what the receiver holds after applying it.
struct Step {
  std::string name;
  std::vector<SharedEntry> previous;
  std::vector<SharedEntry> current;
  // Whether a changed part may travel alone; without it an entry that did more than grow its text
  // is sent whole.
  bool part_patches;
  std::string want;
};

// Runs each step on its own receiver, starting from previous. The frame goes through JSON first,
// so a member lost in writing shows up as a wrong transcript even when the description matches.
void check_steps(const std::vector<Step>& steps) {
  for (const Step& s : steps) {
    const TranscriptFrame frame = diff_transcript(s.previous, s.current, s.part_patches);
    EXPECT_EQ(describe(frame), s.want) << s.name;
    std::vector<SessionMessageEntry> receiver = values(s.previous);
    auto applied = apply_transcript_frame(receiver, over_the_wire(frame));
    // Leaves check_steps, so the steps after a frame that fails to apply do not run.
    ASSERT_TRUE(applied) << s.name << ": " << applied.error().display();
    EXPECT_EQ(receiver, values(s.current)) << s.name;
  }
}

TEST(DiffTranscript, Deltas) {
  const auto abc = named("ABC");
  // Copies the pointers, so only the slot replaced on the next line refers to a new object.
  auto grown = abc;
  grown[2] = shared({entry("C", {text_part("t0", "C and more")})})[0];
  auto with_tool = shared({entry("A", {text_part("t0", "a"), tool_part("c1")})});
  auto tool_done = shared({entry("A", {text_part("t0", "a"), tool_part("c1", true)})});
  // Both the text and the tool differ from with_tool. The growth then travels as a patch or inside
  // the whole entry, not as an append.
  auto two_grown = shared({entry("A", {text_part("t0", "ab"), tool_part("c1", true)})});
  auto more_parts = shared({entry("A", {text_part("t0", "a"), tool_part("c1"), tool_part("c2")})});
  auto new_first_part = shared({entry("A", {text_part("t9", "a"), tool_part("c1")})});
  auto thought = shared({entry("A", {reasoning_part("r0", "hm"), tool_part("c1")})});
  auto thought_more = shared({entry("A", {reasoning_part("r0", "hmm"), tool_part("c1")})});
  // Changes a member outside the parts, which neither an append nor a patch can carry, so the
  // entry must be sent whole.
  auto timed = abc;
  timed[2] = shared({[&] {
    SessionMessageEntry e = *abc[2];
    e.duration_ms = 1200;
    return e;
  }()})[0];
  auto retitled = abc;  // same id and position, text not a continuation
  retitled[1] = shared({entry("B", {text_part("t0", "other")})})[0];
  auto copies = named("ABC");  // equal values, other objects

  // An append gives the new total length: "C" plus " and more" makes 10. A patch gives the index,
  // the part's id and the number of parts afterwards. An entry is also sent again when the one
  // before it changes: putting N in front of A gives N<- and A<N, while B still follows A and
  // stays out. Renaming the first part sends the whole entry even where patches are allowed.
  check_steps({
      {"nothing changed", abc, abc, true, "count=3"},
      {"equal copies", abc, copies, false, "count=3"},
      {"a new last entry", abc, named("ABCD"), true, "upsert[D<C] count=4"},
      {"a new first entry", abc, named("NABC"), true, "upsert[N<-,A<N] count=4"},
      {"an entry removed", abc, named("AC"), true, "remove[B] upsert[C<A] count=2"},
      {"a streamed text", abc, grown, false, "append[C#t0+ and more=10] count=3"},
      {"a streamed reasoning", thought, thought_more, false, "append[A#r0+m=3] count=1"},
      {"a tool result, patches allowed", with_tool, tool_done, true, "parts[A@1:c1/2] count=1"},
      {"a tool result, no patches", with_tool, tool_done, false, "upsert[A<-] count=1"},
      {"two parts changed, patches allowed", with_tool, two_grown, true, "parts[A@0:t0/2,A@1:c1/2] count=1"},
      {"two parts changed, no patches", with_tool, two_grown, false, "upsert[A<-] count=1"},
      {"a part added", with_tool, more_parts, true, "parts[A@2:c2/3] count=1"},
      {"a part renamed", with_tool, new_first_part, true, "upsert[A<-] count=1"},
      {"only the duration changed", abc, timed, true, "upsert[C<B] count=3"},
      {"a text that does not extend", abc, retitled, true, "parts[B@0:t0/1] count=3"},
      {"a text that does not extend, no patches", abc, retitled, false, "upsert[B<A] count=3"},
      {"a swap", abc, named("ACB"), true, "upsert[C<A,B<C] count=3"},
      {"a rotation", abc, named("BCA"), true, "upsert[B<-,A<C] count=3"},
      {"from nothing", {}, abc, true, "upsert[A<-,B<A,C<B] count=3"},
      {"to nothing", abc, {}, true, "remove[A,B,C] count=0"},
  });
}

// Upserts carry whole entries, and once they reach half of a longer list a reset is sent instead:
// five of ten resets, four of ten does not. The share alone is not enough, since four of four is
// still a delta.
TEST(DiffTranscript, ResetWhenHalfTravelsWhole) {
  const auto ten = named("ABCDEFGHIJ");
  check_steps({
      {"five of ten", ten, named("ABCDEVWXYZ"), true, "reset[A,B,C,D,E,V,W,X,Y,Z]"},
      {"four of ten", ten, named("ABCDEFWXYZ"), true, "remove[G,H,I,J] upsert[W<F,X<W,Y<X,Z<Y] count=10"},
      {"four of four", named("ABCD"), named("WXYZ"), true, "remove[A,B,C,D] upsert[W<-,X<W,Y<X,Z<Y] count=4"},
      {"appends do not count", named("ABCDE"),
       [] {
         // Every text grows by "!", so all five entries change and yet none is sent whole.
         std::vector<SessionMessageEntry> e;
         for (char c : std::string("ABCDE"))
           e.push_back(entry(std::string(1, c), {text_part("t0", std::string(1, c) + "!")}));
         return shared(std::move(e));
       }(),
       true, "append[A#t0+!=2,B#t0+!=2,C#t0+!=2,D#t0+!=2,E#t0+!=2] count=5"},
  });
}

// Deltas address entries by id: with an id twice in a list, the receiver
// would change whichever it finds first.
TEST(DiffTranscript, RepeatedIdsGetAReset) {
  auto twice = named("ABA");
  auto twice_grown = twice;
  // Only the second A grows. An append would name A and could not say which of the two is meant.
  twice_grown[2] = shared({entry("A", {text_part("t0", "A!")})})[0];
  // A repeated id in either list is enough: in the last step only the previous list has one.
  check_steps({
      {"an id repeated in the new list", named("AB"), twice, true, "reset[A,B,A]"},
      {"the second copy grows", twice, twice_grown, true, "reset[A,B,A]"},
      {"a repeated id goes away", twice, named("AB"), true, "reset[A,B]"},
  });
}

TEST(DiffTranscript, SendsOnlyTheNewTextOfAStreamingAnswer) {
  std::vector<SessionMessageEntry> history;
  for (int i = 0; i < 2000; ++i) history.push_back(entry("m" + std::to_string(i), {text_part("t0", "text")}));
  auto before = shared(std::move(history));
  auto after = before;
  // Replaces one pointer out of 2000; the other entries are the same objects in both lists.
  after.back() = shared({entry("m1999", {text_part("t0", "text, streamed")})})[0];
  const TranscriptFrame frame = diff_transcript(before, after, true);
  // len is the length of the whole text, "text, streamed", so 14 and not the 10 characters added.
  // The empty lists are still written, but parts is left out when there is none.
  EXPECT_EQ(
      json::to_text(frame),
      R"({"upsert":[],"append":[{"entry":"m1999","part":"t0","text":", streamed","len":14}],"remove":[],"count":2000})");
}

TEST(DiffFromBaseline, Frames) {
  const auto abcd = named("ABCD");
  // Lists the entries in the order of ids, with sums taken from the entries given, so a baseline
  // can have another order, gaps or ids the sender does not know.
  auto held = [&](std::string_view ids, std::vector<SharedEntry> from) {
    std::vector<BaselineEntry> out;
    for (char c : ids)
      for (const auto& e : from)
        if (e->id == std::string(1, c)) out.push_back({e->id, entry_sum_of(*e)});
    return out;
  };
  auto stale = held("ABCD", abcd);
  // One flipped bit is enough to make the sum of D differ, as if the watcher held an older D.
  stale[3].sum ^= 1;
  struct Case {
    std::string name;
    std::vector<BaselineEntry> baseline;
    std::string want;
  };
  // X is unknown to the sender and removed, and C is sent again because it now follows B. Shared
  // ids in another order, or an id held twice, give a reset, whereas diff_transcript turns a swap
  // into upserts.
  const std::vector<Case> cases = {
      {"holds everything", held("ABCD", abcd), "count=4"},
      {"holds nothing", {}, "upsert[A<-,B<A,C<B,D<C] count=4"},
      {"an old entry", held("ABXCD", named("ABXCD")), "remove[X] upsert[C<B] count=4"},
      {"misses the newest", held("ABC", abcd), "upsert[D<C] count=4"},
      {"a changed entry", stale, "upsert[D<C] count=4"},
      {"another order", held("BACD", abcd), "reset[A,B,C,D]"},
      {"an id twice", {{"A", 0}, {"A", 0}}, "reset[A,B,C,D]"},
  };
  for (const Case& c : cases) {
    const TranscriptFrame frame = diff_from_baseline(c.baseline, abcd);
    EXPECT_EQ(describe(frame), c.want) << c.name;
  }
}

// Fixes the sum to a known number, so a change in the hash or in the JSON form is noticed even if
// both ends would still agree with each other.
TEST(EntrySum, HashesTheJsonForm) {
  MessagePart::Tool tool;
  tool.id = "c1";
  tool.call = *json::read_text<proto::ToolCall>(
      R"({"kind":"mcp","server":"s","tool":"x","input":{"b":[1.5,-2,true,null],"a":"z"}})");
  tool.resolved = true;
  tool.output_bytes = 3;
  SessionMessageEntry e = entry("m1", {text_part("t0", "h\u00e9llo"), MessagePart{tool}});
  e.status = MessageStatus::Complete;
  e.duration_ms = -5;
  // Computed apart from this code, over the entry's JSON form.
  EXPECT_EQ(entry_sum_of(e), 17620907339315151298ULL);

  // The keys of input are swapped here. The order of keys in an object must not matter, or two
  // holders of the same entry would get different sums.
  SessionMessageEntry reordered = e;
  reordered.parts[1].get<MessagePart::Tool>().call = *json::read_text<proto::ToolCall>(
      R"({"kind":"mcp","server":"s","tool":"x","input":{"a":"z","b":[1.5,-2,true,null]}})");
  EXPECT_EQ(entry_sum_of(reordered), entry_sum_of(e));

  // Three small changes that must each alter the sum: the last letter of a text, the order within
  // an array, and a status that is no longer set.
  SessionMessageEntry one_char = e;
  std::get<MessagePart::Text>(one_char.parts[0].value).text = "h\u00e9llp";
  SessionMessageEntry array_order = e;
  array_order.parts[1].get<MessagePart::Tool>().call = *json::read_text<proto::ToolCall>(
      R"({"kind":"mcp","server":"s","tool":"x","input":{"a":"z","b":[-2,1.5,true,null]}})");
  SessionMessageEntry no_status = e;
  no_status.status.reset();
  for (const auto* other : {&one_char, &array_order, &no_status})
    EXPECT_NE(entry_sum_of(*other), entry_sum_of(e));
}

TEST(SelectWindow, Bounds) {
  const auto ten = named("ABCDEFGHIJ");
  struct Case {
    // The first number is how many entries to take, the second how many of the newest to skip, and
    // the id limits the choice to entries after it.
    TranscriptWindow window;
    std::string want;  // the window's ids
    // The index of the window's first entry in the whole list, not in the part after the id.
    std::uint64_t start;
  };
  const Case cases[] = {
      {{3, 0, std::nullopt}, "HIJ", 7},
      {{3, 2, std::nullopt}, "FGH", 5},
      {{20, 0, std::nullopt}, "ABCDEFGHIJ", 0},
      {{3, 20, std::nullopt}, "", 0},
      {{20, 0, "G"}, "HIJ", 7},
      {{2, 0, "C"}, "IJ", 8},
      {{5, 5, "C"}, "DE", 3},
      {{5, 9, "C"}, "", 3},
      {{5, 0, "J"}, "", 10},
      {{5, 0, "nope"}, "", 10},
  };
  for (const Case& c : cases) {
    const SelectedWindow w = select_window(c.window, ten);
    std::string ids;
    for (const auto& e : w.entries) ids += e->id;
    EXPECT_EQ(ids, c.want) << json::to_text(c.window);
    EXPECT_EQ(w.info.start, c.start) << json::to_text(c.window);
    // The total counts the whole list, even when an id limits the window.
    EXPECT_EQ(w.info.total, 10u);
  }
}

TEST(SelectWindow, ReportsTheNewestOpenQuestionAnywhere) {
  // older comes after old in the same entry, so it is the newest open question. The one in B is
  // later still but already resolved.
  auto entries = shared({entry("A", {question_part("old", false), question_part("older", false)}),
                         entry("B", {question_part("answered", true)}), entry("C", {text_part("t0", "c")})});
  // The window holds only C, so the question has to be found outside it.
  const SelectedWindow w = select_window({1, 0, std::nullopt}, entries);
  ASSERT_EQ(w.entries.size(), 1u);
  EXPECT_EQ(json::to_text(w.info),
            R"({"total":3,"start":2,"pendingInput":{"requestId":"older","questions":[{"id":"q","header":"H",)"
            R"("question":"Which?","options":["a","b"],"multiSelect":false,"multiline":false}]}})");
  // With no open question the pendingInput key is left out, not written as null.
  EXPECT_EQ(json::to_text(select_window({1, 0, std::nullopt}, named("AB")).info), R"({"total":2,"start":1})");
}

TEST(ApplyTranscriptFrame, Desyncs) {
  // Makes a new copy for each use, because a frame that fails half-way has already changed the
  // transcript it was given.
  auto held = [] {
    return values(
        shared({entry("A", {text_part("t0", "a"), tool_part("c1")}), entry("B", {text_part("t0", "b")})}));
  };
  auto delta = [](auto fill) {
    TranscriptFrame::Delta d;
    // Matches the two entries held, so a case fails at the step it is about and not at the count.
    d.count = 2;
    fill(d);
    return TranscriptFrame{std::move(d)};
  };
  struct Case {
    std::string name;
    TranscriptFrame frame;
    std::string want;
  };
  // Each case breaks one rule. "a" plus "xy" makes 3 characters where 4 were announced. A patch
  // must meet a part with its own id at its index, or go directly after the last: index 2 adds a
  // third part to A and then fails because 2 were announced, while index 3 would leave a gap.
  const std::vector<Case> cases = {
      {"upsert after a missing entry", delta([](auto& d) {
         d.upsert.push_back({"Z", entry("C")});
       }),
       "transcript delta desync: missing anchor Z"},
      {"append to a missing entry", delta([](auto& d) {
         d.append.push_back({"Z", "t0", "x", 2});
       }),
       "transcript delta desync: missing append entry Z"},
      {"append to a tool part", delta([](auto& d) {
         d.append.push_back({"A", "c1", "x", 1});
       }),
       "transcript delta desync: missing append part c1"},
      {"append of the wrong length", delta([](auto& d) {
         d.append.push_back({"A", "t0", "xy", 4});
       }),
       "transcript delta desync: append length mismatch on A#t0: have 3, expected 4"},
      {"patch a missing entry", delta([](auto& d) {
         d.parts.push_back({"Z", 0, tool_part("c1"), 1});
       }),
       "transcript delta desync: missing patch entry Z"},
      {"patch another part", delta([](auto& d) {
         d.parts.push_back({"A", 0, tool_part("c1"), 2});
       }),
       "transcript delta desync: patch out of place on A#0"},
      {"patch past the end", delta([](auto& d) {
         d.parts.push_back({"A", 3, tool_part("c3"), 4});
       }),
       "transcript delta desync: patch out of place on A#3"},
      {"patch too many parts", delta([](auto& d) {
         d.parts.push_back({"A", 2, tool_part("c2"), 2});
       }),
       "transcript delta desync: patch length mismatch on A: have 3, expected 2"},
      {"count", delta([](auto& d) { d.count = 3; }),
       "transcript delta desync: count mismatch: have 2, expected 3"},
  };
  for (const Case& c : cases) {
    auto transcript = held();
    auto applied = apply_transcript_frame(transcript, c.frame);
    ASSERT_FALSE(applied) << c.name;
    EXPECT_EQ(applied.error().display(), c.want) << c.name;
  }

  // What came before the failing step stays applied.
  auto transcript = held();
  // The removal and the append both fit; only the count of 7 is wrong, as one entry remains.
  auto frame = delta([](auto& d) {
    d.remove = {"B"};
    d.append.push_back({"A", "t0", "!", 2});
    d.count = 7;
  });
  // After a failure the receiver is neither the old transcript nor the new one, so it needs a
  // reset before further deltas.
  ASSERT_FALSE(apply_transcript_frame(transcript, frame));
  ASSERT_EQ(transcript.size(), 1u);
  EXPECT_EQ(std::get<MessagePart::Text>(transcript[0].parts[0].value).text, "a!");

  // A reset replaces whatever was held.
  transcript = held();
  ASSERT_TRUE(apply_transcript_frame(transcript, reset_frame(named("Q"))));
  EXPECT_EQ(transcript, values(named("Q")));
}

// Each input is read and written again; when reading fails, the error text takes the place of the
// output.
TEST(TranscriptFrameJson, ReadsAndWrites) {
  struct Case {
    std::string_view input;
    std::string_view want;
  };
  // A reset wins over other keys beside it, which are dropped. A delta needs its count, while
  // missing lists read as empty and a missing after is written as null. A list given as null or a
  // negative length makes the whole frame unreadable, and the error does not say which member was
  // at fault.
  constexpr Case cases[] = {
      {R"({"count":0})", R"({"upsert":[],"append":[],"remove":[],"count":0})"},
      {R"({"reset":[],"count":4,"window":{"total":1}})", R"({"reset":[]})"},
      {R"({"remove":["a"],"parts":[{"entry":"A","at":1,"part":{"kind":"text","id":"t","text":""},"len":2}],"count":1})",
       R"({"upsert":[],"append":[],"remove":["a"],"parts":[{"entry":"A","at":1,"part":{"kind":"text","id":"t","text":""},"len":2}],"count":1})"},
      {R"({"upsert":[{"entry":{"id":"m","role":"user","parts":[],"createdAt":1,"deviceId":"d"}}],"count":1})",
       R"({"upsert":[{"after":null,"entry":{"id":"m","role":"user","parts":[],"createdAt":1,"deviceId":"d"}}],"append":[],"remove":[],"count":1})"},
      {R"({})", "data did not match any variant of untagged enum TranscriptFrame"},
      {R"([[]])", "data did not match any variant of untagged enum TranscriptFrame"},
      {R"({"upsert":null,"count":1})", "data did not match any variant of untagged enum TranscriptFrame"},
      {R"({"append":[{"entry":"A","part":"t","text":"x","len":-1}],"count":1})",
       "data did not match any variant of untagged enum TranscriptFrame"},
  };
  for (auto [input, want] : cases) {
    auto read = json::read_value<TranscriptFrame>(**json::parse(input));
    EXPECT_EQ(read ? json::to_text(*read) : read.error().display(), want) << input;
  }
}

// A sender and a receiver over many random edits: after every frame the
// receiver holds exactly the sender's transcript, and a watcher that opens
// with a baseline of a stale copy catches up too.
TEST(TranscriptDelta, ReceiverConvergesOverRandomEdits) {
  // A fixed seed makes a failing step come back on the next run.
  std::mt19937 rng(2024);
  // n must not be 0, as it is used for a modulo; the callers test for an empty list first.
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  std::vector<SharedEntry> sender;
  std::vector<SessionMessageEntry> receiver;
  std::vector<SessionMessageEntry> stale;
  int next_id = 0;
  // The text part always comes first, and the text edit below relies on finding it at index 0. The
  // tool part is added to about half of the entries.
  auto fresh = [&] {
    std::vector<MessagePart> parts = {text_part("t0", "x")};
    if (pick(2)) parts.push_back(tool_part("c" + std::to_string(next_id)));
    return std::make_shared<const SessionMessageEntry>(
        entry("m" + std::to_string(next_id++), std::move(parts)));
  };
  for (int step = 0; step < 400; ++step) {
    std::vector<SharedEntry> next = sender;
    const std::size_t edits = 1 + pick(3);
    for (std::size_t k = 0; k < edits; ++k) {
      // An empty list can only take an insertion. Otherwise 0 inserts, 1 removes, 2 moves, 3 and 4
      // grow the text, 5 flips a tool and 6 adds a part.
      const std::size_t op = next.empty() ? 0 : pick(7);
      const std::size_t at = next.empty() ? 0 : pick(next.size());
      if (op == 0) {
        next.insert(next.begin() + static_cast<std::ptrdiff_t>(next.empty() ? 0 : pick(next.size() + 1)),
                    fresh());
      } else if (op == 1) {
        next.erase(next.begin() + static_cast<std::ptrdiff_t>(at));
      } else if (op == 2) {
        // Holds the entry while its slot is erased; a reference into the vector would no longer be
        // valid.
        SharedEntry moved = next[at];
        next.erase(next.begin() + static_cast<std::ptrdiff_t>(at));
        next.insert(next.begin() + static_cast<std::ptrdiff_t>(pick(next.size() + 1)), moved);
      } else {
        // Shared entries are const and may also sit in the sender's list, so the edit works on a
        // copy that then replaces the pointer.
        SessionMessageEntry e = *next[at];
        if (op <= 4) {
          std::get<MessagePart::Text>(e.parts[0].value).text += "y";
        } else if (auto* tool = op == 5 && e.parts.size() > 1
                                    ? e.parts[1].get_if<MessagePart::Tool>()
                                    : nullptr) {
          tool->resolved = !tool->resolved;
        } else {
          // Also reached by op 5 when the entry has no tool at index 1. The part count in the id
          // keeps it unique within the entry.
          e.parts.push_back(reasoning_part("r" + std::to_string(e.parts.size()), "z"));
        }
        next[at] = std::make_shared<const SessionMessageEntry>(std::move(e));
      }
    }
    // Part patches are allowed on every second step, so one receiver goes through both kinds of
    // frame.
    auto frame = diff_transcript(sender, next, step % 2 == 0);
    auto applied = apply_transcript_frame(receiver, over_the_wire(frame));
    ASSERT_TRUE(applied) << "step " << step << ": " << applied.error().display() << " " << describe(frame);
    ASSERT_EQ(receiver, values(next)) << "step " << step << ": " << describe(frame);
    sender = std::move(next);

    // stale starts empty, so the first catch-up, at step 0, begins with an empty baseline. After
    // that it lags 25 steps behind each time, and the frame is made from its ids and sums alone.
    if (step % 25 == 0) {
      std::vector<BaselineEntry> baseline;
      for (const auto& e : stale) baseline.push_back({e.id, entry_sum_of(e)});
      auto catch_up = diff_from_baseline(baseline, sender);
      ASSERT_TRUE(apply_transcript_frame(stale, over_the_wire(catch_up))) << describe(catch_up);
      ASSERT_EQ(stale, values(sender)) << "step " << step;
    }
  }
}

// The sender that keeps state gives exactly the frames of the pure diff, over
// random edits in place (text grown, parts patched, ids changed or repeated,
// several edits of one entry) and reshaping edits (inserts, removals, moves).
TEST(TranscriptDelta, SentTranscriptMatchesThePureDiff) {
  for (unsigned seed : {7u, 31u, 2025u}) {
    std::mt19937 rng(seed);
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    int next_id = 0;
    auto fresh = [&] {
      // Every entry starts with a text at index 0 and a tool at index 1, and the edits only add
      // parts after them, so both indexes below stay valid.
      return std::make_shared<const SessionMessageEntry>(
          entry("m" + std::to_string(next_id++), {text_part("t0", "x"), tool_part("c")}));
    };
    std::vector<SharedEntry> list;
    for (int i = 0; i < 6; ++i) list.push_back(fresh());
    // Starts from the same list as the test; from here on sent keeps up by itself through the
    // calls it gets.
    SentTranscript sent(list);
    for (int step = 0; step < 300; ++step) {
      std::vector<SharedEntry> next = list;
      const bool part_patches = step % 3 != 0;
      TranscriptFrame got;
      // About a quarter of the steps reshape the list and go through diff_to. The others keep
      // length and positions and report only the touched entries to diff_changed.
      if (next.empty() || pick(4) == 0) {
        const std::size_t op = next.empty() ? 0 : pick(3);
        const std::size_t at = next.empty() ? 0 : pick(next.size());
        if (op == 0) {
          next.insert(next.begin() + static_cast<std::ptrdiff_t>(pick(next.size() + 1)), fresh());
        } else if (op == 1) {
          next.erase(next.begin() + static_cast<std::ptrdiff_t>(at));
        } else {
          SharedEntry moved = next[at];
          next.erase(next.begin() + static_cast<std::ptrdiff_t>(at));
          next.insert(next.begin() + static_cast<std::ptrdiff_t>(pick(next.size() + 1)), moved);
        }
        got = sent.diff_to(next, part_patches);
      } else {
        std::vector<ChangedEntry> changed;
        const std::size_t edits = 1 + pick(next.size() > 6 ? 4 : 2);
        for (std::size_t k = 0; k < edits; ++k) {
          // The same index may be drawn twice in one step. The second edit then builds on the
          // first, and changed names the index twice with the later entry last.
          const std::size_t at = pick(next.size());
          SessionMessageEntry e = *next[at];
          switch (pick(8)) {
            case 0:
            case 1:
            case 2:
              std::get<MessagePart::Text>(e.parts[0].value).text += "y";
              break;
            case 3:
              if (auto* tool = e.parts[1].get_if<MessagePart::Tool>()) tool->resolved = !tool->resolved;
              break;
            case 4:
              e.parts.push_back(reasoning_part("r" + std::to_string(e.parts.size()), "z"));
              break;
            case 5:
              e.status = MessageStatus::Complete;
              break;
            case 6:  // another entry's id: the list now repeats it
              // May draw the entry's own id, which leaves it equal to what it was.
              e.id = next[pick(next.size())]->id;
              break;
            default:  // an unchanged copy, or a new id
              if (pick(2)) e.id = "m" + std::to_string(next_id++);
              break;
          }
          next[at] = std::make_shared<const SessionMessageEntry>(std::move(e));
          changed.push_back({at, next[at]});
        }
        // Gets no full list: it has to find the frame, repeated ids included, from the changes and
        // its own state.
        got = sent.diff_changed(changed, part_patches);
      }
      // list still holds the state before this step, while sent has already moved on, so the pure
      // diff must be taken before list is replaced.
      const TranscriptFrame want = diff_transcript(list, next, part_patches);
      ASSERT_EQ(got, want) << "seed " << seed << " step " << step << ": " << describe(got) << " vs "
                           << describe(want);
      // Equal frames are not enough: the kept list must have moved on too, as the next frame is
      // computed from it.
      ASSERT_EQ(sent.entries(), next) << "seed " << seed << " step " << step;
      list = std::move(next);
      // Repeated ids are rare in practice; once tested, start over clean.
      if (step % 50 == 49) {
        list.clear();
        for (int i = 0; i < 6; ++i) list.push_back(fresh());
        // The kept state must start over together with list, or the next frame would be computed
        // from entries that are gone.
        sent = SentTranscript(list);
      }
    }
  }
}

}  // namespace
}  // namespace tavik::doc
