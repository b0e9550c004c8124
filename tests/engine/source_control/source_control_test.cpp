// The process runner, git remotes and the base rules of GitHub access.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "engine/repos/git_runner.hpp"
#include "engine/source_control/process_runner.hpp"
#include "engine/source_control/source_control.hpp"
#include "support/temp_dir.hpp"

namespace tavik::engine {
namespace {

namespace fs = std::filesystem;
using Kind = ChangeRequestError::Kind;

ProcessRequest sh(std::string script, std::uint64_t cap = 65536, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  return ProcessRequest{"sh", {"-c", std::move(script)}, {}, std::nullopt, std::nullopt, limit, cap};
}

TEST(ProcessRunner, CapsEachStreamAndKeepsReading) {
  SystemProcessRunner runner;
  // One byte past 1 MiB: the child is never blocked, the rest is dropped.
  auto big = runner.run(sh("head -c 1048577 /dev/zero; echo oops >&2; exit 3", 1048576));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->stdout_bytes.size(), 1048576u);
  EXPECT_TRUE(big->stdout_truncated);
  EXPECT_FALSE(big->success);
  EXPECT_EQ(big->stderr_bytes, "oops\n");

  auto nothing = runner.run(sh("printf x; printf y >&2", 0));
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->stdout_bytes.empty());
  EXPECT_TRUE(nothing->stderr_bytes.empty());
  EXPECT_TRUE(nothing->stdout_truncated);
  EXPECT_TRUE(nothing->success);
}

TEST(ProcessRunner, InputTimeLimitAndSignals) {
  SystemProcessRunner runner;
  auto echoed = runner.run([] {
    auto r = sh("cat", 1 << 20);
    r.stdin_bytes = std::string(300000, 'a');
    return r;
  }());
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->stdout_bytes.size(), 300000u);

  // A child that never reads its input: the write error is not the run's.
  auto deaf = runner.run([] {
    auto r = sh("exec 0<&-; echo done");
    r.stdin_bytes = std::string(4 << 20, 'a');
    return r;
  }());
  ASSERT_TRUE(deaf);
  EXPECT_EQ(deaf->stdout_bytes, "done\n");

  testing::TempDir tmp;
  const fs::path marker = tmp.path() / "still-running";
  auto slow = runner.run(sh("sleep 30; touch " + marker.string(), 65536, std::chrono::milliseconds(300)));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind, ProcessFailure::Kind::TimedOut);

  auto killed = runner.run(sh("echo before; kill -9 $$"));
  ASSERT_TRUE(killed);
  EXPECT_FALSE(killed->success);
  EXPECT_EQ(killed->stdout_bytes, "before\n");

  auto missing = runner.run(ProcessRequest{"no-such-program-of-a-test", {}, {}, {}, {}, std::chrono::seconds(5), 10});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().not_found());
}

TEST(ProcessRunner, GhAloneGetsTheAgentsEnvironmentAndRequestEnvWins) {
  testing::TempDir tmp;
  const fs::path bin = tmp.path() / "bin";
  fs::create_directories(bin);
  {
    std::ofstream gh(bin / "gh");
    gh << "#!/bin/sh\necho \"PATH=$PATH\"\necho \"PICK=$PICK\"\n";
  }
  fs::permissions(bin / "gh", fs::perms::owner_all);
  const std::string old_path = std::getenv("PATH");
  ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  SystemProcessRunner runner;
  auto by_name = runner.run(ProcessRequest{"gh", {}, {{"PICK", "a"}, {"PICK", "b"}}, {}, {}, std::chrono::seconds(10), 65536});
  ASSERT_TRUE(by_name) << "gh stand-in did not run";
  EXPECT_NE(by_name->stdout_bytes.find("PICK=b\n"), std::string::npos) << by_name->stdout_bytes;
  EXPECT_NE(by_name->stdout_bytes.find(bin.string()), std::string::npos);
  auto by_path =
      runner.run(ProcessRequest{(bin / "gh").string(), {}, {}, {}, {}, std::chrono::seconds(10), 65536});
  ASSERT_TRUE(by_path);
  ::setenv("PATH", old_path.c_str(), 1);
}

TEST(GitRemotes, ParseTheFormsGitWrites) {
  struct C {
    std::string url;
    std::optional<GitRemote> want;
  };
  const std::vector<C> cases = {
      {"git@github.com:octo/hello.git", GitRemote{"github.com", "octo", "hello"}},
      {"HTTPS://me:secret@GitHub.COM:8443/Octo/Hello/", GitRemote{"github.com", "Octo", "Hello"}},
      {"ssh://git@github.com:22/octo/hello.git", GitRemote{"github.com", "octo", "hello"}},
      {"  https://github.com/octo/git  ", GitRemote{"github.com", "octo", "git"}},
      {"https://github.com/octo/.git", std::nullopt},
      {"git://github.com/octo/hello", std::nullopt},
      {"file:///srv/octo/hello", std::nullopt},
      {"git+ssh://github.com/octo/hello", std::nullopt},
      {"/srv/octo/hello", std::nullopt},
      {"git@github.com:/octo/hello", std::nullopt},
      {"https://github.com/octo", std::nullopt},
      {"https://github.com/a/b/c", std::nullopt},
      {"https://github.com/octo/hel lo", std::nullopt},
      {"https://github.com/octo/hel\u00a0lo", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_git_remote(c.url), c.want) << c.url;

  EXPECT_EQ(ssh_config_hostname("user git\r\nHostName github.com\r\nhostname other\n"), "github.com");
  EXPECT_EQ(ssh_config_hostname("user git\n"), std::nullopt);
  EXPECT_EQ(remote_from_upstream("refs/remotes/origin/main"), "origin");
  EXPECT_EQ(remote_from_upstream("main"), std::nullopt);
  EXPECT_EQ(branch_from_upstream("origin/feature/x", std::string("origin")), "feature/x");
  EXPECT_EQ(branch_from_upstream("fork/team/x", std::string("fork/team")), "x");
  EXPECT_EQ(branch_from_upstream("fork/team/x", std::nullopt), "team/x");
}

TEST(GitRemotes, SshAliasesResolveThroughSshItself) {
  testing::TempDir tmp;
  // ssh reads the user's own config from the password database's home, so
  // the test's config is handed to the real ssh by a wrapper first on PATH.
  const fs::path bin = tmp.path() / "bin";
  fs::create_directories(bin);
  std::ofstream(tmp.path() / "ssh_config") << "Host work-gh\n  HostName github.com\n  User git\nHost elsewhere\n  HostName gitlab.com\n";
  std::ofstream(bin / "ssh") << "#!/bin/sh\nexec /usr/bin/ssh -F " << (tmp.path() / "ssh_config").string() << " \"$@\"\n";
  fs::permissions(bin / "ssh", fs::perms::owner_all);
  const std::string old_path = std::getenv("PATH");
  ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  ::unsetenv("TAVIK_GITHUB_HOST");
  SystemProcessRunner runner;
  EXPECT_EQ(github_repository_of_remote(runner, "git@work-gh:Octo/Hello.git"), "Octo/Hello");
  EXPECT_EQ(github_repository_of_remote(runner, "ssh://work-gh/octo/hello"), "octo/hello");
  EXPECT_EQ(github_repository_of_remote(runner, "https://work-gh/octo/hello"), std::nullopt);
  EXPECT_EQ(github_repository_of_remote(runner, "git@elsewhere:octo/hello.git"), std::nullopt);
  EXPECT_EQ(github_repository_of_remote(runner, "git@-oProxyCommand=x:octo/hello.git"), std::nullopt);
  EXPECT_EQ(github_repository_of_remote(runner, "https://github.com/octo/hello"), "octo/hello");
  ::setenv("PATH", old_path.c_str(), 1);
}

TEST(GitHubAccess, FailureKindsAndTheirWords) {
  EXPECT_EQ(classify_github_failure("API RATE LIMIT exceeded for user"), ChangeRequestError{Kind::RateLimited});
  EXPECT_EQ(classify_github_failure("To get started with GitHub CLI, please run:  gh auth login"),
            ChangeRequestError{Kind::NotAuthenticated});
  EXPECT_EQ(classify_github_failure("You are not logged into any GitHub hosts."), ChangeRequestError{Kind::NotAuthenticated});
  EXPECT_EQ(classify_github_failure("authentication failed; secondary rate limit"), ChangeRequestError{Kind::RateLimited});
  EXPECT_EQ(classify_github_failure(""), ChangeRequestError{Kind::Failed});
  EXPECT_EQ(ChangeRequestError{Kind::CliMissing}.display(), "GitHub CLI is not installed");
  EXPECT_EQ(ChangeRequestError{Kind::CliMissing}.code(), "pull_requests.cli_unavailable");
  EXPECT_EQ(ChangeRequestError{Kind::Decode}.display(), "GitHub returned an invalid response");
}

TEST(GitHubAccess, OnlyGitHubPullRequestAddressesPass) {
  ::unsetenv("TAVIK_GITHUB_HOST");
  auto ok = validated_pull_request_url("https://GitHub.com/octo/hello/pull/12/#discussion");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->canonical, "https://github.com/octo/hello/pull/12");
  EXPECT_EQ(validated_pull_request_url("https://github.com:443/o/r/pull/+7")->canonical, "https://github.com/o/r/pull/+7");
  for (const char* bad : {"https://github.com/o/r/pull/0", "https://github.com/o/r/pull/12/files",
                          "http://github.com/o/r/pull/1", "https://github.com:8443/o/r/pull/1",
                          "https://me@github.com/o/r/pull/1", "https://gitlab.com/o/r/pull/1", "not a url",
                          "https://github.com/-o/../pull/1"})
    EXPECT_EQ(validated_pull_request_url(bad).error(), ChangeRequestError{Kind::Unavailable}) << bad;
}

TEST(GitHubAccess, RunRuleForAWholeAnswerAndOneByteMore) {
  testing::TempDir tmp;
  const fs::path answer = tmp.path() / "answer.json";
  {
    std::string text = "\"" + std::string(1048574, 'a') + "\"";
    std::ofstream(answer) << text;
  }
  SystemProcessRunner runner;
  auto request = [&](std::string script) {
    ProcessRequest r = github_request();
    r.program = "sh";
    r.args = {"-c", std::move(script)};
    return r;
  };
  auto whole = run_github(runner, request("cat " + answer.string()));
  ASSERT_TRUE(whole);
  EXPECT_EQ((*whole)->size(), 1048574u);
  auto over = run_github(runner, request("cat " + answer.string() + "; printf x"));
  EXPECT_EQ(over.error(), ChangeRequestError{Kind::Decode});
  EXPECT_EQ(run_github(runner, request("echo 'HTTP 403: API rate limit exceeded' >&2; exit 1")).error(),
            ChangeRequestError{Kind::RateLimited});
  EXPECT_EQ(run_github(runner, request("echo not json")).error(), ChangeRequestError{Kind::Decode});
}

}  // namespace
}  // namespace tavik::engine
