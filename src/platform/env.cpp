/*
 * Reads the edge URL and the IPC port from the environment, checks each as text, and falls back to
 * an empty string or kDefaultIpcPort when the check fails.
 */
#include "platform/env.hpp"

#include <cstdlib>

namespace tavik::platform::env {
bool has_non_space(std::string_view utf8) {
  while (!utf8.empty()) {
    auto cp = base::decode_utf8(utf8);
    // Bytes that do not decode count as non-space.
    if (!cp) return true;
    if (!base::is_white_space(*cp)) return true;
  }
  return false;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so value cannot wrap however long the text is: "65536" fails at
    // its last digit, "00080" gives 80.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::string edge_url_from_env() {
  const char* raw = std::getenv("TAVIK_EDGE_URL");
  if (!raw) return {};
  std::string_view value(raw);
  if (!is_valid_utf8(value) || !has_non_space(value)) return {};
  return std::string(value);
}

std::uint16_t ipc_port_from_env() {
  const char* raw = std::getenv("TAVIK_IPC_PORT");
  if (!raw || !is_valid_utf8(raw)) return kDefaultIpcPort;
  return parse_port(raw).value_or(kDefaultIpcPort);
}

}  // namespace tavik::platform::env
