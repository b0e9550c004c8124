/*
 * Drives whole sessions of the mock harness and checks what becomes of the commands they start. A
 * test sets the environment, then builds a Runtime, harness and Driver, and reads the event stream
 * up to a Done or a chosen call. Between reads it acts through the Driver: a steering message
 * starts another turn, an interrupt ends the current one, and firing stop or dropping the steering
 * sender ends the session. The long-tool tests also find real child processes through pid files
 * and look them up in /proc, so events, task list and live processes are checked against each
 * other.
 */
#include "harness/mock/background.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness/mock/default_turn.hpp"
#include "harness/mock/mock_harness.hpp"
#include "harness/mock/mock_test_support.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace tavik::harness::mock {
namespace {

using tavik::testing::eventually;

using namespace test;
using namespace std::chrono_literals;

// Running and not a zombie.
bool alive(pid_t pid) {
  // The stat line has the form "pid (name) state ...", and the name may itself hold spaces or
  // parentheses, so the last ')' is the only sure anchor. The state letter is two places after it:
  // in "12 (a) b) S 1" that is S. A missing file means the process is gone and has been reaped.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

std::optional<pid_t> read_pid(const std::filesystem::path& path) {
  std::ifstream in(path);
  pid_t pid = 0;
  // A missing file, text that is not a number, and zero or negative values all give nullopt. Zero
  // and negative numbers name no single process, so callers get either a usable pid or nothing.
  if (!(in >> pid) || pid <= 0) return std::nullopt;
  return pid;
}

SteerMessage steer(std::string text, std::vector<std::string> attachments = {}) {
  SteerMessage m;
  m.prompt = std::move(text);
  // The request part is filled only when there are attachments, so a plain message carries its
  // prompt alone.
  if (!attachments.empty()) {
    m.request = proto::RunRequest{};
    m.request->attachments = std::move(attachments);
  }
  return m;
}

bool send(tavik::testing::Runtime& rt, Driver& d, SteerMessage m) {
  // Sends through a copy, so the Driver keeps its own sender and a test can send again or close
  // the steering later with d.steer.reset().
  auto tx = d.steer;
  // The sender and message are parameters, not captures, because a coroutine moves its parameters
  // into its own frame, while captures would stay in the lambda object.
  return rt.run([](async::Sender<SteerMessage> tx, SteerMessage m) -> boost::asio::awaitable<bool> {
    co_return co_await tx.send(std::move(m));
  }(std::move(tx), std::move(m)));
}

TEST(MockBackground, HeardTextAndPidFilePrefixes) {
  EXPECT_EQ(heard_text("thanks", {}), "Heard: thanks\n\n");
  // Only the last path component is shown, with both '/' and '\' taken as separators. The image
  // check ignores case, so b.PNG counts and d.txt does not, which gives "2 (1 image)".
  EXPECT_EQ(heard_text("look", {"a/b.PNG", "c\\d.txt"}),
            "Heard: look\n\n[attachments: 2 (1 image): b.PNG, d.txt]\n\n");
  EXPECT_EQ(heard_text("x", {"one.jpeg"}), "Heard: x\n\n[attachments: 1 (1 image): one.jpeg]\n\n");
  EXPECT_EQ(heard_text("x", {"plain"}), "Heard: x\n\n[attachments: 1 (0 images): plain]\n\n");

  EXPECT_EQ(pid_file_prefix("run the long one"), "run the long one");
  // The prefix stops after 40 characters: four runs of 0 to 9 are kept and "-cut" is lost.
  EXPECT_EQ(pid_file_prefix("0123456789012345678901234567890123456789-cut"),
            "0123456789012345678901234567890123456789");
  EXPECT_EQ(pid_file_prefix("ééé"), "ééé");  // characters, not bytes
  // Each slash becomes an underscore and the dots stay, so the prompt yields one file name and
  // cannot lead out of the pid directory.
  EXPECT_EQ(pid_file_prefix("../../etc/passwd"), ".._.._etc_passwd");
  // Names made only of dots would mean the directory itself or its parent, so they get a "prompt-"
  // name instead. The part after it differs between prompts, as the check on ".." and "." below
  // shows.
  for (const char* odd : {"", ".", "..", "...."}) {
    std::string prefix = pid_file_prefix(odd);
    EXPECT_TRUE(prefix.starts_with("prompt-")) << odd;
    EXPECT_EQ(prefix.find('/'), std::string::npos);
  }
  EXPECT_NE(pid_file_prefix(".."), pid_file_prefix("."));

  tavik::testing::TempDir dir;
  write_pid_file(dir.path(), "p", "bg.pid", 1234);
  // The second write replaces the first. Appending would leave "123442", and writing over without
  // truncating would leave "4234".
  write_pid_file(dir.path(), "p", "bg.pid", 42);
  write_pid_file(dir.path(), "q", "fg.pid", std::nullopt);
  // Without a directory the call has nowhere to write and must simply return; the next one must do
  // the same for a directory that does not exist.
  write_pid_file(std::nullopt, "r", "fg.pid", 7);
  write_pid_file(dir / "missing", "s", "fg.pid", 7);  // ignored
  std::ifstream in(dir / "p.bg.pid");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "42");
  EXPECT_FALSE(std::filesystem::exists(dir / "q.fg.pid"));
}

TEST(MockBackground, CommandsRunStopAndAnswer) {
  MockEnv env({{"TAVIK_MOCK_BACKGROUND", "1"}});
  tavik::testing::Runtime rt;
  MockHarness h(default_script());
  Driver d;
  auto events = rt.run(h.run(request("start"), d.context()));
  ASSERT_TRUE(events);

  auto first = rt.run(read_until(*events, is_done));
  // Index 0 is the opening text, 1 to 6 are three call and result pairs, 7 is the closing text and
  // 8 the Done. The turn ends while the three commands go on, so the session stays open for
  // steering.
  EXPECT_EQ(kinds(first), (std::vector<std::string>{"text", "call", "result", "call", "result", "call",
                                                    "result", "text", "done"}));
  EXPECT_EQ(first[2],
            tool_result("mock-bg-dev-call", "Command running in background with ID: mock-bg-dev", false));
  EXPECT_EQ(text_of(first[7]), "All three are up. Ask me to stop any of them, or stop them from the tray.");

  auto tasks = d.turn.background().tasks();
  ASSERT_EQ(tasks.size(), 3u);
  EXPECT_EQ(tasks[0].id, "mock-bg-dev");
  EXPECT_EQ(tasks[1].command, "cargo watch -x 'test -p tavik-doc'");
  EXPECT_EQ(tasks[2].description, "Watch the API log for errors");
  // 754 - 41 = 713 seconds lie between the first and third start although one short turn announced
  // both. The equal nanos checked next fit start times set back by whole seconds from a single
  // clock reading.
  EXPECT_EQ(tasks[2].started_at.seconds - tasks[0].started_at.seconds, 754 - 41);
  EXPECT_EQ(tasks[1].started_at.nanos, tasks[0].started_at.nanos);
  EXPECT_EQ(d.turn.open_background_commands().load(), 3);
  auto dev = d.turn.background().output("mock-bg-dev");
  ASSERT_TRUE(dev);
  EXPECT_TRUE(dev->text.starts_with("  VITE v6.2.1  ready in 412 ms\n")) << dev->text;

  // The remaining lines arrive over time; the log has only three.
  EXPECT_TRUE(eventually([&] {
    auto out = d.turn.background().output("mock-bg-logs");
    return out &&
           out->text.find("ERROR api::uploads  chunk 7 of 12 timed out; retrying") != std::string::npos;
  }));

  // Stopped in another order than they were started, so a stop has to find its command by id and
  // not by position.
  const char* stops[] = {"mock-bg-watch", "mock-bg-logs", "mock-bg-dev"};
  const char* answers[] = {"Noted. 2 background processes are still running.",
                           "Noted. 1 background process is still running.",
                           "Noted. 0 background processes are still running."};
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(d.turn.background().request_stop(stops[i]));
    // The list and the count of open commands each change once the process
    // has gone.
    ASSERT_TRUE(eventually([&] {
      // After stop i there are 2 - i commands left: 2, 1, then 0. The subtraction is unsigned but
      // cannot wrap, since i ends at 2.
      return d.turn.background().tasks().size() == 2 - i &&
             d.turn.open_background_commands().load() == static_cast<std::int64_t>(2 - i);
    }));
    // Sent only after both counts have settled, because the answer quotes how many are running;
    // asked earlier, it could still name the old number.
    ASSERT_TRUE(send(rt, d, steer("status?")));
    auto turn = rt.run(read_until(*events, is_done));
    EXPECT_EQ(kinds(turn), (std::vector<std::string>{"steered", "text", "done"}));
    EXPECT_EQ(text_of(turn[1]), answers[i]);
  }

  d.stop->fire();
  auto rest = rt.run(drain(*events));
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back(), done(proto::DoneStatus::Interrupted));
  EXPECT_TRUE(d.turn.background().tasks().empty());
  EXPECT_EQ(d.turn.open_background_commands().load(), 0);
}

TEST(MockBackground, ClosedSteeringEndsTheCommandsQuietly) {
  MockEnv env({{"TAVIK_MOCK_BACKGROUND", "1"}});
  tavik::testing::Runtime rt;
  MockHarness h(default_script());
  Driver d;
  auto events = rt.run(h.run(request("start"), d.context()));
  ASSERT_TRUE(events);
  rt.run(read_until(*events, is_done));
  // Drops the Driver's sender, which the session sees as the end of steering. Unlike firing stop,
  // this adds no Done to the stream, and the task list must still end up empty.
  d.steer.reset();
  auto rest = rt.run(drain(*events));
  for (const auto& e : rest) EXPECT_FALSE(is_done(e));
  EXPECT_TRUE(d.turn.background().tasks().empty());
}

// Sets up one long-tool session: the environment it needs, a directory for pid files, and the
// prompt their names derive from. Members are destroyed in reverse order, so the directory
// outlives env, whose TAVIK_MOCK_PID_DIR points at it. Tests create this before the Runtime, so it
// also outlives the harness.
struct LongToolRun {
  tavik::testing::TempDir pids;
  MockEnv env;
  std::string prompt;

  LongToolRun(const char* seconds, std::string prompt) : prompt(std::move(prompt)) {
    env.set("TAVIK_MOCK_LONG_TOOL", "1");
    env.set("TAVIK_MOCK_TOOL_SECS", seconds);
    env.set("TAVIK_MOCK_PID_DIR", pids.path().c_str());
  }
  std::optional<pid_t> pid(const char* kind) const {
    // Works only if the request used this same prompt. For "please run the tool" and "bg.pid" the
    // file is "please run the tool.bg.pid".
    return read_pid(pids / (pid_file_prefix(prompt) + "." + kind));
  }
};

bool is_call(const AgentEvent& e, std::string_view id) {
  auto* call = std::get_if<AgentEvent::ToolCall>(&e.value);
  return call && call->id == id;
}

TEST(MockLongTool, ForegroundToolFinishesAndBackgroundStays) {
  LongToolRun run("1", "please run the tool");
  tavik::testing::Runtime rt;
  MockHarness h(default_script());
  Driver d;
  auto events = rt.run(h.run(request(run.prompt), d.context()));
  ASSERT_TRUE(events);

  // Reading stops with the foreground call itself, while its tool still has about a second to run.
  // Both pid files must exist by then.
  auto opening =
      rt.run(read_until(*events, [](const AgentEvent& e) { return is_call(e, "mock-long-fg-2"); }));
  ASSERT_EQ(kinds(opening), (std::vector<std::string>{"call", "result", "call"}));
  EXPECT_EQ(
      std::get<proto::ToolCall::Exec>(std::get<AgentEvent::ToolCall>(opening[0].value).call.value).command,
      "sleep 600 &");
  EXPECT_EQ(
      std::get<proto::ToolCall::Exec>(std::get<AgentEvent::ToolCall>(opening[2].value).call.value).command,
      "sleep 1");
  auto bg = run.pid("bg.pid");
  ASSERT_TRUE(bg);
  EXPECT_EQ(opening[1], tool_result("mock-long-bg-1",
                                    "Command running in background, pid " + std::to_string(*bg), false));
  EXPECT_TRUE(run.pid("fg.pid"));
  ASSERT_EQ(d.turn.background().tasks().size(), 1u);
  EXPECT_EQ(d.turn.background().tasks()[0].id, "mock-long-bg");
  EXPECT_EQ(d.turn.open_background_commands().load(), 1);

  // A message while the tool runs waits for it.
  ASSERT_TRUE(send(rt, d, steer("mid-run", {"shots/a.png"})));
  auto rest = rt.run(read_until(*events, is_done));
  // The result comes before the echo of the message, which shows the message waited. It is then
  // answered inside the same turn, ahead of the closing text, so there is one Done and not two.
  EXPECT_EQ(kinds(rest), (std::vector<std::string>{"result", "steered", "text", "text", "done"}));
  EXPECT_EQ(rest[0], tool_result("mock-long-fg-2", "", false, 0));
  EXPECT_EQ(text_of(rest[2]), "Heard: mid-run\n\n[attachments: 1 (1 image): a.png]\n\n");
  EXPECT_EQ(text_of(rest[3]), "The command finished.");
  // The background sleep belongs to the session, not to the turn, and so survives the Done.
  EXPECT_TRUE(alive(*bg));

  ASSERT_TRUE(send(rt, d, steer("thanks")));
  auto thanks = rt.run(read_until(*events, is_done));
  EXPECT_EQ(kinds(thanks), (std::vector<std::string>{"steered", "text", "done"}));
  EXPECT_EQ(text_of(thanks[1]), "Heard: thanks\n\n");

  // This prompt starts the foreground tool again, while "thanks" above got only an answer. The
  // call ids keep counting across turns: 1 for the background command, then 2 and 3.
  ASSERT_TRUE(send(rt, d, steer("run the long one")));
  auto again = rt.run(read_until(*events, is_done));
  EXPECT_EQ(kinds(again), (std::vector<std::string>{"steered", "text", "call", "result", "text", "done"}));
  EXPECT_TRUE(is_call(again[2], "mock-long-fg-3"));

  // Closing the steering ends the session and kills the background child.
  d.steer.reset();
  auto end = rt.run(drain(*events));
  for (const auto& e : end) EXPECT_FALSE(is_done(e));
  // Checked without waiting: by the time the stream has ended, the child must already be dead or a
  // zombie.
  EXPECT_FALSE(alive(*bg));
  EXPECT_TRUE(d.turn.background().tasks().empty());
  EXPECT_EQ(d.turn.open_background_commands().load(), 0);
}

TEST(MockLongTool, InterruptEndsTheTurnAndStopEndsTheSession) {
  // With 600 seconds the tool cannot finish during the test, so a result can only come from the
  // interrupt.
  LongToolRun run("600", "interrupt me");
  tavik::testing::Runtime rt;
  MockHarness h(default_script());
  Driver d;
  auto events = rt.run(h.run(request(run.prompt), d.context()));
  ASSERT_TRUE(events);
  rt.run(read_until(*events, [](const AgentEvent& e) { return is_call(e, "mock-long-fg-2"); }));
  auto bg = run.pid("bg.pid");
  auto fg = run.pid("fg.pid");
  ASSERT_TRUE(bg && fg);
  EXPECT_TRUE(alive(*fg));

  // Queued before the interrupt, so it is pending when the turn is cut short. It must be
  // discarded, not carried into a new turn.
  ASSERT_TRUE(send(rt, d, steer("dropped")));
  d.turn.interrupt();
  auto turn = rt.run(read_until(*events, is_done));
  EXPECT_EQ(kinds(turn), (std::vector<std::string>{"result", "done"}));
  EXPECT_EQ(turn[0], tool_result("mock-long-fg-2", "Interrupted", true));
  EXPECT_EQ(turn[1], done(proto::DoneStatus::Interrupted));
  EXPECT_FALSE(alive(*fg));
  // An interrupt reaches only the foreground tool. The background command dies later, when stop
  // ends the session.
  EXPECT_TRUE(alive(*bg));

  d.stop->fire();
  auto end = rt.run(drain(*events));
  ASSERT_EQ(end.size(), 1u);  // the dropped message is never echoed
  EXPECT_EQ(end[0], done(proto::DoneStatus::Interrupted));
  EXPECT_FALSE(alive(*bg));
}

TEST(MockLongTool, ChildrenGoWithTheHarness) {
  LongToolRun run("600", "harness goes");
  tavik::testing::Runtime rt;
  // Held through a pointer so that the harness can be destroyed while the Runtime and the event
  // stream live on. The stream must still close with an Interrupted Done.
  auto h = make_mock_harness();
  Driver d;
  auto events = rt.run(h->run(request(run.prompt), d.context()));
  ASSERT_TRUE(events);
  rt.run(read_until(*events, [](const AgentEvent& e) { return is_call(e, "mock-long-fg-2"); }));
  auto bg = run.pid("bg.pid");
  auto fg = run.pid("fg.pid");
  ASSERT_TRUE(bg && fg);
  h.reset();
  auto end = rt.run(drain(*events));
  ASSERT_FALSE(end.empty());
  EXPECT_EQ(end.back(), done(proto::DoneStatus::Interrupted));
  EXPECT_FALSE(alive(*bg));
  EXPECT_FALSE(alive(*fg));
}

TEST(MockLongTool, ChildrenGoWithTheRuntime) {
  LongToolRun run("600", "runtime goes");
  // Declared outside the block, since the pids are needed after everything inside it is gone.
  std::optional<pid_t> bg, fg;
  {
    // Built first and so destroyed last, after the events, Driver and harness. Nothing is drained
    // here: the session is simply abandoned in the middle of its tool.
    tavik::testing::Runtime rt;
    MockHarness h(default_script());
    Driver d;
    auto events = rt.run(h.run(request(run.prompt), d.context()));
    ASSERT_TRUE(events);
    rt.run(read_until(*events, [](const AgentEvent& e) { return is_call(e, "mock-long-fg-2"); }));
    bg = run.pid("bg.pid");
    fg = run.pid("fg.pid");
    ASSERT_TRUE(bg && fg);
    EXPECT_TRUE(alive(*bg) && alive(*fg));
  }
  // Killed when the runtime dropped the session; a zombie until reaped.
  EXPECT_TRUE(eventually([&] { return !alive(*bg) && !alive(*fg); }));
}

TEST(MockLongTool, ToolThatCannotStartFailsTheTurn) {
  LongToolRun run("1", "no sleep here");
  // With this PATH the sleep program cannot be found. It is set before the harness starts, as the
  // children are launched under it.
  tavik::testing::ScopedEnv no_path("PATH", "/nonexistent");
  tavik::testing::Runtime rt;
  MockHarness h(default_script());
  Driver d;
  auto events = rt.run(h.run(request(run.prompt), d.context()));
  ASSERT_TRUE(events);
  auto turn = rt.run(read_until(*events, is_done));
  EXPECT_EQ(kinds(turn), (std::vector<std::string>{"call", "result", "call", "done"}));
  // The two failures differ. A background command that does not start is still reported, with pid
  // 0, and stays in the task list, while a foreground one gets no result and ends the turn as
  // Errored.
  EXPECT_EQ(turn[1], tool_result("mock-long-bg-1", "Command running in background, pid 0", false));
  EXPECT_EQ(turn[3], done(proto::DoneStatus::Errored));
  EXPECT_EQ(d.turn.background().tasks().size(), 1u);
  d.stop->fire();
  rt.run(drain(*events));
}

}  // namespace
}  // namespace tavik::harness::mock

namespace tavik::harness::mock {
namespace {

TEST(MockLongTool, ToolLengthComesFromTheEnvironment) {
  struct Case {
    const char* seconds;
    const char* command;
  };
  // A leading plus sign is accepted and dropped, so "+3" gives "sleep 3". Zero is a valid length
  // and does not fall back, but text that is no number gives the default of 120.
  const Case cases[] = {{"0", "sleep 0"}, {"+3", "sleep 3"}, {"soon", "sleep 120"}, {"", "sleep 120"}};
  for (const auto& c : cases) {
    MockEnv env({{"TAVIK_MOCK_LONG_TOOL", "1"}, {"TAVIK_MOCK_TOOL_SECS", c.seconds}});
    // Started once the case's variables are set: the harness reads its
    // environment whenever it starts a child.
    tavik::testing::Runtime rt;
    MockHarness h(default_script());
    Driver d;
    auto events = rt.run(h.run(request("length"), d.context()));
    ASSERT_TRUE(events);
    auto opening =
        rt.run(read_until(*events, [](const AgentEvent& e) { return is_call(e, "mock-long-fg-2"); }));
    ASSERT_EQ(opening.size(), 3u);
    auto& call = std::get<AgentEvent::ToolCall>(opening[2].value);
    EXPECT_EQ(std::get<proto::ToolCall::Exec>(call.call.value).command, c.command) << c.seconds;
    // Ends the session without waiting for the tool, which in some cases would sleep for two
    // minutes.
    d.stop->fire();
    auto end = rt.run(drain(*events));
    ASSERT_FALSE(end.empty());
    EXPECT_EQ(end.back(), done(proto::DoneStatus::Interrupted));
  }
}

}  // namespace
}  // namespace tavik::harness::mock
