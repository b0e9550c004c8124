/*
 * Drives a chat host's queue, edit leases, transcript and open-document budget on a store in a
 * temporary directory, with no harness to run a turn. The fixture's wrappers block on the runtime
 * while they call the host; the tests then read the result from the open document, its watchers or
 * the stored snapshot. Time stands still unless a test moves the fixture's clock, so stamps and
 * lease ends are compared exactly. A test calls make_host before it uses the wrappers, and plays a
 * restart with stop_host and then make_host over the same store.
 */
#include "engine/doc_host/doc_host.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/file.hpp"
#include "base/hash.hpp"
#include "crdt/doc.hpp"
#include "engine/core/runtime.hpp"
#include "engine/sessions/sessions.hpp"
#include "store/crdt_codec.hpp"
#include "store/docs_store.hpp"
#include "support/temp_dir.hpp"

namespace tavik::engine {
namespace {

using Action = proto::FinishQueuedMessageEditAction;
using doc::QueuedMessage;

// The time, in milliseconds, at which each test's clock starts. Expected stamps are written
// relative to it, such as kStart + 5 after the clock was moved by 5.
constexpr std::int64_t kStart = 1'700'000'000'000;

class DocHostTest : public ::testing::Test {
 protected:
  // Opens the store but makes no host: a test chooses whether its host drains, and may first put
  // bytes into the store. If open_store fails fatally, googletest does not run the test's body.
  DocHostTest() : rt(Runtime::create(2).value()) { open_store(); }

  // Goes from user to used: the host was given the sessions and the documents, the sessions the
  // documents. The runtime is let go here because the members' own order would destroy the clock
  // and the store before it, and the documents' clock callback reads that clock.
  ~DocHostTest() override {
    host.reset();
    sessions.reset();
    docs.reset();
    rt.reset();
  }

  // Lets go of the old store before the directory is opened again, so the fixture does not hold
  // two at once. On failure the store stays null, and the assertion leaves only this function.
  void open_store() {
    store.reset();
    auto opened = store::DocsStore::open(tmp.path(), store::crdt_codec());
    ASSERT_TRUE(opened) << opened.error().display();
    store = *opened;
  }

  // A host on the store's chat documents, with a sessions engine that has
  // no harness: no run can start. Without `drains` the host is quiesced, so
  // queued messages stay where the test put them.
  std::shared_ptr<DocHost> make_host(bool drains = false) {
    // The callback reads the fixture's clock through this, so moving the clock changes the time
    // for a host that already runs. The documents are made first, since the sessions and the host
    // have to share the same ChatDocs.
    docs = ChatDocs::create({.store = store, .device_id = "dev-a", .clock = [this] { return clock.load(); }}).value();
    sessions = SessionsEngine::create(SessionsDeps{.chat_docs = docs}).value();
    auto made = DocHost::create(DocHostDeps{.chat_docs = docs, .sessions = sessions}).value();
    if (!drains) made->quiesce();
    return made;
  }

  // Stops the host as the engine does: its tasks end, then the documents'
  // workers, which save every open document.
  void stop_host() {
    // The host's tasks write to the documents, so they must end before the documents are saved for
    // the last time. The store and the clock stay as they are, for the next make_host to start
    // from.
    host->shutdown_workers();
    ASSERT_TRUE(docs->shutdown_workers());
    host.reset();
    sessions.reset();
    docs.reset();
  }

  // Runs `f` on the runtime, as the engine's methods do.
  template <class F>
  auto on_rt(F f) {
    using R = std::invoke_result_t<F&>;
    // The callable is a parameter, so it is moved into the coroutine's frame and lives as long as
    // the task. Callers capture their locals by reference, which holds because block_on returns
    // only with the result.
    return rt->block_on([](F f) -> Task<R> { co_return f(); }(std::move(f)));
  }
  // For host methods that are coroutines themselves; on_rt is for plain functions that are to be
  // called on the runtime.
  template <class T>
  T wait(Task<T> task) {
    return rt->block_on(std::move(task));
  }

  // Hands out the handle already open, or opens the chat. A failure is recorded with its text and
  // gives null.
  std::shared_ptr<ChatDocHandle> open(std::string_view chat) {
    auto handle = on_rt([&] { return docs->open_local(chat); });
    EXPECT_TRUE(handle) << handle.error().display();
    return handle ? *handle : nullptr;
  }

  // Queues through the host and not straight into the document, so the text check, the stamps and
  // the save are part of what is tested. A refusal counts as a failure here, so tests that expect
  // one call queue_message themselves.
  std::string queue(std::string_view chat, std::string text, std::vector<std::string> attachments = {}) {
    auto id = on_rt([&] { return host->queue_message(chat, text, attachments, false); });
    EXPECT_TRUE(id) << id.error().display();
    return id ? *id : std::string();
  }

  // Goes through open, so reading a queue opens its chat if it was closed. The list is a copy; a
  // later state needs a new call.
  QueueList queue_of(std::string_view chat) { return open(chat)->doc()->read_queue(); }

  std::vector<std::string> texts(std::string_view chat) {
    std::vector<std::string> out;
    for (const auto& m : queue_of(chat)) out.push_back(m.text);
    return out;
  }

  // Waits, a bounded time, until `done` holds.
  static bool eventually(const std::function<bool()>& done) {
    // Up to 500 checks 10 ms apart, about 5 seconds of sleep, and one more after them. It returns
    // at the first success, so the long bound costs time only when the condition does not come.
    for (int i = 0; i < 500; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
  }

  // The defaults name an editor on another device than the host's dev-a. An error is recorded and
  // turned into Missing, so the caller always has an outcome to compare.
  BeginQueuedMessageEditOutcome begin(std::string chat, std::string id, std::string device = "dev-b",
                                      std::string instance = "window-1") {
    auto r = wait(host->lease_queued_edit(chat, id, device, instance));
    EXPECT_TRUE(r) << r.error().display();
    return r ? *r : BeginQueuedMessageEditOutcome{queue_edit::Missing{}};
  }
  RenewQueuedMessageEditOutcome renew(std::string chat, std::string id, std::string lease) {
    auto r = wait(host->renew_queued_edit(chat, id, lease));
    EXPECT_TRUE(r) << r.error().display();
    return r ? *r : RenewQueuedMessageEditOutcome{queue_edit::Missing{}};
  }
  // Gives the result back unopened, unlike begin and renew, because a commit that lacks its text
  // or hash is an error the tests look at. Mind the order: here the hash comes before the
  // attachments, while the host takes the attachments first.
  EngineResult<FinishQueuedMessageEditOutcome> finish(std::string chat, std::string id, std::string lease,
                                                      Action action, std::optional<std::string> text = std::nullopt,
                                                      std::optional<std::string> hash = std::nullopt,
                                                      std::optional<std::vector<std::string>> attachments = std::nullopt) {
    return wait(host->commit_queued_edit(chat, id, lease, action, text, attachments, hash));
  }
  // Unwraps a lease that has to have been granted. Another outcome is recorded as JSON and gives a
  // default lease, so the test goes on to fail by value and does not read the wrong alternative.
  static queue_edit::Acquired acquired(const BeginQueuedMessageEditOutcome& o) {
    EXPECT_TRUE(std::holds_alternative<queue_edit::Acquired>(o.value)) << json::to_text(o);
    auto* a = std::get_if<queue_edit::Acquired>(&o.value);
    return a ? *a : queue_edit::Acquired{};
  }

  // Declared first and so destroyed last: the store's files lie in it.
  tavik::testing::TempDir tmp;
  std::unique_ptr<Runtime> rt;
  std::shared_ptr<store::DocsStore> store;
  // Atomic because the host may read it on the runtime's threads while the test's thread moves it.
  std::atomic<std::int64_t> clock{kStart};
  std::shared_ptr<ChatDocs> docs;
  std::shared_ptr<SessionsEngine> sessions;
  std::shared_ptr<DocHost> host = nullptr;
};

// --- opening ------------------------------------------------------------------

TEST_F(DocHostTest, OpensANewChatOnceAndStoresItsBase) {
  host = make_host();
  // The empty id is refused before a document is made for it: the open count below is 1, for c1
  // alone.
  auto empty = on_rt([&] { return docs->open_local(""); });
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().display(), "a chat needs an id");

  auto first = open("c1");
  auto again = open("c1");
  EXPECT_EQ(first, again);
  EXPECT_EQ(docs->open_count(), 1u);
  EXPECT_FALSE(first->queue_paused());
  EXPECT_TRUE(first->doc()->read_queue().empty());
  // The test has neither closed nor saved anything, so a snapshot found here was written by the
  // opening itself.
  auto stored = store->load_snapshot_with_cursor("c1");
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->has_value());
}

// The bytes go aside whole, the chat opens with a notice the person reads
// in its transcript, and what it holds from then on is saved as its own.
TEST_F(DocHostTest, ASnapshotThatDoesNotImportIsKeptAsideAndTheChatOpensWithANotice) {
  // Stored before the host exists, so that the chat's first open meets bytes that cannot be
  // imported.
  ASSERT_TRUE(store->save_base_snapshot("bad", "not a snapshot", 0, 2));
  host = make_host();
  auto opened = on_rt([&] { return docs->open_local("bad"); });
  ASSERT_TRUE(opened) << opened.error().display();
  const auto entries = (*opened)->doc()->read_entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].role, doc::MessageRole::System);
  const auto* text = std::get_if<doc::MessagePart::Text>(&entries[0].parts.at(0).value);
  ASSERT_NE(text, nullptr);
  EXPECT_TRUE(text->text.starts_with("This chat's saved history could not be read")) << text->text;
  // The separator is 9 characters long with its spaces, so for a notice ending in "kept at /a/b."
  // this begins at the first slash. The next line drops the last character, the full stop in this
  // example, and reads /a/b.
  const std::string kept = text->text.substr(text->text.find(" kept at ") + 9);
  EXPECT_EQ(base::read_file(kept.substr(0, kept.size() - 1)).value(), "not a snapshot");

  auto stored = store->load_snapshot_with_cursor("bad");
  ASSERT_TRUE(stored && *stored);
  // Importing into an empty document shows that the stored bytes are a snapshot again, so opening
  // the chat has replaced the damaged ones.
  auto reread = crdt::Doc::create();
  EXPECT_TRUE(reread.import((*stored)->bytes)) << "the damaged bytes are still the chat's";
}

TEST_F(DocHostTest, AQueueSurvivesARestartPausedAndPurgingForgetsTheChat) {
  host = make_host();
  queue("c1", "one");
  queue("c1", "two");
  stop_host();

  // The store object is the same but the documents are new, so what is read from here on came out
  // of the saved snapshots.
  host = make_host();
  auto reopened = open("c1");
  EXPECT_EQ(texts("c1"), (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(reopened->queue_paused());  // left from before: waits until something resumes it

  // Purging removes the chat from the open documents and from the store even while reopened holds
  // its handle. The next open therefore makes a new, empty document and does not find the old one.
  docs->purge_chat("c1");
  EXPECT_EQ(docs->open_count(), 0u);
  auto stored = store->load_snapshot_with_cursor("c1");
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->has_value());
  auto fresh = open("c1");
  EXPECT_NE(fresh, reopened);
  EXPECT_TRUE(fresh->doc()->read_queue().empty());
  // The old handle still works for whoever holds it.
  EXPECT_EQ(reopened->doc()->read_queue().size(), 2u);
}

TEST_F(DocHostTest, FocusRaisesTheStampOfTheChatLastFocused) {
  host = make_host();
  // The clock does not move in this test, so the stamps have to grow from one focus to the next by
  // themselves: plain clock times would be equal for a and b.
  ASSERT_TRUE(on_rt([&] { return docs->focus_chat("a"); }));
  ASSERT_TRUE(on_rt([&] { return docs->focus_chat("b"); }));
  EXPECT_LT(open("a")->focus_stamp(), open("b")->focus_stamp());
  ASSERT_TRUE(on_rt([&] { return docs->focus_chat("a"); }));
  EXPECT_GT(open("a")->focus_stamp(), open("b")->focus_stamp());
  EXPECT_EQ(on_rt([&] { return docs->focus_chat(""); }).error().display(), "a chat needs an id");
}

// --- queueing -------------------------------------------------------------------

TEST_F(DocHostTest, QueuedMessagesAreAppendedAndPublished) {
  host = make_host();
  auto handle = open("c1");
  auto watcher = handle->watch_queue();
  EXPECT_FALSE(watcher.has_changed());  // nothing moved since the last publication

  const auto a = queue("c1", "first");
  clock += 5;
  // Blank text is accepted because an attachment comes with it, and a fixed sentence takes its
  // place. Without an attachment the same kind of text is refused below.
  const auto b = queue("c1", "   ", {"pending://u1/shot.png"});
  EXPECT_NE(a, b);
  ASSERT_TRUE(watcher.has_changed());
  // The watcher holds the latest queue and not one item for each change, so a single read shows
  // both messages. Reading also marks the value as seen; otherwise has_changed would stay true and
  // could not show that the refused message published nothing.
  const QueueList published = *watcher.borrow_and_update();
  ASSERT_EQ(published.size(), 2u);
  EXPECT_EQ(published[0].id, a);
  EXPECT_EQ(published[0].text, "first");
  EXPECT_EQ(published[0].issued_by, "dev-a");
  EXPECT_EQ(published[0].issued_at, kStart);
  EXPECT_EQ(published[1].text, "See the attached image(s).");
  EXPECT_EQ(published[1].attachments, (std::vector<std::string>{"pending://u1/shot.png"}));
  EXPECT_EQ(published[1].issued_at, kStart + 5);

  auto blank = on_rt([&] { return host->queue_message("c1", " \n", {}, false); });
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().display(), "doc: schema: queued message text required");
  EXPECT_FALSE(watcher.has_changed());

  // A new watcher starts at the current value and sees no change.
  auto late = handle->watch_queue();
  EXPECT_FALSE(late.has_changed());
  EXPECT_EQ(late.borrow()->size(), 2u);
}

// What the person is told is queued is in the store already, not only in
// the open document waiting for its next save.
TEST_F(DocHostTest, QueuedMessagesAndCommandsAreSavedBeforeTheyAreAcknowledged) {
  host = make_host();
  open("c1");
  const auto id = queue("c1", "keep me");
  auto command = on_rt([&] {
    return host->queue_command("c1", doc::SessionCommandPayload{doc::SessionCommandPayload::Interrupt{}});
  });
  ASSERT_TRUE(command) << command.error().display();

  // Read with no stop_host in between, since stopping saves every open document and would hide a
  // save that came too late.
  auto stored = store->load_snapshot_with_cursor("c1");
  ASSERT_TRUE(stored && *stored);
  // A document of its own, apart from the host, so what it shows can only come from the stored
  // bytes.
  auto saved = crdt::Doc::create();
  ASSERT_TRUE(saved.import((*stored)->bytes));
  auto doc = doc::SessionDoc::from_doc(std::move(saved));
  ASSERT_EQ(doc->read_queue().size(), 1u);
  EXPECT_EQ(doc->read_queue()[0].id, id);
  ASSERT_EQ(doc->read_commands().size(), 1u);
  EXPECT_EQ(doc->read_commands()[0].id, *command);
}

// Moving and updating answer whether they changed anything. An unknown id is a plain false and not
// an error.
TEST_F(DocHostTest, MovingAndUpdatingQueuedMessages) {
  host = make_host();
  const auto a = queue("c1", "a");
  const auto b = queue("c1", "b");
  const auto c = queue("c1", "c");

  auto move = [&](const std::string& id, std::uint64_t to) {
    return on_rt([&] { return host->move_queued_message("c1", id, to); }).value();
  };
  // [a, b, c] becomes [b, c, a]. Asking again, or asking for index 2 where a now stands, changes
  // nothing and gives false.
  EXPECT_TRUE(move(a, 1'000));  // past the end: last
  EXPECT_EQ(texts("c1"), (std::vector<std::string>{"b", "c", "a"}));
  EXPECT_FALSE(move(a, 1'000));
  EXPECT_FALSE(move(a, 2));
  EXPECT_FALSE(move("nope", 0));
  // From [b, c, a], c is taken out and put at index 0, which gives [c, b, a].
  EXPECT_TRUE(move(c, 0));
  EXPECT_EQ(texts("c1"), (std::vector<std::string>{"c", "b", "a"}));

  auto update = [&](const std::string& id, std::string text) {
    return on_rt([&] { return host->update_queued_message("c1", id, text); }).value();
  };
  // The clock moves before each of the two updates. The stamp still reads kStart + 100 after the
  // second, which shows that the equal text was not written again.
  clock += 100;
  EXPECT_TRUE(update(b, "b2"));
  EXPECT_EQ(queue_of("c1")[1].edited_at, kStart + 100);
  clock += 100;
  EXPECT_FALSE(update(b, "b2"));  // the same text: nothing written
  EXPECT_EQ(queue_of("c1")[1].edited_at, kStart + 100);
  EXPECT_FALSE(update("nope", "x"));
  EXPECT_TRUE(update(c, "  "));  // blank: removed
  EXPECT_EQ(texts("c1"), (std::vector<std::string>{"b2", "a"}));
}

TEST_F(DocHostTest, QueuedCommandsRecordTheirBaseAndExpiry) {
  host = make_host();
  // A steer, which the quiesced host leaves pending (interrupts and answers
  // are carried out even then).
  auto id = on_rt([&] {
    return host->queue_command("c1", doc::SessionCommandPayload{doc::SessionCommandPayload::Steer{"go", std::nullopt}});
  });
  ASSERT_TRUE(id) << id.error().display();
  auto commands = open("c1")->doc()->read_commands();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].id, *id);
  EXPECT_EQ(commands[0].issued_by, "dev-a");
  EXPECT_EQ(commands[0].issued_at, kStart);
  // 86,400,000 ms is 24 hours, counted from the time of issue.
  EXPECT_EQ(commands[0].expires_at, kStart + 86'400'000);
  EXPECT_FALSE(commands[0].based_on);  // no transcript yet
  EXPECT_EQ(commands[0].status, doc::SessionCommandStatus::Pending);
}

// --- edit leases ------------------------------------------------------------------

TEST_F(DocHostTest, OneEditorAtATimeUntilTheLeaseRunsOut) {
  host = make_host();
  const auto id = queue("c1", "hello");
  // The lease runs from the moment it is asked for. Its hash is that of the text handed to the
  // editor, who has to bring it back with a commit.
  auto first = acquired(begin("c1", id, "dev-b", "w1"));
  EXPECT_EQ(first.text, "hello");
  EXPECT_EQ(first.base_text_hash, base::sha256_hex("hello"));
  EXPECT_EQ(first.expires_at_ms, kStart + kQueueEditLeaseMs);
  const auto gate = queue_of("c1")[0].delivery_gate;
  ASSERT_TRUE(gate);
  // Compared as JSON, so that a failure prints both gates in full. The gate in the queue holds the
  // same lease id, end and hash that the editor received.
  EXPECT_EQ(json::to_text(*gate), json::to_text(doc::QueueDeliveryGate{doc::QueueDeliveryGate::Editing{
                                      first.lease_id, "dev-b", "w1", kStart, kStart + kQueueEditLeaseMs,
                                      first.base_text_hash}}));

  // Another instance of the same device is another editor.
  EXPECT_EQ(begin("c1", id, "dev-b", "w2"),
            (BeginQueuedMessageEditOutcome{queue_edit::Locked{"dev-b", kStart + kQueueEditLeaseMs}}));
  EXPECT_EQ(begin("c1", "nope"), (BeginQueuedMessageEditOutcome{queue_edit::Missing{}}));

  // The same editor opens again: a new lease, and the old one is gone.
  auto second = acquired(begin("c1", id, "dev-b", "w1"));
  // A message has one valid lease at a time. A renewal under the first id is told Lost and leaves
  // the second lease alone, which is renewed right after.
  EXPECT_NE(second.lease_id, first.lease_id);
  EXPECT_EQ(renew("c1", id, first.lease_id), (RenewQueuedMessageEditOutcome{queue_edit::Lost{}}));

  // A renewal counts from when it is asked for: the end moves from kStart + kQueueEditLeaseMs to
  // 30,000 ms later, and not a whole term past the old end.
  clock += 30'000;
  EXPECT_EQ(renew("c1", id, second.lease_id),
            (RenewQueuedMessageEditOutcome{queue_edit::Renewed{kStart + 30'000 + kQueueEditLeaseMs}}));
  EXPECT_EQ(renew("c1", "nope", second.lease_id), (RenewQueuedMessageEditOutcome{queue_edit::Missing{}}));

  // Once it ran out, anyone may take the message.
  clock = kStart + 30'000 + kQueueEditLeaseMs;
  // The clock stands exactly on the renewed end, so that instant no longer belongs to the lease,
  // and another device gets the message.
  auto third = acquired(begin("c1", id, "dev-c", "w9"));
  EXPECT_EQ(third.expires_at_ms, clock.load() + kQueueEditLeaseMs);
}

TEST_F(DocHostTest, ARenewalTooLateLosesTheLeaseButTheEditCanStillFinish) {
  host = make_host();
  const auto id = queue("c1", "hello");
  auto lease = acquired(begin("c1", id));
  // One millisecond past the end the renewal is refused, and the gate is now one for review that
  // keeps the old lease id and base hash. A message under such a gate is still not sent.
  clock = lease.expires_at_ms + 1;
  EXPECT_EQ(renew("c1", id, lease.lease_id), (RenewQueuedMessageEditOutcome{queue_edit::Lost{}}));
  auto gate = queue_of("c1")[0].delivery_gate;
  ASSERT_TRUE(gate);
  EXPECT_EQ(*gate, (doc::QueueDeliveryGate{doc::QueueDeliveryGate::ReviewRequired{
                       lease.lease_id, "dev-b", lease.expires_at_ms + 1, lease.base_text_hash}}));
  EXPECT_EQ(renew("c1", id, lease.lease_id), (RenewQueuedMessageEditOutcome{queue_edit::Lost{}}));

  // The old lease id still works because the review gate remembers it, and the hash still matches
  // the text in the queue. The commit writes the late text and takes the gate away.
  auto done = finish("c1", id, lease.lease_id, Action::Commit, "edited", lease.base_text_hash);
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(*done, (FinishQueuedMessageEditOutcome{queue_edit::Committed{}}));
  const auto after = queue_of("c1");
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].text, "edited");
  EXPECT_EQ(after[0].edited_at, clock.load());
  EXPECT_FALSE(after[0].delivery_gate);
}

TEST_F(DocHostTest, FinishingAnEdit) {
  host = make_host();
  // One row is one way to end an edit, run in a chat of its own. The length of texts_after also
  // tells whether the edited message is still there: two texts mean it stayed, one that it was
  // removed.
  struct Case {
    std::string name;
    Action action;
    std::optional<std::string> text;
    std::optional<std::vector<std::string>> attachments;
    FinishQueuedMessageEditOutcome outcome;
    std::vector<std::string> texts_after;  // of the queue [msg, "other"]
  };
  const std::vector<std::string> shot{"pending://u/shot.png"};
  // A blank commit removes the message unless attachments come with it; then the fixed sentence
  // becomes its text. Cancel and release both leave the text as it was and differ in the outcome
  // they report.
  const std::vector<Case> cases = {
      {"commit", Action::Commit, "new text", std::nullopt, {queue_edit::Committed{}}, {"new text", "other"}},
      {"commit blank without attachments", Action::Commit, "  ", std::nullopt, {queue_edit::Committed{}}, {"other"}},
      {"commit blank with attachments", Action::Commit, "", shot, {queue_edit::Committed{}},
       {"See the attached image(s).", "other"}},
      {"cancel", Action::Cancel, std::nullopt, std::nullopt, {queue_edit::Cancelled{}}, {"original", "other"}},
      {"release", Action::ReleaseUnchanged, std::nullopt, std::nullopt, {queue_edit::Released{}},
       {"original", "other"}},
      {"discard", Action::Discard, std::nullopt, std::nullopt, {queue_edit::Discarded{}}, {"other"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string chat = "chat-" + c.name;
    const auto id = queue(chat, "original");
    queue(chat, "other");
    auto lease = acquired(begin(chat, id));
    // The hash goes only with a commit: the other actions write no text that could overwrite
    // somebody's change.
    auto done = finish(chat, id, lease.lease_id, c.action, c.text,
                       c.action == Action::Commit ? std::optional(lease.base_text_hash) : std::nullopt, c.attachments);
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_EQ(*done, c.outcome);
    EXPECT_EQ(texts(chat), c.texts_after);
    for (const auto& m : queue_of(chat)) EXPECT_FALSE(m.delivery_gate);
    if (c.attachments) { EXPECT_EQ(queue_of(chat)[0].attachments, *c.attachments); }
    // The lease is gone with the edit.
    const bool kept = c.texts_after.size() == 2;
    // Uses the same lease once more. A message that stayed has no gate left to match it, hence
    // Lost; after a discard or a blank commit the message itself is gone, hence Missing.
    EXPECT_EQ(*finish(chat, id, lease.lease_id, Action::Cancel),
              kept ? FinishQueuedMessageEditOutcome{queue_edit::Lost{}}
                   : FinishQueuedMessageEditOutcome{queue_edit::Missing{}});
  }
}

TEST_F(DocHostTest, ACommitOverChangedTextIsAConflict) {
  host = make_host();
  const auto id = queue("c1", "original");
  auto lease = acquired(begin("c1", id));

  // A commit without the hash is an error, but it does not cost the editor the lease: the two
  // commits below get Conflict under the same lease id, not Lost.
  auto missing = finish("c1", id, lease.lease_id, Action::Commit, "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "commit requires text and expectedTextHash");

  // The hash says which text the editor started from. If the queue's text has another hash,
  // nothing is written, and Conflict brings the current text back.
  EXPECT_EQ(*finish("c1", id, lease.lease_id, Action::Commit, "x", base::sha256_hex("something else")),
            (FinishQueuedMessageEditOutcome{queue_edit::Conflict{"original"}}));
  // An update is let through while the lease is held, and the hash is there for this case: the
  // editor's is of "original", while the queue now says "changed meanwhile".
  ASSERT_TRUE(on_rt([&] { return host->update_queued_message("c1", id, "changed meanwhile"); }).value());
  EXPECT_EQ(*finish("c1", id, lease.lease_id, Action::Commit, "x", lease.base_text_hash),
            (FinishQueuedMessageEditOutcome{queue_edit::Conflict{"changed meanwhile"}}));
  EXPECT_EQ(*finish("c1", id, "another lease", Action::Cancel), (FinishQueuedMessageEditOutcome{queue_edit::Lost{}}));
  EXPECT_EQ(*finish("c1", "nope", lease.lease_id, Action::Cancel),
            (FinishQueuedMessageEditOutcome{queue_edit::Missing{}}));
  // Neither the error, the conflicts nor the wrong ids wrote the "x" or removed the message.
  EXPECT_EQ(texts("c1"), (std::vector<std::string>{"changed meanwhile"}));
}

TEST_F(DocHostTest, ALeaseThatRanOutWhileClosedTurnsIntoAReviewGateOnOpen) {
  host = make_host();
  const auto id = queue("c1", "hello");
  auto lease = acquired(begin("c1", id));
  stop_host();

  // The lease runs out while no host is there to notice, so the next open has to deal with it.
  clock = lease.expires_at_ms + 10;
  host = make_host();
  auto handle = open("c1");
  // Polled, because the gate may change only after open has returned. The test must see the review
  // gate before it unpacks it below.
  ASSERT_TRUE(eventually([&] {
    auto gate = handle->doc()->read_queue().at(0).delivery_gate;
    return gate && std::holds_alternative<doc::QueueDeliveryGate::ReviewRequired>(gate->value);
  }));
  auto review = std::get<doc::QueueDeliveryGate::ReviewRequired>(handle->doc()->read_queue()[0].delivery_gate->value);
  EXPECT_EQ(review.previous_lease_id, lease.lease_id);
  // The review counts from when the lapse was noticed, here 10 ms after the lease's end, and not
  // from the end itself.
  EXPECT_EQ(review.since_ms, lease.expires_at_ms + 10);
  // The published queue shows it too.
  EXPECT_TRUE(eventually([&] { return handle->watch_queue().borrow()->at(0).delivery_gate == handle->doc()->read_queue()[0].delivery_gate; }));
}

// --- removing, sending and steering now -------------------------------------------

TEST_F(DocHostTest, RemovingIgnoresTheGate) {
  host = make_host();
  const auto id = queue("c1", "hello");
  // Called only to put an editing gate on the message; removing asks for no lease.
  acquired(begin("c1", id));
  EXPECT_EQ(wait(host->remove_queued_message("c1", id)).value(), true);
  EXPECT_EQ(wait(host->remove_queued_message("c1", id)).value(), false);
  EXPECT_TRUE(queue_of("c1").empty());
}

TEST_F(DocHostTest, SendingNowIsRefusedForAGatedMessageAndAFailedDeliveryPutsItBackFirst) {
  host = make_host();  // no run can start: delivery fails
  queue("c1", "a");
  const auto b = queue("c1", "b");
  // An id that is not in the queue gives false. Errors are for a message that is blocked or whose
  // delivery failed.
  EXPECT_EQ(wait(host->send_queued_message_now("c1", "nope")).value(), false);

  auto sent = wait(host->send_queued_message_now("c1", b));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().display(), "no live run and no prior run config");
  // b was taken out of [a, b] to be delivered. When that failed it went back to the head and not
  // to its old second place, so it is not lost and is next in line.
  EXPECT_EQ(texts("c1"), (std::vector<std::string>{"b", "a"}));
  // The queue was not paused before, and a failed send by hand leaves it that way. Where a pause
  // was lifted for the send, it comes back, as the drain's test below shows.
  EXPECT_FALSE(open("c1")->queue_paused());

  auto steered = wait(host->steer_queued_message("c1", b));
  ASSERT_FALSE(steered);
  EXPECT_EQ(steered.error().display(), "no live run and no prior run config");

  acquired(begin("c1", b));
  // Both calls are made before the first check runs. The gate turns them away with an error of its
  // own, unlike the failed deliveries above.
  for (auto blocked : {wait(host->send_queued_message_now("c1", b)), wait(host->steer_queued_message("c1", b))}) {
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().display(), "queued message is blocked for editing or review");
  }
  EXPECT_EQ(texts("c1"), (std::vector<std::string>{"b", "a"}));
}

// steer_slot also marks the id it is given, so the calls build on one another and their order
// matters. The slot is the count of marked messages in a row from the head: in [a, b, c], a gets 0
// while nothing is marked, and the next id gets 1.
TEST_F(DocHostTest, TheSteerSlotFollowsTheMessagesAlreadyMarked) {
  host = make_host();
  const auto a = queue("c1", "a");
  queue("c1", "b");
  queue("c1", "c");
  auto handle = open("c1");
  EXPECT_EQ(handle->steer_slot(a).value(), 0u);
  EXPECT_EQ(handle->steer_slot("x").value(), 1u);  // a is marked and at the head
  // x never was queued, so it is dropped; b is not marked, so counting stops.
  EXPECT_EQ(handle->steer_slot("y").value(), 1u);
}

TEST_F(DocHostTest, AHeldPromptWaitsAtTheSteerSlotOnce) {
  host = make_host();
  queue("c1", "a");
  queue("c1", "b");
  auto handle = open("c1");
  // Holding a new prompt lifts this pause, so that the prompt does not wait behind a failure from
  // before.
  handle->set_queue_pause(QueuePause::SendFailed);

  proto::RunRequest request;
  request.prompt = "run it";
  request.attachments = {"/tmp/shot.png"};
  // The flag chooses the steer slot or, when false, the end of the queue. From [a, b], s1 goes to
  // 0, s2 to 1 behind it, and r1 to the end. Issue times are capped at the clock: kStart + 1
  // becomes kStart, and kStart - 1 stays.
  ASSERT_TRUE(host->hold_until_turn_end(handle, "s1", "steer one", kStart + 1, true, std::nullopt));
  EXPECT_EQ(handle->queue_pause(), QueuePause::None);
  // The only call here that brings a run request. The queued message takes the request's
  // attachments but keeps the text "steer two", not the request's prompt; the request itself is
  // kept under the id until it is taken.
  ASSERT_TRUE(host->hold_until_turn_end(handle, "s2", "steer two", kStart - 1, true, request));
  ASSERT_TRUE(host->hold_until_turn_end(handle, "r1", "run last", kStart, false, std::nullopt));
  EXPECT_EQ(texts("c1"), (std::vector<std::string>{"steer one", "steer two", "a", "b", "run last"}));
  const auto held = queue_of("c1");
  EXPECT_EQ(held[0].issued_at, kStart);  // never later than now
  EXPECT_EQ(held[1].issued_at, kStart - 1);
  EXPECT_EQ(held[1].attachments, request.attachments);
  EXPECT_EQ(held[0].issued_by, "dev-a");

  // Held again (a command executed twice): nothing changes, the pause neither.
  handle->set_queue_pause(QueuePause::SendFailed);
  // The id marks this as a repeat. It succeeds without moving or doubling the message, and passing
  // no request does not drop the one held the first time, as the last check shows.
  ASSERT_TRUE(host->hold_until_turn_end(handle, "s2", "steer two", kStart, true, std::nullopt));
  EXPECT_EQ(texts("c1"), (std::vector<std::string>{"steer one", "steer two", "a", "b", "run last"}));
  EXPECT_EQ(handle->queue_pause(), QueuePause::SendFailed);
  EXPECT_EQ(handle->take_held_request("s2"), request);
}

TEST_F(DocHostTest, AnswersBecomeAPromptWithTheirQuestions) {
  using proto::UserInputAnswer;
  std::vector<proto::UserInputQuestion> questions(3);
  questions[0].id = "q1";
  questions[0].question = "  Which database?  ";
  questions[1].id = "q2";
  questions[1].question = " \n ";
  questions[2].id = "q3";
  questions[2].question = "Deploy now?";
  const std::vector<UserInputAnswer> answers = {
      {"q1", {"Postgres", "SQLite"}}, {"q2", {"blank question"}}, {"q9", {"unknown question"}}, {"q3", {}}};
  // Lines follow the order of the answers, not of the questions, so q9 comes before q3. An answer
  // whose question is blank or unknown stands alone, several choices are joined by commas, and q3
  // with no choice keeps its dash with nothing behind it.
  EXPECT_EQ(doc_host::respond_input_prompt(questions, answers),
            "Answering your earlier question:\n"
            "Which database? \u2014 Postgres, SQLite\n"
            "blank question\n"
            "unknown question\n"
            "Deploy now? \u2014 ");
  EXPECT_EQ(doc_host::respond_input_prompt({}, {{"q1", {"yes"}}}), "Answering your earlier question:\nyes");
  EXPECT_EQ(doc_host::respond_input_prompt({}, {}), "Answering your earlier question:");
}

// --- the drain ----------------------------------------------------------------------

TEST_F(DocHostTest, TheDrainPutsBackAMessageItCannotDeliverAndPausesTheQueue) {
  host = make_host(true);
  // Queueing is enough to start the drain. The message is out of the queue while its delivery is
  // tried, so the wait below asks for the pause and for the message's return together.
  const auto id = queue("c1", "hello");
  auto handle = open("c1");
  // No run can start in this engine and the chat has nothing to start one
  // from: the delivery fails, and the message is back at the head.
  ASSERT_TRUE(eventually([&] { return handle->queue_paused() && handle->doc()->read_queue().size() == 1; }));
  EXPECT_EQ(texts("c1"), (std::vector<std::string>{"hello"}));
  EXPECT_EQ(queue_of("c1")[0].id, id);

  // A paused queue is not drained: the next message waits behind the first.
  queue("c1", "second");
  host->kick_drains();
  EXPECT_EQ(texts("c1"), (std::vector<std::string>{"hello", "second"}));

  // Sending now lifts the pause and fails the same way, putting the pause back.
  auto sent = wait(host->send_queued_message_now("c1", id));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().display(), "no live run and no prior run config");
  // Without the pause put back, the drain would be free to take the same message and fail on it
  // again.
  EXPECT_TRUE(handle->queue_paused());
  EXPECT_EQ(texts("c1"), (std::vector<std::string>{"hello", "second"}));
}

TEST_F(DocHostTest, AQuiescedHostDrainsNothing) {
  host = make_host(true);
  // The host is made able to drain and then quiesced, so that the same host can be let go further
  // down.
  host->quiesce();
  queue("c1", "hello");
  auto handle = open("c1");
  host->kick_drains();
  // That nothing happens cannot be polled for, so a drain gets 50 ms to show itself. A delivery
  // would fail in this engine and pause the queue, so the pause is the sign that one was tried.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(handle->queue_paused());
  // Lifting the quiesce is enough; the waiting message is taken up without another kick.
  host->lift_quiesce();
  EXPECT_TRUE(eventually([&] { return handle->queue_paused(); }));
}

// --- the transcript -------------------------------------------------------------------

TEST_F(DocHostTest, TheTranscriptIsPublishedToItsWatchers) {
  host = make_host();
  auto handle = open("c1");
  auto watcher = handle->watch_messages();
  EXPECT_TRUE(watcher.has_changed());  // the first watcher gets the transcript published
  // Marks the first snapshot as seen, so the change awaited below can only be the message pushed
  // after it.
  const TranscriptSnapshot first = *watcher.borrow_and_update();
  EXPECT_TRUE(first.entries->empty());

  doc::SessionMessageEntry entry;
  entry.id = "m1";
  entry.role = doc::MessageRole::User;
  entry.created_at = kStart;
  entry.device_id = "dev-a";
  // Written straight to the document and not through the handle: the publication follows from the
  // document's change. It may come later than the write, so it is awaited.
  ASSERT_TRUE(handle->doc()->push_message(entry));
  ASSERT_TRUE(eventually([&] { return watcher.has_changed(); }));
  const TranscriptSnapshot second = *watcher.borrow_and_update();
  ASSERT_EQ(second.entries->size(), 1u);
  EXPECT_EQ(second.entries->id(0), "m1");
  EXPECT_EQ(second.baseline, first.baseline);  // no replay: the same baseline object

  // A second watcher reads the current snapshot without a new publication.
  auto other = handle->watch_messages();
  EXPECT_FALSE(other.has_changed());
  EXPECT_EQ(other.borrow()->entries, second.entries);
}

// --- the handle's writes ------------------------------------------------------------

TEST_F(DocHostTest, ThePersonsMessageAndFailureNotesAreWrittenOnce) {
  host = make_host();
  auto handle = open("c1");
  // The id decides whether an entry is written. The second call succeeds without a change, so
  // "hello" and kStart - 5 stay.
  ASSERT_TRUE(handle->write_user_message("m1", "hello", kStart - 5));
  ASSERT_TRUE(handle->write_user_message("m1", "hello again", kStart));
  // The note is an entry of its own whose id comes from the message's: m1 gives m1-interrupted,
  // with the part m1-interrupted-note. A second failure of the same turn finds it there and adds
  // nothing.
  ASSERT_TRUE(handle->note_turn_failure("m1", "the agent went away"));
  ASSERT_TRUE(handle->note_turn_failure("m1", "said twice"));

  const auto entries = handle->doc()->read_entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].id, "m1");
  EXPECT_EQ(entries[0].role, doc::MessageRole::User);
  EXPECT_EQ(entries[0].created_at, kStart - 5);
  EXPECT_EQ(entries[0].device_id, "dev-a");
  EXPECT_EQ(entries[0].status, doc::MessageStatus::Complete);
  ASSERT_EQ(entries[0].parts.size(), 1u);
  EXPECT_EQ(entries[0].parts[0], (doc::MessagePart{doc::MessagePart::Text{.id = "t0", .text = "hello"}}));

  EXPECT_EQ(entries[1].id, "m1-interrupted");
  EXPECT_EQ(entries[1].role, doc::MessageRole::Assistant);
  EXPECT_EQ(entries[1].status, doc::MessageStatus::Aborted);
  EXPECT_EQ(entries[1].created_at, kStart);
  ASSERT_EQ(entries[1].parts.size(), 1u);
  EXPECT_EQ(entries[1].parts[0], (doc::MessagePart{doc::MessagePart::Error{.id = "m1-interrupted-note",
                                                                           .message = "the agent went away"}}));
}

TEST_F(DocHostTest, AbandonedStreamsOfThisDeviceAreAbortedWithANote) {
  host = make_host();
  auto handle = open("c1");
  auto assistant = [](std::string id, std::string device, doc::MessageStatus status) {
    doc::SessionMessageEntry e;
    e.id = std::move(id);
    e.role = doc::MessageRole::Assistant;
    e.created_at = kStart;
    e.device_id = std::move(device);
    e.status = status;
    return e;
  };
  // Of the three turns pushed below, a1 alone is both streaming and from dev-a, this host's
  // device. Its creation time is 7 ms off the clock, so the result can be seen to carry the turn's
  // own time and not that of the marking.
  auto streaming = assistant("a1", "dev-a", doc::MessageStatus::Streaming);
  streaming.created_at = kStart + 7;
  // A subagent still running inside the cut turn has to be ended with it, or the transcript would
  // go on showing it as running.
  doc::MessagePart::Tool spawn{.id = "spawn", .subagent_status = doc::SubagentStatus::Running};
  spawn.call.value = proto::ToolCall::Unknown{.name = "Agent"};
  streaming.parts.push_back(doc::MessagePart{spawn});
  ASSERT_TRUE(handle->doc()->push_message(streaming));
  ASSERT_TRUE(handle->doc()->push_message(assistant("a2", "dev-a", doc::MessageStatus::Complete)));
  ASSERT_TRUE(handle->doc()->push_message(assistant("b1", "dev-b", doc::MessageStatus::Streaming)));

  auto marked = handle->mark_abandoned_streams("Run interrupted by engine shutdown");
  ASSERT_TRUE(marked) << marked.error().display();
  ASSERT_EQ(marked->size(), 1u);
  EXPECT_EQ((*marked)[0].id, "a1");
  EXPECT_EQ((*marked)[0].created_at, kStart + 7);

  const auto entries = handle->doc()->read_entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].status, doc::MessageStatus::Aborted);
  ASSERT_EQ(entries[0].parts.size(), 2u);
  const auto* tool = entries[0].parts[0].get_if<doc::MessagePart::Tool>();
  ASSERT_TRUE(tool);
  EXPECT_EQ(tool->subagent_status, doc::SubagentStatus::Failed);
  EXPECT_EQ(entries[0].parts[1], (doc::MessagePart{doc::MessagePart::Error{
                                     .id = "a1-recovery", .message = "Run interrupted by engine shutdown"}}));
  EXPECT_EQ(entries[1].status, doc::MessageStatus::Complete);
  EXPECT_EQ(entries[2].status, doc::MessageStatus::Streaming);  // another device's turn is not ours to end

  // a1 is aborted by now, so a second pass finds no stream of this device to close.
  auto again = handle->mark_abandoned_streams("again");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
}

// --- the budget of open documents -------------------------------------------------------

// Opened from the test's own thread, the host starts no background task
// that could hold a document while the budget is checked.
TEST_F(DocHostTest, IdleDocumentsAreClosedLeastRecentlyUsedFirst) {
  host = make_host();
  auto open_here = [&](const std::string& chat) { return docs->open_local(chat).value(); };
  // Weak pointers tell whether a document was closed without keeping it open.
  std::map<std::string, std::weak_ptr<ChatDocHandle>> opened;
  {
    std::vector<std::shared_ptr<ChatDocHandle>> held;  // in use while opening: nothing closes
    // The number is the chat's last use, in milliseconds after kStart.
    for (auto [chat, at] : std::vector<std::pair<std::string, std::int64_t>>{
             {"e", 1}, {"d", 2}, {"c", 2}, {"b", 3}, {"a", 4}}) {
      clock = kStart + at;
      held.push_back(open_here(chat));
      opened[chat] = held.back();
    }
    ASSERT_TRUE(held[0]->write_user_message("m1", "kept across the close", kStart));
    EXPECT_EQ(docs->open_count(), 5u);
  }

  clock = kStart + 5;
  // Opening a sixth document runs the budget check. The budget is 3 here, so three of the six
  // close: e, used at 1, and c and d, both used at 2. That leaves b, a and f.
  auto sixth = open_here("f");
  EXPECT_EQ(docs->open_count(), 3u);
  // Oldest first, equal times by chat id.
  for (const char* closed : {"e", "c", "d"}) EXPECT_TRUE(opened[closed].expired()) << closed;
  for (const char* kept : {"b", "a"}) EXPECT_FALSE(opened[kept].expired()) << kept;
  // False says that the count is within the budget, not that nothing was closed.
  EXPECT_FALSE(docs->evict_over_budget());

  // A closed document was saved first: it opens again from the store.
  auto reopened = open_here("e");
  ASSERT_EQ(reopened->doc()->read_entries().size(), 1u);
  EXPECT_EQ(reopened->doc()->read_entries()[0].id, "m1");
}

TEST_F(DocHostTest, DocumentsInUseStayOpenOverTheBudget) {
  host = make_host();
  auto open_here = [&](const std::string& chat) { return docs->open_local(chat).value(); };
  std::map<std::string, std::weak_ptr<ChatDocHandle>> opened;
  {
    std::vector<std::shared_ptr<ChatDocHandle>> held;
    for (const char* chat : {"watched", "shared", "pending", "idle-1", "idle-2"}) {
      clock += 1;
      held.push_back(open_here(chat));
      opened[chat] = held.back();
    }
  }
  // Each of these three statements leaves a chat in use in its own way: a live queue watcher, a
  // shared pointer to the document, and a command not yet processed. The test keeps no handle to
  // them.
  auto queue_watch = open_here("watched")->watch_queue();
  auto shared_doc = open_here("shared")->doc();
  auto command = host->queue_command("pending", doc::SessionCommandPayload{doc::SessionCommandPayload::Interrupt{}});
  ASSERT_TRUE(command) << command.error().display();
  // Five documents are open over a budget of 3 and two of them are idle, yet none has closed:
  // neither letting go of a handle nor opening a chat that is already open has closed one.
  for (auto& [chat, handle] : opened) ASSERT_FALSE(handle.expired()) << chat;

  clock += 1;
  // The sixth document sets off the check, which can close only the two idle ones. The three in
  // use and the new one make 4, still one over.
  auto newest = open_here("new");
  EXPECT_TRUE(opened["idle-1"].expired());
  EXPECT_TRUE(opened["idle-2"].expired());
  EXPECT_EQ(docs->open_count(), 4u);
  EXPECT_TRUE(docs->evict_over_budget());  // still over: the rest is in use
  EXPECT_EQ(docs->open_count(), 4u);

  // Once its command is in the processed ledger, the document may close.
  ASSERT_TRUE(store->mark_processed(*command));
  // This call closes the chat named pending and then reports that the count, now 3, is within the
  // budget.
  EXPECT_FALSE(docs->evict_over_budget());
  EXPECT_TRUE(opened["pending"].expired());
  EXPECT_FALSE(opened["watched"].expired());
  EXPECT_FALSE(opened["shared"].expired());
  EXPECT_EQ(docs->open_count(), 3u);
}

// A document is never closed under a watcher that subscribed while the
// budget check looked at it: the watcher takes the handle, subscribes and
// lets go of the handle while another thread checks the budget over and
// over (the commands it looks up widen the window).
TEST_F(DocHostTest, ADocumentWatchedWhileTheBudgetIsCheckedStaysOpen) {
  host = make_host();
  std::vector<std::string> chats;
  for (int i = 0; i < 6; ++i) {
    chats.push_back("c" + std::to_string(i));
    // Processed commands do not keep a document open, but the check has to look them up, which
    // takes time. Six chats over a budget of 3 give the checker something to close.
    for (int c = 0; c < 20; ++c) {
      auto command =
          host->queue_command(chats.back(), doc::SessionCommandPayload{doc::SessionCommandPayload::Interrupt{}});
      ASSERT_TRUE(command) << command.error().display();
      ASSERT_TRUE(store->mark_processed(*command));
    }
  }
  std::atomic<bool> stop{false};
  std::thread checker([&] {
    while (!stop.load()) (void)docs->evict_over_budget();
  });
  // Between two visits to a chat its receiver is all that keeps the document open.
  std::map<std::string, async::WatchReceiver<TranscriptSnapshot>> watching;
  std::size_t closed_under_a_watcher = 0;
  for (int i = 0; i < 600; ++i) {
    const std::string& chat = chats[static_cast<std::size_t>(i) % chats.size()];
    // Chats come round every six passes, c0 at i = 0, 6, 12, so a receiver has faced the checker
    // for the five passes in between. If it is closed, its document was closed while watched.
    if (auto held = watching.find(chat); held != watching.end()) {
      if (held->second.is_closed()) ++closed_under_a_watcher;
      watching.erase(held);  // unwatched, the document may close again
    }
    auto handle = docs->open_local(chat);
    ASSERT_TRUE(handle) << handle.error().display();
    // The handle goes at the end of this pass, just after the subscription. A check that looked
    // for watchers before it and for handles after it would take the document for idle; the loop
    // tries to hit that moment 600 times.
    watching.emplace(chat, (*handle)->watch_messages());
  }
  // The checker has to end before the last count, or a document could close after its receiver was
  // looked at. The receivers still in the map have not been checked since their last visit.
  stop = true;
  checker.join();
  for (const auto& [chat, receiver] : watching)
    if (receiver.is_closed()) ++closed_under_a_watcher;
  EXPECT_EQ(closed_under_a_watcher, 0u);
}

// Only an open document's queue is drained: a chat closed with a message
// waiting to be delivered would keep it until somebody opened the chat
// again. A paused queue waits for the person, open or not.
TEST_F(DocHostTest, AMessageWaitingInTheQueueKeepsItsDocumentOpen) {
  host = make_host();
  auto open_here = [&](const std::string& chat) { return docs->open_local(chat).value(); };
  std::map<std::string, std::weak_ptr<ChatDocHandle>> opened;
  {
    std::vector<std::shared_ptr<ChatDocHandle>> held;
    for (const char* chat : {"paused", "queued", "idle-1", "idle-2"}) {
      clock += 1;
      held.push_back(open_here(chat));
      opened[chat] = held.back();
      // Only the first two chats get a message. It stays in the queue, as the host is quiesced.
      if (std::string_view(chat) != "paused" && std::string_view(chat) != "queued") continue;
      ASSERT_TRUE(host->queue_message(chat, "hello", {}, false));
    }
    // held[0] is the chat named paused. With this pause its message is no longer work waiting for
    // delivery and does not keep the document open.
    held[0]->set_queue_pause(QueuePause::Stopped);
  }

  clock += 1;
  // Five documents are open, so two must close. By last use they are paused, queued, idle-1,
  // idle-2 and new; queued is passed over for its message, so paused and idle-1 go, and idle-2
  // stays although it is idle.
  auto newest = open_here("new");
  EXPECT_TRUE(opened["paused"].expired());
  EXPECT_FALSE(opened["queued"].expired());
  EXPECT_TRUE(opened["idle-1"].expired());
  EXPECT_FALSE(opened["idle-2"].expired());
  EXPECT_EQ(docs->open_count(), 3u);

  // Its message taken, the document is as idle as any other.
  {
    // Opening the chat here would count as a use and make it newer than idle-2, which would then
    // be closed in its place.
    const auto handle = opened["queued"].lock();  // taken without touching it
    auto taken = handle->doc()->take_queued(handle->doc()->read_queue().at(0).id);
    ASSERT_TRUE(taken && *taken);
  }
  clock += 1;
  // Four documents are open and queued is the longest unused. With its queue empty it is closed,
  // and idle-2, new and newer stay.
  auto newer = open_here("newer");
  EXPECT_TRUE(opened["queued"].expired());
  EXPECT_EQ(docs->open_count(), 3u);

  // The paused queue's message was saved with its document.
  EXPECT_EQ(open_here("paused")->doc()->read_queue().size(), 1u);
}

}  // namespace
}  // namespace tavik::engine
