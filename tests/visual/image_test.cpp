/*
 * Checks that dimensions reads the sides of PNG, JPEG, WebP and Radiance HDR images from their
 * headers and refuses sizes over its caps. Small files made by real encoders show that whole
 * images work. Hand-built headers then claim sizes up to and past the caps without needing pixel
 * data, and cut or foreign bytes cover the two kinds of failure.
 */
#include "visual/image.hpp"

#include <gtest/gtest.h>
#include <webp/encode.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

namespace tavik::visual::image {
namespace {

void put32be(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}
void put32le(std::string& out, std::uint32_t v) {
  for (int shift = 0; shift <= 24; shift += 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}
void put16be(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>((v >> 8) & 0xff));
  out.push_back(static_cast<char>(v & 0xff));
}

// Bitwise CRC-32 as PNG chunks use it. The term 0u - (crc & 1u) is a mask of all ones or all
// zeros, so the polynomial is applied just when the low bit is set.
std::uint32_t crc32(std::string_view bytes) {
  std::uint32_t crc = 0xffffffffu;
  for (const char c : bytes) {
    crc ^= static_cast<std::uint8_t>(c);
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// A PNG signature and a well-formed header chunk claiming the given size;
// the pixel data is left out since only the header is read.
std::string png_header(std::uint32_t width, std::uint32_t height) {
  std::string out("\x89PNG\r\n\x1a\n", 8);
  std::string chunk = "IHDR";
  put32be(chunk, width);
  put32be(chunk, height);
  chunk.append(std::string("\x08\x02\x00\x00\x00", 5));  // 8-bit RGB
  // The length counts the data alone, 4 + 4 + 5 = 13 bytes, without the chunk type.
  put32be(out, 13);
  out += chunk;
  // Unlike the length, the checksum covers the type as well as the data.
  put32be(out, crc32(chunk));
  return out;
}

// Start of image and a baseline frame header with three components.
std::string jpeg_header(std::uint32_t width, std::uint32_t height) {
  std::string out("\xff\xd8\xff\xc0", 4);
  // The length includes its own two bytes: 2 + 1 + 2 + 2 + 1 + 3 * 3 = 17. The height comes before
  // the width in this header.
  put16be(out, 17);
  out.push_back(8);
  put16be(out, height);
  put16be(out, width);
  out.push_back(3);
  for (char id = 1; id <= 3; ++id) {
    out.push_back(id);
    out.push_back(0x11);
    out.push_back(0);
  }
  return out;
}

// A lossless WebP: RIFF container, "VP8L" chunk, signature and the packed
// 14-bit sides.
std::string webp_header(std::uint32_t width, std::uint32_t height) {
  std::string chunk("VP8L", 4);
  // Five payload bytes: the signature and the four packed ones. The padding byte is not counted.
  put32le(chunk, 5);
  chunk.push_back(0x2f);
  // Sides are stored less one, width in the low 14 bits and height in the next 14, so 640 by 480
  // packs as 639 | (479 << 14). A side of 0 cannot be expressed.
  const std::uint32_t bits = (width - 1) | ((height - 1) << 14);
  put32le(chunk, bits);
  chunk.push_back(0);  // pad to an even chunk size
  std::string out = "RIFF";
  // Counts what follows the field: 4 bytes of "WEBP" and the 14-byte chunk, 18 in total.
  put32le(out, static_cast<std::uint32_t>(4 + chunk.size()));
  out += "WEBP";
  out += chunk;
  return out;
}

std::string hdr_header(std::uint32_t width, std::uint32_t height) {
  return "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y " + std::to_string(height) + " +X " + std::to_string(width) + "\n";
}

// Write callback for the stb encoders. It appends because an encoder may deliver a file in several
// pieces.
void append_bytes(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

TEST(ImageDimensions, WholeEncodedFilesGiveTheirSides) {
  std::vector<std::uint8_t> pixels(5 * 3 * 3, 128);
  std::string png;
  ASSERT_TRUE(stbi_write_png_to_func(append_bytes, &png, 5, 3, 3, pixels.data(), 5 * 3));
  std::string jpeg;
  ASSERT_TRUE(stbi_write_jpg_to_func(append_bytes, &jpeg, 5, 3, 3, pixels.data(), 90));
  std::vector<float> light(5 * 3 * 3, 0.5f);
  std::string hdr;
  ASSERT_TRUE(stbi_write_hdr_to_func(append_bytes, &hdr, 5, 3, 3, light.data()));
  std::string lossy, lossless;
  for (auto [out, encode] : {std::pair{&lossy, 0}, std::pair{&lossless, 1}}) {
    std::uint8_t* encoded = nullptr;
    const std::size_t size = encode == 0 ? WebPEncodeRGB(pixels.data(), 5, 3, 5 * 3, 80, &encoded)
                                         : WebPEncodeLosslessRGB(pixels.data(), 5, 3, 5 * 3, &encoded);
    ASSERT_GT(size, 0u);
    out->assign(reinterpret_cast<const char*>(encoded), size);
    // libwebp allocated this buffer, so it is released with its own function once the bytes are
    // copied.
    WebPFree(encoded);
  }

  for (const std::string* file : {&png, &jpeg, &hdr, &lossy, &lossless}) {
    const auto size = dimensions(*file);
    ASSERT_TRUE(size.has_value()) << size.error();
    EXPECT_EQ(size->width, 5u);
    EXPECT_EQ(size->height, 3u);
  }
}

struct ImageCase {
  const char* name;
  std::string bytes;
  std::string want;  // empty: accepted
};

TEST(ImageDimensions, SidesAndPixelCaps) {
  // 4096 * 4096 = 16777216 is exactly the pixel cap, and one more column exceeds it; HDR has half
  // of that, 4096 * 2048 = 8388608. Sides are checked before pixels, so 8193 by 8193 gets the side
  // message although it breaks both caps.
  const ImageCase cases[] = {
      {"png at the pixel cap", png_header(4096, 4096), ""},
      {"png one column past the pixel cap", png_header(4097, 4096), "a 4097x4096 image; at most 16777216 pixels"},
      {"png at the side cap breaks the pixel cap", png_header(8192, 8192), "a 8192x8192 image; at most 16777216 pixels"},
      {"png past both caps gets the side message", png_header(8193, 8193), "a 8193x8193 image; sides run 1 to 8192 pixels"},
      {"jpeg at the side cap", jpeg_header(8192, 1), ""},
      {"jpeg past the side cap", jpeg_header(8193, 1), "a 8193x1 image; sides run 1 to 8192 pixels"},
      {"jpeg tall", jpeg_header(1, 8193), "a 1x8193 image; sides run 1 to 8192 pixels"},
      {"webp small", webp_header(640, 480), ""},
      {"webp past the side cap", webp_header(9000, 10), "a 9000x10 image; sides run 1 to 8192 pixels"},
      {"webp past the pixel cap", webp_header(8000, 8000), "a 8000x8000 image; at most 16777216 pixels"},
      {"hdr at its pixel cap", hdr_header(4096, 2048), ""},
      {"hdr past its pixel cap", hdr_header(4096, 2049), "a 4096x2049 image; at most 8388608 pixels for HDR"},
      {"hdr with a zero side", hdr_header(0, 16), "a 0x16 image; sides run 1 to 8192 pixels"},
  };
  for (const ImageCase& c : cases) {
    const auto size = dimensions(c.bytes);
    if (c.want.empty()) {
      EXPECT_TRUE(size.has_value()) << c.name << ": " << size.error();
    } else {
      ASSERT_FALSE(size.has_value()) << c.name;
      EXPECT_EQ(size.error(), c.want) << c.name;
    }
  }
  // Unequal sides would show width and height being swapped.
  EXPECT_EQ(dimensions(png_header(300, 200))->width, 300u);
  EXPECT_EQ(dimensions(jpeg_header(300, 200))->height, 200u);
}

TEST(ImageDimensions, UnknownAndDamagedContent) {
  const std::string not_image = "not a PNG, JPEG, WebP, or Radiance HDR image";
  const std::string gif = "GIF89a\x01\x00\x01\x00\x00\x00\x00";
  for (const std::string& bytes : {std::string(), std::string("hello, world"), gif, std::string("RIFF\0\0\0\0WAVE", 12)}) {
    const auto size = dimensions(bytes);
    ASSERT_FALSE(size.has_value());
    EXPECT_EQ(size.error(), not_image);
  }

  // The opening bytes identify a format here, but the rest is cut off or lacks what the header
  // needs, so the message differs from that for unknown content.
  const std::string damaged[] = {
      png_header(10, 10).substr(0, 12),
      std::string("\xff\xd8\xff", 3),
      webp_header(10, 10).substr(0, 16),
      std::string("#?RADIANCE\nno format line\n"),
  };
  for (const std::string& bytes : damaged) {
    const auto size = dimensions(bytes);
    ASSERT_FALSE(size.has_value());
    EXPECT_TRUE(size.error().starts_with("unreadable image: ")) << size.error();
    // The detail after the prefix must not be empty, but its wording is left open.
    EXPECT_GT(size.error().size(), std::string("unreadable image: ").size());
  }
}

}  // namespace
}  // namespace tavik::visual::image
