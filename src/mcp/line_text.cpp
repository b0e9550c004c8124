/*
 * Gives the standard-stream transports whole lines in and whole writes out over raw file
 * descriptors. `next` keeps all unread bytes in one buffer: it looks for a line feed there first
 * and reads another chunk only when there is none. The lines it returns are views into that
 * buffer, so handed-out bytes are erased only in the following call.
 */
#include "mcp/line_text.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "base/utf8.hpp"

namespace tavik::mcp {

std::string_view trim_space(std::string_view s) { return base::trim_white_space(s); }

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

LineReader::LineReader(int fd, std::size_t chunk_size, std::size_t max_line)
    : fd_(fd), max_line_(max_line), chunk_(chunk_size, '\0') {}

std::expected<std::optional<Line>, int> LineReader::next() {
  for (;;) {
    const std::size_t end = read_.find('\n', searched_);
    if (end != std::string::npos) {
      Line line{std::string_view(read_.data() + start_, end - start_)};
      if (dropping_ || line.text.size() > max_line_) line = Line{{}, true};
      dropping_ = false;
      start_ = searched_ = end + 1;
      return line;
    }
    // Marks where the next search begins, so a long line arriving in many chunks is not scanned
    // again from its start after each read.
    searched_ = read_.size();
    // A line too long already: what was read of it is forgotten, and so is
    // the rest up to its line feed.
    if (read_.size() - start_ > max_line_) dropping_ = true;
    if (dropping_) {
      read_.clear();
      start_ = searched_ = 0;
    }
    if (at_end_) {
      if (dropping_) {
        dropping_ = false;
        return Line{{}, true};
      }
      if (start_ == read_.size()) return std::nullopt;
      // The buffer is left untouched here, so the view stays good; with `start_` at its end, the
      // following call returns nothing.
      Line line{pending()};
      start_ = read_.size();
      return line;
    }
    // Lines already handed out are dropped only now, while no caller holds one.
    read_.erase(0, start_);
    searched_ -= start_;
    start_ = 0;
    const ssize_t n = ::read(fd_, chunk_.data(), chunk_.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (n == 0)
      at_end_ = true;
    else
      read_.append(chunk_.data(), static_cast<std::size_t>(n));
  }
}

std::string_view LineReader::pending() const {
  return std::string_view(read_).substr(start_);
}

}  // namespace tavik::mcp
