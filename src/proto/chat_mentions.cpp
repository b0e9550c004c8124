/*
 * Finds chat links in a message and swaps each for a sentence a model can act on. The function
 * that writes a link also decides which links are read: the scan rebuilds every candidate with it
 * and keeps exact matches, whose byte ranges then drive the replacement.
 */
#include "proto/chat_mentions.hpp"

#include <algorithm>

#include "proto/file_mentions.hpp"
#include "proto/unicode.hpp"

namespace tavik::proto {
namespace {

constexpr std::string_view kChatScheme = "tavik-chat:";
constexpr std::size_t kMaxChatIdSize = 128;

bool valid_chat_id(std::string_view id) {
  return !id.empty() && id.size() <= kMaxChatIdSize && std::all_of(id.begin(), id.end(), [](char c) {
           return unicode::is_ascii_alnum(c) || c == '-' || c == '_';
         });
}

}  // namespace

std::string chat_link_title(std::string_view title) {
  std::string words = unicode::collapse_white_space(title);
  return words.empty() ? "Untitled chat" : words;
}

std::optional<std::string> chat_mention_link(std::string_view chat_id, std::string_view title) {
  if (!valid_chat_id(chat_id)) return std::nullopt;
  return "[" + escape_link_label(chat_link_title(title)) + "](" + std::string(kChatScheme) + std::string(chat_id) +
         ")";
}

std::vector<ChatMentionLink> chat_mention_links(std::string_view text) {
  std::vector<ChatMentionLink> found;
  if (text.find(kChatScheme) == std::string_view::npos) return found;
  for (const MarkdownLink& link : markdown_links(text, {kChatScheme})) {
    const std::string_view chat_id = std::string_view(link.destination).substr(kChatScheme.size());
    // Rebuilding normalises the label, so a link whose label holds two blanks in a row differs
    // from its canonical form and stays ordinary text.
    const auto canonical = chat_mention_link(chat_id, link.label_text);
    if (!canonical) continue;
    const auto range = locate(text, link, [&](std::string_view source) { return source == *canonical; });
    // Keeps the ranges ascending and free of overlap: after a mention ending at 20, one starting
    // at 19 is dropped and one starting at 20 is kept.
    if (!range || (!found.empty() && range->start < found.back().range.end)) continue;
    found.push_back({chat_link_title(link.label_text), std::string(chat_id), *range});
  }
  return found;
}

namespace {

// A title as the chat sentence quotes it: without the quotation marks and
// parentheses that would let it close the quote and write a chat reference
// of its own, nor anything that would not show.
std::string sentence_title(std::string_view title) {
  std::string kept;
  for (char c : unicode::display_text(title))
    if (c != '"' && c != '(' && c != ')') kept += c;
  // Runs after the removal, so a title made only of quotes and parentheses becomes "Untitled chat"
  // instead of an empty quote.
  return chat_link_title(kept);
}

}  // namespace

std::string chat_mention_prompt(std::string_view text) {
  std::vector<std::pair<ByteRange, std::string>> replacements;
  for (const ChatMentionLink& mention : chat_mention_links(text)) {
    replacements.emplace_back(mention.range, "the Tavik chat \"" + sentence_title(mention.chat_title) +
                                                 "\" (chat id " + mention.chat_id +
                                                 "; read it with the Tavik read_chat tool)");
  }
  // The ranges are offsets into the original text, so all replacements go in together; applying
  // them singly would shift the later ones.
  return replacements.empty() ? std::string(text) : splice(text, replacements);
}

}  // namespace tavik::proto
