#include "platform/main_loop.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace tavik::platform::main_loop {
namespace {

std::atomic<bool> g_quit{false};
std::atomic<std::thread::id> g_main_thread{};

struct Queue {
  std::mutex mutex;  // guards jobs; the loop sleeps on it
  std::condition_variable wake;
  std::deque<std::function<void()>> jobs;
};

Queue& queue() {
  static Queue q;
  return q;
}

}  // namespace

void set_main_thread() { g_main_thread.store(std::this_thread::get_id()); }

bool on_main_thread() { return g_main_thread.load() == std::this_thread::get_id(); }

void post(std::function<void()> job) {
  auto& q = queue();
  {
    std::lock_guard lock(q.mutex);
    q.jobs.push_back(std::move(job));
  }
  q.wake.notify_all();
}

void run_until_quit() {
  set_main_thread();
  auto& q = queue();
  std::unique_lock lock(q.mutex);
  for (;;) {
    q.wake.wait(lock, [&] { return g_quit.load() || !q.jobs.empty(); });
    if (g_quit.load()) return;
    auto job = std::move(q.jobs.front());
    q.jobs.pop_front();
    // Jobs run without the lock, so they may queue further jobs.
    lock.unlock();
    job();
    lock.lock();
  }
}

void quit() {
  g_quit.store(true);
  auto& q = queue();
  // Taking the lock orders the flag before a loop that is about to sleep:
  // it either sees the flag in its check or is asleep and gets the wake-up.
  { std::lock_guard lock(q.mutex); }
  q.wake.notify_all();
}

bool quit_requested() { return g_quit.load(); }

}  // namespace tavik::platform::main_loop
