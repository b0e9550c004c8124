#pragma once
// The text of one line read from an agent: the standard-stream transports
// read raw bytes and turn each line into text the same way, and write their
// lines back whole.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tavik::mcp {

// `text` without Unicode white space at either end (line feeds and carriage
// returns included). `text` must be valid UTF-8.
std::string_view trim_space(std::string_view text);

// Writes all of `bytes` to `fd`, trying again after a signal; false once a
// write fails (the agent stopped reading).
bool write_all(int fd, std::string_view bytes);

// The most an agent may send in one message, whichever transport carries it.
inline constexpr std::size_t kMaxMessageBytes = 16'777'216;

// One line read, without its line feed. A line longer than the reader's
// limit is not kept: it comes out once, empty, marked too long.
struct Line {
  std::string_view text;
  bool too_long = false;
};

// Splits what is read from a file descriptor into lines, for the loops that
// read an agent's standard input until it ends.
class LineReader {
 public:
  LineReader(int fd, std::size_t chunk_size, std::size_t max_line = kMaxMessageBytes);

  // The next line, reading more as needed (a read cut short by a signal is
  // simply tried again). At the end of input a last line without its line
  // feed still comes out, then nothing. A failed read gives its errno; the
  // unfinished line stays in `pending()`. The line lives until the next
  // call. The bytes of a line past `max_line` are dropped as they are read,
  // so a long line never holds more than that much memory.
  std::expected<std::optional<Line>, int> next();

  // What was read after the last line feed and not yet handed out (nothing
  // while a line too long is being dropped).
  std::string_view pending() const;

 private:
  int fd_;
  std::size_t max_line_;
  std::string chunk_;
  std::string read_;        // bytes read; those before `start_` are handed out
  std::size_t start_ = 0;
  std::size_t searched_ = 0;  // no line feed in [start_, searched_)
  bool at_end_ = false;
  bool dropping_ = false;   // inside a line too long, up to its line feed
};

}  // namespace tavik::mcp
