/*
 * Damages SQLite store files on purpose and checks what opening them again saves, reports and
 * leaves on disk. Several tests fill a DocsStore, let it close at the end of a block so the rows
 * reach the main file, overwrite chosen bytes, then open the same directory anew and read
 * rebuilt() for the report. Others call the recovery steps directly: damage and request_check
 * share a marker file beside the database, quarantine moves the files aside, and salvage fills a
 * fresh store from a kept file. Bytes are changed only while no store has that file open.
 */
#include "store/store_recovery.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "base/file.hpp"
#include "base/time.hpp"
#include "store/docs_store.hpp"
#include "store/log_capture.hpp"
#include "store/sqlite.hpp"
#include "store/test_codec.hpp"
#include "support/temp_dir.hpp"

namespace tavik::store {
namespace {

namespace fs = std::filesystem;
using sqlite::Connection;
using testing::LogCapture;
using testing::TestCodec;

// Permission bits alone, the file type masked off. When stat fails the zeroed struct gives 0, so a
// comparison with 0600 fails too instead of reading leftover memory.
unsigned checked_mode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// Replaces the whole content. The stream closes on return, so the bytes have left its buffer
// before the caller opens a store on the path.
void write_file(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Directory order is unspecified, so callers use copies[0] only after asserting that there is
// exactly one. The suffix test leaves out the "-wal" and "-shm" companions, which would otherwise
// count as further copies.
std::vector<fs::path> corrupt_copies(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    auto name = e.path().filename().string();
    if (name.starts_with("docs-corrupt-") && name.ends_with(".sqlite3")) out.push_back(e.path());
  }
  return out;
}

// Reads through a connection of its own, beside a store that may still be open. A table name can't
// be bound as a parameter, hence the concatenation; pass only literal names.
std::int64_t count_rows(const fs::path& db, const std::string& table) {
  auto c = Connection::open(db);
  auto s = c->prepare("SELECT count(*) FROM " + table);
  EXPECT_TRUE(s && s->step().value_or(false));
  return s->column_int64(0);
}

TEST(StoreRecovery, AFileThatIsNoDatabaseIsMovedAsideAndTheStoreStartsEmpty) {
  tavik::testing::TempDir tmp;
  const auto store_path = tmp / "docs.sqlite3";
  std::string garbage;
  for (int i = 0; i < 500; ++i) garbage += "this is not a database file ";
  write_file(store_path, garbage);
  // Leaves the marker in place beforehand, so that its absence after the rebuild, checked below,
  // proves something.
  request_check(store_path);

  LogCapture logs;
  auto store = DocsStore::open(tmp.path(), std::make_shared<TestCodec>());
  ASSERT_TRUE(store) << store.error().display();
  const auto& report = (*store)->rebuilt();
  ASSERT_TRUE(report);
  // With no readable schema there are no table names to report, so a single label in parentheses
  // stands in for them.
  EXPECT_EQ(report->damaged_tables, std::vector<std::string>{"(schema)"});
  EXPECT_EQ(report->salvaged_rows, 0u);
  EXPECT_FALSE(report->reason.empty());

  auto copies = corrupt_copies(tmp.path());
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0], report->kept_at);
  EXPECT_EQ(base::read_file(copies[0]).value(), garbage);
  // write_file created the original with the mode the umask gives, commonly wider than this; the
  // copy has to end up readable by its owner alone.
  EXPECT_EQ(checked_mode(copies[0]), 0600u);
  EXPECT_FALSE(fs::exists(marker_path(store_path)));

  auto damaged = logs.with_message("docs store: damaged; rebuilding it");
  ASSERT_EQ(damaged.size(), 1u);
  EXPECT_EQ(damaged[0].field("path"), store_path.string());
  EXPECT_EQ(logs.with_message("docs store: rebuilt after corruption").size(), 1u);
  // The rebuilt store has to accept writes, not merely open.
  EXPECT_TRUE((*store)->mark_processed("works"));
}

TEST(StoreRecovery, RowsOnBothSidesOfADamagedPageAreSalvaged) {
  tavik::testing::TempDir tmp;
  constexpr int kRows = 300;
  {
    auto store = DocsStore::open(tmp.path(), std::make_shared<TestCodec>()).value();
    for (int i = 0; i < kRows; ++i) {
      char marker[32];
      std::snprintf(marker, sizeof marker, "ROW-%04d-", i);
      // The marker text makes a row findable in the raw file. With it a body is 9 + 1500 = 1509
      // bytes, so at most two whole bodies fit in 4096 bytes and one ruined page costs few rows.
      ASSERT_TRUE(store->save_snapshot("doc-" + std::to_string(i), marker + std::string(1500, 'r')));
    }
    ASSERT_TRUE(store->mark_processed("cmd"));
  }
  const auto store_path = tmp / "docs.sqlite3";
  // SQLite prefers a page in the write-ahead log over the same page in the main file, so a
  // leftover log could hide the damage done below.
  ASSERT_FALSE(fs::exists(tmp / "docs.sqlite3-wal")) << "closing folds the log into the file";

  // Overwrite the page that holds row 150 with garbage.
  std::string file = base::read_file(store_path).value();
  auto at = file.find("ROW-0150-");
  ASSERT_NE(at, std::string::npos);
  // Integer division rounds down to the start of the page: an offset of 10000 gives 10000 / 4096 =
  // 2, so the page starts at 8192.
  const std::size_t page = at / 4096 * 4096;
  for (std::size_t i = page; i < page + 4096; ++i) file[i] = static_cast<char>(0xA5 ^ (i & 0xff));
  write_file(store_path, file);

  auto store = DocsStore::open(tmp.path(), std::make_shared<TestCodec>());
  ASSERT_TRUE(store) << store.error().display();
  const auto& report = (*store)->rebuilt();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->damaged_tables, std::vector<std::string>{"snapshots"});
  // An undamaged store would give 300 snapshots plus one command, 301 rows. Below 301 means that
  // something was lost; above 290 means that at most ten rows were.
  EXPECT_LT(report->salvaged_rows, static_cast<std::uint64_t>(kRows) + 1);
  EXPECT_GT(report->salvaged_rows, static_cast<std::uint64_t>(kRows) - 10);
  // Each copied row is counted once: the processed command plus the
  // snapshots that survived.
  EXPECT_EQ(static_cast<std::uint64_t>(count_rows(store_path, "snapshots") + 1), report->salvaged_rows);
  // The first and last rows lie on opposite sides of the damage, so a read that simply stopped at
  // the bad page would lose one of them.
  EXPECT_TRUE((*store)->load_snapshot("doc-0").value());
  EXPECT_TRUE((*store)->load_snapshot("doc-299").value());
  EXPECT_FALSE((*store)->load_snapshot("doc-150").value());
  EXPECT_TRUE((*store)->is_processed("cmd").value());
}

// Damage near both ends of a table stops a read in either direction early;
// the rows between are still read one by one.
TEST(StoreRecovery, RowsBetweenTwoDamagedPagesAreSalvagedRowByRow) {
  tavik::testing::TempDir tmp;
  constexpr int kRows = 300;
  {
    auto store = DocsStore::open(tmp.path(), std::make_shared<TestCodec>()).value();
    for (int i = 0; i < kRows; ++i) {
      char marker[32];
      std::snprintf(marker, sizeof marker, "ROW-%04d-", i);
      ASSERT_TRUE(store->save_snapshot("doc-" + std::to_string(i), marker + std::string(1500, 'r')));
    }
  }
  const auto store_path = tmp / "docs.sqlite3";
  std::string file = base::read_file(store_path).value();
  // Each marker's page is ruined in the same in-memory copy, which is written back once after the
  // loop.
  for (const char* row : {"ROW-0020-", "ROW-0280-"}) {
    auto at = file.find(row);
    ASSERT_NE(at, std::string::npos);
    const std::size_t page = at / 4096 * 4096;
    for (std::size_t i = page; i < page + 4096; ++i) file[i] = static_cast<char>(0xA5 ^ (i & 0xff));
  }
  write_file(store_path, file);

  auto store = DocsStore::open(tmp.path(), std::make_shared<TestCodec>());
  ASSERT_TRUE(store) << store.error().display();
  const auto& report = (*store)->rebuilt();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->damaged_tables, std::vector<std::string>{"snapshots"});
  EXPECT_GT(report->salvaged_rows, static_cast<std::uint64_t>(kRows) - 10);
  // No command was marked processed in this test, so the snapshots alone make up the count,
  // without the extra one.
  EXPECT_EQ(static_cast<std::uint64_t>(count_rows(store_path, "snapshots")), report->salvaged_rows);
  // Rows 0 and 299 lie outside the two damaged pages; 100, 150 and 200 lie between them and are
  // out of reach for a scan that stops at the first error from either end.
  for (int i : {0, 100, 150, 200, 299}) EXPECT_TRUE((*store)->load_snapshot("doc-" + std::to_string(i)).value()) << i;
  EXPECT_FALSE((*store)->load_snapshot("doc-20").value());
}

// A store left with its write-ahead log (the engine was killed) and a
// damaged page: the copy kept aside is the file and the log exactly as they
// were found, and the rows that only the log held are salvaged too.
TEST(StoreRecovery, TheKeptCopyAndItsLogAreExactlyWhatWasFound) {
  tavik::testing::TempDir tmp;
  const auto live = tmp / "live";
  {
    // This first session closes before the late rows are written, which puts the ROW markers into
    // the main file, where the search further down must find them.
    auto store = DocsStore::open(live, std::make_shared<TestCodec>()).value();
    for (int i = 0; i < 300; ++i) {
      char marker[32];
      std::snprintf(marker, sizeof marker, "ROW-%04d-", i);
      ASSERT_TRUE(store->save_snapshot("doc-" + std::to_string(i), marker + std::string(1500, 'r')));
    }
  }
  const auto found = tmp / "found";
  fs::create_directory(found);
  {
    auto store = DocsStore::open(live, std::make_shared<TestCodec>()).value();
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(store->save_snapshot("late-" + std::to_string(i), std::string(900, 'w')));
    // The files as a kill would leave them, the log still holding the late rows.
    for (const char* name : {"docs.sqlite3", "docs.sqlite3-wal", "docs.sqlite3-shm"})
      if (fs::exists(live / name)) fs::copy_file(live / name, found / name);
  }
  ASSERT_GT(fs::file_size(found / "docs.sqlite3-wal"), 0u);
  std::string file = base::read_file(found / "docs.sqlite3").value();
  auto at = file.find("ROW-0150-");
  ASSERT_NE(at, std::string::npos);
  const std::size_t page = at / 4096 * 4096;
  for (std::size_t i = page; i < page + 4096; ++i) file[i] = static_cast<char>(0xA5 ^ (i & 0xff));
  write_file(found / "docs.sqlite3", file);
  // Taken before the reopening, since opening a database with a log can change or remove that log.
  const std::string wal = base::read_file(found / "docs.sqlite3-wal").value();

  auto store = DocsStore::open(found, std::make_shared<TestCodec>());
  ASSERT_TRUE(store) << store.error().display();
  const auto& report = (*store)->rebuilt();
  ASSERT_TRUE(report);
  // Comparing inside EXPECT_TRUE keeps a failure to one line; EXPECT_EQ would print both files,
  // several hundred kilobytes of binary.
  EXPECT_TRUE(base::read_file(report->kept_at).value() == file) << "the kept copy is not the file as found";
  ASSERT_TRUE(fs::exists(report->kept_at.string() + "-wal"));
  EXPECT_TRUE(base::read_file(report->kept_at.string() + "-wal").value() == wal)
      << "the kept log is not the log as found";
  // The last late row was in the log when the files were copied, so finding it shows that the log
  // was read together with the damaged file.
  EXPECT_TRUE((*store)->load_snapshot("late-39").value());
  EXPECT_TRUE((*store)->load_snapshot("doc-0").value());
}

// A store file that exists but holds nothing is not a new store: a new one
// has no file yet, and every store the engine made holds at least its
// header. It is kept aside and reported like any other damage.
TEST(StoreRecovery, AnEmptyStoreFileIsDamageWhileAMissingOneIsANewStore) {
  tavik::testing::TempDir tmp;
  {
    LogCapture logs;
    auto store = DocsStore::open(tmp / "new", std::make_shared<TestCodec>());
    ASSERT_TRUE(store) << store.error().display();
    // No report at all is how a caller tells a new store from one rebuilt with zero rows, as in
    // the second half of this test.
    EXPECT_FALSE((*store)->rebuilt());
    EXPECT_TRUE(logs.with_message("docs store: damaged; rebuilding it").empty());
    EXPECT_TRUE(corrupt_copies(tmp / "new").empty());
  }
  const auto dir = tmp / "emptied";
  fs::create_directory(dir);
  write_file(dir / "docs.sqlite3", "");
  LogCapture logs;
  auto store = DocsStore::open(dir, std::make_shared<TestCodec>());
  ASSERT_TRUE(store) << store.error().display();
  const auto& report = (*store)->rebuilt();
  ASSERT_TRUE(report);
  EXPECT_FALSE(report->reason.empty());
  EXPECT_EQ(report->salvaged_rows, 0u);
  auto copies = corrupt_copies(dir);
  ASSERT_EQ(copies.size(), 1u);
  // Even a copy of zero bytes is kept, so the number of copies still matches the number of
  // rebuilds.
  EXPECT_EQ(fs::file_size(copies[0]), 0u);
  auto damaged = logs.with_message("docs store: damaged; rebuilding it");
  ASSERT_EQ(damaged.size(), 1u);
  EXPECT_EQ(damaged[0].field("reason"), report->reason);
  EXPECT_TRUE((*store)->mark_processed("works"));
}

// The kept file holds four rows: one migration, one in a table the fresh store lacks, and two
// snapshots with an extra column. Only the two snapshots may arrive, without that column. The
// table name with a quote inside checks that odd names in the kept file don't break the reading.
TEST(StoreRecovery, SalvageCopiesSharedColumnsOfKnownTablesOnly) {
  tavik::testing::TempDir tmp;
  const auto kept = tmp / "kept.sqlite3";
  {
    auto c = Connection::open(kept).value();
    ASSERT_TRUE(
        c.exec("CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY, applied_at INTEGER NOT NULL);"
               "INSERT INTO schema_migrations VALUES (99, 1);"
               "CREATE TABLE legacy (a TEXT);"
               "INSERT INTO legacy VALUES ('x');"
               "CREATE TABLE snapshots (doc_id TEXT PRIMARY KEY, retired TEXT, bytes BLOB NOT NULL, saved_at "
               "INTEGER);"
               "INSERT INTO snapshots VALUES ('a', 'gone', x'01', 1), ('b', 'gone', x'02', 2);"
               "CREATE TABLE \"odd\"\"name\" (v INTEGER);"));
  }
  auto store = DocsStore::open(tmp / "fresh", std::make_shared<TestCodec>()).value();
  // A second connection to the file that the store already has open: salvage writes through this
  // one, and load_snapshot below sees the rows through the store's own.
  auto fresh = Connection::open(store->path()).value();
  auto report = salvage(kept, fresh);
  EXPECT_EQ(report.salvaged_rows, 2u);
  EXPECT_TRUE(report.damaged_tables.empty());
  EXPECT_EQ(store->load_snapshot("b").value(), std::optional<std::string>("\x02"));
  auto versions = fresh.prepare("SELECT max(version) FROM schema_migrations");
  ASSERT_TRUE(versions->step().value());
  // The fresh store's own highest version. Had the kept row been copied, max() would return 99 and
  // the store would claim a schema it doesn't have.
  EXPECT_EQ(versions->column_int64(0), 14);

  // A source that can't be opened comes back as an ordinary report with a label in place of table
  // names, so callers must look at damaged_tables and not only at the row count.
  auto missing = salvage(tmp / "no-such-dir" / "x.sqlite3", fresh);
  EXPECT_EQ(missing.damaged_tables, std::vector<std::string>{"(unreadable)"});
}

TEST(StoreRecovery, SalvageSkipsVirtualTablesOfTheKeptFile) {
  tavik::testing::TempDir tmp;
  const auto kept = tmp / "kept.sqlite3";
  {
    // A virtual table under a name the fresh store knows: reading it would
    // run module code over untrusted bytes.
    auto c = Connection::open(kept).value();
    ASSERT_TRUE(
        c.exec("CREATE VIRTUAL TABLE processed_commands USING fts5(command_id, processed_at);"
               "INSERT INTO processed_commands VALUES ('cmd', '1');"));
  }
  auto store = DocsStore::open(tmp / "fresh", std::make_shared<TestCodec>()).value();
  auto fresh = Connection::open(store->path()).value();
  auto report = salvage(kept, fresh);
  EXPECT_EQ(report.salvaged_rows, 0u);
  // Passing over a virtual table is not damage, so the report stays empty although the row was
  // left behind.
  EXPECT_TRUE(report.damaged_tables.empty());
  EXPECT_FALSE(store->is_processed("cmd").value());
}

TEST(StoreRecovery, MarkerAsksForAFullCheckAndGoesOnlyWhenItPassed) {
  tavik::testing::TempDir tmp;
  const auto store_path = tmp / "docs.sqlite3";
  { ASSERT_TRUE(DocsStore::open(tmp.path(), std::make_shared<TestCodec>())); }

  request_check(store_path);
  EXPECT_EQ(marker_path(store_path), tmp / "docs.sqlite3.check");
  EXPECT_EQ(base::read_file(marker_path(store_path)).value(), "corruption reported while running\n");
  EXPECT_EQ(checked_mode(marker_path(store_path)), 0600u);
  // damage() returns nullopt both when the check passed and when it couldn't run. The marker tells
  // the two apart: here it is removed, in the folder case below it stays.
  EXPECT_EQ(damage(store_path), std::nullopt);
  EXPECT_FALSE(fs::exists(marker_path(store_path)));

  // A check that cannot run keeps the marker for the next start.
  const auto folder = tmp / "folder.sqlite3";
  // A directory under the database's name can't be opened as a file, which makes the check itself
  // fail rather than find damage.
  fs::create_directory(folder);
  request_check(folder);
  LogCapture logs;
  EXPECT_EQ(damage(folder), std::nullopt);
  EXPECT_EQ(logs.with_message("docs store: couldn't check the database at open").size(), 1u);
  EXPECT_TRUE(fs::exists(marker_path(folder)));
}

TEST(StoreRecovery, LargeStoresAreCheckedOnlyWhenAsked) {
  tavik::testing::TempDir tmp;
  const auto store_path = tmp / "docs.sqlite3";
  {
    int fd = ::open(store_path.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    // 2 << 30 is 2147483648 bytes, one more than a 32-bit signed int can hold, hence the LL. The
    // same number is expected in the logged size below.
    ASSERT_EQ(::ftruncate(fd, 2LL << 30), 0);  // sparse: costs no disk
    ::close(fd);
  }
  LogCapture logs;
  EXPECT_EQ(damage(store_path), std::nullopt);
  auto skipped = logs.with_message("docs store: too large to check at open; skipped");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].field("size"), "2147483648");

  request_check(store_path);
  // The marker overrides the size limit. The sparse file reads as zeros, which is no valid
  // database, so the check that was skipped above now finds damage.
  EXPECT_TRUE(damage(store_path).has_value());
  EXPECT_TRUE(fs::exists(marker_path(store_path)));
}

// Copies 1 to 4 plus the one made here are five numbered copies. The new one carries a millisecond
// count, far above 4, so it stays with 4 and 3, while 2 and 1 go together with their companions.
// The name with "x" has no number and is neither counted nor removed.
TEST(StoreRecovery, QuarantineKeepsTheThreeNewestCopies) {
  tavik::testing::TempDir tmp;
  for (int n = 1; n <= 4; ++n) {
    for (const char* suffix : {"", "-wal", "-shm"})
      write_file(tmp / ("docs-corrupt-" + std::to_string(n) + ".sqlite3" + suffix), "old");
  }
  write_file(tmp / "docs-corrupt-x.sqlite3", "not a copy");
  write_file(tmp / "docs.sqlite3", "live");
  write_file(tmp / "docs.sqlite3-wal", "live wal");
  request_check(tmp / "docs.sqlite3");

  auto kept = quarantine(tmp / "docs.sqlite3");
  ASSERT_TRUE(kept) << kept.error().display();
  EXPECT_EQ(base::read_file(*kept).value(), "live");
  EXPECT_EQ(base::read_file(kept->string() + "-wal").value(), "live wal");
  EXPECT_FALSE(fs::exists(tmp / "docs.sqlite3"));
  EXPECT_FALSE(fs::exists(tmp / "docs.sqlite3-wal"));
  EXPECT_FALSE(fs::exists(tmp / "docs.sqlite3.check"));
  for (int n : {3, 4}) EXPECT_TRUE(fs::exists(tmp / ("docs-corrupt-" + std::to_string(n) + ".sqlite3")));
  for (int n : {1, 2}) {
    for (const char* suffix : {"", "-wal", "-shm"})
      EXPECT_FALSE(fs::exists(tmp / ("docs-corrupt-" + std::to_string(n) + ".sqlite3" + suffix)))
          << n << suffix;
  }
  EXPECT_TRUE(fs::exists(tmp / "docs-corrupt-x.sqlite3"));
}

// The moment of the next move aside: copies are named by the millisecond.
void next_millisecond() {
  // Two rebuilds within one millisecond would want the same copy name. Yielding until the reading
  // changes ends the wait at the next tick, without a fixed sleep.
  const std::int64_t now = base::now_ms();
  while (base::now_ms() == now) std::this_thread::yield();
}

// A store whose header alone is damaged: its rows are read through a sound
// header, while the copy kept aside stays as found.
TEST(StoreRecovery, RowsOfAStoreWhoseHeaderIsDamagedAreSalvaged) {
  tavik::testing::TempDir tmp;
  {
    auto store = DocsStore::open(tmp.path(), std::make_shared<TestCodec>()).value();
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(store->save_snapshot("doc-" + std::to_string(i), std::string(700, 'h')));
  }
  const auto store_path = tmp / "docs.sqlite3";
  std::string file = base::read_file(store_path).value();
  // An SQLite header is the first 100 bytes of the file. The schema table's page content starts
  // right after it and stays intact, so the tables can still be found.
  for (std::size_t i = 0; i < 100; ++i) file[i] = static_cast<char>(0x3C ^ i);
  write_file(store_path, file);

  auto store = DocsStore::open(tmp.path(), std::make_shared<TestCodec>());
  ASSERT_TRUE(store) << store.error().display();
  const auto& report = (*store)->rebuilt();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->salvaged_rows, 50u);
  EXPECT_TRUE(report->damaged_tables.empty());
  EXPECT_TRUE((*store)->load_snapshot("doc-49").value());
  EXPECT_TRUE(base::read_file(report->kept_at).value() == file) << "the kept copy is not the file as found";
  EXPECT_EQ(corrupt_copies(tmp.path()).size(), 1u);
  // No extra file under this suffix may stay beside the kept copy.
  EXPECT_FALSE(fs::exists(report->kept_at.string() + "-readable"));
}

// A failing disk damages the store start after start: the one copy that
// still holds chats is never pushed out by copies of stores rebuilt empty.
TEST(StoreRecovery, RebuildsInARowKeepTheLastCopyThatHoldsChats) {
  tavik::testing::TempDir tmp;
  const auto store_path = tmp / "docs.sqlite3";
  {
    auto store = DocsStore::open(tmp.path(), std::make_shared<TestCodec>()).value();
    ASSERT_TRUE(store->save_snapshot("registry1", "{}"));
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(store->save_snapshot("chat-" + std::to_string(i), std::string(700, 'c')));
  }
  // Its whole first page: nothing of it can be read, the chats are lost to
  // the rebuild and live on only in the kept copy.
  std::string file = base::read_file(store_path).value();
  for (std::size_t i = 0; i < 4096; ++i) file[i] = static_cast<char>(0x77 ^ (i & 0xff));
  write_file(store_path, file);
  fs::path first;
  {
    auto store = DocsStore::open(tmp.path(), std::make_shared<TestCodec>()).value();
    ASSERT_TRUE(store->rebuilt());
    first = store->rebuilt()->kept_at;
    ASSERT_FALSE(store->load_snapshot("chat-0").value());
    // Gives the rebuilt store a row that isn't a chat, so the later copies hold data but no chats.
    ASSERT_TRUE(store->save_snapshot("registry1", "{}"));
  }
  std::vector<fs::path> later;
  for (int round = 0; round < 4; ++round) {
    std::string again = base::read_file(store_path).value();
    // These 16 bytes are the SQLite signature; without it the file is refused as a database, which
    // forces one more rebuild per round.
    for (std::size_t i = 0; i < 16; ++i) again[i] = 'X';
    write_file(store_path, again);
    next_millisecond();
    auto store = DocsStore::open(tmp.path(), std::make_shared<TestCodec>()).value();
    ASSERT_TRUE(store->rebuilt()) << round;
    later.push_back(store->rebuilt()->kept_at);
  }
  EXPECT_TRUE(fs::exists(first)) << "the only copy holding chats was removed";
  EXPECT_EQ(base::read_file(first).value().size(), file.size());
  // Beside it the three newest; the oldest empty one went.
  for (std::size_t i = 1; i < later.size(); ++i) EXPECT_TRUE(fs::exists(later[i])) << i;
  EXPECT_FALSE(fs::exists(later[0]));
  // The copy with chats doesn't use up one of the three places: first plus later[1], later[2] and
  // later[3] make four.
  EXPECT_EQ(corrupt_copies(tmp.path()).size(), 4u);
}

// A leading plus and leading zeros are accepted, a minus is not, and trailing characters reject
// the name. The largest 64-bit value still parses, while one more gives nullopt instead of
// wrapping to 0, which would make it look like the oldest copy.
TEST(StoreRecovery, QuarantinedCopyNames) {
  struct C {
    std::string name;
    std::optional<std::uint64_t> want;
  };
  const std::vector<C> cases = {
      {"docs-corrupt-12.sqlite3", 12},       {"docs-corrupt-+12.sqlite3", 12},
      {"docs-corrupt-007.sqlite3", 7},       {"docs-corrupt-.sqlite3", std::nullopt},
      {"docs-corrupt--5.sqlite3", std::nullopt}, {"docs-corrupt-+.sqlite3", std::nullopt},
      {"docs-corrupt-5a.sqlite3", std::nullopt}, {"docs-corrupt-5.sqlite3-wal", std::nullopt},
      {"docs-corrupt-18446744073709551615.sqlite3", 18446744073709551615ull},
      {"docs-corrupt-18446744073709551616.sqlite3", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_corrupt_name(c.name), c.want) << c.name;

  // Numbers compare as numbers: 1001, 1000 and 999 stay.
  tavik::testing::TempDir tmp;
  // Sorted as text, newest first, these would run 999, 3, 20, 1001, 1000, and pruning would remove
  // the two highest numbers.
  for (int n : {3, 20, 999, 1000, 1001}) write_file(tmp / ("docs-corrupt-" + std::to_string(n) + ".sqlite3"), "old");
  prune_corrupts(tmp.path());
  for (int n : {999, 1000, 1001}) EXPECT_TRUE(fs::exists(tmp / ("docs-corrupt-" + std::to_string(n) + ".sqlite3")));
  for (int n : {3, 20}) EXPECT_FALSE(fs::exists(tmp / ("docs-corrupt-" + std::to_string(n) + ".sqlite3")));
}

TEST(StoreRecovery, OnlyTheFirstCorruptErrorIsLogged) {
  LogCapture logs;
  // The flag is shared by the whole process, so an earlier test in the same run may have set it
  // already. The expected number of log lines depends on this: one if it was clear, none if it was
  // set.
  const bool before = corruption_reported();
  // A lock error is an ordinary failure and must leave the flag as it was.
  note_corruption(sqlite::SqliteError{5, 5, "database is locked"});
  EXPECT_EQ(corruption_reported(), before);
  note_corruption(sqlite::SqliteError{11, 11, "database disk image is malformed"});
  note_corruption(sqlite::SqliteError{26, 26, "file is not a database"});
  EXPECT_TRUE(corruption_reported());
  EXPECT_EQ(logs.with_message("docs store: the database reports corruption").size(), before ? 0u : 1u);
}

}  // namespace
}  // namespace tavik::store
