/*
 * Feeds output to a SubagentSink and reads the session document back to see what was stored. Parts
 * gather in the sink's buffer, are marked as changed, and reach the document with a flush; a user
 * message or the finish first writes what is still buffered and then closes the open message. The
 * fixture shares the document with the sink, so the tests can read it at any point, even after the
 * sink has finished.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/time.hpp"
#include "doc/schema_parts.hpp"
#include "engine/sessions/subagent_sink.hpp"
#include "json/json.hpp"
#include "support/transcript_parts.hpp"

namespace tavik::engine {
namespace {

using doc::MessagePart;
using doc::MessageRole;
using doc::MessageStatus;
using doc::SessionMessageEntry;
using tavik::testing::text_part;

struct SinkFixture {
  // Declared before the sink because members are initialized in this order and the sink is built
  // from it.
  std::shared_ptr<doc::SessionDoc> doc = doc::SessionDoc::init("c1--sub--worker_1").value();
  // "m-1" turns up as the id of the first assistant message and "dev-1" as the device of the
  // user's message.
  SubagentSink sink{"c1--sub--worker_1", doc, SegmentIds{"m-1", "dev-1", base::now_ms()}};

  // Adding to the buffer and marking the change are two separate steps on the sink; this keeps
  // them together.
  void say(std::string id, std::string body) {
    sink.parts().push(text_part(std::move(id), std::move(body)));
    sink.mark_changed();
  }
  std::vector<SessionMessageEntry> entries() const { return doc->read_entries(); }
};

// Parts of other kinds are skipped, so the result can be shorter than the entry's list of parts.
std::vector<std::string> texts(const SessionMessageEntry& entry) {
  std::vector<std::string> out;
  for (const auto& part : entry.parts)
    if (const auto* t = std::get_if<MessagePart::Text>(&part.value)) out.push_back(t->text);
  return out;
}

TEST(SubagentSink, AFlushWritesOnlyWhatChanged) {
  SinkFixture f;
  // Two cases without content: a flush with nothing marked, and one marked as changed with an
  // empty buffer. Neither may leave an empty message behind.
  f.sink.flush();
  f.sink.mark_changed();
  f.sink.flush();
  EXPECT_TRUE(f.entries().empty()) << "nothing buffered, nothing written";
  EXPECT_FALSE(f.sink.has_open_segment());

  f.say("p1", "looking");
  f.sink.flush();
  EXPECT_FALSE(f.sink.changed());
  // The buffer keeps "looking" after the first flush, so the second one extends the same message
  // instead of replacing its text.
  f.say("p2", "found it");
  f.sink.flush();
  const auto entries = f.entries();
  ASSERT_EQ(entries.size(), 1u) << "two flushes write into one message";
  EXPECT_EQ(entries[0].id, "m-1");
  EXPECT_EQ(entries[0].role, MessageRole::Assistant);
  EXPECT_EQ(entries[0].status, MessageStatus::Streaming);
  EXPECT_EQ(texts(entries[0]), (std::vector<std::string>{"looking", "found it"}));
}

TEST(SubagentSink, ASteerClosesTheMessageAndTheNextOutputStartsAnother) {
  SinkFixture f;
  f.say("p1", "first");
  f.sink.flush();
  // Left unflushed on purpose: push_user has to write it into the old message before closing that,
  // or the text would be lost.
  f.say("p2", "not flushed yet");
  f.sink.push_user("try the other file");
  EXPECT_FALSE(f.sink.has_open_segment());
  EXPECT_TRUE(f.sink.parts().empty());
  // Uses the part id "p1" again. The buffer was emptied by the steer, so this is a new part in a
  // new message and must not alter "first".
  f.say("p1", "second");
  f.sink.flush();

  const auto entries = f.entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].status, MessageStatus::Complete);
  EXPECT_EQ(texts(entries[0]), (std::vector<std::string>{"first", "not flushed yet"}));
  EXPECT_EQ(entries[1].role, MessageRole::User);
  ASSERT_EQ(entries[1].parts.size(), 1u);
  EXPECT_EQ(entries[1].parts[0], text_part("t0", "try the other file"));
  EXPECT_EQ(entries[1].device_id, "dev-1");
  EXPECT_EQ(entries[2].role, MessageRole::Assistant);
  EXPECT_EQ(texts(entries[2]), std::vector<std::string>{"second"});
  // The id given at construction serves the first message only; a repeated id would make two
  // messages indistinguishable.
  EXPECT_NE(entries[2].id, entries[0].id);
  EXPECT_NE(entries[2].id, entries[1].id);
}

TEST(SubagentSink, ASteerBeforeAnyOutputWritesOnlyTheUserMessage) {
  SinkFixture f;
  f.sink.push_user("start with the tests");
  const auto entries = f.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].role, MessageRole::User);
}

TEST(SubagentSink, FinishingClosesTheMessageAndReturnsTheTranscript) {
  SinkFixture f;
  f.say("p1", "partial");
  f.sink.flush();
  f.say("p2", "unflushed");
  // finish is called on an rvalue and uses up the sink, so nothing more is sent through it. It
  // also has to store "unflushed" and give the open message the status passed in.
  auto transcript = std::move(f.sink).finish(MessageStatus::Aborted);
  ASSERT_TRUE(transcript);
  auto read = json::read_text<std::vector<SessionMessageEntry>>(*transcript);
  ASSERT_TRUE(read) << *transcript;
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ((*read)[0].status, MessageStatus::Aborted);
  EXPECT_EQ(texts((*read)[0]), (std::vector<std::string>{"partial", "unflushed"}));
  // The returned JSON and the document must agree entry for entry, not just in their texts.
  EXPECT_EQ(*read, f.entries());
}

TEST(SubagentSink, FinishingWithoutOutputStillReturnsTheTranscript) {
  SinkFixture f;
  // With no output there is no message to close, and the transcript is an empty JSON array rather
  // than a missing value.
  EXPECT_EQ(std::move(f.sink).finish(MessageStatus::Complete), "[]");

  SinkFixture g;
  g.sink.push_user("hello");
  auto transcript = std::move(g.sink).finish(MessageStatus::Complete);
  ASSERT_TRUE(transcript);
  auto read = json::read_text<std::vector<SessionMessageEntry>>(*transcript);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ((*read)[0].role, MessageRole::User);
}

// Every write of the sink (a flush, the close before a steer, the finish)
// stores the parts compacted: tool calls without their bulky arguments and
// reviews with their texts cut.
TEST(SubagentSink, ToolPartsAreStoredCompactedOnEveryWrite) {
  using Event = proto::AgentEvent;
  using proto::ToolCall;
  SinkFixture f;
  auto fold = [&](Event e) {
    f.sink.parts().fold(e);
    f.sink.mark_changed();
  };
  // Reads the document again on every call, so it shows stored parts and not the buffer's. at()
  // throws on a wrong index, which fails the test instead of reading out of bounds.
  auto stored_tool = [&](std::size_t entry, std::size_t part) {
    return f.entries().at(entry).parts.at(part).get<MessagePart::Tool>();
  };
  fold(Event{Event::ToolCall{"w1", ToolCall{ToolCall::WriteFile{"a.txt", "the whole file"}}}});
  f.sink.flush();
  // The path stays and only the content is dropped, so the call can still be recognized.
  EXPECT_EQ(stored_tool(0, 0).call, (ToolCall{ToolCall::WriteFile{"a.txt", std::nullopt}}));

  fold(Event{Event::ToolReviewed{"w1", {proto::ToolReviewStatus::Denied, std::string(50, 'r'), std::nullopt}}});
  f.sink.push_user("leave that file alone");
  // No flush came after the review, so this is the write done by push_user: 50 characters of risk
  // text are cut to 32 plus an ellipsis.
  EXPECT_EQ(stored_tool(0, 0).review->risk, std::string(32, 'r') + "…");
  EXPECT_EQ(stored_tool(0, 0).call, (ToolCall{ToolCall::WriteFile{"a.txt", std::nullopt}}));

  fold(Event{Event::ToolCall{"e1", ToolCall{ToolCall::EditFile{"b.txt", "old", "new"}}}});
  ASSERT_TRUE(std::move(f.sink).finish(MessageStatus::Complete));
  ASSERT_EQ(f.entries().size(), 3u);
  // Entry 0 is the closed assistant message and entry 1 the user's, so the edit lands in entry 2.
  // It was never flushed, which leaves finish as the write that dropped both texts.
  EXPECT_EQ(stored_tool(2, 0).call, (ToolCall{ToolCall::EditFile{"b.txt", std::nullopt, std::nullopt}}));
}

}  // namespace
}  // namespace tavik::engine
