// The onboarding inspection on real repository folders.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "engine/repos/repo_onboarding.hpp"
#include "json/json.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace tavik::engine {
namespace {

namespace fs = std::filesystem;
using tavik::testing::TempDir;
using tavik::testing::write_file;

// "label=command@cwd" per suggestion, joined by " | ".
std::string commands(const OnboardingInspection& in) {
  std::string out;
  for (const auto& c : in.suggested_commands) {
    if (!out.empty()) out += " | ";
    out += c.label + "=" + c.command;
    // Commands for the root folder carry no cwd and so no "@" part; one for a package folder reads
    // "Test (packages/a)=yarn test@packages/a".
    if (c.cwd) out += "@" + *c.cwd;
  }
  return out;
}

// Joined by a bare comma in the order reported, so a comparison checks order as well as content;
// an empty list gives "".
std::string stack(const OnboardingInspection& in) {
  std::string out;
  for (const auto& s : in.detected_stack) out += (out.empty() ? "" : ",") + s;
  return out;
}

TEST(RepoOnboarding, SuggestionsPerStack) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    std::string stack;
    std::string commands;
  };
  const Case cases[] = {
      {"empty folder", [](const fs::path&) {}, "", ""},
      {"the table's order, not the file's; npm's placeholder test is not offered",
       [](const fs::path& d) {
         // Typecheck stands last in the file yet is expected first. The build script, whose
         // command is a single space, yields no suggestion.
         write_file(d / "package.json", R"({"scripts":{"lint":"eslint .","build":" ","test":"vitest","typecheck":"tsc"}})");
         // An empty lock file is enough: its presence picks pnpm, not its content.
         write_file(d / "pnpm-lock.yaml", "");
       },
       "JS/TS (pnpm)", "Typecheck=pnpm run typecheck | Test=pnpm run test | Lint=pnpm run lint"},
      {"npm's own test script",
       [](const fs::path& d) {
         // Once the JSON is decoded, the test script reads: echo "Error: no test specified" &&
         // exit 1. With no lock file in the folder the manager is npm.
         write_file(d / "package.json", R"({"scripts":{"test":"echo \"Error: no test specified\" && exit 1","check":"x"}})");
       },
       "JS/TS (npm)", "Check=npm run check"},
      {"workspaces: each package folder with its own manager, or the root's",
       [](const fs::path& d) {
         write_file(d / "package.json", R"({"workspaces":["packages/*"]})");
         write_file(d / "bun.lock", "");
         write_file(d / "packages/a/package.json", R"({"scripts":{"test":"t"}})");
         // Only packages/a has a lock file of its own, so it gets yarn; packages/b falls back to
         // the root's bun.lock and gets bun.
         write_file(d / "packages/a/yarn.lock", "");
         write_file(d / "packages/b/package.json", R"({"scripts":{"test":"t"}})");
       },
       "JS/TS (bun)", "Test (packages/a)=yarn test@packages/a | Test (packages/b)=bun run test@packages/b"},
      {"no root Cargo.toml: a package folder's workspace",
       [](const fs::path& d) { write_file(d / "apps/api/Cargo.toml", "[workspace]\nmembers = []\n"); },
       "Rust", "Cargo check (apps/api)=cargo check --workspace@apps/api | Cargo test (apps/api)=cargo test --workspace@apps/api"},
      {"python with uv, pyright over mypy",
       [](const fs::path& d) {
         // All four tables are present, yet mypy yields nothing beside pyright. The uv.lock below
         // puts "uv run" before each command.
         write_file(d / "pyproject.toml", "[tool.pytest]\n[tool.ruff]\n[tool.pyright]\n[tool.mypy]\n");
         write_file(d / "uv.lock", "");
       },
       "Python", "Pytest=uv run pytest | Ruff check=uv run ruff check | Pyright=uv run pyright"},
      {"go, make and just, and at most six",
       [](const fs::path& d) {
         write_file(d / "go.mod", "module x\n");
         // The space before "test:" keeps it from counting as a target, so no Make test is
         // expected. A target with prerequisites, "verify: a", does count.
         write_file(d / "Makefile", "lint:\n\tx\n test:\nverify: a\n");
         // A recipe with a parameter, "check target:", is offered as check. Two Go, two Make and
         // two Just commands fill the six places, so this file's test recipe is left out.
         write_file(d / "justfile", "verify:\ncheck target:\n  x\ntest:\n");
       },
       "Go",
       "Go vet=go vet ./... | Go test=go test ./... | Make verify=make verify | Make lint=make lint | "
       "Just verify=just verify | Just check=just check"},
      {"project file actions; a duplicate command is dropped whatever its label",
       [](const fs::path& d) {
         write_file(d / "Makefile", "test:\n");
         // "Again" repeats the Makefile's command and goes. The blank name is replaced by the
         // trimmed command, giving "cargo build=cargo build". The action with the play icon is not
         // offered.
         write_file(d / "tavik.json",
                    R"({"actions":[{"name":"Again","command":"make test","icon":"test"},{"name":" ","command":" cargo build ","icon":"build"},{"name":"Dev","command":"npm run dev","icon":"play"}]})");
       },
       "", "Make test=make test | cargo build=cargo build"},
  };
  for (const auto& c : cases) {
    // A new folder for each row, so files of one case cannot add suggestions to the next.
    TempDir dir;
    c.make(dir.path());
    auto in = repo_onboarding::inspect_repository_onboarding(dir.path());
    ASSERT_TRUE(in) << c.what;
    EXPECT_EQ(stack(*in), c.stack) << c.what;
    EXPECT_EQ(commands(*in), c.commands) << c.what;
    EXPECT_FALSE(in->agents_md_present) << c.what;
    // The instructions are compared with the synthesizer's result for the same list, so this
    // checks that the two agree, not the wording.
    if (in->suggested_commands.empty())
      EXPECT_EQ(in->suggested_instructions, "") << c.what;
    else
      EXPECT_EQ(in->suggested_instructions,
                repo_config::synthesize_verification_instructions(in->suggested_commands))
          << c.what;
  }
}

TEST(RepoOnboarding, InstructionFileSteersTheSuggestions) {
  TempDir dir;
  write_file(dir / "AGENTS.md",
             "# Rules: no unit tests in headings count\n\nSome text.\r\n- **Always** do NOT write unit tests; verify changes by hand\nlast line");
  write_file(dir / "go.mod", "module x\n");
  write_file(dir / "Makefile", "test:\nlint:\n");
  auto in = repo_onboarding::inspect_repository_onboarding(dir.path());
  ASSERT_TRUE(in);
  EXPECT_TRUE(in->agents_md_present);
  EXPECT_EQ(in->agents_md_path, "AGENTS.md");
  // Four line feeds and an unterminated last line make five; the empty second line counts too.
  EXPECT_EQ(in->agents_md_lines, 5u);
  EXPECT_TRUE(in->agents_md_no_unit_tests);
  // The heading also says "no unit tests" but is passed over; the note is the list item without
  // its bullet and bold marks.
  EXPECT_EQ(in->agents_md_note, "Always do NOT write unit tests; verify changes by hand");
  // The module and the Makefile would also give Go test and Make test; the rule against unit tests
  // removes both and leaves vet and lint.
  EXPECT_EQ(commands(*in), "Go vet=go vet ./... | Make lint=make lint");
  EXPECT_EQ(in->suggested_instructions,
            repo_config::synthesize_verification_instructions(in->suggested_commands) + " " + *in->agents_md_note);
  // The first 20 characters are the opening brace and the quoted key, which pins suggestedCommands
  // as the first key written.
  EXPECT_EQ(json::to_text(*in).substr(0, 20), R"({"suggestedCommands")");
}

TEST(RepoOnboarding, FilesThatCountAsAbsent) {
  TempDir dir;
  // A link is not read, so CLAUDE.md is; a note alone is the instructions.
  write_file(dir / "real.md", "no unit tests\n");
  fs::create_symlink(dir / "real.md", dir / "AGENTS.md");
  write_file(dir / "CLAUDE.md", "Run end-to-end checks before you finish.\n");
  // One byte over 131072. The content is a single valid TOML comment, so only the size can rule
  // the file out.
  write_file(dir / "Cargo.toml", std::string(128 * 1024 + 1, '#'));  // too large: absent
  write_file(dir / "pyproject.toml", "\xff\xfe pytest");                 // not UTF-8: absent
  auto in = repo_onboarding::inspect_repository_onboarding(dir.path());
  ASSERT_TRUE(in);
  EXPECT_EQ(in->agents_md_path, "CLAUDE.md");
  // Following the link would have reached the "no unit tests" line of real.md and set this flag.
  EXPECT_FALSE(in->agents_md_no_unit_tests);
  EXPECT_EQ(stack(*in), "");
  EXPECT_EQ(in->suggested_instructions, "Run end-to-end checks before you finish.");

  write_file(dir / "file", "x");
  // A regular file and a missing path are refused with the same message.
  for (const fs::path& bad : {dir / "file", dir / "missing"}) {
    auto refused = repo_onboarding::inspect_repository_onboarding(bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "Repository folder is unavailable.");
  }
}

}  // namespace
}  // namespace tavik::engine
