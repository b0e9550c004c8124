/*
 * Checks how a starting engine picks up turns that a shutdown or a crash cut short. A test writes
 * a chat's events and marks into a real run journal, gives the chat's document to Host, and then
 * runs the recovery at the fixed time kNow. The recovery reads the journal, calls back into Host,
 * and Host keeps what it was asked for the checks. Journal and Host are tied together: publish
 * appends to the same journal, so a turn closed by one recovery is no longer open for the next.
 */
#include "engine/sessions/recovery.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "proto/invocation.hpp"
#include "store/run_journal.hpp"
#include "support/temp_dir.hpp"
#include "support/transcript_parts.hpp"

namespace tavik::engine {
namespace {

using doc::MessagePart;
using doc::MessageRole;
using doc::MessageStatus;
using doc::SessionMessageEntry;
using proto::AgentEvent;
using testing::TempDir;

// A fixed present, in milliseconds. Times in the tests are given as distances from it, so the
// edges of the pickup window can be hit exactly.
constexpr std::int64_t kNow = 1'800'000'000'000;
constexpr std::int64_t kHour = 60 * 60 * 1000;

using tavik::testing::text_delta;
AgentEvent done(proto::DoneStatus status, std::optional<std::string> error = std::nullopt) {
  return AgentEvent{AgentEvent::Done{status, std::nullopt, std::move(error), std::nullopt}};
}
// The message is what sets a shutdown apart from other interruptions: a turn with the same status
// but the text "stopped by you" is not recovered.
AgentEvent shutdown_done() { return done(proto::DoneStatus::Interrupted, std::string(kShutdownCutMessage)); }
AgentEvent input_requested(std::string id) { return AgentEvent{AgentEvent::InputRequested{std::move(id), {}}}; }
// Belongs to the request with the same id. The list of answers is empty, and the question still
// counts as answered.
AgentEvent input_resolved(std::string id) {
  return AgentEvent{AgentEvent::InputResolved{std::move(id), std::vector<proto::UserInputAnswer>{}}};
}

// The entry is always complete. The part's id is built from e.id, because `id` has been moved from
// by then.
SessionMessageEntry user(std::string id, std::string text, std::int64_t at) {
  SessionMessageEntry e;
  e.id = std::move(id);
  e.role = MessageRole::User;
  e.parts.push_back(MessagePart{MessagePart::Text{"p-" + e.id, std::move(text)}});
  e.created_at = at;
  e.status = MessageStatus::Complete;
  return e;
}

// The status is the caller's choice: Streaming stands for an answer that a crash left open,
// Aborted for one that the shutdown still closed.
SessionMessageEntry assistant(std::string id, std::string text, std::int64_t at, MessageStatus status) {
  SessionMessageEntry e;
  e.id = std::move(id);
  e.role = MessageRole::Assistant;
  e.parts.push_back(MessagePart{MessagePart::Text{"p-" + e.id, std::move(text)}});
  e.created_at = at;
  e.status = status;
  return e;
}

// The sessions engine's and document host's side, over real documents and
// the real journal: what was asked of it is kept for the checks.
class Host final : public RecoveryHost {
 public:
  // Keeps only a reference, so the journal has to outlive the host.
  explicit Host(store::RunJournal& journal) : journal_(journal) {}

  // Fills both sides: `docs` is the live document, `stored` the saved transcript. Later changes to
  // the document reach `stored` only through save_chat, which lets the tests see whether saving
  // was forgotten or came too late.
  std::shared_ptr<doc::SessionDoc> add_chat(const std::string& chat_id, const std::vector<SessionMessageEntry>& entries) {
    auto doc = doc::SessionDoc::init(chat_id);
    EXPECT_TRUE(doc.has_value());
    for (const auto& e : entries) EXPECT_TRUE((*doc)->push_message(e).has_value());
    docs[chat_id] = *doc;
    stored[chat_id] = entries;
    return *doc;
  }

  bool has_run(std::string_view chat_id) override { return running.contains(std::string(chat_id)); }
  EngineResult<std::shared_ptr<doc::SessionDoc>> open_chat(std::string_view chat_id) override {
    auto it = docs.find(std::string(chat_id));
    // A chat without a document is an error, not an empty chat, and the recovery must pass that
    // error on.
    if (it == docs.end()) return std::unexpected(EngineError(doc::DocError(doc::DocError::Kind::Schema, "no document")));
    return it->second;
  }
  void remember_harness_session(std::string_view chat_id) override { remembered.insert(std::string(chat_id)); }
  // Returns an old session and an attachment with each configuration, so a test can see whether
  // the recovery drops them from the order. No value means that the chat has no run configuration.
  std::optional<ResumeConfig> resume_config(std::string_view chat_id, std::string_view) override {
    if (unconfigured.contains(std::string(chat_id))) return std::nullopt;
    ResumeConfig config;
    config.request.cwd = "/work/project";
    config.request.resume = "old-session";
    config.request.attachments = {"upload-1"};
    config.harness = harness;
    return config;
  }
  // Looks at `stored`, not at the live document, and does so before the append. The append closes
  // the turn, and a closed turn is not found as open at the next start, so an answer still stored
  // as streaming would stay that way. The recovery therefore has to call mark_abandoned_streams
  // and save_chat before this.
  void publish(std::string_view chat_id, const AgentEvent& event) override {
    // An engine killed right after this journal line starts from what is
    // stored now.
    for (const auto& e : stored[std::string(chat_id)])
      if (e.status == MessageStatus::Streaming) streaming_stored_at_end.insert(std::string(chat_id));
    EXPECT_TRUE(journal_.append(chat_id, event).has_value());
    published[std::string(chat_id)].push_back(event);
  }
  // Touches only streaming entries, so a second call marks none and returns 0. The text already
  // written stays, and the note is added as a further part. An error midway leaves the entries
  // before it marked.
  EngineResult<std::size_t> mark_abandoned_streams(std::string_view chat_id, std::string_view note) override {
    const auto& doc = docs.at(std::string(chat_id));
    std::size_t marked = 0;
    for (const auto& e : doc->read_entries()) {
      if (e.status != MessageStatus::Streaming) continue;
      if (auto r = doc->set_message_status(e.id, MessageStatus::Aborted); !r) return std::unexpected(r.error());
      if (auto r = doc->append_error_part(e.id, "abandoned", note); !r) return std::unexpected(r.error());
      ++marked;
    }
    return marked;
  }
  // Keeps only the last note of a chat, with the entry it was put on; the document itself is not
  // changed.
  EngineResult<void> note_turn_failure(std::string_view chat_id, std::string_view entry_id,
                                       std::string_view note) override {
    failures[std::string(chat_id)] = {std::string(entry_id), std::string(note)};
    return {};
  }
  // Replaces the whole saved transcript with the live one.
  EngineResult<void> save_chat(std::string_view chat_id) override {
    stored[std::string(chat_id)] = docs.at(std::string(chat_id))->read_entries();
    return {};
  }
  void set_idle_interrupted(std::string_view chat_id, std::int64_t at) override { idled[std::string(chat_id)] = at; }
  // Only records the order. No run begins, so has_run stays false for a resumed chat.
  void start_resume(ResumeOrder order) override { resumes.push_back(std::move(order)); }

  std::map<std::string, std::shared_ptr<doc::SessionDoc>> docs;
  // Set by the tests to steer has_run; the recovery itself never fills it.
  std::set<std::string> running;
  std::set<std::string> unconfigured;
  proto::HarnessId harness = proto::HarnessId::Codex;
  std::set<std::string> remembered;
  std::map<std::string, std::vector<AgentEvent>> published;
  // By chat: the id of the entry the note was put on, then the note.
  std::map<std::string, std::pair<std::string, std::string>> failures;
  std::map<std::string, std::int64_t> idled;
  std::vector<ResumeOrder> resumes;
  // The transcripts as the store holds them, and the chats whose stored
  // transcript still streamed when their turn's end was journaled.
  std::map<std::string, std::vector<SessionMessageEntry>> stored;
  std::set<std::string> streaming_stored_at_end;

 private:
  store::RunJournal& journal_;
};

// Owns the folder, the journal in it and the host over that journal. They are declared in this
// order so that they are destroyed the other way round, the host first and the folder last.
class Recovery : public ::testing::Test {
 protected:
  // Done here and not in a constructor, because ASSERT_TRUE needs a function that returns void.
  void SetUp() override {
    auto opened = store::RunJournal::open(tmp_.path());
    ASSERT_TRUE(opened.has_value());
    journal_ = *opened;
    host_ = std::make_unique<Host>(*journal_);
  }

  // Appends in the order given, and a further call for the same chat continues its journal. Each
  // Done ends a turn; events after the last Done form a turn that is still open.
  void journal(const std::string& chat, std::initializer_list<AgentEvent> events) {
    for (const auto& e : events) ASSERT_TRUE(journal_->append(chat, e).has_value());
  }
  // Side files are named by the chat's journal key, not by its id, since an id may contain
  // characters such as "/" that no file name can hold.
  std::filesystem::path side_file(const std::string& chat, std::string_view suffix) const {
    return journal_->dir() / (store::journal_key(chat) + std::string(suffix));
  }
  // Expects success. On an error the test fails and the list is empty, so the tests assert its
  // size before they index it. A test that wants the error calls recover_stale_chats itself.
  std::vector<RecoveredChat> recover() {
    auto result = recover_stale_chats(*journal_, *host_, kNow);
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().display());
    return result ? *result : std::vector<RecoveredChat>{};
  }

  TempDir tmp_;
  std::shared_ptr<store::RunJournal> journal_;
  std::unique_ptr<Host> host_;
};

TEST_F(Recovery, ShutdownCutTurnIsResumedWithTheWrapperAndItsMarkDeleted) {
  // Two turns: the first ended normally, and only what follows its Done belongs to the turn that
  // was cut.
  journal("chat-a", {text_delta("old turn"), done(proto::DoneStatus::Completed), text_delta("Looking at the bug"),
                     shutdown_done()});
  journal_->note_shutdown_interrupt("chat-a", kNow - kHour);
  host_->add_chat("chat-a", {user("u1", "fix the bug", kNow - 2 * kHour),
                             assistant("a1", "Looking at the bug", kNow - 2 * kHour, MessageStatus::Aborted)});

  auto handled = recover();
  ASSERT_EQ(handled.size(), 1u);
  // Stamped by the shutdown, with no earlier tries, no streams left to abandon and no failure
  // noted.
  EXPECT_EQ(handled[0], (RecoveredChat{"chat-a", true, Pickup::Resume, 0, true, 0, false}));
  EXPECT_FALSE(std::filesystem::exists(side_file("chat-a", ".shutdown")));
  // The shutdown closed the turn: nothing more is journaled for it.
  EXPECT_FALSE(host_->published.contains("chat-a"));
  // The chat becomes idle as of this start, not as of the cut an hour earlier.
  EXPECT_EQ(host_->idled.at("chat-a"), kNow);
  EXPECT_TRUE(host_->remembered.contains("chat-a"));

  ASSERT_EQ(host_->resumes.size(), 1u);
  const ResumeOrder& order = host_->resumes[0];
  EXPECT_EQ(order.message_id, "u1");
  // Counts from 1: no earlier tries plus this one.
  EXPECT_EQ(order.attempt, 1u);
  EXPECT_EQ(order.request.prompt, "fix the bug");
  EXPECT_EQ(order.request.cwd, "/work/project");
  // The host's configuration named "old-session" and "upload-1"; neither may go out with the
  // resumed request.
  EXPECT_FALSE(order.request.resume.has_value());
  EXPECT_TRUE(order.request.attachments.empty());
  ASSERT_TRUE(order.revival_text.has_value());
  EXPECT_TRUE(order.revival_text->starts_with("Your previous turn was cut off before it finished (Vessik restarted)."));
  // The prompt itself stays as the person wrote it; the wrapper with the request quoted inside
  // travels separately in revival_text.
  EXPECT_TRUE(order.revival_text->ends_with("\n\n<request>\nfix the bug\n</request>"));
  // The attempt is on record for the next start.
  EXPECT_EQ(journal_->resume_attempts("chat-a", kNow - kPickupWindowMs), 1u);

  // A second start finds nothing left to recover.
  EXPECT_TRUE(recover().empty());
}

TEST_F(Recovery, SideFilesOfAChatIdThatIsNotItsOwnKeyAreFoundAndDeleted) {
  // With ":" and "/" in the id, the file names differ from it, so the recovery has to find the
  // chat's own id by another way than reading it off the name.
  const std::string chat = "team:chat/1";
  journal(chat, {text_delta("work"), shutdown_done()});
  journal_->note_shutdown_interrupt(chat, kNow - kHour);
  journal_->note_user_stop(chat);
  host_->add_chat(chat, {user("u1", "go", kNow - kHour)});
  // Shows that the name is right before the recovery runs; otherwise the later checks for missing
  // files would pass for a file that never existed.
  ASSERT_TRUE(std::filesystem::exists(side_file(chat, ".shutdown")));

  auto handled = recover();
  ASSERT_EQ(handled.size(), 1u);
  EXPECT_EQ(handled[0].chat_id, chat);
  EXPECT_TRUE(handled[0].stamped);
  EXPECT_EQ(handled[0].pickup, Pickup::Skip);  // the person stopped it
  EXPECT_FALSE(std::filesystem::exists(side_file(chat, ".shutdown")));
  EXPECT_FALSE(std::filesystem::exists(side_file(chat, ".stopped")));
  // Only the journal itself is left in the folder.
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(journal_->dir())) {
    EXPECT_EQ(entry.path().extension(), ".jsonl") << entry.path();
    ++files;
  }
  EXPECT_EQ(files, 1u);
}

// The mark decides, not the closing event alone. A turn that was recovered once looks just like
// this afterwards, so without this rule each start would resume it again.
TEST_F(Recovery, ShutdownTurnEndWithoutItsMarkIsNotRecovered) {
  journal("chat-a", {text_delta("work"), shutdown_done()});
  host_->add_chat("chat-a", {user("u1", "go", kNow - kHour)});
  EXPECT_TRUE(recover().empty());
  EXPECT_TRUE(host_->resumes.empty());
}

TEST_F(Recovery, MarkOverATurnThatEndedOtherwiseIsDeletedAndIgnored) {
  journal("chat-a", {text_delta("work"), done(proto::DoneStatus::Completed)});
  // Ended as interrupted like a shutdown, but with another message, so the mark beside it does not
  // count.
  journal("chat-b", {text_delta("work"), done(proto::DoneStatus::Interrupted, std::string("stopped by you"))});
  journal_->note_shutdown_interrupt("chat-a", kNow - kHour);
  journal_->note_shutdown_interrupt("chat-b", kNow - kHour);
  journal_->note_shutdown_interrupt("chat-none", kNow - kHour);  // no journal at all

  // Collecting alone deletes the useless marks; no host takes part. Left in place, they would be
  // looked at again at each start.
  auto chats = collect_stale_chats(*journal_);
  ASSERT_TRUE(chats.has_value());
  EXPECT_TRUE(chats->empty());
  for (const char* chat : {"chat-a", "chat-b", "chat-none"})
    EXPECT_FALSE(std::filesystem::exists(side_file(chat, ".shutdown"))) << chat;
}

TEST_F(Recovery, CrashCutTurnIsClosedItsStreamsAbandonedAndResumed) {
  // The second turn has a tool call and no Done, so the journal ends in an open turn.
  journal("chat-c", {text_delta("earlier"), done(proto::DoneStatus::Completed),
                     AgentEvent{AgentEvent::ToolCall{"t1", proto::ToolCall{proto::ToolCall::Exec{"make"}}}}});
  // A shutdown mark beside a journal that never got its turn end: crashed.
  journal_->note_shutdown_interrupt("chat-c", kNow - kHour);
  auto doc = host_->add_chat("chat-c", {user("u1", "build it", kNow - 3 * kHour),
                                        assistant("a1", "Building", kNow - kHour, MessageStatus::Streaming)});

  auto handled = recover();
  ASSERT_EQ(handled.size(), 1u);
  // Not stamped in spite of the mark, because the journal lacks the shutdown's closing event. The
  // 1 is the streaming answer that was abandoned.
  EXPECT_EQ(handled[0], (RecoveredChat{"chat-c", false, Pickup::Resume, 0, true, 1, false}));
  EXPECT_FALSE(std::filesystem::exists(side_file("chat-c", ".shutdown")));

  // The cut turn is closed in the journal with the note.
  ASSERT_EQ(host_->published["chat-c"].size(), 1u);
  EXPECT_EQ(host_->published["chat-c"][0],
            done(proto::DoneStatus::Interrupted, std::string("Run interrupted by engine restart — resuming")));
  // The closing event that publish appended is in the real journal, so the next start does not
  // take this turn for a crash again.
  auto stale = journal_->stale_sessions();
  ASSERT_TRUE(stale.has_value());
  EXPECT_TRUE(stale->empty());
  // By then the store holds the streams abandoned.
  EXPECT_FALSE(host_->streaming_stored_at_end.contains("chat-c"));
  ASSERT_EQ(host_->stored["chat-c"].size(), 2u);
  EXPECT_EQ(host_->stored["chat-c"][1].status, MessageStatus::Aborted);

  auto entries = doc->read_entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].status, MessageStatus::Aborted);
  // The first part is the text written before the crash, which is kept; the note follows it.
  ASSERT_EQ(entries[1].parts.size(), 2u);
  EXPECT_EQ(std::get<MessagePart::Error>(entries[1].parts[1].value).message,
            "Run interrupted by engine restart — resuming");

  ASSERT_EQ(host_->resumes.size(), 1u);
  EXPECT_TRUE(host_->resumes[0].revival_text.has_value());
}

TEST_F(Recovery, TurnThatShowedNothingIsResumedWithItsRequestUnchanged) {
  // A started session and text made only of blanks do not count as anything shown.
  journal("chat-a", {AgentEvent{AgentEvent::SessionStarted{}}, text_delta("  \n"), shutdown_done()});
  journal_->note_shutdown_interrupt("chat-a", kNow - kHour);
  host_->add_chat("chat-a", {user("u1", "hello", kNow - kHour)});

  auto handled = recover();
  ASSERT_EQ(handled.size(), 1u);
  EXPECT_EQ(handled[0].pickup, Pickup::Resume);
  EXPECT_FALSE(handled[0].reached_provider);
  ASSERT_EQ(host_->resumes.size(), 1u);
  // Without visible work there is nothing to tell the agent about, so the request goes out without
  // the wrapper.
  EXPECT_FALSE(host_->resumes[0].revival_text.has_value());
}

TEST_F(Recovery, PickupWindowEndsTwelveHoursAfterTheCut) {
  struct Case {
    std::int64_t age_ms;
    Pickup pickup;
  };
  // The end of the window is exclusive: a cut one minute younger is resumed, one exactly
  // kPickupWindowMs old is not.
  const Case cases[] = {
      {kPickupWindowMs - 60 * 1000, Pickup::Resume},
      {kPickupWindowMs, Pickup::Skip},
      {kPickupWindowMs + kHour, Pickup::Skip},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string chat = "chat-" + std::to_string(n++);
    journal(chat, {text_delta("x"), shutdown_done()});
    journal_->note_shutdown_interrupt(chat, kNow - c.age_ms);
    // The message is twice as old as the window, and still the first case is resumed: after a
    // shutdown the time in the mark counts, not the age of the message.
    host_->add_chat(chat, {user("u-" + chat, "go on", kNow - 2 * kPickupWindowMs)});
  }
  auto handled = recover();
  ASSERT_EQ(handled.size(), std::size(cases));
  // Pairs results with cases by index, which works because the chats come back as chat-0, chat-1,
  // chat-2.
  for (std::size_t i = 0; i < handled.size(); ++i) EXPECT_EQ(handled[i].pickup, cases[i].pickup) << i;
  EXPECT_EQ(host_->resumes.size(), 1u);
}

TEST_F(Recovery, CrashedPickupWindowFollowsTheNewestStreamingOrUserEntry) {
  struct Case {
    std::vector<SessionMessageEntry> entries;
    bool open;
  };
  // A user message opens the window only while no finished answer follows it, as the first two
  // cases show, and at exactly kPickupWindowMs it is too old. In the fourth case the message is 20
  // hours old and a finished answer comes last, but an answer still streaming an hour ago keeps
  // the window open. An empty chat has nothing to resume.
  const Case cases[] = {
      {{user("u", "q", kNow - kHour), assistant("a", "done", kNow - kHour, MessageStatus::Complete)}, false},
      {{user("u", "q", kNow - kHour)}, true},
      {{user("u", "q", kNow - kPickupWindowMs)}, false},
      {{user("u", "q", kNow - 20 * kHour), assistant("a", "...", kNow - kHour, MessageStatus::Streaming),
        assistant("b", "ok", kNow, MessageStatus::Complete)},
       true},
      {{}, false},
  };
  // No shutdown time is given, so the entries alone decide.
  for (const Case& c : cases) EXPECT_EQ(pickup_window_open(c.entries, std::nullopt, kNow), c.open);

  // Recovered, a crashed turn whose answer had finished is not picked up.
  journal("chat-a", {text_delta("answer")});
  // The journal has no Done, so the chat counts as crashed, while its document already holds the
  // finished answer. Resuming would answer the same message twice.
  host_->add_chat("chat-a", cases[0].entries);
  auto handled = recover();
  ASSERT_EQ(handled.size(), 1u);
  EXPECT_EQ(handled[0].pickup, Pickup::Skip);
  EXPECT_TRUE(host_->resumes.empty());
}

TEST_F(Recovery, ThreeResumesInARowExhaustTheChat) {
  for (const char* chat : {"chat-2", "chat-3"}) {
    journal(chat, {text_delta("x"), shutdown_done()});
    journal_->note_shutdown_interrupt(chat, kNow - kHour);
    host_->add_chat(chat, {user(std::string("u-") + chat, "again", kNow - kHour)});
  }
  // Both chats have their tries inside the window: two leave room for a third, three use up the
  // limit.
  for (int i = 0; i < 2; ++i) journal_->note_resume_attempt("chat-2", kNow - kHour, kNow - kPickupWindowMs);
  for (int i = 0; i < 3; ++i) journal_->note_resume_attempt("chat-3", kNow - kHour, kNow - kPickupWindowMs);

  auto handled = recover();
  ASSERT_EQ(handled.size(), 2u);
  EXPECT_EQ(handled[0].pickup, Pickup::Resume);
  EXPECT_EQ(handled[1].pickup, Pickup::Exhausted);
  EXPECT_EQ(handled[1].attempts, 3u);
  ASSERT_EQ(host_->resumes.size(), 1u);
  EXPECT_EQ(host_->resumes[0].chat_id, "chat-2");
  // Two earlier tries plus this one.
  EXPECT_EQ(host_->resumes[0].attempt, 3u);

  // The exhausted chat's unanswered message gets the note.
  ASSERT_TRUE(host_->failures.contains("chat-3"));
  // The note goes on the person's own message, as the chat has no answer that could carry it.
  EXPECT_EQ(host_->failures["chat-3"].first, "u-chat-3");
  EXPECT_EQ(host_->failures["chat-3"].second,
            "Run interrupted by engine restart — not resumed automatically after 3 tries in a row; send a message "
            "to continue");
  EXPECT_FALSE(host_->failures.contains("chat-2"));
}

TEST_F(Recovery, AttemptsOutsideTheWindowStartOver) {
  journal("chat-a", {text_delta("x"), shutdown_done()});
  journal_->note_shutdown_interrupt("chat-a", kNow - kHour);
  host_->add_chat("chat-a", {user("u1", "again", kNow - kHour)});
  // Three tries are on record, each one hour older than the pickup window. The last argument lies
  // further back than the tries.
  for (int i = 0; i < 3; ++i)
    journal_->note_resume_attempt("chat-a", kNow - kPickupWindowMs - kHour, kNow - 3 * kPickupWindowMs);

  auto handled = recover();
  ASSERT_EQ(handled.size(), 1u);
  EXPECT_EQ(handled[0].pickup, Pickup::Resume);
  ASSERT_EQ(host_->resumes.size(), 1u);
  // None of the three counts any more, so numbering begins again at 1 and the chat is not
  // exhausted.
  EXPECT_EQ(host_->resumes[0].attempt, 1u);
}

TEST_F(Recovery, UnansweredQuestionWaitsForThePerson) {
  // In chat-q the request has no matching answer when the turn is cut. In chat-r the same id is
  // resolved first, so only chat-q is waiting.
  journal("chat-q", {input_requested("r1"), shutdown_done()});
  journal("chat-r", {input_requested("r1"), input_resolved("r1"), text_delta("thanks"), shutdown_done()});
  for (const char* chat : {"chat-q", "chat-r"}) {
    journal_->note_shutdown_interrupt(chat, kNow - kHour);
    host_->add_chat(chat, {user(std::string("u-") + chat, "ask me", kNow - kHour)});
  }

  auto handled = recover();
  ASSERT_EQ(handled.size(), 2u);
  // Not resumed although the window is open and no tries are used up: the turn needs the person,
  // and the note tells them so.
  EXPECT_EQ(handled[0].pickup, Pickup::AwaitingAnswer);
  EXPECT_EQ(host_->failures["chat-q"].second,
            "Run interrupted by engine restart while it waited for your answer — send a message to continue");
  EXPECT_EQ(handled[1].pickup, Pickup::Resume);
  ASSERT_EQ(host_->resumes.size(), 1u);
  EXPECT_EQ(host_->resumes[0].chat_id, "chat-r");
}

TEST_F(Recovery, PersonsStopIsHonouredAndItsMarkDeleted) {
  journal("chat-s", {text_delta("working"), shutdown_done()});
  journal_->note_shutdown_interrupt("chat-s", kNow - kHour);
  // Both marks are present, and the person's stop outweighs the shutdown.
  journal_->note_user_stop("chat-s");
  ASSERT_TRUE(std::filesystem::exists(side_file("chat-s", ".stopped")));
  host_->add_chat("chat-s", {user("u1", "do it", kNow - kHour)});

  auto handled = recover();
  ASSERT_EQ(handled.size(), 1u);
  EXPECT_EQ(handled[0].pickup, Pickup::Skip);
  // The person ended this turn, so there is no failure to tell them about.
  EXPECT_FALSE(handled[0].failure_noted);
  EXPECT_FALSE(std::filesystem::exists(side_file("chat-s", ".stopped")));
  EXPECT_FALSE(std::filesystem::exists(side_file("chat-s", ".shutdown")));
  EXPECT_TRUE(host_->resumes.empty());
}

TEST_F(Recovery, ChatWithARunOfThisEngineIsLeftAloneButLosesItsMark) {
  journal("chat-a", {text_delta("x"), shutdown_done()});
  journal_->note_shutdown_interrupt("chat-a", kNow - kHour);
  host_->add_chat("chat-a", {user("u1", "go", kNow - kHour)});
  host_->running.insert("chat-a");

  // The chat is not in the result at all, rather than listed as skipped.
  EXPECT_TRUE(recover().empty());
  EXPECT_FALSE(std::filesystem::exists(side_file("chat-a", ".shutdown")));
  // Setting the chat idle here would hide the run that is going on in it.
  EXPECT_FALSE(host_->idled.contains("chat-a"));
}

TEST_F(Recovery, ChatWithoutARunConfigurationIsNotResumed) {
  journal("chat-a", {text_delta("x"), shutdown_done()});
  journal_->note_shutdown_interrupt("chat-a", kNow - kHour);
  host_->add_chat("chat-a", {user("u1", "go", kNow - kHour)});
  // Makes resume_config return no value, so there is nothing to build a request from.
  host_->unconfigured.insert("chat-a");

  auto handled = recover();
  ASSERT_EQ(handled.size(), 1u);
  EXPECT_EQ(handled[0].pickup, Pickup::Skip);
  // Skipped like a turn the person stopped, but here with a note, since nobody chose this end and
  // the message would otherwise stay unanswered without a word. The text must not promise that the
  // turn is resuming.
  EXPECT_TRUE(handled[0].failure_noted);
  EXPECT_EQ(host_->failures["chat-a"].second, "Run interrupted by engine restart");
  EXPECT_TRUE(host_->resumes.empty());
}

TEST_F(Recovery, DocumentThatCannotBeOpenedStopsTheRecoveryWithItsError) {
  for (const char* chat : {"chat-a", "chat-b", "chat-c"}) {
    journal(chat, {text_delta("x"), shutdown_done()});
    journal_->note_shutdown_interrupt(chat, kNow - kHour);
  }
  // chat-b gets a journal and a mark but no document, so opening it fails between two chats that
  // would work.
  host_->add_chat("chat-a", {user("u1", "go", kNow - kHour)});
  host_->add_chat("chat-c", {user("u3", "go", kNow - kHour)});

  auto result = recover_stale_chats(*journal_, *host_, kNow);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "doc: schema: no document");
  // What was done for chat-a before the error stays done; nothing is rolled back, and chat-c is
  // not reached.
  EXPECT_TRUE(host_->idled.contains("chat-a"));
  EXPECT_FALSE(host_->idled.contains("chat-c"));
  // The chat after the failing one keeps its mark for the next start.
  EXPECT_TRUE(std::filesystem::exists(side_file("chat-c", ".shutdown")));
}

TEST(RecoveryPickup, CommandsAndSkillCommandsAreNotSentAgain) {
  // Every fact here speaks for resuming, so in the table below the text alone decides. No journal
  // or host is needed, as decide_pickup works on the facts only.
  PickupFacts base;
  base.has_request = true;
  base.window_open = true;
  base.stamped = true;
  const std::string command_link = proto::Invocation{proto::Invocation::Command{"compact"}}.link();
  struct Case {
    std::string text;
    Pickup pickup;
  };
  // Only the start of the message counts, after leading blanks: a command link there or a slash
  // command is skipped, because sending it again would run the command a second time. The same
  // link further on is part of an ordinary request and is resumed.
  const Case cases[] = {
      {"please fix the tests", Pickup::Resume},
      {command_link, Pickup::Skip},
      {" \n" + command_link + " now", Pickup::Skip},
      {"first this: " + command_link, Pickup::Resume},
      {"/review the change", Pickup::Skip},
  };
  for (const Case& c : cases) {
    PickupFacts facts = base;
    facts.last_user = LastUserMessage{"u", c.text};
    EXPECT_EQ(decide_pickup(facts), c.pickup) << c.text;
  }

  // A crashed turn, this time with an ordinary request. Between the two checks only no_own_events
  // changes, so it alone decides: a crashed turn with no events of its own is not picked up, one
  // with events is.
  PickupFacts crashed_quiet = base;
  crashed_quiet.last_user = LastUserMessage{"u", "go"};
  crashed_quiet.stamped = false;
  crashed_quiet.turn.no_own_events = true;
  EXPECT_EQ(decide_pickup(crashed_quiet), Pickup::Skip);
  crashed_quiet.turn.no_own_events = false;
  EXPECT_EQ(decide_pickup(crashed_quiet), Pickup::Resume);
}

}  // namespace
}  // namespace tavik::engine
