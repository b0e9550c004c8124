/*
 * A helper thread populates whole pages round by round with madvise, and the destructor joins it.
 * A paced helper sleeps on reached_ until the writer moves it on or stores kStop. A failed madvise
 * ends the helper early, leaving the remaining pages to the writer.
 */
#include "base/fault_ahead.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "base/slices.hpp"

namespace tavik::base {

FaultAhead::FaultAhead(std::vector<Unwritten> rooms, std::size_t slices)
    : rooms_(std::move(rooms)), slices_(std::max<std::size_t>(slices, 1)) {
  start();
}

FaultAhead::FaultAhead(Unwritten room, std::size_t slices, std::size_t lead)
    : rooms_{room}, slices_(std::max<std::size_t>(slices, 1)), lead_(std::max<std::size_t>(lead, 1)) {
  reached_.store(room.at);
  start();
}

FaultAhead::~FaultAhead() {
  if (!thread_.joinable()) return;
  // An unpaced thread never looks at reached_, so the join below waits until it has finished its
  // rooms or failed.
  if (lead_ != 0) {
    reached_.store(kStop, std::memory_order_release);
    reached_.notify_all();
  }
  thread_.join();
}

void FaultAhead::start() {
#ifdef MADV_POPULATE_WRITE
  if (rooms_.empty() || usable_cores() < 2) return;
  try {
    thread_ = std::thread([this] { fault_in(); });
  } catch (const std::system_error&) {
    // No thread to be had: each page comes in when it is first written.
  }
#endif
}

void FaultAhead::fault_in() {
#ifdef MADV_POPULATE_WRITE
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto down = [page](std::uintptr_t at) { return at / page * page; };
  // Where each room's next page to take in is: whole pages only.
  std::vector<std::uintptr_t> done;
  done.reserve(rooms_.size());
  for (const Unwritten& room : rooms_) done.push_back(down(room.at + page - 1));
  for (std::size_t k = 0; k < slices_; ++k) {
    for (std::size_t r = 0; r < rooms_.size(); ++r) {
      const Unwritten& room = rooms_[r];
      // Taking the remainder separately avoids multiplying the full size by k + 1, and the last
      // round still reaches the room's end: 10 bytes in 4 slices end at 2, 5, 7 and 10, before
      // rounding down to a page.
      const std::uintptr_t until =
          down(room.at + room.bytes / slices_ * (k + 1) + room.bytes % slices_ * (k + 1) / slices_);
      while (done[r] < until) {
        std::uintptr_t end = until;
        if (lead_ != 0) {
          const std::uintptr_t reached = reached_.load(std::memory_order_acquire);
          if (reached == kStop) return;
          end = std::min(until, down(reached + lead_));
          if (end <= done[r]) {
            // Returns at once if the value has changed since the load above, so a store made in
            // between is not missed.
            reached_.wait(reached, std::memory_order_acquire);
            continue;
          }
        }
        if (::madvise(reinterpret_cast<void*>(done[r]), end - done[r], MADV_POPULATE_WRITE) != 0) return;
        done[r] = end;
      }
    }
  }
#endif
}

}  // namespace tavik::base
