#include "engine/core/work_threads.hpp"

#include <utility>

namespace tavik::engine {

void WorkThreads::start(std::function<void()> work) {
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mutex_);
  join_ended_locked();
  std::thread thread([work = std::move(work), ended] {
    work();
    ended->store(true, std::memory_order_release);
  });
  threads_.push_back(Thread{std::move(thread), std::move(ended)});
}

void WorkThreads::join_ended() {
  std::lock_guard lock(mutex_);
  join_ended_locked();
}

void WorkThreads::join_ended_locked() {
  // A thread whose work has ended has nothing left to do but end, so the
  // join is at once.
  std::erase_if(threads_, [](Thread& t) {
    if (!t.ended->load(std::memory_order_acquire)) return false;
    t.thread.join();
    return true;
  });
}

void WorkThreads::join_all() {
  std::vector<Thread> threads;
  {
    std::lock_guard lock(mutex_);
    threads.swap(threads_);
  }
  for (Thread& t : threads) {
    if (!t.thread.joinable()) continue;
    if (t.thread.get_id() == std::this_thread::get_id())
      t.thread.detach();
    else
      t.thread.join();
  }
}

}  // namespace tavik::engine
