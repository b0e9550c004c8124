#pragma once
// A FIFO laid where a read expects a file, and a bounded wait for work that
// a FIFO could stall. A reader that waits in the open of a FIFO for a
// writer only goes on once someone opens its other side; `Fifo::release`
// does that, so a test that finds such a wait fails instead of hanging.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <atomic>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>

namespace tavik::testing {

class Fifo {
 public:
  explicit Fifo(std::filesystem::path path) : path_(std::move(path)) {
    if (::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + path_.string());
  }
  Fifo(const Fifo&) = delete;
  Fifo& operator=(const Fifo&) = delete;
  ~Fifo() { release(); }

  const std::filesystem::path& path() const { return path_; }

  // Opens the write side without waiting and closes it again: a reader
  // waiting in its open goes on and reads the end of the file. Nothing
  // happens when no reader has it open.
  void release() const { release(path_); }
  static void release(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }

 private:
  std::filesystem::path path_;
};

// `work`'s result, run on a thread of its own; none when it has not come
// within `limit`. Then `unstick` is called until the work ends (releasing
// the FIFOs it may wait on), so the thread never outlives the call.
template <class Work, class Unstick>
auto answered_within(std::chrono::milliseconds limit, Work work, Unstick unstick)
    -> std::optional<std::invoke_result_t<Work&>> {
  auto pending = std::async(std::launch::async, std::move(work));
  if (pending.wait_for(limit) == std::future_status::ready) return pending.get();
  while (pending.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) unstick();
  pending.get();
  return std::nullopt;
}

// `answered_within` while another thread calls `swap` over and over, as a
// file is exchanged for a FIFO and back under the reads; the swapping stops
// once the work has ended.
template <class Swap, class Work, class Unstick>
auto answered_while_swapping(std::chrono::milliseconds limit, Swap swap, Work work, Unstick unstick)
    -> std::optional<std::invoke_result_t<Work&>> {
  std::atomic<bool> stop = false;
  std::thread swapper([&] {
    while (!stop) swap();
  });
  auto out = answered_within(limit, std::move(work), std::move(unstick));
  stop = true;
  swapper.join();
  return out;
}

}  // namespace tavik::testing
