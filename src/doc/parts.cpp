#include "doc/parts.hpp"

#include <vector>

#include "proto/unicode.hpp"

namespace tavik::doc {

namespace {

constexpr std::size_t kSummaryChars = 160;

// Lines without their endings (a carriage return before the newline goes
// too); a final newline does not start another line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

// Lines with their endings, for comparing.
std::vector<std::string_view> split_with_endings(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end + 1 - start));
    start = end + 1;
  }
  return lines;
}

std::size_t count_chars(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < s.size(); pos += proto::unicode::decode(s, pos).size) ++n;
  return n;
}

std::string_view first_chars(std::string_view s, std::size_t chars) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < chars && pos < s.size(); ++n) pos += proto::unicode::decode(s, pos).size;
  return s.substr(0, pos);
}

// The length of the shortest edit script (inserted plus deleted lines)
// turning `a` into `b`: Myers' greedy forward search.
std::size_t edit_distance(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(a.size()), m = static_cast<std::ptrdiff_t>(b.size());
  const std::ptrdiff_t max = n + m;
  if (max == 0) return 0;
  std::vector<std::ptrdiff_t> v(static_cast<std::size_t>(2 * max + 2), 0);
  auto at = [&](std::ptrdiff_t k) -> std::ptrdiff_t& { return v[static_cast<std::size_t>(k + max + 1)]; };
  for (std::ptrdiff_t d = 0; d <= max; ++d) {
    for (std::ptrdiff_t k = -d; k <= d; k += 2) {
      std::ptrdiff_t x = (k == -d || (k != d && at(k - 1) < at(k + 1))) ? at(k + 1) : at(k - 1) + 1;
      std::ptrdiff_t y = x - k;
      while (x < n && y < m && a[static_cast<std::size_t>(x)] == b[static_cast<std::size_t>(y)]) ++x, ++y;
      at(k) = x;
      if (x >= n && y >= m) return static_cast<std::size_t>(d);
    }
  }
  return static_cast<std::size_t>(max);
}

}  // namespace

std::optional<std::string> summarize_tool_output(std::string_view output) {
  std::string kept;
  bool first = true;
  for (std::string_view line : split_lines(output)) {
    std::string_view lead = line;
    while (!lead.empty()) {
      auto c = proto::unicode::decode(lead, 0);
      if (!proto::unicode::is_white_space(c.code)) break;
      lead.remove_prefix(c.size);
    }
    if (lead.starts_with("```")) continue;
    if (!first) kept.push_back('\n');
    kept.append(line);
    first = false;
  }
  std::string_view text = proto::unicode::trim(kept);
  if (text.empty()) return std::nullopt;
  if (count_chars(text) <= kSummaryChars) return std::string(text);
  for (std::string_view line : split_lines(text)) {
    if (proto::unicode::trim(line).empty()) continue;
    std::string out(first_chars(proto::unicode::trim_end(line), kSummaryChars));
    out.append("\u2026");
    return out;
  }
  return std::nullopt;
}

ToolDiffStat diff_stat(const proto::ToolDiff& diff) {
  ToolDiffStat stat;
  stat.path = diff.path;
  if (!diff.old_text) {
    stat.additions = split_lines(diff.new_text).size();
    return stat;
  }
  auto a = split_with_endings(*diff.old_text), b = split_with_endings(diff.new_text);
  const std::size_t d = edit_distance(a, b);
  // Only insertions and deletions: d = ins + del and ins - del = |b| - |a|.
  stat.additions = (d + b.size() - a.size()) / 2;
  stat.deletions = (d + a.size() - b.size()) / 2;
  return stat;
}

}  // namespace tavik::doc
