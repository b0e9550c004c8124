/*
 * Turns a trial command's raw text into the trimmed string to run, or the reason it is refused.
 */
#include "proto/repository_params.hpp"

#include "proto/unicode.hpp"

namespace tavik::proto {

std::expected<std::string, std::string> TestVerificationCommandParams::checked_command() const {
  const std::string_view trimmed = unicode::trim(command);
  if (trimmed.empty()) return std::unexpected("Verification command is empty.");
  std::size_t chars = 0;
  // Counts decoded characters, not bytes: 1024 two-byte characters pass, though they fill 2048
  // bytes.
  for (std::size_t pos = 0; pos < trimmed.size(); pos += unicode::decode(trimmed, pos).size)
    if (++chars > kMaxVerificationCommandChars) return std::unexpected("Verification command is too long.");
  return std::string(trimmed);
}

}  // namespace tavik::proto
