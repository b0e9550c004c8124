#pragma once
// Mentions of other chats inside a message: "[title](tavik-chat:id)" links,
// which become a sentence naming the chat and the tool that reads it.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/markdown_links.hpp"

namespace tavik::proto {

struct ChatMentionLink {
  std::string chat_title;  // the label, normalised by `chat_link_title`
  std::string chat_id;
  ByteRange range;
};

// The one accepted spelling of a mention of chat `chat_id`, or nothing when
// the id is not 1 to 128 ASCII letters, digits, "-" and "_".
std::optional<std::string> chat_mention_link(std::string_view chat_id, std::string_view title);

std::vector<ChatMentionLink> chat_mention_links(std::string_view text);

std::string chat_mention_prompt(std::string_view text);

// The title's words joined by single blanks, or "Untitled chat".
std::string chat_link_title(std::string_view title);

}  // namespace tavik::proto
