/*
 * Checks how the path of the agent binary is found and when it is accepted. A configured path
 * comes first, then CODEX_EXECUTABLE, then a file near the running program; usable_executable
 * builds on that lookup by resolving links and checking the version. The tests lay out files in a
 * temporary folder and steer the lookup through environment variables, each held in a scope of its
 * own because the environment belongs to the whole process. Plain files are enough where only
 * existence matters, while the version tests need scripts that can run.
 */
#include "harness/codex/executable.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tavik::harness::codex {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// Creates the parent folders first, since an ofstream does not create them and would fail without
// a word. Callers can therefore name deep paths such as X.app/Contents/MacOS directly.
void write_file(const std::filesystem::path& path, std::string_view content = "x") {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// A stand-in agent that prints `version_line` for "--version".
void write_agent(const std::filesystem::path& path, std::string_view version_line) {
  // The line is placed between single quotes in the script, so it must not contain one itself. The
  // script ignores its arguments and prints the same line for any of them.
  write_file(path, "#!/bin/sh\necho '" + std::string(version_line) + "'\n");
  // A newly written file has no execute bit, and without one the script could not be started.
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

// Folds success and error into one string, so a single comparison checks the full message and an
// unexpected success shows up as "ok".
std::string failure(const HarnessResult<std::filesystem::path>& r) { return r ? "ok" : r.error().display(); }

// Links are followed to judge the file type, but the path that comes back is the one passed in.
TEST(CodexExecutable, CandidateMustBeARegularFile) {
  TempDir temp;
  write_file(temp / "codex");
  std::filesystem::create_directory(temp / "dir");
  std::filesystem::create_symlink(temp / "codex", temp / "link");
  std::filesystem::create_symlink(temp / "nowhere", temp / "dangling");

  EXPECT_EQ(validate_candidate(temp / "codex"), temp / "codex");
  EXPECT_EQ(validate_candidate(temp / "link"), temp / "link");  // returned unchanged
  // A folder gets the same error as a missing file, although it exists. The text field holds only
  // the path and reason; the "harness binary not found: " prefix seen in later tests is added by
  // display().
  for (const char* name : {"dir", "dangling", "missing"}) {
    auto r = validate_candidate(temp / name);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, HarnessError::Kind::BinaryNotFound);
    EXPECT_EQ(r.error().text, (temp / name).string() + " does not exist");
  }
}

// A non-empty override is final: if it fails, its own error is reported and the lookup stops. An
// empty value counts as not set, which the different message in the last block shows.
// resolve_codex_executable follows the same lookup but turns an error into nullopt.
TEST(CodexExecutable, EnvironmentOverrideHasNoFallBack) {
  TempDir temp;
  write_file(temp / "codex");
  {
    ScopedEnv env("CODEX_EXECUTABLE", (temp / "codex").string());
    EXPECT_EQ(resolve_executable(std::nullopt), temp / "codex");
    EXPECT_EQ(resolve_codex_executable(), temp / "codex");
  }
  {
    ScopedEnv env("CODEX_EXECUTABLE", temp.path().string());
    EXPECT_EQ(failure(resolve_executable(std::nullopt)),
              "harness binary not found: " + temp.path().string() + " does not exist");
    EXPECT_EQ(resolve_codex_executable(), std::nullopt);
  }
  {
    // The test program has no agent beside it.
    ScopedEnv env("CODEX_EXECUTABLE", "");
    EXPECT_EQ(failure(resolve_executable(std::nullopt)),
              "harness binary not found: vessik-agent (not bundled beside this executable; set CODEX_EXECUTABLE to "
              "an agent binary in development)");
    EXPECT_EQ(resolve_codex_executable(), std::nullopt);
  }
}

TEST(CodexExecutable, ConfiguredExecutableReplacesEveryLookup) {
  TempDir temp;
  // 0.100.0 lies below the 0.146.0 minimum, so this agent would be refused if its version were
  // checked.
  write_agent(temp / "old-codex", "codex-cli 0.100.0");
  // The variable points at a missing file, so a success below proves that the configured path is
  // taken before the environment is looked at.
  ScopedEnv env("CODEX_EXECUTABLE", (temp / "missing").string());
  EXPECT_EQ(resolve_executable(temp / "old-codex"), temp / "old-codex");
  // Its version is not compared.
  EXPECT_EQ(usable_executable(temp / "old-codex"), std::filesystem::canonical(temp / "old-codex"));
  EXPECT_EQ(failure(usable_executable(temp / "missing-too")),
            "harness binary not found: " + (temp / "missing-too").string() + " does not exist");
}

// The files are added in reverse order of preference: first none, then the one in Resources, then
// the one beside the engine, which takes over.
TEST(CodexExecutable, AgentBesideTheEngineOrInItsResources) {
  TempDir temp;
  const auto engine = temp / "X.app" / "Contents" / "MacOS" / "tavik-engine";
  write_file(engine);
  EXPECT_EQ(agent_beside(engine), std::nullopt);

  write_file(temp / "X.app" / "Contents" / "Resources" / "vessik-agent");
  // The temporary folder may itself lie behind a link, as on macOS, so expected paths have to
  // start from the resolved folder.
  const auto canonical_dir = std::filesystem::canonical(engine).parent_path();
  // Path equality compares component by component, so the ".." must appear here just as
  // agent_beside leaves it in its result.
  EXPECT_EQ(agent_beside(engine), canonical_dir / "../Resources" / "vessik-agent");

  write_file(temp / "X.app" / "Contents" / "MacOS" / "vessik-agent");
  EXPECT_EQ(agent_beside(engine), canonical_dir / "vessik-agent");

  // A link to the engine is followed to the engine's real folder.
  std::filesystem::create_symlink(engine, temp / "engine-link");
  EXPECT_EQ(agent_beside(temp / "engine-link"), canonical_dir / "vessik-agent");
  EXPECT_EQ(agent_beside(temp / "no-engine"), std::nullopt);
}

// Follows semantic version precedence: build data after "+" is ignored, so 0.146.0+build.1 passes,
// while a pre-release ranks below its release, so 0.146.0-alpha.1 fails. An unknown version
// passes.
TEST(CodexExecutable, VersionCheckByPrecedence) {
  struct Case {
    std::optional<std::string_view> version;
    bool passes;
  };
  const Case cases[] = {
      {"0.146.0", true}, {"0.146.1", true}, {"1.0.0", true},          {"0.146.0+build.1", true},
      {"0.145.9", false}, {"0.146.0-alpha.1", false}, {std::nullopt, true},
  };
  for (const Case& c : cases) {
    std::optional<executable::SemVer> v;
    if (c.version) v = executable::SemVer::parse(*c.version);
    auto checked = check_codex_version(v);
    EXPECT_EQ(checked.has_value(), c.passes) << c.version.value_or("none");
  }
  auto old = check_codex_version(executable::SemVer::parse("0.145.2"));
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().display(),
            "harness protocol error: Codex CLI 0.145.2 is too old; update it to 0.146.0 or newer (npm install -g "
            "@openai/codex@latest)");
}

// resolve_executable keeps the link as given, while usable_executable returns the file behind it.
TEST(CodexExecutable, UsableExecutableIsCanonicalAndVersionChecked) {
  TempDir temp;
  write_agent(temp / "bin" / "codex-new", "codex-cli 0.177.3");
  write_agent(temp / "bin" / "codex-old", "codex-cli 0.145.9");
  write_agent(temp / "bin" / "codex-quiet", "no version here");
  std::filesystem::create_symlink(temp / "bin" / "codex-new", temp / "codex-link");

  {
    ScopedEnv env("CODEX_EXECUTABLE", (temp / "codex-link").string());
    EXPECT_EQ(resolve_executable(std::nullopt), temp / "codex-link");
    EXPECT_EQ(usable_executable(std::nullopt), std::filesystem::canonical(temp / "bin" / "codex-new"));
  }
  {
    ScopedEnv env("CODEX_EXECUTABLE", (temp / "bin" / "codex-old").string());
    auto r = usable_executable(std::nullopt);
    ASSERT_FALSE(r);
    // An outdated agent is a Protocol error, which callers can tell from the BinaryNotFound of a
    // missing one.
    EXPECT_EQ(r.error().kind, HarnessError::Kind::Protocol);
    EXPECT_NE(r.error().text.find("Codex CLI 0.145.9 is too old"), std::string::npos);
  }
  {
    // Output without a version gives an unknown version, which is accepted like the nullopt row in
    // the precedence test.
    ScopedEnv env("CODEX_EXECUTABLE", (temp / "bin" / "codex-quiet").string());
    EXPECT_EQ(usable_executable(std::nullopt), std::filesystem::canonical(temp / "bin" / "codex-quiet"));
  }
}

TEST(CodexExecutable, HomeFolder) {
  TempDir temp;
  ScopedEnv home("HOME", temp.path().string());
  {
    ScopedEnv env("CODEX_HOME", "");
    EXPECT_EQ(codex_home(), temp / ".codex");
  }
  {
    ScopedEnv env("CODEX_HOME", "relative/home ");
    EXPECT_EQ(codex_home(), std::filesystem::path("relative/home "));
  }
  {
    ScopedEnv env("CODEX_HOME", nullptr);
    EXPECT_EQ(codex_home(), temp / ".codex");
  }
}

}  // namespace
}  // namespace tavik::harness::codex
