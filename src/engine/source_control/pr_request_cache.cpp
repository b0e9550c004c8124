/*
 * Answers a keyed request from memory, from a run already under way, or by starting a worker
 * thread. `admit` makes that choice under `mutex_`, and both the blocking and the coroutine entry
 * points go through it and differ only in how they wait. The worker runs the request without the
 * lock, records the outcome through `finish`, and then releases its waiters. Generation numbers
 * keep a run that was forgotten meanwhile from touching a newer run of the same key.
 */
#include "engine/source_control/pr_request_cache.hpp"

#include "engine/repos/git_runner.hpp"

namespace tavik::engine {

namespace {

using Kind = ChangeRequestError::Kind;

// Rounds down, and counts a `then` that lies after `now` as zero seconds, so an age is never
// negative.
std::chrono::seconds whole_seconds_since(PrRequestCache::Clock::time_point then, PrRequestCache::Clock::time_point now) {
  if (now < then) return std::chrono::seconds(0);
  return std::chrono::duration_cast<std::chrono::seconds>(now - then);
}

}  // namespace

PrRequestCache::PrRequestCache() : stop_(std::make_shared<repos::GitStop>()) {}

void PrRequestCache::stop() {
  stop_->stop();
}

// Stopping comes first so that the join does not wait out the running programs. The join must end
// before the members go, because the workers use `this`.
PrRequestCache::~PrRequestCache() {
  stop_->stop();
  workers_.join_all();
}

// Takes no lock itself: `admit` and `finish` call it while holding `mutex_`, and locking that
// again would deadlock.
PrRequestCache::Clock::time_point PrRequestCache::now() const { return Clock::now() + skew_; }

void PrRequestCache::advance_clock(std::chrono::seconds by) {
  std::lock_guard lock(mutex_);
  skew_ += by;
}

// A success lasts 300 seconds, or 15 for a refresh; a rate-limit failure lasts 900 either way;
// other failures last 60, or not at all for a refresh. Ages are whole seconds and must be below
// the limit: on a refresh, a success 14.9 seconds old counts as 14 and is served, while one of
// 15.0 is not.
bool PrRequestCache::fresh(const Remembered& entry, bool refresh, Clock::time_point now) const {
  std::chrono::seconds limit;
  if (entry.result)
    limit = refresh ? std::chrono::seconds(15) : std::chrono::seconds(300);
  else if (entry.result.error().kind == Kind::RateLimited)
    limit = std::chrono::seconds(900);
  else
    limit = refresh ? std::chrono::seconds(0) : std::chrono::seconds(60);
  return whole_seconds_since(entry.stored_at, now) < limit;
}

PrRequestCache::Admission PrRequestCache::admit(const std::string& key, bool refresh, const std::string& scope,
                                                Request request) {
  std::lock_guard lock(mutex_);
  workers_.join_ended();
  const auto at = now();
  for (auto it = recent_.begin(); it != recent_.end(); ++it) {
    if (it->key != key) continue;
    // Moves the entry to the recently used end without copying it; `back()` is then this entry.
    recent_.splice(recent_.end(), recent_, it);
    if (fresh(recent_.back(), refresh, at)) return recent_.back().result;
    break;
  }
  // Checked after the remembered answers and before the running ones: a paused scope still gets
  // fresh answers but does not join or start a request.
  if (auto limited = rate_limited_at_.find(scope); limited != rate_limited_at_.end()) {
    if (at < limited->second || whole_seconds_since(limited->second, at) < kRateLimitPause)
      return github_failure(Kind::RateLimited);
  }
  if (auto flight = in_flight_.find(key); flight != in_flight_.end()) return flight->second.answer;
  const std::uint64_t generation = next_generation_++;
  auto promise = std::make_shared<std::promise<Result>>();
  auto answer = std::make_shared<Answer>();
  answer->result = promise->get_future().share();
  in_flight_[key] = Flight{generation, answer};
  // The thread starts while `mutex_` is held, so even a very quick request cannot reach `finish`
  // before `admit` returns.
  workers_.start([this, key, generation, scope, request = std::move(request), promise, answer, stop = stop_] {
    // This is what waiters get if `request` throws; such an end is not remembered.
    Result result = github_failure(Kind::Failed);
    bool ended = false;
    try {
      repos::GitStopScope under(stop);
      result = request();
      ended = true;
    } catch (...) {
    }
    if (ended) {
      finish(key, generation, scope, result);
    } else {
      // An abnormal end leaves nothing behind: the next caller starts anew.
      std::lock_guard lock(mutex_);
      if (auto it = in_flight_.find(key); it != in_flight_.end() && it->second.generation == generation)
        in_flight_.erase(it);
    }
    // Set after the bookkeeping, so a released caller that asks again finds the run already gone
    // from `in_flight_`. The value must also come before `notify`, or a woken task could find the
    // future not ready and block its thread.
    promise->set_value(std::move(result));
    answer->done.notify();
  });
  return answer;
}

PrRequestCache::Result PrRequestCache::cached_request(const std::string& key, bool refresh, const std::string& scope,
                                                      Request request) {
  auto admitted = admit(key, refresh, scope, std::move(request));
  if (auto* ready = std::get_if<Result>(&admitted)) return std::move(*ready);
  return std::get<1>(admitted)->result.get();
}

boost::asio::awaitable<PrRequestCache::Result> PrRequestCache::request(std::string key, bool refresh,
                                                                       std::string scope, Request fetch) {
  auto admitted = admit(key, refresh, scope, std::move(fetch));
  if (auto* ready = std::get_if<Result>(&admitted)) co_return std::move(*ready);
  const std::shared_ptr<Answer> answer = std::get<1>(admitted);
  // The version is read before the answer is looked at: an answer set in
  // between has moved it on, so the wait below ends at once.
  const std::uint64_t seen = answer->done.version();
  if (answer->result.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
    co_await answer->done.wait_past(seen);
  co_return answer->result.get();
}

// Stores a finished run's answer, unless `remove_prefix` dropped the run or a newer one took its
// key.
void PrRequestCache::finish(const std::string& key, std::uint64_t generation, const std::string& scope,
                            const Result& result) {
  std::lock_guard lock(mutex_);
  const auto at = now();
  // Comes before the generation check, so a forgotten run that hit the limit still pauses its
  // scope.
  if (!result && result.error().kind == Kind::RateLimited) rate_limited_at_[scope] = at;
  auto it = in_flight_.find(key);
  if (it == in_flight_.end() || it->second.generation != generation) return;
  in_flight_.erase(it);
  // Keeps one entry per key; the push then makes it the most recent, and a 25th entry drops the
  // one unused longest.
  recent_.remove_if([&key](const Remembered& entry) { return entry.key == key; });
  recent_.push_back(Remembered{key, at, result});
  if (recent_.size() > kRemembered) recent_.pop_front();
}

void PrRequestCache::remove_prefix(std::string_view prefix) {
  std::lock_guard lock(mutex_);
  recent_.remove_if([prefix](const Remembered& entry) { return entry.key.starts_with(prefix); });
  std::erase_if(in_flight_, [prefix](const auto& entry) { return entry.first.starts_with(prefix); });
}

}  // namespace tavik::engine
