#pragma once
// Finds the inline links of a Markdown text the way every link scheme of this
// library needs them: parsed as plain CommonMark, links inside image
// descriptions ignored, each with its destination, its label's text and the
// place where it stands in the source.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavik::proto {

// Byte offsets into UTF-8 text, on character boundaries: [start, end).
struct ByteRange {
  std::size_t start = 0;
  std::size_t end = 0;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

struct MarkdownLink {
  std::string destination;  // backslash escapes and entities resolved
  std::string label_text;   // the text and code-span content of the label
  // Where the link may stand, most likely first. The parser's positions on
  // continuation lines of a block are relative to content whose container
  // markers and indentation are gone, so more than one place can fit; a link
  // scheme takes the first whose source text it accepts. Never empty.
  std::vector<ByteRange> places;
};

// The links of `text` outside image descriptions whose destination begins with
// one of `schemes`, in text order. Links spread over several lines are left
// out: no link this library writes has a line break.
std::vector<MarkdownLink> markdown_links(std::string_view text,
                                         std::initializer_list<std::string_view> schemes);

// The first place of `link` whose source text `accept` takes.
std::optional<ByteRange> locate(std::string_view text, const MarkdownLink& link,
                                const std::function<bool(std::string_view source)>& accept);

// The text with each range replaced by its replacement; ranges are in text
// order and do not overlap.
std::string splice(std::string_view text, const std::vector<std::pair<ByteRange, std::string>>& replacements);

// Hex digits of bytes and back, as the links that carry JSON use them.
std::string hex_lower(std::string_view bytes);
std::optional<std::string> hex_decode(std::string_view digits);

// The length of the longest run of backticks in `text`: a code span or fence
// around it needs one more.
std::size_t longest_backtick_run(std::string_view text);

}  // namespace tavik::proto
