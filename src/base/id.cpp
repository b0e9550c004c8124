#include "base/id.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstdio>

namespace tavik::base {

void random_bytes(void* out, std::size_t len) {
  // Straight from the kernel's generator: asking a crypto library's generator
  // instead would set that library up (its configuration, its tables) in
  // every process for a few bytes, and keep it resident for good. getrandom
  // blocks only until the kernel's pool is first seeded at boot, and returns
  // at most 32 MiB a call, so larger asks take several.
  auto* p = static_cast<unsigned char*>(out);
  while (len > 0) {
    const ssize_t n = ::getrandom(p, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // No identifier or token is better than a predictable one.
      std::fputs("fatal: the system random generator failed\n", stderr);
      std::abort();
    }
    p += n;
    len -= static_cast<std::size_t>(n);
  }
}

std::string new_id() {
  std::array<std::uint8_t, 16> b{};
  random_bytes(b.data(), b.size());
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(kHex[b[i] >> 4]);
    s.push_back(kHex[b[i] & 0xf]);
  }
  return s;
}

}  // namespace tavik::base
