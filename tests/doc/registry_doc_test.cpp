/*
 * Tests a replicated registry in which each field of a row carries the stamp of its last write,
 * and operations merge by comparing stamps. The pure pieces come first: stamp order, apply_op and
 * coalesce_ops. RegistryDoc then ties them together: a local write takes a fresh stamp, waits in a
 * queue of batches and is replayed over the stored rows when a live row is read. Local-only mode
 * writes to the stored rows at once, and several tests turn it on to inspect them. Deleted rows
 * remain as tombstones whose own stamp decides which later writes may revive them.
 */
#include "doc/registry_doc.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "registry_test_support.hpp"

namespace tavik::doc {
namespace {

using namespace registry_testing;

// With the stored clock ahead of the wall clock, next_stamp has to build on the stored one, so
// tests can name the exact stamps they expect. The value has 13 digits, the full width of a
// stamp's time.
constexpr std::int64_t kFuture = 9'000'000'000'000;  // far past any wall clock of a test run

// ---------------------------------------------------------------------------
// Stamps and the clock
// ---------------------------------------------------------------------------

TEST(RegistryStamps, OrderByTimeThenCounterThenOrigin) {
  // Stamps are compared as plain text. Padding the time to 13 digits and the counter to 6 is what
  // makes text order agree with numeric order.
  EXPECT_LT(S(5, 0, "z"), S(6, 0, "a"));
  EXPECT_LT(S(5, 1, "a"), S(5, 2, "a"));
  EXPECT_LT(S(5, 1, "a"), S(5, 1, "b"));
  EXPECT_EQ(S(1, 0, "migration"), "0000000000001-000000-migration");
  EXPECT_TRUE(is_valid_stamp(std::string(kSeedStamp)));
  EXPECT_FALSE(is_valid_stamp("99999999999999-000000-x"));  // 14 digits
  EXPECT_FALSE(is_valid_stamp("5"));
  // The counter has five digits instead of six; its width matters for the order just as that of
  // the time does.
  EXPECT_FALSE(is_valid_stamp("0000000000001-00000-x"));
}

TEST(RegistryStamps, ClockNeverRepeatsWhenTheWallClockIsBehind) {
  // The last argument is the counter already used: 5 leads to 6 and then 7, while the time stays
  // at kFuture.
  RegistryDoc reg = registry_at("dev", kFuture, 5);
  EXPECT_EQ(reg.next_stamp(), S(kFuture, 6, "dev"));
  EXPECT_EQ(reg.next_stamp(), S(kFuture, 7, "dev"));
}

TEST(RegistryStamps, CounterOverflowMovesToTheNextMillisecond) {
  // 999999 is the last counter that fits six digits. A seventh digit would break text order, so
  // the time moves on by one and the counter restarts at 0.
  RegistryDoc reg = registry_at("dev", kFuture, 999'999);
  EXPECT_EQ(reg.next_stamp(), S(kFuture + 1, 0, "dev"));
}

TEST(RegistryStamps, FreshRegistryStampsTheWallClock) {
  RegistryDoc reg = RegistryDoc::create("dev");
  const std::int64_t before = base::now_ms();
  std::string a = reg.next_stamp(), b = reg.next_stamp();
  // Both stamps may fall in the same millisecond; the counter still keeps them strictly apart.
  EXPECT_LT(a, b);
  EXPECT_GE(reg.clock().last_ms, before);
  EXPECT_TRUE(a.ends_with("-dev"));
}

TEST(RegistryStamps, GarbageClockIsHeldToThirteenDigits) {
  // A clock loaded beyond what a stamp can carry must not produce stamps
  // that sort before real ones (or after every one).
  RegistryDoc reg = registry_at("dev", 99'999'999'999'999, 0);
  std::string s = reg.next_stamp();
  EXPECT_TRUE(is_valid_stamp(s)) << s;
  EXPECT_TRUE(s.starts_with("9999999999999-")) << s;
}

// ---------------------------------------------------------------------------
// apply_op
// ---------------------------------------------------------------------------

RegistryRow row_of(std::string_view fields_json, std::string_view clocks_json) {
  // The sequence number 7 is there to be recognised: tests check that it survives a deletion and a
  // revival.
  RegistryRow r{"chats", "c1", 7, false, std::nullopt, F(fields_json), {}};
  json::Value c = J(clocks_json);
  // The clocks arrive as a JSON object from field name to stamp. Both are copied into owned
  // strings, because the parsed value is gone once the function returns.
  for (const json::Member& m : c->members()) r.clocks.emplace(std::string(m.name()), std::string(m.value.as_string()));
  return r;
}

TEST(RegistryApplyOp, Rules) {
  const std::string t1 = S(100, 0, "a"), t2 = S(200, 0, "a"), t3 = S(300, 0, "a");
  // title was written at t2 and cwd at t1, so an operation stamped between the two wins one field
  // and loses the other.
  RegistryRow base = row_of(R"({"title":"x","cwd":"/a"})", R"({"title":")" + t2 + R"(","cwd":")" + t1 + R"("})");

  // Per field: older than the field's clock is ignored, newer applied (a
  // stamp that extends another is the greater).
  auto r = apply_op(base, op("chats", "c1", OpKind::Update, R"({"title":"old","cwd":"/b"})", t1 + "0"));
  ASSERT_TRUE(r);
  // One accepted field is enough to report a change, even though title was refused.
  EXPECT_TRUE(r->changed);
  EXPECT_EQ(fields_text(r->row), R"({"cwd":"/b","title":"x"})");
  r = apply_op(base, op("chats", "c1", OpKind::Update, R"({"title":"new"})", t3));
  EXPECT_TRUE(r->changed);
  EXPECT_EQ(fields_text(r->row), R"({"cwd":"/a","title":"new"})");

  // A null removes the field and keeps its stamp: an older write cannot bring it back.
  r = apply_op(base, op("chats", "c1", OpKind::Upsert, R"({"title":null})", t3));
  EXPECT_EQ(fields_text(r->row), R"({"cwd":"/a"})");
  EXPECT_EQ(r->row.clocks.at("title"), t3);
  // This starts from the row with the field removed. The stamp lies above the title's first clock,
  // t2, but below the removal at t3, so without the kept clock the write would bring the field
  // back.
  r = apply_op(r->row, op("chats", "c1", OpKind::Update, R"({"title":"back"})", t2 + "z"));
  EXPECT_FALSE(r->changed);

  // Equal stamps never replace.
  r = apply_op(base, op("chats", "c1", OpKind::Update, R"({"title":"same"})", t2));
  EXPECT_FALSE(r->changed);
  // An operation that loses still returns the row as it was; the missing row below gives no result
  // at all.
  EXPECT_EQ(fields_text(r->row), R"({"cwd":"/a","title":"x"})");

  // An update never creates a row.
  EXPECT_FALSE(apply_op(std::nullopt, op("chats", "c9", OpKind::Update, R"({"a":1})", t1)));
}

TEST(RegistryApplyOp, DeletionAndRevival) {
  const std::string t1 = S(100, 0, "a"), t2 = S(200, 0, "a"), t3 = S(300, 0, "a");
  RegistryRow base = row_of(R"({"title":"x"})", R"({"title":")" + t2 + R"("})");

  // A delete as old as the newest field clock changes nothing.
  auto r = apply_op(base, op("chats", "c1", OpKind::Delete, std::nullopt, t2));
  EXPECT_FALSE(r->changed);
  EXPECT_FALSE(r->row.deleted);

  r = apply_op(base, op("chats", "c1", OpKind::Delete, std::nullopt, t3));
  ASSERT_TRUE(r->changed);
  EXPECT_TRUE(r->row.deleted);
  EXPECT_EQ(r->row.del_hlc, t3);
  // The tombstone gives up its fields and their clocks, so from here on del_hlc alone is what
  // later writes are measured against.
  EXPECT_TRUE(r->row.fields.empty());
  EXPECT_TRUE(r->row.clocks.empty());
  EXPECT_EQ(r->row.seq, 7u);
  RegistryRow tomb = r->row;

  // An update of a tombstone changes nothing; an older upsert neither.
  EXPECT_FALSE(apply_op(tomb, op("chats", "c1", OpKind::Update, R"({"a":1})", S(400, 0, "a")))->changed);
  // The stamp equals that of the deletion, and a tie leaves the row deleted. The update above
  // loses despite its newer time of 400, because reviving takes an upsert.
  EXPECT_FALSE(apply_op(tomb, op("chats", "c1", OpKind::Upsert, R"({"a":1})", t3))->changed);

  // A newer upsert revives with exactly its own fields, the deletion stamp kept.
  r = apply_op(tomb, op("chats", "c1", OpKind::Upsert, R"({"a":1})", S(400, 0, "a")));
  ASSERT_TRUE(r->changed);
  EXPECT_FALSE(r->row.deleted);
  EXPECT_EQ(r->row.del_hlc, t3);
  EXPECT_EQ(fields_text(r->row), R"({"a":1})");
  EXPECT_EQ(r->row.seq, 7u);

  // A delete of a missing row leaves a tombstone.
  r = apply_op(std::nullopt, op("chats", "c2", OpKind::Delete, std::nullopt, t1));
  // An update of a missing row gives nothing, but a deletion has to be remembered: otherwise an
  // older upsert that arrives later would create the row.
  EXPECT_TRUE(r->changed);
  EXPECT_TRUE(r->row.deleted);
}

TEST(RegistryApplyOp, MalformedStampsDecideNothing) {
  const std::string good = S(100, 0, "a");
  RegistryRow base = row_of(R"({"title":"x"})", R"({"title":")" + good + R"("})");
  // A time beyond 13 digits would sort after every real stamp and freeze the field.
  auto r = apply_op(base, op("chats", "c1", OpKind::Update, R"({"title":"frozen"})", "99999999999999-000000-a"));
  EXPECT_FALSE(r->changed);
  EXPECT_EQ(fields_text(r->row), R"({"title":"x"})");
  // Letters sort after digits, so a plain text comparison would rank this above every real stamp
  // and let the delete win.
  EXPECT_FALSE(apply_op(base, op("chats", "c1", OpKind::Delete, std::nullopt, "zzz"))->changed);

  // A field clock of such a stamp inside an operation is skipped alone.
  RowOp mixed = op("chats", "c1", OpKind::Update, R"({"title":"t","cwd":"/c"})", S(200, 0, "a"));
  // An entry in clocks takes the place of hlc for its field. title therefore carries the malformed
  // stamp, while cwd falls back to the one at 200.
  mixed.clocks = ClockMap{{"title", "99999999999999-000000-a"}};
  r = apply_op(base, mixed);
  EXPECT_EQ(fields_text(r->row), R"({"cwd":"/c","title":"x"})");

  // A stored garbage clock does not freeze the field it guards.
  RegistryRow damaged = row_of(R"({"title":"x"})", R"({"title":"99999999999999-000000-a"})");
  // As text the stored 14-digit clock is greater than this stamp, so the write gets through only
  // because a malformed clock does not count.
  r = apply_op(damaged, op("chats", "c1", OpKind::Update, R"({"title":"y"})", S(200, 0, "a")));
  EXPECT_EQ(fields_text(r->row), R"({"title":"y"})");
}

// ---------------------------------------------------------------------------
// coalesce_ops, row_to_seed_op, same_value
// ---------------------------------------------------------------------------

TEST(RegistryCoalesce, UpdatesMergeWithFieldClocks) {
  const std::string t1 = S(100, 0, "a"), t2 = S(200, 0, "a");
  auto m = coalesce_ops(op("chats", "c", OpKind::Update, R"({"cwd":"/a"})", t1),
                        op("chats", "c", OpKind::Update, R"({"branch":"b"})", t2));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->op, OpKind::Update);
  // The merged operation keeps the earlier stamp, which is right for cwd, and gives branch its own
  // entry with t2. Without that entry branch would look older than it is and could lose to a write
  // made between the two.
  EXPECT_EQ(m->hlc, t1);
  EXPECT_EQ(json::to_text(*m), R"({"kind":"chats","id":"c","op":"update","set":{"branch":"b","cwd":"/a"},"hlc":")" +
                                   t1 + R"(","clocks":{"branch":")" + t2 + R"("}})");
}

TEST(RegistryCoalesce, Refusals) {
  // A merge must end like applying both in turn. On a tombstone the update does nothing and the
  // upsert revives the row with its own fields, so a merged upsert that also held cwd would add a
  // field that should not be there.
  const std::string t1 = S(100, 0, "a"), t2 = S(200, 0, "a");
  // An upsert after an update of a field it does not write.
  EXPECT_FALSE(coalesce_ops(op("chats", "c", OpKind::Update, R"({"cwd":"/a"})", t1),
                            op("chats", "c", OpKind::Upsert, R"({"title":"x"})", t2)));
  // Covering: the upsert writes every field of the update, newer.
  auto m = coalesce_ops(op("chats", "c", OpKind::Update, R"({"cwd":"/a"})", t1),
                        op("chats", "c", OpKind::Upsert, R"({"cwd":"/b","title":"x"})", t2));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->op, OpKind::Upsert);
  // The upsert overwrites all that the update wrote, so nothing dated t1 is left and no separate
  // field clocks are needed.
  EXPECT_EQ(m->hlc, t2);
  EXPECT_FALSE(m->clocks);
  // Deletes, other rows.
  EXPECT_FALSE(coalesce_ops(op("chats", "c", OpKind::Delete, std::nullopt, t1),
                            op("chats", "c", OpKind::Update, R"({"a":1})", t2)));
  EXPECT_FALSE(coalesce_ops(op("chats", "c", OpKind::Update, R"({"a":1})", t1),
                            op("chats", "d", OpKind::Update, R"({"a":1})", t2)));
}

TEST(RegistryCoalesce, SizeLimitIs16384Bytes) {
  const std::string t1 = S(100, 0, "a"), t2 = S(200, 0, "a");
  // Merges two updates where the second holds one string of n letters. Each letter takes one byte
  // of JSON, so the merged text grows by exactly one byte per letter.
  auto merged_len = [&](std::size_t n) {
    RowOp a = op("chats", "c", OpKind::Update, R"({"a":1})", t1);
    RowOp b = op("chats", "c", OpKind::Update, std::nullopt, t2);
    b.set = FieldMap{{"b", json_string(std::string(n, 'x'))}};
    return std::pair{coalesce_ops(a, b), a};
  };
  // Find the payload that makes exactly 16384 bytes.
  auto [probe, a] = merged_len(100);
  ASSERT_TRUE(probe);
  // The length of everything but the payload. Subtracting it from 16384 gives the payload that
  // lands exactly on the limit; one letter more must be refused.
  const std::size_t base_len = json::to_text(*probe).size() - 100;
  auto at_limit = merged_len(16384 - base_len).first;
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(json::to_text(*at_limit).size(), 16384u);
  EXPECT_FALSE(merged_len(16385 - base_len).first);
}

TEST(RegistrySeedOp, CarriesStamps) {
  RegistryRow none{"chats", "c", 0, false, std::nullopt, F(R"({"a":1})"), {}};
  RowOp s = row_to_seed_op(none);
  // A row without clocks has no time of its own, so the operation falls back to the seed stamp,
  // with a clocks map that is present but empty.
  EXPECT_EQ(s.hlc, kSeedStamp);
  EXPECT_TRUE(s.clocks && s.clocks->empty());
  RegistryRow tomb{"chats", "c", 0, true, std::nullopt, {}, {}};
  EXPECT_EQ(row_to_seed_op(tomb).op, OpKind::Delete);
  EXPECT_EQ(row_to_seed_op(tomb).hlc, kSeedStamp);
  RegistryRow stamped = row_of(R"({"a":1,"b":2})", R"({"a":")" + S(1, 0, "x") + R"(","b":")" + S(2, 0, "x") + R"("})");
  // The newest field clock becomes the operation's stamp. The older clock of a has to travel too,
  // or the round trip below would date both fields at 2.
  EXPECT_EQ(row_to_seed_op(stamped).hlc, S(2, 0, "x"));
  // Applying the seed op elsewhere recreates the row.
  auto again = apply_op(std::nullopt, row_to_seed_op(stamped));
  EXPECT_EQ(again->row.fields, stamped.fields);
  EXPECT_EQ(again->row.clocks, stamped.clocks);
}

TEST(RegistrySameValue, Table) {
  struct Case {
    std::string_view a, b;
    bool same;
  };
  // Numbers differ when they are written differently, even at equal value, as with 1 and 1.0.
  // Object members may come in any order; array elements may not.
  const Case cases[] = {
      {"1", "1.0", false},          {"1", "1", true},
      {"-1", "-1", true},           {R"({"a":1,"b":2})", R"({"b":2,"a":1})", true},
      {"[1,2]", "[2,1]", false},    {"null", "false", false},
      {R"({"a":1})", R"({"a":1,"b":2})", false}, {R"("x")", R"("x")", true},
  };
  for (const auto& c : cases) EXPECT_EQ(same_value(*J(c.a), *J(c.b)), c.same) << c.a << " vs " << c.b;
}

// ---------------------------------------------------------------------------
// Merging replicas
// ---------------------------------------------------------------------------

// Two devices write the same chat at once; applying each other's writes in
// any order leaves both with the same row: per field, the greater stamp.
TEST(RegistryMerge, ConcurrentFieldWritesConverge) {
  // Equal times and counters on both sides make the two devices issue stamps that differ only in
  // their origin.
  RegistryDoc a = registry_at("dev-a", kFuture, 0);
  RegistryDoc b = registry_at("dev-b", kFuture, 0);
  // Local-only writes go straight to the stored rows, so no queued operation is replayed over the
  // merged result.
  a.set_local_only(true);
  b.set_local_only(true);
  a.set_row_field("chats", "c", OpKind::Upsert, F(R"({"title":"from a","cwd":"/a"})"));  // (kFuture, 1, a)
  b.set_row_field("chats", "c", OpKind::Upsert, F(R"({"title":"from b"})"));              // (kFuture, 1, b)
  b.set_row_field("chats", "c", OpKind::Update, F(R"({"branch":"main"})"));              // (kFuture, 2, b)
  a.set_row_field("chats", "c", OpKind::Update, F(R"({"branch":"dev"})"));               // (kFuture, 2, a)

  // Both operations are taken before either is applied; otherwise b would receive a row that
  // already contains its own writes.
  RowOp from_a = row_to_seed_op(*a.cached_row("chats", "c"));
  RowOp from_b = row_to_seed_op(*b.cached_row("chats", "c"));
  a.apply_to_rows(from_b);
  b.apply_to_rows(from_a);
  RegistryRow ra = *a.cached_row("chats", "c"), rb = *b.cached_row("chats", "c");
  EXPECT_EQ(ra.fields, rb.fields);
  EXPECT_EQ(ra.clocks, rb.clocks);
  // Equal times and counters: the origin text breaks the tie ("dev-b" > "dev-a").
  EXPECT_EQ(text_of(ra.fields.at("title")), R"("from b")");
  EXPECT_EQ(text_of(ra.fields.at("branch")), R"("main")");
  EXPECT_EQ(text_of(ra.fields.at("cwd")), R"("/a")");
}

// Field writes commute: each field ends with the value of its greatest stamp,
// whatever order the operations arrive in, and a deletion newer than every
// write of its row leaves the same tombstone. (A revival is not order-free:
// an upsert newer than a deletion keeps only its own fields, which is what
// the apply rule asks for; with one device writing in stamp order it does
// not arise.)
TEST(RegistryMerge, SameOperationsInAnyOrderEndEqual) {
  // The fixed seed lets a failing order be repeated with the same build.
  std::mt19937 rng(7);
  const char* kinds[] = {"chats", "sessions"};
  const char* names[] = {"title", "cwd", "status", "x"};
  std::vector<RowOp> ops;
  for (int i = 0; i < 80; ++i) {
    std::string kind = kinds[rng() % 2];
    std::string id = "r" + std::to_string(rng() % 3);
    // Times from 1000 to 1019 spread over six rows make many operations compete for the same
    // fields.
    std::string stamp = S(1000 + rng() % 20, rng() % 3, rng() % 2 ? "a" : "b");
    std::string set = R"({")" + std::string(names[rng() % 4]) + R"(":")" + std::to_string(rng() % 5) + R"(","y":)" +
                      (rng() % 2 ? "null" : "2") + "}";
    RowOp o = op(kind, id, rng() % 2 ? OpKind::Update : OpKind::Upsert, set, stamp);
    // About a third of the operations date y separately, so y can be newer or older than the other
    // field written with it.
    if (rng() % 3 == 0) o.clocks = ClockMap{{"y", S(1000 + rng() % 20, 0, "c")}};
    ops.push_back(std::move(o));
  }
  // The random writes end at time 1019, so these two deletions at 5000 win wherever the shuffle
  // puts them, and no older upsert can revive their rows.
  ops.push_back(op("sessions", "r2", OpKind::Delete, std::nullopt, S(5000, 0, "a")));
  ops.push_back(op("chats", "r1", OpKind::Delete, std::nullopt, S(5000, 0, "b")));

  // All six rows are created first, at time 1. An update never creates a row, so without this an
  // update arriving ahead of the first upsert would be lost and the outcome would depend on the
  // order.
  std::vector<RowOp> seeds;
  for (const char* kind : kinds)
    for (int r = 0; r < 3; ++r)
      seeds.push_back(op(kind, "r" + std::to_string(r), OpKind::Upsert, R"({"seed":true})", S(1, 0, "s")));
  std::string expected;
  for (int round = 0; round < 10; ++round) {
    RegistryDoc reg = RegistryDoc::create("x");
    reg.set_local_only(true);
    for (const RowOp& o : seeds) reg.apply_to_rows(o);
    // The list is shuffled in place, so each round permutes the order of the round before while
    // the operations stay the same.
    std::shuffle(ops.begin(), ops.end(), rng);
    for (const RowOp& o : ops) reg.apply_to_rows(o);
    // Each of the six rows was seeded, and a deletion leaves a tombstone, so stored_row has a row
    // to return for each name.
    std::string snapshot;
    for (const char* kind : kinds)
      for (int r = 0; r < 3; ++r) snapshot += json::to_text(*reg.stored_row(kind, "r" + std::to_string(r))) + "\n";
    if (round == 0)
      expected = snapshot;
    else
      ASSERT_EQ(snapshot, expected) << "round " << round;
  }
  // Ten equal snapshots would also result if deletions did nothing, so the tombstone of sessions
  // r2 is looked for in the text.
  EXPECT_NE(expected.find(R"("deleted":true,"delHlc":")" + S(5000, 0, "a")), std::string::npos);
}

// ---------------------------------------------------------------------------
// Live rows, writes and change counts
// ---------------------------------------------------------------------------

TEST(RegistryRows, LiveRowReplaysTheQueue) {
  RegistryDoc reg = RegistryDoc::create("dev");
  reg.set_row_field("chats", "c", OpKind::Update, F(R"({"a":1})"));
  // The queued update finds no row, neither stored nor made by an earlier queued operation, so
  // there is still nothing to show.
  EXPECT_FALSE(reg.cached_row("chats", "c"));
  reg.set_row_field("chats", "c", OpKind::Upsert, F(R"({"a":1})"));
  reg.set_row_field("chats", "c", OpKind::Update, F(R"({"b":2})"));
  ASSERT_TRUE(reg.cached_row("chats", "c"));
  EXPECT_EQ(fields_text(*reg.cached_row("chats", "c")), R"({"a":1,"b":2})");
  EXPECT_EQ(reg.stored_row("chats", "c"), nullptr);  // still queued
  EXPECT_EQ(reg.table_rows("chats").size(), 1u);
  // The stamp is drawn after both writes, so it is newer than their field clocks, as a delete must
  // be to take effect.
  reg.commit_local_ops({op("chats", "c", OpKind::Delete, std::nullopt, reg.next_stamp())});
  EXPECT_FALSE(reg.cached_row("chats", "c"));
  EXPECT_TRUE(reg.row_with_tombstone("chats", "c")->deleted);
  EXPECT_TRUE(reg.table_rows("chats").empty());
}

TEST(RegistryRows, UpdateChangedWritesOnlyDifferences) {
  RegistryDoc reg = RegistryDoc::create("dev");
  reg.set_local_only(true);
  reg.set_row_field("chats", "c", OpKind::Upsert, F(R"({"cwd":"/a","branch":"b"})"));
  const std::uint64_t v = reg.kind_version("chats");
  // A null for a field the row does not have is no difference, so harness causes no write either.
  reg.update_changed("c", F(R"({"cwd":"/a","branch":"b","harness":null})"));
  EXPECT_EQ(reg.kind_version("chats"), v);  // nothing written
  reg.update_changed("c", F(R"({"cwd":"/b","branch":"b"})"));
  EXPECT_GT(reg.kind_version("chats"), v);
  const RegistryRow* row = reg.stored_row("chats", "c");
  EXPECT_EQ(fields_text(*row), R"({"branch":"b","cwd":"/b"})");
  // Only cwd was stamped again. Had the equal branch been written along with it, it would now
  // carry a newer stamp and could beat a real change made elsewhere in between.
  EXPECT_LT(row->clocks.at("branch"), row->clocks.at("cwd"));
}

TEST(RegistryRows, ClaimChat) {
  RegistryDoc reg = RegistryDoc::create("dev");
  reg.set_local_only(true);
  // 2 seconds and 5,000,000 nanoseconds make 2005 milliseconds. The cwd and space that were not
  // given are left out of the row.
  reg.claim_chat("c", std::nullopt, std::nullopt, base::Timestamp{2, 5'000'000});
  EXPECT_EQ(fields_text(*reg.stored_row("chats", "c")), R"({"createdAt":2005,"deviceId":"dev","id":"c"})");
  reg.set_row_field("chats", "c", OpKind::Update, F(R"({"title":"t","deviceId":"other"})"));
  // Claiming again takes the chat back from the other device and replaces createdAt, while title,
  // which a claim does not write, stays.
  reg.claim_chat("c", "/w", "s1", base::Timestamp{3, 0});
  EXPECT_EQ(fields_text(*reg.stored_row("chats", "c")),
            R"({"createdAt":3000,"cwd":"/w","deviceId":"dev","id":"c","spaceId":"s1","title":"t"})");
}

TEST(RegistryRows, KindVersionCountsChangesPerKind) {
  RegistryDoc reg = RegistryDoc::create("dev");
  EXPECT_EQ(reg.kind_version("chats"), 0u);
  reg.set_row_field("chats", "c", OpKind::Upsert, F(R"({"a":1})"));
  const std::uint64_t chats = reg.kind_version("chats");
  // A write counts as soon as it is queued, before it reaches the stored rows.
  EXPECT_GT(chats, 0u);
  reg.set_row_field("spaces", "s", OpKind::Upsert, F(R"({"a":1})"));
  EXPECT_EQ(reg.kind_version("chats"), chats);
  reg.commit_local_ops({});
  EXPECT_EQ(reg.kind_version("chats"), chats);
}

// ---------------------------------------------------------------------------
// The pending queue
// ---------------------------------------------------------------------------

std::vector<RowOp> many_ops(std::size_t n) {
  // Each operation names a different row, so none can merge with another and the batch sizes
  // depend on the count alone.
  std::vector<RowOp> ops;
  for (std::size_t i = 0; i < n; ++i)
    ops.push_back(op("chats", "c" + std::to_string(i), OpKind::Upsert, R"({"a":1})", S(5, 0, "x")));
  return ops;
}

TEST(RegistryQueue, BatchesHoldAtMost400Operations) {
  struct Case {
    std::size_t ops;
    std::vector<std::size_t> batches;
  };
  // These cover both sides of the limit: 400 still fit in one batch, 401 spill one operation into
  // a second, and 1000 fill two and leave 200.
  const Case cases[] = {{1, {1}}, {400, {400}}, {401, {400, 1}}, {1000, {400, 400, 200}}};
  for (const auto& c : cases) {
    RegistryDoc reg = RegistryDoc::create("dev");
    reg.commit_local_ops(many_ops(c.ops));
    std::vector<std::size_t> sizes;
    for (const auto& b : reg.pending()) sizes.push_back(b.ops.size());
    EXPECT_EQ(sizes, c.batches) << c.ops;
    // Batch ids are compared as text and must rise in queue order.
    for (std::size_t i = 1; i < reg.pending().size(); ++i) EXPECT_LT(reg.pending()[i - 1].batch, reg.pending()[i].batch);
    EXPECT_TRUE(reg.pending().front().batch.starts_with("b-"));
  }
}

TEST(RegistryQueue, SuccessiveWritesOfOneRowCollapse) {
  RegistryDoc reg = RegistryDoc::create("dev");
  reg.set_row_field("chats", "c", OpKind::Update, F(R"({"cwd":"/a"})"));
  // This has to be a copy, because the next write replaces the batch it came from.
  const std::string first = reg.pending().back().batch;
  reg.set_row_field("chats", "c", OpKind::Update, F(R"({"cwd":"/b"})"));
  ASSERT_EQ(reg.pending().size(), 1u);
  EXPECT_GT(reg.pending()[0].batch, first);  // rewritten: a new id
  EXPECT_EQ(text_of(reg.pending()[0].ops[0].set->at("cwd")), R"("/b")");
}

TEST(RegistryQueue, BatchesOfSeveralOperationsStayApart) {
  RegistryDoc reg = RegistryDoc::create("dev");
  reg.delete_chat("c");
  // The deletion has to reach the row before this upsert revives it, so the upsert waits in a
  // batch of its own behind it.
  reg.set_row_field("chats", "c", OpKind::Upsert, F(R"({"a":1})"));
  EXPECT_EQ(reg.pending().size(), 2u);
}

TEST(RegistryQueue, SessionWritesKeepStatusChanges) {
  RegistryDoc reg = RegistryDoc::create("dev");
  reg.set_row_field("sessions", "c", OpKind::Upsert, F(R"({"status":"idle","n":1})"));  // W1: opens the run
  reg.set_row_field("sessions", "c", OpKind::Upsert, F(R"({"status":"idle","n":2})"));  // W2: not into W1
  EXPECT_EQ(reg.pending().size(), 2u);
  reg.set_row_field("sessions", "c", OpKind::Upsert, F(R"({"status":"idle","n":3})"));  // W3: into W2
  ASSERT_EQ(reg.pending().size(), 2u);
  // W3 has the status of W2 and covers its fields, so n goes from 2 to 3 in place and the value 2
  // is never queued separately.
  EXPECT_EQ(text_of(reg.pending()[1].ops[0].set->at("n")), "3");
  reg.set_row_field("sessions", "c", OpKind::Upsert, F(R"({"status":"working","n":4})"));  // changes status
  // Going from idle to working opens a new batch, which keeps the last idle write in the queue.
  EXPECT_EQ(reg.pending().size(), 3u);
}

TEST(RegistryQueue, ChatWritesDoNotMergeAcrossTheirSession) {
  RegistryDoc reg = RegistryDoc::create("dev");
  reg.set_row_field("chats", "c", OpKind::Update, F(R"({"title":"t"})"));
  reg.set_row_field("sessions", "c", OpKind::Upsert, F(R"({"status":"idle"})"));
  reg.set_row_field("chats", "c", OpKind::Update, F(R"({"cwd":"/a"})"));
  // Side by side the two chat updates would merge, as the second registry below shows. The session
  // write with the same id between them prevents that, since merging would move a chat write past
  // it.
  EXPECT_EQ(reg.pending().size(), 3u);

  RegistryDoc plain = RegistryDoc::create("dev");
  plain.set_row_field("chats", "c", OpKind::Update, F(R"({"title":"t"})"));
  plain.set_row_field("chats", "c", OpKind::Update, F(R"({"cwd":"/a"})"));
  EXPECT_EQ(plain.pending().size(), 1u);
}

TEST(RegistryQueue, InFlightBatchesAreNeverRewritten) {
  // Two queued updates of one row, the first marked as in flight. Such a batch has to keep both
  // its id and its content, or one id would stand for two different sets of operations.
  std::string snapshot =
      R"({"v":1,"deviceId":"d","serverSeq":0,"gcFloor":0,"clock":{"last_ms":0,"counter":0},"rows":[],"pending":[)"
      R"({"batch":"b-1","ops":[{"kind":"chats","id":"c","op":"update","set":{"a":1},"hlc":"0000000000001-000000-d"}],"inFlight":true},)"
      R"({"batch":"b-2","ops":[{"kind":"chats","id":"c","op":"update","set":{"b":1},"hlc":"0000000000002-000000-d"}]}]})";
  auto loaded = RegistryDoc::from_saved(snapshot, {}, {}, "d");
  ASSERT_TRUE(loaded);
  // The reference points into loaded, which therefore has to live until the end of the test.
  RegistryDoc& reg = loaded->registry;
  reg.set_row_field("chats", "c", OpKind::Update, F(R"({"c":1})"));
  // The new write joins b-2, which is not in flight, so the count stays at two.
  ASSERT_EQ(reg.pending().size(), 2u);
  EXPECT_EQ(reg.pending()[0].batch, "b-1");
  EXPECT_TRUE(reg.pending()[0].in_flight);
  EXPECT_EQ(reg.pending()[0].ops[0].set->size(), 1u);
  EXPECT_EQ(reg.pending()[1].ops[0].set->size(), 2u);  // b and c merged
}

TEST(RegistryQueue, LocalOnlyFoldsTheQueue) {
  Logs logs;
  RegistryDoc reg = RegistryDoc::create("dev");
  // One batch of two operations and one of a single operation give the 2 and 3 reported in the
  // log. A braced list is evaluated from left to right, so the stamps rise in the order written.
  reg.commit_local_ops({op("chats", "a", OpKind::Upsert, R"({"x":1})", reg.next_stamp()),
                        op("chats", "b", OpKind::Upsert, R"({"x":1})", reg.next_stamp())});
  reg.commit_local_ops({op("spaces", "s", OpKind::Upsert, R"({"x":1})", reg.next_stamp())});
  reg.set_local_only(true);
  EXPECT_TRUE(reg.pending().empty());
  // Folded operations count as local writes, and without such writes leaving the mode queues
  // nothing, as the last test shows.
  EXPECT_TRUE(reg.local_writes());
  EXPECT_EQ(reg.stored_row_count(), 3u);
  auto folded = logs.with_message("registry: folded queued writes into the local-only replica");
  ASSERT_EQ(folded.size(), 1u);
  EXPECT_EQ(folded[0].field("batches"), "2");
  EXPECT_EQ(folded[0].field("ops"), "3");

  // Later writes go straight to the stored rows.
  reg.set_row_field("chats", "a", OpKind::Update, F(R"({"y":2})"));
  EXPECT_TRUE(reg.pending().empty());
  EXPECT_EQ(fields_text(*reg.stored_row("chats", "a")), R"({"x":1,"y":2})");

  // Leaving local-only mode queues the whole local state again.
  reg.set_local_only(false);
  EXPECT_FALSE(reg.local_writes());
  std::size_t queued = 0;
  for (const auto& b : reg.pending()) queued += b.ops.size();
  // There is one operation per stored row: the later update of a is already part of its row and
  // does not add a fourth.
  EXPECT_EQ(queued, 3u);
}

TEST(RegistryQueue, LeavingLocalOnlyWithoutLocalWritesQueuesNothing) {
  RegistryDoc reg = RegistryDoc::create("dev");
  reg.set_local_only(true);
  // Nothing was written while the mode was on, so there is no local state to queue.
  reg.set_local_only(false);
  EXPECT_TRUE(reg.pending().empty());
}

}  // namespace
}  // namespace tavik::doc
