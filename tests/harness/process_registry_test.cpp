/*
 * Checks the record an engine keeps of the agents it started, and the sweep that later ends agents
 * whose engine is gone. While a root is attached, spawned agents are tracked in a process-wide
 * list and written to a ledger file under that root, named after the engine's pid and start time.
 * A sweep reads the ledgers of other engines, judges each record against the live process and
 * signals only those found orphaned. The tests cover the ledger's text and file first, then the
 * judgement, then attaching and detaching, and last the sweep, using real processes. A pid is
 * always paired with a start time there, because pids are reused.
 */
#include "harness/process/registry.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string_view>

#include "base/file.hpp"
#include "harness/process/proc_table.hpp"
#include "harness/process/process.hpp"
#include "process_test_support.hpp"
#include "support/log_capture.hpp"
#include "support/runtime.hpp"
#include "support/scoped_umask.hpp"
#include "support/temp_dir.hpp"

namespace tavik::harness::process::registry {
namespace {

using namespace std::chrono_literals;
using namespace testing_support;
namespace fs = std::filesystem;

// The name comes from this process's own identity, so it is the file that `attach` under the same
// root works on.
fs::path own_ledger(const fs::path& root) { return root / "agent-processes" / ledger_file_name(*own_identity()); }

// An unreadable file gives a text that is no valid ledger, so a comparison fails with something
// visible instead of stopping the test.
std::string file_text(const fs::path& path) { return base::read_file(path).value_or("<missing>"); }

// Only the pid is compared, so the caller must know that the process it means still holds it or
// has just given it up.
bool tracks(pid_t pid) {
  auto all = tracked();
  return std::any_of(all.begin(), all.end(), [pid](const Record& r) { return r.pid == pid; });
}

// Whether `pid` has become `program`: its arguments read empty (or the
// parent's) until the child has exec'd it.
bool runs(pid_t pid, std::string_view program) {
  // The first argument is compared whole. A child started as "/bin/sleep" must be asked for by
  // that path, one started by name from a shell as "sleep".
  auto args = process_args(pid).value_or(std::vector<std::string>{});
  return !args.empty() && args.front() == program;
}

// A process that ran and is gone, with the start time it had: an engine
// that crashed.
Engine dead_engine(tavik::testing::Runtime& rt) {
  Child gone = start(rt, sh("exit 0"));
  // The start time comes from the child object before the wait, since a reaped process can no
  // longer be looked up.
  Engine e{gone.pid(), gone.start().value()};
  (void)rt.run(gone.wait());
  return e;
}

// A `sleep` whose parent shell has exited: it belongs to no engine of ours.
struct Orphan {
  pid_t pid = 0;
  std::uint64_t start = 0;
};

// `seconds` bounds the orphan's life, so one that a failing test leaves behind still ends by
// itself.
Orphan start_orphan(tavik::testing::Runtime& rt, const std::string& seconds = "60") {
  Command cmd = sh("sleep " + seconds + " & echo $!");
  cmd.stdout_mode = Stdio::Pipe;
  Child parent = start(rt, cmd);
  auto out = parent.take_stdout();
  Orphan o;
  // Only one line is read. The `sleep` inherits the write end of the pipe, so reading to its end
  // would last as long as the `sleep` does.
  o.pid = std::stoi(read_line(rt, *out));
  (void)rt.run(parent.wait());
  o.start = proc_table::start_time(o.pid).value();
  // The pid first belongs to a forked shell. Waiting until it has become `sleep` makes sure that a
  // record made afterwards holds the image of `sleep` and not that of the shell.
  eventually([&] { return runs(o.pid, "sleep"); });
  return o;
}

// Must be called while the process lives, as its image and group are read from the system. The
// folder is a fixed "/", whatever the process really uses.
Record record_of(pid_t pid, std::uint64_t start, std::string program = "sleep") {
  return Record{pid, start, process_exe(pid).value_or("/bin/sleep"), std::move(program), ::getpgid(pid), fs::path("/")};
}

TEST(Ledger, CompactJsonWithFieldsInOrder) {
  Ledger ledger{{7, 100},
                {Record{8, 200, "/usr/bin/codex", "codex", 8, fs::path("/work/a \"b\"")},
                 Record{9, 300, "/bin/x", "x", 0, std::nullopt}}};
  const std::string want =
      R"({"engine":{"pid":7,"start":100},"agents":[)"
      R"({"pid":8,"start":200,"exe":"/usr/bin/codex","program":"codex","pgid":8,"cwd":"/work/a \"b\""},)"
      R"({"pid":9,"start":300,"exe":"/bin/x","program":"x","pgid":0}]})";
  // The second record has no folder, so its `cwd` is left out of the text altogether, and reading
  // that text must give back an absent folder.
  EXPECT_EQ(ledger_text(ledger), want);
  EXPECT_EQ(read_ledger(want), ledger);
  // Any field order, unknown fields ignored, and the array form.
  EXPECT_EQ(read_ledger(R"({"agents":[{"cwd":null,"pgid":0,"program":"x","exe":"/bin/x","start":300,"pid":9,)"
                        R"("more":1}],"x":[],"engine":{"start":100,"pid":7}})"),
            (Ledger{{7, 100}, {ledger.agents[1]}}));
  // In the array form the position alone names the field, so the order must be the one the writer
  // uses, and an absent folder needs an explicit null.
  EXPECT_EQ(read_ledger(R"([[7,100],[[9,300,"/bin/x","x",0,null]]])"), (Ledger{{7, 100}, {ledger.agents[1]}}));

  Ledger bad = ledger;
  // The byte 0xff never occurs in UTF-8, and 0xc3 below opens a two-byte sequence that is then cut
  // short. Either makes the whole ledger fail, whichever path field holds it.
  bad.agents[0].cwd = fs::path("/work/\xff");
  EXPECT_EQ(ledger_text(bad).error(), "path contains invalid UTF-8 characters");
  bad = ledger;
  bad.agents[1].exe = fs::path("/bin/\xc3");
  EXPECT_EQ(ledger_text(bad).error(), "path contains invalid UTF-8 characters");
}

TEST(Ledger, ReadFailures) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  // Columns count from 1 and point at the character where the failure becomes certain. In
  // `[[7],[]]` that is the bracket at column 4 that closes the engine one element early; for the
  // doubled `pid` it is the closing quote of the second name, at column 24.
  const Case cases[] = {
      {R"([[7],[]])", "invalid length 1, expected struct Engine with 2 elements at line 1 column 4"},
      {R"([[7,1]])", "invalid length 1, expected struct Ledger with 2 elements at line 1 column 7"},
      {R"([[7,1],[[1,2,"e","p",3]]])", "invalid length 5, expected struct Record with 6 elements at line 1 column 23"},
      {R"({"engine":{"pid":7,"start":1}})", "missing field `agents` at line 1 column 30"},
      {R"({"engine":{"pid":7,"pid":8,"start":1},"agents":[]})", "duplicate field `pid` at line 1 column 24"},
      {R"({"engine":{"pid":7,"start":1},"agents":[{"pid":1,"start":2,"program":"p","pgid":3}]})",
       "missing field `exe` at line 1 column 82"},
      {R"({"engine":{"pid":7,"start":-1},"agents":[]})",
       "invalid value: integer `-1`, expected u64 at line 1 column 29"},
      {R"({"engine":{"pid":7,"start":1},"agents":[]} x)", "trailing characters at line 1 column 44"},
  };
  for (const auto& c : cases) {
    auto read = read_ledger(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error(), c.want) << c.text;
  }
}

TEST(Ledger, WrittenOwnerOnlyThroughATemporaryFile) {
  tavik::testing::TempDir dir;
  // With an empty mask the system takes no permission bits away, so the modes 0700 and 0600 below
  // can only come from the writer itself.
  tavik::testing::ScopedUmask open_mask(0);
  const auto path = dir / "agent-processes" / "7-100.json";
  const Ledger ledger{{7, 100}, {Record{8, 200, "/bin/x", "x", 8, std::nullopt}}};
  ASSERT_TRUE(write_ledger(path, ledger));
  EXPECT_EQ(file_text(path), *ledger_text(ledger));
  EXPECT_EQ(tavik::testing::mode_of((dir / "agent-processes").c_str()), 0700);
  EXPECT_EQ(tavik::testing::mode_of(path.c_str()), 0600);
  EXPECT_FALSE(fs::exists(dir / "agent-processes" / "7-100.json.tmp"));

  // A path that is not UTF-8 fails the write and keeps the earlier content.
  Ledger bad = ledger;
  bad.agents[0].exe = fs::path("/bin/\xff");
  auto failed = write_ledger(path, bad);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "path contains invalid UTF-8 characters");
  // The text is made before the ledger is replaced, so a record that cannot be written costs
  // nothing already on disk.
  EXPECT_EQ(file_text(path), *ledger_text(ledger));
  EXPECT_FALSE(fs::exists(dir / "agent-processes" / "7-100.json.tmp"));

  // Without agents the file goes; a missing file is no failure.
  EXPECT_TRUE(write_ledger(path, Ledger{{7, 100}, {}}));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(write_ledger(path, Ledger{{7, 100}, {}}));
}

// Orphaned is the one verdict that lets a sweep kill, so it needs everything at once: the same
// start time, a dead engine, a known parent that is not the engine, and a process that is still
// recognisable. Recognition takes one of three signs: the recorded image, the program among the
// first three arguments, or the process still leading its recorded group.
TEST(Judge, VerdictTable) {
  const Record rec{100, 5000, "/usr/bin/codex", "codex", 100, std::nullopt};
  // Leaves the group unset, so rows built with this alone can be recognised only by image or
  // arguments.
  auto seen = [](std::optional<std::uint64_t> start, std::optional<fs::path> exe, std::vector<std::string> args,
                 std::optional<std::int32_t> ppid) { return Observed{start, std::move(args), std::move(exe), ppid}; };
  struct Case {
    const char* what;
    Record record;
    std::optional<Observed> observed;
    std::int32_t engine = 50;
    bool alive = false;
    Verdict want;
  };
  // The recorded image stays /usr/bin/codex, so against an observed `node` only the arguments can
  // match. "/usr/opt/codex" ends in the program's path but is not equal to it, and so does not
  // count.
  Record by_path = rec;
  by_path.program = "/opt/codex";
  Record unnamed = rec;
  unnamed.program = "";
  // Adds the observed group. The record has pid 100 and group 100, so 100 means that the process
  // still leads its group, while 77 means that it does not.
  auto in_group = [](Observed o, std::int32_t pgid) {
    o.pgid = pgid;
    return o;
  };
  // Pid 1 is the special row: an orphan is handed to pid 1, so when the engine itself had that
  // number, the parent cannot show that the engine still owns the agent. The engine being dead
  // then decides.
  const Case cases[] = {
      {"no process", rec, std::nullopt, 50, false, Verdict::Gone},
      {"another start time", rec, seen(5001, "/usr/bin/codex", {}, 1), 50, false, Verdict::Reused},
      {"no start time", rec, seen(std::nullopt, "/usr/bin/codex", {}, 1), 50, false, Verdict::Reused},
      {"same exe, engine dead, reparented", rec, seen(5000, "/usr/bin/codex", {}, 1), 50, false, Verdict::Orphaned},
      {"same exe as path components", rec, seen(5000, "/usr//bin/codex", {}, 1), 50, false, Verdict::Orphaned},
      {"same exe, engine alive", rec, seen(5000, "/usr/bin/codex", {}, 1), 50, true, Verdict::Owned},
      {"parent unknown", rec, seen(5000, "/usr/bin/codex", {}, std::nullopt), 50, false, Verdict::Owned},
      {"parent still the engine pid", rec, seen(5000, "/usr/bin/codex", {}, 50), 50, false, Verdict::Owned},
      {"parent and engine pid 1", rec, seen(5000, "/usr/bin/codex", {}, 1), 1, false, Verdict::Orphaned},
      {"program as the third argument's file name", rec,
       seen(5000, "/usr/bin/node", {"node", "--x", "/opt/bin/codex"}, 1), 50, false, Verdict::Orphaned},
      {"the fourth argument is never looked at", rec,
       seen(5000, "/usr/bin/node", {"node", "a", "b", "codex"}, 1), 50, false, Verdict::Unrecognized},
      {"exact program with a slash", by_path, seen(5000, "/usr/bin/node", {"node", "/opt/codex"}, 1), 50, false,
       Verdict::Orphaned},
      {"a program with a slash compares whole", by_path, seen(5000, "/usr/bin/node", {"/usr/opt/codex"}, 1), 50,
       false, Verdict::Unrecognized},
      {"no exe and no arguments", rec, seen(5000, std::nullopt, {}, 1), 50, false, Verdict::Unrecognized},
      {"empty program", unnamed, seen(5000, "/usr/bin/node", {""}, 1), 50, false, Verdict::Unrecognized},
      // A shell that exec'd its command keeps its pid, start time and the
      // group it leads, not its image.
      {"exec'd, still leading its group", rec, in_group(seen(5000, "/usr/bin/sleep", {"sleep", "600"}, 1), 100), 50,
       false, Verdict::Orphaned},
      {"exec'd, in another group", rec, in_group(seen(5000, "/usr/bin/sleep", {"sleep", "600"}, 1), 77), 50, false,
       Verdict::Unrecognized},
      {"group unknown", rec, seen(5000, "/usr/bin/sleep", {"sleep", "600"}, 1), 50, false, Verdict::Unrecognized},
  };
  // Verdicts are compared by their display names, so a failure prints words.
  for (const auto& c : cases)
    EXPECT_EQ(display(judge(c.record, c.observed, c.engine, c.alive)), display(c.want)) << c.what;
}

TEST(Observe, LiveProcessesAndZombies) {
  tavik::testing::Runtime rt;
  Child child = start(rt, Command("/bin/sleep").arg("30"));
  // Before the exec the child would still show the image and arguments of the test program.
  ASSERT_TRUE(eventually([&] { return runs(child.pid(), "/bin/sleep"); }));
  auto seen = observe(child.pid());
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->start, child.start());
  EXPECT_EQ(seen->ppid, ::getpid());
  // The system reports the resolved image, and /bin may be a link to another folder, so the
  // expected path is resolved too. The arguments stay as they were given.
  EXPECT_EQ(seen->exe, fs::canonical("/bin/sleep"));
  EXPECT_EQ(seen->args, (std::vector<std::string>{"/bin/sleep", "30"}));
  child.signal(SIGKILL);
  // Waiting for the exit without reaping leaves a zombie, which still has a pid but must not be
  // observed as a process.
  ASSERT_TRUE(rt.run(child.exited()));
  EXPECT_EQ(observe(child.pid()), std::nullopt) << "a zombie is no live process";
  (void)rt.run(child.wait());
}

TEST(Registry, RecordsSpawnedAgentsWhileAttached) {
  tavik::testing::Runtime rt;
  tavik::testing::TempDir dir;
  // Nothing attached: tracked nowhere, written nowhere.
  auto loose = spawn(rt.executor(), Command("/bin/sleep").arg("30"));
  ASSERT_TRUE(loose);
  EXPECT_FALSE(tracks(loose->pid()));
  {
    auto attachment = attach(dir.path());
    EXPECT_FALSE(fs::exists(dir / "agent-processes")) << "nothing tracked, nothing written";
    Command cmd("/bin/sleep");
    cmd.arg("30");
    cmd.cwd = dir.path();
    auto child = spawn(rt.executor(), cmd);
    ASSERT_TRUE(child);
    // The image is the resolved path while the program is the name as asked for. The group is the
    // child's own if it leads one, otherwise that of the test, so the expectation holds for either
    // way of starting.
    const Ledger want{*own_identity(),
                      {Record{child->pid(), child->start().value(), fs::canonical("/bin/sleep"), "/bin/sleep",
                              child->pid() == ::getpgid(child->pid()) ? child->pid() : ::getpgid(0), dir.path()}}};
    EXPECT_EQ(read_ledger(file_text(own_ledger(dir.path()))), want);
    EXPECT_EQ(tavik::testing::mode_of(own_ledger(dir.path()).c_str()), 0600);
    EXPECT_EQ(tavik::testing::mode_of((dir / "agent-processes").c_str()), 0700);

    forget(12345678);  // not tracked: nothing changes
    EXPECT_TRUE(fs::exists(own_ledger(dir.path())));
    // The agent is still running here: forgetting drops the record without looking at the process.
    forget(child->pid());
    EXPECT_FALSE(fs::exists(own_ledger(dir.path()))) << "an empty list removes the ledger";
    child->signal(SIGKILL);
    (void)rt.run(child->wait());
  }
  auto failed = spawn(rt.executor(), Command(dir / "missing"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().value(), ENOENT);
  loose->signal(SIGKILL);
  (void)rt.run(loose->wait());
}

TEST(Registry, DetachKeepsTheLedgerWhileAgentsRemainAndRemovesItOtherwise) {
  tavik::testing::Runtime rt;
  tavik::testing::TempDir dir;
  // Two attachments to the same root, held by pointers so that each can be detached at a chosen
  // moment.
  auto first = std::make_unique<Attachment>(attach(dir.path()));
  auto second = std::make_unique<Attachment>(attach(dir.path()));
  auto child = spawn(rt.executor(), Command("/bin/sleep").arg("30"));
  ASSERT_TRUE(child);
  const auto path = own_ledger(dir.path());
  const auto written = file_text(path);
  // The second attachment still covers this root, so the first detach must leave the file as it
  // is.
  first.reset();
  EXPECT_EQ(file_text(path), written);
  // The agent ends without being forgotten: the detach prunes it and, with
  // nothing left and no equal root attached, removes the file.
  child->signal(SIGKILL);
  (void)rt.run(child->wait());
  second.reset();
  EXPECT_FALSE(fs::exists(path));

  // Detached with an agent still running (an engine going down without
  // stopping it): the file keeps its content for a later sweep.
  auto third = std::make_unique<Attachment>(attach(dir.path()));
  auto kept = spawn(rt.executor(), Command("/bin/sleep").arg("30"));
  ASSERT_TRUE(kept);
  third.reset();
  auto left = read_ledger(file_text(path));
  ASSERT_TRUE(left);
  EXPECT_EQ(left->agents.size(), 1u);
  EXPECT_EQ(left->agents[0].pid, kept->pid());
  // The tracked list belongs to the whole process, so an agent left in it would carry over into
  // later tests that attach.
  forget(kept->pid());
  kept->signal(SIGKILL);
  (void)rt.run(kept->wait());
  fs::remove(path);
}

TEST(Registry, AdoptsTheRecordsOfAnEarlierImageOfThisEngine) {
  tavik::testing::Runtime rt;
  tavik::testing::TempDir dir;
  // An earlier image of this process (same pid and start: an exec) started
  // this child and recorded it, and one more that has ended since.
  Child survivor = start(rt, Command("/bin/sleep").arg("30"));
  ASSERT_TRUE(eventually([&] { return runs(survivor.pid(), "/bin/sleep"); }));
  Child ended = start(rt, sh("exit 0"));
  // Pid and start time are copied before the wait, so the record describes a process that really
  // existed and is gone by the time of the attach.
  const Record ended_record{ended.pid(), ended.start().value(), "/bin/dash", "/bin/sh", ended.pid(), std::nullopt};
  (void)rt.run(ended.wait());
  const Record survivor_record = record_of(survivor.pid(), survivor.start().value(), "/bin/sleep");
  // The pid is chosen to differ from the survivor's, so the two records cannot be taken for one.
  const Record reused{survivor.pid() == 2 ? 3 : 2, 1, "/bin/x", "x", 0, std::nullopt};
  ASSERT_TRUE(write_ledger(own_ledger(dir.path()), Ledger{*own_identity(), {ended_record, survivor_record, reused}}));

  {
    // Attaching finds the ledger already standing under this engine's name, takes over the records
    // that still match a live process and rewrites the file at once, before any new agent is
    // spawned.
    auto attachment = attach(dir.path());
    EXPECT_TRUE(tracks(survivor.pid()));
    EXPECT_FALSE(tracks(ended.pid()));
    auto rewritten = read_ledger(file_text(own_ledger(dir.path())));
    ASSERT_TRUE(rewritten);
    EXPECT_EQ(rewritten->agents, std::vector<Record>{survivor_record});
    // An adopted agent is forgotten like a spawned one, and as it was the last, the ledger goes
    // with it.
    forget(survivor.pid());
    EXPECT_FALSE(fs::exists(own_ledger(dir.path())));
  }
  survivor.signal(SIGKILL);
  (void)rt.run(survivor.wait());
}

TEST(Sweep, EndsTheOrphanOfACrashedEngineAndRemovesItsLedger) {
  tavik::testing::Runtime rt;
  tavik::testing::TempDir dir;
  tavik::testing::LogCapture logs;
  OrphanReaper reaper;
  const Engine crashed = dead_engine(rt);
  const Orphan orphan = start_orphan(rt);
  reaper.reap(orphan.pid);
  const auto ledger_path = dir / "agent-processes" / ledger_file_name(crashed);
  // Filing the orphan under the dead engine's name is what makes the sweep treat it as that
  // engine's leftover.
  ASSERT_TRUE(write_ledger(ledger_path, Ledger{crashed, {record_of(orphan.pid, orphan.start)}}));

  auto result = rt.run(sweep(dir.path()), 20s);
  // The sweep returns one pair of pid and verdict for each record it judged.
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result[0].first, orphan.pid);
  EXPECT_EQ(display(result[0].second), "Orphaned");
  EXPECT_TRUE(eventually([&] { return over(orphan.pid, orphan.start); }));
  EXPECT_FALSE(fs::exists(ledger_path));
  auto ended = logs.with_message("ended an agent its engine left running");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].target, "tavik_harness::process::registry");
  EXPECT_EQ(ended[0].field("pid"), std::to_string(orphan.pid));
  EXPECT_EQ(ended[0].field("engine"), std::to_string(crashed.pid));
}

// A background command's shell that exec'd its program (a development
// server, say) is ended with the engine that started it.
TEST(Sweep, EndsTheOrphanThatExecdItsProgram) {
  tavik::testing::Runtime rt;
  tavik::testing::TempDir dir;
  OrphanReaper reaper;
  const Engine crashed = dead_engine(rt);
  Record record;
  {
    auto attachment = attach(dir.path());
    // The shell waits for the test before it execs, so that it is still the
    // shell when the registry records it.
    const auto go = dir / "go";
    // Opening a named pipe for reading blocks until someone opens it for writing, which holds the
    // shell in front of its `exec` for as long as the test needs.
    ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
    Command cmd = sh("read x < '" + go.string() + "'; exec sleep 600");
    // Leading its own group is the only sign that survives the exec: afterwards neither the image
    // nor the arguments match the record.
    cmd.process_group = 0;
    auto child = spawn(rt.executor(), cmd);
    ASSERT_TRUE(child);
    const pid_t pid = child->pid();
    auto all = tracked();
    auto it = std::find_if(all.begin(), all.end(), [pid](const Record& r) { return r.pid == pid; });
    ASSERT_NE(it, all.end());
    record = *it;
    // Opening the pipe for writing lets the shell go on, and the newline completes its `read`, so
    // the `exec` follows.
    std::ofstream(go) << "go\n";
    ASSERT_TRUE(eventually([&] { return runs(pid, "sleep"); }));
    ASSERT_NE(process_exe(pid), record.exe) << "the shell's image is gone";
    reaper.reap(pid);
    // Takes the agent off this engine's list before the block detaches. The copied record is then
    // filed under the crashed engine, as if that one had started the shell.
    forget(pid);
  }
  const auto ledger_path = dir / "agent-processes" / ledger_file_name(crashed);
  ASSERT_TRUE(write_ledger(ledger_path, Ledger{crashed, {record}}));

  auto result = rt.run(sweep(dir.path()), 20s);
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(display(result[0].second), "Orphaned");
  EXPECT_TRUE(eventually([&] { return over(record.pid, record.start); }));
}

TEST(Sweep, NeverSignalsAReusedPid) {
  tavik::testing::Runtime rt;
  tavik::testing::TempDir dir;
  const Engine crashed = dead_engine(rt);
  // The recorded pid now belongs to a process that started at another time.
  Child stranger = start(rt, Command("/bin/sleep").arg("30"));
  ASSERT_TRUE(eventually([&] { return runs(stranger.pid(), "/bin/sleep"); }));
  // Everything but the start time fits the live process, so the start time alone must protect it.
  Record record = record_of(stranger.pid(), stranger.start().value() - 1'000'000);
  const auto ledger_path = dir / "agent-processes" / ledger_file_name(crashed);
  ASSERT_TRUE(write_ledger(ledger_path, Ledger{crashed, {record}}));
  // Ending a single record judges it again by itself, so even a direct call outside a sweep spares
  // the stranger.
  EXPECT_EQ(display(rt.run(end(crashed, record))), "Reused");
  auto result = rt.run(sweep(dir.path()), 20s);
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(display(result[0].second), "Reused");
  // A reused pid means that the recorded agent is gone, so nothing is left to keep the ledger for.
  EXPECT_FALSE(fs::exists(ledger_path));
  EXPECT_FALSE(stranger.has_exited().value());
  stranger.signal(SIGKILL);
  (void)rt.run(stranger.wait());
}

TEST(Sweep, LeavesLiveEnginesAndItsOwnFilesAndClearsTheRest) {
  tavik::testing::Runtime rt;
  tavik::testing::TempDir dir;
  tavik::testing::LogCapture logs;
  const auto folder = dir / "agent-processes";
  // A live engine whose agent looks orphaned: untouched.
  Child live = start(rt, Command("/bin/sleep").arg("30"));
  const Engine live_engine{live.pid(), live.start().value()};
  // The orphan lives for only 5 seconds, and the check further down that it was spared must be
  // reached within that time.
  const Orphan orphan = start_orphan(rt, "5");
  const auto live_ledger = folder / ledger_file_name(live_engine);
  ASSERT_TRUE(write_ledger(live_ledger, Ledger{live_engine, {record_of(orphan.pid, orphan.start)}}));
  // This engine's own ledger and its temporary file.
  const auto own = own_ledger(dir.path());
  // This ledger names the same orphan, so a sweep that judged its own engine's file would show up
  // as an entry in the result.
  ASSERT_TRUE(write_ledger(own, Ledger{*own_identity(), {record_of(orphan.pid, orphan.start)}}));
  auto own_tmp = own;
  own_tmp += ".tmp";
  std::ofstream(own_tmp) << "partial";
  // Another engine's temporary file, a damaged ledger, a foreign file, a
  // dead engine's empty ledger.
  std::ofstream(folder / "1-2.json.tmp") << "partial";
  std::ofstream(folder / "3-4.json") << "{not json";
  std::ofstream(folder / "notes.txt") << "keep";
  const Engine crashed = dead_engine(rt);
  // Written directly, because `write_ledger` removes the file when there are no agents and so
  // could not produce this case.
  std::ofstream(folder / ledger_file_name(crashed)) << *ledger_text(Ledger{crashed, {}});

  auto result = rt.run(sweep(dir.path()), 20s);
  // Empty because no record was judged at all: the live engine's and this engine's ledgers are
  // skipped, and the files that are removed yield no records.
  EXPECT_TRUE(result.empty());
  EXPECT_TRUE(fs::exists(live_ledger));
  EXPECT_TRUE(fs::exists(own));
  EXPECT_TRUE(fs::exists(own_tmp));
  EXPECT_TRUE(fs::exists(folder / "notes.txt"));
  EXPECT_FALSE(fs::exists(folder / "1-2.json.tmp"));
  EXPECT_FALSE(fs::exists(folder / "3-4.json"));
  EXPECT_FALSE(fs::exists(folder / ledger_file_name(crashed)));
  // Two ledgers name this process, and it must have survived both.
  EXPECT_FALSE(over(orphan.pid, orphan.start));
  auto unreadable = logs.with_message("unreadable agent ledger; removed");
  ASSERT_EQ(unreadable.size(), 1u);
  EXPECT_EQ(unreadable[0].field("path"), (folder / "3-4.json").string());
  EXPECT_TRUE(logs.with_message("ended an agent its engine left running").empty());

  // A missing folder is no failure.
  tavik::testing::TempDir empty;
  EXPECT_TRUE(rt.run(sweep(empty.path())).empty());
  live.signal(SIGKILL);
  (void)rt.run(live.wait());
  ::kill(orphan.pid, SIGKILL);
  // This ledger was written by hand without any attachment, so no detach would clear it.
  fs::remove(own);
}

TEST(Sweep, RunsInTheBackgroundOnItsOwnThread) {
  tavik::testing::Runtime rt;
  tavik::testing::TempDir dir;
  OrphanReaper reaper;
  const Engine crashed = dead_engine(rt);
  const Orphan orphan = start_orphan(rt);
  reaper.reap(orphan.pid);
  const auto ledger_path = dir / "agent-processes" / ledger_file_name(crashed);
  ASSERT_TRUE(write_ledger(ledger_path, Ledger{crashed, {record_of(orphan.pid, orphan.start)}}));
  // Takes only the folder and hands back no result, so the outcome has to be polled from outside:
  // the ledger disappearing and the orphan ending. The runtime of this test merely starts the
  // processes.
  sweep_in_background(dir.path());
  EXPECT_TRUE(eventually([&] { return !fs::exists(ledger_path); }, 20s));
  EXPECT_TRUE(eventually([&] { return over(orphan.pid, orphan.start); }));
}

}  // namespace
}  // namespace tavik::harness::process::registry
