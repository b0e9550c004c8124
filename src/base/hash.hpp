#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavik::base {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::string_view bytes);

// Lower-case hexadecimal SHA-256 of `bytes` (64 characters).
std::string sha256_hex(std::string_view bytes);

// SipHash-1-3 with both keys zero: a fast, stable 64-bit hash for
// fingerprints compared within the system (not for secrets).
std::uint64_t siphash13(std::string_view bytes);

// Lower-case hexadecimal text of arbitrary bytes.
std::string hex(std::string_view bytes);

}  // namespace tavik::base
