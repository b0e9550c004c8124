/*
 * Writes links for a message's images and attachments, and swaps them for plain words in an
 * agent's prompt. `attachment_mention_prompt` scans for both schemes, `read_mention` turns a link
 * into a range and its replacement, and `splice` puts the replacements in. Links not spelt the way
 * `attachment_mention_link` writes them stay in the text. The rules in `unescape_link_label` must
 * therefore keep in step with `escape_link_label`, or attachment names stop being recognised.
 */
#include "proto/attachment_mentions.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

#include "proto/file_mentions.hpp"
#include "proto/markdown_links.hpp"
#include "proto/unicode.hpp"

namespace tavik::proto {
namespace {

constexpr std::string_view kImageScheme = "tavik-image:";
constexpr std::string_view kAttachmentScheme = "tavik-attachment:";

struct AttachmentMention {
  std::string replacement;
  ByteRange range;
  std::uint32_t number = 0;
  bool is_image = false;
};

// Zero, an empty string and values past 32 bits, such as 4294967296, give nothing. "007" reads as
// 7 here, but `read_mention` then drops it because the rebuilt link says 7.
std::optional<std::uint32_t> read_number(std::string_view digits) {
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), unicode::is_ascii_digit)) return std::nullopt;
  std::uint32_t number = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (error != std::errc{} || end != digits.data() + digits.size() || number == 0) return std::nullopt;
  return number;
}

std::optional<AttachmentMention> read_mention(std::string_view text, const MarkdownLink& link) {
  const std::string_view destination = link.destination;
  const bool is_image = destination.starts_with(kImageScheme);
  const std::size_t scheme = is_image ? kImageScheme.size() : kAttachmentScheme.size();
  const auto number = read_number(destination.substr(scheme));
  if (!number) return std::nullopt;

  AttachmentMention mention;
  mention.number = *number;
  mention.is_image = is_image;
  if (is_image) {
    const std::string canonical = attachment_mention_link(*number, std::nullopt);
    const auto range = locate(text, link, [&](std::string_view source) { return source == canonical; });
    if (!range) return std::nullopt;
    mention.range = *range;
    mention.replacement = "Image " + std::to_string(*number);
    return mention;
  }
  const std::string tail = "](" + std::string(kAttachmentScheme) + std::to_string(*number) + ")";
  // The name can be anything, so only the tail is compared, and the test stores the unescaped
  // label as it succeeds: `[a\]b](tavik-attachment:4)` gives `a]b`.
  const auto range = locate(text, link, [&](std::string_view source) {
    if (!source.starts_with('[') || !source.ends_with(tail) || source.size() < tail.size() + 1) return false;
    auto name = unescape_link_label(source.substr(1, source.size() - 1 - tail.size()));
    if (!name) return false;
    mention.replacement = std::move(*name);
    return true;
  });
  if (!range) return std::nullopt;
  mention.range = *range;
  return mention;
}

}  // namespace

std::string attachment_mention_link(std::uint32_t index, std::optional<std::string_view> name) {
  const std::string number = std::to_string(index);
  if (name) return "[" + escape_link_label(*name) + "](" + std::string(kAttachmentScheme) + number + ")";
  return "[Image " + number + "](" + std::string(kImageScheme) + number + ")";
}

std::optional<std::string> unescape_link_label(std::string_view label) {
  if (label.empty()) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < label.size();) {
    const unicode::Char ch = unicode::decode(label, i);
    if (ch.code == '\\') {
      if (i + 1 >= label.size()) return std::nullopt;
      const char next = label[i + 1];
      // These four characters are the ones that may not stand bare. So `a\[b` gives `a[b`, while
      // `a[b` and `a\b` give nothing.
      if (next != '[' && next != '\\' && next != ']' && next != '`') return std::nullopt;
      out += next;
      i += 2;
      continue;
    }
    if (ch.code == '[' || ch.code == ']' || ch.code == '`' || unicode::is_control(ch.code)) return std::nullopt;
    out.append(label.substr(i, ch.size));
    i += ch.size;
  }
  return out;
}

std::string attachment_mention_prompt(std::string_view text) {
  if (text.find(kImageScheme) == std::string_view::npos && text.find(kAttachmentScheme) == std::string_view::npos)
    return std::string(text);
  std::vector<std::pair<ByteRange, std::string>> replacements;
  for (const MarkdownLink& link : markdown_links(text, {kImageScheme, kAttachmentScheme})) {
    auto mention = read_mention(text, link);
    // A mention that starts inside the previous one is skipped, so the ranges handed to `splice`
    // stay in order and never overlap.
    if (!mention || (!replacements.empty() && mention->range.start < replacements.back().first.end)) continue;
    replacements.emplace_back(mention->range, std::move(mention->replacement));
  }
  return replacements.empty() ? std::string(text) : splice(text, replacements);
}

}  // namespace tavik::proto
