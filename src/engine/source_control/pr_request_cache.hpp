#pragma once
// The GitHub answers the change-request reads share: one request per key at
// a time, however many callers ask; recent answers (and failures) remembered
// for a while; and a 15-minute pause for an account GitHub rate-limited.
//
//   auto page = cache.cached_request("list:o/r:All:", refresh, scope, [&] { return fetch(); });
//   auto detail = co_await cache.request(key, refresh, scope, fetch);  // from a task
//
// A request runs on a thread of the cache's own, so it ends (and its answer
// is remembered) even when every caller stopped waiting, and a task that
// waits for it holds no thread: however long `gh` hangs, its callers cost
// the runtime nothing. The cache stops the requests still running (their
// `gh` is killed) when it is destroyed.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

#include "async/watch.hpp"
#include "engine/source_control/source_control.hpp"
#include "engine/core/work_threads.hpp"

namespace tavik::engine {

namespace repos {
class GitStop;
}

class PrRequestCache {
 public:
  using Result = GitHubResult<json::Value>;
  using Request = std::function<Result()>;
  using Clock = std::chrono::steady_clock;

  static constexpr std::size_t kRemembered = 24;
  static constexpr auto kRateLimitPause = std::chrono::seconds(900);

  PrRequestCache();
  ~PrRequestCache();
  PrRequestCache(const PrRequestCache&) = delete;
  PrRequestCache& operator=(const PrRequestCache&) = delete;

  // A fresh remembered answer for `key`; else `RateLimited` while `scope`
  // (the host and account the request acts for) cools down; else the answer
  // of the running request for `key`, or of a new one. Blocks.
  Result cached_request(const std::string& key, bool refresh, const std::string& scope, Request request);
  // The same answer for a task, which waits for a running request without
  // holding a thread. `request` must own what it uses: it may outlive the
  // task.
  boost::asio::awaitable<Result> request(std::string key, bool refresh, std::string scope, Request fetch);

  // Ends every request's program, running or to come: the engine's
  // teardown, for requests left to finish on their own.
  void stop();

  // Forgets the answers and running requests whose key starts with
  // `prefix` (a running one still answers its waiters).
  void remove_prefix(std::string_view prefix);

  // Tests: the clock the cache reads, moved on by hand.
  void advance_clock(std::chrono::seconds by);
  // That clock, for whatever else its client keeps for a time.
  Clock::time_point now() const;

 private:
  struct Remembered {
    std::string key;
    Clock::time_point stored_at;
    Result result;
  };
  // A running request's answer, set once; `done` moves on when it is.
  struct Answer {
    std::shared_future<Result> result;
    async::ChangeNotifier done;
  };
  struct Flight {
    std::uint64_t generation = 0;
    std::shared_ptr<Answer> answer;
  };
  // A remembered answer, or the running request's to wait for.
  using Admission = std::variant<Result, std::shared_ptr<Answer>>;

  Admission admit(const std::string& key, bool refresh, const std::string& scope, Request request);
  bool fresh(const Remembered& entry, bool refresh, Clock::time_point now) const;
  void finish(const std::string& key, std::uint64_t generation, const std::string& scope, const Result& result);

  mutable std::mutex mutex_;
  std::list<Remembered> recent_;  // least recently used first
  std::map<std::string, Flight, std::less<>> in_flight_;
  std::map<std::string, Clock::time_point> rate_limited_at_;  // by scope
  std::uint64_t next_generation_ = 0;
  std::chrono::seconds skew_{0};
  std::shared_ptr<repos::GitStop> stop_;
  WorkThreads workers_;  // the requests' threads
};

}  // namespace tavik::engine
