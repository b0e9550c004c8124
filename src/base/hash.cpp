/*
 * Turns byte strings into SHA-256 digests, 64-bit SipHash values and hexadecimal text and back,
 * with no state kept between calls.
 */
#include "base/hash.hpp"

#include <openssl/sha.h>

#include <bit>

namespace tavik::base {

Sha256Digest sha256(std::string_view bytes) {
  Sha256Digest d{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d.data());
  return d;
}

std::string hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(bytes.size() * 2);
  // Unsigned, because a negative char such as 0xab would shift to a negative index into kHex.
  for (unsigned char c : bytes) {
    s.push_back(kHex[c >> 4]);
    s.push_back(kHex[c & 0xf]);
  }
  return s;
}

bool unhex(std::string_view text, std::string& out) {
  if (text.size() % 2 != 0) return false;
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  out.resize(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int high = digit(text[2 * i]), low = digit(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    // "4a" gives 4 << 4 | 10, which is 0x4a; empty text skips the loop and succeeds with an empty
    // `out`.
    out[i] = static_cast<char>(high << 4 | low);
  }
  return true;
}

std::string sha256_hex(std::string_view bytes) {
  auto d = sha256(bytes);
  return hex({reinterpret_cast<const char*>(d.data()), d.size()});
}

std::uint64_t siphash13(std::string_view bytes) {
  std::uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL, v2 = 0x6c7967656e657261ULL,
                v3 = 0x7465646279746573ULL;
  auto round = [&] {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  };
  const std::size_t len = bytes.size();
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  for (; i + 8 <= len; i += 8) {
    std::uint64_t m = 0;
    // Built by shifts, lowest byte first, so the hash is the same on any byte order and `p` needs
    // no alignment.
    for (int b = 0; b < 8; ++b) m |= std::uint64_t{p[i + b]} << (8 * b);
    v3 ^= m;
    round();
    v0 ^= m;
  }
  // The low byte of the length sits above the 0 to 7 leftover bytes, so the two never overlap: 11
  // bytes make one full word, then 0x0b on top of bytes 8 to 10. A multiple of 8 still gets this
  // closing word.
  std::uint64_t last = std::uint64_t{len & 0xff} << 56;
  for (std::size_t b = 0; i + b < len; ++b) last |= std::uint64_t{p[i + b]} << (8 * b);
  v3 ^= last;
  round();
  v0 ^= last;
  v2 ^= 0xff;
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace tavik::base
