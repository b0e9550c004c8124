// The frames of a transcript stream, computed between published transcripts
// and applied by a receiver from their JSON text, as a watcher would.
#include "engine/methods/doc_stream.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "doc/part_generator.hpp"
#include "doc/transcript_delta.hpp"
#include "json/json.hpp"
#include "rpc/service.hpp"
#include "support/transcript_parts.hpp"

namespace tavik::engine {
namespace {

using doc::MessagePart;
using doc::SessionMessageEntry;
using doc::SharedEntry;
using doc::TranscriptBaseline;
using doc::TranscriptFrame;

SessionMessageEntry entry(std::string id, std::vector<MessagePart> parts = {}) {
  SessionMessageEntry e;
  e.id = std::move(id);
  e.parts = std::move(parts);
  e.created_at = 1;
  e.device_id = "d";
  return e;
}

using tavik::testing::text_part;
MessagePart reasoning(std::string id, std::string t) {
  return {MessagePart::Reasoning{std::move(id), std::move(t)}};
}
MessagePart error_part(std::string id) { return {MessagePart::Error{std::move(id), "boom"}}; }
MessagePart question(std::string id, std::string request, bool resolved) {
  MessagePart::Input input;
  input.id = std::move(id);
  input.request_id = std::move(request);
  input.questions.push_back({"q", "Header", "Which?", {"a", "b"}});
  input.resolved = resolved;
  return {input};
}

SharedEntries shared(std::vector<SessionMessageEntry> entries) {
  std::vector<SharedEntry> list;
  for (auto& e : entries) list.push_back(std::make_shared<const SessionMessageEntry>(std::move(e)));
  return doc::TranscriptEntries::of(std::move(list));
}

// The JSON object of a frame, and the frame a receiver reads from it.
json::Value object_of(const DocFrame& frame) {
  auto v = json::parse(frame_text(frame));
  EXPECT_TRUE(v);
  return std::move(*v);
}

// A receiver's copy of the transcript, kept from frames' JSON text only.
struct Receiver {
  std::vector<SessionMessageEntry> copy;
  void apply(const DocFrame& frame) {
    const std::string written = frame_text(frame);
    auto read = json::read_text<TranscriptFrame>(written);
    ASSERT_TRUE(read) << read.error().display() << "\n" << written;
    auto applied = doc::apply_transcript_frame(copy, std::move(*read));
    ASSERT_TRUE(applied) << applied.error().display() << "\n" << written;
  }
};

std::vector<SessionMessageEntry> values(const std::vector<SharedEntry>& list) {
  std::vector<SessionMessageEntry> out;
  for (const auto& e : list) out.push_back(*e);
  return out;
}
std::vector<SessionMessageEntry> values(const doc::TranscriptEntries& list) { return values(list.load_all()); }

// --- options ------------------------------------------------------------------

TEST(DocMessagesOptions, Flags) {
  struct Case {
    std::string_view params;
    bool tail;
    bool patches;
  };
  constexpr Case kCases[] = {
      {R"({"chatId":"c"})", false, false},
      {R"({"openingTail":true,"partPatches":true})", true, true},
      {R"({"openingTail":"true","partPatches":1})", false, false},
      {R"({"openingTail":null,"partPatches":false})", false, false},
      {R"(["c"])", false, false},
      {"null", false, false},
  };
  for (auto [params, tail, patches] : kCases) {
    auto v = json::parse(params);
    ASSERT_TRUE(v);
    auto read = read_doc_messages_options(v->root());
    ASSERT_TRUE(read) << params;
    EXPECT_EQ(read->opening_tail, tail) << params;
    EXPECT_EQ(read->part_patches, patches) << params;
    EXPECT_FALSE(read->window) << params;
    EXPECT_FALSE(read->known) << params;
  }
}

TEST(DocMessagesOptions, WindowAndKnown) {
  auto v = json::parse(R"({"window":[5,2,"m1"],"known":[["a",1],["b",18446744073709551615]],"known2":0})");
  ASSERT_TRUE(v);
  auto read = read_doc_messages_options(v->root());
  ASSERT_TRUE(read) << read.error();
  ASSERT_TRUE(read->window);
  EXPECT_EQ(*read->window, (doc::TranscriptWindow{5, 2, "m1"}));
  ASSERT_TRUE(read->known);
  ASSERT_EQ(read->known->size(), 2u);
  EXPECT_EQ((*read->known)[0].id, "a");
  EXPECT_EQ((*read->known)[0].sum, 1u);
  EXPECT_EQ((*read->known)[1].sum, UINT64_MAX);

  // A window needs only its size: no offset is 0, no `after` none.
  for (std::string_view params : {R"({"window":{"limit":5}})", R"({"window":[5]})"}) {
    auto sized = json::parse(params);
    ASSERT_TRUE(sized);
    auto window = read_doc_messages_options(sized->root());
    ASSERT_TRUE(window) << params << ": " << window.error();
    EXPECT_EQ(window->window, (doc::TranscriptWindow{5, 0, std::nullopt})) << params;
  }

  auto nulls = json::parse(R"({"window":null,"known":null})");
  auto absent = read_doc_messages_options(nulls->root());
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->window);
  EXPECT_FALSE(absent->known);
}

TEST(DocMessagesOptions, Failures) {
  struct Case {
    std::string_view params;
    std::string_view want;
  };
  constexpr Case kCases[] = {
      {R"({"window":{"offset":5}})", "missing field `limit`"},
      {R"({"window":[]})", "invalid length 0, expected struct TranscriptWindow with 3 elements"},
      {R"({"window":"all"})", "invalid type: string \"all\", expected struct TranscriptWindow"},
      {R"({"window":{"limit":-1,"offset":0}})", "invalid value: integer `-1`, expected usize"},
      {R"({"known":{}})", "invalid type: map, expected a sequence"},
      {R"({"known":[["a"]]})", "invalid length 1, expected a tuple of size 2"},
      {R"({"known":[["a",1,2]]})", "invalid length 3, expected fewer elements in array"},
      {R"({"known":["a"]})", "invalid type: string \"a\", expected a tuple of size 2"},
      {R"({"known":[[1,1]]})", "invalid type: integer `1`, expected a string"},
      {R"({"known":[["a",-1]]})", "invalid value: integer `-1`, expected u64"},
      // The window is read first.
      {R"({"known":5,"window":5})", "invalid type: integer `5`, expected struct TranscriptWindow"},
  };
  for (auto [params, want] : kCases) {
    auto v = json::parse(params);
    ASSERT_TRUE(v);
    auto read = read_doc_messages_options(v->root());
    ASSERT_FALSE(read) << params;
    EXPECT_EQ(read.error(), want) << params;
  }
}

// --- lengths, sums and the written form -------------------------------------------

TEST(DocStream, PartLengthsCountBytes) {
  auto list = shared({entry("m1", {text_part("t", "ab\xc3\xa9"), reasoning("r", "xyz"), error_part("e")}), entry("m2")});
  const TranscriptBaseline want{{"m1", {{"e", 0}, {"r", 3}, {"t", 4}}}, {"m2", {}}};
  EXPECT_EQ(part_lengths_of(*list), want);
  EXPECT_EQ(part_lengths_of(values(*list)), want);
}

TEST(DocStream, MergedBaselinesKeepTheLargerLength) {
  const TranscriptBaseline a{{"m1", {{"p", 3}, {"q", 9}}}, {"m2", {{"p", 1}}}};
  const TranscriptBaseline b{{"m1", {{"p", 5}, {"q", 2}, {"r", 0}}}, {"m3", {}}};
  const TranscriptBaseline want{{"m1", {{"p", 5}, {"q", 9}, {"r", 0}}}, {"m2", {{"p", 1}}}, {"m3", {}}};
  EXPECT_EQ(merge_baselines(a, b), want);
  EXPECT_EQ(merge_baselines(b, a), want);
}

TEST(DocStream, OrderSumIsFnv1aOfIdsWithZeroBytes) {
  EXPECT_EQ(order_sum(std::span<const SharedEntry>{}), 0xcbf29ce484222325ULL);
  // FNV-1a of the bytes "a\0".
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char b : {static_cast<unsigned char>('a'), static_cast<unsigned char>(0)}) {
    h ^= b;
    h *= 0x100000001b3ULL;
  }
  EXPECT_EQ(order_sum(*shared({entry("a")})), h);
  // The zero byte keeps "ab","c" apart from "a","bc"; order counts.
  EXPECT_NE(order_sum(*shared({entry("ab"), entry("c")})), order_sum(*shared({entry("a"), entry("bc")})));
  EXPECT_NE(order_sum(*shared({entry("a"), entry("b")})), order_sum(*shared({entry("b"), entry("a")})));
}

TEST(DocStream, WrittenMembersInOrder) {
  DocFrame frame;
  frame.frame = TranscriptFrame{TranscriptFrame::Delta{{}, {}, {"x"}, {}, 2}};
  frame.context_usage = doc::ContextUsage{5, std::nullopt};
  frame.replay_baseline = TranscriptBaseline{{"m", {{"p", 3}}}};
  frame.since_order_sum = 7;
  frame.history_pending = true;
  frame.window = doc::TranscriptWindowInfo{10, 4, std::nullopt};
  EXPECT_EQ(frame_text(frame),
            R"({"upsert":[],"append":[],"remove":["x"],"count":2,"contextUsage":{"tokens":5,"window":null},)"
            R"("replayBaseline":{"entries":{"m":{"p":3}}},"since":true,"orderSum":7,"historyPending":true,)"
            R"("window":{"total":10,"start":4}})");

  DocFrame bare;
  bare.frame = TranscriptFrame{TranscriptFrame::Reset{}};
  EXPECT_EQ(frame_text(bare), R"({"reset":[],"contextUsage":null})");
}

// A long transcript's reset is written in slices at once: the same text as
// the entries written one after another.
TEST(DocStream, LongResetReadsAsOneListInOrder) {
  std::vector<SessionMessageEntry> entries;
  for (int i = 0; i < 5000; ++i)
    entries.push_back(entry("m" + std::to_string(i), {text_part("p", std::string(static_cast<std::size_t>(i % 7), 'x'))}));
  DocFrame written;
  written.frame = TranscriptFrame{TranscriptFrame::Reset{entries}};
  written.context_usage = doc::ContextUsage{5, std::nullopt};
  written.replay_baseline = part_lengths_of(entries);

  LiveFrames live(false);
  auto frame = live.pass(shared(entries), nullptr, doc::ContextUsage{5, std::nullopt});
  ASSERT_TRUE(frame);
  ASSERT_TRUE(frame->reset_entries);
  EXPECT_EQ(frame_text(*frame), frame_text(written));
}

// --- the live stream -------------------------------------------------------------

TEST(LiveFrames, FirstFrameOfAnEmptyTranscript) {
  LiveFrames live(false);
  EXPECT_FALSE(live.primed());
  auto frame = live.pass(shared({}), nullptr, std::nullopt);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame_text(*frame), R"({"reset":[],"contextUsage":null,"replayBaseline":{"entries":{}}})");
  EXPECT_TRUE(live.primed());
  // Nothing changed: no frame.
  EXPECT_FALSE(live.pass(shared({}), nullptr, std::nullopt));
}

TEST(LiveFrames, ContextUsageAloneMakesAnEmptyDelta) {
  LiveFrames live(true);
  auto list = shared({entry("m1"), entry("m2")});
  ASSERT_TRUE(live.pass(list, nullptr, std::nullopt));
  auto frame = live.pass(list, nullptr, doc::ContextUsage{100, 1000});
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame_text(*frame),
            R"({"upsert":[],"append":[],"remove":[],"count":2,"contextUsage":{"tokens":100,"window":1000}})");
  EXPECT_FALSE(live.pass(list, nullptr, doc::ContextUsage{100, 1000}));
  // A member that differs counts, and so does losing the usage.
  EXPECT_TRUE(live.pass(list, nullptr, doc::ContextUsage{100, std::nullopt}));
  auto gone = live.pass(list, nullptr, std::nullopt);
  ASSERT_TRUE(gone);
  EXPECT_EQ(object_of(*gone)->find("contextUsage")->is_null(), true);
}

TEST(LiveFrames, MultibyteAppendTravelsWithItsByteLength) {
  LiveFrames live(false);
  ASSERT_TRUE(live.pass(shared({entry("m", {text_part("p", "ab")})}), nullptr, std::nullopt));
  auto frame = live.pass(shared({entry("m", {text_part("p", "ab\xc3\xa9")})}), nullptr, std::nullopt);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame_text(*frame), "{\"upsert\":[],\"append\":[{\"entry\":\"m\",\"part\":\"p\",\"text\":\"\xc3\xa9\","
                                "\"len\":4}],\"remove\":[],\"count\":1,\"contextUsage\":null}");

  // A later baseline gives the part its byte length too.
  LiveFrames fresh(false);
  auto first = fresh.pass(shared({entry("m", {text_part("p", "ab\xc3\xa9")})}), nullptr, std::nullopt);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first->replay_baseline)["m"]["p"], 4u);
}

TEST(LiveFrames, ReplayBaselineFollowsTheSnapshotsObject) {
  LiveFrames live(false);
  auto list = shared({entry("m", {text_part("p", "hello")})});
  auto replayed = std::make_shared<const TranscriptBaseline>(TranscriptBaseline{{"m", {{"p", 2}, {"q", 7}}}});
  auto first = live.pass(list, replayed, std::nullopt);
  ASSERT_TRUE(first);
  // The first frame's baseline is what it sends, not the replay's.
  EXPECT_EQ(*first->replay_baseline, (TranscriptBaseline{{"m", {{"p", 5}}}}));

  // The same object again: nothing to say.
  EXPECT_FALSE(live.pass(list, replayed, std::nullopt));

  // A new object, even with equal contents, is forwarded merged with what
  // the watcher was sent.
  auto again = std::make_shared<const TranscriptBaseline>(*replayed);
  auto frame = live.pass(list, again, std::nullopt);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame_text(*frame), R"({"upsert":[],"append":[],"remove":[],"count":1,"contextUsage":null,)"
                                R"("replayBaseline":{"entries":{"m":{"p":5,"q":7}}}})");
  // Dropping the replay's baseline is a change as well.
  auto dropped = live.pass(list, nullptr, std::nullopt);
  ASSERT_TRUE(dropped);
  EXPECT_EQ(*dropped->replay_baseline, (TranscriptBaseline{{"m", {{"p", 5}}}}));
}

TEST(LiveFrames, OpeningStateWaitsForTheNextPublication) {
  auto list = shared({entry("m1")});
  auto baseline = std::make_shared<const TranscriptBaseline>();
  LiveFrames live(false, LiveOpening{list, baseline, part_lengths_of(*list), doc::ContextUsage{1, 2}});
  EXPECT_TRUE(live.primed());
  EXPECT_FALSE(live.pass(list, baseline, doc::ContextUsage{1, 2}));
  auto frame = live.pass(shared({entry("m1"), entry("m2")}), baseline, doc::ContextUsage{1, 2});
  ASSERT_TRUE(frame);
  EXPECT_TRUE(std::holds_alternative<TranscriptFrame::Delta>(frame->frame.value));
  EXPECT_FALSE(frame->replay_baseline);
}

// Transcripts that evolve as a chat does: answers streaming into text and
// reasoning parts (multibyte text included), parts added and replaced,
// entries added, removed and moved. Unchanged entries keep their objects.
class TranscriptWalk {
 public:
  explicit TranscriptWalk(unsigned seed) : rng_(seed) {}

  SharedEntries step() {
    auto list = std::make_shared<std::vector<SharedEntry>>(current_);
    const int choice = pick(10);
    if (list->empty() || choice == 0) {
      list->push_back(std::make_shared<const SessionMessageEntry>(
          entry("m" + std::to_string(next_id_++), {text_part("p0", piece())})));
    } else {
      const std::size_t at = pick(static_cast<int>(list->size()));
      SessionMessageEntry e = *(*list)[at];
      switch (choice) {
        case 1: case 2: case 3: case 4: {  // streaming text
          auto& part = e.parts.empty() ? e.parts.emplace_back(text_part("p0", "")) : e.parts.back();
          if (auto* t = std::get_if<MessagePart::Text>(&part.value)) t->text += piece();
          else if (auto* r = std::get_if<MessagePart::Reasoning>(&part.value)) r->text += piece();
          else e.parts.push_back(text_part("p" + std::to_string(e.parts.size()), piece()));
          break;
        }
        case 5:
          e.parts.push_back(pick(2) ? reasoning("p" + std::to_string(e.parts.size()), piece())
                                    : error_part("p" + std::to_string(e.parts.size())));
          break;
        case 6:
          if (!e.parts.empty()) e.parts.front() = question(e.parts.front().id(), "r", pick(2) == 0);
          break;
        case 7:
          e.status = doc::MessageStatus::Complete;
          break;
        case 8:
          list->erase(list->begin() + static_cast<std::ptrdiff_t>(at));
          current_ = std::move(*list);
          return doc::TranscriptEntries::of(current_);
        default: {  // moved to the end
          list->erase(list->begin() + static_cast<std::ptrdiff_t>(at));
          list->push_back(std::make_shared<const SessionMessageEntry>(std::move(e)));
          current_ = std::move(*list);
          return doc::TranscriptEntries::of(current_);
        }
      }
      (*list)[at] = std::make_shared<const SessionMessageEntry>(std::move(e));
    }
    current_ = std::move(*list);
    return doc::TranscriptEntries::of(current_);
  }

  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

 private:
  std::string piece() {
    static constexpr std::string_view kPieces[] = {"a", "bc", " ", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\n"};
    std::string out;
    for (int i = pick(3) + 1; i > 0; --i) out += kPieces[pick(7)];
    return out;
  }

  std::mt19937 rng_;
  std::vector<SharedEntry> current_;
  int next_id_ = 0;
};

TEST(LiveFrames, ReceiverStaysInStepOverGeneratedTranscripts) {
  for (bool patches : {false, true}) {
    for (unsigned seed = 1; seed <= 40; ++seed) {
      TranscriptWalk walk(seed);
      LiveFrames live(patches);
      Receiver receiver;
      std::optional<doc::ContextUsage> usage;
      for (int i = 0; i < 60; ++i) {
        SharedEntries list = walk.step();
        if (walk.pick(8) == 0) usage = doc::ContextUsage{static_cast<std::uint64_t>(i), 1000};
        auto frame = live.pass(list, nullptr, usage);
        if (!frame) continue;
        if (!patches) {
          EXPECT_EQ(object_of(*frame)->find("parts"), nullptr) << "seed " << seed;
        }
        receiver.apply(*frame);
        if (::testing::Test::HasFatalFailure()) return;
        ASSERT_EQ(receiver.copy, values(*list)) << "seed " << seed << " step " << i;
      }
    }
  }
}

// --- windows -------------------------------------------------------------------------

std::string window_of(const DocFrame& frame) { return json::to_text(*object_of(frame)->find("window")); }

TEST(WindowFrames, Bounds) {
  auto list = shared({entry("m0"), entry("m1"), entry("m2"), entry("m3"), entry("m4")});
  struct Case {
    doc::TranscriptWindow window;
    std::string_view info;
    std::size_t size;
  };
  const Case kCases[] = {
      {{2, 0, std::nullopt}, R"({"total":5,"start":3})", 2},
      {{2, 1, std::nullopt}, R"({"total":5,"start":2})", 2},
      {{10, 0, std::nullopt}, R"({"total":5,"start":0})", 5},
      {{3, 9, std::nullopt}, R"({"total":5,"start":0})", 0},        // offset past the transcript
      {{3, 0, "nope"}, R"({"total":5,"start":5})", 0},               // unknown `after`: empty window
      {{10, 0, "m2"}, R"({"total":5,"start":3})", 2},
      {{1, 4, "m2"}, R"({"total":5,"start":3})", 0},
  };
  for (const auto& c : kCases) {
    WindowFrames frames(c.window);
    auto frame = frames.pass(*list, std::nullopt);
    ASSERT_TRUE(frame);
    EXPECT_EQ(window_of(*frame), c.info);
    const auto* reset = std::get_if<TranscriptFrame::Reset>(&frame->frame.value);
    ASSERT_TRUE(reset);
    EXPECT_EQ(reset->reset.size(), c.size);
    EXPECT_FALSE(frame->replay_baseline);
    EXPECT_FALSE(frames.pass(*list, std::nullopt));
  }
}

TEST(WindowFrames, ChangesOutsideTheWindow) {
  WindowFrames frames({2, 0, std::nullopt});
  auto asked = shared({entry("m0", {question("q", "r1", false)}), entry("m1"), entry("m2")});
  auto first = frames.pass(*asked, std::nullopt);
  ASSERT_TRUE(first);
  EXPECT_EQ(window_of(*first), R"({"total":3,"start":1,"pendingInput":{"requestId":"r1","questions":[)"
                               R"({"id":"q","header":"Header","question":"Which?","options":["a","b"],)"
                               R"("multiSelect":false,"multiline":false}]}})");
  // The question is answered outside the window: a frame with no list change.
  auto answered = shared({entry("m0", {question("q", "r1", true)}), entry("m1"), entry("m2")});
  auto frame = frames.pass(*answered, std::nullopt);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame_text(*frame),
            R"({"upsert":[],"append":[],"remove":[],"count":2,"contextUsage":null,"window":{"total":3,"start":1}})");
  // An entry removed before the window moves its start only.
  auto shorter = shared({entry("m1"), entry("m2")});
  auto moved = frames.pass(*shorter, std::nullopt);
  ASSERT_TRUE(moved);
  EXPECT_EQ(window_of(*moved), R"({"total":2,"start":0})");
  EXPECT_FALSE(frames.pass(*shorter, std::nullopt));
  EXPECT_TRUE(frames.pass(*shorter, doc::ContextUsage{1, 2}));
}

TEST(WindowFrames, ReceiverHoldsTheWindowOverGeneratedTranscripts) {
  const doc::TranscriptWindow kWindows[] = {{3, 0, std::nullopt}, {4, 2, std::nullopt}, {50, 0, "m3"}};
  for (const auto& window : kWindows) {
    for (unsigned seed = 1; seed <= 20; ++seed) {
      TranscriptWalk walk(seed);
      WindowFrames frames(window);
      Receiver receiver;
      for (int i = 0; i < 60; ++i) {
        SharedEntries list = walk.step();
        auto frame = frames.pass(*list, std::nullopt);
        if (!frame) continue;
        EXPECT_EQ(object_of(*frame)->find("parts"), nullptr);
        receiver.apply(*frame);
        if (::testing::Test::HasFatalFailure()) return;
        const std::vector<SharedEntry> all = list->load_all();
        auto selected = doc::select_window(window, all);
        std::vector<SessionMessageEntry> want;
        for (const auto& e : selected.entries) want.push_back(*e);
        ASSERT_EQ(receiver.copy, want) << "seed " << seed << " step " << i;
      }
    }
  }
}

// --- openings --------------------------------------------------------------------------

std::vector<doc::BaselineEntry> known_of(const std::vector<SessionMessageEntry>& held) {
  std::vector<doc::BaselineEntry> out;
  for (const auto& e : held) out.push_back({e.id, doc::entry_sum_of(e)});
  return out;
}

TEST(KnownOpening, SendsOnlyWhatTheWatcherLacks) {
  auto held = values(*shared({entry("m0"), entry("m1", {text_part("p", "old")}), entry("m2"), entry("m3"), entry("m4"),
                              entry("m5"), entry("gone")}));
  auto now = shared({entry("m0"), entry("m1", {text_part("p", "new text")}), entry("m2"), entry("m3"), entry("m4"),
                     entry("m5"), entry("m6"), entry("m7")});
  KnownOpening opening = known_opening(known_of(held), now, doc::ContextUsage{3, std::nullopt});
  const auto* delta = std::get_if<TranscriptFrame::Delta>(&opening.frame.frame.value);
  ASSERT_TRUE(delta);
  EXPECT_EQ(delta->remove, std::vector<std::string>{"gone"});
  // m1 changed, m6 and m7 are new; the entries the watcher holds as they are
  // are not sent.
  ASSERT_EQ(delta->upsert.size(), 3u);
  EXPECT_EQ(*opening.frame.replay_baseline, (TranscriptBaseline{{"m1", {{"p", 8}}}, {"m6", {}}, {"m7", {}}}));
  EXPECT_EQ(opening.subscriber, part_lengths_of(*now));
  auto obj = object_of(opening.frame);
  EXPECT_TRUE(obj->find("since")->as_bool());
  EXPECT_EQ(obj->find("orderSum")->as_unsigned(), order_sum(*now));

  Receiver receiver{held};
  receiver.apply(opening.frame);
  EXPECT_EQ(receiver.copy, values(*now));
}

TEST(KnownOpening, ResetWhenTheOrderDiffers) {
  auto now = shared({entry("m0"), entry("m1"), entry("m2")});
  auto held = values(*shared({entry("m1"), entry("m0")}));
  KnownOpening opening = known_opening(known_of(held), now, std::nullopt);
  ASSERT_TRUE(std::holds_alternative<TranscriptFrame::Reset>(opening.frame.frame.value));
  EXPECT_EQ(*opening.frame.replay_baseline, opening.subscriber);
  Receiver receiver{held};
  receiver.apply(opening.frame);
  EXPECT_EQ(receiver.copy, values(*now));

  // A watcher that holds everything gets an empty delta.
  KnownOpening same = known_opening(known_of(values(*now)), now, std::nullopt);
  EXPECT_EQ(frame_text(same.frame), R"({"upsert":[],"append":[],"remove":[],"count":3,"contextUsage":null,)"
                                    R"("replayBaseline":{"entries":{}},"since":true,"orderSum":)" +
                                        std::to_string(order_sum(*now)) + "}");
}

TEST(TailOpening, ResetOfTheTailMarkedPending) {
  DocFrame frame = tail_opening(values(*shared({entry("m8", {text_part("p", "hi")}), entry("m9")})), std::nullopt);
  EXPECT_EQ(frame_text(frame),
            R"({"reset":[{"id":"m8","role":"assistant","parts":[{"kind":"text","id":"p","text":"hi"}],)"
            R"("createdAt":1,"deviceId":"d"},{"id":"m9","role":"assistant","parts":[],"createdAt":1,"deviceId":"d"}],)"
            R"("contextUsage":null,"replayBaseline":{"entries":{"m8":{"p":2},"m9":{}}},"historyPending":true})");
}

// --- pages ------------------------------------------------------------------------

// A frame written in pages: the pages' text, how many there were, and the
// failure of the page that failed, if one did.
struct Paged {
  std::string text;
  std::size_t pages = 0;
  std::optional<std::string> failure;
};
// `frame` carrying as a map the baseline of `list`: each entry's parts'
// text lengths, worked out here part by part.
DocFrame with_baseline_map(const DocFrame& frame, const std::vector<SessionMessageEntry>& list) {
  DocFrame out = frame;
  out.baseline_of_reset = false;
  out.replay_baseline.emplace();
  for (const SessionMessageEntry& e : list) {
    auto& parts = (*out.replay_baseline)[e.id];
    for (const MessagePart& part : e.parts) {
      const auto* t = std::get_if<MessagePart::Text>(&part.value);
      const auto* r = std::get_if<MessagePart::Reasoning>(&part.value);
      parts.insert_or_assign(part.id(), t ? t->text.size() : r ? r->text.size() : 0);
    }
  }
  return out;
}

Paged paged_text(DocFrame frame) {
  auto pages = frame_pages(std::move(frame));
  Paged out;
  for (;;) {
    auto more = pages->next_page(out.text);
    ++out.pages;
    if (!more) out.failure = more.error();
    if (!more || !*more) return out;
  }
}

// A long reset goes out in pages of about a MiB, from the shared entries or
// its own, with every member after the list: the same text as written whole.
TEST(DocStream, LongResetsInPagesAreTheirWholeText) {
  std::vector<SessionMessageEntry> list;
  for (int i = 0; i < 3000; ++i) {
    // Ids whose order is not the list's, texts that need escapes.
    std::string body(900, static_cast<char>('a' + i % 26));
    list.push_back(entry("m" + std::to_string((i * 7919) % 3000),
                         {text_part("t", body + "\xc3\xa9\"\\\n"), reasoning("r", "why"), question("q", "r1", i % 2 == 0)}));
    // A part id given twice: the baseline keeps the last one's length.
    if (i % 100 == 0) list.back().parts.push_back(text_part("r", "later"));
  }
  auto entries = shared(list);
  LiveFrames live(false);
  auto reset = live.pass(entries, nullptr, doc::ContextUsage{5, 10});
  ASSERT_TRUE(reset && reset->reset_entries);
  DocFrame marked = *reset;
  marked.since_order_sum = 7;
  marked.history_pending = true;
  marked.window = doc::TranscriptWindowInfo{10, 4, std::nullopt};
  // A watcher whose list is in another order gets a reset of copies.
  std::vector<SessionMessageEntry> held{*entries->at(1), *entries->at(0)};
  KnownOpening known = known_opening(known_of(held), entries, std::nullopt);
  ASSERT_TRUE(std::holds_alternative<TranscriptFrame::Reset>(known.frame.frame.value));
  WindowFrames window({2500, 10, std::nullopt});
  auto windowed = window.pass(*entries, doc::ContextUsage{1, 2});
  ASSERT_TRUE(windowed);

  // The baseline worked out as the entries are written is the one the
  // frame would carry as a map.
  const DocFrame with_map = with_baseline_map(*reset, list);
  EXPECT_TRUE(frame_text(with_map) == frame_text(*reset));

  for (const DocFrame* frame : {&*reset, &marked, &known.frame, &*windowed}) {
    ASSERT_TRUE(paged(*frame));
    const std::string whole = frame_text(*frame);
    Paged in_pages = paged_text(*frame);
    EXPECT_FALSE(in_pages.failure);
    EXPECT_GE(in_pages.pages, whole.size() / (1u << 20));
    EXPECT_GT(in_pages.pages, 1u);
    EXPECT_EQ(in_pages.text.size(), whole.size());
    EXPECT_TRUE(in_pages.text == whole);
  }

  // A short reset is written whole.
  LiveFrames fresh(false);
  auto short_reset = fresh.pass(shared({entry("m")}), nullptr, std::nullopt);
  ASSERT_TRUE(short_reset);
  EXPECT_FALSE(paged(*short_reset));
}

// A long reset's baseline, worked out as its entries are written, holds
// their ids in the byte order a map of them holds, whatever the ids: short
// or long, sharing long beginnings, one the beginning of another, with
// bytes past ASCII or zero bytes, and some given twice.
TEST(DocStream, ALongResetsBaselineHoldsItsIdsInTheMapsOrder) {
  struct Case {
    const char* name;
    std::string (*id)(int i);
  };
  const Case cases[] = {
      {"short ids out of order", [](int i) { return "m" + std::to_string((i * 7919) % 600); }},
      {"a long beginning in common",
       [](int i) { return "message-0000-" + std::to_string((i * 31) % 600) + (i % 3 == 0 ? "" : "-x"); }},
      {"ids that begin others",
       [](int i) {
         return std::string("abcdefgh").substr(0, static_cast<std::size_t>(i % 9)) + std::to_string(i / 9);
       }},
      {"bytes past ASCII and zero bytes",
       [](int i) {
         std::string id = i % 2 ? "\xc3\xa9t\xc3\xa9" : "\x7f";
         if (i % 5 == 0) id.push_back('\0');
         return id + std::to_string((i * 13) % 600);
       }},
      {"an empty id and some given twice",
       [](int i) { return i == 0 ? std::string() : "r" + std::to_string(i % 550); }},
      // A byte past ASCII read as signed would put the "a\xc3\xa9" ids after
      // the "b\x01" ones.
      {"a byte past ASCII after the first",
       [](int i) { return std::string(i % 2 ? "a\xc3\xa9" : "b\x01") + std::to_string((i * 17) % 600); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<SessionMessageEntry> list;
    for (int i = 0; i < 600; ++i)
      list.push_back(
          entry(c.id(i), {text_part("t" + std::to_string(i % 3), std::string(static_cast<std::size_t>(i), 'a')),
                          reasoning("r", "why")}));
    LiveFrames live(false);
    auto reset = live.pass(shared(list), nullptr, std::nullopt);
    ASSERT_TRUE(reset && paged(*reset));
    const DocFrame with_map = with_baseline_map(*reset, list);
    const std::string expected = frame_text(with_map);
    EXPECT_TRUE(frame_text(*reset) == expected);
    const Paged in_pages = paged_text(*reset);
    EXPECT_FALSE(in_pages.failure);
    EXPECT_TRUE(in_pages.text == expected);
  }
}

// A baseline longer than a page is cut over pages as well, between two of
// its entries, and reads as the whole frame's.
TEST(DocStream, ABaselineLongerThanAPageGoesOutInPieces) {
  std::vector<SessionMessageEntry> list;
  const std::string long_id(60, 'p');
  for (int i = 0; i < 20000; ++i)
    list.push_back(entry("m\"" + std::to_string(i),
                         {text_part(long_id + "1", "a"), text_part(long_id + "2", "bc"), reasoning(long_id + "3", "")}));
  LiveFrames live(false);
  auto reset = live.pass(shared(list), nullptr, std::nullopt);
  ASSERT_TRUE(reset && paged(*reset));
  const std::string whole = frame_text(*reset);
  const std::size_t baseline_at = whole.find("\"replayBaseline\"");
  ASSERT_NE(baseline_at, std::string::npos);
  ASSERT_GT(whole.size() - baseline_at, 2 * rpc::kItemPage);
  Paged in_pages = paged_text(*reset);
  EXPECT_FALSE(in_pages.failure);
  EXPECT_GT(in_pages.pages, whole.size() / rpc::kItemPage);
  EXPECT_TRUE(in_pages.text == whole);
}

// A chat longer than the entries its document keeps decoded: the reset
// reads the settled ones again as it writes them, and a delta carries a
// settled entry that changed whole and the newest one's growth as an append.
TEST(DocStream, ALongChatStreamsFromItsPublishedHeads) {
  // Opened from its bytes with more entries than are read one by one: their
  // heads are read without their content.
  auto written = *doc::SessionDoc::init("c1");
  const int count = static_cast<int>(doc::SessionDoc::kKeptEntries) + 1200;
  for (int i = 0; i < count; ++i) {
    SessionMessageEntry e = entry("m" + std::to_string(i), {text_part("t", "body " + std::to_string(i))});
    if (i % 50 == 9) e.continuation_of = "m" + std::to_string(i - 1);
    ASSERT_TRUE(written->push_message(e));
  }
  auto stored = crdt::Doc::create();
  ASSERT_TRUE(stored.import(*written->export_snapshot()));
  auto doc = doc::SessionDoc::from_doc(stored);
  auto writer = *doc::SegmentWriter::begin(*doc, "s", "d1", 1000);
  std::vector<doc::MessagePart> streamed{text_part("a", "Hel")};
  ASSERT_TRUE(writer.sync(streamed));
  auto transcript = [&] { return doc::join_continuation_entries(doc->read_entries()); };

  LiveFrames live(true);
  auto reset = live.pass(doc::TranscriptEntries::publish(doc, doc->read_listing()), nullptr, std::nullopt);
  ASSERT_TRUE(reset && paged(*reset));
  const Paged in_pages = paged_text(*reset);
  EXPECT_FALSE(in_pages.failure);
  EXPECT_TRUE(in_pages.text == frame_text(*reset));
  Receiver receiver;
  receiver.apply(*reset);
  ASSERT_EQ(receiver.copy, transcript());
  auto baseline = json::parse(in_pages.text);
  ASSERT_TRUE(baseline);
  const json::Node* lengths = (*baseline)->find("replayBaseline");
  ASSERT_TRUE(lengths && lengths->find("entries") && lengths->find("entries")->find("m200"));

  ASSERT_TRUE(doc->set_message_status("m3", doc::MessageStatus::Aborted));
  streamed[0] = text_part("a", "Hello");
  ASSERT_TRUE(writer.sync(streamed));
  auto frame = live.pass(doc::TranscriptEntries::publish(doc, doc->read_listing()), nullptr, std::nullopt);
  ASSERT_TRUE(frame);
  const auto* delta = std::get_if<TranscriptFrame::Delta>(&frame->frame.value);
  ASSERT_TRUE(delta);
  ASSERT_EQ(delta->upsert.size(), 1u);
  EXPECT_EQ(delta->upsert[0].entry.id, "m3");
  ASSERT_EQ(delta->append.size(), 1u);
  EXPECT_EQ(delta->append[0].text, "lo");
  receiver.apply(*frame);
  EXPECT_EQ(receiver.copy, transcript());
}

// A long chat of every kind of entry, read back from its bytes: the reset
// written in pages (its settled entries straight from the document) is the
// text written whole from the entries read one by one. Entries of random
// parts and awkward texts, with a damaged one the reading salvages,
// continuations, long texts, and either ids of their own or some repeated.
TEST(DocStream, ALongChatsPagesAreTheTextOfItsEntries) {
  for (const bool repeated : {false, true}) {
    doc::testing::PartGenerator g(repeated ? 20261229 : 20261228);
    auto written = *doc::SessionDoc::init("c1");
    const int count = static_cast<int>(doc::SessionDoc::kKeptEntries) + 3000;
    for (int i = 0; i < count; ++i) {
      SessionMessageEntry e = g.entry();
      // Numbers past 63 bits are stored as floats, which only the salvage
      // reads; most entries keep to what is stored as written.
      if (i % 4 != 0) e.created_at = i, e.duration_ms.reset();
      e.id = repeated && i % 97 == 5 ? "m" + std::to_string(i - 1) : "m" + std::to_string(i);
      if (i % 61 == 7) e.continuation_of = "m" + std::to_string(i - 1);
      if (i % 500 == 3) e.parts.push_back(text_part("long", std::string(200'000, 'x') + "\xf0\x9f\x98\x80\x01\""));
      ASSERT_TRUE(written->push_message(e));
    }
    auto damaged = written->doc().get_map(written->doc().get_list("messages").get(9)->as_container());
    ASSERT_TRUE(damaged && damaged->remove("createdAt"));
    written->commit();
    auto stored = crdt::Doc::create();
    ASSERT_TRUE(stored.import(*written->export_snapshot()));
    auto doc = doc::SessionDoc::from_doc(stored);

    LiveFrames live(false);
    auto reset = live.pass(doc::TranscriptEntries::publish(doc, doc->read_listing()), nullptr,
                           doc::ContextUsage{3, std::nullopt});
    ASSERT_TRUE(reset && paged(*reset));
    const std::string whole = frame_text(*reset);
    const Paged in_pages = paged_text(*reset);
    EXPECT_FALSE(in_pages.failure);
    EXPECT_GT(in_pages.pages, 2u);
    ASSERT_EQ(in_pages.text.size(), whole.size()) << repeated;
    EXPECT_TRUE(in_pages.text == whole) << repeated;
    Receiver receiver;
    receiver.apply(*reset);
    EXPECT_EQ(receiver.copy, doc::join_continuation_entries(doc->read_entries())) << repeated;
  }
}

// A long chat's document closed between the publication of its transcript
// and the writing of its reset's pages: the entries it kept decoded are
// written, those it read from the document again no longer read and are
// left out, and the pages are still the text written whole, the baseline
// holding the entries written and no others.
TEST(DocStream, ALongResetOfAClosedChatLeavesOutWhatNoLongerReads) {
  auto written = *doc::SessionDoc::init("c1");
  const int count = static_cast<int>(doc::SessionDoc::kKeptEntries) + 1200;
  for (int i = 0; i < count; ++i)
    ASSERT_TRUE(written->push_message(
        entry("m" + std::to_string(i), {text_part("t", "body " + std::to_string(i) + std::string(300, 'x')),
                                        reasoning("r", std::to_string(i % 7))})));
  auto stored = crdt::Doc::create();
  ASSERT_TRUE(stored.import(*written->export_snapshot()));
  auto doc = doc::SessionDoc::from_doc(stored);
  auto published = doc::TranscriptEntries::publish(doc, doc->read_listing());
  std::vector<SessionMessageEntry> kept;
  for (std::size_t i = 0; i < published->size(); ++i)
    if (const SharedEntry& e = published->listed(i).entry) kept.push_back(*e);
  ASSERT_EQ(kept.size(), doc::SessionDoc::kKeptEntries);

  LiveFrames live(false);
  auto reset = live.pass(published, nullptr, doc::ContextUsage{3, std::nullopt});
  ASSERT_TRUE(reset && paged(*reset) && reset->baseline_of_reset);
  published.reset();
  ASSERT_EQ(doc.use_count(), 1);
  doc.reset();

  // The frame as it would be written with its baseline as a map.
  DocFrame with_map = *reset;
  with_map.baseline_of_reset = false;
  with_map.replay_baseline = part_lengths_of(kept);
  const std::string expected = frame_text(with_map);
  EXPECT_TRUE(frame_text(*reset) == expected);

  const Paged in_pages = paged_text(*reset);
  EXPECT_FALSE(in_pages.failure);
  EXPECT_GT(in_pages.pages, 1u);
  EXPECT_TRUE(json::parse(in_pages.text));
  EXPECT_TRUE(in_pages.text == expected);
  auto read = json::read_text<TranscriptFrame>(in_pages.text);
  ASSERT_TRUE(read) << read.error().display();
  const auto* entries = std::get_if<TranscriptFrame::Reset>(&read->value);
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->reset, kept);
}

// Text that is no UTF-8 leaves in its page with U+FFFD in its place, as
// the whole frame's text has it.
TEST(DocStream, APageHoldsTextThatIsNotUtf8AsReplacementCharacters) {
  std::vector<SessionMessageEntry> list;
  for (int i = 0; i < 3000; ++i) list.push_back(entry("m" + std::to_string(i), {text_part("t", std::string(900, 'x'))}));
  list[2500].parts[0] = text_part("t", "bad \xff byte");
  LiveFrames live(false);
  auto reset = live.pass(shared(list), nullptr, std::nullopt);
  ASSERT_TRUE(reset);
  Paged in_pages = paged_text(*reset);
  EXPECT_FALSE(in_pages.failure);
  EXPECT_GT(in_pages.pages, 1u);
  EXPECT_TRUE(json::parse(in_pages.text));
  EXPECT_TRUE(in_pages.text == frame_text(*reset));
  EXPECT_NE(in_pages.text.find("bad \xEF\xBF\xBD byte"), std::string::npos);
}

// A long chat's document whose stored entry holds a string (here a tool's
// output) or a part's key that is no UTF-8, which the document takes as it
// comes: the entry is shown with U+FFFD in place of the bad bytes (a key
// that names nothing is skipped), so the pages are still UTF-8, the text
// written whole, and nothing else of the entry is lost.
TEST(DocStream, ADocumentsEntryWithAStringThatIsNotUtf8IsShownWithReplacementCharacters) {
  for (const bool in_key : {false, true}) {
    auto written = *doc::SessionDoc::init("c1");
    const int count = static_cast<int>(doc::SessionDoc::kKeptEntries) + 3000;
    for (int i = 0; i < count; ++i) {
      MessagePart::Tool tool;
      tool.id = "tool";
      tool.call.value = proto::ToolCall::Exec{.command = "ls"};
      tool.output = std::string(300, 'x');
      ASSERT_TRUE(
          written->push_message(entry("m" + std::to_string(i), {text_part("t", std::string(300, 'y')), {tool}})));
    }
    auto entry_map = written->doc().get_map(written->doc().get_list("messages").get(2500)->as_container());
    auto parts = written->doc().get_list(entry_map->get("parts")->as_container());
    auto tool_map = written->doc().get_map(parts->get(1)->as_container());
    ASSERT_TRUE(in_key ? tool_map->set("bad \xff key", crdt::Value(1))
                       : tool_map->set("output", crdt::Value("bad \xff byte")));
    written->commit();
    auto stored = crdt::Doc::create();
    ASSERT_TRUE(stored.import(*written->export_snapshot()));
    auto doc = doc::SessionDoc::from_doc(stored);

    LiveFrames live(false);
    auto reset = live.pass(doc::TranscriptEntries::publish(doc, doc->read_listing()), nullptr, std::nullopt);
    ASSERT_TRUE(reset && paged(*reset));
    const Paged in_pages = paged_text(*reset);
    EXPECT_FALSE(in_pages.failure) << in_key;
    EXPECT_TRUE(json::parse(in_pages.text)) << in_key;
    EXPECT_TRUE(in_pages.text == frame_text(*reset)) << in_key;
    EXPECT_NE(in_pages.text.find(R"("m2500")"), std::string::npos) << in_key;
    EXPECT_NE(in_pages.text.find(R"("m2501")"), std::string::npos) << in_key;
    EXPECT_EQ(in_pages.text.find("bad \xEF\xBF\xBD byte") != std::string::npos, !in_key) << in_key;
  }
}

}  // namespace
}  // namespace tavik::engine
