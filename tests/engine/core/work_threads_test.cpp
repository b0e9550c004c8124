// Threads started one per piece of work and joined by their owner: joining
// them all waits for every work still running, and a work that joins the
// set itself (as one holding the last reference to the owner does) is let
// go instead of waited for by its own thread.

#include "engine/core/work_threads.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>

namespace tavik::engine::repos {
namespace {

TEST(WorkThreads, JoiningThemAllWaitsForEveryWorkAndLetsTheCallingOneGo) {
  auto threads = std::make_unique<WorkThreads>();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> long_work_ended = false;
  std::promise<void> joined_by_own;
  threads->start([released, &long_work_ended] {
    released.wait();
    long_work_ended = true;
  });
  // The owner's end, run on one of its own threads: it waits for the other
  // work, which it lets end, and then the set goes with it.
  threads->start([&threads, &release, &joined_by_own, &long_work_ended] {
    release.set_value();
    threads->join_all();
    EXPECT_TRUE(long_work_ended);
    threads.reset();
    joined_by_own.set_value();
  });
  joined_by_own.get_future().wait();
  EXPECT_EQ(threads, nullptr);
}

}  // namespace
}  // namespace tavik::engine::repos
