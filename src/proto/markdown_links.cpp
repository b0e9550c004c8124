#include "proto/markdown_links.hpp"

#include <cmark.h>

#include <algorithm>
#include <memory>

#include "proto/unicode.hpp"

namespace tavik::proto {
namespace {

// The text the parser sees. The parser replaces NUL and malformed UTF-8 with
// U+FFFD, shifting its byte columns, so we make that change ourselves and keep
// the way back to the caller's offsets.
struct ParserText {
  std::string text;
  std::vector<std::size_t> original;  // offset in the caller's text per offset here; empty when identical

  std::size_t to_original(std::size_t offset) const { return original.empty() ? offset : original[offset]; }
};

// A backslash before a line break makes a hard line break, after which the
// parser stops counting lines. A blank in its place makes a soft break, which
// it counts, and changes nothing a link scheme looks at: the byte offsets stay,
// and no link of ours spans lines. Only a backslash that is not itself
// escaped makes the break.
void soften_backslash_breaks(std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n' && text[i] != '\r') continue;
    std::size_t slashes = 0;
    while (slashes < i && text[i - 1 - slashes] == '\\') ++slashes;
    if (slashes % 2 == 1) text[i - 1] = ' ';
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
  }
}

ParserText prepare(std::string_view input) {
  ParserText out;
  bool clean = true;
  for (std::size_t i = 0; i < input.size() && clean;) {
    const unicode::Char ch = unicode::decode(input, i);
    if (ch.code == 0 || (ch.code == 0xFFFD && ch.size == 1)) clean = false;
    i += ch.size;
  }
  if (clean) {
    out.text = input;
  } else {
    for (std::size_t i = 0; i < input.size();) {
      const unicode::Char ch = unicode::decode(input, i);
      if (ch.code == 0 || (ch.code == 0xFFFD && ch.size == 1)) {
        unicode::append_utf8(out.text, 0xFFFD);
      } else {
        out.text.append(input.substr(i, ch.size));
      }
      out.original.resize(out.text.size(), i);
      i += ch.size;
    }
    out.original.push_back(input.size());
  }
  soften_backslash_breaks(out.text);
  return out;
}

// Line starts and ends (without the line break) as the parser counts lines:
// a line feed, a carriage return, or both together end a line. The parser
// skips a leading byte-order mark and counts the first line's columns after it.
struct Lines {
  std::vector<std::size_t> start;
  std::vector<std::size_t> end;

  explicit Lines(std::string_view text) {
    start.push_back(text.starts_with("\xEF\xBB\xBF") ? 3 : 0);
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] != '\n' && text[i] != '\r') continue;
      end.push_back(i);
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      start.push_back(i + 1);
    }
    end.push_back(text.size());
  }
};

struct NodeDeleter {
  void operator()(cmark_node* node) const { cmark_node_free(node); }
};
struct IterDeleter {
  void operator()(cmark_iter* iter) const { cmark_iter_free(iter); }
};
using NodePtr = std::unique_ptr<cmark_node, NodeDeleter>;
using IterPtr = std::unique_ptr<cmark_iter, IterDeleter>;

bool is_leaf_block(cmark_node* node) {
  const cmark_node_type type = cmark_node_get_type(node);
  return type == CMARK_NODE_PARAGRAPH || type == CMARK_NODE_HEADING;
}

// The line of a setext heading's underline: the first line after the
// heading's first one made of "=" or "-" only, after block quote markers and
// indentation. The parser may report the heading as ending on a later line.
int setext_underline(std::string_view text, const Lines& lines, int from, int to) {
  for (int line = from; line <= to && static_cast<std::size_t>(line) <= lines.start.size(); ++line) {
    std::size_t begin = lines.start[line - 1];
    std::size_t end = lines.end[line - 1];
    while (begin < end && (text[begin] == ' ' || text[begin] == '\t' || text[begin] == '>')) ++begin;
    while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
    const std::string_view content = text.substr(begin, end - begin);
    if (!content.empty() && (content.find_first_not_of('=') == std::string_view::npos ||
                             content.find_first_not_of('-') == std::string_view::npos))
      return line;
  }
  return to;
}

// What the parser's inline positions inside one paragraph or heading need to
// become source offsets. The parser numbers lines from the block's first line
// even when link reference definitions at its start were taken out, and counts
// columns on later lines from the block's first column.
struct BlockFrame {
  int first_line = 0;
  int first_column = 0;
  int shift = 0;  // lines taken by reference definitions before the content

  BlockFrame(cmark_node* block, std::string_view text, const Lines& lines) {
    first_line = cmark_node_get_start_line(block);
    first_column = cmark_node_get_start_column(block);
    const int end_line = cmark_node_get_end_line(block);
    int last_content_line = end_line;
    if (cmark_node_get_type(block) == CMARK_NODE_HEADING && end_line > first_line)
      last_content_line = setext_underline(text, lines, first_line + 1, end_line) - 1;
    int last_reported = 0;
    IterPtr iter(cmark_iter_new(block));
    cmark_event_type event;
    while ((event = cmark_iter_next(iter.get())) != CMARK_EVENT_DONE) {
      cmark_node* node = cmark_iter_get_node(iter.get());
      if (event != CMARK_EVENT_ENTER || node == block) continue;
      const cmark_node_type type = cmark_node_get_type(node);
      if (type == CMARK_NODE_SOFTBREAK || type == CMARK_NODE_LINEBREAK) continue;
      last_reported = std::max(last_reported, cmark_node_get_end_line(node));
    }
    if (last_reported > 0) shift = std::max(0, last_content_line - last_reported);
  }
};

void collect_label(cmark_node* link, std::string& out) {
  IterPtr iter(cmark_iter_new(link));
  cmark_event_type event;
  while ((event = cmark_iter_next(iter.get())) != CMARK_EVENT_DONE) {
    cmark_node* node = cmark_iter_get_node(iter.get());
    if (event != CMARK_EVENT_ENTER) continue;
    switch (cmark_node_get_type(node)) {
      case CMARK_NODE_IMAGE:
        cmark_iter_reset(iter.get(), node, CMARK_EVENT_EXIT);
        break;
      case CMARK_NODE_TEXT:
      case CMARK_NODE_CODE:
        if (const char* literal = cmark_node_get_literal(node)) out += literal;
        break;
      default:
        break;
    }
  }
}

std::vector<ByteRange> places_of(cmark_node* link, const BlockFrame& frame, const ParserText& parsed,
                                 const Lines& lines) {
  const int start_line = cmark_node_get_start_line(link);
  const int start_column = cmark_node_get_start_column(link);
  const int end_line = cmark_node_get_end_line(link);
  const int end_column = cmark_node_get_end_column(link);
  if (start_line <= 0 || start_line != end_line || end_column < start_column || start_column <= 0) return {};
  const std::size_t size = static_cast<std::size_t>(end_column - start_column + 1);
  const std::size_t line = static_cast<std::size_t>(start_line + frame.shift - 1);
  if (line >= lines.start.size()) return {};
  const std::size_t line_start = lines.start[line];
  const std::size_t line_end = lines.end[line];

  std::vector<std::size_t> starts;
  if (frame.shift == 0 && start_line == frame.first_line) {
    // On its first line the block's positions are exact.
    starts.push_back(line_start + static_cast<std::size_t>(start_column - 1));
  } else {
    if (start_column < frame.first_column) return {};
    const std::size_t offset = static_cast<std::size_t>(start_column - frame.first_column);
    // The content of a later line begins somewhere in its run of block quote
    // markers and indentation: usually right after it, but the parser keeps
    // some indentation of lazy lines, and turns the rest of a partly used tab
    // into blanks of its own. The link's source text decides among them.
    const std::string_view text = parsed.text;
    std::size_t run = line_start;
    while (run < line_end && (text[run] == ' ' || text[run] == '\t' || text[run] == '>')) ++run;
    for (std::size_t i = run + 1; i-- > line_start;) starts.push_back(i + offset);
    for (std::size_t blanks = 1; blanks <= 3 && blanks <= offset; ++blanks)
      starts.push_back(line_start + offset - blanks);
  }
  std::vector<ByteRange> places;
  for (std::size_t start : starts) {
    if (start + size > line_end) continue;
    places.push_back({parsed.to_original(start), parsed.to_original(start + size)});
  }
  return places;
}

bool has_scheme(std::string_view destination, std::initializer_list<std::string_view> schemes) {
  return std::any_of(schemes.begin(), schemes.end(),
                     [&](std::string_view s) { return destination.starts_with(s); });
}

}  // namespace

std::vector<MarkdownLink> markdown_links(std::string_view text,
                                         std::initializer_list<std::string_view> schemes) {
  const ParserText parsed = prepare(text);
  const Lines lines(parsed.text);
  NodePtr document(cmark_parse_document(parsed.text.data(), parsed.text.size(), CMARK_OPT_DEFAULT));
  if (!document) return {};

  std::vector<MarkdownLink> links;
  cmark_node* frame_block = nullptr;
  std::optional<BlockFrame> frame;
  IterPtr iter(cmark_iter_new(document.get()));
  cmark_event_type event;
  while ((event = cmark_iter_next(iter.get())) != CMARK_EVENT_DONE) {
    cmark_node* node = cmark_iter_get_node(iter.get());
    if (event != CMARK_EVENT_ENTER) continue;
    const cmark_node_type type = cmark_node_get_type(node);
    if (type == CMARK_NODE_IMAGE) {
      // Nothing inside an image description is a link of ours.
      cmark_iter_reset(iter.get(), node, CMARK_EVENT_EXIT);
      continue;
    }
    if (type != CMARK_NODE_LINK) continue;
    const char* url = cmark_node_get_url(node);
    const std::string_view destination = url ? url : "";
    if (!has_scheme(destination, schemes)) continue;

    cmark_node* block = cmark_node_parent(node);
    while (block && !is_leaf_block(block)) block = cmark_node_parent(block);
    if (!block) continue;
    if (block != frame_block) {
      frame_block = block;
      frame.emplace(block, parsed.text, lines);
    }
    MarkdownLink link;
    link.places = places_of(node, *frame, parsed, lines);
    if (link.places.empty()) continue;
    link.destination = destination;
    collect_label(node, link.label_text);
    links.push_back(std::move(link));
  }
  return links;
}

std::optional<ByteRange> locate(std::string_view text, const MarkdownLink& link,
                                const std::function<bool(std::string_view source)>& accept) {
  for (const ByteRange& place : link.places) {
    if (place.end > text.size() || place.start > place.end) continue;
    if (accept(text.substr(place.start, place.end - place.start))) return place;
  }
  return std::nullopt;
}

std::string splice(std::string_view text,
                   const std::vector<std::pair<ByteRange, std::string>>& replacements) {
  std::string out;
  std::size_t copied = 0;
  for (const auto& [range, replacement] : replacements) {
    out.append(text.substr(copied, range.start - copied));
    out += replacement;
    copied = range.end;
  }
  out.append(text.substr(copied));
  return out;
}

std::string hex_lower(std::string_view bytes) {
  constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0x0F];
  }
  return out;
}

std::optional<std::string> hex_decode(std::string_view digits) {
  if (digits.size() % 2 != 0) return std::nullopt;
  const auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(digits.size() / 2);
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    const int high = value(digits[i]);
    const int low = value(digits[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
  }
  return out;
}

std::size_t longest_backtick_run(std::string_view text) {
  std::size_t longest = 0;
  std::size_t run = 0;
  for (char c : text) {
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest;
}

}  // namespace tavik::proto
