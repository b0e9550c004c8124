/*
 * Covers what happens to shell commands that are still open when a turn stops: how their text is
 * shown, which of them are listed as background work, how that list is matched against a listing
 * of live ids, and how a stubborn child is ended. The table tests work on plain data with made-up
 * times. The last test starts a real shell, but passes the clock values in by hand so it need not
 * sit through the grace periods.
 */
#include "harness/codex/interrupts.hpp"

#include <signal.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "harness/background.hpp"
#include "harness/process/child.hpp"
#include "support/runtime.hpp"
#include "support/temp_dir.hpp"

namespace tavik::harness::codex {
namespace {

TEST(ShownCommand, ShowsTheScriptAShellReceives) {
  struct Case {
    std::string_view command;
    std::string_view shown;
  };
  constexpr Case kCases[] = {
      {"/bin/zsh -lc 'echo '\\''hi'\\'' there'", "echo 'hi' there"},
      {"  /bin/bash -lc \"npm run dev\"  ", "npm run dev"},
      {"bash -c 'ls'", "ls"},
      {"/usr/bin/python3 -c 'print(1)'", "/usr/bin/python3 -c 'print(1)'"},
      {"C:\\tools\\sh -c run", "run"},
      {"ls -la", "ls -la"},
      {"sh -lc '", "'"},
  };
  for (auto [command, shown] : kCases) EXPECT_EQ(shown_command(command), shown) << command;
}

// The fields are filled with the process id before the turn, the reverse of this helper's
// parameters. Both are optional strings, so a mix-up would still compile.
OpenCommand entry(std::optional<std::string> turn, std::int64_t started_ms, std::optional<std::string> pid = {}) {
  return {"cmd", std::move(pid), std::move(turn), base::Timestamp::from_ms(started_ms)};
}

TEST(BackgroundTerminals, OnlyCommandsThatOutlivedTheirTurnAreShownInStartOrder) {
  TerminalTable table;
  table["b"] = entry("t1", 100);
  table["a"] = entry("t1", 100);  // same start: by id
  table["c"] = entry(std::nullopt, 50);
  table["running"] = entry("t2", 10);   // the turn in flight
  table["settled"] = entry("t3", 10);   // waits for its reconcile
  // The two turns passed here hide "running" and "settled", although those started first at 10.
  // The rest sort by start time: c at 50, then a and b at 100.
  auto tasks = outlived_commands(table, std::string("t2"), std::string("t3"));
  std::vector<std::string> ids;
  for (const auto& t : tasks) ids.push_back(t.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"c", "a", "b"}));

  BackgroundWork work;
  publish_background(work, table, std::nullopt, std::nullopt);
  // With no turn to hide, all five appear, including "c", which has no turn: an unset filter must
  // not match an unset turn.
  EXPECT_EQ(work.tasks().size(), 5u);
}

// Only commands of the named turn are judged. One stays if the listing has either its table key or
// its process id, and the ids of those removed are returned.
TEST(BackgroundTerminals, ReconcileKeepsWhatTheListingStillHolds) {
  BackgroundWork work;
  TerminalTable table;
  table["by-item"] = entry("t1", 1);
  table["by-process"] = entry("t1", 2, "4242");
  table["gone"] = entry("t1", 3, "12345");
  table["other-turn"] = entry("t2", 4);
  work.append_output("gone", "output");
  work.set(outlived_commands(table, std::nullopt, std::nullopt));

  // No listing: Codex's process ids are its own, so nothing is judged.
  EXPECT_TRUE(reconcile_background_terminals(table, "t1", std::nullopt, work).empty());
  EXPECT_EQ(table.size(), 4u);

  // Item ids and process ids share one set: "by-item" matches by key, "by-process" through 4242,
  // and "gone" by neither key nor 12345.
  LiveIds live = std::unordered_set<std::string>{"by-item", "4242"};
  EXPECT_EQ(reconcile_background_terminals(table, "t1", live, work), std::vector<std::string>{"gone"});
  EXPECT_EQ(table.size(), 3u);
  EXPECT_TRUE(table.contains("other-turn"));
  ASSERT_TRUE(work.output("gone"));
  EXPECT_EQ(work.output("gone")->text, "");  // its captured output went with it
}

// The first grace runs 2000 ms from the stop, the second 3000 ms more, so SIGTERM is due at 2000
// and SIGKILL at 5000. step() returns true once the kill is sent, and next_due() is then empty.
TEST(KillEscalation, TermsAfterTheKillGraceThenKills) {
  testing::Runtime runtime;
  testing::TempDir dir;
  // Given to the shell after the script, so the script sees it as $0 and creates it as an empty
  // file once the trap is in place.
  const auto ready = dir / "ready";
  process::Command cmd("/bin/sh");
  // The shell says when it ignores SIGTERM, so the escalation's SIGTERM
  // cannot arrive before the trap is set.
  cmd.arg("-c").arg("trap '' TERM; : > \"$0\"; sleep 30").arg(ready.string());
  cmd.stdin_mode = process::Stdio::Null;
  // Makes the child lead a new process group, so a signal to the group reaches the shell and its
  // sleep but not the test program.
  cmd.process_group = 0;
  auto child = process::Child::spawn(runtime.executor(), cmd);
  ASSERT_TRUE(child) << child.error().message();
  ASSERT_TRUE(child->leads_group());
  // Waits at most 500 times 10 ms, about 5 seconds, for the shell to get that far.
  for (int i = 0; i < 500 && !std::filesystem::exists(ready); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(std::filesystem::exists(ready));

  using namespace std::chrono_literals;
  auto stopped = KillEscalation::Clock::now();
  KillEscalation escalation(stopped, 2000ms, 3000ms);
  EXPECT_EQ(escalation.next_due(), stopped + 2000ms);
  EXPECT_FALSE(escalation.step(stopped + 1999ms, *child));
  // The query itself can fail, so its success is checked before the answer inside it is read.
  ASSERT_TRUE(child->has_exited());
  EXPECT_FALSE(*child->has_exited());
  EXPECT_FALSE(escalation.step(stopped + 2000ms, *child));  // SIGTERM, ignored by the shell
  EXPECT_EQ(escalation.next_due(), stopped + 5000ms);
  EXPECT_TRUE(escalation.step(stopped + 5000ms, *child));  // SIGKILL to the group
  // Waiting reaps the child. From then on its process id may be given to another process, which is
  // why the last call must not send anything.
  auto status = runtime.run(child->wait());
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->signalled);
  EXPECT_EQ(status->code, SIGKILL);
  EXPECT_FALSE(escalation.next_due());
  signal_child(*child, SIGKILL);  // reaped: nothing is sent
}

}  // namespace
}  // namespace tavik::harness::codex
