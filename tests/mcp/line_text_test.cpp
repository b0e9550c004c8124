#include "mcp/line_text.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.hpp"

namespace tavik::mcp {
namespace {

TEST(LineText, TrimsUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  const Case cases[] = {
      {"{}\r", "{}"},
      {" \t{} \r\n", "{}"},
      {"   ", ""},
      {"\xC2\xA0{\"a\": 1}\xE3\x80\x80", "{\"a\": 1}"},
      {"\xE2\x80\x8A" "x" "\xE2\x80\x8B", "x\xE2\x80\x8B"},  // U+200B is not white space
      {"a b", "a b"},
      {"\xC3\xA9", "\xC3\xA9"},
  };
  for (auto [text, want] : cases) EXPECT_EQ(trim_space(text), want) << text;
}

// Every line `LineReader` gives for `input` read from a real file,
// `chunk_size` bytes at a time.
// A line too long reads as "<too long>".
std::vector<std::string> read_lines(std::string_view input, std::size_t chunk_size,
                                    std::size_t max_line = kMaxMessageBytes) {
  tavik::testing::TempDir dir;
  { std::ofstream(dir / "in", std::ios::binary) << input; }
  int fd = ::open((dir / "in").c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  LineReader reader(fd, chunk_size, max_line);
  std::vector<std::string> lines;
  for (;;) {
    auto line = reader.next();
    EXPECT_TRUE(line.has_value());
    if (!line || !*line) break;
    if ((*line)->too_long) {
      EXPECT_EQ((*line)->text, "");
      lines.emplace_back("<too long>");
    } else {
      lines.emplace_back((*line)->text);
    }
  }
  EXPECT_EQ(reader.pending(), "");
  ::close(fd);
  return lines;
}

TEST(LineReader, SplitsAtLineFeedsWhateverTheReadSizes) {
  using Lines = std::vector<std::string>;
  struct Case {
    std::string_view input;
    Lines want;
  };
  const Case cases[] = {
      {"", {}},
      {"one\n", {"one"}},
      {"one\ntwo\n", {"one", "two"}},
      // A last line without its line feed still comes out.
      {"one\ntwo", {"one", "two"}},
      // Empty lines are lines; carriage returns are left to the caller.
      {"\n\none\r\n\n", {"", "", "one\r", ""}},
      {"a longer line than any chunk\nb\n", {"a longer line than any chunk", "b"}},
  };
  for (std::size_t chunk : {1u, 2u, 3u, 7u, 8192u})
    for (const auto& [input, want] : cases) EXPECT_EQ(read_lines(input, chunk), want) << input << " / " << chunk;
}

TEST(LineReader, ALineLongerThanTheLimitIsDroppedWholeAndReadingGoesOn) {
  using Lines = std::vector<std::string>;
  struct Case {
    std::string_view input;
    Lines want;
  };
  // A limit of 5 bytes per line.
  const Case cases[] = {
      {"12345\n123456\nok\n", {"12345", "<too long>", "ok"}},
      {"a very long line indeed\nok", {"<too long>", "ok"}},
      {"ok\nthe last line is too long", {"ok", "<too long>"}},
      {"123456\n\n", {"<too long>", ""}},
      {"12345", {"12345"}},
  };
  for (std::size_t chunk : {1u, 4u, 8192u})
    for (const auto& [input, want] : cases) EXPECT_EQ(read_lines(input, chunk, 5), want) << input << " / " << chunk;
  // The limit agents are held to.
  EXPECT_EQ(kMaxMessageBytes, 16u * 1024 * 1024);
}

TEST(LineReader, AFailedReadGivesItsErrno) {
  tavik::testing::TempDir dir;
  int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  LineReader reader(fd, 16);
  auto line = reader.next();
  ASSERT_FALSE(line.has_value());
  EXPECT_EQ(line.error(), EISDIR);
  EXPECT_EQ(reader.pending(), "");
  ::close(fd);
}

}  // namespace
}  // namespace tavik::mcp
