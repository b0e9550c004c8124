/*
 * Exercises the helpers that carry a chat turn from its parts to the stored document, along with
 * the small rules around them: timing, text cutting, derived ids and checks on the agent's
 * executable. Parts are built by the functions at the top, compacted, and written through a
 * segment that opens on the first parts and closes on finish. The segment tests share one
 * document, one optional writer and one set of ids per test, so the calls inside a test build on
 * each other. Expected values are mostly spelled out by hand, while the segment tests also use
 * compact_parts as the measure of what was stored.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "base/hash.hpp"
#include "engine/sessions/helpers.hpp"
#include "json/json.hpp"
#include "support/temp_dir.hpp"
#include "support/scoped_env.hpp"
#include "support/transcript_parts.hpp"

namespace tavik::engine {
namespace {

using namespace std::chrono_literals;
using doc::MessagePart;
using testing::TempDir;
using tavik::testing::text_part;

// Makes a call of the Unknown kind with no input, so the name is the one thing a test can match
// on.
MessagePart tool(std::string id, std::string name) {
  MessagePart::Tool t;
  t.id = std::move(id);
  t.call.value = proto::ToolCall::Unknown{std::move(name), {}};
  return MessagePart{std::move(t)};
}

// Here the text is a command and not a tool name, which lets a test show that the two are not
// confused.
MessagePart exec(std::string id, std::string command) {
  MessagePart::Tool t;
  t.id = std::move(id);
  t.call.value = proto::ToolCall::Exec{std::move(command)};
  return MessagePart{std::move(t)};
}

using tavik::testing::ScopedEnv;

using CallValue = decltype(proto::ToolCall::value);

MessagePart tool_part(std::string id, CallValue call, std::optional<proto::ToolReview> review = {}) {
  MessagePart::Tool t;
  t.id = std::move(id);
  t.call.value = std::move(call);
  t.review = std::move(review);
  return MessagePart{std::move(t)};
}

proto::ToolReview review(proto::ToolReviewStatus status, std::optional<std::string> risk,
                         std::optional<std::string> reason) {
  return proto::ToolReview{status, std::move(risk), std::move(reason)};
}

// Counts pieces, not bytes: 600 times "é" is 600 characters in 1200 bytes.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// The parse result is dereferenced unchecked, so the text must be valid JSON.
json::Value json_of(std::string_view text) { return *json::parse(text); }

TEST(SessionHelpers, WakeGraceReadsTheVariableOrFallsBack) {
  struct Case {
    std::optional<std::string> value;
    std::chrono::milliseconds want;
  };
  // Only digits with an optional leading plus are accepted, and "0" is a real value, not a request
  // for the 15 second default. The largest 64-bit unsigned number still parses but does not fit
  // the milliseconds type, so it is held at that type's maximum; one more fails to parse and falls
  // back.
  const Case cases[] = {
      {std::nullopt, 15s},        {"0", 0ms},           {"+250", 250ms},     {"250", 250ms},
      {"-5", 15s},                {"+", 15s},           {"", 15s},           {"abc", 15s},
      {" 250", 15s},              {"25 0", 15s},        {"12ms", 15s},       {"\xff\xfe", 15s},
      {"18446744073709551615", std::chrono::milliseconds::max()},
      {"18446744073709551616", 15s},  // past 64 bits
  };
  for (const auto& c : cases) {
    ScopedEnv env("TAVIK_WAKE_GRACE_MS", c.value);
    EXPECT_EQ(wake_grace(), c.want) << c.value.value_or("<unset>");
  }
}

TEST(SessionHelpers, FoldedTextJoinsOnlyTheTexts) {
  const std::vector<MessagePart> parts = {text_part("a", "first"), exec("t", "ls"), text_part("b", "second")};
  EXPECT_EQ(folded_text(parts), "first\nsecond");
  EXPECT_EQ(folded_text(std::vector<MessagePart>{exec("t", "ls")}), "");
  EXPECT_EQ(folded_text(std::vector<MessagePart>{text_part("a", "")}), "");
  // An empty text still counts as an entry, so its separator stays. A tool call between two texts,
  // as in the first case, adds no separator of its own.
  EXPECT_EQ(folded_text(std::vector<MessagePart>{text_part("a", ""), text_part("b", "x")}), "\nx");
}

TEST(SessionHelpers, CommitsStayApart) {
  // A fixed time point keeps the test independent of the real clock.
  const auto t0 = CommitClock::time_point{} + 10s;
  EXPECT_EQ(next_commit(std::nullopt, t0), t0);
  // Commits are at least 120 ms apart: asked 50 ms after the last one, the answer is the end of
  // the gap, 70 ms later. Once the gap has passed, the asked time comes back unchanged.
  EXPECT_EQ(next_commit(t0, t0 + 50ms), t0 + 120ms);
  EXPECT_EQ(next_commit(t0, t0 + 120ms), t0 + 120ms);
  EXPECT_EQ(next_commit(t0, t0 + 200ms), t0 + 200ms);
}

TEST(SessionHelpers, TruncateCountsCharacters) {
  struct Case {
    std::string_view text;
    std::size_t n;
    std::string_view want;
  };
  // The limit applies to the text alone, and the ellipsis comes on top: "hello" cut to 4 yields
  // five characters. A text of exactly the limit is left whole. Trimming happens after the cut, so
  // "ab  cd" first becomes "ab" with two spaces and then "ab", and a piece of nothing but spaces
  // leaves just the ellipsis.
  const Case cases[] = {
      {"hello", 5, "hello"},
      {"hello", 4, "hell…"},
      {"hello", 0, "…"},
      {"", 0, ""},
      {"ééééééééé€", 4, "éééé…"},  // ten characters of two and three bytes
      {"ééé", 3, "ééé"},
      {"a😀b", 2, "a😀…"},
      // A cut piece loses the white space it ends in; a whole text keeps it.
      {"ab  cd", 4, "ab…"},
      {"ab\u3000\u00a0cd", 4, "ab…"},
      {"  x", 2, "…"},
      {"ab  ", 4, "ab  "},
  };
  for (const auto& c : cases) EXPECT_EQ(truncate_with_ellipsis(c.text, c.n), c.want) << c.text << " " << c.n;
}

TEST(SessionHelpers, ResumeRejectedMatchesItsPhrasesInAnyCase) {
  struct Case {
    std::string_view error;
    bool want;
  };
  // Phrases may stand anywhere in the message, but their spacing must match, so a doubled space is
  // enough to miss. Other wordings for a missing session do not count as a rejection.
  const Case cases[] = {
      {"No conversation found with session ID abc", true},
      {"error: CONVERSATION NOT FOUND", true},
      {"Session Not Found", true},
      {"thread not found: 019a", true},
      {"the session does not exist", false},
      {"no such thread", false},
      {"session  not found", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(resume_rejected(c.error), c.want) << c.error;
}

TEST(SessionHelpers, ToolImageIdHashesKeyAndBytes) {
  const std::string id = tool_image_id("call-7", "\x89PNG bytes");
  // The key contributes the first 16 hex digits of its hash and the bytes contribute all 64, so
  // the same image under two calls gets two ids.
  EXPECT_EQ(id, "tool-" + base::sha256_hex("call-7").substr(0, 16) + "-" + base::sha256_hex("\x89PNG bytes"));
  EXPECT_EQ(id.size(), 5 + 16 + 1 + 64);
  EXPECT_NE(tool_image_id("call-7", "other"), id);
  EXPECT_NE(tool_image_id("call-8", "\x89PNG bytes"), id);
}

TEST(SessionHelpers, SubagentDocIdKeepsPlainIdsAndHashesTheRest) {
  // The sub id is replaced by 16 hex digits of its hash, while the parent stays readable in front.
  auto hashed = [](std::string_view parent, std::string_view sub) {
    return std::string(parent) + "--sub--" + base::sha256_hex(sub).substr(0, 16);
  };
  EXPECT_EQ(subagent_doc_id("c1", "worker_1"), "c1--sub--worker_1");
  EXPECT_EQ(subagent_doc_id("c1", "A-b_9"), "c1--sub--A-b_9");
  // Slashes, spaces, dots and non-ASCII letters all lead to the hashed form, and so does an empty
  // id, which would otherwise leave nothing after the separator.
  for (std::string_view sub : {"a/b", "a b", "", "../x", "é"})
    EXPECT_EQ(subagent_doc_id("c1", sub), hashed("c1", sub)) << sub;

  // 128 bytes in all is still plain; one more byte is hashed.
  const std::string parent(100, 'p');
  // The separator takes 7 bytes, so a parent of 100 leaves room for 21.
  const std::string fits(128 - 100 - 7, 's');
  EXPECT_EQ(subagent_doc_id(parent, fits), parent + "--sub--" + fits);
  EXPECT_EQ(subagent_doc_id(parent, fits + "s"), hashed(parent, fits + "s"));
}

TEST(CompactParts, StoresToolCallsBareAndCutsReviewTexts) {
  using proto::ToolCall;
  using enum proto::ToolReviewStatus;
  proto::UserInputQuestion question;
  question.id = "q";
  question.question = "Which one?";
  // The limit for risk is 32 characters, so this one must pass uncut; a limit in bytes would cut
  // it.
  const std::string risk32 = std::string(31, 'r') + "é";  // 32 characters in 33 bytes
  // The cut at 600 characters falls right after the three spaces, which are then trimmed, leaving
  // 597 before the ellipsis.
  const std::string reason = std::string(597, 'x') + "   and more";
  const std::vector<MessagePart> parts = {
      text_part("t", "hello"),
      MessagePart{MessagePart::Reasoning{"r", "thinking"}},
      MessagePart{MessagePart::Image{"i", "/tmp/a.png", "a.png", "image/png"}},
      MessagePart{MessagePart::Visual{"v", "/tmp/v.html", "Plot"}},
      MessagePart{MessagePart::Input{"in", "req", {question}, false, std::nullopt}},
      MessagePart{MessagePart::Error{"e", "went wrong"}},
      MessagePart{MessagePart::Fork{"f", "c0", "Earlier chat"}},
      MessagePart{MessagePart::Switch{"s", "gpt-5", "o3", "codex", std::nullopt}},
      tool_part("w", ToolCall::WriteFile{"a.txt", "the whole file"}),
      tool_part("ed", ToolCall::EditFile{"b.txt", "old", "new"}, review(Denied, std::string(33, 'r'), reason)),
      tool_part("m", ToolCall::Mcp{"srv", "Agent", json_of(R"({"prompt":"go","model":" gpt-5 "})")},
                review(Approved, risk32, std::nullopt)),
      tool_part("x", ToolCall::Exec{"ls -la"}, review(Reviewing, std::nullopt, std::nullopt)),
      tool_part("wf", ToolCall::WebFetch{"https://example.com", "summarise it"},
                review(TimedOut, repeat("😀", 40), repeat("é", 600) + "€")),
      tool_part("u", ToolCall::Unknown{"lookup", json_of(R"({"q":"secret"})")}),
  };
  const std::vector<MessagePart> before = parts;

  // The first eight parts come through untouched. Tool calls lose their bulky or private input,
  // such as file contents, edit texts, the fetch prompt and the input of an unknown tool, but keep
  // what identifies them: path, address, command or name. The Agent call keeps just its model,
  // with the spaces around it trimmed.
  const std::vector<MessagePart> want = {
      parts[0], parts[1], parts[2], parts[3], parts[4], parts[5], parts[6], parts[7],
      tool_part("w", ToolCall::WriteFile{"a.txt", std::nullopt}),
      tool_part("ed", ToolCall::EditFile{"b.txt", std::nullopt, std::nullopt},
                review(Denied, std::string(32, 'r') + "…", std::string(597, 'x') + "…")),
      tool_part("m", ToolCall::Mcp{"srv", "Agent", json_of(R"({"model":"gpt-5"})")},
                review(Approved, risk32, std::nullopt)),
      tool_part("x", ToolCall::Exec{"ls -la"}, review(Reviewing, std::nullopt, std::nullopt)),
      tool_part("wf", ToolCall::WebFetch{"https://example.com", std::nullopt},
                review(TimedOut, repeat("😀", 32) + "…", repeat("é", 600) + "…")),
      tool_part("u", ToolCall::Unknown{"lookup", std::nullopt}),
  };
  const auto got = compact_parts(parts);
  // Stops here on a mismatch, since the loop below indexes both lists by the same position.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << i << " " << got[i].id();
  EXPECT_EQ(parts, before) << "the input is left as it was";
  EXPECT_TRUE(compact_parts(std::vector<MessagePart>{}).empty());
}

// A turn's parts keep their positions, and the ones let go stay let go.
TEST(CompactParts, ATurnsHeldPartsKeepTheirPositions) {
  doc::TurnParts parts;
  parts.push(tool_part("w1", proto::ToolCall::WriteFile{"a.txt", "body"}));
  parts.push(text_part("t1", "between"));
  parts.push(tool_part("w2", proto::ToolCall::WriteFile{"b.txt", "body"}));
  // Resolving w2 removes the other reason to hold it, so its place at the end is what keeps it.
  parts.edit_tool("w2")->resolved = true;
  (void)parts.take_changes();
  parts.release_written(3);  // w1 is still running and w2 is last: only the text goes

  const doc::TurnParts got = compact_parts(parts);
  // A released part leaves a null slot and does not shift the others, so w2 is still found at
  // position 2.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(*got.at(0), tool_part("w1", proto::ToolCall::WriteFile{"a.txt", std::nullopt}));
  EXPECT_EQ(got.at(1), nullptr);
  ASSERT_NE(got.at(2), nullptr) << "the last part is held while it may grow";
  EXPECT_EQ(got.at(2)->get<MessagePart::Tool>().call.value,
            CallValue(proto::ToolCall::WriteFile{"b.txt", std::nullopt}));
  // Compaction works on a copy: the running turn still has the full body.
  EXPECT_EQ(std::get<proto::ToolCall::WriteFile>(parts.tool("w1")->call.value).content, "body");
}

// State shared by the calls of one test. An empty segment_ means that no segment is open;
// sync_segment fills it when it opens one and finish_segment clears it.
class SegmentHelpersTest : public ::testing::Test {
 protected:
  std::shared_ptr<doc::SessionDoc> doc_ = *doc::SessionDoc::init("c1");
  std::optional<doc::SegmentWriter> segment_;
  SegmentIds ids_{"m1", "device-1", 1'700'000'000'000};
};

TEST_F(SegmentHelpersTest, SyncOpensOnFirstPartsAndWritesThem) {
  // With no parts there is nothing to open, so the result is empty and the document gets no entry.
  EXPECT_FALSE(sync_segment(*doc_, segment_, ids_, {}).has_value());
  EXPECT_FALSE(segment_.has_value());
  EXPECT_TRUE(doc_->read_entries().empty());

  std::vector<MessagePart> parts = {text_part("p1", "hel")};
  auto first = sync_segment(*doc_, segment_, ids_, parts);
  // Two layers are checked: the outer one is empty when nothing was done, as above, and the inner
  // one tells whether the write succeeded.
  ASSERT_TRUE(first && *first);
  ASSERT_TRUE(segment_.has_value());
  // Each call passes the full list so far, not just what is new; the grown text replaces "hel" in
  // the same entry.
  parts = {text_part("p1", "hello"), exec("t1", "ls")};
  auto second = sync_segment(*doc_, segment_, ids_, parts);
  ASSERT_TRUE(second && *second);

  auto entries = doc_->read_entries();
  ASSERT_EQ(entries.size(), 1u);  // one entry, opened once
  EXPECT_EQ(entries[0].id, "m1");
  EXPECT_EQ(entries[0].device_id, "device-1");
  EXPECT_EQ(entries[0].status, doc::MessageStatus::Streaming);
  EXPECT_EQ(entries[0].parts, parts);
}

TEST_F(SegmentHelpersTest, FinishClosesTheSegment) {
  std::vector<MessagePart> parts = {text_part("p1", "done")};
  ASSERT_TRUE(*sync_segment(*doc_, segment_, ids_, parts));
  auto finished = finish_segment(*doc_, segment_, ids_, parts, doc::MessageStatus::Complete);
  ASSERT_TRUE(finished && *finished);
  EXPECT_FALSE(segment_.has_value());
  auto entries = doc_->read_entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].status, doc::MessageStatus::Complete);
  EXPECT_EQ(entries[0].parts, parts);
}

TEST_F(SegmentHelpersTest, FinishWithoutSegmentOpensOneOnlyForParts) {
  EXPECT_FALSE(finish_segment(*doc_, segment_, ids_, {}, doc::MessageStatus::Complete).has_value());
  EXPECT_TRUE(doc_->read_entries().empty());

  std::vector<MessagePart> parts = {text_part("p1", "cut short")};
  // No segment is open here, so this single call opens one, writes the parts and closes it. Parts
  // that were never synced are therefore still stored when a turn ends early.
  auto finished = finish_segment(*doc_, segment_, ids_, parts, doc::MessageStatus::Aborted);
  ASSERT_TRUE(finished && *finished);
  auto entries = doc_->read_entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].status, doc::MessageStatus::Aborted);
  EXPECT_EQ(entries[0].parts, parts);
}

// What the document gets is the compacted form; the turn keeps its parts
// whole, and a later change to a written part keeps the stored form bare.
TEST_F(SegmentHelpersTest, PartsAreWrittenCompactedAndKeptWhole) {
  using Event = proto::AgentEvent;
  // 800 characters, well past the limit of 600 for a reason.
  const std::string long_reason = repeat("why ", 200);
  std::vector<Event> events = {
      Event{Event::ToolCall{"w1", proto::ToolCall{proto::ToolCall::WriteFile{"a.txt", "the whole file"}}}},
      Event{Event::ToolReviewed{"w1", review(proto::ToolReviewStatus::Reviewing, "medium", long_reason)}},
  };
  doc::TurnParts parts;
  std::vector<MessagePart> plain;
  // Feeds each event to both the turn and a plain list. The list is the reference: compacting it
  // gives what the document should hold after every write.
  auto fold = [&](const Event& e) {
    parts.fold(e);
    doc::fold_event_into_parts(plain, e);
  };
  for (const auto& e : events) fold(e);
  auto first = sync_segment(*doc_, segment_, ids_, parts);
  ASSERT_TRUE(first && *first);
  ASSERT_EQ(doc_->read_entries().size(), 1u);
  EXPECT_EQ(doc_->read_entries()[0].parts, compact_parts(plain));
  EXPECT_EQ(std::get<proto::ToolCall::WriteFile>(parts.tool("w1")->call.value).content, "the whole file");

  // The result changes a part that has already been written, so the next sync has to update the
  // stored call without bringing its file content back.
  Event::ToolResult result;
  result.id = "w1";
  fold(Event{std::move(result)});
  fold(Event{Event::TextDelta{"Wrote it."}});
  auto second = sync_segment(*doc_, segment_, ids_, parts);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(doc_->read_entries()[0].parts, compact_parts(plain));

  // This call reaches the document through finish_segment alone, which shows that closing also
  // writes changes no sync has seen.
  fold(Event{Event::ToolCall{"e1", proto::ToolCall{proto::ToolCall::EditFile{"a.txt", "whole", "new"}}}});
  auto finished = finish_segment(*doc_, segment_, ids_, parts, doc::MessageStatus::Complete);
  ASSERT_TRUE(finished && *finished);
  const auto entries = doc_->read_entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].status, doc::MessageStatus::Complete);
  EXPECT_EQ(entries[0].parts, compact_parts(plain));
  const auto& stored = entries[0].parts[0].get<MessagePart::Tool>();
  EXPECT_TRUE(stored.resolved);
  EXPECT_EQ(stored.call.value, CallValue(proto::ToolCall::WriteFile{"a.txt", std::nullopt}));
  // Character 600 is the space after a "why", so trimming leaves 599 before the ellipsis.
  EXPECT_EQ(stored.review->reason, long_reason.substr(0, 599) + "…");
}

TEST_F(SegmentHelpersTest, PlainListsAreWrittenCompactedToo) {
  // Same rule for callers that hold a plain vector instead of a turn: both the sync and the finish
  // must store the bare form, with the risk cut from 40 characters to 32.
  const std::vector<MessagePart> parts = {
      tool_part("w1", proto::ToolCall::WriteFile{"a.txt", "the whole file"},
                review(proto::ToolReviewStatus::Approved, std::string(40, 'r'), std::nullopt))};
  ASSERT_TRUE(*sync_segment(*doc_, segment_, ids_, parts));
  EXPECT_EQ(doc_->read_entries()[0].parts, compact_parts(parts));
  ASSERT_TRUE(*finish_segment(*doc_, segment_, ids_, parts, doc::MessageStatus::Complete));
  const auto entries = doc_->read_entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].parts, compact_parts(parts));
  EXPECT_EQ(entries[0].parts[0].get<MessagePart::Tool>().review->risk, std::string(32, 'r') + "…");
}

TEST_F(SegmentHelpersTest, ChatSpawnFromBufferedPartsOrTheDocument) {
  // A spawn is a tool named "Agent", alone or followed by a colon and a title. "Agentic" only
  // shares the prefix, a4 has the word as its command, and a5 is in neither the list nor the
  // document.
  const std::vector<MessagePart> buffered = {tool("a1", "Agent"), tool("a2", "Agent: review the diff"),
                                             tool("a3", "Agentic"), exec("a4", "Agent")};
  EXPECT_TRUE(is_chat_spawn("a1", buffered, *doc_));
  EXPECT_TRUE(is_chat_spawn("a2", buffered, *doc_));
  EXPECT_FALSE(is_chat_spawn("a3", buffered, *doc_));
  EXPECT_FALSE(is_chat_spawn("a4", buffered, *doc_));
  EXPECT_FALSE(is_chat_spawn("a5", buffered, *doc_));

  // A spawn written in an earlier segment is known from the document.
  std::vector<MessagePart> earlier = {tool("d1", "Agent: explore"), tool("d2", "Agentic")};
  // Compaction drops the input of such calls but keeps their name, which is what the lookup in the
  // document relies on.
  ASSERT_TRUE(*finish_segment(*doc_, segment_, ids_, earlier, doc::MessageStatus::Complete));
  EXPECT_TRUE(is_chat_spawn("d1", buffered, *doc_));
  EXPECT_FALSE(is_chat_spawn("d2", buffered, *doc_));
}

TEST(SessionHelpers, BinaryIdentityFollowsTheFileOnDisk) {
  TempDir tmp;
  const auto exe = tmp / "agent";
  { std::ofstream(exe) << "#!/bin/sh\n"; }
  std::filesystem::create_symlink(exe, tmp / "agent-link");

  // Wraps a fixed path as a locator, copying it so that the locator does not depend on the
  // argument's lifetime.
  auto at = [](std::filesystem::path p) -> ExecutableLocator { return [p] { return std::optional(p); }; };
  // The identity is built from the resolved path, the modification time and the size, so going
  // through the link gives the same string as the file itself.
  auto identity = binary_identity(at(tmp / "agent-link"));
  ASSERT_TRUE(identity);
  const std::string canonical = std::filesystem::canonical(exe).string();
  EXPECT_TRUE(identity->starts_with(canonical + ":Some(SystemTime { tv_sec: ")) << *identity;
  // The script is 10 bytes long, newline included.
  EXPECT_TRUE(identity->ends_with(" }):10")) << *identity;
  EXPECT_EQ(binary_identity(at(exe)), identity);

  // Replacing the file changes the identity.
  { std::ofstream(exe) << "#!/bin/sh\nexit 0\n"; }
  // The new content is 17 bytes, so the identity differs even if both writes get the same
  // timestamp.
  auto replaced = binary_identity(at(exe));
  ASSERT_TRUE(replaced);
  EXPECT_NE(replaced, identity);

  // Three ways to have no identity: the path does not exist, the locator finds nothing, or there
  // is no locator to call at all.
  EXPECT_FALSE(binary_identity(at(tmp / "missing")));
  EXPECT_FALSE(binary_identity([] { return std::optional<std::filesystem::path>(); }));
  EXPECT_FALSE(binary_identity(ExecutableLocator{}));
}

TEST(SessionHelpers, CliReplacedRecentlyLooksAtTheLastMinute) {
  TempDir tmp;
  const auto exe = tmp / "agent";
  { std::ofstream(exe) << "x"; }
  const ExecutableLocator locate = [exe] { return std::optional(exe); };
  // Reads the file's real modification time, so the bounds below are measured from it and not from
  // the moment the test runs.
  struct stat st {};
  ASSERT_EQ(::stat(exe.c_str(), &st), 0);
  // Joins seconds and nanoseconds, then casts because the system clock may tick more coarsely than
  // nanoseconds.
  const auto modified = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));

  EXPECT_TRUE(cli_replaced_recently(locate, modified));
  // The window includes its start and excludes its end: an age of 0 or 59 seconds counts as
  // recent, 60 does not.
  EXPECT_TRUE(cli_replaced_recently(locate, modified + 59s));
  EXPECT_FALSE(cli_replaced_recently(locate, modified + 60s));
  EXPECT_FALSE(cli_replaced_recently(locate, modified - 1s));  // a time in the future
  // Without a second argument the age is taken against the current time.
  EXPECT_TRUE(cli_replaced_recently(locate));                  // just written
  // A file that cannot be found counts as not replaced.
  EXPECT_FALSE(cli_replaced_recently([&] { return std::optional(tmp / "missing"); }));
}

}  // namespace
}  // namespace tavik::engine
