#pragma once
// Memory about to be written for the first time, its pages taken in ahead
// of the writer on a thread of their own.
//
//   base::FaultAhead ahead({{at, bytes}}, 32);  // while the fill below runs
//   fill(at, bytes);

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

namespace tavik::base {

// Memory not yet written: `bytes` from address `at`.
struct Unwritten {
  std::uintptr_t at = 0;
  std::size_t bytes = 0;
};

// A process takes in each page of new memory when it first writes it, and
// for a large first write (a long parse's tree, a large import's arrays)
// that costs the writer about as much as its own work. While another core
// is free, a FaultAhead takes the pages in for it: a thread of its own
// faults in the whole pages of the rooms for writing, as a first write
// would, but without writing, so what they hold stays as it is. Only whole
// pages: the one a room begins or ends in may hold other memory, or memory
// that may not be written. The rooms are taken in `slices` rounds, the next
// slice of each in every round, as a writer that fills them side by side
// reaches them.
//
// Paced (one room and a `lead`), the writer tells through `reached()` how
// far it has got, an address in the room, and the thread keeps within
// `lead` bytes ahead of that, so the part of the room the writer never
// reaches is never taken in; once the writer stores kStop, the thread ends.
//
// Where the system cannot be asked to, fewer than two cores are usable or
// no thread can be had, it does nothing: each page then comes in when it is
// first written. Going, it stops a paced thread and waits for the thread.
class FaultAhead {
 public:
  static constexpr std::uintptr_t kStop = UINTPTR_MAX;

  FaultAhead(std::vector<Unwritten> rooms, std::size_t slices);
  FaultAhead(Unwritten room, std::size_t slices, std::size_t lead);
  FaultAhead(const FaultAhead&) = delete;
  FaultAhead& operator=(const FaultAhead&) = delete;
  ~FaultAhead();

  // Whether a thread takes the pages in.
  bool running() const noexcept { return thread_.joinable(); }

  // A paced one's writer stores its place here (or kStop) and notifies the
  // waiter; it starts at the room's beginning.
  std::atomic<std::uintptr_t>& reached() noexcept { return reached_; }

 private:
  void start();
  void fault_in();

  std::vector<Unwritten> rooms_;
  std::size_t slices_ = 1;
  std::size_t lead_ = 0;  // 0: not paced
  std::atomic<std::uintptr_t> reached_{0};
  std::thread thread_;
};

}  // namespace tavik::base
