#include "platform/proc_stat.hpp"

#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace tavik::platform {
namespace {

// Fields 7 to 21 (tty to itrealvalue), whose values the parser only skips.
const std::string kMiddle = " 0 -1 4194560 100 0 0 0 1 2 3 4 20 0 1 0";
// Fields 23 to 49 (vsize to arg_end), skipped as well.
const std::string kAfterStart =
    " 1000 10 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0 2 3 4 5 6 1";

TEST(ProcStat, ReadsTheFieldsAfterTheLastParenthesisWhateverTheNameHolds) {
  struct Case {
    std::string line;
    std::optional<std::string> name;  // none: no stat
    char state = 0;
    std::int32_t ppid = 0, pgid = 0, sid = 0;
    std::uint64_t start = 0;
    std::optional<std::uint64_t> env_start, env_end;
  };
  const std::string full_tail = kAfterStart + " 7 8 0\n";
  const Case cases[] = {
      {"42 (sh) S 7 42 1" + kMiddle + " 250" + full_tail, "sh", 'S', 7, 42, 1, 250, 7, 8},
      {"42 (a) b (c)) Z 7 42 1" + kMiddle + " 250" + full_tail, "a) b (c)", 'Z', 7, 42, 1, 250, 7, 8},
      {"42 ()) R 0 0 0" + kMiddle + " 9" + full_tail, ")", 'R', 0, 0, 0, 9, 7, 8},
      {"42 (two\nlines ) S 1 2 3" + kMiddle + " 5" + full_tail, "two\nlines ", 'S', 1, 2, 3, 5, 7, 8},
      {"42 () S 1 2 3" + kMiddle + " 5" + full_tail, "", 'S', 1, 2, 3, 5, 7, 8},
      // An older kernel's line ends before the environment's bounds.
      {"42 (old) S 1 2 3" + kMiddle + " 5 1000 10\n", "old", 'S', 1, 2, 3, 5},
      // The start is the last field there is.
      {"42 (short) S 1 2 3" + kMiddle + " 5", "short", 'S', 1, 2, 3, 5},
      // Broken lines.
      {"42 (x S 1 2 3" + kMiddle + " 5\n", std::nullopt},
      {"42 x) S 1 2 3" + kMiddle + " 5\n", std::nullopt},
      {"42 (x) S 1 2 3" + kMiddle + "\n", std::nullopt},
      {"42 (x) S 7", std::nullopt},
      {"42 (x) SS 1 2 3" + kMiddle + " 5\n", std::nullopt},
      {"42 (x) S one 2 3" + kMiddle + " 5\n", std::nullopt},
      {"42 (x) S 1 2 3" + kMiddle + " 5x\n", std::nullopt},
      {"42 (x) S 1 2 3" + kMiddle + " -5\n", std::nullopt},
      {"42 (x) S 99999999999 2 3" + kMiddle + " 5\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto stat = parse_proc_stat(c.line);
    ASSERT_EQ(stat.has_value(), c.name.has_value());
    if (!stat) continue;
    EXPECT_EQ(stat->name, *c.name);
    EXPECT_EQ(stat->state, c.state);
    EXPECT_EQ(stat->ppid, c.ppid);
    EXPECT_EQ(stat->pgid, c.pgid);
    EXPECT_EQ(stat->sid, c.sid);
    EXPECT_EQ(stat->start_ticks, c.start);
    EXPECT_EQ(stat->env_start, c.env_start);
    EXPECT_EQ(stat->env_end, c.env_end);
  }
}

TEST(ProcStat, TellsALiveProcessAndAChildThatHasEnded) {
  auto self = read_proc_stat(::getpid());
  ASSERT_TRUE(self);
  EXPECT_EQ(self->state, 'R');
  EXPECT_EQ(self->ppid, ::getppid());
  EXPECT_EQ(self->pgid, ::getpgrp());
  EXPECT_EQ(self->sid, ::getsid(0));
  ASSERT_TRUE(self->env_start && self->env_end);
  EXPECT_LT(*self->env_start, *self->env_end);

  // This process started after the machine booted and before now.
  auto boot = boot_seconds();
  ASSERT_TRUE(boot);
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const auto started = *boot + self->start_ticks / clock_ticks_per_second();
  EXPECT_LE(started, static_cast<std::uint64_t>(now.tv_sec) + 1);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  // Not yet reaped: the child is a zombie until it is waited for.
  std::optional<ProcStat> ended;
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  ended = read_proc_stat(child);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->state, 'Z');
  EXPECT_EQ(ended->ppid, ::getpid());
  EXPECT_GE(ended->start_ticks, self->start_ticks);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_FALSE(read_proc_stat(child));

  EXPECT_FALSE(read_proc_stat(0));
  EXPECT_FALSE(read_proc_stat(-1));
}

// A process may give itself any name of up to 15 bytes, blanks,
// parentheses and a line break among them, and one that reads like the
// fields after it: its stat still tells its own parent, group and start.
TEST(ProcStat, TellsARealProcessWhateverNameItGaveItself) {
  struct Case {
    const char* set;
    std::string name;  // what the kernel keeps of it
  };
  const Case cases[] = {
      {"plain", "plain"},
      {") Z 1 1 1 0 -1", ") Z 1 1 1 0 -1"},
      {"a) b (c)", "a) b (c)"},
      {")", ")"},
      {"((((", "(((("},
      {"x)\n1 2 3) R", "x)\n1 2 3) R"},
      {"   ", "   "},
      {"", ""},
      {") S 1 2 3 4 5 6 7 8 9", ") S 1 2 3 4 5 6"},  // cut to 15 bytes
  };
  const auto self = read_proc_stat(::getpid());
  ASSERT_TRUE(self);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.set);
    int named[2], done[2];
    ASSERT_EQ(::pipe(named), 0);
    ASSERT_EQ(::pipe(done), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Named, the child says so and waits until the parent has read it.
      char byte = ::prctl(PR_SET_NAME, c.set, 0, 0, 0) == 0 ? 'y' : 'n';
      ::close(done[1]);
      [[maybe_unused]] auto wrote = ::write(named[1], &byte, 1);
      [[maybe_unused]] auto read = ::read(done[0], &byte, 1);
      ::_exit(0);
    }
    ::close(named[1]);
    ::close(done[0]);
    char byte = 0;
    EXPECT_EQ(::read(named[0], &byte, 1), 1);
    EXPECT_EQ(byte, 'y');
    const auto stat = read_proc_stat(child);
    ::close(done[1]);
    ::close(named[0]);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    ASSERT_TRUE(stat);
    EXPECT_EQ(stat->name, c.name);
    EXPECT_TRUE(stat->state == 'S' || stat->state == 'R') << stat->state;  // waiting, or about to
    EXPECT_EQ(stat->ppid, ::getpid());
    EXPECT_EQ(stat->pgid, ::getpgrp());
    EXPECT_EQ(stat->sid, ::getsid(0));
    EXPECT_GE(stat->start_ticks, self->start_ticks);
    ASSERT_TRUE(stat->env_start && stat->env_end);
    EXPECT_EQ(*stat->env_start, *self->env_start);
  }
}

}  // namespace
}  // namespace tavik::platform
