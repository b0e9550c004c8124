/*
 * Reads the width and height of an image file held in memory and returns them within fixed limits,
 * or a sentence saying why not. The leading bytes choose the format; WebP then goes to libwebp and
 * the other three formats to stb_image. Either reader gives its failure as plain text, to which
 * the public function adds a prefix. Sides and pixel count are tested last, on numbers wide enough
 * that no step can overflow.
 */
#include "visual/image.hpp"

#include <webp/decode.h>

#include <algorithm>
#include <fmt/format.h>
#include <limits>
#include <optional>

// The header readers are kept private to this file so they never meet
// another copy of the same decoder linked elsewhere in the program.
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_ONLY_HDR
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_FAILURE_USERMSG
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <stb/stb_image.h>
#pragma GCC diagnostic pop

namespace tavik::visual::image {
namespace {

constexpr std::uint32_t kMaxSide = 8192;
// Side and pixel limits apply together: 8192x2048 is exactly 16777216 pixels and passes, while
// 8192x8192 keeps within the sides but has 67108864 pixels and is refused.
constexpr std::uint64_t kMaxPixels = 16777216;
constexpr std::uint64_t kMaxHdrPixels = 8388608;

enum class Format { Png, Jpeg, WebP, Hdr };

std::optional<Format> recognise(std::string_view bytes) {
  if (bytes.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8))) return Format::Png;
  if (bytes.starts_with("\xff\xd8\xff")) return Format::Jpeg;
  // The length test comes first because substr throws when its start lies beyond the end. Bytes 4
  // to 7 hold the RIFF size, which differs from file to file, so they are not compared.
  if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") return Format::WebP;
  if (bytes.starts_with("#?RADIANCE")) return Format::Hdr;
  return std::nullopt;
}

// Out of line: inlined into its caller, g++ 12 at -O2 misjudges the moves of
// these short texts and warns of bounds they never reach.
[[gnu::noinline]] std::string webp_status_text(VP8StatusCode status) {
  switch (status) {
    case VP8_STATUS_OUT_OF_MEMORY: return "out of memory reading the WebP header";
    case VP8_STATUS_INVALID_PARAM: return "invalid WebP parameter";
    case VP8_STATUS_BITSTREAM_ERROR: return "damaged WebP header";
    case VP8_STATUS_UNSUPPORTED_FEATURE: return "unsupported WebP feature";
    case VP8_STATUS_SUSPENDED: return "WebP header suspended";
    case VP8_STATUS_USER_ABORT: return "WebP header reading aborted";
    case VP8_STATUS_NOT_ENOUGH_DATA: return "WebP data cut off";
    default: return "damaged WebP header";
  }
}

struct Header {
  long long width = 0;
  long long height = 0;
};

std::expected<Header, std::string> read_header(Format format, std::string_view bytes) {
  if (format == Format::WebP) {
    WebPBitstreamFeatures features{};
    const VP8StatusCode status =
        WebPGetFeatures(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), &features);
    if (status != VP8_STATUS_OK) return std::unexpected(webp_status_text(status));
    return Header{features.width, features.height};
  }
  // The readers take an int length; a file past that cannot be judged.
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return std::unexpected(std::string("file too large to read"));
  }
  // stb_image keeps its last failure reason in a static variable. Clearing it keeps the text of an
  // earlier failure out of this one; when the call sets no reason, the fallback below names the
  // format.
  stbi__g_failure_reason = nullptr;
  int width = 0;
  int height = 0;
  int channels = 0;
  const int ok = stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()), static_cast<int>(bytes.size()),
                                       &width, &height, &channels);
  if (!ok || width < 0 || height < 0) {
    const char* reason = stbi_failure_reason();
    if (reason != nullptr) return std::unexpected(std::string(reason));
    switch (format) {
      case Format::Png: return std::unexpected(std::string("Corrupt PNG"));
      case Format::Jpeg: return std::unexpected(std::string("Corrupt JPEG"));
      default: return std::unexpected(std::string("Corrupt HDR header"));
    }
  }
  return Header{width, height};
}

}  // namespace

std::expected<Size, std::string> dimensions(std::string_view bytes) {
  const std::optional<Format> format = recognise(bytes);
  if (!format) return std::unexpected(std::string("not a PNG, JPEG, WebP, or Radiance HDR image"));
  const bool hdr = *format == Format::Hdr;

  const auto header = read_header(*format, bytes);
  if (!header) return std::unexpected(fmt::format("unreadable image: {}", header.error()));
  const long long width = header->width;
  const long long height = header->height;

  // This test must precede the multiplication: after it both sides are 1 to 8192, so the casts to
  // unsigned keep their values and the product is at most 67108864.
  if (width < 1 || height < 1 || std::max(width, height) > kMaxSide) {
    return std::unexpected(fmt::format("a {}x{} image; sides run 1 to {} pixels", width, height, kMaxSide));
  }
  const std::uint64_t cap = hdr ? kMaxHdrPixels : kMaxPixels;
  if (static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) > cap) {
    return std::unexpected(
        fmt::format("a {}x{} image; at most {} pixels{}", width, height, cap, hdr ? " for HDR" : ""));
  }
  return Size{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
}

}  // namespace tavik::visual::image
