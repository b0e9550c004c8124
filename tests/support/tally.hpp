#pragma once
// Counts events from any thread; a test waits for a number of them, never
// longer than a generous limit.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tavik::testing {

class Tally {
 public:
  void add() {
    std::lock_guard l(m_);
    ++n_;
    cv_.notify_all();
  }
  // False when the count was not reached within a minute.
  bool reach(int n) {
    std::unique_lock l(m_);
    return cv_.wait_for(l, std::chrono::seconds(60), [&] { return n_ >= n; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int n_ = 0;
};

}  // namespace tavik::testing
