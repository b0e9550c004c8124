#include "mcp/line_text.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "base/utf8.hpp"

namespace tavik::mcp {

// Valid UTF-8 stays as it is; each maximal ill-formed subsequence becomes
// one U+FFFD, so a damaged line still reaches the parser as text.
std::string decode_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  while (i < bytes.size()) {
    unsigned char c = at(i);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xbf;  // the range of the second byte
    if (c >= 0xc2 && c <= 0xdf) {
      need = 1;
    } else if (c >= 0xe0 && c <= 0xef) {
      need = 2;
      if (c == 0xe0) lo = 0xa0;  // no overlong forms
      if (c == 0xed) hi = 0x9f;  // no surrogates
    } else if (c >= 0xf0 && c <= 0xf4) {
      need = 3;
      if (c == 0xf0) lo = 0x90;
      if (c == 0xf4) hi = 0x8f;  // nothing past U+10FFFF
    }
    std::size_t len = 1;
    bool whole = need != 0;
    for (std::size_t k = 1; whole && k <= need; ++k) {
      bool fits = i + k < bytes.size() && (k == 1 ? at(i + k) >= lo && at(i + k) <= hi
                                                   : (at(i + k) & 0xc0) == 0x80);
      if (!fits) whole = false;
      else ++len;
    }
    if (whole) out.append(bytes.substr(i, len));
    else out.append("\xEF\xBF\xBD");
    i += len;
  }
  return out;
}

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

LineReader::LineReader(int fd, std::size_t chunk_size) : fd_(fd), chunk_(chunk_size, '\0') {}

std::expected<std::optional<std::string_view>, int> LineReader::next() {
  for (;;) {
    const std::size_t end = read_.find('\n', searched_);
    if (end != std::string::npos) {
      std::string_view line(read_.data() + start_, end - start_);
      start_ = searched_ = end + 1;
      return line;
    }
    searched_ = read_.size();
    if (at_end_) {
      if (start_ == read_.size()) return std::nullopt;
      std::string_view line = pending();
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
