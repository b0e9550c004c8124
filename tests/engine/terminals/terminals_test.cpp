// Terminals of an assembled engine, through its methods and its service:
// a real bash on a real pseudo-terminal in a chat's folder, typed input and
// its echo on the viewer stream, sizes as `stty` reads them, the queries a
// program sends answered by the engine, a program's status report reaching
// the chat's activity, the 32-terminal limit, sequenced input, and the ends
// of a terminal (its shell's exit code, a close, a failed open).

#include "engine/terminals/terminals.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "async/run_on.hpp"
#include "base/base64.hpp"
#include "engine/method_fixture.hpp"
#include "engine/terminals/reply_text.hpp"
#include "json/json.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tavik::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::json_string;
using testing::member_text;
using testing::process_gone;
using testing::MethodFixture;

class TerminalSessions : public ::testing::Test {
 protected:
  TerminalSessions() {
    folder_ = fs::canonical(tmp_.path());
    fs::create_directories(folder_ / "home");
  }

  // Opens a terminal over the methods (in `folder_`) and subscribes to it.
  std::string open(std::uint16_t cols = 80, std::uint16_t rows = 24) {
    const std::string reply = engine_.call(
        "OpenTerminal", R"({"chatId":"none","cols":)" + std::to_string(cols) + R"(,"rows":)" + std::to_string(rows) +
                            R"(,"cwd":)" + json_string(folder_.string()) + "}");
    EXPECT_EQ(member_text(reply, "cwd"), folder_.string()) << reply;
    EXPECT_EQ(member_text(reply, "hostReplies"), "true") << reply;
    return member_text(reply, "id");
  }
  // A viewer that wants the engine's answers to its programs' queries
  // (`host_replies`), or one whose own terminal answers them.
  std::size_t subscribe(const std::string& id, bool host_replies = true) {
    return engine_.subscribe("SubscribeTerminal", R"({"terminalId":")" + id + R"(","hostReplies":)" +
                                                      (host_replies ? "true" : "false") + "}");
  }
  std::string type(const std::string& id, std::string_view text) {
    return engine_.call("WriteTerminal", R"({"terminalId":")" + id + R"(","data":)" + json_string(text) + "}");
  }
  // Reads the stream's output until it holds `want`; false when the stream
  // ends or stays quiet first. The exit event, when one comes, is kept.
  bool read_until(std::size_t stream, std::string_view want) {
    while (seen_.find(want) == std::string::npos) {
      const std::string item = engine_.next(stream, 30s);
      if (item == "end" || item == "timed out") return false;
      events_.push_back(item);
      if (member_text(item, "type") == "data") {
        auto bytes = base::base64_decode(member_text(item, "data"));
        EXPECT_TRUE(bytes) << item;
        if (bytes) seen_ += *bytes;
      } else {
        exit_ = item;
      }
    }
    return true;
  }
  // Reads until the stream ends.
  void read_to_end(std::size_t stream) { read_until(stream, "\x01never\x01"); }

  tavik::testing::TempDir tmp_;
  fs::path folder_;
  tavik::testing::ScopedEnv home_{"HOME", (fs::canonical(tmp_.path()) / "home").string()};
  MethodFixture engine_;
  std::string seen_;
  std::vector<std::string> events_;
  std::string exit_;
};

TEST_F(TerminalSessions, TypedInputEchoesResizesAndTheShellsExit) {
  const std::string id = open(80, 24);
  const std::size_t stream = subscribe(id);
  EXPECT_EQ(type(id, "echo hi-$((40+2)) in $PWD\n"), R"({"ok":true})");
  ASSERT_TRUE(read_until(stream, "hi-42 in " + folder_.string())) << seen_;

  EXPECT_EQ(engine_.call("ResizeTerminal", R"({"terminalId":")" + id + R"(","cols":120,"rows":40})"),
            R"({"ok":true})");
  type(id, "stty size\n");
  ASSERT_TRUE(read_until(stream, "40 120")) << seen_;
  // Sizes are clamped: 0 x 0 gives 2 x 1.
  engine_.call("ResizeTerminal", R"({"terminalId":")" + id + R"(","cols":0,"rows":0})");
  type(id, "stty size\n");
  ASSERT_TRUE(read_until(stream, "1 2")) << seen_;
  engine_.call("ResizeTerminal", R"({"terminalId":")" + id + R"(","cols":80,"rows":24})");

  // A foreground program makes the terminal busy. (The last `stty` may
  // still be ending after its output was read: the shell is idle once it
  // has.)
  EXPECT_TRUE(tavik::testing::eventually([&] {
    return engine_.call("TerminalStatus", R"({"terminalId":")" + id + R"("})") == R"({"busy":false,"exited":false})";
  }));
  type(id, "sleep 30\n");
  EXPECT_TRUE(tavik::testing::eventually([&] {
    return engine_.call("TerminalStatus", R"({"terminalId":")" + id + R"("})") == R"({"busy":true,"exited":false})";
  }));
  // The terminal is the program's once the shell's child takes it, a moment
  // before that child becomes `sleep`, and an interrupt in between can be
  // lost (on a loaded machine `sleep` then ran its 30 s): pressed again
  // until the shell is idle.
  EXPECT_TRUE(tavik::testing::eventually([&] {
    type(id, "\x03");
    return tavik::testing::eventually(
        [&] {
          return engine_.call("TerminalStatus", R"({"terminalId":")" + id + R"("})") ==
                 R"({"busy":false,"exited":false})";
        },
        std::chrono::milliseconds(500));
  }));

  // The events are numbered from 1 without gaps; the exit event is last
  // and carries the shell's code.
  type(id, "exit 3\n");
  read_to_end(stream);
  EXPECT_EQ(member_text(exit_, "exitCode"), "3") << exit_;
  EXPECT_EQ(member_text(exit_, "signal"), "<none>") << exit_;
  for (std::size_t i = 0; i < events_.size(); ++i) EXPECT_EQ(member_text(events_[i], "seq"), std::to_string(i + 1));
  EXPECT_EQ(engine_.call("TerminalStatus", R"({"terminalId":")" + id + R"("})"), R"({"busy":false,"exited":true})");
  EXPECT_EQ(type(id, "ls\n"), "error: Terminal has exited");

  // A late viewer gets the backlog, from the number it asks after, then the
  // stream ends.
  const std::size_t late = engine_.subscribe("SubscribeTerminal", R"({"terminalId":")" + id + R"(","afterSeq":)" +
                                                                      std::to_string(events_.size() - 1) + "}");
  EXPECT_EQ(engine_.next(late), exit_);
  EXPECT_EQ(engine_.next(late), "end");
  EXPECT_EQ(engine_.call("CloseTerminal", R"({"terminalId":")" + id + R"("})"), R"({"ok":true})");
  EXPECT_EQ(engine_.call("CloseTerminal", R"({"terminalId":")" + id + R"("})"), "error: Terminal not found");
}

TEST_F(TerminalSessions, TheEngineAnswersTheQueriesOfPrograms) {
  const std::string id = open();
  const std::size_t stream = subscribe(id);
  // The program reads each answer from its input, as a program asking its
  // terminal does.
  type(id, "printf '\\033[3;5H\\033[6n'; IFS= read -rs -d R a; printf '<pos %s>\\n' \"${a:2}\"\n");
  ASSERT_TRUE(read_until(stream, "<pos 3;5>")) << seen_;
  type(id, "printf '\\033[c'; IFS= read -rs -d c a; printf '<da %s>\\n' \"${a:2}\"\n");
  ASSERT_TRUE(read_until(stream, "<da ?6>")) << seen_;
  type(id, "printf '\\033]7501;?\\007'; IFS= read -rs -d '\\' a; printf '<detect %s>\\n' \"${a:9:6}\"\n");
  ASSERT_TRUE(read_until(stream, "<detect states>")) << seen_;
  // A viewer that answers queries itself keeps the engine from answering.
  const std::size_t own = subscribe(id, false);
  (void)own;
  type(id, "printf '\\033[c'; IFS= read -rs -t 1 -d c a; printf '<none %s>\\n' \"${#a}\"\n");
  ASSERT_TRUE(read_until(stream, "<none 0>")) << seen_;
}

// A program's output, over a megabyte of lines of every length with text
// of every width, reaches a viewer exactly (the terminal's own CR before
// each LF added), through batches of every size; a viewer that joins late
// gets the backlog's events as the first viewer got them.
TEST_F(TerminalSessions, EveryViewerGetsTheOutputExactly) {
  std::string text, want;
  for (std::size_t line = 0; text.size() < (1200u << 10); ++line) {
    std::string row;
    for (std::size_t k = 0; k < line * 37 % 301; ++k) {
      const std::size_t pick = (line * 131 + k * 7) % 100;
      if (pick < 3)
        row += "\xc3\xa9";
      else if (pick < 5)
        row += "\xe6\xbc\xa2";
      else if (pick < 6)
        row += '\t';
      else
        row += static_cast<char>(' ' + (line + k) % 95);
    }
    text += row + "\n";
    want += row + "\r\n";
  }
  tavik::testing::write_file(folder_ / "out.txt", text);
  const std::string id = open();
  const std::size_t live = subscribe(id);
  type(id, "stty -echo; echo __BEG\"\"IN__; cat out.txt; echo __END\"\"MARK\n");
  ASSERT_TRUE(read_until(live, "__ENDMARK")) << seen_.size();
  const std::size_t begin = seen_.find("__BEGIN__\r\n");
  ASSERT_NE(begin, std::string::npos);
  const std::size_t from = begin + std::string_view("__BEGIN__\r\n").size();
  const std::size_t end = seen_.find("__ENDMARK", from);
  EXPECT_TRUE(seen_.compare(from, end - from, want) == 0)
      << "got " << end - from << " bytes of " << want.size();
  EXPECT_GT(events_.size(), 4u);

  const std::size_t late = subscribe(id);
  const std::string first = engine_.next(late, 30s);
  const std::size_t at = std::stoul(member_text(first, "seq"));
  ASSERT_GE(at, 1u);
  ASSERT_LE(at, events_.size());
  EXPECT_EQ(first, events_[at - 1]);
  for (std::size_t seq = at + 1; seq <= events_.size(); ++seq)
    EXPECT_EQ(engine_.next(late, 30s), events_[seq - 1]);
}

TEST_F(TerminalSessions, SequencedInputAndItsRefusals) {
  const std::string id = open();
  const std::size_t stream = subscribe(id);
  auto sequenced = [&](std::uint64_t seq, std::string_view text) {
    return engine_.call("WriteTerminal", R"({"terminalId":")" + id + R"(","clientId":"c1","inputSeq":)" +
                                             std::to_string(seq) + R"(,"data":")" + base::base64_encode(text) + "\"}");
  };
  EXPECT_EQ(sequenced(1, "echo one-$((0+1))\n"), R"({"ok":true})");
  EXPECT_EQ(sequenced(1, "echo dup-$((0+1))\n"), R"({"ok":true})");
  EXPECT_EQ(sequenced(3, "echo three-$((0+3))\n"), R"({"ok":true})");
  EXPECT_EQ(sequenced(2, "echo two-$((0+2))\n"), R"({"ok":true})");
  ASSERT_TRUE(read_until(stream, "three-3")) << seen_;
  EXPECT_EQ(seen_.find("dup-1"), std::string::npos);
  EXPECT_EQ(seen_.find("two-2"), std::string::npos);
  // Sequenced text that is not Base64 is refused, not typed.
  EXPECT_EQ(engine_.call("WriteTerminal", R"({"terminalId":")" + id + R"(","clientId":"c1","inputSeq":9,"data":"ls -la"})"),
            "error: bad params: WriteTerminal data must be base64");
  EXPECT_EQ(type(id, std::string(65537, 'x')), "error: Terminal input is too large");
  EXPECT_EQ(type("t-none", "x"), "error: Terminal not found");
}

TEST_F(TerminalSessions, AtMost32AndAFailedOpenLeavesNone) {
  std::vector<std::string> ids;
  for (int i = 0; i < 32; ++i) ids.push_back(open());
  EXPECT_EQ(engine_.call("OpenTerminal", R"({"chatId":"x","cols":80,"rows":24,"cwd":)" + json_string(folder_.string()) + "}"),
            "error: Too many open terminals (maximum 32)");
  EXPECT_EQ(engine_.call("CloseTerminal", R"({"terminalId":")" + ids.back() + R"("})"), R"({"ok":true})");
  ids.back() = open();
  for (const auto& id : ids) EXPECT_EQ(engine_.call("CloseTerminal", R"({"terminalId":")" + id + R"("})"), R"({"ok":true})");
  EXPECT_FALSE(engine_.services().terminals->any_open());

  // A folder that is none opens nothing.
  auto& runtime = engine_.runtime();
  auto terminals = engine_.services().terminals;
  auto failed = runtime.block_on(runtime.on_blocking([&] { return terminals->open(folder_ / "missing", 80, 24); }));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "Session working directory is unavailable");
  EXPECT_FALSE(terminals->any_open());
}

TEST_F(TerminalSessions, AProgramsStatusReachesItsChatsActivity) {
  auto terminals = engine_.services().terminals;
  auto& runtime = engine_.runtime();
  auto opened = runtime.block_on(runtime.on_blocking([&] { return terminals->open(folder_, 80, 24); }));
  ASSERT_TRUE(opened) << opened.error().display();
  ASSERT_TRUE(terminals->associate_chat(opened->id, "c-1"));
  auto activity = terminals->watch_activity();
  const std::size_t stream = subscribe(opened->id);
  type(opened->id, "printf '\\033]7501;id=build:state=working:progress=40:app=make\\007'; echo reported\n");
  ASSERT_TRUE(read_until(stream, "reported\r\n")) << seen_;
  ASSERT_TRUE(tavik::testing::eventually([&] { return !activity.borrow()->empty(); }));
  {
    auto list = activity.borrow();
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].first, "c-1");
    EXPECT_EQ((*list)[0].second.terminal_id, opened->id);
    EXPECT_EQ(json::to_text((*list)[0].second.report), R"({"id":"build","state":"working","progress":40,"app":"make"})");
  }
  // The next prompt ends the report of the command that made it.
  type(opened->id, "printf '\\033]133;A\\007'\n");
  EXPECT_TRUE(tavik::testing::eventually([&] { return activity.borrow()->empty(); }));
  EXPECT_EQ(terminals->chats(), std::set<std::string>{"c-1"});
  ASSERT_TRUE(terminals->close(opened->id));
  EXPECT_EQ(terminals->chats(), std::set<std::string>{"c-1"});
}

TEST_F(TerminalSessions, AnActionScriptRunsFirstAndGoesWithTheTerminal) {
  auto terminals = engine_.services().terminals;
  auto& runtime = engine_.runtime();
  TerminalLaunch launch{"echo action-$((6*7)) in $PWD", {{"TAVIK_PROJECT_ROOT", "/srv/app"}}, "/bin/bash"};
  auto opened = runtime.block_on(runtime.on_blocking([&] { return terminals->open(folder_, 80, 24, launch); }));
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_EQ(opened->shell, "bash");
  const std::size_t stream = subscribe(opened->id);
  ASSERT_TRUE(read_until(stream, "action-42 in " + folder_.string())) << seen_;
  type(opened->id, "echo \"root=$TAVIK_PROJECT_ROOT origin=$TAVIK_ORIGIN\"; ls -l \"$TAVIK_ACTION_SCRIPT\"\n");
  ASSERT_TRUE(read_until(stream, "origin=terminal:" + opened->id)) << seen_;
  ASSERT_TRUE(read_until(stream, "-rw------- ")) << seen_;
  const auto at = seen_.find("-rw------- ");
  const std::string line = seen_.substr(at, seen_.find('\n', at) - at);
  const std::string script = line.substr(line.find('/'), line.find(".sh") + 3 - line.find('/'));
  EXPECT_TRUE(fs::exists(script)) << line;
  // A job the shell started goes with the terminal.
  type(opened->id, "sleep 1000 & echo job-$!-started\n");
  ASSERT_TRUE(read_until(stream, "-started\r\n")) << seen_;
  const auto job = seen_.rfind("job-");
  const std::string pid = seen_.substr(job + 4, seen_.find("-started", job) - job - 4);
  ASSERT_TRUE(terminals->close(opened->id));
  EXPECT_FALSE(fs::exists(script));
  EXPECT_TRUE(tavik::testing::eventually([&] { return process_gone(pid); })) << pid;
}

TEST_F(TerminalSessions, AViewerThatDoesNotReadIsDroppedAndExitedTerminalsAreReaped) {
  auto terminals = engine_.services().terminals;
  auto& runtime = engine_.runtime();
  const std::string id = open();
  // One viewer never reads; another follows the output to its end.
  auto idle = terminals->subscribe_viewer(id, std::nullopt, false);
  ASSERT_TRUE(idle);
  const std::size_t stream = subscribe(id);
  type(id, "head -c 9000000 /dev/zero | tr '\\0' a; echo done-$((1+1))\n");
  ASSERT_TRUE(read_until(stream, "done-2")) << seen_.size();
  // The idle viewer was let go on the way: its stream ends although the
  // terminal runs on, after what it was given.
  const bool ended = runtime.block_on([](TerminalFeed& feed) -> Task<bool> {
    for (;;) {
      auto item = co_await async::within(feed.next(), std::chrono::seconds(30));
      if (!item) co_return false;  // still open: it was kept
      if (!*item) co_return true;
    }
  }(**idle));
  EXPECT_TRUE(ended);
  EXPECT_EQ(engine_.call("TerminalStatus", R"({"terminalId":")" + id + R"("})"), R"({"busy":false,"exited":false})");

  // A running terminal is never reaped; an exited one after 30 idle minutes.
  const auto later = std::chrono::steady_clock::now() + std::chrono::hours(2);
  terminals->reap(later);
  EXPECT_TRUE(terminals->any_open());
  type(id, "exit\n");
  read_to_end(stream);
  terminals->reap(std::chrono::steady_clock::now() + std::chrono::seconds(1700));
  EXPECT_TRUE(terminals->any_open());
  terminals->reap(std::chrono::steady_clock::now() + std::chrono::seconds(1900));
  EXPECT_FALSE(terminals->any_open());
  EXPECT_EQ(engine_.call("TerminalStatus", R"({"terminalId":")" + id + R"("})"), "error: Terminal not found");
}

// Terminals whose programs do not read their input hold up nothing else:
// their pastes wait for room without taking a thread from the work of the
// other terminals and the files (each paste waits up to 10 s before it
// fails, so every other step here is answered while all of them wait).
TEST_F(TerminalSessions, PastesThatTheProgramDoesNotReadHoldUpNoOtherWork) {
  constexpr int kStalled = 6;
  constexpr int kPastes = 3;
  ASSERT_TRUE(engine_.services().workspace->create_space("s1", engine_.services().device_id, folder_.string(), "app",
                                                         false));
  tavik::testing::write_file(folder_ / "notes.txt", "n\n");
  std::vector<std::string> stalled;
  for (int i = 0; i < kStalled; ++i) {
    stalled.push_back(open());
    type(stalled.back(), "stty raw -echo; sleep 600\n");
  }
  for (const auto& id : stalled) {
    EXPECT_TRUE(tavik::testing::eventually([&] {
      return engine_.call("TerminalStatus", R"({"terminalId":")" + id + R"("})") == R"({"busy":true,"exited":false})";
    }));
  }
  const std::string other = open();
  const std::size_t stream = subscribe(other);

  std::atomic<int> answered{0};
  std::vector<std::thread> pastes;
  const std::string paste(64 * 1024, 'x');
  for (const auto& id : stalled)
    for (int k = 0; k < kPastes; ++k)
      pastes.emplace_back([&, id] {
        type(id, paste);
        ++answered;
      });
  for (int round = 0; round < 3; ++round) {
    const std::string mark = "still-" + std::to_string(round * 7) + "-ok";
    EXPECT_EQ(type(other, "echo still-$((" + std::to_string(round) + "*7))-ok\n"), R"({"ok":true})");
    EXPECT_TRUE(read_until(stream, mark)) << seen_;
    const std::string read = engine_.call("ReadWorkspaceFile", R"({"spaceId":"s1","path":"notes.txt"})");
    EXPECT_NE(read.find(R"("text":"n\n")"), std::string::npos) << read;
    EXPECT_EQ(answered.load(), 0) << "round " << round << " waited for a stalled paste to give up";
  }
  // Closing the terminals ends their pastes at once: a terminal whose
  // programs are gone takes no more input.
  for (const auto& id : stalled)
    EXPECT_EQ(engine_.call("CloseTerminal", R"({"terminalId":")" + id + R"("})"), R"({"ok":true})");
  for (auto& t : pastes) t.join();
  EXPECT_EQ(answered.load(), kStalled * kPastes);
}

}  // namespace
}  // namespace tavik::engine
