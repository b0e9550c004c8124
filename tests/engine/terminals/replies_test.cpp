// The engine's answers to the queries programs send their terminal, from its
// own emulator's state: cursor reports, device attributes, sizes and modes,
// a query cut across batches or inside a synchronized update, and the
// queries it leaves unanswered.

#include "engine/terminals/replies.hpp"

#include <gtest/gtest.h>

namespace tavik::engine {
namespace {

TEST(HostReplies, AnswersQueriesFromTheScreenState) {
  struct Case {
    std::string output;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"\x1b[3;5H\x1b[6n", "\x1b[3;5R"},
      {"abc\x1b[6n", "\x1b[1;4R"},
      {"\x1b[c", "\x1b[?6c"},
      {"\x1b[0c", "\x1b[?6c"},
      {"\x1b[>c", "\x1b[>0;100;1c"},
      {"\x1b[5n", "\x1b[0n"},
      {"\x1b[18t", "\x1b[8;24;80t"},
      {"\x1b[?u", "\x1b[?0u"},
      {"\x1b[?25$p", "\x1b[?25;1$y"},
      {"\x1b[?25l\x1b[?25$p", "\x1b[?25;2$y"},
      {"\x1b[4h\x1b[4$p", "\x1b[4;1$y"},
      {"\x1b[?2026$p", "\x1b[?2026;2$y"},
      {"\x1b[?2026h\x1b[?2026$p\x1b[?2026l", "\x1b[?2026;1$y"},
      {"\x1b[?2026h\x1b[6n", "\x1b[1;1R"},
      {"\x1b]11;?\x07", ""},
      {"\x1b[14t", ""},
      {"plain text\r\n", ""},
  };
  for (const Case& c : cases) {
    HostReplies replies(80, 24);
    EXPECT_EQ(replies.feed(c.output), c.want) << ::testing::PrintToString(c.output);
  }
}

TEST(HostReplies, SequencesCutAcrossBatchesAndResizes) {
  HostReplies replies(80, 24);
  EXPECT_EQ(replies.feed("x\x1b"), "");
  EXPECT_EQ(replies.feed("[c"), "\x1b[?6c");
  EXPECT_EQ(replies.feed("\x1b[1"), "");
  EXPECT_EQ(replies.feed("8t"), "\x1b[8;24;80t");
  replies.resize(120, 40);
  EXPECT_EQ(replies.feed("\x1b[18t"), "\x1b[8;40;120t");
  // Answers come in the order of the queries.
  EXPECT_EQ(replies.feed("\x1b[5n\x1b[c\x1b[2;2H\x1b[6n"), "\x1b[0n\x1b[?6c\x1b[2;2R");
}

}  // namespace
}  // namespace tavik::engine
