/*
 * Checks how the registry is saved and loaded: as a snapshot followed by deltas, through the
 * document store and directly from text. The fixture saves in a fixed order, handing the bytes to
 * the store and then calling mark_saved so that the next delta starts from there, and loads by
 * passing the store's snapshot and deltas to RegistryDoc::from_saved. Further tests feed
 * from_saved damaged, older or crowded input and check what is kept, refused or tidied. The last
 * group pins the JSON forms of the rows, operations, batches and session payloads, together with
 * their limits and error texts.
 */
#include <gtest/gtest.h>

#include "doc/registry_doc.hpp"
#include "registry_test_support.hpp"
#include "store/docs_store.hpp"
#include "support/temp_dir.hpp"

namespace tavik::doc {
namespace {

using namespace registry_testing;

constexpr std::string_view kDocId = "registry";

// The registry's bytes never go through the CRDT seam of the store.
struct NoCodec : store::DocCodec {
  // Both methods give an answer that is no use to a caller, an error and a null document, so a
  // registry save or load that went through the codec would not get far.
  std::expected<store::VersionVector, std::string> snapshot_end_version(std::string_view) const override {
    return std::unexpected("not a document");
  }
  std::unique_ptr<store::MergeDoc> new_doc() const override { return nullptr; }
};

class RegistryPersistence : public ::testing::Test {
 protected:
  void SetUp() override {
    // The store is opened on a fresh directory for each test, so no generation or delta carries
    // over from another.
    auto opened = store::DocsStore::open(dir_.path(), std::make_shared<NoCodec>());
    ASSERT_TRUE(opened) << opened.error().display();
    store_ = *opened;
  }

  // Saves a snapshot and returns its generation.
  std::uint64_t save_snapshot(RegistryDoc& reg) {
    // Uses EXPECT and not ASSERT, because a fatal assertion returns without a value and this
    // method has to return the generation.
    auto bytes = reg.to_bytes();
    EXPECT_TRUE(bytes);
    auto gen = store_->save_snapshot_base(kDocId, *bytes);
    EXPECT_TRUE(gen);
    // Called only after the bytes have gone to the store. Marking earlier would leave changes out
    // of the next delta although they might not have been stored.
    reg.mark_saved();
    return *gen;
  }
  void save_delta(RegistryDoc& reg, std::uint64_t gen) {
    auto bytes = reg.delta_bytes();
    // There are two layers to check: whether encoding worked, and whether there are any bytes. An
    // ASSERT here ends this helper but not the test that called it.
    ASSERT_TRUE(bytes && *bytes);
    // The generation ties the delta to the snapshot it builds on, so callers pass the one returned
    // by save_snapshot.
    ASSERT_TRUE(*store_->append_row_delta(kDocId, gen, **bytes));
    reg.mark_saved();
  }
  LoadedRegistry load() {
    auto saved = store_->load_row_deltas(kDocId);
    EXPECT_TRUE(saved && *saved);
    // The store hands over the deltas in two groups, those that follow on from the snapshot and
    // those set aside, and from_saved treats them differently. The device id comes from the
    // caller.
    auto loaded = RegistryDoc::from_saved((*saved)->snapshot, (*saved)->in_sequence, (*saved)->set_aside, "dev");
    EXPECT_TRUE(loaded) << loaded.error().display();
    return std::move(*loaded);
  }

  // Declared before the store, so it is destroyed after it: the directory must still be there when
  // the store closes.
  tavik::testing::TempDir dir_;
  std::shared_ptr<store::DocsStore> store_;
};

TEST_F(RegistryPersistence, SnapshotAndDeltasRoundTripThroughTheStore) {
  RegistryDoc reg = RegistryDoc::create("dev");
  reg.set_local_only(true);
  ASSERT_TRUE(reg.upsert_chat(chat("c1")));
  ASSERT_TRUE(reg.upsert_chat(chat("c2")));
  // Both chats are in the snapshot. The rename and the deletion that follow reach the loaded
  // registry through the deltas alone.
  const std::uint64_t gen = save_snapshot(reg);

  reg.rename_chat("c1", "renamed");
  save_delta(reg, gen);
  reg.delete_chat("c2");
  save_delta(reg, gen);

  LoadedRegistry loaded = load();
  EXPECT_TRUE(loaded.all_deltas_applied);
  RegistryDoc& back = loaded.registry;
  // The clock is saved along with the rows. If it came back older, new stamps could fall behind
  // those already in the rows.
  EXPECT_EQ(back.clock(), reg.clock());
  EXPECT_TRUE(back.local_writes());
  EXPECT_FALSE(back.local_only());  // the owner switches it on again
  auto chats = back.read_chats();
  ASSERT_TRUE(chats);
  ASSERT_EQ(chats->size(), 1u);
  EXPECT_EQ((*chats)[0].title, "renamed");
  // The deleted chat is kept as a tombstone, and its session row too.
  EXPECT_TRUE(back.row_with_tombstone("chats", "c2")->deleted);
  EXPECT_TRUE(back.stored_row("sessions", "c2")->deleted);
  // A loaded registry has nothing to save yet.
  EXPECT_EQ(**back.delta_bytes(), json::to_text(*J(**back.delta_bytes())));
  // Even with nothing changed a delta is returned, one with an empty list of rows.
  EXPECT_NE((*back.delta_bytes())->find(R"("rows":[])"), std::string::npos);
}

TEST_F(RegistryPersistence, DeltaHoldsExactlyTheChangedRows) {
  RegistryDoc reg = RegistryDoc::create("dev");
  reg.set_local_only(true);
  ASSERT_TRUE(reg.upsert_chat(chat("c1")));
  ASSERT_TRUE(reg.upsert_chat(chat("c2")));
  // Nothing was stored here; the call alone makes the present state the base of the next delta.
  reg.mark_saved();
  EXPECT_NE((*reg.delta_bytes())->find(R"("rows":[],"pending":[])"), std::string::npos);
  reg.rename_chat("c2", "t");
  auto delta = json::read_text<PersistedDelta>(**reg.delta_bytes());
  ASSERT_TRUE(delta);
  // One row and not two: c1 is unchanged since the mark and must not be written again.
  ASSERT_EQ(delta->rows.size(), 1u);
  EXPECT_EQ(delta->rows[0].id, "c2");
  EXPECT_EQ(delta->v, 1u);
  EXPECT_EQ(delta->resync_epoch, 1u);
}

// A delta that cannot be read must not cost the readable ones after it: only
// this device holds them, and the full snapshot written after such a load
// would make the loss permanent.
TEST_F(RegistryPersistence, ReadableDeltasAfterABadOneAreStillMerged) {
  Logs logs;
  RegistryDoc reg = RegistryDoc::create("dev");
  reg.set_local_only(true);
  ASSERT_TRUE(reg.upsert_chat(chat("c1")));
  const std::uint64_t gen = save_snapshot(reg);
  reg.rename_chat("c1", "one");
  save_delta(reg, gen);
  reg.set_chat_cwd("c1", "/two");
  save_delta(reg, gen);
  // The store takes the bytes without reading them, so the damage comes to light only when the
  // registry is loaded.
  ASSERT_TRUE(*store_->append_row_delta(kDocId, gen, "{not json"));  // third: damaged
  reg.set_chat_branch("c1", "four");
  save_delta(reg, gen);
  ASSERT_TRUE(reg.upsert_chat(chat("c5")));
  save_delta(reg, gen);

  LoadedRegistry loaded = load();
  EXPECT_FALSE(loaded.all_deltas_applied);
  auto warned = logs.with_message("registry delta did not decode; loading up to the one before it");
  ASSERT_EQ(warned.size(), 1u);
  // The position counts from zero, so the third of the five deltas is reported as 2.
  EXPECT_EQ(warned[0].field("at"), "2");
  EXPECT_EQ(warned[0].field("deltas"), "5");

  auto c1 = *loaded.registry.chat("c1");
  ASSERT_TRUE(c1);
  EXPECT_EQ(c1->title, "one");
  EXPECT_EQ(c1->cwd, "/two");
  // The branch comes from the fourth delta and chat c5 from the fifth, both after the damaged one.
  // Title and folder come from the two before it.
  EXPECT_EQ(c1->branch, "four");
  EXPECT_TRUE(*loaded.registry.chat("c5"));
  // The clock moved past the merged stamps: a new write still wins.
  EXPECT_EQ(loaded.registry.clock(), reg.clock());
  // Loading switches this mode off, so it is set again before the write is tried on the rows.
  loaded.registry.set_local_only(true);
  loaded.registry.set_chat_branch("c1", "five");
  EXPECT_EQ((*loaded.registry.chat("c1"))->branch, "five");
}

TEST(RegistryLoad, QueuedWritesOfLeftOverDeltasAreRescued) {
  Logs logs;
  RegistryDoc reg = RegistryDoc::create("dev");
  // Taken before the first write, so its queue is empty and whatever is pending after the load
  // came from the deltas.
  const std::string snapshot = *reg.to_bytes();
  reg.set_row_field("chats", "a", OpKind::Upsert, F(R"({"x":1})"));
  const std::string first = **reg.delta_bytes();
  reg.mark_saved();
  reg.set_row_field("chats", "b", OpKind::Upsert, F(R"({"x":1})"));
  const std::string second = **reg.delta_bytes();  // queue: a, b
  reg.set_row_field("spaces", "s", OpKind::Upsert, F(R"({"x":1})"));
  // A delta carries the whole queue, not just the batches added since the last save. That is why
  // this one still holds a, which was saved with the first delta, and b, whose own delta is lost.
  const std::string third = **reg.delta_bytes();  // queue: a, b, s

  // The second delta is damaged: its batches are lost with it, but the third
  // (stray after a gap) still carries every queued write, once each.
  std::vector<std::string> in_sequence = {first, "garbage"};
  // Given twice to check that a batch already in the queue is not added a second time.
  std::vector<std::string> stray = {third, third};
  auto loaded = RegistryDoc::from_saved(snapshot, in_sequence, stray, "dev");
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->all_deltas_applied);
  std::vector<std::string> ids;
  for (const auto& b : loaded->registry.pending()) ids.push_back(b.ops[0].id);
  // The rescued batches keep the order in which they were queued: a came with the first delta, b
  // and s with the stray one.
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "s"}));
  (void)second;
}

TEST(RegistryLoad, SnapshotFailures) {
  struct Case {
    std::string_view snapshot;
    std::string_view error;
  };
  // The first three snapshots are complete except for the one fault under test, so the error can
  // have no other cause. In the last, the repeated key is reported before the many missing ones.
  const Case cases[] = {
      {R"({"v":2,"deviceId":"d","serverSeq":0,"gcFloor":0,"clock":{"last_ms":0,"counter":0},"rows":[],"pending":[]})",
       "schema: unknown registry snapshot version 2"},
      {R"({"v":1,"deviceId":"d","serverSeq":0,"clock":{"last_ms":0,"counter":0},"rows":[],"pending":[]})",
       "json: missing field `gcFloor`"},
      {R"({"v":1,"deviceId":"d","serverSeq":0,"gcFloor":0,"clock":{"last_ms":0,"counter":0},"rows":[],"pending":[]} x)",
       "json: trailing characters"},
      {R"({"v":1,"v":1})", "json: duplicate field `v`"},
  };
  for (const auto& c : cases) {
    auto loaded = RegistryDoc::from_saved(c.snapshot, {}, {}, "dev");
    ASSERT_FALSE(loaded) << c.snapshot;
    // Only the start is compared, which leaves the rest of the message, such as a position, free
    // to change.
    EXPECT_TRUE(loaded.error().display().starts_with(c.error)) << loaded.error().display();
  }
}

TEST(RegistryLoad, DefaultsOfOlderSnapshots) {
  const std::string snapshot =
      R"({"v":1,"deviceId":"other","serverSeq":42,"gcFloor":3,"clock":{"last_ms":5,"counter":1},)"
      R"("rows":[{"kind":"chats","id":"c","deleted":true,"delHlc":"0000000000005-000000-x"}],"pending":[]})";
  auto loaded = RegistryDoc::from_saved(snapshot, {}, {}, "mine");
  ASSERT_TRUE(loaded);
  const RegistryDoc& reg = loaded->registry;
  // The snapshot says 42, but without an epoch that number is not kept, and the registry starts
  // again from 0. The floor of 3 in the same snapshot is kept.
  EXPECT_EQ(reg.server_seq(), 0u);  // no resync epoch
  EXPECT_EQ(reg.gc_floor(), 3u);
  // The key for local writes is absent as well, and an absent flag reads as false.
  EXPECT_FALSE(reg.local_writes());
  // The device id passed by the caller wins over the "other" in the snapshot.
  EXPECT_EQ(reg.device_id(), "mine");
  // The row has a kind, an id and its deletion only; sequence, fields and clocks may be missing
  // from a stored row.
  EXPECT_TRUE(reg.stored_row("chats", "c")->deleted);
  EXPECT_TRUE(loaded->all_deltas_applied);
  // Written back: version 1, epoch 1, this device.
  EXPECT_TRUE(reg.to_bytes()->starts_with(R"({"v":1,"resyncEpoch":1,"deviceId":"mine","serverSeq":0,"gcFloor":3,)"));
}

TEST(RegistryLoad, LoadCompactsTheQueue) {
  Logs logs;
  RegistryDoc reg = RegistryDoc::create("dev");
  reg.set_row_field("chats", "c", OpKind::Upsert, F(R"({"x":1})"));
  reg.set_row_field("spaces", "s", OpKind::Upsert, F(R"({"x":1})"));
  // Goes through the decoded state so that a batch can be appended which the registry's own queue
  // would not have kept separate.
  PersistedState state = *json::read_text<PersistedState>(*reg.to_bytes());
  // Two single-operation batches of one row, as an older engine left them.
  state.pending.push_back(
      PendingBatch{"b-zz", {op("chats", "c", OpKind::Update, R"({"y":2})", reg.next_stamp())}, false});
  auto loaded = RegistryDoc::from_saved(json::to_text(state), {}, {}, "dev");
  ASSERT_TRUE(loaded);
  auto info = logs.with_message("registry: compacted queued writes on load");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].field("before"), "3");
  // Three batches of one operation go in. The update of chat c folds into its upsert, which leaves
  // two operations in two batches: one for the chat, one for the space.
  EXPECT_EQ(info[0].field("after"), "2");
  EXPECT_EQ(info[0].field("batches"), "2");
}

}  // namespace
}  // namespace tavik::doc

namespace tavik::doc {
namespace {

using namespace registry_testing;

// ---------------------------------------------------------------------------
// Record encoding
// ---------------------------------------------------------------------------

TEST(RegistryEncoding, WrittenForms) {
  auto row = json::read_text<RegistryRow>(R"({"kind":"chats","id":"c"})");
  ASSERT_TRUE(row);
  // Keys missing on reading take their defaults and are then written out in full, so a row's text
  // does not depend on what was left out before.
  EXPECT_EQ(json::to_text(*row), R"({"kind":"chats","id":"c","seq":0,"deleted":false,"fields":{},"clocks":{}})");

  RowOp bare{"chats", "c", OpKind::Delete, std::nullopt, S(1, 0, "d"), std::nullopt};
  // An operation behaves differently from a row: its absent optional members are left out
  // altogether, not written as null.
  EXPECT_EQ(json::to_text(bare), R"({"kind":"chats","id":"c","op":"delete","hlc":"0000000000001-000000-d"})");

  RowOp ordered = op("chats", "c", OpKind::Update, R"({"title":1,"archived":2,"cwd":3})", S(1, 0, "d"));
  // The keys go in as title, archived, cwd and come out sorted, so equal operations give equal
  // text.
  EXPECT_NE(json::to_text(ordered).find(R"("set":{"archived":2,"cwd":3,"title":1})"), std::string::npos);

  // A batch read as in flight is written without the flag and reads back as not in flight.
  auto batch = json::read_text<PendingBatch>(R"({"batch":"b-1","ops":[],"inFlight":true})");
  ASSERT_TRUE(batch);
  EXPECT_TRUE(batch->in_flight);
  EXPECT_EQ(json::to_text(*batch), R"({"batch":"b-1","ops":[]})");
  // Whether a batch is on its way holds only for the running process. After a restart it must
  // count as unsent, or it would never be sent again.
  EXPECT_FALSE(json::read_text<PendingBatch>(json::to_text(*batch))->in_flight);

  // Operation kinds also read in their tagged form.
  auto tagged = json::read_text<RowOp>(R"({"kind":"k","id":"i","op":{"upsert":null},"hlc":"h"})");
  ASSERT_TRUE(tagged);
  EXPECT_EQ(tagged->op, OpKind::Upsert);
  // Array form.
  auto array = json::read_text<RowOp>(R"(["k","i","update",null,"h"])");
  // The members are given by position: kind, id, operation, values and stamp. The null stands for
  // no values, and the last member may be missing.
  ASSERT_TRUE(array);
  EXPECT_EQ(array->op, OpKind::Update);
}

TEST(RegistryEncoding, ReadFailures) {
  const std::string state_tail = R"(,"deviceId":"d","serverSeq":0,"gcFloor":0,"clock":{"last_ms":0,"counter":0},"rows":[],"pending":[]})";
  struct Case {
    std::string text;
    std::string_view error;  // empty: reads
  };
  // Whitespace after the closing brace is accepted, other text is not. The version must be written
  // as an integer, so 1.0 is refused although its value is 1, and 4294967296 is one more than 32
  // bits can hold.
  const Case states[] = {
      {R"({"v":1)" + state_tail + " \n", ""},
      {R"({"v":1)" + state_tail + " x", "trailing characters"},
      {R"({"v":1.0)" + state_tail, "invalid type: floating point `1.0`, expected u32"},
      {R"({"v":-1)" + state_tail, "invalid value: integer `-1`, expected u32"},
      {R"({"v":1,"deviceId":"d","serverSeq":0,"gcFloor":0,"clock":{"last_ms":0,"counter":4294967296},"rows":[],"pending":[]})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"v":1,"deviceId":"d","serverSeq":0,"gcFloor":0,"clock":{"last_ms":0,"counter":0},"rows":[{"kind":"k","id":"i","op":"move"}],"pending":[{"batch":"b","ops":[{"kind":"k","id":"i","op":"move","hlc":"h"}]}]})",
       "unknown variant `move`, expected one of `upsert`, `update`, `delete`"},
  };
  for (const auto& c : states) {
    auto r = json::read_text<PersistedState>(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_TRUE(r.error().message.starts_with(c.error)) << r.error().message;
    }
  }
  // In a delta every key is required.
  auto delta = json::read_text<PersistedDelta>(
      R"({"v":1,"serverSeq":0,"gcFloor":0,"clock":{"last_ms":0,"counter":0},"localWrites":false,"rows":[],"pending":[]})");
  // The snapshot in DefaultsOfOlderSnapshots loads without this key, but a delta lacking it is
  // refused and not filled in with a default.
  ASSERT_FALSE(delta);
  EXPECT_EQ(delta.error().message, "missing field `resyncEpoch`");
}

// ---------------------------------------------------------------------------
// Session payloads
// ---------------------------------------------------------------------------

TEST(SessionPayload, Table) {
  // The defaults describe a payload without times: updated_at falls back to the epoch, while an
  // empty started_at stands for no start time at all.
  struct Case {
    std::string_view extra;  // members added to {"chatId":"c","deviceId":"d","status":"idle"}
    bool reads;
    std::string_view updated_at = "1970-01-01T00:00:00Z";
    std::string_view started_at = "";
  };
  // Null is accepted for startedAt, which may be absent, but not for updatedAt or backgroundTasks,
  // although both keys can be left out. Times before the epoch work: -1 is one millisecond
  // earlier, 23:59:59.999 on the last day of 1969. The subagent count ends at 4294967295.
  const Case cases[] = {
      {"", true},
      {R"(,"updatedAt":null)", false},
      {R"(,"startedAt":null)", true},
      {R"(,"startedAt":999)", true, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00.999Z"},
      {R"(,"startedAt":-1)", true, "1970-01-01T00:00:00Z", "1969-12-31T23:59:59.999Z"},
      {R"(,"unknownKey":[1,{"x":2}])", true},
      {R"(,"runningSubagents":-1)", false},
      {R"(,"runningSubagents":4294967296)", false},
      {R"(,"runningSubagents":4294967295)", true},
      {R"(,"backgroundTasks":null)", false},
  };
  for (const auto& c : cases) {
    std::string text = std::string(R"({"chatId":"c","deviceId":"d","status":"idle")") + std::string(c.extra) + "}";
    auto raw = json::read_value<RawSession>(J(text).root());
    ASSERT_EQ(raw.has_value(), c.reads) << text;
    // For the refused cases the check above is the whole test, as there is no value to convert.
    if (!raw) continue;
    proto::Session s = to_session(std::move(*raw));
    EXPECT_EQ(base::format_rfc3339(s.updated_at), c.updated_at) << text;
    EXPECT_EQ(s.started_at ? base::format_rfc3339(*s.started_at) : "", c.started_at) << text;
  }
  EXPECT_FALSE(json::read_value<RawSession>(J(R"({"chatId":"c","deviceId":"d","status":"busy"})").root()));
  // The device id is what is missing: a chat row with just an id and a deviceId does read, as the
  // row cache tests show.
  EXPECT_FALSE(json::read_value<RawChat>(J(R"({"id":"c"})").root()));
  EXPECT_FALSE(json::read_value<RawSpace>(J(R"({"id":"s","deviceId":"d"})").root()));
  EXPECT_FALSE(json::read_value<RawDevice>(J(R"({"id":"d","name":"n"})").root()));
  // Valid JSON that is not an object is refused too, null included, and does not read as a session
  // full of defaults.
  for (std::string_view v : {R"("x")", "1", "true", "null"})
    EXPECT_FALSE(json::read_value<RawSession>(J(v).root())) << v;
}

}  // namespace
}  // namespace tavik::doc
