/*
 * Checks two predicates over string ids, one that asks a live store on a real SQLite file and one
 * that compares against a fixed list.
 */
#include "store/command_predicates.hpp"

#include <gtest/gtest.h>

#include "store/docs_store.hpp"
#include "store/test_codec.hpp"
#include "support/temp_dir.hpp"

namespace tavik::store {
namespace {

TEST(CommandPredicates, ProcessedAnswersFromTheStoreAndFalseOnFailure) {
  tavik::testing::TempDir tmp;
  auto store = DocsStore::open(tmp.path(), std::make_shared<testing::TestCodec>()).value();
  ASSERT_TRUE(store->mark_processed("cmd-1"));
  ProcessedPredicate processed(*store);
  EXPECT_TRUE(processed("cmd-1"));
  EXPECT_TRUE(processed("cmd-1"));
  EXPECT_FALSE(processed("cmd-2"));

  // A store that fails (here its table is gone) answers false for every id.
  auto other = sqlite::Connection::open(store->path()).value();
  // The table is dropped through a second connection, so the store stays open and its next lookup
  // fails inside SQLite.
  ASSERT_TRUE(other.exec("DROP TABLE processed_commands"));
  EXPECT_FALSE(store->is_processed("cmd-1"));
  EXPECT_FALSE(processed("cmd-1"));
}

TEST(CommandPredicates, MembershipIsExactAndEmptyListsHoldNothing) {
  const std::vector<std::string> ids = {"dev-a", "dev-b"};
  MembershipPredicate listed(ids);
  EXPECT_TRUE(listed("dev-b"));
  // Case counts, and so does the whole string: "dev" is a prefix of both ids and still no match.
  EXPECT_FALSE(listed("DEV-B"));
  EXPECT_FALSE(listed("dev"));
  EXPECT_FALSE(MembershipPredicate({})("dev-a"));
}

}  // namespace
}  // namespace tavik::store
