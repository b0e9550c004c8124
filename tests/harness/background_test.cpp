#include "harness/background.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "support/runtime.hpp"
#include "support/temp_dir.hpp"

namespace tavik::harness {
namespace {

using namespace std::chrono_literals;

proto::BackgroundTask item(std::string id, std::string command = "sleep 10") {
  proto::BackgroundTask t;
  t.id = std::move(id);
  t.command = std::move(command);
  return t;
}

TEST(BackgroundWork, PublishesAListOnlyWhenItChanged) {
  BackgroundWork work;
  auto rx = work.subscribe_tasks();
  work.set({item("a")});
  EXPECT_TRUE(rx.has_changed());
  (void)rx.borrow_and_update();
  work.set({item("a")});
  EXPECT_FALSE(rx.has_changed());
  work.set({item("a", "other command")});
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.borrow_and_update()->at(0).command, "other command");
  work.set({});
  EXPECT_TRUE(rx.has_changed());
  EXPECT_TRUE(work.tasks().empty());
}

TEST(BackgroundWork, OutputLeavesWithItsItem) {
  BackgroundWork work;
  work.set({item("a"), item("b")});
  work.append_output("a", "from a");
  work.append_output("b", "from b");
  work.set({item("b")});
  work.set({item("a"), item("b")});
  EXPECT_EQ(work.output("a"), (BackgroundOutput{"", false}));
  EXPECT_EQ(work.output("b"), (BackgroundOutput{"from b", false}));
  work.clear_output("b");
  EXPECT_EQ(work.output("b"), (BackgroundOutput{"", false}));
}

TEST(BackgroundWork, OutputOfAnIdNotListedIsNone) {
  BackgroundWork work;
  work.append_output("ghost", "text");
  EXPECT_EQ(work.output("ghost"), std::nullopt);
  work.set({item("ghost")});
  EXPECT_EQ(work.output("ghost"), (BackgroundOutput{"text", false}));
}

TEST(BackgroundWork, CapturedOutputKeepsTheNewestBytesFromACharacterStart) {
  BackgroundWork work;
  work.set({item("ascii"), item("wide")});
  std::string ascii;
  for (int i = 0; i < 20000; ++i) ascii += static_cast<char>('a' + i % 26);
  work.append_output("ascii", ascii.substr(0, 7000));
  work.append_output("ascii", ascii.substr(7000));
  auto out = work.output("ascii");
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->truncated);
  EXPECT_EQ(out->text, ascii.substr(20000 - BackgroundWork::kOutputCap));

  // 10,000 two-byte characters and one byte: the cut falls inside a
  // character and moves to the next one.
  std::string wide;
  for (int i = 0; i < 10000; ++i) wide += "\xC3\xA9";
  wide += "z";
  work.append_output("wide", wide);
  out = work.output("wide");
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->truncated);
  EXPECT_EQ(out->text.size(), BackgroundWork::kOutputCap - 1);
  EXPECT_EQ(out->text, wide.substr(wide.size() - (BackgroundWork::kOutputCap - 1)));
}

TEST(BackgroundWork, FileOutputIsReadFromItsEnd) {
  testing::TempDir dir;
  auto write = [&](const std::string& name, const std::string& content) {
    std::ofstream(dir.path() / name, std::ios::binary) << content;
    return dir.path() / name;
  };
  BackgroundWork work;
  work.set({item("short"), item("cut"), item("nolf"), item("missing")});
  work.set_output_file("short", write("short", "hello\n\n"));
  work.set_output_file("cut", write("cut", std::string(4000, 'x') + "\n" + std::string(15999, 'y')));
  work.set_output_file("nolf", write("nolf", std::string(3000, 'x') + "\n" + std::string(16999, 'y')));
  work.set_output_file("missing", dir.path() / "nothing-here");
  work.append_output("short", "ignored: the file is the output");
  EXPECT_EQ(work.output("short"), (BackgroundOutput{"hello", false}));
  EXPECT_EQ(work.output("cut"), (BackgroundOutput{std::string(15999, 'y'), true}));
  // The last 16384 bytes hold no line feed: all of them.
  EXPECT_EQ(work.output("nolf"), (BackgroundOutput{std::string(16384, 'y'), true}));
  EXPECT_EQ(work.output("missing"), (BackgroundOutput{"", false}));
}

TEST(BackgroundWork, OutputIsCleanedAsATerminalShowsIt) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"a\tb", "a    b"},
      {"abc\rxy", "xy"},
      {"abc\r\nd", "abc\nd"},
      {"abc\r", ""},
      {"one\nabc\r", "one"},
      {"\x1b[31mred\x1b[0m", "red"},
      {"\x1b]0;title\x07text", "text"},
      {"\x1b]0;title\x1b\\text", "text"},
      {"\x1b]0;ti\x1bxtle\x07text", "text"},
      {"\x1b[31", ""},
      {"a\x1b" "cb", "ab"},
      {"a\x1b", "a"},
      {"bell\x07 and \x7f del", "bell and  del"},
      {"c1\xC2\x85" "x", "c1x"},
      {"caf\xC3\xA9 ok", "caf\xC3\xA9 ok"},
      {"trailing  \n\n \t", "trailing"},
      {"nbsp\xC2\xA0", "nbsp"},
  };
  for (const Case& c : cases) EXPECT_EQ(clean_terminal_text(c.in), c.want) << c.in;
}

TEST(BackgroundWork, StopRequestsReachTheRunInOrder) {
  BackgroundWork work;
  work.set({item("a"), item("b")});
  EXPECT_FALSE(work.request_stop("zzz"));
  EXPECT_TRUE(work.request_stop("a"));
  EXPECT_TRUE(work.request_stop("b"));
  EXPECT_TRUE(work.request_stop("a"));
  testing::Runtime rt;
  auto taken = rt.run([](BackgroundWork& w) -> boost::asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i) ids.push_back(co_await w.next_stop_request());
    co_return ids;
  }(work));
  EXPECT_EQ(taken, (std::vector<std::string>{"a", "b", "a"}));
}

TEST(BackgroundWork, AWaitingRunIsWokenByAStopRequest) {
  BackgroundWork work;
  work.set({item("a")});
  testing::Runtime rt;
  auto waiting = boost::asio::co_spawn(rt.executor(), work.next_stop_request(), boost::asio::use_future);
  EXPECT_TRUE(work.request_stop("a"));
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), "a");
}

TEST(BackgroundWork, MarksAreNotAcceptedAndNothingIsWaitedOn) {
  BackgroundWork work;
  auto rx = work.subscribe_waiting();
  work.set({item("a")});
  EXPECT_EQ(work.mark({"a"}, true), std::nullopt);
  work.clear_marks();
  EXPECT_TRUE(work.waiting().empty());
  EXPECT_FALSE(rx.has_changed());
}

}  // namespace
}  // namespace tavik::harness
