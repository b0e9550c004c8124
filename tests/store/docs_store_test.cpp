/*
 * Runs the document store against real SQLite files in temporary directories and checks both what
 * it returns and what it leaves on disk. Tests write through the store, then open a second raw
 * connection to the same file to read sequence numbers or to set up states that the store's own
 * calls would not leave. An append needs the generation that a save or an adopted load handed out,
 * so the document tests follow the order save, append, reopen, load, adopt. The test codec writes
 * deltas as short text such as "U1@2=x", which makes merged results and byte counts predictable.
 */
#include "store/docs_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "store/log_capture.hpp"
#include "store/sqlite.hpp"
#include "store/test_codec.hpp"
#include "support/temp_dir.hpp"

namespace tavik::store {
namespace {

namespace fs = std::filesystem;
using sqlite::Connection;
using testing::LogCapture;
using testing::snapshot_of;
using testing::TestCodec;
using testing::update_of;

// A failed open is recorded as a test failure and comes back as null, so a caller needs its own
// ASSERT_TRUE to stop there.
std::shared_ptr<DocsStore> open_store(const fs::path& dir) {
  auto store = DocsStore::open(dir, std::make_shared<TestCodec>());
  EXPECT_TRUE(store.has_value()) << (store ? "" : store.error().display());
  return store ? *store : nullptr;
}

// A second connection to the store's file, independent of the store's own handle. It waits up to
// 5000 ms for a lock, so a write going on in the store does not make a test's statement fail at
// once.
Connection raw(const fs::path& dir) {
  auto c = Connection::open(dir / kDocsStoreFile);
  EXPECT_TRUE(c.has_value());
  (void)c->busy_timeout(5000);
  return std::move(*c);
}

// A step that fails ends the loop just as the last row does, so a query that breaks midway shows
// up as a short or empty vector and not as an error.
std::vector<std::int64_t> int_column(Connection& c, const std::string& sql) {
  std::vector<std::int64_t> out;
  auto stmt = c.prepare(sql);
  EXPECT_TRUE(stmt.has_value()) << sql;
  while (stmt && stmt->step().value_or(false)) out.push_back(stmt->column_int64(0));
  return out;
}

// Every table's columns as "name type notnull default pk", for comparing
// schemas reached by different roads.
std::vector<std::string> schema_of(Connection& c) {
  std::vector<std::string> out;
  std::vector<std::string> tables;
  // Sorting by name keeps the order in which migrations created things out of the comparison. The
  // columns inside a table keep their own order, so a column added at another place does count as
  // a difference.
  auto list = c.prepare("SELECT name FROM sqlite_master WHERE type IN ('table','index') ORDER BY name");
  while (list->step().value_or(false)) tables.push_back(list->column_text(0));
  for (const auto& t : tables) {
    out.push_back("table " + t);
    auto info = c.prepare("PRAGMA table_info(" + sqlite::quote_identifier(t) + ")");
    while (info && info->step().value_or(false)) {
      // A column without a default is written with "-". For example, applied_at in
      // schema_migrations becomes "applied_at INTEGER 1 - 0": not null, no default, not in the
      // primary key.
      out.push_back(
          info->column_text(1) + " " + info->column_text(2) + " " + std::to_string(info->column_int64(3)) +
          " " + info->column_optional_text(4).value_or("-") + " " + std::to_string(info->column_int64(5)));
    }
  }
  return out;
}

std::vector<std::int64_t> versions(Connection& c) {
  return int_column(c, "SELECT version FROM schema_migrations ORDER BY version");
}

// Both ends are included, so range(1, 14) has 14 entries; it is empty when `from` is greater than
// `to`.
std::vector<std::int64_t> range(std::int64_t from, std::int64_t to) {
  std::vector<std::int64_t> v;
  for (auto i = from; i <= to; ++i) v.push_back(i);
  return v;
}

// Builds a store file at schema version `version` the way an older engine
// left it.
void build_old_store(const fs::path& dir, int version) {
  auto c = raw(dir);
  ASSERT_TRUE(c.exec("PRAGMA journal_mode=WAL"));
  ASSERT_TRUE(c.exec(
      "CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY, applied_at INTEGER NOT NULL) STRICT"));
  // Version n lies at index n - 1 of the migrations. With version 0 the loop does not run and the
  // file holds just an empty schema_migrations table.
  for (int n = 1; n <= version; ++n) {
    for (const auto& step : migrations()[n - 1]) ASSERT_TRUE(c.exec(migration::sql_of(step))) << n;
    ASSERT_TRUE(c.exec("INSERT INTO schema_migrations VALUES (" + std::to_string(n) + ", 1)"));
  }
  // At version 0 there is no snapshots table to insert into. The row names only columns that exist
  // from version 1 on, so the same insert works at each later version, and its saved_at of 7 can
  // be looked for after migrating.
  if (version >= 1) {
    ASSERT_TRUE(c.exec("INSERT INTO snapshots (doc_id, bytes, saved_at) VALUES ('old', x'00', 7)"));
  }
}

TEST(DocsStoreOpen, CreatesTheSchemaWithEveryMigrationRecorded) {
  tavik::testing::TempDir tmp;
  // Neither "profiles" nor "local" exists yet, so opening has to create the whole path.
  auto dir = tmp / "profiles" / "local";
  auto store = open_store(dir);
  ASSERT_TRUE(store);
  EXPECT_EQ(store->path(), dir / "docs.sqlite3");
  EXPECT_FALSE(store->rebuilt());

  auto c = raw(dir);
  EXPECT_EQ(versions(c), range(1, 14));
  EXPECT_EQ(int_column(c, "SELECT count(*) FROM schema_migrations WHERE applied_at > 0"),
            std::vector<std::int64_t>{14});
  // Packs two columns into one number: id 1 with value 0 gives 1 * 10 + 0 = 10. A second row would
  // make the vector longer and fail too.
  EXPECT_EQ(int_column(c, "SELECT id * 10 + value FROM sync_job_clock"), std::vector<std::int64_t>{10});
  EXPECT_EQ(int_column(c, "SELECT count(*) FROM pragma_table_info('snapshot_deltas')"),
            std::vector<std::int64_t>{6});
  EXPECT_EQ(int_column(c, "SELECT count(*) FROM pragma_table_info('snapshots')"),
            std::vector<std::int64_t>{6});

  struct stat st {};
  ASSERT_EQ(::stat((dir / "docs.sqlite3").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // SQLite removes these two files when the last connection closes; `store` and `c` are both still
  // open here. The log holds document pages as well, so it needs the same owner-only mode as the
  // main file.
  for (const char* companion : {"docs.sqlite3-wal", "docs.sqlite3-shm"}) {
    ASSERT_EQ(::stat((dir / companion).c_str(), &st), 0) << companion;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << companion;
  }
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(DocsStoreOpen, MigratesFromEveryOlderVersion) {
  // The schema of a store created from nothing is the measure that each migrated file has to
  // match.
  std::vector<std::string> want;
  {
    tavik::testing::TempDir fresh;
    ASSERT_TRUE(open_store(fresh.path()));
    auto c = raw(fresh.path());
    want = schema_of(c);
  }
  // Version 13 is the last one with a migration still to run. Starting from each version in turn
  // checks every step on a file that stopped just before it.
  for (int version = 0; version <= 13; ++version) {
    tavik::testing::TempDir tmp;
    build_old_store(tmp.path(), version);
    ASSERT_TRUE(open_store(tmp.path())) << version;
    auto c = raw(tmp.path());
    EXPECT_EQ(versions(c), range(1, 14)) << "from version " << version;
    EXPECT_EQ(schema_of(c), want) << "from version " << version;
    if (version >= 1) {
      EXPECT_EQ(int_column(c, "SELECT saved_at FROM snapshots WHERE doc_id = 'old'"),
                std::vector<std::int64_t>{7})
          << "from version " << version;
    }
  }
}

TEST(DocsStoreOpen, ColumnStepsSkipColumnsThatExist) {
  tavik::testing::TempDir tmp;
  build_old_store(tmp.path(), 9);
  {
    auto c = raw(tmp.path());
    // SQLite refuses to add a column whose name is taken, so without a check for existing columns
    // the later migration that adds base_saved_at would fail on this file and the open with it.
    ASSERT_TRUE(c.exec("ALTER TABLE snapshot_deltas ADD COLUMN base_saved_at INTEGER NOT NULL DEFAULT 0"));
  }
  ASSERT_TRUE(open_store(tmp.path()));
  auto c = raw(tmp.path());
  EXPECT_EQ(versions(c), range(1, 14));
  EXPECT_EQ(int_column(c, "SELECT count(*) FROM pragma_table_info('snapshot_deltas') WHERE name = 'seq'"),
            std::vector<std::int64_t>{1});
}

TEST(DocsStoreOpen, TheDeltaTableRebuildKeepsEveryRowAndItsOrder) {
  tavik::testing::TempDir tmp;
  build_old_store(tmp.path(), 12);
  // Every column of every delta, in the order the table gives them.
  auto rows = [&] {
    // Each call opens its own connection, so the lambda can be used before the store opens and
    // while it is open without holding a lock in between.
    auto c = raw(tmp.path());
    std::vector<std::string> out;
    auto s = c.prepare(
        "SELECT ordinal || ' ' || doc_id || ' ' || hex(bytes) || ' ' || cursor || ' ' || base_saved_at || ' ' || "
        "seq FROM snapshot_deltas ORDER BY ordinal");
    while (s && s->step().value_or(false)) out.push_back(s->column_text(0));
    return out;
  };
  {
    auto c = raw(tmp.path());
    // On the empty table the rows take ordinals 1 to 4. Deleting 'gone' leaves 3 as the highest
    // ordinal in use although 4 was given out, and the rows of 'old' lie on both sides of one of
    // 'other', so a rebuild that renumbered or regrouped them would show.
    ASSERT_TRUE(
        c.exec("INSERT INTO snapshot_deltas (doc_id, bytes, cursor, base_saved_at, seq) VALUES "
               "('old', x'01', 3, 7, 1), ('other', x'02', 4, 9, 1), ('old', x'03', 5, 7, 2), ('gone', x'04', 6, 1, 1);"
               "DELETE FROM snapshot_deltas WHERE doc_id = 'gone'"));
  }
  const std::vector<std::string> before = {"1 old 01 3 7 1", "2 other 02 4 9 1", "3 old 03 5 7 2"};
  ASSERT_EQ(rows(), before);

  auto store = open_store(tmp.path());
  ASSERT_TRUE(store);
  EXPECT_EQ(rows(), before);
  {
    // No counter left to write beside each append.
    auto c = raw(tmp.path());
    // SQLite keeps its AUTOINCREMENT counters in sqlite_sequence. Without one, a new row normally
    // gets the highest ordinal still in the table plus one, which is enough to keep appends in
    // order.
    EXPECT_EQ(int_column(c, "SELECT count(*) FROM sqlite_sequence WHERE name = 'snapshot_deltas'"),
              std::vector<std::int64_t>{0});
  }
  // Appends after it still go after every delta there is.
  auto g = store->save_base_snapshot("other", snapshot_of({}), 0, 0);
  ASSERT_TRUE(g);
  EXPECT_EQ(store->append_snapshot_delta("other", *g, update_of(1, 1, {"a"}), 8), true);
  EXPECT_EQ(store->append_snapshot_delta("other", *g, update_of(1, 2, {"b"}), 9), true);
  auto after = rows();
  // Saving a new base for 'other' removed its old delta, ordinal 2. What remains is ordinals 1 and
  // 3 of 'old', followed by the two new appends.
  ASSERT_EQ(after.size(), 4u);
  EXPECT_EQ(after[0], before[0]);
  EXPECT_EQ(after[1], before[2]);
  auto ordinal = [](const std::string& row) { return std::stoll(row.substr(0, row.find(' '))); };
  EXPECT_GT(ordinal(after[2]), ordinal(before[2]));
  EXPECT_TRUE(after[2].find(" other ") != std::string::npos && after[3].find(" other ") != std::string::npos);
  auto c = raw(tmp.path());
  // The migrated delta of 'other' had seq 1 under its former base; under the new base counting
  // starts at 1 again.
  EXPECT_EQ(int_column(c, "SELECT seq FROM snapshot_deltas WHERE doc_id = 'other' ORDER BY ordinal"),
            (std::vector<std::int64_t>{1, 2}));
}

TEST(DocsStoreOpen, NewerVersionsAndReopeningChangeNothing) {
  tavik::testing::TempDir tmp;
  ASSERT_TRUE(open_store(tmp.path()));
  std::vector<std::string> before;
  std::vector<std::int64_t> times;
  {
    auto c = raw(tmp.path());
    before = schema_of(c);
    times = int_column(c, "SELECT applied_at FROM schema_migrations ORDER BY version");
  }
  ASSERT_TRUE(open_store(tmp.path()));
  {
    auto c = raw(tmp.path());
    EXPECT_EQ(schema_of(c), before);
    // Equal times show that no migration was run and recorded a second time.
    EXPECT_EQ(int_column(c, "SELECT applied_at FROM schema_migrations ORDER BY version"), times);
    // Stands for a file that a newer engine has used. The open must accept version 15 and leave
    // its record in place.
    ASSERT_TRUE(c.exec("INSERT INTO schema_migrations VALUES (15, 1)"));
  }
  ASSERT_TRUE(open_store(tmp.path()));
  auto c = raw(tmp.path());
  EXPECT_EQ(versions(c), range(1, 15));
}

TEST(DocsStoreOpen, FailuresAreValuesWithTheirPrefix) {
  tavik::testing::TempDir tmp;
  {
    // The data directory's place is taken by a file.
    std::FILE* f = std::fopen((tmp / "blocked").c_str(), "w");
    std::fclose(f);
  }
  // The path runs through a regular file, so creating the directory fails with the system's own
  // error text. The store hands that back as an Io error value and does not throw.
  auto blocked = DocsStore::open(tmp / "blocked" / "inner", std::make_shared<TestCodec>());
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind(), StoreError::Kind::Io);
  EXPECT_EQ(blocked.error().display(), "io: Not a directory");

  StoreError busy(sqlite::SqliteError{5, 5, "database is locked"});
  // display() gives the prefix and the message alone; both numeric codes appear in debug().
  EXPECT_EQ(busy.display(), "sqlite: database is locked");
  EXPECT_EQ(busy.debug(),
            "Sqlite(SqliteError { code: 5, extended_code: 5, message: \"database is locked\" })");
}

// ---- Chat documents ----------------------------------------------------------

class DocsStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { store = open_store(tmp.path()); }
  void reopen() {
    // The old store is released before the new one opens, so the two never overlap and the new one
    // knows only what is in the file. Generations and recorded loads lived in the old object and
    // are gone.
    store.reset();
    store = open_store(tmp.path());
  }
  // Lists the deltas of a document for all its bases, in the order they were inserted and not
  // sorted by seq, so a result such as {7, 1} is possible.
  std::vector<std::int64_t> seqs(const std::string& doc, const char* table = "snapshot_deltas") {
    auto c = raw(tmp.path());
    return int_column(
        c, std::string("SELECT seq FROM ") + table + " WHERE doc_id = '" + doc + "' ORDER BY ordinal");
  }
  // Writes a delta past the store, with a base and seq of the test's choosing. This is how gaps
  // and leftovers of other bases come about, since the store numbers its own appends without
  // holes.
  void insert_delta(const std::string& doc, const std::string& bytes, std::int64_t cursor, std::int64_t base,
                    std::int64_t seq) {
    auto c = raw(tmp.path());
    auto s = c.prepare(
        "INSERT INTO snapshot_deltas (doc_id, bytes, cursor, base_saved_at, seq) VALUES (?1, ?2, ?3, ?4, "
        "?5)");
    ASSERT_TRUE(s);
    (void)s->bind_text(1, doc);
    (void)s->bind_blob(2, std::string_view(bytes));
    (void)s->bind(3, cursor);
    (void)s->bind(4, base);
    (void)s->bind(5, seq);
    ASSERT_TRUE(s->execute());
  }
  // Deltas point to their base through this value in base_saved_at. A document without a snapshot
  // gives -1.
  std::int64_t saved_at(const std::string& doc) {
    auto c = raw(tmp.path());
    auto v = int_column(c, "SELECT saved_at FROM snapshots WHERE doc_id = '" + doc + "'");
    return v.empty() ? -1 : v[0];
  }

  // Members are destroyed in reverse order, so `store` closes its file before `tmp` goes. Keep
  // `tmp` declared first.
  tavik::testing::TempDir tmp;
  std::shared_ptr<DocsStore> store;
};

TEST_F(DocsStoreTest, AppendsCountPerDocumentAndBaseAndStaleGenerationsAreRefused) {
  auto g1 = store->save_base_snapshot("chat", snapshot_of({{1, {"a"}}}), 10, 1);
  ASSERT_TRUE(g1);
  auto other = store->save_base_snapshot("other", snapshot_of({}), 0, 0);
  ASSERT_TRUE(other);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(store->append_snapshot_delta("chat", *g1, update_of(1, 2 + i, {"x"}), 11 + i), true);
  EXPECT_EQ(store->append_snapshot_delta("other", *other, update_of(2, 1, {"y"}), 1), true);
  EXPECT_EQ(seqs("chat"), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(seqs("other"), (std::vector<std::int64_t>{1}));
  // The three deltas are "U1@2=x", "U1@3=x" and "U1@4=x", six bytes each, so 18 bytes in all.
  EXPECT_EQ(store->snapshot_delta_stats("chat").value(), (DeltaStats{3, 3 * 6}));  // each "U1@n=x"

  // The new snapshot already contains the three appended values. Saving it removes the deltas of
  // "chat" and makes *g1 stale, while "other" keeps its own delta.
  auto g2 = store->save_base_snapshot("chat", snapshot_of({{1, {"a", "x", "x", "x"}}}), 14, 1);
  ASSERT_TRUE(g2);
  EXPECT_NE(*g1, *g2);
  // A stale generation is an ordinary answer of false, not an error, and writes no row. Accepting
  // it would attach a delta meant for the old base to the new one.
  EXPECT_EQ(store->append_snapshot_delta("chat", *g1, update_of(1, 5, {"z"}), 15), false);
  EXPECT_EQ(seqs("chat"), std::vector<std::int64_t>{});

  // Deltas left by another base do not push the new base's sequence on.
  insert_delta("chat", update_of(1, 9, {"q"}), 1, saved_at("chat") - 1, 7);
  EXPECT_EQ(store->append_snapshot_delta("chat", *g2, update_of(1, 5, {"z"}), 15), true);
  // The leftover row has seq 7 but belongs to an older base, so the append gets 1 and not 8.
  EXPECT_EQ(seqs("chat"), (std::vector<std::int64_t>{7, 1}));
  EXPECT_EQ(seqs("other"), (std::vector<std::int64_t>{1}));
}

TEST_F(DocsStoreTest, AppendsNeedAKnownBaseAndOpenDeltas) {
  // No base was ever saved for this document, so a made-up generation has nothing to match.
  EXPECT_EQ(store->append_snapshot_delta("never", 1, "U1@1=a", 1), false);
  auto g = store->save_base_snapshot("chat", snapshot_of({}), 0, 0);
  ASSERT_TRUE(g);
  reopen();  // a new process knows no base
  EXPECT_EQ(store->append_snapshot_delta("chat", *g, "U1@1=a", 1), false);
  EXPECT_EQ(store->append_row_delta("chat", *g, "{}"), false);

  // A new save gives a current generation, so the refusals below can come only from
  // close_deltas().
  g = store->save_base_snapshot("chat", snapshot_of({}), 0, 0);
  store->close_deltas();
  EXPECT_EQ(store->append_snapshot_delta("chat", *g, "U1@1=a", 1), false);
  EXPECT_EQ(store->append_row_delta("chat", *g, "{}"), false);
  EXPECT_EQ(seqs("chat"), std::vector<std::int64_t>{});
}

// Snapshot bytes come back as saved, whatever their length: inside one
// page, across the edge of the first overflow page, over many. Bytes of
// every value (zeros included), read both from the log and after a reopen.
TEST_F(DocsStoreTest, SnapshotBytesReadBackExactlyAtEveryLength) {
  auto c = raw(tmp.path());
  // The page size is read from the file itself, so the lengths below stay on the page edges
  // whatever size the store uses.
  const std::int64_t page = int_column(c, "PRAGMA page_size").at(0);
  const auto n = [](std::int64_t v) { return static_cast<std::size_t>(v); };
  // SQLite keeps a table row inside its leaf page up to the page size less 35 bytes and moves the
  // rest to overflow pages. With 4096-byte pages that edge is 4061, so the list has 4061 and 4062,
  // lengths around one and two pages, and then about 1 MiB and 5 MiB.
  const std::vector<std::size_t> lengths = {
      0, 1, 2, 16, 17, 31, n(page / 4), n(page - 64), n(page - 35), n(page - 34), n(page - 1), n(page), n(page + 1),
      n(2 * page - 1), n(2 * page), n(2 * page + 7), n(7 * page + 3), (1u << 20) + 5, (5u << 20) + 4093};
  std::uint32_t seed = 12345;
  const auto bytes_of = [&](std::size_t length) {
    std::string out(length, '\0');
    for (char& ch : out) {
      // A fixed seed gives the same bytes on each run, and the unsigned product wraps by
      // definition. The top byte is used because the low bits of such a generator repeat after a
      // short cycle: the lowest byte after 256 steps.
      seed = seed * 1664525u + 1013904223u;
      ch = static_cast<char>(seed >> 24);
    }
    return out;
  };
  std::vector<std::string> saved;
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    saved.push_back(bytes_of(lengths[i]));
    ASSERT_TRUE(store->save_snapshot("doc" + std::to_string(i), saved.back()));
  }
  for (bool reopened : {false, true}) {
    if (reopened) reopen();
    for (std::size_t i = 0; i < lengths.size(); ++i) {
      auto loaded = store->load_snapshot_with_cursor("doc" + std::to_string(i));
      ASSERT_TRUE(loaded) << loaded.error().display();
      // A snapshot of length 0 is still a snapshot. doc0 must give a value that holds no bytes,
      // unlike the unknown id at the end, which gives no value.
      ASSERT_TRUE(*loaded) << lengths[i];
      EXPECT_EQ((*loaded)->bytes.size(), lengths[i]) << (reopened ? "reopened" : "fresh");
      // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings on a mismatch, up
      // to 5 MiB each.
      EXPECT_TRUE((*loaded)->bytes == saved[i]) << lengths[i] << (reopened ? " reopened" : " fresh");
    }
  }
  EXPECT_EQ(*store->load_snapshot_with_cursor("none"), std::nullopt);
}

TEST_F(DocsStoreTest, LoadMergesDeltasAndRecordsTheLoadedBase) {
  std::string base = snapshot_of({{1, {"a", "b"}}});
  auto g = store->save_base_snapshot("chat", base, 100, 4);
  ASSERT_TRUE(g);
  std::vector<std::string> deltas = {update_of(1, 3, {"c"}), update_of(2, 1, {"p", "q"}),
                                     update_of(1, 4, {"d"})};
  for (std::size_t i = 0; i < deltas.size(); ++i)
    ASSERT_EQ(store->append_snapshot_delta("chat", *g, deltas[i], 101 + i), true);
  reopen();

  auto loaded = store->load_snapshot_with_cursor("chat");
  ASSERT_TRUE(loaded);
  ASSERT_TRUE(*loaded);
  // The base ends at the second value of peer 1. The deltas add c as its third and d as its
  // fourth, with p and q of peer 2 in between.
  EXPECT_EQ((*loaded)->bytes, snapshot_of({{1, {"a", "b", "c", "d"}}, {2, {"p", "q"}}}));
  // The cursor is that of the last merged delta: the base was saved at 100 and the deltas at 101,
  // 102 and 103. Deltas carry no epoch, so that comes from the base.
  EXPECT_EQ((*loaded)->cursor, 103);
  EXPECT_EQ((*loaded)->epoch, 4u);

  auto adopted = store->adopt_loaded_base("chat");
  ASSERT_TRUE(adopted);
  // Counts the values per peer after the merge: four for peer 1, two for peer 2. delta_bytes and
  // base_len below describe what is stored, so base_len is the length of the base alone and not of
  // the merged bytes.
  EXPECT_EQ(adopted->version, (VersionVector{{1, 4}, {2, 2}}));
  EXPECT_EQ(adopted->delta_count, 3u);
  std::uint64_t total = 0;
  for (auto& d : deltas) total += d.size();
  EXPECT_EQ(adopted->delta_bytes, total);
  EXPECT_EQ(adopted->base_len, base.size());
  EXPECT_EQ(adopted->epoch, 4u);
  // Adopting takes the record that the load left, so a second call finds none.
  EXPECT_FALSE(store->adopt_loaded_base("chat"));

  // The adopted generation continues the chain.
  EXPECT_EQ(store->append_snapshot_delta("chat", adopted->generation, update_of(1, 5, {"e"}), 104), true);
  // No new base was saved after the reopen. The append joins the three deltas already on disk and
  // gets seq 4.
  EXPECT_EQ(seqs("chat"), (std::vector<std::int64_t>{1, 2, 3, 4}));
}

// The seq of a base found on disk is read from its deltas once, then
// counted on; a base whose snapshot was deleted takes no delta.
TEST_F(DocsStoreTest, AppendsToABaseFoundOnDiskCountOnFromItsDeltas) {
  auto g = store->save_base_snapshot("chat", snapshot_of({{1, {"a"}}}), 1, 0);
  ASSERT_TRUE(g);
  for (int i = 0; i < 2; ++i) ASSERT_EQ(store->append_snapshot_delta("chat", *g, update_of(1, 2 + i, {"b"}), 2 + i), true);
  reopen();
  // The load has to come first: adopt_loaded_base() hands out what the load recorded and is empty
  // without it.
  ASSERT_TRUE(store->load_snapshot_with_cursor("chat"));
  auto adopted = store->adopt_loaded_base("chat");
  ASSERT_TRUE(adopted);
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(store->append_snapshot_delta("chat", adopted->generation, update_of(1, 4 + i, {"c"}), 4 + i), true);
  // Two deltas were on disk, so the three appends after adopting get 3, 4 and 5.
  EXPECT_EQ(seqs("chat"), (std::vector<std::int64_t>{1, 2, 3, 4, 5}));

  auto g2 = store->save_base_snapshot("other", snapshot_of({}), 0, 0);
  ASSERT_TRUE(g2);
  ASSERT_EQ(store->append_snapshot_delta("other", *g2, update_of(2, 1, {"x"}), 1), true);
  // Deleted behind the store's back: the document has no snapshot to add to.
  {
    auto c = raw(tmp.path());
    ASSERT_TRUE(c.exec("DELETE FROM snapshots WHERE doc_id = 'other'"));
  }
  // *g2 is still the generation the store handed out last, so the refusal must come from the
  // snapshot row missing in the file. The earlier delta stays, as the raw statement touched only
  // the snapshots table.
  EXPECT_EQ(store->append_snapshot_delta("other", *g2, update_of(2, 2, {"y"}), 2), false);
  EXPECT_EQ(seqs("other"), (std::vector<std::int64_t>{1}));
}

TEST_F(DocsStoreTest, LoadStopsAtAGapAndRecordsNothing) {
  auto g = store->save_base_snapshot("chat", snapshot_of({{1, {"a"}}}), 1, 0);
  ASSERT_EQ(store->append_snapshot_delta("chat", *g, update_of(1, 2, {"b"}), 2), true);
  ASSERT_EQ(store->append_snapshot_delta("chat", *g, update_of(1, 3, {"c"}), 3), true);
  // The chain on disk is now 1, 2, 4. The value d would follow c without a hole for the codec, so
  // it is the missing seq 3 alone that ends the load.
  insert_delta("chat", update_of(1, 4, {"d"}), 4, saved_at("chat"), 4);
  reopen();
  auto loaded = store->load_snapshot_with_cursor("chat").value();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->bytes, snapshot_of({{1, {"a", "b", "c"}}}));
  EXPECT_EQ(loaded->cursor, 3);
  // A load that left deltas out records no base, so no later append can continue a chain with a
  // hole in it.
  EXPECT_FALSE(store->adopt_loaded_base("chat"));
}

TEST_F(DocsStoreTest, LoadFallsBackToThePrefixThatMergesCleanly) {
  LogCapture logs;
  auto g = store->save_base_snapshot("first", snapshot_of({{1, {"a"}}}), 5, 0);
  // The append does not decode its bytes, so garbage is stored and comes to light at the next
  // load.
  ASSERT_EQ(store->append_snapshot_delta("first", *g, "garbage", 6), true);
  auto g2 = store->save_base_snapshot("pending", snapshot_of({{1, {"a"}}}), 5, 0);
  ASSERT_EQ(store->append_snapshot_delta("pending", *g2, update_of(1, 2, {"b"}), 6), true);
  // This delta decodes, but it starts at the ninth value of peer 1 when just two exist. Values 3
  // to 8 are missing, so the load has to go back to the state after the delta before it, with
  // cursor 6.
  ASSERT_EQ(store->append_snapshot_delta("pending", *g2, update_of(1, 9, {"z"}), 7), true);
  ASSERT_TRUE(store->save_snapshot("broken", "not a snapshot"));
  // save_snapshot() is used without a generation to append with, so the delta is inserted
  // directly. It is there to make the load decode the base.
  insert_delta("broken", update_of(1, 1, {"a"}), 3, saved_at("broken"), 1);
  reopen();

  auto first = store->load_snapshot_with_cursor("first").value();
  EXPECT_EQ(first->bytes, snapshot_of({{1, {"a"}}}));
  EXPECT_EQ(first->cursor, 5);
  EXPECT_EQ(logs.with_message("a snapshot delta did not decode").size(), 1u);

  auto pending = store->load_snapshot_with_cursor("pending").value();
  EXPECT_EQ(pending->bytes, snapshot_of({{1, {"a", "b"}}}));
  EXPECT_EQ(pending->cursor, 6);
  EXPECT_FALSE(store->adopt_loaded_base("pending"));

  auto broken = store->load_snapshot_with_cursor("broken").value();
  // A base that cannot be decoded comes back byte for byte, so the caller still gets what was
  // saved.
  EXPECT_EQ(broken->bytes, "not a snapshot");
  auto warned = logs.with_message("snapshot base did not decode for its deltas; loading it alone");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("doc"), "broken");
}

TEST_F(DocsStoreTest, LoadedBasesAreRecordedOnceAndDroppedBySaves) {
  ASSERT_TRUE(store->save_base_snapshot("chat", snapshot_of({{1, {"a"}}}), 0, 0));
  ASSERT_TRUE(store->save_base_snapshot("other", snapshot_of({{1, {"a"}}}), 0, 0));
  reopen();
  ASSERT_TRUE(store->load_snapshot_with_cursor("chat").value());
  auto adopted = store->adopt_loaded_base("chat");
  ASSERT_TRUE(adopted);
  // A base without deltas can be adopted too; the count is just 0.
  EXPECT_EQ(adopted->delta_count, 0u);
  EXPECT_FALSE(store->adopt_loaded_base("chat"));
  ASSERT_TRUE(store->load_snapshot_with_cursor("chat").value());
  EXPECT_FALSE(store->adopt_loaded_base("chat")) << "a known base records nothing";

  ASSERT_TRUE(store->load_snapshot_with_cursor("other").value());
  // The save comes between load and adopt. A record kept past it would describe bytes that have
  // been replaced, so the save must drop it.
  ASSERT_TRUE(store->save_snapshot("other", snapshot_of({{1, {"a", "b"}}})));
  EXPECT_FALSE(store->adopt_loaded_base("other"));

  EXPECT_FALSE(store->load_snapshot_with_cursor("missing").value());
}

TEST_F(DocsStoreTest, SaveSnapshotKeepsTheCursorOfABase) {
  // Asking about a document that does not exist is no failure: it is unverified and has zero
  // deltas and bytes.
  EXPECT_EQ(store->snapshot_cursor_verified("chat").value(), false);
  EXPECT_EQ(store->snapshot_delta_stats("chat").value(), (DeltaStats{0, 0}));
  ASSERT_TRUE(store->save_base_snapshot("chat", snapshot_of({}), 42, 3));
  // This call is given bytes and nothing else. Cursor 42, epoch 3 and the verified mark have to
  // survive from the base, or the next load would start from cursor 0.
  ASSERT_TRUE(store->save_snapshot("chat", snapshot_of({{1, {"a"}}})));
  EXPECT_EQ(store->snapshot_cursor_verified("chat").value(), true);
  auto loaded = store->load_snapshot_with_cursor("chat").value();
  EXPECT_EQ(loaded->bytes, snapshot_of({{1, {"a"}}}));
  EXPECT_EQ(loaded->cursor, 42);
  EXPECT_EQ(loaded->epoch, 3u);
  EXPECT_TRUE(loaded->cursor_verified);

  // No base was ever saved here, so the cursor of 0 is a default and must not count as verified.
  ASSERT_TRUE(store->save_snapshot("plain", "bytes"));
  EXPECT_EQ(store->snapshot_cursor_verified("plain").value(), false);
  auto plain = store->load_snapshot_with_cursor("plain").value();
  EXPECT_EQ(plain->cursor, 0);
  EXPECT_EQ(plain->epoch, 0u);
  EXPECT_FALSE(plain->cursor_verified);
}

// The columns after a long snapshot's bytes, which lie past their chain of
// overflow pages, come back from one load as they were saved, whether the
// cursor is verified among them: for a base, a base saved over and a plain
// snapshot, each as written and after a reopen.
TEST_F(DocsStoreTest, ALongSnapshotsRowComesBackWholeFromOneLoad) {
  std::string bytes((3u << 20) + 11, '\0');
  // 4096 * 7 is a multiple of 256, so i * 7 alone would give the same bytes in each block of 4096.
  // Adding i / 4096 shifts each block by one, so two neighbouring blocks read in the wrong order
  // would not compare equal.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 4096);
  struct Case {
    const char* doc;
    std::int64_t cursor;
    std::uint32_t epoch;
    bool verified;
  };
  const Case cases[] = {{"base", 42, 3, true}, {"saved over", 42, 3, true}, {"plain", 0, 0, false}};
  ASSERT_TRUE(store->save_base_snapshot("base", bytes, 42, 3));
  ASSERT_TRUE(store->save_base_snapshot("saved over", bytes, 42, 3));
  // Overwrites the base with a plain save, so its expected cursor and epoch are still those of the
  // base.
  ASSERT_TRUE(store->save_snapshot("saved over", bytes));
  ASSERT_TRUE(store->save_snapshot("plain", bytes));
  for (const bool reopened : {false, true}) {
    if (reopened) reopen();
    for (const Case& c : cases) {
      const std::string what = std::string(c.doc) + (reopened ? ", reopened" : "");
      auto loaded = store->load_snapshot_with_cursor(c.doc);
      ASSERT_TRUE(loaded && *loaded) << what;
      EXPECT_TRUE((*loaded)->bytes == bytes) << what;
      EXPECT_EQ((*loaded)->cursor, c.cursor) << what;
      EXPECT_EQ((*loaded)->epoch, c.epoch) << what;
      EXPECT_EQ((*loaded)->cursor_verified, c.verified) << what;
      // The separate query and the full load must agree on the mark.
      EXPECT_EQ(store->snapshot_cursor_verified(c.doc).value(), c.verified) << what;
    }
  }
}

TEST_F(DocsStoreTest, DeleteRemovesRowsDeltasAndTheBase) {
  auto g = store->save_base_snapshot("chat", snapshot_of({}), 0, 0);
  ASSERT_EQ(store->append_snapshot_delta("chat", *g, update_of(1, 1, {"a"}), 1), true);
  ASSERT_TRUE(store->delete_snapshot("chat"));
  EXPECT_FALSE(store->load_snapshot_with_cursor("chat").value());
  EXPECT_EQ(store->snapshot_delta_stats("chat").value(), (DeltaStats{0, 0}));
  // The delete also made the store forget the base. If *g still worked, a delta would be left for
  // a document with no snapshot.
  EXPECT_EQ(store->append_snapshot_delta("chat", *g, update_of(1, 2, {"b"}), 2), false);
}

TEST_F(DocsStoreTest, ThreadsShareOneStore) {
  constexpr int kThreads = 4;
  constexpr int kAppends = 50;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread has a document of its own, so no save makes another thread's generation stale.
      // What they share is the store object and its file.
      const std::string doc = "chat-" + std::to_string(t);
      auto g = store->save_base_snapshot(doc, snapshot_of({}), 0, 0);
      if (!g) ++failures;
      // Without a generation there is nothing to append with, so a failed save counts once and
      // skips the loop.
      for (int i = 0; g && i < kAppends; ++i) {
        // An error and a refused append both become false here and count as a failure.
        if (!store->append_snapshot_delta(doc, *g, update_of(t + 1, i + 1, {"x"}), i).value_or(false))
          ++failures;
        if (!store->mark_processed(doc + "-" + std::to_string(i))) ++failures;
        // Loads run at i = 0, 10, 20, 30 and 40, so reads fall between the writes of the other
        // threads.
        if (i % 10 == 0 && !store->load_snapshot_with_cursor(doc)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  for (int t = 0; t < kThreads; ++t) {
    // Fifty rows numbered 1 to 50 in insertion order: none lost, doubled or swapped.
    EXPECT_EQ(seqs("chat-" + std::to_string(t)), range(1, kAppends));
    EXPECT_TRUE(store->is_processed("chat-" + std::to_string(t) + "-49").value());
  }
}

// ---- Registry and processed commands -----------------------------------------

TEST_F(DocsStoreTest, RowDeltasLoadSplitBySequence) {
  struct Case {
    std::vector<std::int64_t> seqs;
    std::vector<std::string> in_sequence;
    std::vector<std::string> set_aside;
  };
  // in_sequence ends at the first gap and everything after it is set aside. With 1, 3, 4 just d1
  // is in sequence; d4 follows d3 but is set aside with it. With 2, 3 the first number is already
  // missing, so nothing is in sequence.
  const Case cases[] = {
      {{1, 2, 3}, {"d1", "d2", "d3"}, {}},
      {{1, 3, 4}, {"d1"}, {"d3", "d4"}},
      {{2, 3}, {}, {"d2", "d3"}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(store->save_snapshot_base("registry1", R"({"v":1})"));
    // Read again after each save, since rows are matched to the snapshot by this value. The row
    // inserted further down for `at` - 1 has seq 1, so in the third case it would close the gap if
    // its base were not compared.
    const auto at = saved_at("registry1");
    auto conn = raw(tmp.path());
    for (auto seq : c.seqs) {
      ASSERT_TRUE(conn.exec(
          "INSERT INTO row_deltas (doc_id, bytes, base_saved_at, seq) VALUES ('registry1', CAST('d" +
          std::to_string(seq) + "' AS BLOB), " + std::to_string(at) + ", " + std::to_string(seq) + ")"));
    }
    // Deltas of an older base are not part of this snapshot.
    ASSERT_TRUE(
        conn.exec("INSERT INTO row_deltas (doc_id, bytes, base_saved_at, seq) VALUES ('registry1', x'00', " +
                  std::to_string(at - 1) + ", 1)"));
    auto loaded = store->load_row_deltas("registry1").value();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->snapshot, R"({"v":1})");
    EXPECT_EQ(loaded->in_sequence, c.in_sequence);
    EXPECT_EQ(loaded->set_aside, c.set_aside);
  }
  EXPECT_FALSE(store->load_row_deltas("missing").value());
}

TEST_F(DocsStoreTest, RegistryRoundTripThroughRowDeltas) {
  auto g = store->save_snapshot_base("registry1", R"({"v":1,"rows":[]})");
  ASSERT_TRUE(g);
  EXPECT_EQ(store->append_row_delta("registry1", *g, R"({"v":1,"n":1})"), true);
  EXPECT_EQ(store->append_row_delta("registry1", *g, R"({"v":1,"n":2})"), true);
  EXPECT_EQ(seqs("registry1", "row_deltas"), (std::vector<std::int64_t>{1, 2}));
  auto loaded = store->load_row_deltas("registry1").value();
  EXPECT_EQ(loaded->in_sequence, (std::vector<std::string>{R"({"v":1,"n":1})", R"({"v":1,"n":2})"}));

  reopen();
  // A JSON snapshot is no CRDT snapshot: its load records no base, so row
  // deltas wait for the next save.
  EXPECT_EQ(store->load_snapshot("registry1").value(), std::optional<std::string>(R"({"v":1,"rows":[]})"));
  EXPECT_FALSE(store->adopt_loaded_base("registry1"));
  // *g was handed out before the reopen, and no base is known since.
  EXPECT_EQ(store->append_row_delta("registry1", *g, R"({"v":1,"n":3})"), false);
  auto g2 = store->save_snapshot_base("registry1", R"({"v":1,"rows":[1]})");
  EXPECT_EQ(store->append_row_delta("registry1", *g2, R"({"v":1,"n":3})"), true);
  // The new base removed the two earlier rows, and its first delta is number 1 again.
  EXPECT_EQ(seqs("registry1", "row_deltas"), (std::vector<std::int64_t>{1}));
  EXPECT_FALSE(store->load_snapshot("missing").value());
}

TEST_F(DocsStoreTest, RowDeltaAppendChecksTheStoredBase) {
  auto g = store->save_snapshot_base("registry1", "{}");
  ASSERT_TRUE(g);
  {
    auto c = raw(tmp.path());
    // Moves the stored base on without the store's knowledge. The generation in memory still looks
    // current, so the append must compare with the file to refuse.
    ASSERT_TRUE(c.exec("UPDATE snapshots SET saved_at = saved_at + 1 WHERE doc_id = 'registry1'"));
  }
  EXPECT_EQ(store->append_row_delta("registry1", *g, "{}"), false);
  EXPECT_EQ(seqs("registry1", "row_deltas"), std::vector<std::int64_t>{});
}

TEST_F(DocsStoreTest, ProcessedCommandsKeepTheirFirstTime) {
  EXPECT_EQ(store->is_processed("cmd-1").value(), false);
  ASSERT_TRUE(store->mark_processed("cmd-1"));
  auto c = raw(tmp.path());
  // Puts in a time the clock would not give, so an overwrite by the second mark would be visible.
  // That mark must succeed and still leave 5 in place.
  ASSERT_TRUE(c.exec("UPDATE processed_commands SET processed_at = 5"));
  ASSERT_TRUE(store->mark_processed("cmd-1"));
  EXPECT_EQ(store->is_processed("cmd-1").value(), true);
  EXPECT_EQ(store->is_processed("CMD-1").value(), false);
  EXPECT_EQ(int_column(c, "SELECT processed_at FROM processed_commands"), std::vector<std::int64_t>{5});
}

// ---- Maintenance --------------------------------------------------------------

TEST(DocsStoreMaintenance, VacuumDecision) {
  struct Case {
    std::int64_t page_size, page_count, free;
    bool want;
  };
  // Both limits must be met, and both include their edge. 8192 free pages of 4096 bytes are
  // 33,554,432 bytes, exactly 32 MiB, and 8192 * 4 = 32768, so one more page in the file drops the
  // share below a quarter. In the last case 8191 pages are 33,550,336 bytes, one page short.
  const Case cases[] = {
      {4096, 1000, 300, false},    // a third free, but under 32 MiB
      {4096, 40000, 10000, true},  // a quarter and 40,960,000 bytes
      {4096, 32768, 8192, true},   // exactly a quarter and exactly 32 MiB
      {4096, 32769, 8192, false},  // just under a quarter
      {4096, 100000, 8191, false},
  };
  for (auto c : cases) EXPECT_EQ(should_vacuum(c.page_size, c.page_count, c.free), c.want) << c.page_count;
}

TEST(DocsStoreMaintenance, CheckpointLogsOnlyWhatHappened) {
  tavik::testing::TempDir tmp;
  auto store = open_store(tmp.path());
  // Capturing starts after the open, so whatever the open logs does not count here.
  LogCapture logs;
  {
    auto c = raw(tmp.path());
    checkpoint_truncate(c, store->path(), "open");  // empty log
  }
  EXPECT_TRUE(logs.events().empty());

  ASSERT_TRUE(store->save_snapshot("chat", std::string(10000, 'x')));
  {
    auto c = raw(tmp.path());
    checkpoint_truncate(c, store->path(), "open");
  }
  auto done = logs.with_message("docs store: WAL checkpointed and truncated");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].field("reason"), "open");
  EXPECT_NE(done[0].field("wal_bytes_before"), "0");
  // The log file is cut to zero length, not just marked for reuse, so the size afterwards is
  // exactly 0.
  EXPECT_EQ(done[0].field("wal_bytes_after"), "0");
  // By now the log is empty, and having nothing to move still counts as success.
  EXPECT_TRUE(store->checkpoint_truncate());
}

TEST(DocsStoreMaintenance, CheckpointBlockedByAReaderIsLeftForLater) {
  tavik::testing::TempDir tmp;
  auto store = open_store(tmp.path());
  ASSERT_TRUE(store->save_snapshot("chat", std::string(10000, 'x')));
  auto reader = raw(tmp.path());
  ASSERT_TRUE(reader.exec("BEGIN"));
  auto read = reader.prepare("SELECT count(*) FROM snapshots");
  // BEGIN alone takes no read lock in SQLite; the first step does. From here the reader holds its
  // view of the file, and the save after it adds frames the reader must not see, so the log cannot
  // be fully checkpointed and truncated.
  ASSERT_TRUE(read->step());
  ASSERT_TRUE(store->save_snapshot("chat", std::string(10000, 'y')));

  LogCapture logs;
  {
    auto c = raw(tmp.path());
    (void)c.busy_timeout(0);
    // `c` was set not to wait just above. With the 5000 ms from raw() the checkpoint would wait
    // for a reader that does not leave.
    checkpoint_truncate(c, store->path(), "open");
  }
  auto busy =
      logs.with_message("docs store: WAL checkpoint busy (another connection is active); left for later");
  ASSERT_EQ(busy.size(), 1u);
  EXPECT_NE(busy[0].field("frames"), "0");
  EXPECT_NE(busy[0].field("wal_bytes"), "0");
  // Replacing the statement finishes it before the COMMIT. SQLite keeps the read transaction open
  // as long as a read statement is unfinished.
  read = sqlite::SqliteResult<sqlite::Statement>(sqlite::Statement());
  (void)reader.exec("COMMIT");
}

TEST(DocsStoreMaintenance, ReclaimVacuumsOnlyAMostlyFreeFile) {
  tavik::testing::TempDir tmp;
  auto store = open_store(tmp.path());
  LogCapture logs;
  store->reclaim_free_space();
  // A new store is far below 32 MiB, so the call must leave it alone.
  EXPECT_TRUE(logs.with_message("docs store: reclaimed free pages with VACUUM").empty());

  const std::string blob(1 << 20, 'z');
  // Forty snapshots of 1 MiB are 41,943,040 bytes. Deleting them leaves that space in the file as
  // free pages, above the limit of 33,554,432 bytes and well over a quarter of the file.
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(store->save_snapshot("doc" + std::to_string(i), blob));
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(store->delete_snapshot("doc" + std::to_string(i)));
  store->reclaim_free_space();
  auto vacuumed = logs.with_message("docs store: reclaimed free pages with VACUUM");
  ASSERT_EQ(vacuumed.size(), 1u);
  EXPECT_GT(std::stoll(vacuumed[0].field("bytes_before")), std::stoll(vacuumed[0].field("bytes_after")));
  EXPECT_GE(std::stoll(vacuumed[0].field("free_bytes")), 33554432);
  auto checkpoints = logs.with_message("docs store: WAL checkpointed and truncated");
  ASSERT_FALSE(checkpoints.empty());
  // In WAL mode VACUUM writes the smaller database to the log first, and the main file shrinks
  // when that log is checkpointed. The size check below depends on this last step.
  EXPECT_EQ(checkpoints.back().field("reason"), "vacuum");
  EXPECT_LT(fs::file_size(store->path()), 4u << 20);
  // The store still works with its normal timeout.
  EXPECT_TRUE(store->mark_processed("after"));
}

}  // namespace
}  // namespace tavik::store
