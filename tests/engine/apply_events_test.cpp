#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "doc/parts.hpp"
#include "doc/schema.hpp"
#include "engine/sessions/apply_events.hpp"
#include "store/run_journal.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "engine/text_bounds.hpp"
#include "support/transcript_parts.hpp"

namespace tavik::engine {
namespace {

using namespace std::chrono_literals;
using Event = proto::AgentEvent;
using doc::MessagePart;
using testing::LogCapture;
using testing::TempDir;

constexpr std::string_view kChat = "chat-1";

using tavik::testing::text_delta;
Event exec_call(std::string id, std::string command) {
  proto::ToolCall call;
  call.value = proto::ToolCall::Exec{std::move(command)};
  return Event{Event::ToolCall{std::move(id), std::move(call)}};
}
Event result(std::string id, std::optional<std::string> output = std::nullopt) {
  Event::ToolResult r;
  r.id = std::move(id);
  r.output = std::move(output);
  return Event{std::move(r)};
}
Event started(std::string session) {
  Event::SessionStarted s;
  s.harness = proto::HarnessId::Mock;
  s.session_id = std::move(session);
  s.cwd = "/work";
  return Event{std::move(s)};
}
Event done(proto::DoneStatus status = proto::DoneStatus::Completed) {
  Event::Done d;
  d.status = status;
  return Event{std::move(d)};
}

// A real session document and a real run journal in a temporary folder,
// with hooks that record what reached them.
class ApplyEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto journal = store::RunJournal::open(tmp_ / "data");
    ASSERT_TRUE(journal) << journal.error().display();
    journal_ = *journal;
    auto doc = doc::SessionDoc::init(kChat);
    ASSERT_TRUE(doc) << doc.error().display();
    doc_ = *doc;
  }

  EventApplier make(ApplyHooks hooks = {}) {
    hooks.set_status = [this](proto::SessionStatus s, bool fresh) { statuses_.emplace_back(s, fresh); };
    hooks.note_message = [this](std::string_view t) { noted_.emplace_back(t); };
    hooks.steer_delivered = [this] { ++steers_delivered_; };
    EventApplier applier({std::string(kChat), "device-1", doc_, journal_, tools_, live_turn_, std::move(hooks)});
    applier.begin_turn("msg-1", 1'000);
    return applier;
  }

  // The journal's events for the chat, oldest first.
  std::vector<Event> journaled() {
    journal_->flush(kChat);
    auto rev = journal_->events_rev(kChat);
    EXPECT_TRUE(rev);
    std::vector<Event> out;
    while (true) {
      auto line = rev->next();
      EXPECT_TRUE(line);
      if (!line || !*line) break;
      out.insert(out.begin(), (*line)->event);
    }
    return out;
  }

  std::vector<doc::SessionMessageEntry> entries() const { return doc_->read_entries(); }

  TempDir tmp_;
  std::shared_ptr<store::RunJournal> journal_;
  std::shared_ptr<doc::SessionDoc> doc_;
  std::shared_ptr<RunningTools> tools_ = std::make_shared<RunningTools>();
  std::shared_ptr<std::atomic<bool>> live_turn_ = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::pair<proto::SessionStatus, bool>> statuses_;
  std::vector<std::string> noted_;
  int steers_delivered_ = 0;
  EventApplier::Clock::time_point t0_ = EventApplier::Clock::now();
};

TEST_F(ApplyEventsTest, AStreamedTurnLandsInTheJournalAndTheDocument) {
  auto applier = make();
  EXPECT_TRUE(live_turn_->load());

  proto::ToolCall write;
  write.value = proto::ToolCall::WriteFile{"notes.md", std::string(5000, 'n')};
  const proto::ToolReview review{proto::ToolReviewStatus::Approved, "low", std::string(700, 'x')};
  const std::vector<Event> stream = {started("sess-1"),
                                     text_delta("Hello"),
                                     text_delta(" world"),
                                     exec_call("c1", "ls"),
                                     result("c1", "a\nb"),
                                     Event{Event::ToolCall{"w1", write}},
                                     Event{Event::ToolReviewed{"w1", review}},
                                     result("w1"),
                                     Event{Event::Usage{10, 20}}};
  for (const auto& e : stream) EXPECT_EQ(applier.apply(e, t0_), Applied::Shown);
  EXPECT_TRUE(applier.session_started());
  EXPECT_EQ(applier.harness_session()->session_id, "sess-1");
  EXPECT_EQ(applier.apply(done(), t0_), Applied::TurnEnded);

  std::vector<Event> all = stream;
  all.push_back(done());
  EXPECT_EQ(journaled(), all);

  auto list = entries();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, "msg-1");
  EXPECT_EQ(list[0].device_id, "device-1");
  EXPECT_EQ(list[0].status, doc::MessageStatus::Complete);
  ASSERT_EQ(list[0].parts.size(), 3u);
  EXPECT_EQ(std::get<MessagePart::Text>(list[0].parts[0].value).text, "Hello world");
  const auto& tool = list[0].parts[1].get<MessagePart::Tool>();
  EXPECT_EQ(tool.id, "c1");
  EXPECT_TRUE(tool.resolved);
  // The journal keeps the agent's call and review whole; the document keeps
  // the call without the file's content and the review's reason cut.
  const auto& wrote = list[0].parts[2].get<MessagePart::Tool>();
  EXPECT_EQ(wrote.call.value, decltype(write.value)(proto::ToolCall::WriteFile{"notes.md", std::nullopt}));
  ASSERT_TRUE(wrote.review);
  EXPECT_EQ(wrote.review->risk, "low");
  EXPECT_EQ(wrote.review->reason, std::string(600, 'x') + "…");
  EXPECT_EQ(noted_, std::vector<std::string>{"Hello world"});
  EXPECT_FALSE(live_turn_->load());
  EXPECT_FALSE(tools_->in_tool());
}

TEST_F(ApplyEventsTest, RunningToolsRaiseInToolUntilTheirResults) {
  auto applier = make();
  applier.apply(exec_call("c1", "sleep 1"), t0_);
  EXPECT_EQ(tools_->count(), 1u);
  EXPECT_TRUE(tools_->in_tool());
  applier.apply(exec_call("c2", "sleep 2"), t0_);
  EXPECT_EQ(tools_->count(), 2u);
  applier.apply(result("c1"), t0_);
  EXPECT_EQ(tools_->count(), 1u);
  EXPECT_TRUE(tools_->in_tool());

  // The plan is no tool; a result for a call that is not running lowers nothing.
  Event plan = exec_call(std::string(kPlanToolId), "plan");
  applier.apply(plan, t0_);
  applier.apply(result("never-called"), t0_);
  EXPECT_EQ(tools_->count(), 1u);

  applier.apply(result("c2"), t0_);
  EXPECT_EQ(tools_->count(), 0u);
  EXPECT_FALSE(tools_->in_tool());

  // A result before its call: the call does not count as running.
  applier.apply(result("c3"), t0_);
  applier.apply(exec_call("c3", "late"), t0_);
  EXPECT_EQ(tools_->count(), 0u);

  applier.apply(exec_call("c4", "cut"), t0_);
  EXPECT_TRUE(tools_->in_tool());
  applier.apply(done(proto::DoneStatus::Interrupted), t0_);
  EXPECT_EQ(tools_->count(), 0u);
  EXPECT_FALSE(tools_->in_tool());
  auto list = entries();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].status, doc::MessageStatus::Aborted);
}

TEST_F(ApplyEventsTest, CommitsAreSpacedAndArmedOnlyWhenTheSegmentTurnsDirty) {
  auto applier = make();
  EXPECT_FALSE(applier.commit_deadline());

  // Nothing was committed yet: due at once.
  applier.apply(text_delta("a"), t0_);
  ASSERT_TRUE(applier.commit_deadline());
  EXPECT_EQ(*applier.commit_deadline(), t0_);
  EXPECT_TRUE(entries().empty());  // folded in memory only
  applier.commit(t0_);
  EXPECT_FALSE(applier.changed());
  ASSERT_EQ(entries().size(), 1u);
  EXPECT_EQ(entries()[0].status, doc::MessageStatus::Streaming);

  // Two deltas 10 ms apart: one write, 120 ms after the last.
  applier.apply(text_delta("b"), t0_ + 10ms);
  const auto deadline = applier.commit_deadline();
  ASSERT_TRUE(deadline);
  EXPECT_EQ(*deadline, t0_ + kCommitSpacing);
  applier.apply(text_delta("c"), t0_ + 20ms);
  EXPECT_EQ(applier.commit_deadline(), deadline);
  EXPECT_EQ(std::get<MessagePart::Text>(entries()[0].parts[0].value).text, "a");
  applier.commit(*deadline);
  EXPECT_EQ(std::get<MessagePart::Text>(entries()[0].parts[0].value).text, "abc");

  // Long after the last commit the next change is due at once.
  applier.apply(text_delta("d"), t0_ + 1s);
  EXPECT_EQ(*applier.commit_deadline(), t0_ + 1s);

  // The journal's lines are on disk after a commit.
  applier.commit(t0_ + 1s);
  EXPECT_EQ(journaled().size(), 4u);
}

TEST_F(ApplyEventsTest, ALongTurnIsWrittenWholeAndInOrderCommitByCommit) {
  ApplyHooks hooks;
  hooks.publish = [](const Event&) {};
  auto applier = make(std::move(hooks));
  auto at = t0_;
  std::size_t applied = 0;
  std::vector<MessagePart> folded;  // the turn's parts as a plain list folds them
  std::size_t most_held = 0;
  auto apply = [&](Event e) {
    doc::fold_event_into_parts(folded, e);
    applier.apply(std::move(e), at);
    if (++applied % 50 != 0) return;
    // Each commit writes what changed since the last one, however far back
    // in the turn it lies, and the entry then holds exactly the turn's parts.
    at += kCommitSpacing;
    applier.commit(at);
    const auto list = entries();
    ASSERT_EQ(list.size(), 1u);
    ASSERT_EQ(list[0].parts, folded) << "after " << applied << " events";
    most_held = std::max(most_held, applier.parts().held_count() + applier.parts().held_tool_ids());
  };
  constexpr int kSteps = 600;
  for (int k = 1; k <= kSteps; ++k) {
    const std::string id = "c" + std::to_string(k);
    apply(text_delta("Step " + std::to_string(k) + ". "));
    apply(text_delta("Reading."));
    apply(exec_call(id, "cat f" + std::to_string(k)));
    // Every tenth call's result comes a hundred steps late.
    if (k % 10 != 0) apply(result(id, "line " + std::to_string(k) + "\n"));
    if (k > 100 && (k - 100) % 10 == 0) apply(result("c" + std::to_string(k - 100), "late\n"));
  }
  apply(text_delta("All done."));
  ASSERT_EQ(applier.apply(done(), at), Applied::TurnEnded);

  // What the live turn holds between commits is the parts written since the
  // last one and the calls still waiting for their results (ten at a time
  // here), with their index entries: it does not grow with the turn.
  EXPECT_LT(most_held, 100u);
  // The ended turn holds nothing.
  EXPECT_TRUE(applier.parts().empty());
  EXPECT_EQ(applier.parts().held_count() + applier.parts().held_tool_ids(), 0u);

  const auto list = entries();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].status, doc::MessageStatus::Complete);
  ASSERT_EQ(list[0].parts.size(), 2u * kSteps + 1);
  for (int k = 1; k <= kSteps; ++k) {
    const auto& text_part = std::get<MessagePart::Text>(list[0].parts[2 * (k - 1)].value);
    EXPECT_EQ(text_part.text, "Step " + std::to_string(k) + ". Reading.");
    const auto& tool = list[0].parts[2 * (k - 1) + 1].get<MessagePart::Tool>();
    EXPECT_EQ(tool.id, "c" + std::to_string(k));
    EXPECT_TRUE(tool.resolved);
    const bool answered_late = k % 10 == 0 && k <= kSteps - 100;
    const bool never_answered = k % 10 == 0 && !answered_late;
    EXPECT_EQ(tool.output, never_answered ? std::nullopt
                                          : std::optional<std::string>(answered_late ? "late" : "line " + std::to_string(k)))
        << tool.id;
  }
}

TEST_F(ApplyEventsTest, EventsThatNeitherShowNorPublish) {
  LogCapture logs;
  ApplyHooks hooks;
  hooks.input_registered = [](std::string_view id) { return id == "known"; };
  auto applier = make(std::move(hooks));

  Event::InputRequested unknown;
  unknown.request_id = "stray";
  EXPECT_EQ(applier.apply(Event{unknown}, t0_), Applied::Dropped);
  auto warned = logs.with_message(
      "dropping harness-emitted InputRequested (unknown id; the engine input bridge owns this lifecycle)");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("chat"), kChat);
  EXPECT_EQ(warned[0].field("request"), "stray");

  EXPECT_EQ(applier.apply(Event{Event::ReasoningDelta{""}}, t0_), Applied::Dropped);
  EXPECT_EQ(applier.apply(Event{Event::ContextUsage{1234, 200'000}}, t0_), Applied::Dropped);
  ASSERT_TRUE(doc_->context_usage());
  EXPECT_EQ(applier.apply(Event{Event::PlanUsage{}}, t0_), Applied::PlanUsage);

  EXPECT_TRUE(journaled().empty());
  EXPECT_TRUE(applier.parts().empty());
  EXPECT_FALSE(applier.commit_deadline());
  EXPECT_TRUE(statuses_.empty());

  // A registered question is shown and sets the status; its answer sets it back.
  Event::InputRequested known;
  known.request_id = "known";
  EXPECT_EQ(applier.apply(Event{known}, t0_), Applied::Shown);
  Event::InputResolved answered;
  answered.request_id = "known";
  EXPECT_EQ(applier.apply(Event{answered}, t0_), Applied::Shown);
  EXPECT_EQ(statuses_, (std::vector<std::pair<proto::SessionStatus, bool>>{
                           {proto::SessionStatus::AwaitingInput, false}, {proto::SessionStatus::Working, false}}));
  EXPECT_EQ(applier.parts().size(), 1u);
  EXPECT_EQ(journaled().size(), 2u);

  // The answer to a question marked secret is journaled, shown and kept as
  // a marker; only the agent that asked gets it, through its own slot.
  Event::InputRequested secret;
  secret.request_id = "known";
  proto::UserInputQuestion password;
  password.id = "pw";
  password.header = "Database password";
  password.is_secret = true;
  proto::UserInputQuestion user;
  user.id = "user";
  secret.questions = {password, user};
  applier.apply(Event{secret}, t0_);
  Event::InputResolved typed;
  typed.request_id = "known";
  typed.answers = std::vector<proto::UserInputAnswer>{{"pw", {"hunter2-S3cret!"}}, {"user", {"alice"}}};
  applier.apply(Event{typed}, t0_);
  const auto events = journaled();
  const auto* resolved = std::get_if<Event::InputResolved>(&events.back().value);
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->answers, (std::optional<std::vector<proto::UserInputAnswer>>(
                                   {{"pw", {std::string(proto::kSecretAnswer)}}, {"user", {"alice"}}})));
  for (const Event& e : events) EXPECT_EQ(json::to_text(*json::to_value(e)).find("hunter2"), std::string::npos);
}

TEST_F(ApplyEventsTest, SteeringClosesTheSegmentAndReplaysOfItsToolsAreDropped) {
  auto applier = make();
  applier.apply(text_delta("first"), t0_);
  applier.apply(exec_call("c1", "ls"), t0_);
  applier.apply(result("c1"), t0_);
  EXPECT_EQ(applier.apply(Event{Event::Steered{}}, t0_), Applied::Shown);

  EXPECT_EQ(steers_delivered_, 1);
  EXPECT_EQ(noted_, std::vector<std::string>{"first"});
  EXPECT_EQ(statuses_, (std::vector<std::pair<proto::SessionStatus, bool>>{{proto::SessionStatus::Working, true}}));
  EXPECT_TRUE(applier.parts().empty());
  EXPECT_FALSE(applier.commit_deadline());
  const std::string next = applier.segment_ids().entry_id;
  EXPECT_FALSE(next.empty());
  EXPECT_NE(next, "msg-1");
  auto list = entries();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, "msg-1");
  EXPECT_EQ(list[0].status, doc::MessageStatus::Complete);

  // The harness repeats the earlier call in the new segment.
  const auto published = journaled().size();
  EXPECT_EQ(applier.apply(exec_call("c1", "ls"), t0_), Applied::Dropped);
  EXPECT_EQ(applier.apply(result("c1"), t0_), Applied::Dropped);
  EXPECT_EQ(tools_->count(), 0u);
  EXPECT_EQ(journaled().size(), published);

  // A steer naming the next message opens that one.
  applier.apply(text_delta("second"), t0_);
  Event::Steered named;
  named.next_assistant_message_id = "msg-3";
  applier.apply(Event{named}, t0_);
  EXPECT_EQ(applier.segment_ids().entry_id, "msg-3");
  list = entries();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].id, next);
}

// What an agent writes past the bounds of one message and of one turn is
// left out before it reaches the journal, the watchers or the document, with
// a notice where it was cut; a new message after a steer has room again
// until the turn's bound.
TEST_F(ApplyEventsTest, AMessageAndATurnKeepTheirBoundsOfText) {
  std::size_t published_text = 0;
  std::size_t published_events = 0;
  ApplyHooks hooks;
  hooks.publish = [&](const Event& e) {
    ++published_events;
    if (const auto* t = std::get_if<Event::TextDelta>(&e.value)) published_text += t->text.size();
    if (const auto* r = std::get_if<Event::ReasoningDelta>(&e.value)) published_text += r->text.size();
  };
  auto applier = make(std::move(hooks));
  const std::string piece = text_bounds::bounded_piece();

  // 16 MiB into one message: 2 MiB of it are kept.
  for (int i = 0; i < 24; ++i) applier.apply(i % 2 ? text_delta(piece) : Event{Event::ReasoningDelta{piece}}, t0_);
  EXPECT_LE(published_text, kMessageTextBytes + 200);
  const std::size_t after_first = published_events;
  applier.apply(Event{Event::Steered{}}, t0_);
  auto list = entries();
  ASSERT_EQ(list.size(), 1u);
  text_bounds::expect_message_cut(text_bounds::message_text(list[0]));

  // Further messages of the turn, each cut at the message bound, until the
  // turn's bound cuts one and then keeps nothing more.
  for (int message = 0; message < 5; ++message) {
    for (int i = 0; i < 5; ++i) applier.apply(text_delta(piece), t0_);
    applier.apply(Event{Event::Steered{}}, t0_);
  }
  EXPECT_GT(published_events, after_first);
  EXPECT_LE(published_text, kTurnTextBytes + 1000);
  EXPECT_EQ(applier.apply(text_delta("more"), t0_), Applied::Dropped);
  applier.apply(done(), t0_);
  text_bounds::expect_turn_cut(entries());

  // The next turn starts with room again.
  applier.begin_turn("msg-next", 2'000);
  EXPECT_EQ(applier.apply(text_delta("fresh"), t0_), Applied::Shown);
}

TEST_F(ApplyEventsTest, APublishHookTakesOverTheJournal) {
  std::vector<Event> published;
  ApplyHooks hooks;
  hooks.publish = [&](const Event& e) { published.push_back(e); };
  auto applier = make(std::move(hooks));
  applier.apply(text_delta("hi"), t0_);
  applier.apply(Event{Event::ContextUsage{1, 2}}, t0_);
  applier.apply(done(), t0_);
  EXPECT_EQ(published, (std::vector<Event>{text_delta("hi"), done()}));
  EXPECT_TRUE(journaled().empty());
}

TEST_F(ApplyEventsTest, ToolCallsBehindShownImagesAreReplays) {
  auto applier = make();
  applier.note_seen("img-call");
  EXPECT_EQ(applier.apply(exec_call("img-call", "draw"), t0_), Applied::Dropped);
  EXPECT_EQ(tools_->count(), 0u);
}

TEST_F(ApplyEventsTest, ALateSessionStartIsPublishedButNotFolded) {
  int remembered = 0;
  ApplyHooks hooks;
  hooks.remember_harness_session = [&](const Event::SessionStarted&) { ++remembered; };
  auto applier = make(std::move(hooks));
  applier.apply(text_delta("early"), t0_);
  EXPECT_EQ(applier.apply(started("sess-9"), t0_), Applied::Shown);
  EXPECT_EQ(remembered, 1);
  ASSERT_EQ(applier.parts().size(), 1u);
  EXPECT_EQ(std::get<MessagePart::Text>(applier.parts().at(0)->value).text, "early");
  EXPECT_EQ(journaled().size(), 2u);
}

TEST_F(ApplyEventsTest, TheHarnessSessionEndsAPendingFork) {
  ASSERT_TRUE(doc_->set_fork_source(doc::ForkSource{"codex", "parent-session", "turn-1"}));
  EventApplier applier({std::string(kChat), "device-1", doc_, journal_, tools_, live_turn_, {}, true});
  applier.begin_turn("msg-1", 1'000);
  applier.apply(started(""), t0_);
  EXPECT_TRUE(applier.fork_pending());
  EXPECT_TRUE(doc_->fork_source());
  applier.apply(started("sess-2"), t0_);
  EXPECT_FALSE(applier.fork_pending());
  EXPECT_FALSE(doc_->fork_source());
}

TEST_F(ApplyEventsTest, SubagentEventsArePublishedForRouting) {
  auto applier = make();
  Event inner = text_delta("from the helper");
  Event wrapped{Event::Subagent{"spawn-1", proto::Boxed<Event>(inner)}};
  EXPECT_EQ(applier.apply(wrapped, t0_), Applied::Subagent);
  EXPECT_EQ(applier.last_subagent_event(), t0_);
  EXPECT_FALSE(applier.last_event());
  EXPECT_TRUE(applier.parts().empty());  // no spawning call to show it on
  applier.apply(text_delta("own"), t0_ + std::chrono::seconds(1));
  EXPECT_EQ(applier.last_event(), t0_ + std::chrono::seconds(1));
  EXPECT_EQ(applier.last_subagent_event(), t0_);
  EXPECT_EQ(journaled(), (std::vector<Event>{wrapped, text_delta("own")}));
}

TEST(TitleTrigger, FiresOnTheFirstOutputAndDropsOnAFailureFirst) {
  struct Case {
    Event event;
    TitleTrigger want;
  };
  Event::Done errored;
  errored.status = proto::DoneStatus::Errored;
  const Case cases[] = {
      {started("s"), TitleTrigger::Wait},
      {Event{Event::ContextUsage{}}, TitleTrigger::Wait},
      {Event{Event::PlanUsage{}}, TitleTrigger::Wait},
      {Event{Event::Usage{}}, TitleTrigger::Wait},
      {Event{Event::AvailableCommands{}}, TitleTrigger::Wait},
      {Event{Event::Error{"boom"}}, TitleTrigger::Drop},
      {Event{errored}, TitleTrigger::Drop},
      {text_delta("hi"), TitleTrigger::Fire},
      {exec_call("c", "ls"), TitleTrigger::Fire},
      {done(), TitleTrigger::Fire},
  };
  for (const auto& c : cases) {
    std::string json;
    c.event.write_json(json);
    EXPECT_EQ(title_trigger_for(c.event), c.want) << json;
  }
}

}  // namespace
}  // namespace tavik::engine
