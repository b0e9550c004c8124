// The process's log sink as threads that outlive `main` see it.

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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

// Outside text is logged as a short excerpt ending on a whole character,
// and any field past the field bound is cut the same way on its way out.
TEST(Log, OutsideTextIsLoggedAsAnExcerpt) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string want;
  };
  const Case cases[] = {
      {"short", 200, "short"},
      {std::string(10, 'x'), 10, std::string(10, 'x')},
      {std::string(11, 'x'), 10, std::string(10, 'x') + "\u2026 (1 more bytes)"},
      // "é" is two bytes: a cut inside it leaves it out whole.
      {"abc\xC3\xA9", 4, "abc\u2026 (2 more bytes)"},
      {"ab\xE2\x82\xAC", 3, "ab\u2026 (3 more bytes)"},
  };
  for (const Case& c : cases) EXPECT_EQ(log_excerpt(c.text, c.limit), c.want) << c.text;

  struct Kept : LogSink {
    LogLevel max_level() const override { return LogLevel::Trace; }
    bool enabled(LogLevel, std::string_view) const override { return true; }
    void write(const LogEvent& e) override {
      for (const LogField& f : e.fields) sizes.push_back(f.value.size());
    }
    std::vector<std::size_t> sizes;
  };
  auto sink = std::make_shared<Kept>();
  auto previous = set_log_sink(sink);
  log(LogLevel::Warn, "t", "m", {{"small", "x"}, {"huge", std::string(8 << 20, 'h')}});
  set_log_sink(previous);
  ASSERT_EQ(sink->sizes.size(), 2u);
  EXPECT_EQ(sink->sizes[0], 1u);
  EXPECT_LT(sink->sizes[1], kLogFieldLimit + 64);
}

}  // namespace
}  // namespace tavik::base
