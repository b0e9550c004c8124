#pragma once
// Mentions of the images and attachments sent with a message:
// "[Image 2](tavik-image:2)" and "[name](tavik-attachment:4)" links, which
// become "Image 2" and the attachment's name in an agent's prompt.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavik::proto {

// The image link when `name` is absent, else the attachment link. The scanner
// never recognises index 0.
std::string attachment_mention_link(std::uint32_t index, std::optional<std::string_view> name);

std::string attachment_mention_prompt(std::string_view text);

// Reverses `escape_link_label`; nothing for a label the escaping could not
// have produced (empty, a stray backslash, a bare bracket or backtick, a
// control character).
std::optional<std::string> unescape_link_label(std::string_view label);

}  // namespace tavik::proto
