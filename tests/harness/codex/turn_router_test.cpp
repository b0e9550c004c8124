#include "harness/codex/turn_router.hpp"

#include <gtest/gtest.h>

namespace tavik::harness::codex {
namespace {

TEST(TurnRouter, AnnouncementOfAnotherTurnEndsTheCurrentOne) {
  TurnRouter router;
  router.adopt_started("A");
  EXPECT_FALSE(router.announced());
  router.note_started("B");
  EXPECT_EQ(router.current(), "B");
  EXPECT_TRUE(router.announced());
  EXPECT_TRUE(router.is_completed("A"));
  EXPECT_FALSE(router.settles("A"));  // late end of A
  EXPECT_TRUE(router.settles("B"));
  EXPECT_FALSE(router.settles("C"));  // foreign while B runs
  EXPECT_TRUE(router.settles(""));    // an empty id always settles
}

TEST(TurnRouter, AnswersNeverReviveOrDemoteTurns) {
  TurnRouter router;
  router.note_started("A");
  router.adopt_started("A");
  EXPECT_TRUE(router.announced());  // the announcement came first and wins
  router.note_completed("A");
  EXPECT_FALSE(router.current());
  router.adopt_started("A");  // the turn ended before its answer arrived
  EXPECT_FALSE(router.current());
  router.note_started("A");  // a stale announcement
  EXPECT_FALSE(router.current());
  router.note_started("B");
  router.note_completed("X");  // not current: recorded, B stays
  EXPECT_EQ(router.current(), "B");
  EXPECT_TRUE(router.announced());
  EXPECT_TRUE(router.is_completed("X"));
}

TEST(TurnRouter, RemembersTheLast32CompletedTurns) {
  TurnRouter router;
  for (int i = 0; i < 33; ++i) router.note_completed("t" + std::to_string(i));
  EXPECT_FALSE(router.is_completed("t0"));
  EXPECT_TRUE(router.settles("t0"));
  EXPECT_TRUE(router.is_completed("t1"));
  EXPECT_FALSE(router.settles("t32"));
}

}  // namespace
}  // namespace tavik::harness::codex
