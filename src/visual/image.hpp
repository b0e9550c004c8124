#pragma once
// Image assets judged from their headers alone: format, sides and pixel count.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tavik::visual::image {

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Width and height of a PNG, JPEG, WebP or Radiance HDR image within the
// caps, or the message for the author. `bytes` is the whole file as read;
// no pixel is decoded.
std::expected<Size, std::string> dimensions(std::string_view bytes);

}  // namespace tavik::visual::image
