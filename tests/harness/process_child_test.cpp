/*
 * Runs real programs to check how a child process is started, fed, watched, signalled and reaped.
 * Most tests build a shell command, start it on a test runtime, take the pipes they asked for and
 * then wait for the exit status. Seeing an exit and reaping it are separate steps: the pid stays
 * valid between them, and signals are refused after the second. The last tests cover the owned
 * form, which puts the child in a group of its own and kills that group when the holder is
 * dropped.
 */
#include "harness/process/child.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <functional>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "harness/process/owned.hpp"
#include "harness/process/proc_table.hpp"
#include "process_test_support.hpp"
#include "support/runtime.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tavik::harness::process {
namespace {

using namespace std::chrono_literals;
using namespace testing_support;
namespace asio = boost::asio;

// Reads until the stream ends. The end of a pipe arrives as an error, which goes into `ec` and is
// dropped, so the text gathered so far is returned. The end comes only when no process holds the
// write end any more, so a background process that inherited it would keep this waiting.
std::string read_all(tavik::testing::Runtime& rt, asio::posix::stream_descriptor& in) {
  return rt.run([&]() -> asio::awaitable<std::string> {
    std::string out;
    boost::system::error_code ec;
    co_await asio::async_read(in, asio::dynamic_buffer(out), asio::redirect_error(asio::use_awaitable, ec));
    co_return out;
  }());
}

// Waits for the child and reaps it. A failed wait becomes an exception, which ends the test at
// once.
ExitStatus wait_for(tavik::testing::Runtime& rt, Child& child) {
  auto status = rt.run(child.wait());
  if (!status) throw std::runtime_error(status.error().message());
  return *status;
}

TEST(Child, PipesCarryTheStreamsBothWays) {
  tavik::testing::Runtime rt;
  Command cmd = sh("read line; echo \"out:$line\"; echo \"err:$line\" >&2; exit 3");
  cmd.stdin_mode = cmd.stdout_mode = cmd.stderr_mode = Stdio::Pipe;
  Child child = start(rt, cmd);
  // `id()` gives the pid only until the child is reaped, while `pid()` is still used afterwards.
  ASSERT_EQ(child.id(), child.pid());
  auto in = child.take_stdin();
  auto out = child.take_stdout();
  auto err = child.take_stderr();
  ASSERT_TRUE(in && out && err);
  EXPECT_FALSE(child.take_stdin());  // taken once
  rt.run([&]() -> asio::awaitable<void> {
    // The newline matters, as the shell's `read` returns at the end of a line.
    co_await asio::async_write(*in, asio::buffer(std::string_view("hello\n")), asio::use_awaitable);
  }());
  in.reset();
  // The streams are read one after the other. That works because the few bytes on stderr fit in
  // the pipe's buffer, so the shell never blocks on them while stdout is being drained.
  EXPECT_EQ(read_all(rt, *out), "out:hello\n");
  EXPECT_EQ(read_all(rt, *err), "err:hello\n");
  auto status = wait_for(rt, child);
  EXPECT_EQ(status.display(), "exit status: 3");
  EXPECT_EQ(child.id(), std::nullopt);
  EXPECT_EQ(child.status()->code, 3);
  // Once reaped, the kept status answers and no signal is sent.
  EXPECT_EQ(child.try_wait()->value().code, 3);
  EXPECT_FALSE(child.signal(SIGTERM));
  EXPECT_FALSE(child.signal_group(SIGTERM));
}

TEST(Child, EnvironmentWorkingDirectoryAndStartTime) {
  tavik::testing::Runtime rt;
  tavik::testing::TempDir dir;
  tavik::testing::ScopedEnv inherited("TAVIK_CHILD_INHERITED", "kept");
  tavik::testing::ScopedEnv removed("TAVIK_CHILD_REMOVED", "gone");
  // The `${NAME-word}` form gives the word only for an unset variable, so "unset" proves a removal
  // and not merely an empty value.
  Command cmd = sh("pwd; echo \"${TAVIK_CHILD_INHERITED-}|${TAVIK_CHILD_REMOVED-unset}|${TAVIK_CHILD_SET-}\"");
  cmd.cwd = dir.path();
  cmd.set_env("TAVIK_CHILD_SET", "value");
  cmd.remove_env("TAVIK_CHILD_REMOVED");
  cmd.stdout_mode = Stdio::Pipe;
  EXPECT_EQ(cmd.env_entry("TAVIK_CHILD_SET"), std::optional<std::optional<std::string>>(std::string("value")));
  // The outer optional says whether the command has an entry for the name, the inner one whether
  // that entry sets or removes it. `std::in_place` builds an outer optional that holds an empty
  // inner one: a removal.
  EXPECT_EQ(cmd.env_entry("TAVIK_CHILD_REMOVED"), std::optional<std::optional<std::string>>(std::in_place));
  EXPECT_EQ(cmd.env_entry("TAVIK_CHILD_INHERITED"), std::nullopt);
  Child child = start(rt, cmd);
  ASSERT_TRUE(child.start());
  auto out = child.take_stdout();
  // The temporary folder may be reached through a symbolic link, so its resolved path is what is
  // compared with the output of `pwd`.
  EXPECT_EQ(read_all(rt, *out), std::filesystem::canonical(dir.path()).string() + "\nkept|unset|value\n");
  EXPECT_TRUE(wait_for(rt, child).success());

  // `echo` is built into the shell, so the script needs no PATH after the environment is cleared.
  Command empty = sh("echo \"${HOME-none}\"");
  empty.clear_env();
  empty.set_env("ONLY", "1");
  empty.stdout_mode = Stdio::Pipe;
  Child bare = start(rt, empty);
  auto bare_out = bare.take_stdout();
  EXPECT_EQ(read_all(rt, *bare_out), "none\n");
  wait_for(rt, bare);
}

TEST(Child, StartFailuresAreTheSystemErrors) {
  tavik::testing::Runtime rt;
  tavik::testing::TempDir dir;
  auto missing = Child::spawn(rt.executor(), Command(dir / "no-such-program"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().value(), ENOENT);
  auto unknown = Child::spawn(rt.executor(), Command("tavik-no-such-program-anywhere"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().value(), ENOENT);
  // The program exists here and only the folder is missing, yet the error is the same ENOENT as
  // for a missing program.
  Command bad_cwd = sh("true");
  bad_cwd.cwd = dir / "missing";
  auto no_dir = Child::spawn(rt.executor(), bad_cwd);
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().value(), ENOENT);
  // A bare name is found on the PATH.
  Command by_name("true");
  auto found = Child::spawn(rt.executor(), by_name);
  ASSERT_TRUE(found);
  EXPECT_TRUE(wait_for(rt, *found).success());
}

// The system cuts every argument, variable and folder at its first NUL, so a
// text holding one would start something else than what was asked (an
// argument's tail dropped, a folder's name shortened): such a start is
// refused and nothing runs.
TEST(Child, ATextHoldingANulStartsNothing) {
  tavik::testing::Runtime rt;
  tavik::testing::TempDir dir;
  const auto marker = dir / "ran";
  // The length is needed: without it the string would end at the NUL and hold just "x".
  const std::string nul("x\0y", 3);
  struct Case {
    const char* what;
    std::function<void(Command&)> spoil;
  };
  const std::vector<Case> cases = {
      {"an argument", [&](Command& c) { c.args.push_back(nul); }},
      {"the script itself", [&](Command& c) { c.args[1] += nul; }},
      {"a variable's value", [&](Command& c) { c.set_env("TAVIK_CHILD_SPOILT", nul); }},
      {"a variable's name", [&](Command& c) { c.set_env(nul, "value"); }},
      {"the folder", [&](Command& c) { c.cwd = (dir.path() / "x").string() + std::string(1, '\0') + "y"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a new command, so only one text is spoilt. The script would create the
    // marker if it ran, which makes the missing file proof that nothing started.
    Command cmd = sh("touch '" + marker.string() + "'");
    c.spoil(cmd);
    auto child = Child::spawn(rt.executor(), cmd);
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().value(), EINVAL);
    EXPECT_FALSE(std::filesystem::exists(marker));
  }
}

TEST(Child, GroupsSessionsAndSignals) {
  tavik::testing::Runtime rt;
  Command plain("/bin/sleep");
  plain.arg("30");
  // Without a group setting the child stays in the test's own group. A group signal sent there
  // would hit the test program too, hence the refusal below.
  Child in_ours = start(rt, plain);
  EXPECT_FALSE(in_ours.leads_group());
  EXPECT_FALSE(in_ours.signal_group(SIGKILL));  // not a leader: refused
  ASSERT_TRUE(in_ours.try_wait().value() == std::nullopt);
  EXPECT_FALSE(in_ours.has_exited().value());
  EXPECT_TRUE(in_ours.signal(SIGTERM));
  // `exited()` waits for the end without reaping, so the pid still belongs to this child until
  // `wait_for` collects the status.
  EXPECT_TRUE(rt.run(in_ours.exited()));
  EXPECT_TRUE(in_ours.has_exited().value());
  EXPECT_EQ(in_ours.id(), in_ours.pid());  // seen exited, not reaped yet
  EXPECT_EQ(wait_for(rt, in_ours).display(), "signal: 15");

  Command grouped("/bin/sleep");
  grouped.arg("30");
  // Zero asks for a new group numbered after the child's own pid.
  grouped.process_group = 0;
  Child leader = start(rt, grouped);
  EXPECT_TRUE(leader.leads_group());
  EXPECT_EQ(::getpgid(leader.pid()), leader.pid());
  EXPECT_TRUE(leader.signal_group(SIGKILL));
  EXPECT_EQ(wait_for(rt, leader).display(), "signal: 9");

  Command session("/bin/sleep");
  session.arg("30");
  // A new session also makes its first process a group leader, so no separate group setting is
  // needed.
  session.new_session = true;
  Child own_session = start(rt, session);
  EXPECT_EQ(::getsid(own_session.pid()), own_session.pid());
  EXPECT_TRUE(own_session.leads_group());
  own_session.signal_group(SIGKILL);
  wait_for(rt, own_session);
}

TEST(OwnedChild, ConfigureDropsTheOtherToolsVariables) {
  tavik::testing::Runtime rt;
  tavik::testing::ScopedEnv a("CLAUDECODE", "1");
  tavik::testing::ScopedEnv b("CLAUDE_AGENT_SDK_VERSION", "9");
  tavik::testing::ScopedEnv c("CLAUDE_CODE_ENTRYPOINT", "cli");
  // `$$` is the shell's pid and `ps` prints its group, padded with spaces that `tr` strips. Equal
  // numbers show that the shell leads its own group.
  Command cmd = sh("env | grep '^CLAUDE' | sort; echo \"group=$(ps -o pgid= -p $$ | tr -d ' ')\"; echo \"pid=$$\"");
  cmd.stdout_mode = Stdio::Pipe;
  cmd.set_env("KEPT", "yes");
  owned::configure(cmd);
  EXPECT_EQ(cmd.process_group, 0);
  Child child = start(rt, cmd);
  auto out = child.take_stdout();
  auto text = read_all(rt, *out);
  const std::string pid = std::to_string(child.pid());
  EXPECT_EQ(text, "CLAUDE_CODE_ENTRYPOINT=tavik\ngroup=" + pid + "\npid=" + pid + "\n");
  wait_for(rt, child);
}

TEST(OwnedChild, DropKillsTheWholeGroupAtOnce) {
  tavik::testing::Runtime rt;
  // A signal ignored by the shell stays ignored in the programs it starts, so the background
  // `sleep` resists SIGTERM as well. The final `wait` keeps the shell alive beside it.
  Command cmd = sh("trap '' TERM; sleep 30 & echo $!; wait");
  cmd.stdout_mode = Stdio::Pipe;
  owned::configure(cmd);
  Child child = start(rt, cmd);
  auto out = child.take_stdout();
  const pid_t sleeper = std::stoi(read_line(rt, *out));
  // Start times are taken while both processes live, because a pid alone may later name another
  // process.
  const auto sleeper_start = proc_table::start_time(sleeper).value();
  const pid_t leader = child.pid();
  const auto leader_start = child.start().value();
  {
    owned::Owned holder(std::move(child));
    // The negative number is the form `kill` takes to address a whole group.
    EXPECT_EQ(holder.group(), -leader);
  }
  // SIGKILL reached both, though the leader ignores SIGTERM.
  EXPECT_TRUE(eventually([&] { return over(leader, leader_start); }));
  EXPECT_TRUE(eventually([&] { return over(sleeper, sleeper_start); }));
  int status = 0;
  // Dropping the holder kills but leaves the leader unreaped, so the test can still collect its
  // status here and see which signal ended it.
  EXPECT_EQ(::waitpid(leader, &status, 0), leader);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST(OwnedChild, DropAfterReapingSignalsNothing) {
  tavik::testing::Runtime rt;
  Command cmd = sh("exit 0");
  owned::configure(cmd);
  owned::Owned holder(start(rt, cmd));
  // After reaping, the system may give the pid to another process, so neither the explicit group
  // signal nor the holder's drop at the end of the test may send anything.
  EXPECT_TRUE(wait_for(rt, holder.child()).success());
  EXPECT_FALSE(holder.child().signal_group(SIGKILL));
}

}  // namespace
}  // namespace tavik::harness::process
