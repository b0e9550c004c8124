#pragma once
// A long CPU-bound pass over a range, cut into a few slices that run at
// once: the caller's thread takes the first, threads of their own the rest.
// For work done on a thread that may block anyway (a document opened on the
// blocking pool, a transcript's first frame); a short range runs on the
// caller's thread alone.
//
//   base::in_slices(items.size(), 512, [&](std::size_t begin, std::size_t end) {
//     for (std::size_t i = begin; i < end; ++i) out[i] = decode(items[i]);
//   });

#include <sched.h>

#include <algorithm>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

namespace tavik::base {

// The cores this process may run on (its affinity, so a process pinned to
// two cores of a large machine counts two); at least one.
inline std::size_t usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    return static_cast<std::size_t>(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

// Slices of one pass running at once, the caller's included.
inline constexpr std::size_t kMostSlices = 4;

// Calls `slice(begin, end)` for consecutive slices that together cover
// [0, n), each at least `least` long (but one), and returns once every one
// returned. Slices run on other threads: `slice` must not throw, and what
// they share they only read. When no thread can be started, the caller
// runs the rest itself.
template <class F>
void in_slices(std::size_t n, std::size_t least, const F& slice) {
  const std::size_t cores = usable_cores();
  const std::size_t count = std::clamp<std::size_t>(n / std::max<std::size_t>(least, 1), 1,
                                                    std::min(kMostSlices, cores));
  if (count <= 1) {
    slice(std::size_t{0}, n);
    return;
  }
  auto bound = [&](std::size_t k) { return n * k / count; };
  std::vector<std::thread> threads;
  threads.reserve(count - 1);
  std::size_t started = 1;
  try {
    for (; started < count; ++started)
      threads.emplace_back([&slice, from = bound(started), to = bound(started + 1)] { slice(from, to); });
  } catch (const std::system_error&) {
  }
  slice(std::size_t{0}, bound(1));
  for (std::size_t k = started; k < count; ++k) slice(bound(k), bound(k + 1));
  for (std::thread& t : threads) t.join();
}

}  // namespace tavik::base
