#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace tavik::base {

// Standard base64 (RFC 4648 section 4) with padding.
std::string base64_encode(std::string_view bytes);

// Decodes standard base64. Padding is required when the length is not a
// multiple of four's worth of data; white space and any other character
// outside the alphabet make the text invalid (nullopt).
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace tavik::base
