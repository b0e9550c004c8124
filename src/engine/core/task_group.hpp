#pragma once
// Background tasks of a service that end together: each runs on the
// runtime the group was last reached from, raced against the group's
// shutdown, and the shutdown waits a bounded time for them.
//
//   auto group = std::make_shared<TaskGroup>();
//   group->spawn([weak] { return follow(weak); });   // nothing outside a runtime
//   group->shutdown(std::chrono::seconds(10));      // stop, wait, refuse new tasks
//
// Threads: every operation may be called from any thread. A task ends at
// its next suspension point once the shutdown comes, its guards releasing
// what it holds.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "async/watch.hpp"

namespace tavik::engine {

class TaskGroup : public std::enable_shared_from_this<TaskGroup> {
 public:
  using Body = std::function<boost::asio::awaitable<void>()>;

  // Starts `body` as a tracked task; nothing outside a runtime (none known
  // yet) or after the shutdown.
  void spawn(Body body);
  // The blocking pool of the runtime the group was last reached from.
  std::optional<boost::asio::any_io_executor> blocking_pool();
  // Turns true once the group shuts down.
  async::WatchReceiver<bool> stopping() const { return stop_.subscribe(); }
  // Refuses new tasks and tells the running ones to end.
  void close();
  // `close`, then waits up to `wait` for the tasks to end; the number still
  // running after it.
  std::size_t shutdown(std::chrono::milliseconds wait);

 private:
  // The executor to run a task on: the caller's runtime, else the last one.
  std::optional<boost::asio::any_io_executor> pick();

  std::mutex mutex_;  // guards the fields below
  std::condition_variable ended_;
  std::size_t live_ = 0;
  bool closed_ = false;
  std::optional<boost::asio::any_io_executor> executor_;
  std::optional<boost::asio::any_io_executor> blocking_;
  async::WatchSender<bool> stop_{false};
};

// Sleeps `delay`, in short steps so that a stopping group is not kept
// waiting; false when `stop` turned true (or closed) meanwhile.
boost::asio::awaitable<bool> sleep_unless_stopped(std::chrono::milliseconds delay, async::WatchReceiver<bool>& stop);

}  // namespace tavik::engine
