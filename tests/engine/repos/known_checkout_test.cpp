// The folder comparisons behind the known-checkout check, on real folders,
// links and linked worktrees.

#include "engine/repos/known_checkout.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "engine/repos/repos.hpp"
#include "platform/subprocess.hpp"
#include "support/temp_dir.hpp"

namespace tavik::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(CheckoutPathMatching, ResolvesTheCandidateBeforeComparing) {
  tavik::testing::TempDir dir;
  fs::create_directories(dir / "real" / "inner");
  fs::create_directory_symlink(dir / "real", dir / "link");
  const fs::path real = fs::canonical(dir / "real");
  struct Case {
    fs::path candidate;
    bool want;
  };
  const Case cases[] = {
      {dir / "link", true},
      {dir / "real" / "inner" / "..", true},
      {dir / "real" / "", true},
      {dir / "real" / "inner", false},
      {dir / "gone", false},
  };
  for (const auto& c : cases) EXPECT_EQ(repos::disposable_worker_job(real, c.candidate), c.want) << c.candidate;
  // A folder that is gone never matches, not even its own text.
  fs::create_directories(dir / "brief");
  const fs::path brief = fs::canonical(dir / "brief");
  fs::remove(dir / "brief");
  EXPECT_FALSE(repos::disposable_worker_job(brief, brief));
  // A relative candidate is read against the current folder.
  const fs::path here = fs::current_path();
  fs::current_path(dir.path());
  EXPECT_TRUE(repos::disposable_worker_job(real, "link"));
  fs::current_path(here);

  EXPECT_TRUE(repos::same_folder_text("/a/b/", "/a//b"));
  EXPECT_FALSE(repos::same_folder_text("/a/b", "/a/bc"));
  EXPECT_FALSE(repos::same_folder_text("/a/b", "a/b"));
}

TEST(CheckoutPathMatching, FoldersOfARepositoryAndItsLinkedWorktrees) {
  tavik::testing::TempDir dir;
  const fs::path repo = dir / "repo";
  fs::create_directories(repo / "sub");
  ASSERT_TRUE(platform::run_program("git", {"init", "-q", "-b", "main"}, repo));
  ASSERT_TRUE(platform::run_program(
      "git", {"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "--allow-empty", "-m", "x"}, repo));
  ASSERT_TRUE(platform::run_program("git", {"worktree", "add", "-q", (dir / "side").string()}, repo));
  fs::create_directory_symlink(dir / "side", dir / "side-link");

  EXPECT_EQ(Repos::workspace_checkout(repo, dir / "side-link", 24h), fs::canonical(dir / "side"));
  EXPECT_EQ(Repos::workspace_checkout(repo, repo, 24h), fs::canonical(repo));
  EXPECT_FALSE(Repos::workspace_checkout(repo, repo / "sub", 24h));
  EXPECT_FALSE(Repos::workspace_checkout(repo, dir.path(), 24h));
  EXPECT_EQ(Repos::same_folder(dir / "side-link", dir / "side", 24h), fs::canonical(dir / "side"));
  EXPECT_FALSE(Repos::same_folder(dir / "side", repo, 24h));
  EXPECT_FALSE(Repos::same_folder(dir / "gone", dir / "gone", 24h));
}

}  // namespace
}  // namespace tavik::engine
