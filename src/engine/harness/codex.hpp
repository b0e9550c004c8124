#pragma once
// Settings of the Codex harness that the engine decides: the model provider
// it points Codex at, and where Codex keeps its home.

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tavik::engine::codex {

struct Provider {
  std::string base_url;
  std::filesystem::path token_program;
  std::vector<std::string> token_args;  // run to obtain the bearer token
};

namespace detail {
inline std::mutex provider_mutex;
inline std::optional<Provider> provider;
}  // namespace detail

// Codex runs started from now on use `provider`.
inline void use_provider(Provider provider) {
  std::lock_guard lock(detail::provider_mutex);
  detail::provider = std::move(provider);
}
inline std::optional<Provider> provider() {
  std::lock_guard lock(detail::provider_mutex);
  return detail::provider;
}

// CODEX_HOME when set, else "~/.codex".
inline std::filesystem::path codex_home() {
  if (const char* home = std::getenv("CODEX_HOME"); home && *home) return home;
  const char* user_home = std::getenv("HOME");
  return std::filesystem::path(user_home ? user_home : "") / ".codex";
}

}  // namespace tavik::engine::codex
