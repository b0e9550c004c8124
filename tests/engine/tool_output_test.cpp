/*
 * Checks that a command's recorded output can be read back from a run journal page by page. Each
 * test writes a tool call and usually its result through the fixture's helpers, then reads with
 * `page`, which passes the shared journal, the chat, the call's id and a byte offset to `read`. A
 * reader starts at offset 0 and follows `next_offset` until `done`. The tests pin where pages may
 * begin and end, what is trimmed or dropped, and which calls are refused with which words.
 */
#include <gtest/gtest.h>

#include "engine/sessions/tool_output.hpp"
#include "support/temp_dir.hpp"

namespace tavik::engine {
namespace {

using testing::TempDir;

// A real run journal in a temporary folder, with helpers to record tool
// calls the way a run does.
class ToolOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::RunJournal::open(tmp_.path());
    ASSERT_TRUE(opened) << opened.error().display();
    journal_ = *opened;
  }

  // An ASSERT in a helper returns from the helper alone, so a failed append is reported but the
  // test body goes on.
  void call(std::string_view chat, std::string id, proto::ToolCall call) {
    proto::AgentEvent event;
    event.value = proto::agent_event::ToolCall{std::move(id), std::move(call)};
    ASSERT_TRUE(journal_->append(chat, event));
  }
  void exec(std::string_view chat, std::string id, std::string command) {
    proto::ToolCall c;
    c.value = proto::ToolCall::Exec{std::move(command)};
    call(chat, std::move(id), std::move(c));
  }
  // The output is optional because a command may finish without any, which is recorded differently
  // from an empty string.
  void result(std::string_view chat, std::string id, std::optional<std::string> output,
              std::optional<std::int32_t> exit_code = 0) {
    proto::AgentEvent event;
    proto::agent_event::ToolResult r;
    r.id = std::move(id);
    r.output = std::move(output);
    r.exit_code = exit_code;
    event.value = std::move(r);
    ASSERT_TRUE(journal_->append(chat, event));
  }
  std::expected<ToolOutputPage, ToolOutputError> page(std::string_view chat, std::string_view id,
                                                      std::uint64_t offset = 0) {
    return read(*journal_, chat, id, offset);
  }

  // Members are destroyed in reverse order, so the fixture gives up its journal before the folder
  // under it goes.
  TempDir tmp_;
  std::shared_ptr<store::RunJournal> journal_;
};

// The running number makes each whole line unique, so a piece of the output can be located in it.
// The final resize usually cuts the last line short.
std::string lines_of(std::size_t bytes) {
  std::string out;
  for (int i = 0; out.size() < bytes; ++i) out += "line " + std::to_string(i) + " of the build output\n";
  out.resize(bytes);
  return out;
}

TEST_F(ToolOutputTest, PagesThroughALongOutput) {
  std::string output = lines_of(100'000);
  exec("chat-1", "t1", "make");
  result("chat-1", "t1", output, 2);
  // Prepared as the transcript shows it: without trailing white space.
  while (output.back() == '\n' || output.back() == ' ') output.pop_back();

  std::string whole;
  std::uint64_t offset = 0;
  std::vector<bool> done;
  // The guard ends the loop even if `next_offset` stops advancing, so such a failure shows in
  // `done` instead of hanging.
  for (int guard = 0; guard < 10; ++guard) {
    auto p = page("chat-1", "t1", offset);
    ASSERT_TRUE(p) << p.error().display();
    EXPECT_EQ(p->total_bytes, output.size());
    EXPECT_EQ(p->exit_code, 2);
    EXPECT_FALSE(p->truncated);
    EXPECT_LE(p->text.size(), kToolOutputPageBytes);
    whole += p->text;
    offset = p->next_offset;
    done.push_back(p->done);
    if (p->done) break;
  }
  EXPECT_EQ(done, (std::vector<bool>{false, false, true}));
  EXPECT_EQ(whole, output);

  // The offset just behind the last byte is still valid and gives an empty, finished page; one
  // more is an error.
  auto end = page("chat-1", "t1", output.size());
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->text.empty());
  EXPECT_TRUE(end->done);
  auto past = page("chat-1", "t1", output.size() + 1);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().display(), "That offset isn't inside the output.");
}

TEST_F(ToolOutputTest, PagesEndAndStartOnCharacterBoundaries) {
  // A two-byte character straddles the first page's end.
  std::string output(kToolOutputPageBytes - 1, 'a');
  // With P as the page size, the letters fill offsets 0 to P-2 and the character takes P-1 and P.
  // A full page would split it, so the first page stops one byte early.
  output += "\xC3\xA9 and more\n";
  exec("chat-1", "t1", "printf");
  result("chat-1", "t1", output);
  auto first = page("chat-1", "t1");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->text.size(), kToolOutputPageBytes - 1);
  EXPECT_EQ(first->next_offset, kToolOutputPageBytes - 1);
  auto inside = page("chat-1", "t1", kToolOutputPageBytes);  // the character's second byte
  ASSERT_FALSE(inside);
  EXPECT_EQ(inside.error().kind, ToolOutputError::Kind::BadOffset);
}

TEST_F(ToolOutputTest, RefusalsSayWhy) {
  proto::ToolCall read_file;
  read_file.value = proto::ToolCall::ReadFile{"src/main.cpp"};
  call("chat-1", "edit", read_file);
  result("chat-1", "edit", "int main() {}");
  exec("chat-1", "running", "sleep 100");

  struct Case {
    std::string chat, id, want;
  };
  // An id never called and a chat never written to get the same answer, while a call without a
  // result is told apart from both.
  const Case cases[] = {
      {"chat-1", "edit", "Only a command's output can be shown in full."},
      {"chat-1", "running", "This command has no output yet."},
      {"chat-1", "never-called", "This command's whole output isn't kept on the device that ran it."},
      {"chat-elsewhere", "t1", "This command's whole output isn't kept on the device that ran it."},
  };
  for (const auto& c : cases) {
    auto p = page(c.chat, c.id);
    ASSERT_FALSE(p) << c.id;
    EXPECT_EQ(p.error().display(), c.want) << c.id;
  }
}

TEST_F(ToolOutputTest, ASilentCommandHasAnEmptyFinishedPage) {
  exec("chat-1", "quiet", "true");
  result("chat-1", "quiet", std::nullopt, 0);
  exec("chat-1", "blank", "echo");
  // All four bytes are trailing white space, so trimming leaves nothing to count.
  result("chat-1", "blank", " \n\t\n", 0);
  for (auto id : {"quiet", "blank"}) {
    auto p = page("chat-1", id);
    ASSERT_TRUE(p) << id << ": " << p.error().display();
    EXPECT_TRUE(p->text.empty());
    EXPECT_TRUE(p->done);
    EXPECT_EQ(p->lines, 0u);
    EXPECT_EQ(p->total_bytes, 0u);
  }
}

TEST_F(ToolOutputTest, ASubAgentsCallsAreInItsParentsJournal) {
  exec("parent", "t9", "ls");
  result("parent", "t9", "a\nb\n");
  auto p = page("parent--sub--reviewer", "t9");
  ASSERT_TRUE(p) << p.error().display();
  EXPECT_EQ(p->text, "a\nb");
  EXPECT_EQ(p->lines, 2u);

  // The cut is at the first separator, so nested sub-agents also lead to the outermost chat.
  EXPECT_EQ(journal_chat("parent--sub--reviewer--sub--deeper"), "parent");
  EXPECT_EQ(journal_chat("plain-chat"), "plain-chat");
  EXPECT_EQ(journal_chat("--sub--x"), "");
}

// An output half as long again as what is kept, and longer than the
// journal's buffer ever holds on to.
TEST_F(ToolOutputTest, AHugeOutputKeepsItsLastMebibyteFromALineStart) {
  const std::string output = lines_of(kToolOutputKeptBytes + kToolOutputKeptBytes / 2);
  exec("chat-1", "big", "cat huge.log");
  result("chat-1", "big", output);
  auto p = page("chat-1", "big");
  ASSERT_TRUE(p) << p.error().display();
  EXPECT_TRUE(p->truncated);
  EXPECT_LE(p->total_bytes, kToolOutputKeptBytes);
  // Moving the start to a line start and trimming the end may cost a few bytes, here less than
  // 100, as the lines are short.
  EXPECT_GT(p->total_bytes, kToolOutputKeptBytes - 100);
  EXPECT_TRUE(p->text.starts_with("line ")) << p->text.substr(0, 40);
  auto at = output.rfind(p->text.substr(0, 100));
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(output[at - 1], '\n');
}

}  // namespace
}  // namespace tavik::engine
