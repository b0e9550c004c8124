/*
 * Tests two ways of reading command output: a finished command's output in pages from a journal on
 * disk, and a background task's output from memory or from its file. For the first, command
 * appends a call and its result to the journal and tool_page reads them back by chat, id and
 * offset. The second needs no journal entries, only a BackgroundWork filled by the test. Both
 * reads are coroutines that the fixture blocks on.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "engine/core/runtime.hpp"
#include "engine/sessions/helpers.hpp"
#include "engine/sessions/output_reads.hpp"
#include "support/temp_dir.hpp"

namespace tavik::engine {
namespace {

using testing::TempDir;

// A runtime, a real run journal and real output files in a temporary folder.
class OutputReadsTest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes gtest skip the test body, so tests can use the runtime and journal
  // without checking them.
  void SetUp() override {
    auto rt = Runtime::create(2);
    ASSERT_TRUE(rt);
    runtime_ = std::move(*rt);
    auto opened = store::RunJournal::open(tmp_ / "journal");
    ASSERT_TRUE(opened) << opened.error().display();
    journal_ = *opened;
  }

  // The call and its result are joined by sharing one id. It is copied into the call and moved
  // into the result, so the call has to be built first.
  void command(std::string_view chat, std::string id, std::string cmd, std::optional<std::string> output) {
    proto::AgentEvent call;
    proto::ToolCall c;
    c.value = proto::ToolCall::Exec{std::move(cmd)};
    call.value = proto::agent_event::ToolCall{id, std::move(c)};
    ASSERT_TRUE(journal_->append(chat, call));
    proto::agent_event::ToolResult r;
    r.id = std::move(id);
    r.output = std::move(output);
    r.exit_code = 0;
    proto::AgentEvent result;
    result.value = std::move(r);
    ASSERT_TRUE(journal_->append(chat, result));
  }

  std::expected<ToolOutputPage, ToolOutputError> tool_page(std::string chat, std::string tool, std::uint64_t offset) {
    return runtime_->block_on(read_tool_output(runtime_->blocking_executor(), journal_, std::move(chat),
                                               std::move(tool), offset));
  }
  std::optional<harness::BackgroundOutput> background(std::shared_ptr<harness::BackgroundWork> work, std::string id) {
    return runtime_->block_on(read_background_output(runtime_->blocking_executor(), std::move(work), std::move(id)));
  }

  // Declared first and so destroyed last, after the journal and runtime that work inside it.
  TempDir tmp_;
  std::unique_ptr<Runtime> runtime_;
  std::shared_ptr<store::RunJournal> journal_;
};

// Gives exactly the asked number of bytes, cutting the last line if need be: for 30 it builds two
// lines of 26 and trims 52 to 30. The numbers make the lines differ, so a skipped or repeated
// window shows up in the comparison.
std::string numbered_lines(std::size_t bytes) {
  std::string out;
  for (int i = 0; out.size() < bytes; ++i) out += "line " + std::to_string(i) + " of the test output\n";
  out.resize(bytes);
  return out;
}

TEST_F(OutputReadsTest, ToolOutputReadsInWindows) {
  const std::string output = numbered_lines(120'000);
  command("chat-1", "t1", "make", output);

  std::string seen;
  std::uint64_t offset = 0;
  int pages = 0;
  for (;; ++pages) {
    // Stops the loop if the reader never reports done.
    ASSERT_LT(pages, 10);
    auto page = tool_page("chat-1", "t1", offset);
    ASSERT_TRUE(page) << page.error().display();
    EXPECT_LE(page->text.size(), kToolOutputPageBytes);
    EXPECT_EQ(page->total_bytes, output.size());
    seen += page->text;
    if (page->done) break;
    // A window that is not the last must move the offset on, or the same bytes would be read
    // again.
    EXPECT_GT(page->next_offset, offset);
    offset = page->next_offset;
  }
  // The break skips the increment, so this counts the windows before the last. Two windows hold at
  // most 98,304 of the 120,000 bytes, which leaves the rest for a third.
  EXPECT_EQ(pages, 2);  // three windows of at most 48 KiB
  EXPECT_EQ(seen, output);
}

TEST_F(OutputReadsTest, ToolOutputFailuresPassThrough) {
  command("chat-1", "t1", "echo hi", "hi\n");
  auto beyond = tool_page("chat-1", "t1", 1'000);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().display(), "That offset isn't inside the output.");

  auto missing = tool_page("chat-1", "nope", 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "This command's whole output isn't kept on the device that ran it.");
}

TEST_F(OutputReadsTest, SubagentChatReadsFromItsParentsJournal) {
  command("chat-1", "t9", "ls", "a\nb\n");
  // The entry was written under "chat-1" only, so the reader has to get from the subagent's id
  // back to its parent.
  auto page = tool_page(subagent_doc_id("chat-1", "worker_1"), "t9", 0);
  ASSERT_TRUE(page) << page.error().display();
  EXPECT_EQ(page->text, "a\nb");  // prepared as the transcript shows it
  EXPECT_TRUE(page->done);
}

TEST_F(OutputReadsTest, BackgroundOutputOfTheLiveRun) {
  auto work = std::make_shared<harness::BackgroundWork>();
  work->set({proto::BackgroundTask{"bg-1", "npm run dev", std::nullopt, base::Timestamp::from_ms(1)},
             proto::BackgroundTask{"bg-2", "tail -f log", std::nullopt, base::Timestamp::from_ms(2)}});
  work->append_output("bg-1", "ready on :3000\n");

  // bg-2 writes its output to a real file, longer than what is shown.
  const auto file = tmp_ / "bg-2.log";
  {
    // The enclosing block closes the stream, so all 26,890 bytes are written out before the file
    // is read.
    std::ofstream out(file);
    for (int i = 0; i < 2'000; ++i) out << "log line " << i << "\n";
  }
  work->set_output_file("bg-2", file);

  auto first = background(work, "bg-1");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->text, "ready on :3000");
  EXPECT_FALSE(first->truncated);

  auto second = background(work, "bg-2");
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->truncated);
  EXPECT_TRUE(second->text.ends_with("log line 1999")) << second->text.substr(second->text.size() - 40);
  // The end of a long output is kept and its start dropped, and the cut falls between lines.
  EXPECT_FALSE(second->text.starts_with("log line 0\n"));
  EXPECT_TRUE(second->text.starts_with("log line "));  // from a line start
}

TEST_F(OutputReadsTest, BackgroundOutputAnswersNothingWithoutRunOrItem) {
  auto work = std::make_shared<harness::BackgroundWork>();
  work->set({proto::BackgroundTask{"bg-1", "sleep 100", std::nullopt, base::Timestamp::from_ms(1)}});
  work->append_output("bg-1", "output");
  work->append_output("stray", "not listed");

  EXPECT_EQ(background(nullptr, "bg-1"), std::nullopt);  // the run has ended
  EXPECT_EQ(background(work, "bg-9"), std::nullopt);
  // Output was stored under this id, but the task list does not hold it, and the list decides what
  // can be read.
  EXPECT_EQ(background(work, "stray"), std::nullopt);
}

}  // namespace
}  // namespace tavik::engine
