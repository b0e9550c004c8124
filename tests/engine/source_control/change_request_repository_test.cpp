// Which GitHub repository a checkout's change requests live in, from its
// real git remotes.
#include <gtest/gtest.h>

#include <cstdlib>

#include "engine/source_control/change_requests.hpp"
#include "engine/source_control/checkout_change_requests.hpp"
#include "support/git.hpp"
#include "support/temp_dir.hpp"

namespace tavik::engine {
namespace {

namespace fs = std::filesystem;

// Gives each test a fresh repository on main with one commit and no remotes; the tests add the
// remotes they need.
class CheckoutRepository : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("TAVIK_GITHUB_HOST");
    repo_ = tmp_ / "checkout";
    fs::create_directories(repo_);
    testing::git_in(repo_, {"init", "-q", "-b", "main"});
    // The identity is passed on the command line so the commit works without any git
    // configuration. A commit must exist for the later detached checkouts to have something to
    // point at.
    testing::git_in(repo_, {"-c", "user.email=t@x", "-c", "user.name=t", "commit", "-q", "--allow-empty", "-m", "one"});
  }
  testing::TempDir tmp_;
  fs::path repo_;
  ChangeRequestResolver resolver_;
};

TEST_F(CheckoutRepository, ThePushRemoteNamesIt) {
  EXPECT_EQ(change_request_repository(resolver_, repo_), std::nullopt);  // no remote
  testing::git_in(repo_, {"remote", "add", "upstream", "https://github.com/big/project.git"});
  testing::git_in(repo_, {"remote", "add", "origin", "git@github.com:Me/Project.git"});
  // The origin remote wins although upstream was added first, and the owner keeps the capital
  // letters of the URL.
  EXPECT_EQ(change_request_repository(resolver_, repo_), "Me/Project");
  // A push URL that is no remote falls back to the fetch URL.
  testing::git_in(repo_, {"remote", "set-url", "--push", "origin", "/srv/local/path"});
  EXPECT_EQ(change_request_repository(resolver_, repo_), "Me/Project");
  // Detached: the origin remote.
  testing::git_in(repo_, {"checkout", "-q", "--detach"});
  EXPECT_EQ(change_request_repository(resolver_, repo_), "Me/Project");
  // This changes only the fetch URL; the push URL is still the local path. Neither names a GitHub
  // repository now, and upstream, which does, is not used in their place.
  testing::git_in(repo_, {"remote", "set-url", "origin", "https://gitlab.com/me/project.git"});
  EXPECT_EQ(change_request_repository(resolver_, repo_), std::nullopt);
}

TEST_F(CheckoutRepository, AProposalIsConfirmedByAnyRemote) {
  auto gh = GitHubCli::create();
  // The "--" makes git take "-odd" as a name. The lookup must cope with such a remote too, without
  // its name being read as an option.
  testing::git_in(repo_, {"remote", "add", "--", "-odd", "https://github.com/acme/Widgets.git"});
  // The remote now has two URLs, and a proposal may match either one.
  testing::git_in(repo_, {"remote", "set-url", "--add", "--", "-odd", "https://github.com/acme/gadgets.git"});
  // The match ignores case, and the answer uses the spelling of the remote, not that of the
  // proposal.
  EXPECT_EQ(remote_repositories(resolver_, *gh, repo_, "ACME/widgets"), "acme/Widgets");
  EXPECT_EQ(remote_repositories(resolver_, *gh, repo_, "acme/gadgets"), "acme/gadgets");
  EXPECT_EQ(remote_repositories(resolver_, *gh, repo_, "not a repo"), std::nullopt);
}

TEST_F(CheckoutRepository, InspectionFallsThroughToTheRemoteList) {
  testing::git_in(repo_, {"remote", "add", "fork", "https://github.com/me/p.git"});
  testing::git_in(repo_, {"remote", "add", "upstream", "https://github.com/big/p.git"});
  auto two = resolver_.inspect_checkout(repo_);
  ASSERT_TRUE(two);
  EXPECT_FALSE(two->context.remote);  // neither origin nor the only one
  EXPECT_EQ(resolver_.resolve_github_source(*two).error().kind, ChangeRequestError::Kind::Unavailable);
  // In git a branch remote of "." means this same repository, which leads to no GitHub owner, so
  // the result comes from remote.pushDefault.
  testing::git_in(repo_, {"config", "branch.main.remote", "."});
  testing::git_in(repo_, {"config", "remote.pushDefault", "fork"});
  auto pushed = resolver_.inspect_checkout(repo_);
  ASSERT_TRUE(pushed);
  EXPECT_EQ(pushed->context.remote, "fork");
  EXPECT_EQ(pushed->context.owner, "me");
  // Nothing was ever fetched, so there is no remote-tracking ref to tell the default branch.
  EXPECT_FALSE(pushed->default_branch);
  testing::git_in(repo_, {"checkout", "-q", "--detach"});
  // An inspection needs a branch and fails on a detached HEAD, whereas change_request_repository
  // still answers there.
  EXPECT_EQ(resolver_.inspect_checkout(repo_).error().kind, ChangeRequestError::Kind::RepositoryContext);
}

}  // namespace
}  // namespace tavik::engine
