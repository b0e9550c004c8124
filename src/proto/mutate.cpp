#include "proto/mutate.hpp"

#include <algorithm>

#include "base/utf8.hpp"

namespace tavik::proto {

std::optional<std::string> chat_id_problem(std::string_view id) {
  if (std::all_of(id.begin(), id.end(), [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }))
    return "chat id is blank";
  if (id.size() > kMaxChatIdBytes) return "chat id is longer than " + std::to_string(kMaxChatIdBytes) + " bytes";
  if (!base::is_valid_utf8(id)) return "chat id is not valid UTF-8";
  for (std::size_t i = 0; i < id.size(); ++i) {
    const auto c = static_cast<unsigned char>(id[i]);
    // C0 and DEL, and C1 (U+0080 to U+009F, written 0xC2 0x80 to 0xC2 0x9F).
    const bool c1 = c == 0xC2 && i + 1 < id.size() && static_cast<unsigned char>(id[i + 1]) <= 0x9F;
    if (c < 0x20 || c == 0x7F || c1) return "chat id holds a control character";
  }
  // What a chat can be pinned and mentioned by, and written into another
  // chat's message header as it is.
  if (!std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      }))
    return "chat id may hold only ASCII letters, digits, \"-\" and \"_\"";
  return std::nullopt;
}

}  // namespace tavik::proto
