#pragma once
// The engine's asynchronous runtime: a pool of worker threads for tasks, a
// separate pool for blocking work (store calls, file syncs, waits), so a
// slow disk never holds up the RPC connections, and a small pool for tasks
// that build large replies (an agent's read of a long transcript), so one
// caller's big reads never take every worker from the others.
//
//   auto rt = TAVIK_TRY(Runtime::create());
//   auto result = rt->block_on(run_something());            // from a plain thread
//   auto page = co_await rt->on_blocking([&] { return read(...); });  // from a task

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

#include "async/run_on.hpp"
#include "engine/core/error.hpp"

namespace tavik::engine {

template <class T>
using Task = boost::asio::awaitable<T>;

class Runtime {
 public:
  // `workers` 0: one per processor core.
  [[nodiscard]] static EngineResult<std::unique_ptr<Runtime>> create(std::size_t workers = 0);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Stops the pools; tasks not yet finished are dropped.
  ~Runtime();

  // The runtime whose worker or blocking threads run the caller; null on
  // any other thread. For code that starts tasks of its own while being
  // called from a task.
  static Runtime* current();

  boost::asio::any_io_executor executor() { return workers_.get_executor(); }
  boost::asio::any_io_executor blocking_executor() { return blocking_.get_executor(); }
  boost::asio::any_io_executor builders_executor() { return builders_.get_executor(); }

  // Asks the allocator, on every thread of the runtime, to hand memory freed
  // by a large operation back to the system; returns at once. What a
  // thread frees of memory another thread allocated stays with that other
  // thread until it looks, and an idle thread never looks. A round runs at
  // most once in kReleaseGap: one asked for sooner after the last runs when
  // the gap has passed, for every ask in between.
  void release_free_memory();
  static constexpr std::chrono::milliseconds kReleaseGap{200};

  // Runs `task` on the workers and blocks the calling thread until it ends.
  // Never call it from a worker.
  template <class T>
  T block_on(Task<T> task) {
    if constexpr (std::is_void_v<T>) {
      block_on_void(std::move(task));
    } else {
      std::optional<T> value;
      block_on_void(async::detail::kept_in(std::move(task), value));
      return std::move(*value);
    }
  }

  // Runs `f` on the blocking pool and resumes the calling task on its own
  // executor with the result.
  template <class F>
  auto on_blocking(F f) -> Task<std::invoke_result_t<F&>> {
    return on_blocking_in(blocking_.get_executor(), std::move(f));
  }

  template <class F>
  static auto on_blocking_in(boost::asio::any_io_executor pool, F f) -> Task<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
      co_await async::detail::spawn_relayed(call(std::move(f)), async::detail::make_relay(pool));
    } else {
      std::optional<R> value;
      co_await async::detail::spawn_relayed(call_into(std::move(f), value), async::detail::make_relay(pool));
      co_return std::move(*value);
    }
  }

 private:
  // `f` as a task of its own, started where it is spawned.
  template <class F>
  static Task<void> call(F f) {
    f();
    co_return;
  }

  // The same for an `f` with a value, which goes to `out`: a local of the
  // waiting task, whose frame the spawn's completion holds until this ends.
  template <class F>
  static Task<void> call_into(F f, std::optional<std::invoke_result_t<F&>>& out) {
    out.emplace(f());
    co_return;
  }

  // A thread pool whose unfinished work can be dropped apart from its
  // services.
  class Pool : public boost::asio::thread_pool {
   public:
    using thread_pool::thread_pool;
    void drop_pending_work() { shutdown(); }
  };

  // block_on for every value type: the task puts its value where the
  // caller's block_on waits for it.
  void block_on_void(Task<void> task);

  Runtime(std::size_t workers, std::size_t blocking, std::size_t builders)
      : threads_{workers, blocking, builders},
        workers_(workers),
        blocking_(blocking),
        builders_(builders),
        release_timer_(workers_.get_executor()) {}
  // One job on each thread of every pool, handing its free memory back.
  void release_round();

  std::size_t threads_[3];  // of the workers, the blocking pool and the builders
  // Jobs of the memory release round in flight. Declared before the pools,
  // which run or drop their jobs before this goes.
  std::atomic<std::size_t> release_jobs_left_{0};
  std::mutex release_mutex_;  // guards the two below
  std::chrono::steady_clock::time_point last_release_{};  // when the last round started
  bool release_set_ = false;  // a round waits for the gap to pass
  Pool workers_;
  Pool blocking_;
  Pool builders_;
  // Declared after the pools: gone before them, its wait dropped with their
  // work.
  boost::asio::steady_timer release_timer_;
};

}  // namespace tavik::engine
