#pragma once
// Dropping the work a stopped runtime never ran destroys suspended tasks,
// and a destroyed task may still wake others: a wait it held, a host it
// was the last to keep. Those others are being dropped as well, and the
// channels they waited on may already have been given up by their
// service, which leaves a channel that believes a receiver waits where
// none does. While a thread drops work, the wake-ups of the watches and
// notifications are skipped: nothing will run again to hear them.
//
//   { async::DroppingWork dropping; pool.shutdown(); }

namespace tavik::async {

// Marks the current thread as dropping a runtime's work for its lifetime.
class DroppingWork {
 public:
  DroppingWork();
  ~DroppingWork();
  DroppingWork(const DroppingWork&) = delete;
  DroppingWork& operator=(const DroppingWork&) = delete;

 private:
  bool outer_;
};

// True on a thread inside a `DroppingWork`.
bool dropping_work();

}  // namespace tavik::async
