#pragma once
// Work run on a thread that may use only a few of this process's cores, and
// the threads seen working for it meanwhile: what a pass that sizes its
// threads by the cores it may use starts where they are few.
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace tavik::testing {

// How many threads of this process (or of the one `proc` names in /proc)
// are named `name` now.
inline std::size_t threads_named(const std::string& name, const std::filesystem::path& proc = "/proc/self") {
  std::size_t n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(proc / "task", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::ifstream in(it->path() / "comm");
    std::string comm;
    if (std::getline(in, comm) && comm == name) ++n;
  }
  return n;
}

// Runs `work` on a thread of its own, named `name` (which the threads it
// starts inherit until they name themselves) and allowed the first `cores`
// of this process's cores only (which they inherit too), and returns the
// most threads named `counted` seen at once until it returned. None when
// this process may not use that many cores. The threads are looked at over
// and over, not held to be counted: one that ends between two looks, or is
// not named yet, is missed, so the figure is at most the real one, and
// what it shows too many is too many for sure.
inline std::optional<std::size_t> most_threads_while_narrowed(std::size_t cores, const std::string& name,
                                                              const std::string& counted,
                                                              const std::function<void()>& work) {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  if (::sched_getaffinity(0, sizeof mine, &mine) != 0 || static_cast<std::size_t>(CPU_COUNT(&mine)) < cores)
    return std::nullopt;
  cpu_set_t narrowed;
  CPU_ZERO(&narrowed);
  for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE && static_cast<std::size_t>(kept) < cores; ++cpu)
    if (CPU_ISSET(cpu, &mine)) {
      CPU_SET(cpu, &narrowed);
      ++kept;
    }
  std::atomic<bool> done{false};
  std::atomic<bool> narrowed_ok{true};
  std::thread worker([&] {
    ::pthread_setname_np(::pthread_self(), name.c_str());
    narrowed_ok = ::sched_setaffinity(0, sizeof narrowed, &narrowed) == 0;
    if (narrowed_ok) work();
    done = true;
  });
  std::size_t most = 0;
  while (!done) {
    most = std::max(most, threads_named(counted));
    std::this_thread::yield();
  }
  worker.join();
  if (!narrowed_ok) return std::nullopt;
  return most;
}

}  // namespace tavik::testing
