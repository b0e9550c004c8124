#pragma once
// Which Codex executable a run starts, whether Codex counts as installed, where
// Codex keeps its own configuration, and the oldest Codex the harness drives.
// Nothing is remembered between calls: an executable installed, moved or
// replaced while the engine runs is noticed at the next start.

#include <filesystem>
#include <optional>
#include <string_view>

#include "harness/executable.hpp"
#include "harness/harness_error.hpp"

namespace tavik::harness::codex {

// The agent executable the desktop application ships beside the engine (or
// in "../Resources" from the engine's folder).
inline constexpr std::string_view kAgentExecutable = "vessik-agent";
inline const executable::SemVer kMinimumCodex{0, 146, 0, {}, {}};

// `path` when it names a regular file (links followed); else BinaryNotFound
// "{path} does not exist". Execute permission is not looked at.
HarnessResult<std::filesystem::path> validate_candidate(const std::filesystem::path& path);

// The executable to start, not canonicalised: `configured` when given, else
// CODEX_EXECUTABLE when set and not empty (no fall-back when it names no
// file), else the agent executable beside the engine.
HarnessResult<std::filesystem::path> resolve_executable(const std::optional<std::filesystem::path>& configured);

// CODEX_EXECUTABLE when it names a file, else the agent executable beside
// the running engine or in its "../Resources"; none otherwise.
std::optional<std::filesystem::path> resolve_codex_executable();
// The same lookup from an explicit engine executable path.
std::optional<std::filesystem::path> agent_beside(const std::filesystem::path& engine_executable);

// Refuses a Codex older than `kMinimumCodex`; an unknown version passes.
HarnessResult<void> check_codex_version(const std::optional<executable::SemVer>& version);

// The canonical path of the executable a run or prewarm starts, after the
// version check (skipped for a configured executable). Blocks while the
// version is probed: tasks call it from the blocking pool.
HarnessResult<std::filesystem::path> usable_executable(const std::optional<std::filesystem::path>& configured);

// Codex's home folder: CODEX_HOME when set and not empty (as it is), else
// ".codex" in the user's home.
std::filesystem::path codex_home();

}  // namespace tavik::harness::codex
