/*
 * Tests how an open chat document is kept on disk as a base snapshot plus a chain of deltas. An
 * edit runs the change hook, which writes at once when the chat has no worker and otherwise leaves
 * the edit to the worker's window; persist_task writes directly in both cases. The fixture opens
 * chats from the store, and most tests end by loading the stored state again and comparing it with
 * the document in memory. Other tests break the tables through a raw connection, or hold locks, to
 * reach the failure and waiting paths. The worker tests run on real time, so they poll for
 * results.
 */
#include "store/chat_persistence.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <thread>

#include "doc/schema.hpp"
#include "store/crdt_codec.hpp"
#include "store/log_capture.hpp"
#include "store/sqlite.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace tavik::store {
namespace {

using tavik::testing::eventually;

using namespace std::chrono_literals;
using testing::LogCapture;
using Clock = std::chrono::steady_clock;

// Far shorter than the default window of about a second, so tests that wait for the worker finish
// quickly.
constexpr ChatPersistenceWorker::Timing kQuick{std::chrono::milliseconds(40), std::chrono::milliseconds(80)};

// The content depends only on i, so a test must use a different number for each message it adds to
// a chat.
doc::SessionMessageEntry message(int i) {
  doc::SessionMessageEntry e;
  e.id = "m" + std::to_string(i);
  e.role = doc::MessageRole::User;
  e.created_at = 1'700'000'000'000 + i;
  e.device_id = "d1";
  e.parts.push_back(
      doc::MessagePart{doc::MessagePart::Text{"p" + std::to_string(i), "line " + std::to_string(i)}});
  return e;
}

// A chat opened the way the document host opens it: the stored document
// (merged with its deltas) with the base the load recorded, or a new one
// that still needs its first base.
struct OpenChat {
  // Keeps the document alive. The persistence does not: once this pointer is released, its writes
  // do nothing.
  std::shared_ptr<doc::SessionDoc> doc;
  std::shared_ptr<ChatPersistence> chat;
  // The hook stays attached while this is held. Assigning a new subscription replaces it.
  crdt::Subscription subscription;

  // Pushes one message at a time, so each is a change of its own. Without a worker, three messages
  // after the base give three deltas, not one.
  void add_messages(int from, int count) const {
    for (int i = from; i < from + count; ++i) ASSERT_TRUE(doc->push_message(message(i)));
  }
};

class ChatPersistenceTest : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }

  // Callers drop their open chats first, because each chat was handed the old store. The fixture's
  // own pointer is released before opening, so the new store starts from what is on disk.
  void reopen() {
    store.reset();
    auto opened = DocsStore::open(tmp.path(), crdt_codec());
    ASSERT_TRUE(opened) << opened.error().display();
    store = *opened;
  }

  // Reads the store without going through a chat's persistence and builds a separate document from
  // the bytes. A missing document gives nullptr; a failed load is also recorded as a test failure.
  std::shared_ptr<doc::SessionDoc> load(std::string_view id) {
    auto loaded = store->load_snapshot_with_cursor(id);
    EXPECT_TRUE(loaded) << loaded.error().display();
    if (!loaded || !*loaded) return nullptr;
    auto doc = crdt::Doc::create();
    EXPECT_TRUE(doc.import((*loaded)->bytes));
    return doc::SessionDoc::from_doc(doc);
  }

  using Adjust = std::function<void(ChatPersistenceStart&)>;

  OpenChat open_chat(std::string id, const std::shared_ptr<ChatPersistenceWorker>& worker,
                     Adjust adjust = {}) {
    OpenChat open;
    ChatPersistenceStart start;
    // Stays true when nothing is stored or the loaded base cannot be adopted, which makes the
    // first write a full snapshot.
    start.needs_base = true;
    auto loaded = store->load_snapshot_with_cursor(id);
    EXPECT_TRUE(loaded);
    if (loaded && *loaded) {
      auto doc = crdt::Doc::create();
      EXPECT_TRUE(doc.import((*loaded)->bytes));
      open.doc = doc::SessionDoc::from_doc(doc);
      // Has to follow the load above, since it takes over the base which that load recorded for
      // this id. Deltas can then be appended to that base.
      if (auto base = store->adopt_loaded_base(id))
        start = ChatPersistenceStart::from_loaded(*base, (*loaded)->cursor);
    } else {
      // Creates the document in memory only. Nothing reaches the store until the first write.
      open.doc = *doc::SessionDoc::init(id);
    }
    // Runs after the loaded values are in place and before the chat is created, so a test can
    // override a single number such as delta_count.
    if (adjust) adjust(start);
    open.chat = ChatPersistence::create(id, open.doc, store, start, worker);
    // Subscribed only after the document is filled, so importing or initialising it does not count
    // as an edit.
    open.subscription = open.doc->doc().subscribe(change_hook(open.chat, {}));
    return open;
  }

  // A chat stored as a base with no deltas, opened again after a restart
  // with the base its load recorded.
  OpenChat stored_chat(std::string id, const std::shared_ptr<ChatPersistenceWorker>& worker,
                       Adjust adjust = {}) {
    {
      // Without a worker the one message is written inline, and as the first write it becomes the
      // base. The scope drops the chat before the store is reopened.
      auto first = open_chat(id, nullptr);
      first.add_messages(0, 1);
    }
    reopen();
    return open_chat(id, worker, std::move(adjust));
  }

  // What a fresh load of the store gives is the document in memory.
  void expect_stored(const OpenChat& open) {
    auto stored = load(open.chat->doc_id());
    ASSERT_TRUE(stored);
    // Equal versions show that no change was lost or added. The entries are compared as well, to
    // check the content that a reader sees.
    EXPECT_EQ(stored->doc().version(), open.doc->doc().version());
    EXPECT_EQ(stored->read_entries(), open.doc->read_entries());
    EXPECT_EQ(stored->chat_id(), open.doc->chat_id());
  }

  DeltaStats deltas(std::string_view id) { return *store->snapshot_delta_stats(id); }

  // A separate connection to the same database file, which lets a test rename tables underneath
  // the store.
  sqlite::Connection raw() { return *sqlite::Connection::open(tmp.path() / std::string(kDocsStoreFile)); }

  // Ordered by ordinal and not by seq, so the result also shows whether seq rises in the order the
  // rows were written.
  std::vector<std::int64_t> seqs(const std::string& id) {
    auto c = raw();
    auto s = c.prepare("SELECT seq FROM snapshot_deltas WHERE doc_id = ?1 ORDER BY ordinal");
    (void)s->bind_text(1, id);
    std::vector<std::int64_t> out;
    while (*s->step()) out.push_back(s->column_int64(0));
    return out;
  }

  tavik::testing::TempDir tmp;
  std::shared_ptr<DocsStore> store;
};

// ---- Writes ------------------------------------------------------------------

TEST_F(ChatPersistenceTest, FirstWriteIsABaseThenChangesBecomeDeltasThatReloadAsTheDocument) {
  auto open = open_chat("c1", nullptr);
  open.add_messages(0, 1);
  // No saved version was known: the first write stores a base.
  EXPECT_EQ(deltas("c1"), (DeltaStats{0, 0}));
  EXPECT_TRUE(open.chat->saved());
  EXPECT_FALSE(open.chat->needs_base());
  EXPECT_FALSE(open.chat->has_unsaved_changes());
  const auto first_generation = open.chat->progress().base_generation;
  EXPECT_NE(first_generation, 0u);

  open.add_messages(1, 3);
  EXPECT_EQ(seqs("c1"), (std::vector<std::int64_t>{1, 2, 3}));
  auto progress = open.chat->progress();
  EXPECT_EQ(progress.delta_count, 3u);
  // The chat keeps its own running totals, which decide when a chain is too long, so they have to
  // agree with the stored rows.
  EXPECT_EQ(static_cast<std::int64_t>(progress.delta_bytes), deltas("c1").bytes);
  // Appending keeps the generation. It changes when a new base is written.
  EXPECT_EQ(progress.base_generation, first_generation);
  EXPECT_EQ(progress.persisted_version, open.doc->doc().version());
  expect_stored(open);

  // Across a restart: the merged state comes back, and the chat carries on
  // appending on the base it adopted.
  auto version = open.doc->doc().version();
  // The old chat and document go before the store is reopened, as in a real restart.
  open = {};
  reopen();
  auto again = open_chat("c1", nullptr);
  EXPECT_EQ(again.doc->doc().version(), version);
  // One message from the base and three from the deltas.
  EXPECT_EQ(again.doc->read_entries().size(), 4u);
  EXPECT_EQ(again.chat->progress().delta_count, 3u);
  again.add_messages(4, 1);
  // Numbering carries on from the adopted chain: the next delta is 4, not 1 again.
  EXPECT_EQ(seqs("c1"), (std::vector<std::int64_t>{1, 2, 3, 4}));
  expect_stored(again);
}

TEST_F(ChatPersistenceTest, CursorAndEpochTravelWithTheStoredState) {
  auto open = open_chat("c1", nullptr, [](ChatPersistenceStart& s) { s.cursor = 7; });
  open.add_messages(0, 1);
  // Set before the next edit, so that edit's delta carries 9. The load then reports 9, from the
  // end of the chain, and not the starting 7.
  open.chat->set_cursor(9);
  open.add_messages(1, 1);
  auto loaded = store->load_snapshot_with_cursor("c1");
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->cursor, 9);  // the delta's
  EXPECT_EQ((*loaded)->epoch, kChatBaseEpoch);
  EXPECT_TRUE(*store->snapshot_cursor_verified("c1"));
  EXPECT_TRUE((*loaded)->cursor_verified);
}

// The second argument of persist_task forces a write, which folds a chain even when nothing is
// unsaved. The third says whether to wait for a write already in progress or return at once.
TEST_F(ChatPersistenceTest, ForcedWritesFoldTheChainOrDoNothing) {
  auto open = stored_chat("c1", nullptr);
  const auto base = open.chat->progress().base_generation;

  // Nothing unsaved and no chain: neither call writes.
  persist_task(*open.chat, false, true);
  persist_task(*open.chat, true, true);
  EXPECT_EQ(open.chat->progress().base_generation, base);

  open.add_messages(1, 2);
  // Both messages were written inline, so the chain has two deltas and no edit is pending.
  ASSERT_EQ(deltas("c1").count, 2);
  // Nothing unsaved, but a chain: the forced write folds it.
  ASSERT_FALSE(open.chat->has_unsaved_changes());
  persist_task(*open.chat, false, true);
  EXPECT_EQ(deltas("c1").count, 2);
  persist_task(*open.chat, true, true);
  EXPECT_EQ(deltas("c1"), (DeltaStats{0, 0}));
  auto progress = open.chat->progress();
  // A fold stores a new base, which has its own generation, and the chat's delta totals start
  // again from zero.
  EXPECT_NE(progress.base_generation, base);
  EXPECT_EQ(progress.delta_count, 0u);
  EXPECT_EQ(progress.delta_bytes, 0u);
  expect_stored(open);
}

TEST_F(ChatPersistenceTest, NeedsBaseAsksForABaseEvenWithoutEdits) {
  auto open = open_chat("c1", nullptr);
  // Opening a new chat stores nothing by itself.
  EXPECT_EQ(*store->load_snapshot_with_cursor("c1"), std::nullopt);
  persist_task(*open.chat, true, true);
  EXPECT_FALSE(open.chat->needs_base());
  EXPECT_TRUE(open.chat->saved());
  expect_stored(open);
}

TEST_F(ChatPersistenceTest, RefusedDeltasBecomeABaseSnapshotInTheSameWrite) {
  // Each case changes the store behind the chat's back, so that the delta the chat tries next no
  // longer fits and is refused.
  struct Case {
    const char* name;
    void (*refuse)(DocsStore&, const std::string&);
  };
  const Case cases[] = {
      {"another base replaced ours",
       [](DocsStore& s, const std::string& id) {
         // A different document under the same id. Appending our delta to it would mix two
         // histories, so the chat must replace it with its own full state.
         auto other = *doc::SessionDoc::init(id);
         ASSERT_TRUE(s.save_base_snapshot(id, *other->export_snapshot(), 0, kChatBaseEpoch));
       }},
      {"a plain save replaced ours",
       [](DocsStore& s, const std::string& id) {
         auto other = *doc::SessionDoc::init(id);
         ASSERT_TRUE(s.save_snapshot(id, *other->export_snapshot()));
       }},
      {"the snapshot row is gone",
       [](DocsStore& s, const std::string& id) { ASSERT_TRUE(s.delete_snapshot(id)); }},
      {"deltas are closed", [](DocsStore& s, const std::string&) { s.close_deltas(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reopen();
    // The cases share one folder, so each needs its own id.
    const std::string id = std::string("chat ") + c.name;
    auto open = stored_chat(id, nullptr);
    open.add_messages(1, 1);
    ASSERT_EQ(deltas(id).count, 1);
    // The generation the chat still believes in while the store is changed underneath it.
    const auto stale = open.chat->progress().base_generation;

    c.refuse(*store, id);
    // One inline write both finds the refusal and stores the base. No second call is needed, and
    // the edit must not stay pending.
    open.add_messages(2, 1);

    EXPECT_FALSE(open.chat->has_unsaved_changes());
    EXPECT_NE(open.chat->progress().base_generation, stale);
    EXPECT_EQ(open.chat->progress().delta_count, 0u);
    EXPECT_EQ(deltas(id), (DeltaStats{0, 0}));
    expect_stored(open);
  }
}

// Limits are checked before the write. At 511 deltas one more is appended, making 512; at 512 the
// next write stores a base and the count returns to 0.
TEST_F(ChatPersistenceTest, HardLimitsTurnTheNextWriteIntoABase) {
  struct Case {
    const char* name;
    bool with_worker;
    std::uint64_t delta_count;
    std::uint64_t delta_bytes;
    bool base;
  };
  constexpr std::uint64_t MiB = 1024 * 1024;
  const Case cases[] = {
      {"inline, below the count", false, 511, 0, false},
      {"inline, at the count", false, 512, 0, true},
      {"inline, at the byte budget", false, 0, MiB, true},
      {"worker, past the inline count", true, 2047, 0, false},
      {"worker, at the count", true, 2048, 0, true},
      {"worker, below four budgets", true, 0, 4 * MiB - 1, false},
      {"worker, at four budgets", true, 0, 4 * MiB, true},
  };
  // A worker that never reaches its deadline: only the direct writes below
  // write.
  auto idle = ChatPersistenceWorker::start({std::chrono::hours(1), std::chrono::hours(1)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = c.name;
    // Only the chat's totals are preset; the store has no deltas yet. That avoids writing
    // thousands of rows to reach a limit.
    auto open = stored_chat(id, c.with_worker ? idle : nullptr, [&](ChatPersistenceStart& s) {
      s.delta_count = c.delta_count;
      s.delta_bytes = c.delta_bytes;
    });
    open.add_messages(1, 1);
    // Does the write in the worker cases. The inline cases have already written, and an unforced
    // call with nothing unsaved leaves even a chain of 512 alone.
    persist_task(*open.chat, false, true);
    // The chat counts from the preset number while the store counts real rows. For a preset of 511
    // the chat says 512 and the store says 1.
    EXPECT_EQ(open.chat->progress().delta_count, c.base ? 0u : c.delta_count + 1);
    EXPECT_EQ(deltas(id).count, c.base ? 0 : 1);
    expect_stored(open);
  }
}

TEST(DeltaLimits, FollowTheSizeOfTheBase) {
  constexpr std::uint64_t MiB = 1024 * 1024;
  struct Case {
    std::uint64_t base;
    std::uint64_t budget;
  };
  // The budget is a quarter of the base but at least 1 MiB: 4 MiB gives 1 MiB and 8 MiB gives 2
  // MiB. Three extra bytes are lost in the integer division.
  for (auto [base, budget] : {Case{0, MiB}, Case{MiB, MiB}, Case{4 * MiB, MiB}, Case{8 * MiB, 2 * MiB},
                              Case{8 * MiB + 3, 2 * MiB}}) {
    SCOPED_TRACE(base);
    EXPECT_EQ(DeltaLimits::soft(base).byte_budget, budget);
    EXPECT_EQ(DeltaLimits::soft(base).bytes, budget);
    EXPECT_EQ(DeltaLimits::soft(base).count, 512u);
    // Without a worker the hard limits equal the soft ones, as nothing else would fold the chain.
    // With a worker they are four times higher, for instance 2048 deltas for 512, which leaves it
    // room to compact first.
    EXPECT_EQ(DeltaLimits::hard(base, false).bytes, budget);
    EXPECT_EQ(DeltaLimits::hard(base, false).count, 512u);
    EXPECT_EQ(DeltaLimits::hard(base, true).bytes, 4 * budget);
    EXPECT_EQ(DeltaLimits::hard(base, true).count, 2048u);
  }
}

TEST_F(ChatPersistenceTest, FailedWritesLogStayPendingAndSucceedLater) {
  LogCapture logs;
  auto open = stored_chat("c1", nullptr);
  auto c = raw();

  // A delta that cannot be stored.
  ASSERT_TRUE(c.exec("ALTER TABLE snapshot_deltas RENAME TO deltas_away"));
  // The inline write fails here. Unlike a refused delta, which becomes a base in the same write, a
  // store error leaves the edit pending.
  open.add_messages(1, 1);
  EXPECT_TRUE(open.chat->has_unsaved_changes());
  auto warned = logs.with_message("chat snapshot delta failed; retrying");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, base::LogLevel::Warn);
  EXPECT_EQ(warned[0].target, "tavik_engine::chat_persistence");
  EXPECT_EQ(warned[0].field("chat"), "c1");
  // rfind with position 0 matches only at the start, so this checks the prefix and leaves the rest
  // of SQLite's message open.
  EXPECT_EQ(warned[0].field("error").rfind("sqlite: ", 0), 0u) << warned[0].field("error");

  // A base that cannot be stored either.
  ASSERT_TRUE(c.exec("ALTER TABLE snapshots RENAME TO snapshots_away"));
  // Forced, so it tries a full base and reaches the other warning.
  persist_task(*open.chat, true, true);
  EXPECT_TRUE(open.chat->has_unsaved_changes());
  warned = logs.with_message("chat snapshot failed; retrying");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("chat"), "c1");

  // Once the store works again the pending change goes out.
  ASSERT_TRUE(
      c.exec("ALTER TABLE deltas_away RENAME TO snapshot_deltas;"
             "ALTER TABLE snapshots_away RENAME TO snapshots"));
  // An unforced write is enough, because the failed attempts left the edit counted as unsaved.
  persist_task(*open.chat, false, true);
  EXPECT_FALSE(open.chat->has_unsaved_changes());
  expect_stored(open);
}

TEST_F(ChatPersistenceTest, AWriteThatCommitsTheOpenTransactionDoesNotWaitOnItself) {
  auto open = open_chat("c1", nullptr);
  open.add_messages(0, 2);  // a base and a delta: a forced write folds them
  // An edit left uncommitted: the export commits it, which calls the change
  // hook (and its inline write) on the writing thread.
  ASSERT_TRUE(open.doc->doc().get_map("meta").set("note", "uncommitted"));
  // The nested inline write runs while this thread already holds the chat's write. If it waited
  // for its turn, the thread would block itself for good.
  persist_task(*open.chat, true, true);
  auto stored = load("c1");
  ASSERT_TRUE(stored);
  // The export committed the edit first, so the note is already in this base even though the chat
  // still counts it as unsaved.
  EXPECT_EQ(stored->doc().get_map("meta").get("note"), crdt::Value("uncommitted"));
  // The change counted during the write stays pending for the next one.
  EXPECT_TRUE(open.chat->has_unsaved_changes());
  persist_task(*open.chat, false, true);
  EXPECT_FALSE(open.chat->has_unsaved_changes());
}

// Holds the first warning's thread inside its write until released.
struct BlockingSink : base::LogSink {
  base::LogLevel max_level() const override { return base::LogLevel::Warn; }
  bool enabled(base::LogLevel, std::string_view) const override { return true; }
  void write(const base::LogEvent&) override {
    std::unique_lock lock(mutex);
    entered = true;
    cv.notify_all();
    // Waiting releases the mutex, which lets the test thread see entered and later set released.
    // The flag stays set, so later warnings pass straight through.
    cv.wait(lock, [&] { return released; });
  }
  std::mutex mutex;
  std::condition_variable cv;
  bool entered = false;
  bool released = false;
};

TEST_F(ChatPersistenceTest, AWriteThatWouldWaitForAnotherReturnsAtOnce) {
  auto idle = ChatPersistenceWorker::start({std::chrono::hours(1), std::chrono::hours(1)});
  auto open = stored_chat("c1", idle);
  open.add_messages(1, 1);  // counted, left to a worker that never writes
  auto c = raw();
  // The missing table makes the next delta fail, and the warning it logs is what traps the writing
  // thread in the sink.
  ASSERT_TRUE(c.exec("ALTER TABLE snapshot_deltas RENAME TO deltas_away"));

  auto sink = std::make_shared<BlockingSink>();
  auto previous = base::set_log_sink(sink);
  // This write fails and stays in its log call, holding the chat's write.
  std::thread failing([&] { persist_task(*open.chat, false, true); });
  {
    std::unique_lock lock(sink->mutex);
    // Bounded, so a write that never logs fails the test instead of hanging it.
    ASSERT_TRUE(sink->cv.wait_for(lock, 5s, [&] { return sink->entered; }));
  }
  // Restored while the first write is still stuck, so a second write would succeed if it were
  // tried. The count of 0 below therefore shows that it gave way.
  ASSERT_TRUE(c.exec("ALTER TABLE deltas_away RENAME TO snapshot_deltas"));
  persist_task(*open.chat, false, false);  // returns without writing
  EXPECT_TRUE(open.chat->has_unsaved_changes());
  EXPECT_EQ(deltas("c1").count, 0);
  {
    std::lock_guard lock(sink->mutex);
    sink->released = true;
  }
  sink->cv.notify_all();
  // Joined before the last write, so that the chat's write is free again and the same call now
  // goes through.
  failing.join();
  base::set_log_sink(previous);

  persist_task(*open.chat, false, false);
  EXPECT_FALSE(open.chat->has_unsaved_changes());
  EXPECT_EQ(deltas("c1").count, 1);
}

TEST_F(ChatPersistenceTest, WritesOfADroppedDocumentDoNothing) {
  auto open = stored_chat("c1", nullptr);
  auto chat = open.chat;
  // Detached so that the next message is neither counted nor written inline. The later on_change
  // call reports it by hand, after the document is gone.
  open.subscription.unsubscribe();
  open.add_messages(1, 1);
  open.doc.reset();
  chat->on_change();  // a change the hook saw as the host let go
  // Forced and allowed to wait, yet there is no document left to export. The edit stays marked as
  // unsaved because it was not stored.
  persist_task(*chat, true, true);
  EXPECT_TRUE(chat->has_unsaved_changes());
  EXPECT_EQ(deltas("c1").count, 0);
}

TEST_F(ChatPersistenceTest, WritersOnManyThreadsKeepOneConsistentChain) {
  auto open = stored_chat("c1", nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        // Thread t uses ids from 100 * (t + 1), so 100 to 109 for the first and 400 to 409 for the
        // last. None collide with each other or with message 0.
        ASSERT_TRUE(open.doc->push_message(message(100 * (t + 1) + i)));
        // Rounds 4 and 9 force a fold while other threads may be appending. Each push also starts
        // a write of its own through the hook.
        persist_task(*open.chat, i % 5 == 4, true);
      }
    });
  }
  for (auto& t : threads) t.join();
  // Picks up edits left pending by writes that gave way to another thread.
  persist_task(*open.chat, false, true);
  EXPECT_FALSE(open.chat->has_unsaved_changes());
  // 4 threads with 10 messages each, plus the one already stored.
  EXPECT_EQ(open.doc->read_entries().size(), 41u);
  expect_stored(open);
}

TEST_F(ChatPersistenceTest, TheChangeHookFeedsTheTrackerWhileWatchedAndSignalsEveryChange) {
  auto tracker = std::make_shared<TranscriptHistory>();
  bool watched = true;
  int signalled = 0;
  auto open = open_chat("c1", nullptr);
  // Replaces the subscription made by open_chat. With both hooks attached, each change would be
  // counted twice and the edits check below would fail.
  open.subscription = open.doc->doc().subscribe(
      change_hook(open.chat, {tracker, [&] { return watched; }, [&] { ++signalled; }}));

  open.add_messages(0, 1);
  EXPECT_TRUE(tracker->read().messages_changed);
  EXPECT_EQ(tracker->read().parts.size(), 1u);
  EXPECT_EQ(signalled, 1);
  EXPECT_EQ(open.chat->edits(), 1u);
  EXPECT_FALSE(open.chat->has_unsaved_changes());  // written inline

  // Nobody watches: each change leaves an empty tracker behind.
  watched = false;
  // Kept for comparison: the new baseline shows that the tracker was reset, not merely that it
  // recorded nothing.
  auto baseline = tracker->read().baseline;
  open.add_messages(1, 1);
  auto state = tracker->read();
  EXPECT_FALSE(state.messages_changed);
  EXPECT_TRUE(state.parts.empty());
  EXPECT_NE(state.baseline, baseline);
  EXPECT_EQ(signalled, 2);
  EXPECT_EQ(open.chat->edits(), 2u);
  expect_stored(open);

  // Once the persistence is gone the watch is still signalled.
  open.chat.reset();
  open.add_messages(2, 1);
  EXPECT_EQ(signalled, 3);
}

// ---- The worker --------------------------------------------------------------

TEST_F(ChatPersistenceTest, ABurstOfChangesIsOneDeltaAboutASecondAfterItsFirstChange) {
  auto worker = ChatPersistenceWorker::start();
  auto open = stored_chat("c1", worker);
  // Taken before the first change, so the time measured from here is never shorter than the window
  // itself and the one second lower bound holds.
  const auto first = Clock::now();
  for (int i = 1; i <= 10; ++i) {
    open.add_messages(i, 1);
    std::this_thread::sleep_for(40ms);
  }
  // Ten pauses of 40 ms take about 400 ms, but a busy machine can stretch them past the window.
  // The checks that need a single window are then skipped.
  const bool burst_within_window = Clock::now() - first < 900ms;
  // The window runs from the first change.
  if (burst_within_window) {
    EXPECT_EQ(deltas("c1").count, 0);
    EXPECT_TRUE(open.chat->has_unsaved_changes());
  }
  ASSERT_TRUE(eventually([&] { return deltas("c1").count > 0; }));
  EXPECT_GE(Clock::now() - first, 1s);
  // Waited for separately, since the row can be visible in the store before the chat has marked
  // its edits as saved.
  ASSERT_TRUE(eventually([&] { return !open.chat->has_unsaved_changes(); }));
  // Gives a wrong second delta time to appear before the chain is checked.
  std::this_thread::sleep_for(200ms);
  if (burst_within_window) {
    EXPECT_EQ(seqs("c1"), (std::vector<std::int64_t>{1}));
  }
  expect_stored(open);
}

TEST_F(ChatPersistenceTest, AChangeDuringAWorkerWriteIsWrittenByAnotherRound) {
  auto worker = ChatPersistenceWorker::start(kQuick);
  auto open = stored_chat("c1", worker);
  {
    // The worker's write waits for the change lock held here; the change
    // made meanwhile lands after the write read its edit count.
    auto guard = open.doc->lock_changes();
    open.add_messages(1, 1);
    // Several times the 40 ms window, so the worker has started its write and is waiting on the
    // guard when the second change is made.
    std::this_thread::sleep_for(300ms);
    open.add_messages(2, 1);
  }
  // The two changes may end up in one delta or in more, so only a minimum is checked here and the
  // content is compared afterwards.
  ASSERT_TRUE(eventually([&] { return !open.chat->has_unsaved_changes() && deltas("c1").count >= 1; }));
  expect_stored(open);
}

TEST_F(ChatPersistenceTest, AChainPastItsSoftLimitIsCompactedByTheWorker) {
  auto worker = ChatPersistenceWorker::start({std::chrono::milliseconds(40), std::chrono::milliseconds(500)});
  // As if the chain were that long already.
  auto open = stored_chat("c1", worker, [](ChatPersistenceStart& s) { s.delta_count = 510; });

  // Written by the host, so the worker sees the chain only through the
  // wake-ups of these changes.
  open.add_messages(1, 1);
  persist_task(*open.chat, false, true);
  // The preset 510 plus this write makes 511, one short of the soft limit of 512.
  EXPECT_FALSE(open.chat->compaction_wanted());
  open.add_messages(2, 1);
  persist_task(*open.chat, false, true);
  // The second write reaches 512. With a worker the hard limit is 2048, so it is still appended as
  // a delta and folding is left to the worker.
  EXPECT_TRUE(open.chat->compaction_wanted());
  EXPECT_EQ(deltas("c1").count, 2);

  ASSERT_TRUE(eventually([&] { return !open.chat->compaction_wanted(); }));
  EXPECT_EQ(deltas("c1"), (DeltaStats{0, 0}));
  EXPECT_EQ(open.chat->progress().delta_count, 0u);
  expect_stored(open);
}

TEST_F(ChatPersistenceTest, ABackgroundWriteWaitsForTheStoresCompactionLock) {
  auto worker = ChatPersistenceWorker::start(kQuick);
  auto open = stored_chat("c1", worker);
  {
    std::lock_guard held(store->compaction_lock());
    open.add_messages(1, 1);
    // Several 40 ms windows pass, so the worker has had its chance to write and only the lock can
    // be holding it back.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(deltas("c1").count, 0);
    EXPECT_TRUE(open.chat->has_unsaved_changes());
  }
  ASSERT_TRUE(eventually([&] { return deltas("c1").count == 1; }));
  expect_stored(open);
}

TEST_F(ChatPersistenceTest, ShutdownFlushLosesNothing) {
  auto worker = ChatPersistenceWorker::start({std::chrono::hours(1), std::chrono::hours(1)});
  std::vector<OpenChat> chats;
  for (int c = 0; c < 3; ++c) {
    chats.push_back(stored_chat("c" + std::to_string(c), worker));
    chats.back().add_messages(1, 5 + c);  // waiting for a window that never ends
    ASSERT_TRUE(chats.back().chat->has_unsaved_changes());
  }
  chats[0].add_messages(20, 1);
  persist_task(*chats[0].chat, false, true);  // one chat with a chain as well

  // The engine's order: stop the workers, close deltas, flush every chat.
  worker->stop();
  // No window will pick this change up any more, so the flush below has to find it.
  chats[1].add_messages(30, 1);  // after the worker stopped
  // Closed before the flush, so each chat is stored as a full base. That is why no deltas are left
  // after the restart.
  store->close_deltas();
  for (auto& open : chats) persist_task(*open.chat, true, true);

  std::vector<crdt::VersionVector> versions;
  std::vector<std::vector<doc::SessionMessageEntry>> entries;
  for (auto& open : chats) {
    EXPECT_FALSE(open.chat->has_unsaved_changes());
    // Recorded while the documents are still in memory, as they are dropped before the store is
    // reopened for the comparison.
    versions.push_back(open.doc->doc().version());
    entries.push_back(open.doc->read_entries());
  }
  chats.clear();
  worker.reset();
  reopen();
  for (int c = 0; c < 3; ++c) {
    const std::string id = "c" + std::to_string(c);
    SCOPED_TRACE(id);
    EXPECT_EQ(deltas(id), (DeltaStats{0, 0}));
    auto stored = load(id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->doc().version(), versions[c]);
    EXPECT_EQ(stored->read_entries(), entries[c]);
  }
}

TEST_F(ChatPersistenceTest, DroppedChatsLeaveTheWorkerRunningForTheOthers) {
  auto worker = ChatPersistenceWorker::start(kQuick);
  auto gone = stored_chat("gone", worker);
  auto kept = stored_chat("kept", worker);
  gone.add_messages(1, 1);  // mid-window when dropped
  // Releases the document while its change is still waiting for the window. The worker must skip
  // this chat and go on serving the other one.
  gone = {};
  kept.add_messages(1, 1);
  ASSERT_TRUE(eventually([&] { return !kept.chat->has_unsaved_changes(); }));
  EXPECT_EQ(deltas("kept").count, 1);
  // The dropped chat was not flushed first, so its waiting change is not stored.
  EXPECT_EQ(deltas("gone").count, 0);
}

}  // namespace
}  // namespace tavik::store
