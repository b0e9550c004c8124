#pragma once
// Real processes for the process tests: started through our own child
// handle, read from their output, waited for with bounded polls.
#include <sys/prctl.h>
#include <sys/wait.h>

#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <istream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "harness/process/child.hpp"
#include "harness/process/proc_table.hpp"
#include "support/runtime.hpp"

namespace tavik::harness::process::testing_support {

using namespace std::chrono_literals;

// Polls `done` every 10 ms for at most `limit`.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

inline Command sh(const std::string& script) {
  Command cmd("/bin/sh");
  cmd.args = {"-c", script};
  return cmd;
}

inline Child start(tavik::testing::Runtime& rt, const Command& cmd) {
  auto child = Child::spawn(rt.executor(), cmd);
  if (!child) throw std::runtime_error("spawn failed: " + child.error().message());
  return std::move(*child);
}

// The next line the stream gives (without its line feed), waiting at most
// the runtime's limit.
inline std::string read_line(tavik::testing::Runtime& rt, boost::asio::posix::stream_descriptor& in) {
  return rt.run([&]() -> boost::asio::awaitable<std::string> {
    std::string line;
    boost::system::error_code ec;
    // One byte at a time, so nothing after the line is taken from the pipe.
    char c = 0;
    while (true) {
      auto n = co_await in.async_read_some(boost::asio::buffer(&c, 1),
                                           boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec || n == 0 || c == '\n') break;
      line.push_back(c);
    }
    co_return line;
  }());
}

// Whether the process `pid` with start time `start` is over: gone, replaced
// by another process, or exited and waiting to be reaped.
inline bool over(pid_t pid, std::uint64_t start) {
  auto info = proc_table::info(pid);
  return !info || info->start != start || info->zombie();
}

// Makes this test process the reaper of orphans below it, so that orphans
// are reaped (here) instead of lingering under a pid 1 that may not reap.
// Reaps `pids` in the background while it lives.
class OrphanReaper {
 public:
  OrphanReaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
  ~OrphanReaper() {
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  void reap(pid_t pid) {
    threads_.emplace_back([this, pid] {
      const auto deadline = std::chrono::steady_clock::now() + 30s;
      while (!stop_ && std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) != 0) return;
        std::this_thread::sleep_for(5ms);
      }
    });
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

}  // namespace tavik::harness::process::testing_support
