#pragma once
// The diff sync's work, one serial lane per checkout: the captures, watch
// set-ups, diff requests and discards of one checkout run one after
// another on a thread of that lane, while other checkouts' lanes go on
// beside it, so a checkout whose git hangs holds back only its own work
// and no thread of the runtime's blocking pool. A lane's thread ends once
// its queue is empty. Stopping the lanes ends every running git at once
// and waits for the lanes' threads.
//
//   lanes.post(root, [&] { capture(root); });
//   auto diff = co_await repos::on_lane(lanes, root, [&] { return diff_of(root); });

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/repos/git_runner.hpp"

namespace tavik::engine::repos {

class CheckoutLanes {
 public:
  CheckoutLanes() = default;
  ~CheckoutLanes() { shutdown(); }
  CheckoutLanes(const CheckoutLanes&) = delete;
  CheckoutLanes& operator=(const CheckoutLanes&) = delete;

  // Queues `job` on the lane of `key`, behind the jobs queued there
  // before it. It runs under `stop` (a stop of the lanes' own when none),
  // which shutting down stops too. After shutdown a job still runs, at
  // once on the calling thread, its git failing without starting.
  void post(const std::string& key, std::function<void()> job, std::shared_ptr<GitStop> stop = nullptr);
  // Ends every running git, refuses git to what still runs or comes, and
  // waits for the lanes' threads. A second call returns at once.
  void shutdown();
  // Stopped by `shutdown`: for work off the lanes that must end with them.
  const std::shared_ptr<GitStop>& stop() const { return stop_; }

 private:
  struct Job {
    std::function<void()> run;
    std::shared_ptr<GitStop> stop;
  };
  struct Lane {
    std::deque<Job> queue;
    bool running = false;
    std::thread thread;  // the last one started; joined before the next
    std::shared_ptr<GitStop> current;
  };
  void drain(const std::string& key);

  const std::shared_ptr<GitStop> stop_ = std::make_shared<GitStop>();
  std::mutex mutex_;  // guards the fields below; never held while a job runs
  bool stopping_ = false;
  std::map<std::string, Lane, std::less<>> lanes_;
};

// How a request's job treats the request going away: its git is stopped
// (a diff nobody waits for), or it runs to its end as a task of its own
// (a discard the person confirmed).
enum class LaneJob { EndsWithItsRequest, RunsToItsEnd };

namespace detail {
template <class F>
using LaneResult = std::invoke_result_t<F&>;
}

// Runs `f` on the lane of `key` and resumes the task with its value on
// the task's own executor.
template <class F>
boost::asio::awaitable<detail::LaneResult<F>> on_lane(CheckoutLanes& lanes, std::string key, F f, LaneJob kind) {
  using R = detail::LaneResult<F>;
  static_assert(!std::is_void_v<R>, "a lane job gives a value");
  auto start = [&lanes, key = std::move(key), kind](auto handler, F f) {
    std::shared_ptr<GitStop> stop;
    if (kind == LaneJob::EndsWithItsRequest) {
      stop = std::make_shared<GitStop>();
      auto slot = boost::asio::get_associated_cancellation_slot(handler);
      if (slot.is_connected()) slot.assign([stop](boost::asio::cancellation_type) { stop->stop(); });
    }
    auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
    // Held in a shared pointer: a job is a copyable function.
    auto state = std::make_shared<std::tuple<F, decltype(handler), decltype(work)>>(std::move(f), std::move(handler),
                                                                                   std::move(work));
    lanes.post(
        key,
        [state] {
          auto& [fn, h, w] = *state;
          R value = fn();
          auto where = w.get_executor();
          boost::asio::post(where, [state, value = std::move(value)]() mutable {
            auto& handler = std::get<1>(*state);
            if (auto slot = boost::asio::get_associated_cancellation_slot(handler); slot.is_connected()) slot.clear();
            std::move(handler)(std::move(value));
          });
        },
        std::move(stop));
  };
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(R)>(
      std::move(start), boost::asio::use_awaitable, std::move(f));
}

}  // namespace tavik::engine::repos
