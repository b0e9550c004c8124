#include "engine/core/runtime.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <iterator>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "async/teardown.hpp"
#include "base/memory.hpp"
#include "base/slices.hpp"

namespace tavik::engine {
namespace {

// Every runtime alive in the process, for `Runtime::current`.
struct LiveRuntimes {
  std::mutex mutex;  // guards runtimes
  std::vector<Runtime*> runtimes;
};

LiveRuntimes& live() {
  static LiveRuntimes l;
  return l;
}

// How long a thread's share of a memory release waits for the other
// threads of its pool to take theirs.
constexpr auto kWaitForOthers = std::chrono::milliseconds(5);

}  // namespace

void Runtime::block_on_void(Task<void> task) {
  boost::asio::co_spawn(workers_, std::move(task), boost::asio::use_future).get();
}

EngineResult<std::unique_ptr<Runtime>> Runtime::create(std::size_t workers) {
  if (workers == 0) workers = std::max<std::size_t>(2, base::usable_cores());
  // Blocking calls are short store writes and bounded waits; a handful of
  // threads keeps several of them going without starving anything.
  constexpr std::size_t kBlockingThreads = 4;
  // Building a large reply is CPU-bound: a quarter of the workers' number
  // (two at least) keeps several going while most workers stay free.
  const std::size_t builders = std::max<std::size_t>(2, workers / 4);
  // The pools start their threads in their constructors, which report a
  // system out of threads by throwing; that is a failure of the command.
  try {
    auto rt = std::unique_ptr<Runtime>(new Runtime(workers, kBlockingThreads, builders));
    std::lock_guard lock(live().mutex);
    live().runtimes.push_back(rt.get());
    return rt;
  } catch (const std::system_error& e) {
    return std::unexpected(EngineError(base::io_error_from_errno("start the threads of", "the runtime", e.code().value())));
  }
}

Runtime::~Runtime() {
  {
    std::lock_guard lock(live().mutex);
    std::erase(live().runtimes, this);
  }
  workers_.stop();
  blocking_.stop();
  builders_.stop();
  workers_.join();
  blocking_.join();
  builders_.join();
  // Tasks left unfinished are dropped while every pool still has its
  // services: a task of one pool may hold a strand of another, whose
  // release needs that pool's strand service. Dropping a suspended
  // coroutine posts its frame's release to the pool it ran on, so a few
  // rounds take the chains of tasks waiting across the pools.
  // Nothing runs any more to hear a wake-up a dropped task gives.
  async::DroppingWork dropping;
  for (int round = 0; round < 4; ++round) {
    workers_.drop_pending_work();
    blocking_.drop_pending_work();
    builders_.drop_pending_work();
  }
}

void Runtime::release_free_memory() {
  // Each round makes every thread look at its heap and hands pages back,
  // which costs every processor a flush of its address caches: a burst of
  // closed documents is one round now and one when the gap has passed.
  const auto now = std::chrono::steady_clock::now();
  std::unique_lock lock(release_mutex_);
  if (release_set_) return;
  if (now - last_release_ >= kReleaseGap) {
    last_release_ = now;
    lock.unlock();
    release_round();
    return;
  }
  release_set_ = true;
  release_timer_.expires_at(last_release_ + kReleaseGap);
  release_timer_.async_wait([this](boost::system::error_code ec) {
    if (ec) return;
    {
      std::lock_guard set(release_mutex_);
      release_set_ = false;
      last_release_ = std::chrono::steady_clock::now();
    }
    release_round();
  });
}

void Runtime::release_round() {
  // One job per thread of a pool, each waiting a moment for the others to
  // start, so that they land on distinct threads; a thread busy with other
  // work is not waited for long.
  struct Round {
    explicit Round(std::size_t n) : left(n) {}
    std::mutex mutex;
    std::condition_variable all_started;
    std::size_t left;  // guarded by mutex
  };
  // A round asked for while one runs is that round: a burst of closed
  // documents keeps no thread waiting more than once.
  const std::size_t jobs = threads_[0] + threads_[1] + threads_[2];
  std::size_t idle = 0;
  if (!release_jobs_left_.compare_exchange_strong(idle, jobs)) return;
  Pool* pools[] = {&workers_, &blocking_, &builders_};
  for (std::size_t p = 0; p < std::size(pools); ++p) {
    auto round = std::make_shared<Round>(threads_[p]);
    for (std::size_t i = 0; i < threads_[p]; ++i)
      boost::asio::post(*pools[p], [this, round] {
        base::release_free_memory();
        {
          std::unique_lock lock(round->mutex);
          if (--round->left == 0)
            round->all_started.notify_all();
          else
            round->all_started.wait_for(lock, kWaitForOthers, [&] { return round->left == 0; });
        }
        release_jobs_left_.fetch_sub(1);
      });
  }
}

Runtime* Runtime::current() {
  std::lock_guard lock(live().mutex);
  for (Runtime* rt : live().runtimes) {
    if (rt->workers_.get_executor().running_in_this_thread() || rt->blocking_.get_executor().running_in_this_thread() ||
        rt->builders_.get_executor().running_in_this_thread())
      return rt;
  }
  return nullptr;
}

}  // namespace tavik::engine
