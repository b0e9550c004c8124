/*
 * Checks a SQLite cache of pull request pages by saving pages and loading them back by account,
 * repository and filter. A second raw connection to the same file counts rows, or plants rows and
 * schema versions that the store's own calls would not write. Saving does more than insert: it
 * replaces the query's list, ignores a page older than the stored one and prunes old queries and
 * unlisted pull requests. The last two tests cover file modes and a path that cannot be opened.
 */
#include "store/change_request_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/time.hpp"
#include "support/scoped_umask.hpp"
#include "support/temp_dir.hpp"

namespace tavik::store {
namespace {

namespace fs = std::filesystem;
using sqlite::Connection;

// Account and repository are fixed, so the filter alone tells one cached query from another in
// these tests.
ChangeRequestPage page(std::string filter, std::int64_t fetched_at,
                       std::vector<std::pair<std::string, std::string>> prs,
                       std::optional<std::string> cursor = std::nullopt,
                       std::optional<std::int64_t> total = {}) {
  return ChangeRequestPage{"me",  "acme/widgets", std::move(filter), fetched_at, std::move(cursor),
                           total, std::move(prs)};
}

// Opens its own connection on each call, so it sees what has been committed to the file, not what
// the store holds in memory.
std::int64_t count(const fs::path& db, const std::string& sql) {
  auto c = Connection::open(db).value();
  auto s = c.prepare(sql);
  EXPECT_TRUE(s && s->step().value_or(false)) << sql;
  return s->column_int64(0);
}

class ChangeRequestStoreTest : public ::testing::Test {
 protected:
  fs::path path() const { return tmp / "pull-requests.sqlite3"; }
  // A failed load and a query that is not cached both return nullopt, but a failure is also
  // recorded, so a test that expects nothing cannot pass because of an error.
  std::optional<CachedQuery> load(const std::string& filter) {
    auto r = store.load_query("me", "acme/widgets", filter);
    EXPECT_TRUE(r) << (r ? "" : r.error().display());
    return r ? *r : std::nullopt;
  }

  tavik::testing::TempDir tmp;
  // Must stay declared after tmp: members are initialised in declaration order and the path is
  // built from tmp.
  ChangeRequestStore store{tmp / "pull-requests.sqlite3"};
  const std::int64_t now = base::now_ms();
};

TEST_F(ChangeRequestStoreTest, PagesRoundTripInOrder) {
  EXPECT_FALSE(fs::exists(path())) << "creating the store opens nothing";
  EXPECT_EQ(load("open"), std::nullopt);
  // The keys are given as u/2 then u/1, so a store that sorted by key would fail the order check
  // below.
  ASSERT_TRUE(store.save(page("open", now, {{"u/2", R"({"n":2})"}, {"u/1", R"({"n":1})"}}, "c2", 41)));
  auto q = load("open");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->fetched_at, now);
  EXPECT_EQ(q->next_cursor, "c2");
  EXPECT_EQ(q->total_count, 41);
  EXPECT_EQ(q->items, (std::vector<std::string>{R"({"n":2})", R"({"n":1})"}));

  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second save replaces the members; fewer members leave no stale ones.
  ASSERT_TRUE(store.save(page("open", now + 1, {{"u/3", R"({"n":3})"}})));
  q = load("open");
  EXPECT_EQ(q->items, std::vector<std::string>{R"({"n":3})"});
  EXPECT_EQ(q->next_cursor, std::nullopt);
  EXPECT_EQ(q->total_count, std::nullopt);
  EXPECT_EQ(count(path(), "SELECT count(*) FROM pull_requests"), 1) << "unlisted pull requests are pruned";

  // A page without items is still a cached query: loading it gives a value with an empty list, not
  // nullopt.
  ASSERT_TRUE(store.save(page("empty", now, {}, "c9", 0)));
  q = load("empty");
  ASSERT_TRUE(q);
  EXPECT_TRUE(q->items.empty());
  EXPECT_EQ(q->next_cursor, "c9");
}

TEST_F(ChangeRequestStoreTest, AnOlderPageNeverOverwritesANewerOne) {
  // A save that loses to a newer page still reports success. Here 200 ms old loses to 100 ms old,
  // so the time, cursor, list and u/1's body all stay as first saved.
  ASSERT_TRUE(store.save(page("open", now - 100, {{"u/1", R"({"v":"new"})"}}, "newer")));
  ASSERT_TRUE(
      store.save(page("open", now - 200, {{"u/1", R"({"v":"old"})"}, {"u/2", R"({"v":"other"})"}}, "older")));
  auto q = load("open");
  EXPECT_EQ(q->fetched_at, now - 100);
  EXPECT_EQ(q->next_cursor, "newer");
  EXPECT_EQ(q->items, std::vector<std::string>{R"({"v":"new"})"});
  // u/2 was stored with the older page but no query lists it: pruned.
  EXPECT_EQ(count(path(), "SELECT count(*) FROM pull_requests"), 1);

  // A newer record of a shared pull request is seen by every query listing it.
  ASSERT_TRUE(store.save(page("mine", now - 50, {{"u/1", R"({"v":"newest"})"}})));
  EXPECT_EQ(load("open")->items, std::vector<std::string>{R"({"v":"newest"})"});
}

TEST_F(ChangeRequestStoreTest, PruningKeepsTheNewestRecentQueries) {
  // This save also creates the file and its tables, which the raw insert below relies on.
  ASSERT_TRUE(store.save(page("seed", now - 5000, {})));
  {
    auto c = Connection::open(path()).value();
    // 2'592'000'000 ms is 30 days, so this row is one second past that age. It goes in directly
    // because pruning happens on saves, and the load below shows that reading leaves it alone.
    ASSERT_TRUE(c.exec("INSERT INTO queries VALUES ('me', 'acme/widgets', 'ancient', " +
                       std::to_string(now - 2'592'000'000 - 1000) + ", NULL, NULL)"));
  }
  ASSERT_TRUE(load("ancient"));
  // Fetch times rise from now - 1000 for q0 to now - 801 for q199. With seed at now - 5000 that
  // makes 201 recent queries, one more than are kept.
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(
        store.save(page("q" + std::to_string(i), now - 1000 + i, {{"u/" + std::to_string(i), "{}"}})));
  }
  EXPECT_FALSE(load("ancient"));
  EXPECT_FALSE(load("seed")) << "the oldest of 201";
  EXPECT_TRUE(load("q0"));
  ASSERT_TRUE(store.save(page("q200", now, {{"u/200", "{}"}})));
  EXPECT_FALSE(load("q0"));
  EXPECT_TRUE(load("q1"));
  EXPECT_EQ(count(path(), "SELECT count(*) FROM queries"), 200);
  // Only q0 listed u/0, so the pull request goes when its query is pruned.
  EXPECT_EQ(count(path(), "SELECT count(*) FROM pull_requests WHERE url = 'u/0'"), 0);
}

TEST_F(ChangeRequestStoreTest, AnotherSchemaVersionIsEmptiedOnOpen) {
  // 3 is the version the store keeps. 0 is what SQLite reports for a file whose user_version was
  // never set.
  for (int version : {0, 2, 3}) {
    // The first pass finds no file, which remove accepts. The fixture's store is not used in this
    // test, so it has not opened the path.
    fs::remove(path());
    {
      auto c = Connection::open(path()).value();
      ASSERT_TRUE(
          c.exec("CREATE TABLE change_request_pages (x TEXT); CREATE TABLE queries (account TEXT NOT NULL, "
                 "repository TEXT "
                 "NOT NULL, filter TEXT NOT NULL, fetched_at INTEGER NOT NULL, next_cursor TEXT, total_count "
                 "INTEGER, "
                 "PRIMARY KEY (account, repository, filter));"));
      ASSERT_TRUE(c.exec("INSERT INTO queries VALUES ('me', 'acme/widgets', 'kept', " + std::to_string(now) +
                         ", NULL, NULL); PRAGMA user_version = " + std::to_string(version)));
    }
    ChangeRequestStore fresh(path());
    auto q = fresh.load_query("me", "acme/widgets", "kept");
    ASSERT_TRUE(q);
    // The outer result says that the call worked, the inner optional whether the row survived.
    // Both other versions load without error but come back empty.
    EXPECT_EQ(q->has_value(), version == 3) << version;
    EXPECT_EQ(count(path(), "PRAGMA user_version"), 3);
    EXPECT_EQ(count(path(), "SELECT count(*) FROM sqlite_master WHERE name = 'change_request_pages'"),
              version == 3 ? 1 : 0);
  }
}

TEST(ChangeRequestStore, ItsFolderAndFilesAreTheOwnersWhateverTheMask) {
  tavik::testing::TempDir tmp;
  // With a mask of 0 the system strips no permission bits, so the modes checked below come from
  // the code that creates the folders and files.
  tavik::testing::ScopedUmask mask(0);
  const auto db = tmp / "profiles" / "local" / "pull-requests.sqlite3";
  auto conn = open_change_request_db(db);
  ASSERT_TRUE(conn) << conn.error().display();
  ASSERT_TRUE(conn->exec("CREATE TABLE t (x INTEGER)"));
  EXPECT_EQ(tavik::testing::mode_of((tmp / "profiles").c_str()), 0700);
  EXPECT_EQ(tavik::testing::mode_of((tmp / "profiles" / "local").c_str()), 0700);
  EXPECT_EQ(tavik::testing::mode_of(db.c_str()), 0600);
  const auto wal = db.string() + "-wal";
  // SQLite keeps this side file only in write-ahead mode, so its absence is no failure. The
  // connection is still open here, so the file has not been cleaned up by a close.
  if (fs::exists(wal)) { EXPECT_EQ(tavik::testing::mode_of(wal.c_str()), 0600); }
}

TEST(ChangeRequestStore, AnUnopenableFileFailsEveryCall) {
  tavik::testing::TempDir tmp;
  fs::create_directory(tmp / "pull-requests.sqlite3");  // a folder where the file belongs
  ChangeRequestStore store(tmp / "pull-requests.sqlite3");
  // The constructor accepts the bad path because opening waits for the first call. The load after
  // it must report the error again and not an empty cache.
  EXPECT_FALSE(store.save(ChangeRequestPage{"me", "r", "f", 1, {}, {}, {}}));
  auto q = store.load_query("me", "r", "f");
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().kind, ChangeRequestStoreError::Kind::Unavailable);
}

}  // namespace
}  // namespace tavik::store
