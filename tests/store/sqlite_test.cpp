#include "store/sqlite.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace tavik::store::sqlite {
namespace {

Connection open_db(const tavik::testing::TempDir& tmp) {
  auto c = Connection::open(tmp / "t.sqlite3");
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

TEST(Sqlite, TypedBindsAndReadsRoundTrip) {
  tavik::testing::TempDir tmp;
  auto db = open_db(tmp);
  ASSERT_TRUE(db.exec("CREATE TABLE t (i INTEGER, r REAL, s TEXT, b BLOB, n INTEGER)"));
  auto insert = db.prepare("INSERT INTO t VALUES (?1, ?2, ?3, ?4, ?5)");
  ASSERT_TRUE(insert);
  ASSERT_TRUE(insert->bind(1, std::int64_t{-1} << 40));
  ASSERT_TRUE(insert->bind(2, 0.25));
  ASSERT_TRUE(insert->bind_text(3, std::string_view("caf\xC3\xA9\0x", 7)));
  ASSERT_TRUE(insert->bind_blob(4, std::string_view("", 0)));
  ASSERT_TRUE(insert->bind_optional(5, std::nullopt));
  EXPECT_EQ(insert->execute().value(), 1);

  auto read = db.prepare("SELECT i, r, s, b, n, typeof(b) FROM t");
  ASSERT_TRUE(read->step().value());
  EXPECT_EQ(read->column_int64(0), std::int64_t{-1} << 40);
  EXPECT_EQ(read->column_double(1), 0.25);
  EXPECT_EQ(read->column_text(2), std::string("caf\xC3\xA9\0x", 7));
  EXPECT_EQ(read->column_value(3), Value(Blob{""}));
  EXPECT_EQ(read->column_text(5), "blob") << "an empty blob is not NULL";
  EXPECT_EQ(read->column_optional_int64(4), std::nullopt);
  EXPECT_EQ(read->column_value(4), Value(std::monostate{}));
  EXPECT_FALSE(read->step().value());
}

// Blobs bound where they lie are stored whole, an empty one as a blob, and
// a cached statement keeps no pointer to them once it went back: run again
// without a bind, it stores NULL, never the freed bytes.
TEST(Sqlite, BlobsBoundInPlaceAreStoredWholeAndNotKeptByTheCache) {
  tavik::testing::TempDir tmp;
  auto db = open_db(tmp);
  ASSERT_TRUE(db.exec("CREATE TABLE t (k INTEGER PRIMARY KEY, b BLOB)"));
  constexpr std::string_view kInsert = "INSERT INTO t (k, b) VALUES (?1, ?2)";
  std::string large(3 << 20, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 131) >> 3);
  const std::vector<std::string> values = {large, std::string(), std::string("\0\x01\xff", 3)};
  for (std::size_t k = 0; k < values.size(); ++k) {
    auto bytes = std::make_unique<std::string>(values[k]);
    {
      auto insert = db.prepare_cached(kInsert);
      ASSERT_TRUE(insert);
      ASSERT_TRUE(insert->bind(1, static_cast<std::int64_t>(k)));
      ASSERT_TRUE(insert->bind_blob_in_place(2, *bytes));
      EXPECT_EQ(insert->execute().value(), 1);
    }
    bytes.reset();  // the statement went back to the cache first
  }
  {
    auto unbound = db.prepare_cached(kInsert);
    ASSERT_TRUE(unbound);
    ASSERT_TRUE(unbound->bind(1, std::int64_t{9}));
    EXPECT_EQ(unbound->execute().value(), 1);
  }

  auto read = db.prepare("SELECT k, b, typeof(b) FROM t ORDER BY k");
  for (std::size_t k = 0; k < values.size(); ++k) {
    ASSERT_TRUE(read->step().value());
    EXPECT_EQ(read->column_blob(1), values[k]) << k;
    EXPECT_EQ(read->column_text(2), "blob") << k;
  }
  ASSERT_TRUE(read->step().value());
  EXPECT_EQ(read->column_int64(0), 9);
  EXPECT_EQ(read->column_text(2), "null");
  EXPECT_FALSE(read->step().value());
}

// A blob read on its own comes back byte for byte whatever its size and
// wherever its pages lie: in the write-ahead log, in the database file
// once checkpointed, or some in each after part of it was rewritten, with
// other rows' pages between its own.
TEST(Sqlite, BlobsReadOnTheirOwnComeBackWhereverTheirPagesLie) {
  tavik::testing::TempDir tmp;
  auto db = open_db(tmp);
  ASSERT_TRUE(db.exec("PRAGMA journal_mode=WAL"));
  ASSERT_TRUE(db.exec("CREATE TABLE t (k INTEGER PRIMARY KEY, b BLOB)"));
  const auto bytes_of = [](std::size_t size, unsigned seed) {
    std::string out(size, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (char& c : out) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      c = static_cast<char>(x);
    }
    return out;
  };
  const std::size_t sizes[] = {0, 1, 4'000, 4'096, 4'097, 100'000, 1'000'000, 3 << 20};
  std::vector<std::string> stored;
  const auto put = [&](std::int64_t k, const std::string& b) {
    auto insert = db.prepare("INSERT OR REPLACE INTO t (k, b) VALUES (?1, ?2)");
    ASSERT_TRUE(insert);
    ASSERT_TRUE(insert->bind(1, k));
    ASSERT_TRUE(insert->bind_blob(2, b));
    ASSERT_TRUE(insert->execute());
  };
  const auto expect_all = [&](const char* where) {
    for (std::size_t k = 0; k < stored.size(); ++k) {
      auto read = db.read_blob("t", "b", static_cast<std::int64_t>(k));
      ASSERT_TRUE(read) << where << " " << k;
      EXPECT_TRUE(*read == stored[k])
          << where << ": blob " << k << " of " << stored[k].size() << " bytes, read " << read->size();
    }
  };
  // Rows of each size, then small ones between: their pages interleave.
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    stored.push_back(bytes_of(sizes[i], static_cast<unsigned>(i)));
    put(static_cast<std::int64_t>(i), stored.back());
  }
  expect_all("in the log");
  ASSERT_TRUE(db.exec("PRAGMA wal_checkpoint(TRUNCATE)"));
  expect_all("in the file");
  // Every other row rewritten: the new pages in the log, the rest in the file.
  for (std::size_t i = 0; i < stored.size(); i += 2) {
    stored[i] = bytes_of(stored[i].size(), static_cast<unsigned>(i + 100));
    put(static_cast<std::int64_t>(i), stored[i]);
  }
  expect_all("in both");
}

// A database file cut short under a blob's pages fails the blob's read: an
// error, not a wrong answer.
TEST(Sqlite, ABlobOfAFileCutShortIsAnError) {
  tavik::testing::TempDir tmp;
  const std::string large(3 << 20, 'x');
  {
    auto db = open_db(tmp);
    ASSERT_TRUE(db.exec("CREATE TABLE t (k INTEGER PRIMARY KEY, b BLOB)"));
    auto insert = db.prepare("INSERT INTO t (k, b) VALUES (1, ?1)");
    ASSERT_TRUE(insert);
    ASSERT_TRUE(insert->bind_blob(1, large));
    ASSERT_TRUE(insert->execute());
  }
  const auto path = tmp / "t.sqlite3";
  std::filesystem::resize_file(path, std::filesystem::file_size(path) / 2);
  auto db = open_db(tmp);
  auto read = db.read_blob("t", "b", 1);
  ASSERT_FALSE(read);
}

TEST(Sqlite, FailuresCarryCodesAndSqlitesText) {
  tavik::testing::TempDir tmp;
  auto db = open_db(tmp);
  auto bad = db.prepare("SELECT * FROM missing");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, 1);
  EXPECT_EQ(bad.error().display(), "no such table: missing");

  ASSERT_TRUE(db.exec("CREATE TABLE t (k TEXT PRIMARY KEY) STRICT; INSERT INTO t VALUES ('a')"));
  auto dup = db.exec("INSERT INTO t VALUES ('a')");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().code, 19);             // constraint
  EXPECT_EQ(dup.error().extended_code, 1555);  // primary key
  EXPECT_FALSE(dup.error().is_corrupt());

  auto none = Connection::open(tmp / "no" / "such" / "dir.sqlite3");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, 14);  // cannot open
}

TEST(Sqlite, TransactionsRollBackUnlessCommitted) {
  tavik::testing::TempDir tmp;
  auto db = open_db(tmp);
  ASSERT_TRUE(db.exec("CREATE TABLE t (v INTEGER)"));
  {
    auto txn = Transaction::begin(db, Transaction::Behavior::Immediate);
    ASSERT_TRUE(txn);
    ASSERT_TRUE(db.exec("INSERT INTO t VALUES (1)"));
    EXPECT_TRUE(db.in_transaction());
  }
  EXPECT_FALSE(db.in_transaction());
  {
    auto txn = Transaction::begin(db);
    ASSERT_TRUE(db.exec("INSERT INTO t VALUES (2)"));
    ASSERT_TRUE(txn->commit());
  }
  auto count = db.prepare("SELECT group_concat(v) FROM t");
  ASSERT_TRUE(count->step().value());
  EXPECT_EQ(count->column_text(0), "2");
}

TEST(Sqlite, CachedStatementsComeBackReset) {
  tavik::testing::TempDir tmp;
  auto db = open_db(tmp);
  ASSERT_TRUE(db.exec("CREATE TABLE t (v INTEGER)"));
  for (int i = 0; i < 3; ++i) {
    auto s = db.prepare_cached("INSERT INTO t VALUES (?1)");
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->bind(1, std::int64_t{i}));
    ASSERT_TRUE(s->execute());
  }
  {
    // A statement dropped mid-way goes back reset and unbound.
    auto s = db.prepare_cached("SELECT v FROM t WHERE v >= ?1 ORDER BY v");
    ASSERT_TRUE(s->bind(1, std::int64_t{1}));
    ASSERT_TRUE(s->step().value());
  }
  auto s = db.prepare_cached("SELECT v FROM t WHERE v >= ?1 ORDER BY v");
  EXPECT_FALSE(s->step().value()) << "the old binding is cleared, and v >= NULL matches nothing";
  ASSERT_TRUE(s->reset());
  ASSERT_TRUE(s->bind(1, std::int64_t{2}));
  ASSERT_TRUE(s->step().value());
  EXPECT_EQ(s->column_int64(0), 2);

  // More statements than the cache holds still all work.
  for (int i = 0; i < 40; ++i) {
    auto q = db.prepare_cached("SELECT " + std::to_string(i % 20));
    ASSERT_TRUE(q && q->step().value());
    EXPECT_EQ(q->column_int64(0), i % 20);
  }
}

TEST(Sqlite, QuotedIdentifiers) {
  EXPECT_EQ(quote_identifier("plain"), "\"plain\"");
  EXPECT_EQ(quote_identifier("we\"ird"), "\"we\"\"ird\"");
}

}  // namespace
}  // namespace tavik::store::sqlite
