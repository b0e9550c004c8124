#include "base/hash.hpp"

#include <openssl/sha.h>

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
  for (unsigned char c : bytes) {
    s.push_back(kHex[c >> 4]);
    s.push_back(kHex[c & 0xf]);
  }
  return s;
}

std::string sha256_hex(std::string_view bytes) {
  auto d = sha256(bytes);
  return hex({reinterpret_cast<const char*>(d.data()), d.size()});
}

}  // namespace tavik::base
