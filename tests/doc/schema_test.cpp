/*
 * Checks a chat document stored in a CRDT: opening and exporting it, the cached ways of reading
 * its transcript, the edits made to entries and marks, and the writer that streams an assistant
 * turn into it. Many tests follow one pattern: write through SessionDoc or straight into the raw
 * containers, then read back and compare with the input or with a second document. Two measures
 * catch wasted work that the contents would not show: entry_cache_misses() counts decoded
 * elements, and the document's version shows whether a call wrote anything. Edits made on raw
 * containers are followed by a commit, while push_message and set_message_status commit by
 * themselves.
 */
#include "doc/schema.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <thread>
#include <unordered_set>

#include "doc/transcript_entries.hpp"
#include "doc_support.hpp"

namespace tavik::doc {
namespace {

using namespace testing;

// ---------------------------------------------------------------------------
// Lifecycle
// ---------------------------------------------------------------------------

TEST(SessionDocLifecycle, InitWritesAndCommitsTheMetaKeys) {
  auto doc = SessionDoc::init("c1");
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)->chat_id(), "c1");
  // Zero pending operations right after init means the meta keys are committed already, so a
  // caller need not commit before exporting.
  EXPECT_EQ((*doc)->doc().pending_len(), 0u);

  // What an export carries is committed.
  auto bytes = (*doc)->export_snapshot();
  ASSERT_TRUE(bytes);
  // The copy starts empty and receives nothing but the exported bytes, so whatever it reads must
  // have been in the export. Reading the original again would not show that.
  auto copy = crdt::Doc::create();
  ASSERT_TRUE(copy.import(*bytes));
  auto meta = copy.get_map("meta");
  EXPECT_EQ(meta.get("chatId"), crdt::Value("c1"));
  EXPECT_EQ(meta.get("schemaVersion"), crdt::Value(std::int64_t{1}));
  EXPECT_EQ(SessionDoc::from_doc(copy)->chat_id(), "c1");
}

// A missing chatId and one of the wrong type are both answered with no id, and the document still
// opens. A schemaVersion of 7, other than the 1 that init writes, does not stop it either.
TEST(SessionDocLifecycle, OpensDocumentsWithoutAUsableChatId) {
  auto without = crdt::Doc::create();
  ASSERT_TRUE(without.get_map("meta").set("schemaVersion", std::int64_t{7}));
  without.commit();
  EXPECT_EQ(SessionDoc::from_doc(without)->chat_id(), std::nullopt);

  auto numeric = crdt::Doc::create();
  ASSERT_TRUE(numeric.get_map("meta").set("chatId", std::int64_t{42}));
  numeric.commit();
  EXPECT_EQ(SessionDoc::from_doc(numeric)->chat_id(), std::nullopt);
}

TEST(SessionDocLifecycle, ExportsUpdatesSinceAVersion) {
  auto doc = new_doc();
  // The version has to be taken before the push, because the update export carries what came after
  // the version it is given.
  const crdt::VersionVector before = doc->doc().version();
  ASSERT_TRUE(doc->push_message(entry("m1", {text_part("p1", "hi")})));
  auto delta = doc->export_bytes(ExportMode::updates_since(before));
  ASSERT_TRUE(delta);

  auto base = doc->export_bytes(ExportMode::snapshot());
  ASSERT_TRUE(base);
  auto replica = crdt::Doc::create();
  ASSERT_TRUE(replica.import(*base));
  EXPECT_EQ(SessionDoc::from_doc(replica)->read_entries().size(), 1u);
}

// The lock counts per thread: one thread can take it twice and still call methods that commit,
// while an export from another thread waits until the last guard is gone.
TEST(SessionDocLifecycle, ChangeLockIsReentrantAndExcludesOtherThreads) {
  auto doc = new_doc();
  std::atomic<bool> exported{false};
  // Declared outside the block so that the join comes after both guards are released. Joining
  // while they are held would hang, since the thread waits for that same lock.
  std::thread other;
  {
    auto outer = doc->lock_changes();
    auto inner = doc->lock_changes();
    ASSERT_TRUE(doc->push_message(entry("m1")));  // commits under the held lock
    other = std::thread([&] {
      // A failed ASSERT inside the lambda leaves the lambda and not the test. The flag then stays
      // false, so the last expectation of the test fails as well.
      ASSERT_TRUE(doc->export_snapshot());
      exported = true;
    });
    // The pause gives the other thread time to reach the lock. If it starts late the flag is still
    // false, so a slow machine can weaken this check but not make it fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(exported.load());
  }
  other.join();
  EXPECT_TRUE(exported.load());
}

// ---------------------------------------------------------------------------
// The cached read
// ---------------------------------------------------------------------------

class CachedRead : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 4; ++i)
      ASSERT_TRUE(
          doc->push_message(entry("m" + std::to_string(i), {text_part("p" + std::to_string(i), "t")})));
  }
  // Walks from the entry map to its parts list, to the first part and to that part's text
  // container. The result is a live handle: an insert through it edits the document and needs a
  // commit afterwards. It expects the first part to exist and to be a text part, as the optionals
  // on the way are dereferenced without a check.
  crdt::Text text_of(std::size_t index) {
    auto parts = *doc->doc().get_list(element_map(*doc, "messages", index).get("parts")->as_container());
    auto part = *doc->doc().get_map(parts.get(0)->as_container());
    return *doc->doc().get_text(part.get("text")->as_container());
  }
  // GoogleTest builds a new fixture object for each test, so every test begins with its own
  // document and a miss count that no other test has touched.
  std::shared_ptr<SessionDoc> doc = new_doc();
};

// The first read decodes the four entries, giving four misses. The second must hand out the very
// same objects, which is why pointers are compared: equal contents could also come from decoding
// again.
TEST_F(CachedRead, UnchangedTranscriptDecodesNothingAgain) {
  auto first = doc->read_entries_shared();
  const auto misses = doc->entry_cache_misses();
  EXPECT_EQ(misses, 4u);
  EXPECT_GT(doc->entry_cache_bytes(), 0u);
  auto second = doc->read_entries_shared();
  EXPECT_EQ(doc->entry_cache_misses(), misses);
  ASSERT_EQ(second.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(first[i].get(), second[i].get());  // the same shared values
}

// With the misses at N after the first read, an edited text costs one decode (N+1), a pushed entry
// one more (N+2), and a removal none (still N+2), because the entries that shift position keep
// their decoded values.
TEST_F(CachedRead, DecodesOnlyWhatChanged) {
  doc->read_entries_shared();
  auto misses = doc->entry_cache_misses();

  // Position 1 is the end of the stored "t", so the text becomes "t more".
  ASSERT_TRUE(text_of(2).insert(1, " more"));
  doc->commit();
  auto entries = doc->read_entries_shared();
  EXPECT_EQ(doc->entry_cache_misses(), misses + 1);
  EXPECT_EQ(std::get<MessagePart::Text>(entries[2]->parts[0].value).text, "t more");

  ASSERT_TRUE(doc->push_message(entry("m4")));
  doc->read_entries_shared();
  EXPECT_EQ(doc->entry_cache_misses(), misses + 2);

  crdt::List messages = doc->doc().get_list("messages");
  ASSERT_TRUE(messages.remove(1));
  doc->commit();
  entries = doc->read_entries_shared();
  EXPECT_EQ(doc->entry_cache_misses(), misses + 2);
  ASSERT_EQ(entries.size(), 4u);
  // Five entries less the one at index 1 leave m0, m2, m3 and m4, so m2 now stands where m1 was.
  EXPECT_EQ(entries[1]->id, "m2");
}

// Forgetting empties the cache but resets neither the miss counter nor the document: the next read
// returns the same four entries at the price of four more misses.
TEST_F(CachedRead, ForgettingDropsEveryEntry) {
  doc->read_entries_shared();
  auto misses = doc->entry_cache_misses();
  doc->forget_cached_entries();
  EXPECT_EQ(doc->entry_cache_bytes(), 0u);
  EXPECT_EQ(doc->read_entries_shared().size(), 4u);
  EXPECT_EQ(doc->entry_cache_misses(), misses + 4);
}

// With caching off the counter keeps running, so each read adds four misses, and the byte count
// stays at zero because nothing is held between reads.
TEST_F(CachedRead, CachingOffDecodesEverythingEachTime) {
  doc->set_cache_entries(false);
  doc->read_entries_shared();
  auto misses = doc->entry_cache_misses();
  doc->read_entries_shared();
  EXPECT_EQ(doc->entry_cache_misses(), misses + 4);
  EXPECT_EQ(doc->entry_cache_bytes(), 0u);

  // The first read after switching back on fills the cache again, so the count is taken after it
  // and the read that follows must add nothing.
  doc->set_cache_entries(true);
  doc->read_entries_shared();
  misses = doc->entry_cache_misses();
  doc->read_entries_shared();
  EXPECT_EQ(doc->entry_cache_misses(), misses);
}

TEST_F(CachedRead, UndecodableElementsAreLeftOutAndRememberedUnlessPlain) {
  // Set up before the reads so that the warnings they log are captured.
  LogCapture logs;
  crdt::List messages = doc->doc().get_list("messages");
  ASSERT_TRUE(messages.push_container(crdt::ContainerKind::List));  // not an entry map
  ASSERT_TRUE(messages.push("a plain string"));                     // not even a container
  doc->commit();

  EXPECT_EQ(doc->read_entries_shared().size(), 4u);
  auto misses = doc->entry_cache_misses();
  EXPECT_EQ(doc->read_entries_shared().size(), 4u);
  // The list is remembered as undecodable, so it costs no second miss. The string is handled again
  // on this read, yet that does not raise the counter either.
  EXPECT_EQ(doc->entry_cache_misses(), misses);
  // The plain element is decoded (and reported) on every read.
  auto warnings = logs.with_message("skipping unsalvageable transcript entry");
  // One warning for each of the two reads, both for the string; the list adds none under this
  // message.
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].field("chat"), "c1");
}

// Changes that come in through an import, and not through this object's own methods, must reach
// the cached reader too.
TEST_F(CachedRead, ImportedChangesInvalidateTheCache) {
  doc->read_entries_shared();
  auto replica = SessionDoc::from_doc(crdt::Doc::create());
  // The replica begins empty, so this first sync gives it the chat's history. Its push then lands
  // behind the four entries it already has, which fixes the new entry's place at index 4 on both
  // sides.
  sync_replicas(*doc, *replica);
  ASSERT_TRUE(replica->push_message(entry("remote", {text_part("r", "from elsewhere")})));
  sync_replicas(*doc, *replica);

  auto mine = doc->read_entries();
  ASSERT_EQ(mine.size(), 5u);
  EXPECT_EQ(mine, replica->read_entries());
  EXPECT_EQ(mine[4].id, "remote");
}

// Readers of changes: edits below entries come back as just those entries,
// to each reader as of its own mark; anything that may reshape the list, or a
// mark the document does not know, brings the whole transcript.
TEST_F(CachedRead, ReadingSinceAMarkGivesOnlyTheChangedEntries) {
  // Mark 0 asks for everything: the result is flagged whole and fills `entries`. When it is not
  // whole, the changes are in `changed`, each with its position in the list.
  EntryReadSince first = doc->read_entries_since(0);
  ASSERT_TRUE(first.whole);
  ASSERT_EQ(first.entries.size(), 4u);
  // Kept so that a reader that stayed behind can be played further down, after others have read
  // past it.
  const std::uint64_t early = first.mark;

  ASSERT_TRUE(text_of(2).insert(1, " more"));
  doc->commit();
  EntryReadSince second = doc->read_entries_since(early);
  ASSERT_FALSE(second.whole);
  ASSERT_EQ(second.changed.size(), 1u);
  EXPECT_EQ(second.changed[0].at, 2u);
  EXPECT_EQ(std::get<MessagePart::Text>(second.changed[0].entry->parts[0].value).text, "t more");

  // Another reader's read in between takes nothing from this one.
  ASSERT_TRUE(text_of(0).insert(0, "a"));
  // The status change touches entry 2, whose text was edited before second.mark, while the insert
  // above touches entry 0. A reader at second.mark therefore gets positions 0 and 2.
  ASSERT_TRUE(doc->set_message_status("m2", MessageStatus::Complete));
  doc->read_entries_shared();
  EntryReadSince third = doc->read_entries_since(second.mark);
  ASSERT_FALSE(third.whole);
  ASSERT_EQ(third.changed.size(), 2u);
  EXPECT_EQ(third.changed[0].at, 0u);
  EXPECT_EQ(third.changed[1].at, 2u);
  EXPECT_EQ(third.changed[1].entry->status, MessageStatus::Complete);
  // The changed entry is the same shared object that the full read hands out, not a second decoded
  // copy of it.
  EXPECT_EQ(third.changed[1].entry.get(), doc->read_entries_shared()[2].get());

  // A reader as of the first mark sees both edits of entry 2 as one.
  EntryReadSince from_early = doc->read_entries_since(early);
  ASSERT_FALSE(from_early.whole);
  ASSERT_EQ(from_early.changed.size(), 2u);
  // A reader at the newest mark gets an empty list of changes, which is distinct from a whole
  // transcript that happens to be empty.
  EXPECT_TRUE(doc->read_entries_since(from_early.mark).changed.empty());

  // A push alters the list itself, so positions from an earlier mark may no longer hold. The
  // reader gets all five entries and not a change for the new one.
  ASSERT_TRUE(doc->push_message(entry("m4")));
  EntryReadSince pushed = doc->read_entries_since(from_early.mark);
  EXPECT_TRUE(pushed.whole);
  EXPECT_EQ(pushed.entries.size(), 5u);

  // A mark ahead of what the document has handed out cannot be matched to any change, so the
  // answer is the whole transcript. Once the cache is forgotten, a mark that was valid before is
  // treated the same way.
  EXPECT_TRUE(doc->read_entries_since(pushed.mark + 100).whole);
  doc->forget_cached_entries();
  EXPECT_TRUE(doc->read_entries_since(pushed.mark).whole);
}

// Many edits of one entry between two reads of a long-lived reader: the log
// of changes stays bounded and the reader still gets just that entry.
TEST_F(CachedRead, ReadingSinceAMarkSurvivesLongStreams) {
  const std::uint64_t mark = doc->read_entries_since(0).mark;
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(text_of(3).insert(0, "x"));
    doc->commit();
    // Reading in every round makes each commit a change of its own for the document to note.
    // Without it the 200 edits could be taken in together by the last read and the long log would
    // not be exercised.
    doc->read_entries_shared();
  }
  EntryReadSince read = doc->read_entries_since(mark);
  ASSERT_FALSE(read.whole);
  ASSERT_EQ(read.changed.size(), 1u);
  EXPECT_EQ(read.changed[0].at, 3u);
  // The single "t" from the set-up plus 200 inserted characters gives 201, so the one reported
  // entry holds all the edits.
  EXPECT_EQ(std::get<MessagePart::Text>(read.changed[0].entry->parts[0].value).text.size(), 201u);
}

// The writer only adds entries and edits text, so the number of entries a reader sees may grow or
// stay but must not shrink between two reads. The writer ends after 200 rounds or when the reader
// is done.
TEST_F(CachedRead, ReadsStayConsistentWhileAnotherThreadWrites) {
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 200 && !stop; ++i) {
      ASSERT_TRUE(doc->push_message(entry("w" + std::to_string(i), {text_part("x", "y")})));
      // Goes into the first entry while the push grows the list at its end, so reads meet both
      // kinds of change. Until the commit below, this edit is pending.
      ASSERT_TRUE(text_of(0).insert(0, "z"));
      doc->commit();
    }
  });
  std::size_t last = 0;
  for (int i = 0; i < 100; ++i) {
    auto entries = doc->read_entries_shared();
    EXPECT_GE(entries.size(), last);
    last = entries.size();
    // A writer's uncommitted edits are visible to reads; when writers keep the
    // document busy through every attempt, the last pass may show an entry
    // whose parts are still being written.
    for (const SharedEntry& e : entries) EXPECT_LE(e->parts.size(), 1u);
  }
  // Setting the flag first keeps the join short. The exact checks must wait for the join, since
  // from then on nothing is uncommitted or half written and each entry has exactly its one part.
  stop = true;
  writer.join();
  auto entries = doc->read_entries();
  EXPECT_EQ(entries.size(), doc->doc().get_list("messages").size());
  for (const SessionMessageEntry& e : entries) EXPECT_EQ(e.parts.size(), 1u);
}

// ---------------------------------------------------------------------------
// Message entry operations
// ---------------------------------------------------------------------------

// An entry map with no parts at `at` of "messages", committed.
void insert_entry(const SessionDoc& doc, std::size_t at, const SessionMessageEntry& e) {
  // The position counts raw elements of the list, which can differ from positions in a reading
  // when an element among them is no entry.
  auto map = doc.doc().get_list("messages").insert_container(at, crdt::ContainerKind::Map)->map();
  // ASSERT macros need a function that returns void. A failure here returns from this helper only;
  // the calling test goes on and is marked as failed.
  ASSERT_TRUE(write_entry_fields(map, e));
  ASSERT_TRUE(map.insert_container("parts", crdt::ContainerKind::List));
  doc.commit();
}

// The cache's rows follow their entries whatever happens around them in
// the list: an entry left alone keeps its head and is not decoded again,
// one changed or new gets a new head, and the reading is a fresh
// document's. Steps apply one after another to one document.
TEST(CachedRows, FollowTheirEntriesThroughEditsOfTheList) {
  auto doc = new_doc();
  for (int i = 0; i < 6; ++i)
    ASSERT_TRUE(doc->push_message(entry("m" + std::to_string(i), {text_part("p", "t" + std::to_string(i))})));
  // Removes by raw list position and commits at once, so the next reading sees the removal as a
  // finished change.
  auto remove_at = [](const SessionDoc& d, std::size_t at) {
    ASSERT_TRUE(d.doc().get_list("messages").remove(at));
    d.commit();
  };
  auto set_aborted = [](const SessionDoc& d, const char* id) {
    ASSERT_TRUE(d.set_message_status(id, MessageStatus::Aborted));
  };
  // One edit together with what the next reading may cost and renew. `fresh` and `decoded` can
  // differ: an element that is no entry is decoded once but adds no position to the reading.
  struct Step {
    const char* what;
    std::function<void(const SessionDoc&)> edit;
    std::set<std::size_t> fresh;  // positions in the new reading with new heads
    std::size_t decoded;          // elements decoded for it
  };
  // Both entries are captured by reference in the steps below, so they have to be declared before
  // the steps and outlive them.
  SessionMessageEntry again = entry("m2", {text_part("q", "same id")});
  SessionMessageEntry more = entry("more");
  more.continuation_of = "m0";
  const std::vector<Step> steps = {
      {"the first removed", [&](const SessionDoc& d) { remove_at(d, 0); }, {}, 0},  // m1..m5
      {"one inserted in front", [&](const SessionDoc& d) { insert_entry(d, 0, entry("n0")); }, {0}, 1},
      {"one changed and another removed",  // n0 m2 m3 m4 m5
       [&](const SessionDoc& d) {
         // m3 is at position 3 here and moves to 2 once m1 is removed, so the expected new head is
         // at 2. The cache has to match the row with its entry across both edits, which reach it
         // in one reading.
         set_aborted(d, "m3");
         remove_at(d, 1);
       },
       {2},
       1},
      {"an element that is no entry put between entries",
       [&](const SessionDoc& d) {
         // The raw list becomes n0, m2, the odd element, m3, m4, m5, while the reading stays n0,
         // m2, m3, m4, m5. From here raw and read positions differ by one behind the odd element,
         // so the change of m5 in the next step is expected at 4 and not at 5.
         ASSERT_TRUE(d.doc().get_list("messages").insert_container(2, crdt::ContainerKind::List));
         d.commit();
       },
       {},
       1},
      {"an entry after it changed", [&](const SessionDoc& d) { set_aborted(d, "m5"); }, {4}, 1},
      {"that element removed", [&](const SessionDoc& d) { remove_at(d, 2); }, {}, 0},
      {"a repeated id and a continuation appended",  // n0 m2 m3 m4 m5 m2 more
       [&](const SessionDoc& d) {
         // The id m2 now occurs twice, at positions 1 and 5. The last step then changes the status
         // by id, which reaches the first of them, so only position 1 gets a new head.
         ASSERT_TRUE(d.push_message(again));
         ASSERT_TRUE(d.push_message(more));
       },
       {5, 6},
       2},
      {"the first of the repeated id changed", [&](const SessionDoc& d) { set_aborted(d, "m2"); }, {1}, 1},
  };
  // This reading fills the cache. Without it the first step would be charged for decoding all the
  // entries that it leaves alone.
  std::vector<ListedEntry> before = doc->read_listing();
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const std::size_t misses = doc->entry_cache_misses();
    step.edit(*doc);
    const std::vector<ListedEntry> after = doc->read_listing();
    // Compared before any load_entry call below, so that decoding done for the checks cannot be
    // counted against the step.
    EXPECT_EQ(doc->entry_cache_misses() - misses, step.decoded);

    // A document built from the exported bytes has no rows from earlier steps, so its reading is
    // the reference the long-lived cache must match.
    auto copy = crdt::Doc::create();
    ASSERT_TRUE(copy.import(*doc->export_snapshot()));
    const std::vector<SessionMessageEntry> expected = SessionDoc::from_doc(copy)->read_entries();
    ASSERT_EQ(after.size(), expected.size());
    // Heads are compared by address. `before` still owns the old heads at this point, so a new
    // head cannot reuse the address of one that was freed.
    std::unordered_set<const EntryHead*> known;
    for (const ListedEntry& e : before) known.insert(e.head.get());
    for (std::size_t i = 0; i < after.size(); ++i) {
      SCOPED_TRACE(i);
      // A listing may give just the head of an entry, without its decoded content. load_entry
      // fetches the content through the head, so both forms are checked alike.
      const SharedEntry content = after[i].entry ? after[i].entry : doc->load_entry(*after[i].head);
      ASSERT_TRUE(content);
      EXPECT_EQ(*content, expected[i]);
      EXPECT_EQ(after[i].head->id(), expected[i].id);
      // Checks both directions: a position named in `fresh` must have an unknown head, and any
      // other position must have kept a head from the previous reading.
      EXPECT_EQ(!known.contains(after[i].head.get()), step.fresh.contains(i));
    }
    EXPECT_EQ(doc->read_entries(), expected);
    before = after;
  }
  // The continuation's head names what it continues; the others none.
  ASSERT_TRUE(before.back().head->continuation_of());
  EXPECT_EQ(*before.back().head->continuation_of(), "m0");
  EXPECT_FALSE(before.front().head->continuation_of());
}

// A chat longer than the entries the cache keeps decoded.
class SettledEntries : public ::testing::Test {
 protected:
  // With 200 entries more than are kept decoded, indices 0 to 199 are the settled ones and the
  // rest form the newest window.
  static constexpr std::size_t kEntries = SessionDoc::kKeptEntries + 200;
  void SetUp() override {
    for (std::size_t i = 0; i < kEntries; ++i) {
      SessionMessageEntry e = entry("m" + std::to_string(i), {text_part("p", "text " + std::to_string(i))});
      // Entries 1, 6, 11 and so on continue the one just before them, as 6 continues m5. The user
      // role falls on 3, 10, 17 and so on, so the heads have differing roles and continuations to
      // report.
      if (i % 5 == 1) e.continuation_of = "m" + std::to_string(i - 1);
      if (i % 7 == 3) e.role = MessageRole::User;
      ASSERT_TRUE(doc->push_message(e));
      written.push_back(std::move(e));
    }
  }
  std::shared_ptr<SessionDoc> doc = new_doc();
  // The entries as they were pushed, index for index, as the reference for what is read back.
  std::vector<SessionMessageEntry> written;
};

TEST_F(SettledEntries, OnlyTheNewestStayDecodedAndEveryEntryStillReads) {
  // Opened from its bytes, as a stored chat is: every entry read at once.
  auto copy = crdt::Doc::create();
  ASSERT_TRUE(copy.import(*doc->export_snapshot()));
  auto opened = SessionDoc::from_doc(copy);
  // The second round checks that loading the settled entries in the first one did not leave them
  // decoded: the same window must come back.
  for (int round = 0; round < 2; ++round) {
    const std::vector<ListedEntry> listing = opened->read_listing();
    ASSERT_EQ(listing.size(), kEntries);
    for (std::size_t i = 0; i < kEntries; ++i) {
      SCOPED_TRACE(i);
      const EntryHead& head = *listing[i].head;
      EXPECT_EQ(head.id(), written[i].id);
      EXPECT_EQ(head.role, written[i].role);
      EXPECT_EQ(head.continuation_of(), written[i].continuation_of);
      // Content is present exactly from index kEntries - kKeptEntries on, which is 200. For index
      // 199 the sum is one short of kEntries, so only its head is listed.
      EXPECT_EQ(listing[i].entry != nullptr, i + SessionDoc::kKeptEntries >= kEntries);
      const SharedEntry loaded = listing[i].entry ? listing[i].entry : opened->load_entry(head);
      ASSERT_TRUE(loaded);
      EXPECT_EQ(*loaded, written[i]);
    }
  }
  // The plain read returns the complete transcript, whichever entries are held decoded at the
  // time.
  const std::vector<SessionMessageEntry> all = opened->read_entries();
  EXPECT_EQ(all, written);
}

// An entry outside the kept window that changes is decoded for the next reading and handed out
// with it. The reading after that drops the content again but keeps the head, as the entry itself
// did not change a second time.
TEST_F(SettledEntries, AChangedSettledEntryGetsANewHeadAndStaysDecodedUntilTheNextRead) {
  const std::vector<ListedEntry> before = doc->read_listing();
  ASSERT_TRUE(doc->set_message_status("m2", MessageStatus::Aborted));
  const std::vector<ListedEntry> after = doc->read_listing();
  for (std::size_t i = 0; i < kEntries; ++i) {
    SCOPED_TRACE(i);
    // Compares head pointers: the entry at index 2 must have a new one, and all others must have
    // kept theirs.
    EXPECT_EQ(after[i].head == before[i].head, i != 2);
  }
  ASSERT_TRUE(after[2].entry);
  EXPECT_EQ(after[2].entry->status, MessageStatus::Aborted);
  // Another change elsewhere: the first one's entry is let go of again.
  ASSERT_TRUE(doc->set_message_status("m4", MessageStatus::Aborted));
  const std::vector<ListedEntry> later = doc->read_listing();
  // The same head with no content beside it shows that letting go of decoded content does not
  // count as a change. The status is still there when the entry is loaded through that head.
  EXPECT_EQ(later[2].head, after[2].head);
  EXPECT_FALSE(later[2].entry);
  EXPECT_TRUE(later[4].entry);
  EXPECT_EQ(doc->load_entry(*later[2].head)->status, MessageStatus::Aborted);
}

TEST_F(SettledEntries, APublicationFoldsContinuationsAndNamesAChangeByItsHeads) {
  auto copy = crdt::Doc::create();
  ASSERT_TRUE(copy.import(*doc->export_snapshot()));
  // Held through a pointer to const, and still used to change a status further down: the writing
  // methods of SessionDoc are const, so const here does not mean that the document stays the same.
  std::shared_ptr<const SessionDoc> opened = SessionDoc::from_doc(copy);
  const PublishedEntries first = TranscriptEntries::publish(opened, opened->read_listing());
  // Joins the decoded entries directly, without heads or cache, as the reference for what the
  // publication must read as.
  const std::vector<SessionMessageEntry> joined = join_continuation_entries(written);
  ASSERT_EQ(first->size(), joined.size());
  std::vector<SessionMessageEntry> read;
  for (const SharedEntry& e : first->load_all()) read.push_back(*e);
  EXPECT_EQ(read, joined);
  // Every fifth entry from the second on continues the one before it.
  for (std::size_t i = 0; i < first->size(); ++i) {
    SCOPED_TRACE(i);
    const auto folded = first->folded(i);
    // Five stored entries make four published ones, so published index i with i % 4 == 0 stands
    // for stored index 5 * (i / 4). Index 4, for example, is m5 with m6 folded in. The second
    // condition covers a last group that ends before its continuation.
    ASSERT_EQ(folded.size(), i % 4 == 0 && 5 * (i / 4) + 1 < kEntries ? 1u : 0u);
    if (!folded.empty()) {
      EXPECT_EQ(*folded[0]->continuation_of(), joined[i].id);
    }
  }

  // A settled continuation changes: only the entry it is folded into reads
  // otherwise.
  ASSERT_TRUE(opened->set_message_status("m6", MessageStatus::Aborted));
  const PublishedEntries second = TranscriptEntries::publish(opened, opened->read_listing());
  ASSERT_EQ(second->size(), first->size());
  for (std::size_t i = 0; i < first->size(); ++i) {
    SCOPED_TRACE(i);
    // m6 is folded into m5, so m5 is the one published entry whose reading may differ. The next
    // line asks the same through a reading value taken from the first publication.
    EXPECT_EQ(second->same_reading(i, *first, i), second->id(i) != "m5");
    EXPECT_EQ(second->same_reading(i, first->reading(i)), second->id(i) != "m5");
  }
  EXPECT_EQ(second->reading(4).folded.size(), 1u);
  // m5 itself was not touched, so its own head is the same as before. The difference in the
  // reading comes from the folded head alone, and comparing only the main head would miss it.
  EXPECT_EQ(second->reading(4).head, first->reading(4).head);
}

// Continuations go into the last entry before them of the id they name that
// continues nothing itself, in the order they come; the others stay entries
// of their own.
TEST(PublishedEntries, ContinuationsFoldIntoTheLastEntryOfTheirIdInOrder) {
  auto doc = new_doc();
  // Builds an entry that continues `of`, with a part named after its own id, so that after joining
  // each part still tells where it came from.
  auto continuing = [](std::string id, std::string of) {
    SessionMessageEntry e = entry(id, {text_part(id + "-p", id)});
    e.continuation_of = std::move(of);
    return e;
  };
  const std::vector<SessionMessageEntry> written = {
      entry("a", {text_part("a1", "first a")}),
      entry("b", {text_part("b1", "b")}),
      continuing("cb1", "b"),
      continuing("ca1", "a"),
      entry("a", {text_part("a2", "second a")}),
      continuing("ca2", "a"),
      continuing("cb2", "b"),
      continuing("orphan", "gone"),
      continuing("chained", "cb1"),
  };
  // The order of the pushes matters: which of the two entries named "a" takes a continuation
  // depends on which was the last one before it.
  for (const SessionMessageEntry& e : written) ASSERT_TRUE(doc->push_message(e));
  const PublishedEntries published = TranscriptEntries::publish(doc, doc->read_listing());
  struct Row {
    std::string_view id;
    std::vector<std::string_view> folded;
  };
  // Nine stored entries become five. ca1 comes before the second "a" and goes into the first, ca2
  // comes after it and goes into the second. cb2 still finds "b" across the entries between.
  // "orphan" names an id that is not there, and "chained" names cb1, which is a continuation
  // itself, so both stay on their own.
  const std::vector<Row> expected = {
      {"a", {"ca1"}}, {"b", {"cb1", "cb2"}}, {"a", {"ca2"}}, {"orphan", {}}, {"chained", {}}};
  ASSERT_EQ(published->size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(published->id(i), expected[i].id);
    std::vector<std::string_view> folded;
    for (const SharedHead& head : published->folded(i)) folded.push_back(head->id());
    EXPECT_EQ(folded, expected[i].folded);
  }
  std::vector<SessionMessageEntry> read;
  for (const SharedEntry& e : published->load_all()) read.push_back(*e);
  EXPECT_EQ(read, join_continuation_entries(written));
  // Read again unchanged: the same entries.
  const PublishedEntries again = TranscriptEntries::publish(doc, doc->read_listing());
  // The second publication is a separate object, so this compares what the entries read as and not
  // the two publications.
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_TRUE(again->same_reading(i, *published, i));
}

// A head read without decoding the entry must agree with the full decode on id, role and
// continuation, or give no answer at all. The entries cover ordinary forms first and then stored
// values of the wrong type or missing.
TEST(EntryHeads, AHeadReadsAsTheDecodedEntryOrNotAtAll) {
  auto doc = new_doc();
  // Makes a question part whose id and request id are the same. With `resolved` false it counts as
  // an open question of the entry.
  auto input = [](std::string id, bool resolved) {
    MessagePart::Input in;
    in.id = in.request_id = std::move(id);
    in.resolved = resolved;
    return MessagePart{in};
  };
  ASSERT_TRUE(doc->push_message(entry("plain", {text_part("p", "hello")})));
  ASSERT_TRUE(doc->push_message(entry("asks", {text_part("p", "?"), input("r1", false)})));
  ASSERT_TRUE(doc->push_message(entry("answered", {input("r2", true)})));
  SessionMessageEntry more = entry("more");
  more.continuation_of = "plain";
  more.role = MessageRole::User;
  ASSERT_TRUE(doc->push_message(more));
  for (const char* name : {"odd-role", "odd-continuation", "numeric-id", "no-id", "odd-resolved"})
    ASSERT_TRUE(doc->push_message(entry(name, {input(std::string(name) + "-q", false)})));
  // Damage that the salvage reads its own way.
  ASSERT_TRUE(element_map(*doc, "messages", 4).set("role", "owner"));
  // Indices 4 to 8 are the five odd entries in the order of the names above. Each gets one kind of
  // damage written straight into its raw map, past the checks of the typed interface.
  ASSERT_TRUE(element_map(*doc, "messages", 5).set("continuationOf", std::int64_t{3}));
  ASSERT_TRUE(element_map(*doc, "messages", 6).set("id", std::int64_t{6}));
  ASSERT_TRUE(element_map(*doc, "messages", 7).remove("id"));
  {
    auto parts = *doc->doc().get_list(element_map(*doc, "messages", 8).get("parts")->as_container());
    ASSERT_TRUE(doc->doc().get_map(parts.get(0)->as_container())->set("resolved", "yes"));
  }
  doc->commit();

  const std::vector<SessionMessageEntry> decoded = doc->read_entries();
  const crdt::List messages = doc->doc().get_list("messages");
  // Damaged entries are salvaged and not dropped, so the decoded list matches the raw one position
  // by position. The comparison below depends on that.
  ASSERT_EQ(decoded.size(), messages.size());
  // The container ids are collected first, so that the callback of read_deep has only the reader
  // to work with.
  std::vector<crdt::ContainerID> ids;
  for (std::size_t i = 0; i < messages.size(); ++i) ids.push_back(messages.get(i)->as_container());
  std::size_t sure = 0;
  doc->doc().read_deep([&](const crdt::DeepReader& reader) {
    for (std::size_t i = 0; i < ids.size(); ++i) {
      SCOPED_TRACE(decoded[i].id);
      auto fields = read_entry_head(reader, ids[i]);
      // No answer means the fields could not be settled from the head alone and the caller has to
      // decode the whole entry. Such entries are left out of the count of sure ones.
      if (!fields) continue;
      ++sure;
      EXPECT_EQ(fields->id, decoded[i].id);
      EXPECT_EQ(fields->role, decoded[i].role);
      EXPECT_EQ(fields->continuation_of, decoded[i].continuation_of);
      bool open = false;
      for (const MessagePart& part : decoded[i].parts)
        if (const auto* in = part.get_if<MessagePart::Input>(); in && !in->resolved) open = true;
      // Never says no where the entry asks; may say yes where it does not.
      if (open) {
        // One-sided on purpose of the rule above: a false yes costs a needless look at the entry,
        // while a false no would hide an open question.
        EXPECT_TRUE(fields->open_input);
      }
    }
  });
  // Only the made-up ids need the whole entry.
  EXPECT_EQ(sure, messages.size() - 2);
}

TEST(MessageEntries, PushWritesEntryKeysThenPartsAndReadsBackEqual) {
  auto doc = new_doc();
  SessionMessageEntry e = entry(
      "m1",
      {text_part("a", "one"), mcp_tool_part("b", "search"), MessagePart{MessagePart::Error{"c", "boom"}}},
      MessageRole::User);
  // With every optional field set, the entry map must show all eight keys. A field that is lost in
  // writing would show up here or in the comparison at the end.
  e.status = MessageStatus::Complete;
  e.continuation_of = "m0";
  e.duration_ms = 12;
  ASSERT_TRUE(doc->push_message(e));
  // The push has committed its own writes, so a caller has nothing left to commit.
  EXPECT_EQ(doc->doc().pending_len(), 0u);

  auto map = element_map(*doc, "messages", 0);
  EXPECT_EQ(map.keys(), (std::vector<std::string>{"continuationOf", "createdAt", "deviceId", "durationMs",
                                                  "id", "parts", "role", "status"}));
  EXPECT_EQ(doc->doc().get_list(map.get("parts")->as_container())->size(), 3u);
  EXPECT_EQ(doc->read_entries(), std::vector<SessionMessageEntry>{e});
}

// Optional fields that are unset leave no key in the text. Once set, they follow the fixed ones in
// a fixed order, with status before durationMs.
TEST(MessageEntries, JsonWritingForm) {
  SessionMessageEntry e = entry("m1", {text_part("a", "hi")}, MessageRole::User);
  EXPECT_EQ(
      json::to_text(e),
      R"({"id":"m1","role":"user","parts":[{"kind":"text","id":"a","text":"hi"}],"createdAt":1700000000000,)"
      R"("deviceId":"d1"})");
  e.status = MessageStatus::Aborted;
  e.duration_ms = 5;
  EXPECT_EQ(
      json::to_text(e),
      R"({"id":"m1","role":"user","parts":[{"kind":"text","id":"a","text":"hi"}],"createdAt":1700000000000,)"
      R"("deviceId":"d1","status":"aborted","durationMs":5})");
}

// An unknown id answers false and leaves the version as it was. The result says whether the entry
// was found, not whether something changed: setting the same status twice answers true both times.
// Of two entries with the same id, the first one is changed.
TEST(MessageEntries, SetMessageStatus) {
  auto doc = new_doc();
  ASSERT_TRUE(doc->push_message(entry("m1")));
  ASSERT_TRUE(doc->push_message(entry("m1")));
  auto before = version(*doc);
  EXPECT_EQ(doc->set_message_status("nope", MessageStatus::Aborted), false);
  EXPECT_EQ(version(*doc), before);

  EXPECT_EQ(doc->set_message_status("m1", MessageStatus::Aborted), true);
  EXPECT_EQ(doc->set_message_status("m1", MessageStatus::Aborted), true);
  auto entries = doc->read_entries();
  EXPECT_EQ(entries[0].status, MessageStatus::Aborted);
  EXPECT_EQ(entries[1].status, std::nullopt);
}

// The part's id makes the call repeatable: a second append with the same id answers true and
// writes nothing, so recovering a run twice leaves one error part. An unknown entry answers false.
TEST(MessageEntries, AppendErrorPartOnce) {
  auto doc = new_doc();
  ASSERT_TRUE(doc->push_message(entry("m1", {text_part("a", "hi")})));
  EXPECT_EQ(doc->append_error_part("m1", "m1-recovery", "run ended"), true);
  auto before = version(*doc);
  EXPECT_EQ(doc->append_error_part("m1", "m1-recovery", "run ended"), true);
  EXPECT_EQ(version(*doc), before);
  EXPECT_EQ(doc->append_error_part("other", "x", "y"), false);
  auto parts = doc->read_entries()[0].parts;
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[1], (MessagePart{MessagePart::Error{"m1-recovery", "run ended"}}));
}

TEST(MessageEntries, SubagentSpawnTest) {
  // Builds a call of the Unknown kind, which has a name but none of the MCP form, to show that the
  // name decides in both forms.
  auto unknown = [](std::string name) {
    MessagePart::Tool t;
    t.id = "u";
    t.call = proto::ToolCall{proto::ToolCall::Unknown{std::move(name), std::nullopt}};
    return MessagePart{std::move(t)};
  };
  struct Case {
    MessagePart part;
    bool spawn;
  };
  // A tool part counts when its name is exactly "Agent" or starts with "Agent: " including the
  // space. So "Agentic" and "Agent:x" are refused, and a text part reading "Agent" does not count,
  // as it is no tool call.
  const Case cases[] = {
      {mcp_tool_part("t", "Agent: explore the repo"), true},
      {mcp_tool_part("t", "Agent"), true},
      {mcp_tool_part("t", "Agentic"), false},
      {mcp_tool_part("t", "Agent:x"), false},
      {unknown("Agent"), true},
      {unknown("Agent: helper"), true},
      {text_part("t", "Agent"), false},
  };
  for (const Case& c : cases) {
    // A new document for each case, because the cases reuse the same part ids and an earlier part
    // could otherwise be the one that is found.
    auto doc = new_doc();
    ASSERT_TRUE(doc->push_message(entry("m", {c.part})));
    EXPECT_EQ(doc->has_subagent_spawn(c.part.id()), c.spawn) << json::to_text(c.part);
  }
}

// A part id may occur in several entries, and the latest tool part with that id is the one
// updated. The answer is false for a tool part that is no subagent spawn and for an id that is not
// there.
TEST(MessageEntries, SubagentChipUpdatesTheLatestToolPart) {
  auto doc = new_doc();
  ASSERT_TRUE(doc->push_message(entry("m1", {mcp_tool_part("t", "Agent")})));
  ASSERT_TRUE(doc->push_message(entry("m2", {mcp_tool_part("t", "Agent"), mcp_tool_part("s", "search")})));

  auto before = version(*doc);
  // With nothing to set, the part is still looked up and the answer is true, but nothing is
  // written.
  EXPECT_EQ(doc->update_subagent_chip("t", std::nullopt, std::nullopt, std::nullopt), true);
  EXPECT_EQ(version(*doc), before);
  EXPECT_EQ(doc->update_subagent_chip("s", "ref", std::nullopt, std::nullopt), false);
  EXPECT_EQ(doc->update_subagent_chip("missing", "ref", std::nullopt, std::nullopt), false);

  EXPECT_EQ(doc->update_subagent_chip("t", "sub-1", "done", "finished"), true);
  auto entries = doc->read_entries();
  // Both are references into `entries`, which therefore has to stay alive as a named variable.
  const auto& older = entries[0].parts[0].get<MessagePart::Tool>();
  const auto& newer = entries[1].parts[0].get<MessagePart::Tool>();
  EXPECT_EQ(older.subagent_ref, std::nullopt);
  EXPECT_EQ(newer.subagent_ref, "sub-1");
  // The status was passed in as the text "done" and comes back as the enum value.
  EXPECT_EQ(newer.subagent_status, SubagentStatus::Done);
  EXPECT_EQ(newer.subagent_tail, "finished");
}

// Ids and texts carry the index, so a test can tell from the first and last id which end of the
// parts was cut.
std::vector<MessagePart> numbered_parts(std::size_t n) {
  std::vector<MessagePart> parts;
  for (std::size_t i = 0; i < n; ++i) parts.push_back(text_part("p" + std::to_string(i), std::to_string(i)));
  return parts;
}

TEST(OpeningTail, CutsOnlyTheOldestEntry) {
  auto doc = new_doc();
  ASSERT_TRUE(doc->push_message(entry("a", numbered_parts(100))));
  ASSERT_TRUE(doc->push_message(entry("b", numbered_parts(50))));
  ASSERT_TRUE(doc->push_message(entry("c", numbered_parts(10))));
  // Counted from the end, c takes 10 and b takes 50 of the 128, leaving 68 for a. Its newest 68 of
  // 100 parts are p32 to p99, so the cut falls at the start of the oldest entry that is reached.
  auto tail = doc->read_opening_tail(128);
  ASSERT_EQ(tail.size(), 3u);
  EXPECT_EQ(tail[0].id, "a");
  ASSERT_EQ(tail[0].parts.size(), 68u);
  EXPECT_EQ(tail[0].parts[0].id(), "p32");
  EXPECT_EQ(tail[1].parts.size(), 50u);
  EXPECT_EQ(tail[2].parts.size(), 10u);
}

TEST(OpeningTail, LongLastEntryAndEmptyCases) {
  auto doc = new_doc();
  EXPECT_TRUE(doc->read_opening_tail(128).empty());
  ASSERT_TRUE(doc->push_message(entry("a")));
  ASSERT_TRUE(doc->push_message(entry("b", numbered_parts(300))));
  EXPECT_TRUE(doc->read_opening_tail(0).empty());
  auto tail = doc->read_opening_tail(128);
  // The last entry alone fills the limit, so a is not reached. The newest 128 of 300 parts are
  // kept, p172 to p299.
  ASSERT_EQ(tail.size(), 1u);
  EXPECT_EQ(tail[0].parts.size(), 128u);
  EXPECT_EQ(tail[0].parts.back().id(), "p299");
  // Entries without parts cost one each.
  ASSERT_TRUE(doc->push_message(entry("c")));
  ASSERT_TRUE(doc->push_message(entry("d")));
  // c and d have no parts but use up the limit of 2 between them, so b with its 300 parts adds
  // nothing. If empty entries were free, the tail could run back without end.
  EXPECT_EQ(doc->read_opening_tail(2).size(), 2u);
}

// A tail must not open with a continuation whose beginning is cut off, so the pieces that fit are
// joined and shown as the message they continue.
TEST(OpeningTail, StartsWithACompleteMessageAndJoinsContinuations) {
  auto doc = new_doc();
  ASSERT_TRUE(doc->push_message(entry("a", numbered_parts(3))));
  SessionMessageEntry b = entry("b", numbered_parts(2));
  b.continuation_of = "a";
  SessionMessageEntry c = entry("c", numbered_parts(1));
  c.continuation_of = "a";
  c.duration_ms = 70;
  ASSERT_TRUE(doc->push_message(b));
  ASSERT_TRUE(doc->push_message(c));
  // Garbage among the entries is left out.
  ASSERT_TRUE(doc->doc().get_list("messages").push("junk"));
  doc->commit();

  // The string does not count against the limit. c takes one part and b two, which uses up the 3
  // before a is reached, although a is what both of them continue.
  auto tail = doc->read_opening_tail(3);
  ASSERT_EQ(tail.size(), 1u);
  EXPECT_EQ(tail[0].id, "a");  // b stands in under the id of the message it continues
  EXPECT_EQ(tail[0].continuation_of, std::nullopt);
  EXPECT_EQ(tail[0].parts.size(), 3u);
  // The duration was set on c alone and is carried over to the joined entry.
  EXPECT_EQ(tail[0].duration_ms, 70);
}

// ---------------------------------------------------------------------------
// Fork source, context usage and turn marks
// ---------------------------------------------------------------------------

std::string meta_string(const SessionDoc& doc, std::string_view key) {
  auto v = doc.doc().get_map("meta").get(key);
  return v && v->is_string() ? v->as_string() : "<none>";
}

// Setting a value that is already stored and clearing one that is not there both leave the version
// alone, so repeated calls put nothing into the history. An empty last turn id is left out of the
// stored text and reads back as empty.
TEST(ChatMarks, ForkSource) {
  auto doc = new_doc();
  EXPECT_EQ(doc->fork_source(), std::nullopt);
  auto before = version(*doc);
  ASSERT_TRUE(doc->clear_fork_source());
  EXPECT_EQ(version(*doc), before);

  ForkSource source{"codex", "s1", ""};
  ASSERT_TRUE(doc->set_fork_source(source));
  EXPECT_EQ(meta_string(*doc, "forkSource"), R"({"harness":"codex","sessionId":"s1"})");
  EXPECT_EQ(doc->fork_source(), source);
  before = version(*doc);
  ASSERT_TRUE(doc->set_fork_source(source));
  EXPECT_EQ(version(*doc), before);

  ForkSource at_turn{"codex", "s1", "t9"};
  ASSERT_TRUE(doc->set_fork_source(at_turn));
  EXPECT_EQ(doc->fork_source(), at_turn);

  ASSERT_TRUE(doc->clear_fork_source());
  EXPECT_FALSE(doc->doc().get_map("meta").contains("forkSource"));
}

// A mark that cannot be read counts as absent and gives no error. Three kinds of damage are tried:
// text that is not JSON, a record with a required field missing, and a value that is not a string
// at all.
TEST(ChatMarks, DamagedRecordsReadAsNone) {
  auto doc = new_doc();
  auto meta = doc->doc().get_map("meta");
  ASSERT_TRUE(meta.set("forkSource", "not json"));
  ASSERT_TRUE(meta.set("lastCompletedTurn", R"({"entryId":"e","sessionId":"s"})"));
  ASSERT_TRUE(meta.set("contextUsage", std::int64_t{5}));
  doc->commit();
  EXPECT_EQ(doc->fork_source(), std::nullopt);
  EXPECT_EQ(doc->last_completed_turn(), std::nullopt);
  EXPECT_EQ(doc->context_usage(), std::nullopt);

  ASSERT_TRUE(meta.set("forkSource", R"({"harness":"codex"})"));
  // A null token count is a valid record and not damage: it means the count is unknown while the
  // window is known.
  ASSERT_TRUE(meta.set("contextUsage", R"({"tokens":null,"window":10})"));
  doc->commit();
  EXPECT_EQ(doc->fork_source(), std::nullopt);
  EXPECT_EQ(doc->context_usage(), (ContextUsage{std::nullopt, 10}));
  // The array form is read as well.
  ASSERT_TRUE(meta.set("forkSource", R"(["codex","s2"])"));
  doc->commit();
  EXPECT_EQ(doc->fork_source(), (ForkSource{"codex", "s2", ""}));
}

// The marks are stored as JSON text; their failures point into the text.
TEST(ChatMarks, RecordFormsAndFailureTexts) {
  // Each helper returns either the record written out again or the text of the failure, so one
  // string comparison covers both outcomes.
  auto fork = [](std::string_view t) {
    auto r = json::read_text<ForkSource>(t);
    return r ? json::to_text(*r) : r.error().display();
  };
  auto turn = [](std::string_view t) {
    auto r = json::read_text<CompletedTurnMark>(t);
    return r ? json::to_text(*r) : r.error().display();
  };
  auto usage = [](std::string_view t) {
    auto r = json::read_text<ContextUsage>(t);
    return r ? json::to_text(*r) : r.error().display();
  };
  auto stat = [](std::string_view t) {
    auto r = json::read_text<ToolDiffStat>(t);
    return r ? json::to_text(*r) : r.error().display();
  };
  EXPECT_EQ(fork(R"(["codex","s2"])"), R"({"harness":"codex","sessionId":"s2"})");
  // The field is accepted when empty but not written out again, so the long and short forms end up
  // as the same stored text.
  EXPECT_EQ(fork(R"({"harness":"codex","sessionId":"s","lastTurnId":""})"),
            R"({"harness":"codex","sessionId":"s"})");
  // A missing field can be known only when the object ends, so the position is that of the closing
  // brace, character 17.
  EXPECT_EQ(fork(R"({"sessionId":"s"})"), "missing field `harness` at line 1 column 17");
  EXPECT_EQ(turn(R"(["e","s"])"),
            "invalid length 2, expected struct CompletedTurnMark with 3 elements at line 1 column 9");
  // The three expected elements are read first, and the fourth value at character 14 is then
  // reported as trailing.
  EXPECT_EQ(turn(R"(["e","s","t",1])"), "trailing characters at line 1 column 14");
  // A missing token count reads as unknown and is written out as an explicit null, whereas an
  // empty last turn id is left out. In the array form below, by contrast, both elements must be
  // there.
  EXPECT_EQ(usage(R"({"window":10})"), R"({"tokens":null,"window":10})");
  EXPECT_EQ(usage("[5]"),
            "invalid length 1, expected struct ContextUsage with 2 elements at line 1 column 3");
  // The position is the last character of the number: `-1` takes up characters 25 and 26, and
  // `2.0` in the next case 25 to 27. A floating point number is refused even when its value is
  // whole.
  EXPECT_EQ(stat(R"({"path":"a","additions":-1,"deletions":0})"),
            "invalid value: integer `-1`, expected u64 at line 1 column 26");
  EXPECT_EQ(stat(R"({"path":"a","additions":2.0,"deletions":0})"),
            "invalid type: floating point `2.0`, expected u64 at line 1 column 27");
}

TEST(ChatMarks, ContextUsageKeepsTheKnownWindow) {
  auto doc = new_doc();
  ASSERT_TRUE(doc->update_context_usage(1000, 200000));
  EXPECT_EQ(meta_string(*doc, "contextUsage"), R"({"tokens":1000,"window":200000})");
  ASSERT_TRUE(doc->update_context_usage(1500, std::nullopt));
  EXPECT_EQ(doc->context_usage(), (ContextUsage{1500, 200000}));
  auto before = version(*doc);
  // A window of 0 does not replace the known 200000, and without a token count there is nothing
  // else to store, so the version stays. A token count of 0, tried next, is a real value and is
  // stored.
  ASSERT_TRUE(doc->update_context_usage(std::nullopt, 0));
  EXPECT_EQ(version(*doc), before);
  ASSERT_TRUE(doc->update_context_usage(0, std::nullopt));
  EXPECT_EQ(doc->context_usage(), (ContextUsage{0, 200000}));

  ASSERT_TRUE(doc->clear_context_usage());
  EXPECT_EQ(doc->context_usage(), std::nullopt);
  ASSERT_TRUE(doc->clear_context_usage());
  // After the clear there is no earlier window to keep, and this call brings no usable value, so
  // no record is created.
  ASSERT_TRUE(doc->update_context_usage(std::nullopt, 0));
  EXPECT_EQ(meta_string(*doc, "contextUsage"), "<none>");
}

// The same mark again writes nothing, while a mark that differs in the turn id alone replaces the
// stored record.
TEST(ChatMarks, LastCompletedTurn) {
  auto doc = new_doc();
  CompletedTurnMark mark{"e1", "s1", "t1"};
  ASSERT_TRUE(doc->set_last_completed_turn(mark));
  EXPECT_EQ(meta_string(*doc, "lastCompletedTurn"), R"({"entryId":"e1","sessionId":"s1","turnId":"t1"})");
  auto before = version(*doc);
  ASSERT_TRUE(doc->set_last_completed_turn(mark));
  EXPECT_EQ(version(*doc), before);
  ASSERT_TRUE(doc->set_last_completed_turn({"e1", "s1", "t2"}));
  EXPECT_EQ(doc->last_completed_turn(), (CompletedTurnMark{"e1", "s1", "t2"}));
}

// Each mark is one value under one key, so merging two concurrent writes picks one of them whole.
// With a key for each field, the merge could pair one side's harness with the other side's
// session.
TEST(ChatMarks, ConcurrentSetsKeepOneWholeRecord) {
  auto a = new_doc();
  auto b = SessionDoc::from_doc(crdt::Doc::create());
  sync_replicas(*a, *b);
  ASSERT_TRUE(a->set_fork_source({"codex", "sa", "ta"}));
  ASSERT_TRUE(b->set_fork_source({"mock", "sb", ""}));
  sync_replicas(*a, *b);
  auto winner = a->fork_source();
  ASSERT_TRUE(winner);
  EXPECT_EQ(winner, b->fork_source());
  // The test leaves open which side wins; what counts is that both replicas agree and that the
  // record is one of the two that were written.
  EXPECT_TRUE(*winner == (ForkSource{"codex", "sa", "ta"}) || *winner == (ForkSource{"mock", "sb", ""}));
}

// ---------------------------------------------------------------------------
// Streaming segment writer
// ---------------------------------------------------------------------------

crdt::Map part_map_of(const SessionDoc& doc, const crdt::Map& entry_map, std::size_t i) {
  // Goes through the ids stored in the entry map, and expects both the parts list and the part at
  // index i to exist.
  auto parts = *doc.doc().get_list(entry_map.get("parts")->as_container());
  return *doc.doc().get_map(parts.get(i)->as_container());
}

// The version vector's counter for this document's own peer. The difference between two calls is
// the number of operations written locally in between, which shows the cost of a sync.
std::int64_t local_ops(const SessionDoc& doc) {
  return doc.doc().version().get(doc.doc().peer_id());
}

// The entry exists and is committed from the start, with a parts list and the streaming status, so
// readers see it before any text arrives. There is no durationMs key until the writer finishes.
TEST(SegmentWriter, BeginCreatesAStreamingAssistantEntry) {
  auto doc = new_doc();
  auto writer = SegmentWriter::begin(*doc, "a1", "d1", 1000);
  ASSERT_TRUE(writer);
  EXPECT_EQ(doc->doc().pending_len(), 0u);
  auto map = element_map(*doc, "messages", 0);
  EXPECT_EQ(map.keys(), (std::vector<std::string>{"createdAt", "deviceId", "id", "parts", "role", "status"}));
  auto entries = doc->read_entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].role, MessageRole::Assistant);
  EXPECT_EQ(entries[0].status, MessageStatus::Streaming);
  EXPECT_EQ(entries[0].created_at, 1000);
}

TEST(SegmentWriter, GrowingTextIsAppendedAndUnchangedPartsWriteNothing) {
  auto doc = new_doc();
  auto writer = *SegmentWriter::begin(*doc, "a1", "d1", 1000);
  std::vector<MessagePart> parts = {text_part("t", "abc")};
  ASSERT_TRUE(writer.sync(parts));

  auto before = version(*doc);
  ASSERT_TRUE(writer.sync(parts));
  EXPECT_EQ(version(*doc), before);
  // An empty list is no request to delete: parts that were written stay in the entry.
  ASSERT_TRUE(writer.sync({}));
  EXPECT_EQ(version(*doc), before);

  // Growing by two characters costs two character insertions.
  const auto ops = local_ops(*doc);
  parts[0] = text_part("t", "abcde");
  ASSERT_TRUE(writer.sync(parts));
  EXPECT_EQ(local_ops(*doc) - ops, 2);
  EXPECT_EQ(doc->read_entries()[0].parts, parts);

  // Shrinking rewrites the text by difference.
  parts[0] = text_part("t", "ab");
  ASSERT_TRUE(writer.sync(parts));
  // The result must equal the shorter text, so the writer cannot rely on texts that only grow.
  EXPECT_EQ(doc->read_entries()[0].parts, parts);
  EXPECT_EQ(writer.written(), parts.size());
}

// Within one kind of part, a field that is unset in the new value leaves the stored key alone. The
// output "partial" therefore survives a later value without output, while the fields that are set
// are updated.
TEST(SegmentWriter, RewritesKeepKeysTheNewPartLacksAndNeverRemoveParts) {
  auto doc = new_doc();
  auto writer = *SegmentWriter::begin(*doc, "a1", "d1", 1000);
  MessagePart::Tool tool;
  tool.id = "t";
  tool.call = proto::ToolCall{proto::ToolCall::Exec{"ls"}};
  tool.output = "partial";
  std::vector<MessagePart> parts = {MessagePart{tool}, text_part("x", "more")};
  ASSERT_TRUE(writer.sync(parts));

  tool.output.reset();
  tool.resolved = true;
  tool.exit_code = 0;
  // Passes one part where two have been written. The missing one is neither removed nor taken off
  // the count, so written() stays at 2.
  ASSERT_TRUE(writer.sync(std::vector<MessagePart>{MessagePart{tool}}));
  EXPECT_EQ(writer.written(), 2u);
  auto stored = doc->read_entries()[0];
  ASSERT_EQ(stored.parts.size(), 2u);  // the second part stays
  const auto& read = stored.parts[0].get<MessagePart::Tool>();
  EXPECT_EQ(read.output, "partial");
  EXPECT_TRUE(read.resolved);
  EXPECT_EQ(read.exit_code, 0);
}

// The rule for kept keys applies within one kind. When the kind changes under the same id, keys of
// the old kind go, as the vanished "text" shows, and the part must read back equal in both
// directions.
TEST(SegmentWriter, APartThatChangesKindIsStoredWithItsNewKind) {
  auto doc = new_doc();
  auto writer = *SegmentWriter::begin(*doc, "a1", "d1", 1000);
  ASSERT_TRUE(writer.sync(std::vector<MessagePart>{text_part("img", "generating image...")}));
  const MessagePart image{MessagePart::Image{"img", "/tmp/out.png", "out.png", "image/png"}};
  ASSERT_TRUE(writer.sync(std::vector<MessagePart>{image}));
  EXPECT_EQ(doc->read_entries()[0].parts, std::vector<MessagePart>{image});
  EXPECT_FALSE(part_map_of(*doc, element_map(*doc, "messages", 0), 0).contains("text"));

  const MessagePart note = text_part("img", "image failed");
  ASSERT_TRUE(writer.sync(std::vector<MessagePart>{note}));
  EXPECT_EQ(doc->read_entries()[0].parts, std::vector<MessagePart>{note});
}

TEST(SegmentWriter, KeepsWritingItsOwnEntryWhenEntriesAreInsertedBeforeIt) {
  auto doc = new_doc();
  ASSERT_TRUE(doc->push_message(entry("u1", {text_part("q", "question")}, MessageRole::User)));
  auto writer = *SegmentWriter::begin(*doc, "a1", "d1", 1000);
  ASSERT_TRUE(writer.sync(std::vector<MessagePart>{text_part("t", "ans")}));

  // An entry arrives in front of the streaming one (as a merge may place it).
  auto inserted = *doc->doc().get_list("messages").insert_container(0, crdt::ContainerKind::Map);
  ASSERT_TRUE(write_entry_fields(inserted.map(), entry("early")));
  doc->commit();

  // The writer finds its entry by the container's id, not by the index it had at the start. That
  // entry has moved from 1 to 2, and writing by the old index would have put the answer into the
  // question u1.
  ASSERT_TRUE(writer.sync(std::vector<MessagePart>{text_part("t", "answer")}));
  auto entries = doc->read_entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[1].id, "u1");
  EXPECT_EQ(entries[1].parts, std::vector<MessagePart>{text_part("q", "question")});
  EXPECT_EQ(entries[2].id, "a1");
  EXPECT_EQ(entries[2].parts, std::vector<MessagePart>{text_part("t", "answer")});
}

// This form of sync gets the indices of the parts that changed, so it need not compare all of
// them. Parts beyond written() are appended whether or not they are named.
TEST(SegmentWriter, WritesTheNamedChangesWhereTheyDifferAndAppendsNewParts) {
  auto doc = new_doc();
  auto writer = *SegmentWriter::begin(*doc, "a1", "d1", 1000);
  MessagePart::Tool tool;
  tool.id = "c1";
  tool.call = proto::ToolCall{proto::ToolCall::Exec{"ls"}};
  std::vector<MessagePart> parts = {text_part("t0", "Reading"), MessagePart{tool}, text_part("t2", "Then")};
  // No changes are named, yet all three parts are stored, because none had been written before.
  ASSERT_TRUE(writer.sync(parts, {}));
  EXPECT_EQ(writer.written(), 3u);
  EXPECT_EQ(doc->read_entries()[0].parts, parts);

  // A grown text, a resolved call and a new part: the text costs its new
  // characters, the call its changed keys.
  std::get<MessagePart::Text>(parts[0].value).text += " f";
  tool.resolved = true;
  tool.exit_code = 0;
  parts[1] = MessagePart{tool};
  parts.push_back(text_part("t3", "x"));
  // Index 3 is left out although its part is new: three parts were written so far, so the fourth
  // is appended anyway.
  const std::vector<std::size_t> changed = {0, 1};
  auto ops = local_ops(*doc);
  ASSERT_TRUE(writer.sync(parts, changed));
  EXPECT_EQ(doc->read_entries()[0].parts, parts);
  EXPECT_EQ(writer.written(), 4u);
  EXPECT_LE(local_ops(*doc) - ops, 2 + 2 + 8);  // two characters, two keys, one small part

  // Named again without a difference from the entry: nothing is written.
  const auto before = version(*doc);
  const std::vector<std::size_t> all = {0, 1, 2, 3};
  ASSERT_TRUE(writer.sync(parts, all));
  EXPECT_EQ(version(*doc), before);

  // A text that no longer extends the stored one is rewritten by difference.
  std::get<MessagePart::Text>(parts[2].value).text = "Than";
  const std::vector<std::size_t> third = {2};
  // finish is called on an rvalue and uses up the writer, so no sync may follow it. It writes the
  // last differences, here "Then" to "Than", as well as the status.
  ASSERT_TRUE(std::move(writer).finish(parts, third, MessageStatus::Complete));
  const auto entry = doc->read_entries()[0];
  EXPECT_EQ(entry.parts, parts);
  EXPECT_EQ(entry.status, MessageStatus::Complete);
}

// Even a sync with no parts looks up the entry first, so a run learns that its entry was removed
// and does not go on writing into nothing.
TEST(SegmentWriter, FailsWhenItsEntryIsGone) {
  auto doc = new_doc();
  auto writer = *SegmentWriter::begin(*doc, "a1", "d1", 1000);
  ASSERT_TRUE(doc->doc().get_list("messages").remove(0));
  doc->commit();
  auto r = writer.sync({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "schema: streaming entry map missing");
}

TEST(SegmentWriter, FinishWritesStatusAndDuration) {
  auto doc = new_doc();
  const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  // Backdating the start by five seconds gives a known lower bound for the duration. The upper
  // bound of a minute leaves room for a slow machine.
  auto writer = *SegmentWriter::begin(*doc, "a1", "d1", now - 5000);
  ASSERT_TRUE(
      std::move(writer).finish(std::vector<MessagePart>{text_part("t", "done")}, MessageStatus::Complete));
  auto e = doc->read_entries()[0];
  EXPECT_EQ(e.status, MessageStatus::Complete);
  ASSERT_TRUE(e.duration_ms);
  EXPECT_GE(*e.duration_ms, 5000);
  EXPECT_LT(*e.duration_ms, 60000);

  // A clock behind the entry's start gives zero.
  auto future = *SegmentWriter::begin(*doc, "a2", "d1", now + 3'600'000);
  ASSERT_TRUE(std::move(future).finish({}, MessageStatus::Aborted));
  // The start lies an hour ahead, so the plain difference would be negative; it is stored as 0.
  EXPECT_EQ(doc->read_entries()[1].duration_ms, 0);
}

TEST(SegmentWriter, ResumedWriterContinuesWhereTheLastOneStopped) {
  auto doc = new_doc();
  auto writer = *SegmentWriter::begin(*doc, "a1", "d1", 1000);
  ASSERT_TRUE(writer.sync(std::vector<MessagePart>{text_part("t", "one")}));
  // The entry's id and the written count are all that is handed from one writer to the next,
  // together with the document.
  auto entry_id = writer.entry();
  auto written = writer.written();

  auto resumed = SegmentWriter::resume(*doc, entry_id, written);
  const auto ops = local_ops(*doc);
  ASSERT_TRUE(resumed.sync(std::vector<MessagePart>{text_part("t", "one two")}));
  // The resumed writer knows that "one" is stored already and adds the four characters of " two".
  // Rewriting the whole text would cost more operations.
  EXPECT_EQ(local_ops(*doc) - ops, 4);
  ASSERT_TRUE(std::move(resumed).finish(std::vector<MessagePart>{text_part("t", "one two")},
                                        MessageStatus::Complete));
  // The resumed writer was not given a start time, so the duration comes from the createdAt stored
  // in the entry.
  EXPECT_TRUE(doc->read_entries()[0].duration_ms);

  // Without a readable createdAt no duration is written.
  auto bare = *doc->doc().get_list("messages").push_container(crdt::ContainerKind::Map);
  ASSERT_TRUE(bare.map().insert_container("parts", crdt::ContainerKind::List));
  doc->commit();
  auto no_start = SegmentWriter::resume(*doc, bare.id(), {});
  // This map has a parts list and nothing else. Finishing still succeeds and stores the status, so
  // an entry without a start time does not stay marked as streaming.
  ASSERT_TRUE(std::move(no_start).finish({}, MessageStatus::Aborted));
  EXPECT_EQ(bare.map().get("status"), crdt::Value("aborted"));
  EXPECT_FALSE(bare.map().contains("durationMs"));
}

// Folds agent events into the parts of the turn, the way a run driver does.
class TurnFold {
 public:
  void apply(const proto::AgentEvent& event) {
    // The lambda is instantiated for each kind of event and picks its branch at compile time.
    // Kinds without a branch, such as Done, leave the parts as they are.
    std::visit(
        [&]<class E>(const E& e) {
          if constexpr (std::is_same_v<E, proto::AgentEvent::TextDelta>) {
            // A delta extends the last part if that is a text, and otherwise opens a new one. Text
            // that comes after a tool call thus starts its own part. The id uses the index, which
            // stays unique because parts are not removed.
            if (parts_.empty() || !std::holds_alternative<MessagePart::Text>(parts_.back().value))
              parts_.push_back(text_part("text-" + std::to_string(parts_.size()), ""));
            std::get<MessagePart::Text>(parts_.back().value).text += e.text;
          } else if constexpr (std::is_same_v<E, proto::AgentEvent::ReasoningDelta>) {
            // The same rule for reasoning: the next delta joins it only while nothing else has
            // come in between.
            if (parts_.empty() || !std::holds_alternative<MessagePart::Reasoning>(parts_.back().value))
              parts_.push_back(
                  MessagePart{MessagePart::Reasoning{"reasoning-" + std::to_string(parts_.size()), ""}});
            std::get<MessagePart::Reasoning>(parts_.back().value).text += e.text;
          } else if constexpr (std::is_same_v<E, proto::AgentEvent::ToolCall>) {
            MessagePart::Tool t;
            t.id = e.id;
            t.call = e.call;
            parts_.push_back(MessagePart{std::move(t)});
          } else if constexpr (std::is_same_v<E, proto::AgentEvent::ToolResult>) {
            // Results are matched with their call by id and not by position, since other parts may
            // have been added meanwhile. A result without a matching call changes nothing.
            for (MessagePart& p : parts_) {
              auto* t = p.get_if<MessagePart::Tool>();
              if (!t || t->id != e.id) continue;
              t->resolved = true;
              t->is_error = e.is_error;
              t->output = e.output;
              t->exit_code = e.exit_code;
            }
          }
        },
        event.value);
  }
  const std::vector<MessagePart>& parts() const { return parts_; }

 private:
  std::vector<MessagePart> parts_;
};

TEST(SegmentWriter, StreamsATurnFromAgentEvents) {
  using E = proto::AgentEvent;
  // Eight events before Done fold into four parts: reasoning, text, the call with its result
  // filled in, and a second text because the call separates it from the first.
  const std::vector<E> events = {
      E{E::ReasoningDelta{"Looking "}},
      E{E::ReasoningDelta{"around."}},
      E{E::TextDelta{"Let me "}},
      E{E::TextDelta{"check."}},
      E{E::ToolCall{"call-1", proto::ToolCall{proto::ToolCall::Exec{"ls"}}}},
      E{E::ToolResult{"call-1", false, "a.txt", std::nullopt, {}, 0}},
      E{E::TextDelta{"Found "}},
      E{E::TextDelta{"a.txt."}},
      E{E::Done{proto::DoneStatus::Completed, std::nullopt, std::nullopt, std::nullopt}},
  };
  auto doc = new_doc();
  ASSERT_TRUE(doc->push_message(entry("u1", {text_part("q", "what is here?")}, MessageRole::User)));
  TurnFold fold;
  std::optional<SegmentWriter> writer;
  for (const E& event : events) {
    // Done ends the turn through finish, which stores the status with the last parts. It needs a
    // writer, so at least one part must have come before it.
    if (std::holds_alternative<E::Done>(event.value)) {
      ASSERT_TRUE(writer);
      ASSERT_TRUE(std::move(*writer).finish(fold.parts(), MessageStatus::Complete));
      writer.reset();
      break;
    }
    fold.apply(event);
    // The entry is created when the first part appears, so a turn that yields nothing leaves no
    // empty entry. The first event here already makes a part, which is why the writer can be used
    // without a check on the next line.
    if (!writer && !fold.parts().empty()) writer = *SegmentWriter::begin(*doc, "a1", "d1", 1000);
    ASSERT_TRUE(writer->sync(fold.parts()));
    // Readers see the turn so far after every step.
    EXPECT_EQ(doc->read_entries().back().parts, fold.parts());
  }
  auto entries = doc->read_entries();
  // The question and one answer: all the events of the turn went into a single entry.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].status, MessageStatus::Complete);
  ASSERT_EQ(entries[1].parts.size(), 4u);
  EXPECT_EQ(std::get<MessagePart::Reasoning>(entries[1].parts[0].value).text, "Looking around.");
  EXPECT_EQ(std::get<MessagePart::Text>(entries[1].parts[1].value).text, "Let me check.");
  const auto& tool = entries[1].parts[2].get<MessagePart::Tool>();
  EXPECT_TRUE(tool.resolved);
  EXPECT_EQ(tool.output, "a.txt");
  EXPECT_EQ(std::get<MessagePart::Text>(entries[1].parts[3].value).text, "Found a.txt.");
}

}  // namespace
}  // namespace tavik::doc
