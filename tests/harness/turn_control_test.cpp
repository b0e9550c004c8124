/*
 * Checks that copies of a TurnControl work on one shared state, so what one holder sets another
 * can take, read or wait for. The fork and the completed turn are slots that keep the latest value
 * until it is taken, while liveness and process id simply stay readable. Waits run as coroutines
 * on the test runtime and are watched through futures with a ten-second limit, so a lost signal
 * shows up as a failed assertion.
 */
#include "harness/turn_control.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>

#include "support/runtime.hpp"

namespace tavik::harness {
namespace {

using namespace std::chrono_literals;

TEST(TurnControl, ForkSlotKeepsTheLastForkAndGivesItOnce) {
  TurnControl control;
  TurnControl copy = control;
  control.set_native_fork({"thread-1", std::nullopt});
  copy.set_native_fork({"thread-2", "turn-9"});
  EXPECT_EQ(control.take_native_fork(), (NativeFork{"thread-2", "turn-9"}));
  EXPECT_EQ(copy.take_native_fork(), std::nullopt);
}

TEST(TurnControl, CompletedTurnIgnoresEmptyIdsAndIsTakenOnce) {
  TurnControl control;
  EXPECT_EQ(control.take_completed_turn(), std::nullopt);
  control.note_completed_turn("turn-1");
  // An empty id is ignored rather than clearing the slot, so "turn-1" is still there to take.
  control.note_completed_turn("");
  EXPECT_EQ(control.take_completed_turn(), "turn-1");
  EXPECT_EQ(control.take_completed_turn(), std::nullopt);
  control.note_completed_turn("turn-2");
  control.note_completed_turn("turn-3");
  EXPECT_EQ(TurnControl(control).take_completed_turn(), "turn-3");
}

TEST(TurnControl, InterruptRaisedBeforeTheWaitIsKept) {
  testing::Runtime rt;
  TurnControl control;
  control.interrupt();
  control.interrupt();
  auto first = boost::asio::co_spawn(rt.executor(), control.interrupted(), boost::asio::use_future);
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  // Both raises collapsed into one: the next wait needs a new one.
  auto second = boost::asio::co_spawn(rt.executor(), TurnControl(control).interrupted(), boost::asio::use_future);
  // It doesn't matter whether this comes before or after the second wait begins, since a raise
  // without a waiter is kept.
  control.interrupt();
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
}

TEST(TurnControl, CopiesShareTheBackgroundWork) {
  auto work = std::make_shared<BackgroundWork>();
  TurnControl control(work);
  TurnControl copy = control;
  EXPECT_EQ(&copy.background(), work.get());
  ++control.open_background_commands();
  EXPECT_EQ(copy.open_background_commands().load(), 1);
  // A control made without an argument gets background work of its own.
  EXPECT_NE(&TurnControl().background(), work.get());
}

// What the harness publishes reaches every copy: the liveness flag, the
// agent's process id (0 until known) and each wake-up as a new version.
TEST(TurnControl, CopiesSeeTheLivenessTheAgentsProcessAndItsWakeUps) {
  testing::Runtime rt;
  TurnControl control;
  const TurnControl copy = control;
  EXPECT_FALSE(copy.live());
  EXPECT_EQ(copy.agent_pid(), 0);
  control.mark_live();
  control.set_agent_pid(4242);
  EXPECT_TRUE(copy.live());
  EXPECT_EQ(copy.agent_pid(), 4242);

  // The version has to be read before the wake-up. Read afterwards, it would already include it,
  // and wait_past would wait for another one.
  const auto seen = copy.wakes().version();
  auto woken = boost::asio::co_spawn(rt.executor(), copy.wakes().wait_past(seen), boost::asio::use_future);
  control.wake();
  ASSERT_EQ(woken.wait_for(10s), std::future_status::ready);
  EXPECT_GT(copy.wakes().version(), seen);
}

}  // namespace
}  // namespace tavik::harness
