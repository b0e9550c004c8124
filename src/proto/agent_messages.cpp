#include "proto/agent_messages.hpp"

#include "proto/unicode.hpp"

namespace tavik::proto {
namespace {

// Headers written under the product's former name are still read, and still
// quoted inside bodies, but never written.
constexpr std::string_view kOlderOpening = "[Message from Tavik chat ";
constexpr std::string_view kOlderReply = ". Reply to it with the Tavik `send_message` tool, chat ";
constexpr std::string_view kOlderQuotedOpening = "[Quoted message from Tavik chat ";
constexpr std::size_t kMaxLabelChars = 120;

// Brackets and controls as blanks, white space collapsed, and the reply
// phrase (in either form) taken out, over again until nothing changes: a
// phrase spelt with two blanks, a tab or a no-break space is one after the
// collapse, and taking one out can join the text around it into another.
std::string cleaned_once(std::string_view label) {
  std::string spaced;
  for (std::size_t i = 0; i < label.size();) {
    const unicode::Char ch = unicode::decode(label, i);
    if (ch.code == '[' || ch.code == ']' || unicode::is_control(ch.code)) {
      spaced += ' ';
    } else {
      spaced.append(label, i, ch.size);
    }
    i += ch.size;
  }
  std::string text = unicode::collapse_white_space(spaced);
  for (std::string_view reply : {kAgentMessageReply, kOlderReply})
    text = unicode::replace_all(text, reply.substr(0, reply.size() - 1), " ");
  return unicode::collapse_white_space(text);
}

// The first `limit` characters of `text`.
std::string_view first_chars(std::string_view text, std::size_t limit) {
  std::size_t i = 0;
  for (std::size_t chars = 0; i < text.size() && chars < limit; ++chars) i += unicode::decode(text, i).size;
  return text.substr(0, i);
}

std::string clean_label(std::string_view label) {
  // Without the reply phrase a label cannot make the parser split the header
  // elsewhere; without brackets and controls it cannot end the header early.
  // Each pass takes out at least a phrase, so the passes are few, and a
  // label far past its bound is cut first so that they stay cheap.
  std::string text = cleaned_once(first_chars(label, 8 * kMaxLabelChars));
  for (std::string again = cleaned_once(text); again != text; again = cleaned_once(text)) text = std::move(again);
  return std::string(first_chars(text, kMaxLabelChars));
}

std::string quote_nested_headers(std::string_view text) {
  std::string quoted = unicode::replace_all(text, kAgentMessageOpening, kQuotedAgentMessageOpening);
  return unicode::replace_all(quoted, kOlderOpening, kOlderQuotedOpening);
}

// The body of `text` when it is a message from chat `chat_id`, else the text.
std::string_view without_own_header(std::string_view text, std::string_view chat_id) {
  if (auto sender = agent_message_sender(text); sender && sender->chat_id == chat_id) return sender->body;
  return text;
}

}  // namespace

std::string agent_message(std::string_view sender_title, std::string_view sender_chat_id, std::string_view body) {
  std::string message(kAgentMessageOpening);
  message += clean_label(sender_title);
  message += kAgentMessageReply;
  message += clean_label(sender_chat_id);
  message += kAgentMessageClosing;
  message += quote_nested_headers(body);
  return message;
}

std::optional<AgentMessageSender> agent_message_sender(std::string_view text) {
  std::string_view reply;
  std::string_view rest;
  if (text.starts_with(kAgentMessageOpening)) {
    reply = kAgentMessageReply;
    rest = text.substr(kAgentMessageOpening.size());
  } else if (text.starts_with(kOlderOpening)) {
    reply = kOlderReply;
    rest = text.substr(kOlderOpening.size());
  } else {
    return std::nullopt;
  }

  const std::size_t close = rest.find("]\n\n");
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view header = rest.substr(0, close);
  const std::string_view body = rest.substr(close + 3);

  const std::size_t split = header.rfind(reply);
  if (split == std::string_view::npos) return std::nullopt;
  std::string_view title = header.substr(0, split);
  std::string_view id_part = header.substr(split + reply.size());
  if (id_part.empty() || id_part.back() != '.') return std::nullopt;
  const std::string_view chat_id = id_part.substr(0, id_part.size() - 1);

  // Titles may be shown with a short form of the chat id appended.
  if (title.ends_with(')')) {
    const std::string_view inner_text = title.substr(0, title.size() - 1);
    if (const std::size_t open = inner_text.rfind(" ("); open != std::string_view::npos) {
      const std::string_view inner = inner_text.substr(open + 2);
      if (!inner.empty() && inner.size() <= chat_id.size() && chat_id.starts_with(inner)) title = title.substr(0, open);
    }
  }
  return AgentMessageSender{std::string(chat_id), unicode::collapse_white_space(title), body};
}

std::string attributed(const MessageCaller& caller, std::string_view target, std::string_view text) {
  if (!caller.chat_id) return quote_nested_headers(text);
  if (*caller.chat_id == target) return quote_nested_headers(without_own_header(text, target));
  return agent_message(caller.title, *caller.chat_id, without_own_header(text, *caller.chat_id));
}

}  // namespace tavik::proto
