#include "base/base64.hpp"

#include <array>
#include <cstdint>

namespace tavik::base {
namespace {

constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> make_reverse() {
  std::array<std::int8_t, 256> r{};
  for (auto& v : r) v = -1;
  for (int i = 0; i < 64; ++i) r[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return r;
}
constexpr auto kReverse = make_reverse();

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // Written in place into a string sized once: a terminal's output passes
  // here whole. The size the callback is given may be the capacity (g++ 12's
  // library does so), so it is not relied on.
  const std::size_t size = (bytes.size() + 2) / 3 * 4;
  out.resize_and_overwrite(size, [&](char* to, std::size_t) {
    const auto* from = reinterpret_cast<const unsigned char*>(bytes.data());
    const unsigned char* const whole_end = from + bytes.size() / 3 * 3;
    for (; from != whole_end; from += 3, to += 4) {
      const std::uint32_t n = std::uint32_t{from[0]} << 16 | std::uint32_t{from[1]} << 8 | from[2];
      to[0] = kAlphabet[n >> 18];
      to[1] = kAlphabet[n >> 12 & 63];
      to[2] = kAlphabet[n >> 6 & 63];
      to[3] = kAlphabet[n & 63];
    }
    const std::size_t rest = bytes.size() % 3;
    if (rest > 0) {
      const std::uint32_t n = std::uint32_t{from[0]} << 16 | (rest == 2 ? std::uint32_t{from[1]} << 8 : 0);
      to[0] = kAlphabet[n >> 18];
      to[1] = kAlphabet[n >> 12 & 63];
      to[2] = rest == 2 ? kAlphabet[n >> 6 & 63] : '=';
      to[3] = '=';
    }
    return size;
  });
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  if (text.empty()) return std::string();
  const auto digit = [&](std::size_t k) { return kReverse[static_cast<unsigned char>(text[k])]; };
  // The last group may close with padding: one '=' holds two bytes, two
  // hold one.
  const std::size_t last = text.size() - 4;
  const std::size_t pad = text[last + 3] != '=' ? 0 : text[last + 2] != '=' ? 1 : 2;
  std::string out;
  bool valid = true;
  const std::size_t size = text.size() / 4 * 3 - pad;
  // A group's four digits as its 24 bits; none when one is outside the
  // alphabet ('=' included), whose digit is negative: one test of the four
  // ORed together checks them all.
  const auto group = [](std::int8_t a, std::int8_t b, std::int8_t c,
                        std::int8_t d) -> std::optional<std::uint32_t> {
    if ((a | b | c | d) < 0) return std::nullopt;
    return static_cast<std::uint32_t>(a) << 18 | static_cast<std::uint32_t>(b) << 12 |
           static_cast<std::uint32_t>(c) << 6 | static_cast<std::uint32_t>(d);
  };
  out.resize_and_overwrite(size, [&](char* to, std::size_t) {
    for (std::size_t i = 0; i < last; i += 4, to += 3) {
      const auto n = group(digit(i), digit(i + 1), digit(i + 2), digit(i + 3));
      if (!n) {
        valid = false;
        return std::size_t{0};
      }
      to[0] = static_cast<char>(*n >> 16);
      to[1] = static_cast<char>(*n >> 8 & 0xff);
      to[2] = static_cast<char>(*n & 0xff);
    }
    const auto n = group(digit(last), digit(last + 1), pad == 2 ? std::int8_t{0} : digit(last + 2),
                         pad >= 1 ? std::int8_t{0} : digit(last + 3));
    if (!n) {
      valid = false;
      return std::size_t{0};
    }
    to[0] = static_cast<char>(*n >> 16);
    if (pad < 2) to[1] = static_cast<char>(*n >> 8 & 0xff);
    if (pad < 1) to[2] = static_cast<char>(*n & 0xff);
    return size;
  });
  if (!valid) return std::nullopt;
  return out;
}

}  // namespace tavik::base
