// Change requests through a real headless engine over its WebSocket, the
// real `gh` talking to a loopback stand-in of GitHub: a chat's checkout (its space's folder) on a
// branch with an open pull request shows it and its checks, the board lists
// it, its detail and diff are read, a comment is posted and a thread
// resolved, and hostile branch names are refused with nothing run.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>

#include "engine/engine_process.hpp"
#include "base/file.hpp"
#include "json/json.hpp"
#include "rpc/client.hpp"
#include "support/git.hpp"
#include "support/github_standin.hpp"

namespace tavik::engine {
namespace {

namespace fs = std::filesystem;
using testing::rpc_call;
using testing::rpc_next;
using testing::rpc_params;
using tavik::testing::GhReply;
using tavik::testing::GhRequest;
using tavik::testing::git_in;

// Returns the text as a JSON string, quotes and escapes included. Callers paste it straight into
// hand-built requests and must not add quotes around it.
std::string json_text(const std::string& text) {
  std::string out;
  json::append_string(out, text);
  return out;
}

// The engine's device id; empty (a failure) when EngineInfo fails.
Task<std::string> device_of(rpc::RpcClient& client) {
  // Checks in coroutines use EXPECT and an explicit co_return, because the ASSERT macros contain a
  // plain return, which a coroutine does not allow.
  auto info = co_await client.call("EngineInfo", json::Value());
  EXPECT_TRUE(info);
  if (!info) co_return std::string();
  co_return std::string((*info)->find("deviceId")->as_string());
}

class ChangeRequestsHeadless : public testing::EngineProcessTest {
 protected:
  ChangeRequestsHeadless() {
    github_.start(outside_.path() / "tls");
    github_.use_with_gh(outside_.path() / "gh");
    host_ = github_.host();
    pr_ = "https://" + host_ + "/octo/hello/pull/4";
    checkout_ = outside_.path() / "hello";
    fs::create_directories(checkout_);
    git_in(checkout_, {"init", "-q", "-b", "main"});
    git_in(checkout_, {"-c", "user.email=t@x", "-c", "user.name=t", "commit", "-q", "--allow-empty", "-m", "one"});
    git_in(checkout_, {"remote", "add", "origin", "https://" + host_ + "/octo/hello.git"});
    git_in(checkout_, {"checkout", "-q", "-b", "feat"});
    // Forty hexadecimal digits, the length of a SHA-1 commit id.
    const std::string oid(40, 'a');
    // Answers each request by the first match, so the order of the tests matters: where two of
    // them fit the same query, the narrower one has to come first.
    github_.on([this, oid](const GhRequest& r) -> std::optional<GhReply> {
      // Counted so that the test can show that refused branch names cause no further lookup of
      // this kind.
      if (r.graphql_has("PullRequestList")) {
        ++lists_;
        return GhReply{200, R"({"data":{"repository":{"pullRequests":{"totalCount":1,"pageInfo":{"hasNextPage":false,"endCursor":null},"nodes":[)"
                            R"({"number":4,"title":"Current","url":")" + pr_ + R"(","state":"OPEN","baseRefName":"main","headRefName":"feat",)"
                            R"("updatedAt":"2024-05-01T10:00:00Z","isCrossRepository":false,"headRepositoryOwner":{"login":"octo"}}]}}}})"};
      }
      // Must stay ahead of the plain PullRequestByNumber answer below, which would match this
      // query as well. Its values are the source of the signals checked later: changes requested,
      // no reviewer asked, and one completed check that failed.
      if (r.graphql_has("PullRequestByNumber") && r.graphql_has("reviewRequests"))
        return GhReply{200, R"({"data":{"repository":{"pullRequest":{"reviewDecision":"CHANGES_REQUESTED","reviewRequests":{"nodes":[]},)"
                            R"("statusCheckRollup":{"nodes":[{"commit":{"oid":"x","statusCheckRollup":{"contexts":{"nodes":[)"
                            R"({"__typename":"CheckRun","name":"ci","status":"COMPLETED","conclusion":"FAILURE"}],"pageInfo":{"hasNextPage":false,"endCursor":null}}}}}]}}}}})"};
      // The detail query proper. Its single file entry, a.c with 1 addition and 2 deletions, is
      // what both tests look for in the detail.
      if (r.graphql_has("PullRequestByNumber"))
        return GhReply{200, R"({"data":{"repository":{"pullRequest":{"number":4,"title":"Current","body":"B","url":")" + pr_ +
                            R"(","state":"OPEN","author":{"login":"octo"},"baseRefName":"main","headRefName":"feat","headRefOid":")" + oid +
                            R"(","isDraft":false,"mergeable":"MERGEABLE","additions":1,"deletions":2,"comments":{"nodes":[],"totalCount":0},)"
                            R"("reviews":{"nodes":[],"totalCount":0},"files":{"nodes":[{"path":"a.c","additions":1,"deletions":2}]},)"
                            R"("statusCheckRollup":{"nodes":[]}}}}})"};
      if (r.graphql_has("search(query"))
        return GhReply{200, R"({"data":{"repository":{"nameWithOwner":"octo/hello"},"search":{"issueCount":1,"nodes":[{"number":4,"title":"Current",)"
                            R"("url":")" + pr_ + R"(","state":"OPEN","repository":{"nameWithOwner":"octo/hello"},"mergeable":"MERGEABLE",)"
                            R"("createdAt":"2024-05-01T10:00:00Z","updatedAt":"2024-05-01T10:00:00Z","isDraft":false,"additions":1,"deletions":2}]}}})"};
      if (r.graphql_has("reviewThreads(first:100") && surrogates_)
        return GhReply{200, R"({"data":{"repository":{"pullRequest":{"reviewThreads":{"pageInfo":{"hasNextPage":false},"nodes":[)"
                            R"({"id":"PRRT_1","isResolved":false,"isOutdated":false,"path":"a.c","line":3,"comments":{)"
                            R"("pageInfo":{"hasNextPage":false},"nodes":[{"id":"C_1","url":"u","body":"half \udc00 pair",)"
                            R"("createdAt":"2024-05-01T10:00:00Z","author":{"login":"octo"},"viewerDidAuthor":false}]}},)"
                            R"({"id":"PRRT_2","isResolved":true,"isOutdated":false,"path":"b.c","line":1,"comments":{)"
                            R"("pageInfo":{"hasNextPage":false},"nodes":[{"id":"C_2","url":"v","body":"fine \ud83d\ude00",)"
                            R"("createdAt":"2024-05-01T10:00:00Z","author":{"login":"octo"},"viewerDidAuthor":false}]}}]}}}}})"};
      if (r.graphql_has("reviewThreads(first:100"))
        return GhReply{200, R"({"data":{"repository":{"pullRequest":{"reviewThreads":{"pageInfo":{"hasNextPage":false},"nodes":[]}}}}})"};
      if (r.graphql_has("resolveReviewThread"))
        return GhReply{200, R"({"data":{"resolveReviewThread":{"thread":{"isResolved":true}}}})"};
      // Only the end of the path is compared, so gh may put a prefix for the API in front of it.
      if (r.method == "GET" && r.target.ends_with("/repos/octo/hello/pulls/4"))
        return GhReply{200, "diff --git a/a.c b/a.c\n", "text/plain"};
      if (r.method == "POST" && r.target.ends_with("/repos/octo/hello/issues/4/comments"))
        return GhReply{201, R"({"node_id":"IC_9","html_url":"https://x/c","user":{"login":"octo"},"body":"Looks good","created_at":"t"})"};
      return std::nullopt;
    });
  }

  tavik::testing::TempDir outside_;
  tavik::testing::GitHubStandIn github_;
  std::string host_;
  std::string pr_;
  fs::path checkout_;
  std::atomic<int> lists_ = 0;
  // Review comments holding half a surrogate pair, as GitHub may pass on.
  std::atomic<bool> surrogates_ = false;
};

TEST_F(ChangeRequestsHeadless, AChatsCheckoutShowsItsPullRequestAndThePersonAnswersIt) {
  start({"headless"});
  with_client([&](rpc::RpcClient& client) -> Task<void> {
    const std::string device = co_await device_of(client);
    if (device.empty()) co_return;
    const std::string cwd = json_text(checkout_.string());
    // The space's folder is the checkout, which is how the chat created next comes to belong to
    // this repository.
    EXPECT_EQ(co_await rpc_call(client, "Mutate",
                                R"({"op":"createSpace","spaceId":"s1","deviceId":")" + device + R"(","path":)" + cwd +
                                    R"(,"name":"Hello"})"),
              R"({"ok":true})");
    EXPECT_EQ(co_await rpc_call(client, "Mutate", R"({"op":"createChat","chatId":"c1","spaceId":"s1"})"),
              R"({"ok":true})");

    auto watch = co_await client.subscribe("WatchCheckoutChangeRequest", rpc_params(R"({"cwd":)" + cwd + "}"));
    EXPECT_TRUE(watch);
    if (!watch) co_return;
    // The first item already carries the result of the lookup, so the branch, the number and the
    // signals can all be read from it.
    const std::string status = co_await rpc_next(*watch);
    EXPECT_NE(status.find(R"("branch":"feat")"), std::string::npos) << status;
    EXPECT_NE(status.find(R"("number":4)"), std::string::npos) << status << engine_->output();
    // Each signal follows from the scripted reply: CHANGES_REQUESTED gives the decision, the empty
    // list of review requests gives false, and the FAILURE conclusion gives "failed".
    EXPECT_NE(status.find(R"("signals":{"reviewDecision":"changesRequested","reviewRequestedOfViewer":false,"ci":"failed"})"),
              std::string::npos)
        << status;

    EXPECT_EQ(co_await rpc_call(client, "GetChangeRequestRepository", R"({"cwd":)" + cwd + "}"), R"("octo/hello")");
    const std::string page =
        co_await rpc_call(client, "ListChangeRequestPage", R"({"repository":"octo/hello","filter":"all"})");
    EXPECT_NE(page.find(R"("title":"Current")"), std::string::npos) << page;
    const std::string detail = co_await rpc_call(client, "GetChangeRequest", R"({"url":)" + json_text(pr_) + "}");
    EXPECT_NE(detail.find(R"("files":[{"path":"a.c","additions":1,"deletions":2}])"), std::string::npos) << detail;
    EXPECT_NE(detail.find(R"("reviewThreads":[])"), std::string::npos) << detail;
    // The diff comes back as a JSON string, so the expected text, a raw literal, holds a backslash
    // and an n where the diff has a line break.
    EXPECT_EQ(co_await rpc_call(client, "GetChangeRequestDiff", R"({"url":)" + json_text(pr_) + "}"),
              R"("diff --git a/a.c b/a.c\n")");
    const std::string comment = co_await rpc_call(
        client, "PostChangeRequestComment", R"({"url":)" + json_text(pr_) + R"(,"body":"Looks good"})");
    EXPECT_NE(comment.find(R"("id":"IC_9")"), std::string::npos) << comment;
    EXPECT_EQ(co_await rpc_call(client, "ResolveChangeRequestThread",
                                R"({"url":)" + json_text(pr_) + R"(,"thread":"PRRT_1","resolved":true})"),
              R"({"resolved":true})");

    // Hostile branch names never reach git or gh as options.
    const int before = lists_.load();
    // The first two would be read as options if they were passed on to a command line as they
    // stand; the third has a space, which git does not allow in a branch name.
    for (const char* branch : {"--repo=evil/x", "-h", "a b"}) {
      // A refusal may show in two ways, and both are accepted: the subscription itself fails, or
      // it opens and ends with no item.
      auto refused = co_await client.subscribe("WatchCheckoutChangeRequest",
                                               rpc_params(R"({"cwd":)" + cwd + R"(,"branch":)" + json_text(branch) + "}"));
      // Refused: the stream ends at once.
      if (refused) {
        const std::string item = co_await rpc_next(*refused);
        EXPECT_EQ(item, "end") << branch;
      }
    }
    // The valid watch had done its lookup before the count was taken, so an increase here would
    // come from a lookup made after that.
    EXPECT_EQ(lists_.load(), before);
  });
}

// A review comment whose text holds half a surrogate pair (which `gh api`
// passes on as GitHub sent it) shows with U+FFFD in its place; the other
// threads and the rest of the detail are shown.
TEST_F(ChangeRequestsHeadless, HalfASurrogatePairInAReviewCommentLosesNothingElse) {
  // Set before the engine starts, so that the first query for review threads already gets the
  // damaged comment.
  surrogates_ = true;
  start({"headless"});
  with_client([&](rpc::RpcClient& client) -> Task<void> {
    const std::string detail = co_await rpc_call(client, "GetChangeRequest", R"({"url":)" + json_text(pr_) + "}");
    EXPECT_NE(detail.find(R"("files":[{"path":"a.c","additions":1,"deletions":2}])"), std::string::npos) << detail;
    EXPECT_NE(detail.find(R"("id":"PRRT_1")"), std::string::npos) << detail;
    // The three bytes are U+FFFD in UTF-8. They stand in an ordinary literal between two raw ones
    // because a raw literal would keep the escapes as text.
    EXPECT_NE(detail.find(R"("body":"half )" "\xEF\xBF\xBD" R"( pair")"), std::string::npos) << detail;
    // The complete pair must arrive as one character of four UTF-8 bytes, U+1F600, and not as two
    // replacement characters.
    EXPECT_NE(detail.find(R"("body":"fine )" "\xF0\x9F\x98\x80" R"(")"), std::string::npos) << detail;
    // A null here would mean that one damaged comment had cost the detail its whole list of
    // threads.
    EXPECT_EQ(detail.find(R"("reviewThreads":null)"), std::string::npos) << detail;
  });
}

// GitHub that never answers (a captive portal, a dead proxy): every `gh`
// started hangs until the engine kills it. While lookups and watches wait
// on it, the person's saves go on at once.
class GitHubHangs : public testing::EngineProcessTest {
 protected:
  // Puts a shell script named gh ahead of any real one. It notes its arguments in a log and then
  // hangs, so the test can tell from the log that lookups have begun without any of them being
  // answered.
  GitHubHangs() {
    const fs::path bin = outside_.path() / "bin";
    fs::create_directories(bin);
    runs_ = outside_.path() / "gh-runs";
    {
      // The inner scope closes the file, so the script is complete on disk before anything runs
      // it.
      std::ofstream gh(bin / "gh");
      // With exec the sleep takes the place of the shell, so killing the started process ends the
      // sleep too and leaves no child behind.
      gh << "#!/bin/sh\necho \"$*\" >> '" << runs_.string() << "'\nexec sleep 30\n";
    }
    // A file written through ofstream is not executable, and without this permission the script
    // could not be started as gh.
    fs::permissions(bin / "gh", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    // The script's folder comes first so that it is found as gh. The rest of the path is kept,
    // because git, sh and sleep are still needed from there.
    extra_env_["PATH"] = bin.string() + ":" + (path ? path : "/usr/bin:/bin");
  }

  // A checkout on feature/x, tracking origin/feature/x on GitHub.
  fs::path checkout(int n) {
    const fs::path dir = outside_.path() / ("r" + std::to_string(n));
    fs::create_directories(dir);
    git_in(dir, {"init", "-q", "-b", "main"});
    git_in(dir, {"-c", "user.email=t@x", "-c", "user.name=t", "commit", "-q", "--allow-empty", "-m", "one"});
    git_in(dir, {"remote", "add", "origin", "https://github.com/acme/r" + std::to_string(n) + ".git"});
    git_in(dir, {"checkout", "-q", "-b", "feature/x"});
    // Writes the remote-tracking ref by hand, as a fetch would have done. The upstream set on the
    // next line needs it to exist, and this way no network is used.
    git_in(dir, {"update-ref", "refs/remotes/origin/feature/x", "HEAD"});
    git_in(dir, {"branch", "-q", "--set-upstream-to=origin/feature/x"});
    return dir;
  }

  // Counts the line ends in the log. Before the first gh has run there is no log; it then reads as
  // empty text and gives 0.
  std::size_t gh_runs() const {
    const std::string text = base::read_file(runs_).value_or("");
    return std::count(text.begin(), text.end(), '\n');
  }

  tavik::testing::TempDir outside_;
  fs::path runs_;
};

TEST_F(GitHubHangs, ThePersonsSavesNeverWaitForALookupOrAWatch) {
  std::vector<fs::path> checkouts;
  // Five checkouts with five different repositories, so no two watches can share a lookup.
  for (int n = 1; n <= 5; ++n) checkouts.push_back(checkout(n));
  start({"headless"});
  with_client([&](rpc::RpcClient& client) -> Task<void> {
    const std::string device = co_await device_of(client);
    if (device.empty()) co_return;
    // Spaces count from 0 and checkouts from 1, so space s0, used for the saves below, has the
    // folder r1.
    for (std::size_t i = 0; i < checkouts.size(); ++i)
      EXPECT_EQ(co_await rpc_call(client, "Mutate",
                                  R"({"op":"createSpace","spaceId":"s)" + std::to_string(i) + R"(","deviceId":")" +
                                      device + R"(","path":)" + json_text(checkouts[i].string()) + "}"),
                R"({"ok":true})");

    // Four lookups of four change requests, two more callers of the first
    // one's flight, and a watch on every checkout.
    auto answered = std::make_shared<std::atomic<int>>(0);
    auto ex = co_await boost::asio::this_coro::executor;
    // The strings are taken by value: a coroutine keeps its parameters in its own frame, whereas
    // references to the caller's temporaries would dangle once the spawning statement is over.
    const auto look_up = [&client, answered](std::string method, std::string url) -> Task<void> {
      co_await rpc_call(client, std::move(method), R"({"url":")" + url + R"("})");
      ++*answered;
    };
    // Six calls for four pull requests. Number 11 is asked for three times, and the two repeats
    // should join the lookup already under way.
    for (int n : {11, 12, 13, 14, 11, 11})
      boost::asio::co_spawn(ex, look_up("GetChangeRequest", "https://github.com/acme/widgets/pull/" + std::to_string(n)),
                            boost::asio::detached);
    // Keeps the subscriptions open past the loop, so that the watches are still waiting when the
    // saves are made.
    std::vector<std::unique_ptr<rpc::RpcSubscription>> watches;
    for (const auto& dir : checkouts) {
      auto watch = co_await client.subscribe("WatchCheckoutChangeRequest",
                                             rpc_params(R"({"cwd":)" + json_text(dir.string()) + "}"));
      EXPECT_TRUE(watch);
      if (watch) watches.push_back(std::make_unique<rpc::RpcSubscription>(std::move(*watch)));
    }
    // Every one of them waits on its own hanging gh.
    for (int i = 0; i < 3000 && gh_runs() < 9; ++i) co_await testing::rpc_pause(std::chrono::milliseconds(10));
    // Four different pull requests and five watches make nine; the two repeated calls for number
    // 11 add none. The loop above gives them up to 3000 pauses of 10 milliseconds, about 30
    // seconds, to start.
    EXPECT_GE(gh_runs(), 9u) << base::read_file(runs_).value_or("");

    // Sent only once all the lookups are known to hang. A save that queued behind any of them
    // would get its answer only after that gh had ended.
    EXPECT_EQ(co_await rpc_call(client, "Mutate", R"({"op":"createChat","chatId":"c1","spaceId":"s0"})"),
              R"({"ok":true})");
    const std::string actions = co_await rpc_call(client, "ListProjectActions", R"({"spaceId":"s0"})");
    EXPECT_TRUE(testing::contains(actions, R"("actions":[])")) << actions;
    // Answered while every lookup still waits: the save queued behind none.
    EXPECT_EQ(answered->load(), 0);
  });
}

}  // namespace
}  // namespace tavik::engine
