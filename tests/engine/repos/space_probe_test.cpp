// The git inputs fingerprint and the git probe of a space folder, on real
// repositories made with the engine's git runner.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "engine/repos/repos.hpp"
#include "engine/repos/repos_git.hpp"
#include "engine/repos/space_probe.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tavik::engine {
namespace {

namespace fs = std::filesystem;
using tavik::testing::ScopedEnv;
using tavik::testing::TempDir;
using tavik::testing::write_file;
using tavik::testing::repos_git;

// A repository with one commit at `folder`.
void init_repo(const fs::path& folder) {
  fs::create_directories(folder);
  repos_git(folder, {"init", "-q", "-b", "main"});
  repos_git(folder, {"config", "user.email", "t@example.com"});
  repos_git(folder, {"config", "user.name", "T"});
  write_file(folder / "a.txt", "a\n");
  repos_git(folder, {"add", "a.txt"});
  repos_git(folder, {"commit", "-q", "-m", "first"});
}

std::vector<std::string> stamped_paths(const GitInputs& inputs) {
  std::vector<std::string> out;
  for (const auto& [path, stamp] : inputs.stamps) out.push_back(path);
  return out;
}

struct Home {
  TempDir home;
  ScopedEnv h{"HOME", home.path().string()};
  ScopedEnv x{"XDG_CONFIG_HOME", std::nullopt};
};

TEST(GitInputs, WhatIsStampedAndRead) {
  Home env;
  TempDir dir;
  const fs::path r = fs::canonical(dir.path());
  const std::string home = env.home.path().string();
  // An ordinary checkout on a branch.
  fs::create_directories(r / "repo" / ".git" / "refs" / "heads");
  write_file(r / "repo" / ".git" / "HEAD", "ref: refs/heads/main\n");
  auto plain = GitInputs::read(r / "repo");
  EXPECT_TRUE(plain.git);
  const std::vector<std::string> want = {(r / "repo").string(),
                                         "/etc/gitconfig",
                                         home + "/.gitconfig",
                                         home + "/.config/git/config",
                                         (r / "repo/.git").string(),
                                         (r / "repo/.git/config").string(),
                                         (r / "repo/.git/config.worktree").string(),
                                         (r / "repo/.git/packed-refs").string(),
                                         (r / "repo/.git/shallow").string(),
                                         (r / "repo/.git/refs/heads/main").string()};
  EXPECT_EQ(stamped_paths(plain), want);
  ASSERT_EQ(plain.contents.size(), 2u);
  EXPECT_EQ(plain.contents[0].first, (r / "repo/.git/commondir").string());
  EXPECT_FALSE(plain.contents[0].second);
  EXPECT_EQ(plain.contents[1].second, "ref: refs/heads/main\n");

  // A linked worktree: its .git file, commondir and HEAD are read.
  const fs::path private_dir = r / "repo/.git/worktrees/w";
  write_file(private_dir / "commondir", "../..\n");
  write_file(private_dir / "HEAD", "0123456789012345678901234567890123456789\n");  // detached
  write_file(r / "w" / ".git", "gitdir: " + private_dir.string() + "\n");
  auto linked = GitInputs::read(r / "w");
  EXPECT_TRUE(linked.git);
  ASSERT_EQ(linked.contents.size(), 3u);
  EXPECT_EQ(linked.contents[0].first, (r / "w/.git").string());
  const auto paths = stamped_paths(linked);
  EXPECT_EQ(paths.back(), (private_dir / "../.." / "shallow").string());  // detached: no ref file
  EXPECT_EQ(paths[paths.size() - 3], (private_dir / "config.worktree").string());

  // A .git file without the prefix: nothing after it is read.
  write_file(r / "odd" / ".git", "not a pointer");
  auto odd = GitInputs::read(r / "odd");
  EXPECT_TRUE(odd.git);
  EXPECT_EQ(odd.contents.size(), 1u);
  EXPECT_EQ(stamped_paths(odd).back(), (r / "odd/.git").string());

  // No .git anywhere: one stamp per ancestor, up to the root.
  fs::create_directories(r / "none" / "deep");
  auto none = GitInputs::read(r / "none" / "deep");
  EXPECT_FALSE(none.git);
  EXPECT_EQ(stamped_paths(none).back(), "/.git");

  // An empty ".git" folder (a sandbox leaves one behind as a mount point)
  // is no git folder: git looks past it, and so does the reading.
  fs::create_directories(r / "hollow" / ".git");
  fs::create_directories(r / "hollow" / "deep");
  auto hollow = GitInputs::read(r / "hollow" / "deep");
  EXPECT_FALSE(hollow.git);
  EXPECT_EQ(stamped_paths(hollow).back(), "/.git");
  // A repository made in it later changes the inputs.
  write_file(r / "hollow/.git/HEAD", "ref: refs/heads/main\n");
  EXPECT_NE(GitInputs::read(r / "hollow" / "deep"), hollow);

  // Moving a branch changes the inputs; touching objects does not.
  auto before = GitInputs::read(r / "repo");
  fs::create_directories(r / "repo/.git/objects/ab");
  write_file(r / "repo/.git/objects/ab/cdef", "x");
  EXPECT_EQ(GitInputs::read(r / "repo"), before);
  write_file(r / "repo/.git/refs/heads/main", "0123456789012345678901234567890123456789\n");
  EXPECT_NE(GitInputs::read(r / "repo"), before);
}

TEST(GitProbe, IdentitiesOfCheckoutsAndWorktrees) {
  Home env;
  TempDir dir;
  const fs::path r = fs::canonical(dir.path());
  TempDir data;
  auto repos = Repos::create(data.path(), "device-a");
  RootCommitCache roots;

  // Outside git: not git, and conclusive once the inputs say so too.
  fs::create_directories(r / "plain");
  auto plain = probe_git("s", r / "plain", *repos, roots, false);
  EXPECT_FALSE(plain.git);
  EXPECT_TRUE(plain.conclusive);
  EXPECT_FALSE(probe_git("s", r / "plain", *repos, roots, true).conclusive);

  init_repo(r / "main");
  repos_git(r / "main", {"remote", "add", "origin", "git@github.com:Acme/Widgets.git"});
  auto main = probe_git("s", r / "main", *repos, roots, true);
  ASSERT_TRUE(main.git);
  EXPECT_TRUE(main.conclusive);
  ASSERT_TRUE(main.checkout);
  const std::string root = repos_git(r / "main", {"rev-list", "--max-parents=0", "HEAD"});
  EXPECT_EQ(main.repository_id, ProbedText("commit:" + root));
  EXPECT_EQ(main.github_repo, ProbedText(std::string("Acme/Widgets")));
  EXPECT_EQ(roots.size(), 1u);

  // A linked worktree shares the repository identity, not the checkout one;
  // a sub-folder gets the repository's identity and its relative path.
  repos_git(r / "main", {"worktree", "add", "-q", "-b", "side", (r / "wt").string()});
  auto linked = probe_git("s", r / "wt", *repos, roots, true);
  EXPECT_EQ(linked.repository_id, main.repository_id);
  EXPECT_NE(linked.checkout, main.checkout);
  fs::create_directories(r / "main" / "pkg" / "web");
  EXPECT_EQ(probe_git("s", r / "main" / "pkg" / "web", *repos, roots, true).repository_id,
            ProbedText("commit:" + root + ":pkg/web"));

  // No commits and no remote: an identity of this device's git folder.
  fs::create_directories(r / "empty");
  repos_git(r / "empty", {"init", "-q"});
  auto empty = probe_git("s", r / "empty", *repos, roots, true);
  const auto* local = std::get_if<std::string>(&empty.repository_id);
  ASSERT_TRUE(local);
  EXPECT_TRUE(local->starts_with("local:")) << *local;
  EXPECT_EQ(local->size(), 6u + 64u);
  EXPECT_EQ(empty.github_repo, ProbedText(Absent{}));
  auto other_device = Repos::create(data.path(), "device-b");
  EXPECT_NE(probe_git("s", r / "empty", *other_device, roots, true).repository_id, empty.repository_id);

  // No commits but a remote: the remote's address, lower-cased; not GitHub.
  repos_git(r / "empty", {"remote", "add", "origin", "https://Git.Example.com/Team/Tool.git"});
  auto remote = probe_git("s", r / "empty", *repos, roots, true);
  EXPECT_EQ(remote.repository_id, ProbedText(std::string("git.example.com/team/tool")));
  EXPECT_EQ(remote.github_repo, ProbedText(Absent{}));
}

TEST(GitProbe, RootCommitCacheEmptiesWhenFull) {
  RootCommitCache cache;
  for (std::size_t i = 0; i < RootCommitCache::kLimit; ++i) cache.insert("h" + std::to_string(i), "r");
  EXPECT_EQ(cache.size(), RootCommitCache::kLimit);
  EXPECT_EQ(cache.find("h7"), "r");
  cache.insert("new", "root");
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_FALSE(cache.find("h7"));
  EXPECT_EQ(cache.find("new"), "root");
}

TEST(GitRemotes, Parsing) {
  struct Case {
    std::string_view text;
    std::optional<GitRemote> want;
  };
  const Case cases[] = {
      {"https://github.com/acme/widgets.git", GitRemote{"github.com", "acme", "widgets"}},
      {"  ssh://git@Git.Host:2222/Team/App/  ", GitRemote{"git.host", "Team", "App"}},
      {"https://user:token@host/o/r", GitRemote{"host", "o", "r"}},
      {"git@host:team/app.git", GitRemote{"host", "team", "app"}},
      {"host:o/r", GitRemote{"host", "o", "r"}},
      {"file:///srv/o/r.git", std::nullopt},
      {"/srv/o/r", std::nullopt},
      {"./local:o/r", std::nullopt},
      {"git@host:/abs/r", std::nullopt},
      {"https://host/o/r/extra", std::nullopt},
      {"https://host/only", std::nullopt},
      {"https://host/o/.git", std::nullopt},
      {"git@host:o/r x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_git_remote(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace tavik::engine
