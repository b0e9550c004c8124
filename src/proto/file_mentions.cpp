/*
 * Writes file links in one canonical spelling and finds them again by that spelling. Each
 * destination is percent-decoded, checked as UTF-8 and as a relative path, then encoded again, and
 * the source must match the rebuilt link to count. Finding thus depends on writing: a change to
 * escaping or encoding also changes which links are recognised. The prompt step splices by the
 * byte ranges found, so these must be applied to the very text that was searched.
 */
#include "proto/file_mentions.hpp"

#include "base/utf8.hpp"
#include "proto/unicode.hpp"

namespace tavik::proto {
namespace {

constexpr std::string_view kFileScheme = "tavik-file:";

// Any malformed escape rejects the whole string, so "a%2" and "a%zz" both give nullopt. The result
// is raw bytes that may not be UTF-8, which file_mention_links checks afterwards.
std::optional<std::string> percent_decode(std::string_view text) {
  const auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = value(text[i + 1]);
    const int low = value(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

std::string_view last_component(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The writer escapes backticks in labels, but people often write them bare.
bool matches_link(std::string_view source, const std::string& canonical) {
  return source == canonical || source == unicode::replace_all(canonical, "\\`", "`");
}

}  // namespace

std::string escape_link_label(std::string_view label) {
  std::string out;
  for (char c : label) {
    if (c == '\\' || c == '[' || c == ']' || c == '`') out += '\\';
    out += c;
  }
  return out;
}

std::string percent_encode_path(std::string_view path, std::string_view also_keep) {
  constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (char c : path) {
    if (unicode::is_ascii_alnum(c) || c == '-' || c == '.' || c == '/' || c == '_' || c == '~' ||
        also_keep.find(c) != std::string_view::npos) {
      out += c;
    } else {
      // A plain char may be negative, and shifting it would then index before kDigits. As
      // unsigned, byte 0xC3 splits into 12 and 3 and gives "%C3".
      const auto byte = static_cast<unsigned char>(c);
      out += '%';
      out += kDigits[byte >> 4];
      out += kDigits[byte & 0x0F];
    }
  }
  return out;
}

std::string local_file_link(std::string_view path, bool is_dir) {
  while (path.ends_with('/')) path.remove_suffix(1);
  std::string_view label = last_component(path);
  if (label.empty()) label = path;
  std::string value(path);
  if (is_dir) value += '/';
  return "[" + escape_link_label(label) + "](" + std::string(kFileScheme) + percent_encode_path(value) + ")";
}

bool local_path_is_safe(std::string_view path) {
  if (path.empty() || path.starts_with('/') || path.find('\\') != std::string_view::npos || unicode::has_control(path))
    return false;
  std::size_t start = 0;
  while (true) {
    // The last component has no slash after it, so npos is clamped to the size. For "a/" the
    // second round starts at 2 with an empty component and fails, which is why callers strip a
    // folder's slash first.
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view component = path.substr(start, end - start);
    if (component.empty() || component == "." || component == "..") return false;
    if (end == path.size()) return true;
    start = end + 1;
  }
}

std::vector<FileMentionLink> file_mention_links(std::string_view text) {
  std::vector<FileMentionLink> found;
  if (text.find(kFileScheme) == std::string_view::npos) return found;
  for (const MarkdownLink& link : markdown_links(text, {kFileScheme})) {
    auto decoded = percent_decode(std::string_view(link.destination).substr(kFileScheme.size()));
    if (!decoded || !base::is_valid_utf8(*decoded)) continue;
    std::string path = std::move(*decoded);
    const bool is_dir = path.ends_with('/');
    // Just one slash is removed; "docs//" leaves "docs/", which the path check then refuses.
    if (is_dir) path.pop_back();
    if (!local_path_is_safe(path)) continue;
    // Rebuilding the link rules out other spellings: "a%2Fb" decodes to "a/b", whose canonical
    // link keeps the slash, so the source does not match.
    const std::string canonical = local_file_link(path, is_dir);
    const auto range = locate(text, link, [&](std::string_view source) { return matches_link(source, canonical); });
    // Keeps the results in text order and free of overlaps.
    if (!range || (!found.empty() && range->start < found.back().range.end)) continue;
    found.push_back({std::string(last_component(path)), path, *range, is_dir});
  }
  return found;
}

std::string file_mention_prompt(std::string_view text) {
  std::vector<std::pair<ByteRange, std::string>> replacements;
  for (const FileMentionLink& mention : file_mention_links(text)) {
    std::string target = mention.rel_path;
    if (mention.is_dir) target += '/';
    replacements.emplace_back(mention.range,
                              "[" + escape_link_label(mention.file_name) + "](" + percent_encode_path(target) + ")");
  }
  return replacements.empty() ? std::string(text) : splice(text, replacements);
}

}  // namespace tavik::proto
