#pragma once
// Threads started one per piece of work, each of which its owner must see
// end before it goes (the work uses the owner): one that has ended is
// joined as the next starts, or when asked, and the rest are waited for
// when the owner joins them all.
//
//   threads.start([this] { answer(); });   // those that ended joined first
//   threads.join_all();                    // at the owner's end

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tavik::engine {

class WorkThreads {
 public:
  WorkThreads() = default;
  ~WorkThreads() { join_all(); }
  WorkThreads(const WorkThreads&) = delete;
  WorkThreads& operator=(const WorkThreads&) = delete;

  // Runs `work` on a thread of its own, once those that have ended are
  // joined.
  void start(std::function<void()> work);
  // Joins the threads whose work has ended; waits for none.
  void join_ended();
  // Waits for the work of every thread started. The calling thread, when
  // it is one of them (its work may hold the last reference to the owner),
  // is detached instead.
  void join_all();

 private:
  struct Thread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  void join_ended_locked();

  // Guards threads_; taken after the owner's locks, and held over the join
  // of ended threads only.
  std::mutex mutex_;
  std::vector<Thread> threads_;
};

}  // namespace tavik::engine
