#pragma once
// Messages one chat's agent sends into another chat carry a header naming the
// sending chat and how to answer it. A header only counts at the very start of
// a message, and any header-like text inside a body is quoted, so nobody can
// forge where a message came from.
#include <optional>
#include <string>
#include <string_view>

namespace tavik::proto {

inline constexpr std::string_view kAgentMessageOpening = "[Message from Vessik chat ";
inline constexpr std::string_view kAgentMessageReply = ". Reply to it with the Vessik `send_message` tool, chat ";
inline constexpr std::string_view kAgentMessageClosing = ".]\n\n";
inline constexpr std::string_view kQuotedAgentMessageOpening = "[Quoted message from Vessik chat ";

struct AgentMessageSender {
  std::string chat_id;
  std::string title;      // as shown in the header, white space collapsed
  std::string_view body;  // everything after the header, a slice of the parsed text
};

// Who sends a message: a chat (its id and title), or the person (no id).
struct MessageCaller {
  std::optional<std::string> chat_id;
  std::string title;
};

// The complete message from the chat `sender_title` / `sender_chat_id`.
std::string agent_message(std::string_view sender_title, std::string_view sender_chat_id, std::string_view body);

// The sender of a text that begins with a well-formed header (the current
// form or the older one this product wrote before its rename).
std::optional<AgentMessageSender> agent_message_sender(std::string_view text);

// The text to queue in chat `target` for a message sent by `caller`.
std::string attributed(const MessageCaller& caller, std::string_view target, std::string_view text);

}  // namespace tavik::proto
