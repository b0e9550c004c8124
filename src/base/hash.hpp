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

// The bytes that hexadecimal text of either case stands for, into `out`
// (replacing what it held, so one buffer serves many calls). False, with
// `out` unspecified, when the text's length is odd or one of its characters
// is not a hexadecimal digit.
bool unhex(std::string_view text, std::string& out);

}  // namespace tavik::base
