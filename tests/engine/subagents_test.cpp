/*
 * Feeds agent events to an EventApplier and checks what its subagent handling leaves behind. A
 * tool call is applied first, then events wrapped under that call's id, which reach the subagent's
 * own document and the chip, the call's tool part in the parent. The fixture's hooks stand between
 * the applier and the test: one hands out in-memory session documents, the other records each
 * running count it is told. Text waits for a commit before it can be read back from a document, so
 * the order of apply, commit and read matters throughout.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "doc/schema.hpp"
#include "engine/sessions/apply_events.hpp"
#include "engine/sessions/subagents.hpp"
#include "support/log_capture.hpp"
#include "engine/text_bounds.hpp"

namespace tavik::engine {
namespace {

using Event = proto::AgentEvent;
using doc::MessagePart;
using testing::LogCapture;

constexpr std::string_view kChat = "parent";

// An Unknown tool named "Agent" is the kind of call whose subagent gets a document in these tests;
// the Exec call below is the contrasting case.
Event agent_call(std::string id) {
  proto::ToolCall call;
  call.value = proto::ToolCall::Unknown{"Agent", std::nullopt};
  return Event{Event::ToolCall{std::move(id), std::move(call)}};
}
Event exec_call(std::string id) {
  proto::ToolCall call;
  call.value = proto::ToolCall::Exec{"ls"};
  return Event{Event::ToolCall{std::move(id), std::move(call)}};
}
// The id must equal that of the call applied before it, since this is what ties the inner event to
// its chip. Boxed is needed because an Event here holds another Event.
Event sub(std::string id, Event inner) { return Event{Event::Subagent{std::move(id), proto::Boxed<Event>(std::move(inner))}}; }
Event done(proto::DoneStatus status = proto::DoneStatus::Completed) {
  Event::Done d;
  d.status = status;
  return Event{d};
}

// The result points into `entries`, so it is valid only until that vector is reassigned or
// destroyed. Null means no message has a tool part with this id.
const MessagePart::Tool* find_tool(const std::vector<doc::SessionMessageEntry>& entries, std::string_view id) {
  for (const auto& entry : entries)
    for (const auto& part : entry.parts)
      if (const auto* tool = part.get_if<MessagePart::Tool>(); tool && tool->id == id) return tool;
  return nullptr;
}

// A parent chat's document and the documents of its subagents' chats, all
// real session documents.
class SubagentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto doc = doc::SessionDoc::init(kChat);
    ASSERT_TRUE(doc);
    parent_ = *doc;
  }

  // The hooks capture `this`, so the applier must not outlive the fixture. It comes back with a
  // turn already begun, ready for events.
  EventApplier make(ApplyHooks apply_hooks = {}) {
    SubagentHooks hooks;
    hooks.open_doc = [this](std::string_view id) -> EngineResult<std::shared_ptr<const doc::SessionDoc>> {
      // Counted before the refusal check, so failed attempts show up too and a test can tell one
      // refused open from repeated ones.
      ++opens_;
      if (refuse_open_) return std::unexpected(EngineError::other("disk full"));
      // One document is kept per id, so opening the same id again yields the transcript already
      // written. A refused open returns before this and leaves no entry in the map.
      auto& slot = docs_[std::string(id)];
      if (!slot) slot = *doc::SessionDoc::init(id);
      return slot;
    };
    // Keeps the whole sequence of reported counts rather than the latest, so a repeated or missing
    // report is visible.
    hooks.set_running_subagents = [this](std::uint32_t n) { counts_.push_back(n); };
    EventApplier::Config config{std::string(kChat), "device-1", parent_, nullptr, nullptr, {}};
    config.hooks = std::move(apply_hooks);
    config.subagents = std::move(hooks);
    EventApplier applier(std::move(config));
    applier.begin_turn("msg-1", 1'000);
    return applier;
  }

  std::shared_ptr<doc::SessionDoc> parent_;
  std::map<std::string, std::shared_ptr<doc::SessionDoc>> docs_;
  std::vector<std::uint32_t> counts_;
  int opens_ = 0;
  bool refuse_open_ = false;
  // Read once per test and passed to most calls, so results do not depend on how long the test
  // takes.
  EventApplier::Clock::time_point now_ = EventApplier::Clock::now();
};

TEST_F(SubagentsTest, AChatSpawnGetsItsOwnTranscriptAndItsChipFollowsIt) {
  auto applier = make();
  applier.apply(agent_call("spawn-1"), now_);
  EXPECT_EQ(applier.apply(sub("spawn-1", Event{Event::TextDelta{"looking"}}), now_), Applied::Subagent);

  const std::string doc_id = subagent_doc_id(kChat, "spawn-1");
  ASSERT_TRUE(docs_.contains(doc_id));
  EXPECT_EQ(applier.subagents().live(), 1u);
  EXPECT_EQ(counts_, std::vector<std::uint32_t>{1});
  const auto& tool = applier.parts().at(0)->get<MessagePart::Tool>();
  EXPECT_EQ(tool.subagent_ref, doc_id);
  EXPECT_EQ(tool.subagent_status, doc::SubagentStatus::Running);

  // The subagent's words reach its document at the parent's commit.
  EXPECT_TRUE(docs_[doc_id]->read_entries().empty());
  ASSERT_TRUE(applier.commit_deadline());
  // Handing in the deadline itself as the current time commits the pending text without a real
  // wait.
  applier.commit(*applier.commit_deadline());
  auto entries = docs_[doc_id]->read_entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(std::get<MessagePart::Text>(entries[0].parts[0].value).text, "looking");
  EXPECT_EQ(entries[0].status, doc::MessageStatus::Streaming);

  applier.apply(sub("spawn-1", done()), now_);
  EXPECT_EQ(applier.subagents().live(), 0u);
  EXPECT_EQ(counts_, (std::vector<std::uint32_t>{1, 0}));
  // No commit was made after the end event, so applying that event must itself have written the
  // final status.
  EXPECT_EQ(docs_[doc_id]->read_entries()[0].status, doc::MessageStatus::Complete);
  EXPECT_EQ(applier.parts().at(0)->get<MessagePart::Tool>().subagent_status, doc::SubagentStatus::Done);

  // An ended subagent without a transcript writer is quiet until spoken to.
  applier.apply(sub("spawn-1", Event{Event::TextDelta{"stray"}}), now_);
  EXPECT_EQ(applier.subagents().live(), 0u);
  applier.apply(sub("spawn-1", Event{Event::UserMessage{"one more thing"}}), now_);
  EXPECT_EQ(applier.subagents().live(), 1u);
  entries = docs_[doc_id]->read_entries();
  // The first reply and the new user message make two: the stray text added no entry of its own,
  // and the user message needed no commit to be readable.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].role, doc::MessageRole::User);
  EXPECT_EQ(std::get<MessagePart::Text>(entries[1].parts[0].value).text, "one more thing");
  applier.apply(sub("spawn-1", Event{Event::TextDelta{"again"}}), now_);
  applier.commit(now_);
  entries = docs_[doc_id]->read_entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(std::get<MessagePart::Text>(entries[2].parts[0].value).text, "again");

  // The run ends with the subagent still working.
  applier.end_run();
  EXPECT_EQ(counts_.back(), 0u);
  // The third entry was still streaming when the run ended, so it closes as Aborted, unlike the
  // first, which its own end event completed.
  EXPECT_EQ(docs_[doc_id]->read_entries()[2].status, doc::MessageStatus::Aborted);
}

TEST_F(SubagentsTest, ASpawnInAClosedSegmentIsShownByItsChip) {
  auto applier = make();
  applier.apply(agent_call("spawn-2"), now_);
  applier.apply(Event{Event::Steered{}}, now_);  // the spawning call's message is written and closed

  applier.apply(sub("spawn-2", Event{Event::TextDelta{"hi"}}), now_);
  const std::string doc_id = subagent_doc_id(kChat, "spawn-2");
  // The chip is looked up in the parent's stored document, because the steer closed the message
  // that holds the call.
  auto entries = parent_->read_entries();
  const auto* chip = find_tool(entries, "spawn-2");
  ASSERT_NE(chip, nullptr);
  EXPECT_EQ(chip->subagent_ref, doc_id);
  EXPECT_EQ(chip->subagent_status, doc::SubagentStatus::Running);

  applier.apply(sub("spawn-2", done(proto::DoneStatus::Errored)), now_);
  entries = parent_->read_entries();
  // Reassigning `entries` invalidated the earlier pointer, so the chip has to be found again.
  chip = find_tool(entries, "spawn-2");
  ASSERT_NE(chip, nullptr);
  EXPECT_EQ(chip->subagent_status, doc::SubagentStatus::Failed);
}

TEST_F(SubagentsTest, ASubagentWhoseDocumentCannotOpenLivesAsAChip) {
  LogCapture logs;
  refuse_open_ = true;
  auto applier = make();
  applier.apply(agent_call("spawn-3"), now_);
  applier.apply(sub("spawn-3", Event{Event::TextDelta{"x"}}), now_);
  applier.apply(sub("spawn-3", Event{Event::TextDelta{"y"}}), now_);

  auto warned = logs.with_message("subagent doc open failed (chip-only)");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("doc"), subagent_doc_id(kChat, "spawn-3"));
  // Two events arrived but one open was tried: after a refusal the subagent stays chip-only and is
  // not retried, which also keeps the warning to one.
  EXPECT_EQ(opens_, 1);
  EXPECT_TRUE(applier.subagents().chip_only("spawn-3"));
  EXPECT_EQ(applier.subagents().live(), 0u);
  // A chip-only subagent is not counted as live, so no running count was reported at all.
  EXPECT_TRUE(counts_.empty());

  applier.apply(sub("spawn-3", done()), now_);
  EXPECT_EQ(applier.parts().at(0)->get<MessagePart::Tool>().subagent_status, doc::SubagentStatus::Done);
}

TEST_F(SubagentsTest, ASubagentOfAnOrdinaryToolGetsNoDocument) {
  auto applier = make();
  applier.apply(exec_call("call-4"), now_);
  applier.apply(sub("call-4", Event{Event::TextDelta{"x"}}), now_);
  // Zero opens sets this apart from the refused case: for an Exec call the hook is not even asked.
  EXPECT_EQ(opens_, 0);
  EXPECT_TRUE(applier.subagents().chip_only("call-4"));
  EXPECT_TRUE(docs_.empty());
}

// A subagent's own transcript keeps the bounds of text the parent's does:
// what it writes past 2 MiB of one message, or 8 MiB of one run until it
// ends, is left out before it is journaled, published or stored, with the
// same notice where it was cut. The parent's own bounds are its own.
TEST_F(SubagentsTest, ASubagentsTranscriptKeepsTheBoundsOfTextOfAMessageAndATurn) {
  // Declared before the applier because the publish hook holds a reference to it. It sums text
  // deltas inside subagent events and leaves out the parent's own.
  std::size_t published_text = 0;
  ApplyHooks hooks;
  hooks.publish = [&](const Event& e) {
    if (const auto* s = std::get_if<Event::Subagent>(&e.value))
      if (const auto* t = std::get_if<Event::TextDelta>(&s->event->value)) published_text += t->text.size();
  };
  auto applier = make(std::move(hooks));
  applier.apply(agent_call("spawn-1"), now_);
  const std::string doc_id = subagent_doc_id(kChat, "spawn-1");
  const std::string piece = text_bounds::bounded_piece();

  // 16 MiB into the subagent's first message: 2 MiB of it are kept.
  for (int i = 0; i < 24; ++i) applier.apply(sub("spawn-1", Event{Event::TextDelta{piece}}), now_);
  applier.commit(now_);
  // The extra 200 bytes are slack over the bound, as a notice is added where the text is cut.
  EXPECT_LE(published_text, kMessageTextBytes + 200);
  ASSERT_TRUE(docs_.contains(doc_id));
  auto entries = docs_[doc_id]->read_entries();
  ASSERT_EQ(entries.size(), 1u);
  text_bounds::expect_message_cut(text_bounds::message_text(entries[0]));

  // Each message after one sent to it has room again, until the
  // bound of its run cuts one and keeps nothing more.
  for (int message = 0; message < 5; ++message) {
    applier.apply(sub("spawn-1", Event{Event::UserMessage{"go on"}}), now_);
    // With 24 pieces making 16 MiB, five are about 3.3 MiB, enough to overfill a 2 MiB message.
    // The first message kept 2 MiB, so three more bring the run to its 8 MiB and the remaining
    // rounds find no room.
    for (int i = 0; i < 5; ++i) applier.apply(sub("spawn-1", Event{Event::TextDelta{piece}}), now_);
  }
  // Four bytes are refused although a user message came since the first cut, so it is the run's
  // bound that applies here.
  EXPECT_EQ(applier.apply(sub("spawn-1", Event{Event::TextDelta{"more"}}), now_), Applied::Dropped);
  EXPECT_LE(published_text, kTurnTextBytes + 1000);
  EXPECT_EQ(applier.apply(Event{Event::TextDelta{"the parent's own"}}, now_), Applied::Shown);
  applier.apply(sub("spawn-1", done()), now_);
  text_bounds::expect_turn_cut(docs_[doc_id]->read_entries());

  // Woken again after its end, it has room again.
  applier.apply(sub("spawn-1", Event{Event::UserMessage{"one more"}}), now_);
  // The same kind of small delta that was dropped above is accepted now, which shows that the end
  // event and the wake-up gave the run a new allowance.
  EXPECT_EQ(applier.apply(sub("spawn-1", Event{Event::TextDelta{"fresh"}}), now_), Applied::Subagent);
}

}  // namespace
}  // namespace tavik::engine
