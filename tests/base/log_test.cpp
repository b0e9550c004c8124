// The process's log sink as threads that outlive `main` see it.

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <thread>

#include "base/log.hpp"

namespace tavik::base {
namespace {

// A detached thread (an update's proof, a blocking job) may still log while
// the process exits: it finds a sink that works, never one being destroyed.
TEST(Log, AThreadLoggingWhileTheProcessExitsFindsAWorkingSink) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    struct Counting : LogSink {
      LogLevel max_level() const override { return LogLevel::Info; }
      bool enabled(LogLevel, std::string_view) const override { return true; }
      void write(const LogEvent&) override { written.fetch_add(1); }
      std::atomic<std::uint64_t> written{0};
    };
    auto sink = std::make_shared<Counting>();
    set_log_sink(sink);
    std::thread([] {
      for (;;) TAVIK_LOG_INFO("tavik_test", "still here");
    }).detach();
    while (sink->written.load() < 1000) std::this_thread::yield();
    sink.reset();
    std::exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << (WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                            : "signal " + std::to_string(WTERMSIG(status)));
}

}  // namespace
}  // namespace tavik::base
