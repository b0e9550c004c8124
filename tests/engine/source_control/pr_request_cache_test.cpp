// The shared GitHub request cache: one request per key, remembered answers,
// rate-limit pauses per account, and nothing left behind by a request that
// ended abnormally.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "engine/source_control/pr_request_cache.hpp"

namespace tavik::engine {
namespace {

using Kind = ChangeRequestError::Kind;
using Result = PrRequestCache::Result;

Result value(int n) { return *json::parse(std::to_string(n)); }
Result failure(Kind kind) { return std::unexpected(ChangeRequestError{kind}); }

// A request that waits until the test opens it.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> started = 0;
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    cv.notify_all();
  }
  Result wait_then(Result r) {
    ++started;
    std::unique_lock lock(mutex);
    cv.wait_for(lock, std::chrono::seconds(30), [this] { return open; });
    return r;
  }
};

TEST(PrRequestCache, CallersOfOneKeyShareOneRequest) {
  PrRequestCache cache;
  Gate gate;
  std::atomic<int> runs = 0;
  auto ask = [&] {
    return cache.cached_request("k", false, "a", [&] {
      ++runs;
      return gate.wait_then(value(7));
    });
  };
  auto first = std::async(std::launch::async, ask);
  while (gate.started.load() == 0) std::this_thread::yield();
  auto second = std::async(std::launch::async, ask);
  gate.release();
  EXPECT_EQ(*first.get().value(), *value(7).value());
  EXPECT_EQ(*second.get().value(), *value(7).value());
  EXPECT_EQ(runs.load(), 1);
}

TEST(PrRequestCache, FreshnessBySuccessFailureAndRefresh) {
  PrRequestCache cache;
  int runs = 0;
  auto ok = [&] { return ++runs, value(runs); };
  ASSERT_TRUE(cache.cached_request("v", false, "a", ok));
  cache.advance_clock(std::chrono::seconds(14));
  EXPECT_EQ(runs, 1);
  ASSERT_TRUE(cache.cached_request("v", true, "a", ok));  // 14 s: fresh even for refresh
  EXPECT_EQ(runs, 1);
  cache.advance_clock(std::chrono::seconds(6));
  ASSERT_TRUE(cache.cached_request("v", false, "a", ok));  // 20 s: fresh without refresh
  EXPECT_EQ(runs, 1);
  ASSERT_TRUE(cache.cached_request("v", true, "a", ok));  // but not with it
  EXPECT_EQ(runs, 2);

  int failed = 0;
  auto refused = [&] { return ++failed, failure(Kind::NotAuthenticated); };
  EXPECT_FALSE(cache.cached_request("f", false, "a", refused));
  cache.advance_clock(std::chrono::seconds(59));
  EXPECT_FALSE(cache.cached_request("f", false, "a", refused));
  EXPECT_EQ(failed, 1);
  EXPECT_FALSE(cache.cached_request("f", true, "a", refused));  // a refresh never reuses a failure
  EXPECT_EQ(failed, 2);
}

TEST(PrRequestCache, ARateLimitPausesOnlyItsScope) {
  PrRequestCache cache;
  int runs = 0;
  ASSERT_TRUE(cache.cached_request("old", false, "host\nme", [&] { return ++runs, value(1); }));
  EXPECT_EQ(cache.cached_request("list", false, "host\nme", [&] { return ++runs, failure(Kind::RateLimited); }).error().kind,
            Kind::RateLimited);
  // Other keys of the account wait, fresh answers are still served, other
  // accounts go on.
  EXPECT_EQ(cache.cached_request("other", true, "host\nme", [&] { return ++runs, value(2); }).error().kind, Kind::RateLimited);
  EXPECT_TRUE(cache.cached_request("old", false, "host\nme", [&] { return ++runs, value(3); }));
  EXPECT_TRUE(cache.cached_request("other", false, "host\nyou", [&] { return ++runs, value(4); }));
  EXPECT_EQ(runs, 3);
  cache.advance_clock(std::chrono::seconds(900));
  EXPECT_TRUE(cache.cached_request("next", false, "host\nme", [&] { return ++runs, value(5); }));
}

TEST(PrRequestCache, TwentyFourRememberedLeastRecentlyUsedGoesFirst) {
  PrRequestCache cache;
  int runs = 0;
  auto ok = [&] { return ++runs, value(runs); };
  for (int i = 0; i < 24; ++i) ASSERT_TRUE(cache.cached_request("k" + std::to_string(i), false, "a", ok));
  ASSERT_TRUE(cache.cached_request("k0", false, "a", ok));  // now the most recent
  ASSERT_TRUE(cache.cached_request("k24", false, "a", ok));  // pushes k1 out
  EXPECT_EQ(runs, 25);
  ASSERT_TRUE(cache.cached_request("k0", false, "a", ok));
  EXPECT_EQ(runs, 25);
  ASSERT_TRUE(cache.cached_request("k1", false, "a", ok));
  EXPECT_EQ(runs, 26);
}

TEST(PrRequestCache, RemovedWhileRunningAnswersButIsNotRemembered) {
  PrRequestCache cache;
  Gate gate;
  int runs = 0;
  auto first = std::async(std::launch::async, [&] {
    return cache.cached_request("false:https://h/o/r/pull/1::", false, "a", [&] {
      ++runs;
      return gate.wait_then(value(1));
    });
  });
  while (gate.started.load() == 0) std::this_thread::yield();
  cache.remove_prefix("false:https://h/o/r/pull/1:");
  gate.release();
  EXPECT_TRUE(first.get());
  ASSERT_TRUE(cache.cached_request("false:https://h/o/r/pull/1::", false, "a", [&] { return ++runs, value(2); }));
  EXPECT_EQ(runs, 2);
}

TEST(PrRequestCache, AnAbnormalEndLeavesNothingBehind) {
  PrRequestCache cache;
  auto broken = cache.cached_request("k", false, "a", []() -> Result { throw std::runtime_error("lost"); });
  EXPECT_EQ(broken.error().kind, Kind::Failed);
  // The next caller starts anew instead of inheriting the failure.
  auto next = cache.cached_request("k", false, "a", [] { return value(3); });
  ASSERT_TRUE(next);
}

}  // namespace
}  // namespace tavik::engine
