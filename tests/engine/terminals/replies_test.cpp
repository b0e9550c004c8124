// The engine's answers to the queries programs send their terminal, from its
// own emulator's state: cursor reports, device attributes, sizes and modes,
// a query cut across batches or inside a synchronized update, and the
// queries it leaves unanswered.

#include "engine/terminals/replies.hpp"

#include <gtest/gtest.h>
#include <vterm.h>

#include <random>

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

// The emulator as it is, fed every byte: what the cursor report must say.
class PlainEmulator {
 public:
  PlainEmulator(int cols, int rows) : vt_(vterm_new(rows, cols)) {
    vterm_set_utf8(vt_, 1);
    vterm_output_set_callback(vt_, [](const char* b, std::size_t n, void* out) { static_cast<std::string*>(out)->append(b, n); },
                              &answers_);
    vterm_state_reset(vterm_obtain_state(vt_), 1);
  }
  ~PlainEmulator() { vterm_free(vt_); }
  std::string feed(std::string_view bytes) {
    vterm_input_write(vt_, bytes.data(), bytes.size());
    return std::exchange(answers_, std::string());
  }

 private:
  VTerm* vt_;
  std::string answers_;
};

// Long runs of plain lines (what `cat` of a text file prints) must leave the
// cursor where the emulator fed byte by byte leaves it, whatever the size,
// the start position, the scroll region, the wrap and newline modes, the
// margins and the resets around them, and wherever the batches are cut.
TEST(HostReplies, LongPlainRunsLeaveTheCursorWhereEveryByteWouldHaveIt) {
  std::mt19937 rng(20261229);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  const std::vector<std::string> modes = {
      "",           "\x1b[?7l",       "\x1b[?7l\x1b[?7h", "\x1b[20h",          "\x1b[?6h",
      "\x1b[3;9r", "\x1b[?6h\x1b[2;5r", "\x1b[?69h\x1b[3;12s", "\x1b[?69h\x1b[?69l", "\x1b[?7;69l",
      "\x1b[?7l\x1b" "c", "\x1b[?7l\x1b[!p", "\x1b[?69h\x1b[!p", "\x1b" "7\x1b[9;9H\x1b" "8",
  };
  for (int round = 0; round < 400; ++round) {
    const int cols = pick(1, 90), rows = pick(1, 30);
    SCOPED_TRACE(::testing::Message() << "round " << round << ", " << cols << "x" << rows);
    std::string out = "\x1b[" + std::to_string(pick(1, rows + 2)) + ";" + std::to_string(pick(1, cols + 2)) + "H";
    const std::string& mode = modes[static_cast<std::size_t>(pick(0, static_cast<int>(modes.size()) - 1))];
    SCOPED_TRACE(::testing::PrintToString(mode));
    out += mode;
    const int lines = pick(0, 3) == 0 ? pick(0, 5) : pick(50, 3000);
    for (int i = 0; i < lines; ++i) {
      out += std::string(static_cast<std::size_t>(pick(0, 2 * cols + 1)), static_cast<char>('a' + i % 26));
      const int end = pick(0, 199);
      if (end < 10) {
        out += "\n";
      } else if (end < 20) {
        out += "\r";
      } else if (end == 20) {
        out += "\t\r\n";
      } else if (end == 21) {
        out += "\xc3\xa9\r\n";  // a two-byte character
      } else if (end == 22) {
        out += "\x1b[6n\r\n";
      } else {
        out += "\r\n";
      }
    }
    out += "\x1b[6n";
    PlainEmulator plain(cols, rows);
    const std::string want = plain.feed(out);
    HostReplies replies(static_cast<std::uint16_t>(cols), static_cast<std::uint16_t>(rows));
    std::string got;
    for (std::size_t at = 0; at < out.size();) {
      const std::size_t n = std::min(out.size() - at, static_cast<std::size_t>(pick(1, 70000)));
      got += replies.feed(std::string_view(out).substr(at, n));
      at += n;
    }
    ASSERT_EQ(got, want);
  }
}

}  // namespace
}  // namespace tavik::engine
