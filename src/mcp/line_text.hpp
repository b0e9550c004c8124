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

// Splits what is read from a file descriptor into lines, for the loops that
// read an agent's standard input until it ends.
class LineReader {
 public:
  LineReader(int fd, std::size_t chunk_size);

  // The next line without its line feed, reading more as needed (a read cut
  // short by a signal is simply tried again). At the end of input a last line
  // without its line feed still comes out, then nothing. A failed read gives
  // its errno; the unfinished line stays in `pending()`. The line lives until
  // the next call.
  std::expected<std::optional<std::string_view>, int> next();

  // What was read after the last line feed and not yet handed out.
  std::string_view pending() const;

 private:
  int fd_;
  std::string chunk_;
  std::string read_;        // bytes read; those before `start_` are handed out
  std::size_t start_ = 0;
  std::size_t searched_ = 0;  // no line feed in [start_, searched_)
  bool at_end_ = false;
};

}  // namespace tavik::mcp
