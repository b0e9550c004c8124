// git through the repositories module, on real repositories in temporary
// folders.

#include "engine/repos/repos.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/subprocess.hpp"
#include "proto/entities.hpp"
#include "support/temp_dir.hpp"

namespace tavik::engine {
namespace {

namespace fs = std::filesystem;

// A repository with one commit on "main".
fs::path make_repo(const fs::path& dir) {
  const auto git = [&](std::vector<std::string> args) {
    auto out = platform::run_program("git", args, dir);
    if (!out || !out->status.success()) throw std::runtime_error("git failed: " + (out ? out->err : ""));
  };
  git({"init", "-q", "-b", "main"});
  git({"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "--allow-empty", "-m", "first"});
  return dir;
}

TEST(RunGit, AnswersTrimmedOutputAndTellsHowItFailed) {
  tavik::testing::TempDir dir;
  const auto repo = make_repo(dir.path());

  auto top = repos::run_git(repo, {"rev-parse", "--abbrev-ref", "HEAD"});
  ASSERT_TRUE(top) << top.error().display();
  EXPECT_EQ(*top, "main");
  // Only white space printed: empty text.
  auto blank = repos::run_git(repo, {"-c", "alias.blank=!printf '  \\n '", "blank"});
  ASSERT_TRUE(blank) << blank.error().display();
  EXPECT_EQ(*blank, "");

  // git's own complaint, trimmed.
  auto unknown = repos::run_git(repo, {"rev-parse", "--verify", "no-such-ref"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().display(), "git: fatal: Needed a single revision");
  // Failing without a word: the subcommand and how git exited.
  auto quiet = repos::run_git(repo, {"show-ref", "--verify", "--quiet", "refs/heads/none"});
  ASSERT_FALSE(quiet);
  EXPECT_EQ(quiet.error().display(), "git show-ref failed (exit status: 1)");
  auto none = repos::run_git(repo, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "git ? failed (exit status: 1)");
  // A folder git cannot start in.
  auto gone = repos::run_git(repo / "gone", {"status", "--short"});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().display(), "git [\"status\", \"--short\"] in Some(\"" + (repo / "gone").string() +
                                        "\") failed to start: No such file or directory");
}

TEST(RunGit, BranchesOfACheckout) {
  tavik::testing::TempDir dir;
  const auto repo = make_repo(dir.path());
  EXPECT_EQ(repos::current_branch(repo).value(), "main");
  EXPECT_TRUE(repos::branch_exists(repo, "main"));
  EXPECT_FALSE(repos::branch_exists(repo, "other"));
  EXPECT_FALSE(repos::branch_exists(repo / "gone", "main"));

  ASSERT_TRUE(repos::run_git(repo, {"checkout", "-q", "--detach"}));
  EXPECT_EQ(repos::current_branch(repo).value(), "HEAD");

  auto outside = repos::current_branch(repo / "gone");
  ASSERT_FALSE(outside);
  EXPECT_NE(outside.error().display().find("failed to start"), std::string::npos);
}

// Where a folder stands in git, for a checkout with commits, one on a
// detached head, a repository without commits and a folder outside any
// checkout.
TEST(SourceContext, IsWhereAFolderStandsInGit) {
  const auto git = [](const fs::path& dir, std::vector<std::string> args) {
    std::vector<std::string> all = {"-c", "user.name=t", "-c", "user.email=t@example.invalid"};
    all.insert(all.end(), args.begin(), args.end());
    auto out = repos::run_git(dir, all);
    EXPECT_TRUE(out) << out.error().display();
    return out.value_or("");
  };

  tavik::testing::TempDir repo;
  git(repo.path(), {"init", "-q", "-b", "trunk"});
  git(repo.path(), {"commit", "-q", "--allow-empty", "-m", "first"});
  const std::string head = git(repo.path(), {"rev-parse", "HEAD"});
  const std::string top = fs::canonical(repo.path()).string();
  fs::create_directory(repo.path() / "sub");
  auto seen = repos::source_context("device", (repo.path() / "sub").string());
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->cwd, (repo.path() / "sub").string());
  EXPECT_EQ(seen->repo_root, top);
  EXPECT_EQ(seen->checkout_id, repos::checkout_id("device", repo.path()));
  EXPECT_EQ(seen->branch, "trunk");
  EXPECT_EQ(seen->head_sha, head);

  git(repo.path(), {"checkout", "-q", "--detach"});
  seen = repos::source_context("device", repo.path().string());
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->branch, "HEAD");
  EXPECT_EQ(seen->head_sha, head);

  tavik::testing::TempDir fresh;
  git(fresh.path(), {"init", "-q", "-b", "start"});
  seen = repos::source_context("device", fresh.path().string());
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->branch, "start");
  EXPECT_EQ(seen->head_sha, std::nullopt);

  tavik::testing::TempDir plain;
  EXPECT_EQ(repos::source_context("device", plain.path().string()), std::nullopt);
}

TEST(WorktreeBranchFromTitle, MakesASlugUnderTheAutomaticPrefix) {
  struct Case {
    std::string title;
    std::string want;
  };
  const Case cases[] = {
      {"Fix the login form!", "tavik/fix-the-login-form"},
      {"  \xC3\x9Cn\xC3\xAF" "code fa\xC3\xA7" "ade  ", "tavik/n-code-fa-ade"},
      {"?!.,;", "tavik/update"},
      {"", "tavik/update"},
      {"Don't stop", "tavik/dont-stop"},
      {"say \"hi\" `now`", "tavik/say-hi-now"},
      {std::string(60, 'A'), "tavik/" + std::string(48, 'a')},
      // The cut comes before the hyphens at the end are dropped.
      {std::string(47, 'a') + " b", "tavik/" + std::string(47, 'a')},
      {"v2 -- 10 fixes", "tavik/v2-10-fixes"},
  };
  for (const auto& c : cases) EXPECT_EQ(repos::worktree_branch_from_title(c.title), c.want) << c.title;
}

}  // namespace
}  // namespace tavik::engine
