/*
 * Each lane moves between idle and running under `mutex_`: `post` starts a thread when `running`
 * is false, and `drain` clears it when it finds the queue empty, so no job is left behind between
 * the two. `shutdown` turns `stopping_` on once, after which `post` runs jobs on its caller's
 * thread.
 */
#include "engine/checkout_diffs/checkout_lanes.hpp"

#include <pthread.h>

namespace tavik::engine::repos {

void CheckoutLanes::post(const std::string& key, std::function<void()> job, std::shared_ptr<GitStop> stop) {
  if (!stop) stop = stop_;
  std::thread finished;
  bool queued = false;
  {
    std::lock_guard lock(mutex_);
    if (!stopping_) {
      queued = true;
      Lane& lane = lanes_[key];
      lane.queue.push_back({std::move(job), std::move(stop)});
      if (!lane.running) {
        lane.running = true;
        // The lane's last thread has left its loop: joining it cannot wait.
        finished = std::move(lane.thread);
        lane.thread = std::thread([this, key] {
          ::pthread_setname_np(::pthread_self(), "checkout-lane");
          drain(key);
        });
      }
    }
  }
  if (finished.joinable()) finished.join();
  if (queued) return;
  // Stopped: the job runs here, its git refused.
  stop->stop();
  GitStopScope scope(stop);
  job();
}

void CheckoutLanes::drain(const std::string& key) {
  for (;;) {
    Job job;
    {
      std::lock_guard lock(mutex_);
      // Lanes are never erased, so the key is always found, and map nodes stay put while other
      // lanes are added.
      Lane& lane = lanes_.find(key)->second;
      if (lane.queue.empty()) {
        lane.running = false;
        lane.current.reset();
        return;
      }
      job = std::move(lane.queue.front());
      lane.queue.pop_front();
      // A job queued before the shutdown still runs, so that whoever waits for its result gets
      // one.
      if (stopping_) job.stop->stop();
      lane.current = job.stop;
    }
    GitStopScope scope(job.stop);
    job.run();
  }
}

void CheckoutLanes::shutdown() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    stop_->stop();
    for (auto& [key, lane] : lanes_) {
      if (lane.current) lane.current->stop();
      for (Job& queued : lane.queue) queued.stop->stop();
      if (lane.thread.joinable()) threads.push_back(std::move(lane.thread));
    }
  }
  // Joined without the lock, which `drain` needs to reach its end.
  for (std::thread& t : threads) t.join();
}

}  // namespace tavik::engine::repos
