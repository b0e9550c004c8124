#pragma once
// What the engine can tell about a repository the person onboards: its
// stack, the commands that would check an agent's work, proposed
// verification instructions and what its agent instruction file says about
// testing. Reads a fixed set of small files; never runs or writes anything.
// Also the folder and output rules of trying one verification command.
//
// Every function may block on the file system: run it on the blocking pool.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/core/error.hpp"
#include "engine/repos/repo_config.hpp"

namespace tavik::engine::repo_onboarding {

// The suggestions for the repository at `repo`. Fails only with "Repository
// folder is unavailable." when `repo` is no folder; a file that is missing,
// a link, over 128 KiB, not UTF-8 or unparsable simply counts as absent.
[[nodiscard]] EngineResult<OnboardingInspection> inspect_repository_onboarding(const std::filesystem::path& repo);

// The folder a verification command runs in: `repo`, or `cwd` inside it.
// Refuses an absolute or home-relative `cwd` ("Command working directory
// must be a repo-relative path."), one that leaves the repository, also
// through a symbolic link ("Command working directory must stay inside the
// repository."), and a missing one ("Working directory `<cwd>` does not
// exist.").
std::expected<std::filesystem::path, std::string> resolve_scoped_cwd(const std::filesystem::path& repo,
                                                                     const std::optional<std::string>& cwd);

// A command's output as a test result shows it: trimmed, its last 28 lines
// when it has more, then its last 3000 characters when still longer.
std::string format_test_output(std::string_view output);

}  // namespace tavik::engine::repo_onboarding
