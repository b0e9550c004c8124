/*
 * Finds the Codex executable and checks it before a run starts it. usable_executable is the full
 * path: it resolves a candidate through resolve_executable, makes it canonical and probes its
 * version. resolve_codex_executable does only the lookup without a configured path, and reports a
 * miss as none instead of an error. Both read CODEX_EXECUTABLE afresh on each call.
 */
#include "harness/codex/executable.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <string>
#include <system_error>

#include "platform/executable.hpp"

namespace tavik::harness::codex {
namespace {

bool regular_file_at(const std::filesystem::path& path) {
  std::error_code ec;
  // The error_code overload does not throw: a path that cannot be examined simply counts as no
  // regular file.
  return std::filesystem::is_regular_file(path, ec);
}

// CODEX_EXECUTABLE as raw bytes; none when unset or empty.
std::optional<std::filesystem::path> codex_executable_env() {
  const char* value = std::getenv("CODEX_EXECUTABLE");
  if (!value || !*value) return std::nullopt;
  return std::filesystem::path(value);
}

}  // namespace

HarnessResult<std::filesystem::path> validate_candidate(const std::filesystem::path& path) {
  if (regular_file_at(path)) return path;
  return std::unexpected(HarnessError::binary_not_found(path.string() + " does not exist"));
}

HarnessResult<std::filesystem::path> resolve_executable(const std::optional<std::filesystem::path>& configured) {
  if (configured) return validate_candidate(*configured);
  if (auto env = codex_executable_env()) return validate_candidate(*env);
  // The variable is unset or empty by this point, so this call amounts to the search beside the
  // engine.
  if (auto found = resolve_codex_executable()) return *found;
  return std::unexpected(HarnessError::binary_not_found(fmt::format(
      "{} (not bundled beside this executable; set CODEX_EXECUTABLE to an agent binary in development)",
      kAgentExecutable)));
}

std::optional<std::filesystem::path> agent_beside(const std::filesystem::path& engine_executable) {
  std::error_code ec;
  // Links are resolved first, so an engine started through a link is searched beside its real
  // file. A path that does not exist yields none.
  const auto canonical = std::filesystem::canonical(engine_executable, ec);
  if (ec) return std::nullopt;
  const auto dir = canonical.parent_path();
  // Joined literally: the ".." stays in the path Codex is started from.
  for (auto candidate : {dir / kAgentExecutable, dir / "../Resources" / kAgentExecutable})
    if (regular_file_at(candidate)) return candidate;
  return std::nullopt;
}

std::optional<std::filesystem::path> resolve_codex_executable() {
  if (auto env = codex_executable_env()) {
    // A variable naming no file ends the lookup, so a mistyped override is not hidden by the
    // bundled executable.
    if (regular_file_at(*env)) return *env;
    return std::nullopt;
  }
  auto engine = platform::current_executable();
  if (!engine) return std::nullopt;
  return agent_beside(*engine);
}

HarnessResult<void> check_codex_version(const std::optional<executable::SemVer>& version) {
  // The minimum itself is accepted: 0.146.0 passes and 0.145.0 is refused.
  if (!version || *version >= kMinimumCodex) return {};
  return std::unexpected(HarnessError::protocol("Codex CLI " + version->text() + " is too old; update it to " +
                                                kMinimumCodex.text() +
                                                " or newer (npm install -g @openai/codex@latest)"));
}

HarnessResult<std::filesystem::path> usable_executable(const std::optional<std::filesystem::path>& configured) {
  auto resolved = resolve_executable(configured);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  std::error_code ec;
  // The file was there a moment ago but may have gone since, so a failure here is still reported.
  // The version probe and the caller then use the same link-free path.
  auto canonical = std::filesystem::canonical(*resolved, ec);
  if (ec) return std::unexpected(HarnessError::io_error(ec));
  // A configured executable is the caller's choice; its version is not ours
  // to judge.
  if (configured) return canonical;
  if (auto checked = check_codex_version(executable::binary_version(canonical)); !checked)
    return std::unexpected(std::move(checked.error()));
  return canonical;
}

std::filesystem::path codex_home() {
  if (const char* home = std::getenv("CODEX_HOME"); home && *home) return std::filesystem::path(home);
  return executable::home_or_current_dir() / ".codex";
}

}  // namespace tavik::harness::codex
