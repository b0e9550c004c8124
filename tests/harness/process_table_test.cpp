/*
 * Checks the process table, the walk over parent links and the stopping of processes, partly on
 * literal rows and text, partly on real children. The real ones are started with start(), tell
 * their pids through echo $!, and are polled with eventually(), because fork and exec finish at no
 * fixed moment. A process is identified by pid and start time together, so a pid that was given
 * out again does not pass for the old one. Where a test follows an orphan to its end, an
 * OrphanReaper is created before the processes, so that the orphan is handed to this test process.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "harness/process/child.hpp"
#include "harness/process/proc_table.hpp"
#include "harness/process/process.hpp"
#include "harness/process/registry.hpp"
#include "process_test_support.hpp"
#include "support/log_capture.hpp"
#include "support/runtime.hpp"
#include "support/temp_dir.hpp"

namespace tavik::harness::process {
namespace {

using namespace std::chrono_literals;
using namespace testing_support;

// The result points into `table`, so the table has to outlive it; callers pass named tables, not
// temporaries. A pid without a row gives nullptr.
const ProcEntry* row_of(const ProcTable& table, pid_t pid) {
  auto it = std::find_if(table.begin(), table.end(), [pid](const ProcEntry& e) { return e.pid == pid; });
  return it == table.end() ? nullptr : &*it;
}

TEST(ProcTable, ReadsThisProcessAndItsParent) {
  auto table = proc_table::read();
  const auto* self = row_of(table, ::getpid());
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(self->ppid, ::getppid());
  EXPECT_EQ(self->pgid, ::getpgid(0));
  ASSERT_TRUE(self->start);
  // The single lookup and the table must agree to the microsecond, since identity checks compare
  // start times for equality.
  EXPECT_EQ(self->start, proc_table::start_time(::getpid()));
  // Started in the past, in microseconds since the epoch.
  const auto now_us = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  // A start time worked out from boot time and clock ticks need not match the wall clock exactly,
  // hence two seconds of slack.
  EXPECT_LE(*self->start, now_us + 2'000'000);
  // Seven days are 604'800'000'000 us, too much for a 32-bit int, so the factor carries ull. The
  // bound also catches a value in the wrong unit: seconds since the epoch would be far too small.
  EXPECT_GT(*self->start, now_us - 7ull * 24 * 3600 * 1'000'000);
  EXPECT_EQ(proc_table::start_time(-5), std::nullopt);
  EXPECT_EQ(proc_table::start_time(0), std::nullopt);
}

TEST(ProcTable, ParsesStatLinesWhoseNameHoldsBlanksAndParentheses) {
  // Follows state, ppid and pgid. Its first number is the session id and its 17th, 250, is field
  // 22 of the whole line, the start time in ticks.
  const std::string tail = " 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 250 0 0\n";
  // The name reaches from the first "(" to the last ")". Ending it at the first ")" would give "a"
  // and shift the state, ppid and the fields after them.
  auto info = proc_table::parse_stat("42 (a) b (c)) Z 7 42" + tail, 1000, 100);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->name, "a) b (c)");
  EXPECT_TRUE(info->zombie());
  EXPECT_EQ(info->ppid, 7);
  EXPECT_EQ(info->pgid, 42);
  EXPECT_EQ(info->sid, 1);
  // Boot at 1000 s, started 250 ticks (2.5 s) later.
  EXPECT_EQ(info->start, 1'002'500'000u);
  // Without a closing parenthesis the name has no end; the second line stops before the start
  // time. Both are rejected as a whole instead of giving a half-filled entry.
  EXPECT_FALSE(proc_table::parse_stat("42 (x S 7 42" + tail, 1000, 100));
  EXPECT_FALSE(proc_table::parse_stat("42 (x) S 7", 1000, 100));
}

TEST(ProcTable, ExecutableArgumentsAndName) {
  tavik::testing::Runtime rt;
  Command cmd("/bin/sh");
  // The ":" after sleep leaves the shell something to do, so it forks sleep instead of turning
  // into it, which would change the arguments and name read below.
  cmd.args = {"-c", "sleep 30; :", "\xff"};  // an argument that is not UTF-8
  cmd.process_group = 0;
  Child child = start(rt, cmd);
  // The byte 0xff comes back as U+FFFD, in UTF-8 the bytes ef bf bd, so the arguments read are
  // valid text.
  const std::vector<std::string> want{"/bin/sh", "-c", "sleep 30; :", "\xef\xbf\xbd"};
  ASSERT_TRUE(eventually([&] { return process_args(child.pid()) == want; }));
  // /bin/sh is often a symbolic link. The executable is reported as the resolved file, while the
  // name stays the one it was started under.
  EXPECT_EQ(process_exe(child.pid()), std::filesystem::canonical("/bin/sh"));
  EXPECT_EQ(process_name(child.pid()), "sh");
  // The sleep is a child of the shell; killing the shell alone would leave it running for up to 30
  // s.
  child.signal_group(SIGKILL);
  (void)rt.run(child.wait());
  EXPECT_EQ(process_args(child.pid()), std::nullopt);
  EXPECT_EQ(process_exe(child.pid()), std::nullopt);
}

TEST(TreeOf, WalksParentLinksOnce) {
  struct Case {
    const char* what;
    std::int32_t root;
    ProcTable table;
    std::vector<std::int32_t> want;
  };
  // Walking needs the pid and parent links alone, so the start time stays empty and the last field
  // 0.
  auto row = [](std::int32_t pid, std::int32_t ppid) { return ProcEntry{std::nullopt, pid, ppid, 0}; };
  // In the first case 11 and 12 are found under 10, then 13 under 11 and 14 under 13, while 20
  // hangs off 1 and stays out. In the cycle, 11 turns up again below 12 but is already listed, so
  // the walk ends.
  const Case cases[] = {
      {"depth first, in discovery order", 10, {row(11, 10), row(12, 10), row(13, 11), row(14, 13), row(20, 1)},
       {11, 12, 13, 14}},
      {"a cycle of parents ends", 10, {row(11, 10), row(12, 11), row(11, 12)}, {11, 12}},
      {"the root never lists itself", 10, {row(10, 11), row(11, 10)}, {11}},
      {"pids 0 and 1 are never descendants", 0, {row(1, 0), row(2, 0), row(0, 0)}, {2}},
      {"no children", 10, {row(11, 1)}, {}},
      {"empty table", 10, {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(tree_of(c.root, c.table), c.want) << c.what;
}

TEST(ParsePsLine, ReadsThreeColumns) {
  struct Case {
    std::string_view line;
    // No pair means that the line is rejected; `pgid` is then not compared.
    std::optional<std::pair<std::int32_t, std::int32_t>> pid_ppid;
    std::int32_t pgid;
  };
  // Pid and parent are required, the group is not: a third column that is absent or not a number
  // reads as 0 and the row is kept. 99999999999 exceeds the 32-bit maximum of 2147483647 and
  // rejects its line.
  const Case cases[] = {
      {"  123     1   123", {{123, 1}}, 123},
      {"   123 1", {{123, 1}}, 0},
      {"123 1 x", {{123, 1}}, 0},
      {"+123 -1 +5 extra", {{123, -1}}, 5},
      {"123", std::nullopt, 0},
      {"abc 1 2", std::nullopt, 0},
      {"- 1 2", std::nullopt, 0},
      {"123 99999999999 2", std::nullopt, 0},
      {"", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    auto row = parse_ps_line(c.line);
    ASSERT_EQ(row.has_value(), c.pid_ppid.has_value()) << c.line;
    if (!row) continue;
    EXPECT_EQ(row->pid, c.pid_ppid->first) << c.line;
    EXPECT_EQ(row->ppid, c.pid_ppid->second) << c.line;
    EXPECT_EQ(row->pgid, c.pgid) << c.line;
  }
  // The text holds no start time; the row gets the one that belongs to the live pid.
  auto self = parse_ps_line(std::to_string(::getpid()) + " 1 1");
  EXPECT_EQ(self->start, proc_table::start_time(::getpid()));
}

TEST(PsTable, NativeTableAndPsFallback) {
  tavik::testing::Runtime rt;
  auto native = rt.run(ps_table(rt.executor()));
  EXPECT_NE(row_of(native, ::getpid()), nullptr);
  // Called directly, because the table from ps_table does not tell which source its rows came
  // from.
  auto from_ps = rt.run(read_ps());
  ASSERT_TRUE(from_ps);
  const auto* self = row_of(*from_ps, ::getpid());
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(self->ppid, ::getppid());
  EXPECT_EQ(self->start, proc_table::start_time(::getpid()));
  // A ps that cannot be started gives nullopt, not an empty table, so failure stays distinct from
  // finding no rows.
  EXPECT_EQ(rt.run(read_ps("/nonexistent/ps")), std::nullopt);
}

// sh (root) -> sh (middle) -> sleep, and root -> sleep.
struct Tree {
  Child root;
  // These pids stay 0 when start_tree does not recognize the process in time, so tests assert that
  // they are set before using them.
  pid_t middle = 0;
  pid_t inner = 0;
  pid_t outer = 0;
};

// `root_prefix` runs in the root shell before it starts the others. A signal ignored there, as
// with trap '' TERM, stays ignored in the programs started from it, so the whole tree then
// withstands SIGTERM.
Tree start_tree(tavik::testing::Runtime& rt, const std::string& root_prefix = "") {
  // Root and middle write to the same pipe, so the order of the three pids depends on scheduling.
  // The waits keep both shells alive as parents.
  Command cmd = sh(root_prefix + "sh -c 'sleep 30 & echo $!; wait' & echo $!; sleep 31 & echo $!; wait");
  cmd.stdout_mode = Stdio::Pipe;
  cmd.process_group = 0;
  Tree t{start(rt, cmd)};
  auto out = t.root.take_stdout();
  std::vector<pid_t> pids;
  for (int i = 0; i < 3; ++i) pids.push_back(std::stoi(read_line(rt, *out)));
  // Told apart by what they run, once each has started its program.
  eventually([&] {
    // A sleep that is forked but not yet executed still shows its shell's three arguments and
    // passes for the middle. Each pid fills at most one slot per round, so three filled slots from
    // a fresh start mean that both sleeps have been recognized and the remaining pid is the
    // middle.
    t.middle = t.inner = t.outer = 0;
    for (pid_t p : pids) {
      auto args = process_args(p).value_or(std::vector<std::string>{});
      if (args == std::vector<std::string>{"sleep", "30"}) t.inner = p;
      else if (args == std::vector<std::string>{"sleep", "31"}) t.outer = p;
      else if (args.size() == 3 && args[1] == "-c") t.middle = p;
    }
    return t.middle && t.inner && t.outer;
  });
  return t;
}

TEST(Descendants, OfARealTreeWithTheirStartTimes) {
  tavik::testing::Runtime rt;
  Tree t = start_tree(rt);
  ASSERT_TRUE(t.middle && t.inner && t.outer);
  std::vector<Tracked> found;
  ASSERT_TRUE(eventually([&] {
    found = rt.run(tracked_descendants(t.root.pid(), rt.executor()));
    return found.size() == 3;
  }));
  std::vector<pid_t> pids;
  for (const auto& d : found) {
    pids.push_back(d.pid);
    EXPECT_EQ(d.start, proc_table::start_time(d.pid)) << d.pid;
  }
  // The order found depends on the table, so both lists are sorted before comparing.
  std::sort(pids.begin(), pids.end());
  std::vector<pid_t> want{t.middle, t.inner, t.outer};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(pids, want);
  t.root.signal_group(SIGKILL);
  (void)rt.run(t.root.wait());
}

TEST(StopTree, ATermIgnoringRootGetsKilledAfterTheGrace) {
  tavik::testing::Runtime rt;
  OrphanReaper reaper;
  Tree t = start_tree(rt, "trap '' TERM; ");
  ASSERT_TRUE(t.middle && t.inner && t.outer);
  const Tracked root{t.root.pid(), t.root.start()};
  // Read while the process lives; after the stop there may be no start time left to read.
  const auto inner_start = proc_table::start_time(t.inner).value();
  rt.run(stop_tree(root, 300ms, rt.executor()));
  auto status = rt.run(t.root.wait());
  ASSERT_TRUE(status);
  // "signal: 15" here would mean that the trap was not in place and the grace was not what ended
  // the root.
  EXPECT_EQ(status->display(), "signal: 9");
  EXPECT_TRUE(eventually([&] { return over(t.inner, inner_start); }));
}

TEST(StopTree, ReachesGroupMembersThatLeftTheTree) {
  tavik::testing::Runtime rt;
  OrphanReaper reaper;
  // The subshell exits at once: its sleep is no longer below the root, but
  // still in the root's group.
  Command cmd = sh("(sleep 30 & echo $!); sleep 31");
  cmd.stdout_mode = Stdio::Pipe;
  cmd.process_group = 0;
  Child root = start(rt, cmd);
  auto out = root.take_stdout();
  const pid_t stray = std::stoi(read_line(rt, *out));
  const auto stray_start = proc_table::start_time(stray).value();
  // Until the stray has this process as parent it can still be found through parent links, and the
  // stop would prove nothing about the group.
  ASSERT_TRUE(eventually([&] { return proc_table::info(stray)->ppid == ::getpid(); }));
  // waitpid works on own children alone. Asked before the handover it would fail and the reaping
  // thread would end at once.
  reaper.reap(stray);
  rt.run(stop_tree(Tracked{root.pid(), root.start()}, 2s, rt.executor()));
  EXPECT_TRUE(eventually([&] { return over(stray, stray_start); }));
  EXPECT_EQ(rt.run(root.wait())->display(), "signal: 15");
}

TEST(StopTracked, NeverSignalsAReusedPid) {
  tavik::testing::Runtime rt;
  Child child = start(rt, Command("/bin/sleep").arg("30"));
  const auto real = child.start().value();
  // Recorded with another start time: another process as far as we know.
  const Tracked stranger{child.pid(), real + 1};
  EXPECT_FALSE(still_same(stranger));
  EXPECT_TRUE(still_same(Tracked{child.pid(), real}));
  // Without a recorded start time the pid alone decides.
  EXPECT_TRUE(still_same(Tracked{child.pid(), std::nullopt}));
  rt.run(stop_tracked({stranger}, 50ms));
  rt.run(stop_tree(stranger, 50ms, rt.executor()));
  EXPECT_FALSE(child.has_exited().value());
  rt.run(stop_tracked({}, 5s));  // nothing to stop: returns at once
  // This process's group, init and every process are never targets.
  rt.run(stop_tracked({Tracked{0, std::nullopt}, Tracked{-1, std::nullopt}, Tracked{1, std::nullopt}}, 50ms));
  // Same pid, now with its true start time: the stop works, so the start time alone held back the
  // earlier ones.
  rt.run(stop_tracked({Tracked{child.pid(), real}}, 300ms));
  EXPECT_EQ(rt.run(child.wait())->display(), "signal: 15");
}

TEST(TerminateChild, TermFirstThenKillAfterTheGrace) {
  tavik::testing::Runtime rt;
  Command polite = sh("sleep 30");
  polite.process_group = 0;
  Child a = start(rt, polite);
  rt.run(terminate_child(a, 5s));
  EXPECT_EQ(a.status()->display(), "signal: 15");
  // terminate_child has reaped the child as well, so the status is known without a wait() and
  // there is no id left.
  EXPECT_EQ(a.id(), std::nullopt);

  // This child gets no group of its own. After the shell is killed, its last sleep runs out by
  // itself within 0.05 s.
  Command stubborn = sh("trap '' TERM; echo ready; while :; do sleep 0.05; done");
  stubborn.stdout_mode = Stdio::Pipe;
  Child b = start(rt, stubborn);
  auto out = b.take_stdout();
  ASSERT_EQ(read_line(rt, *out), "ready");  // SIGTERM is ignored from here on
  rt.run(terminate_child(b, 200ms));
  EXPECT_EQ(b.status()->display(), "signal: 9");

  // Reaped already: nothing to do.
  rt.run(terminate_child(b, 200ms));
  EXPECT_EQ(b.status()->display(), "signal: 9");
}

TEST(TerminateChild, AChildThatExitedHasItsGroupKilled) {
  tavik::testing::Runtime rt;
  OrphanReaper reaper;
  Command cmd = sh("sleep 30 & echo $!; exit 4");
  cmd.stdout_mode = Stdio::Pipe;
  cmd.process_group = 0;
  Child child = start(rt, cmd);
  auto out = child.take_stdout();
  const pid_t left = std::stoi(read_line(rt, *out));
  const auto left_start = proc_table::start_time(left).value();
  reaper.reap(left);
  // Waiting for the exit first makes terminate_child meet a shell that is already over, with its
  // sleep still in the group.
  EXPECT_TRUE(rt.run(child.exited()));
  rt.run(terminate_child(child, 5s));
  EXPECT_EQ(child.status()->display(), "exit status: 4");
  // The sleep lasts 30 s and the poll 10 s, so its end within the poll comes from the kill.
  EXPECT_TRUE(eventually([&] { return over(left, left_start); }));
}

TEST(TerminateChild, ForgetsTheChildInTheLedger) {
  tavik::testing::Runtime rt;
  tavik::testing::TempDir dir;
  auto attachment = registry::attach(dir.path());
  auto child = registry::spawn(rt.executor(), Command("/bin/sleep").arg("30"));
  ASSERT_TRUE(child);
  auto tracked = registry::tracked();
  // Without this check, not finding the child after the stop would prove nothing.
  ASSERT_TRUE(std::any_of(tracked.begin(), tracked.end(), [&](auto& r) { return r.pid == child->pid(); }));
  rt.run(terminate_child(*child, 5s));
  tracked = registry::tracked();
  EXPECT_FALSE(std::any_of(tracked.begin(), tracked.end(), [&](auto& r) { return r.pid == child->pid(); }));
  // Nothing left to record: the ledger is gone.
  EXPECT_FALSE(std::filesystem::exists(dir / "agent-processes" / registry::ledger_file_name(*registry::own_identity())));
}

TEST(UnexpectedDescendants, ReportsWhatNoExpectedProgramAccountsFor) {
  tavik::testing::Runtime rt;
  tavik::testing::TempDir dir;
  {
    // The block closes the stream, so the script is written out before a shell reads it.
    std::ofstream script(dir / "tool.sh");
    script << "sleep 32\n";
  }
  const std::string script = (dir / "tool.sh").string();
  Command cmd = sh("sleep 30 & sleep 31 & sh " + script + " & echo ready; wait");
  cmd.stdout_mode = Stdio::Pipe;
  cmd.process_group = 0;
  Child agent = start(rt, cmd);
  auto out = agent.take_stdout();
  ASSERT_EQ(read_line(rt, *out), "ready");
  // "sleep 31" matches the first entry by name but not by argument, so it is the one line
  // expected. The sleep 32 below the script is accounted for by its parent.
  const std::vector<ExpectedProgram> expected{
      {"/usr/bin/sleep", {"30"}},   // same file name as the running "sleep"
      {"/bin/sh", {script}},        // an interpreter with its script
  };
  std::vector<std::string> lines;
  ASSERT_TRUE(eventually([&] {
    lines = rt.run(check_descendants(agent.pid(), expected, rt.executor()));
    // A child the shell has forked but not yet turned into `sleep` still
    // reads "sh"; wait until every one has started its program.
    return lines.size() == 1 && lines[0].ends_with(" sleep");
  })) << (lines.empty() ? std::string("none") : lines[0]);
  // The line starts with the pid, where stoi stops reading. The parent check tells sleep 31 from
  // sleep 32, whose parent is the script's shell.
  EXPECT_EQ(proc_table::info(std::stoi(lines[0]))->ppid, agent.pid());
  // Nothing is expected with an empty list.
  EXPECT_EQ(unexpected_descendants(agent.pid(), {}).size(), 3u);
  agent.signal_group(SIGKILL);
  (void)rt.run(agent.wait());
}

}  // namespace
}  // namespace tavik::harness::process
