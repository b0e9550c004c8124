// GitHub reads and writes through the real `gh`, talking to a loopback
// stand-in of GitHub's REST and GraphQL interface over TLS.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "engine/source_control/change_requests.hpp"
#include "engine/source_control/checkout_change_requests.hpp"
#include "json/json.hpp"
#include "support/git.hpp"
#include "support/github_standin.hpp"
#include "support/temp_dir.hpp"

namespace tavik::engine {
namespace {

namespace fs = std::filesystem;
using Kind = ChangeRequestError::Kind;
using testing::GhReply;
using testing::GhRequest;

// Both names are 40 hex digits, the length of a SHA-1 commit id. The parentheses matter: with
// braces the string would hold the two characters 40 and 'a' instead of forty times 'a'.
const std::string kHead(40, 'a');
const std::string kBase(40, 'b');

// Builds one page of search results as GitHub would send it. The page says that 3 pull requests
// match but holds two of them plus a null node, so a reader that mixes up total and page size, or
// trips over null, shows up in the tests.
std::string search_answer(const std::string& host) {
  // The title goes into the JSON as it stands, so a line break in it has to be passed as an
  // escape: "\\n" here becomes \n in the JSON text. The review request carries the same id, RR1,
  // as the viewer's latest one and as a current one, which is what makes the viewer a requested
  // reviewer.
  auto one = [&](int number, const char* updated, const char* title) {
    return std::string(R"({"author":{"login":"mona"},"headRefOid":")") + kHead +
           R"(","viewerDidAuthor":false,"viewerLatestReviewRequest":{"id":"RR1"},"reviewRequests":{"nodes":[{"id":"RR1"}],"pageInfo":{"hasNextPage":false}},)"
           R"("statusCheckRollup":{"commit":{"oid":")" + kHead +
           R"("},"state":"SUCCESS","contexts":{"totalCount":2,"checkRunCountsByState":[{"state":"SUCCESS","count":2}]}},)"
           R"("number":)" + std::to_string(number) + R"(,"title":")" + title + R"(","url":"https://)" + host +
           "/octo/hello/pull/" + std::to_string(number) +
           R"(","state":"OPEN","isDraft":false,"mergeable":"MERGEABLE","reviewDecision":"REVIEW_REQUIRED","createdAt":"2024-05-01T08:00:00Z","updatedAt":")" +
           updated + R"(","additions":3,"deletions":1,"repository":{"nameWithOwner":"octo/hello"}})";
  };
  // Number 4 comes before the more recently updated number 9, so the order the tests expect can't
  // come from just keeping the nodes as sent. Its time is also written differently, with a space
  // and an offset: 10:00+02:00 is 08:00 UTC on the same day.
  return R"({"data":{"repository":{"nameWithOwner":"octo/hello"},"search":{"issueCount":3,"pageInfo":{"hasNextPage":true,"endCursor":"Y3Vyc29yOjI="},"nodes":[null,)" +
         one(4, "2024-05-01 10:00:00+02:00", "  Older\\n  change ") + "," + one(9, "2024-05-02T10:00:00Z", "Newer") +
         "]}}}";
}

class GitHubThroughGh : public ::testing::Test {
 protected:
  void SetUp() override {
    github_.start(tmp_ / "tls");
    github_.use_with_gh(tmp_ / "gh");
    host_ = github_.host();
    pr_url_ = "https://" + host_ + "/octo/hello/pull/7";
  }

  // Counts the GraphQL requests received so far that contain the marker. A count that stays the
  // same across a call is the proof that the call was answered from memory or from the store.
  std::size_t graphql_count(std::string_view marker) {
    return github_.count([marker](const GhRequest& r) { return r.graphql_has(marker); });
  }

  testing::TempDir tmp_;
  testing::GitHubStandIn github_;
  std::string host_;
  std::string pr_url_;
};

// Follows one page through its three sources in turn: GitHub, the memory of the client that
// fetched it, and the store as read by a second client. The search count after each step tells
// which source answered.
TEST_F(GitHubThroughGh, ListPagesAreSearchedSharedAndStoredPerAccount) {
  github_.on([this](const GhRequest& r) -> std::optional<GhReply> {
    if (r.graphql_has("search(query: $search")) return GhReply{200, search_answer(host_)};
    return std::nullopt;
  });
  auto gh = GitHubCli::create();
  gh->attach_store(tmp_ / "pull-requests.sqlite3");
  // The name is given in mixed case here and in lower case further down. That the later call finds
  // this answer shows that both spellings lead to the same entry.
  auto page = gh->list_change_request_page("Octo/Hello", proto::ChangeRequestFilter::All, std::nullopt, false, true);
  ASSERT_TRUE(page) << page.error().display();
  // Two items from three nodes: the null one is dropped without failing the page. This has to be
  // an ASSERT because the items are indexed below.
  ASSERT_EQ(page->items.size(), 2u);
  EXPECT_EQ(page->items[0].number, 9u);  // latest first
  // Sent as "  Older\n  change ": the ends are trimmed and the line break with the spaces around
  // it shrinks to a single space.
  EXPECT_EQ(page->items[1].title, "Older change");
  EXPECT_EQ(page->items[1].ci.state, proto::CiState::Passed);
  EXPECT_EQ(page->items[1].viewer_review_requested, true);
  EXPECT_EQ(page->items[1].review_decision, proto::ChangeRequestReviewDecision::ReviewRequired);
  EXPECT_EQ(page->next_cursor, "Y3Vyc29yOjI=");
  // The total is the search's own count of 3, not the 2 items on this page.
  EXPECT_EQ(page->total_count, 3u);
  // The search ran for the lower-cased name, without an author qualifier.
  auto searches = github_.requests();
  // The requests are kept in a local variable because the iterator found here points into it and
  // is used until the end of the check.
  const auto search = std::ranges::find_if(searches, [](const GhRequest& r) { return r.graphql_has("search(query"); });
  ASSERT_NE(search, searches.end());
  // The closing quote is part of the text looked for, so a further qualifier added after the sort
  // order would fail the check too.
  EXPECT_NE(search->variables.find(R"("search":"is:pr is:open repo:octo/hello sort:updated-desc")"), std::string::npos)
      << search->variables;

  // Asked again: the shared answer, no second search.
  ASSERT_TRUE(gh->list_change_request_page("octo/hello", proto::ChangeRequestFilter::All, std::nullopt, false, false));
  EXPECT_EQ(graphql_count("search(query"), 1u);

  // Another client of the same store is answered from disk for the account.
  auto other = GitHubCli::create();
  other->attach_store(tmp_ / "pull-requests.sqlite3");
  auto stored = other->list_change_request_page("octo/hello", proto::ChangeRequestFilter::All, std::nullopt, false, true);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->items, page->items);
  // The stored page keeps the time at which GitHub was asked, not the time at which it was read
  // from disk, so its age is not understated after a restart.
  EXPECT_EQ(stored->fetched_at->to_ms(), page->fetched_at->to_ms());
  EXPECT_EQ(graphql_count("search(query"), 1u);
  // Refresh skips the store.
  ASSERT_TRUE(other->list_change_request_page("octo/hello", proto::ChangeRequestFilter::All, std::nullopt, true, true));
  EXPECT_EQ(graphql_count("search(query"), 2u);
}

// The "reviewing" page is the viewer's own: once gh is signed in to another
// account, that account's page is searched, shown and stored, not the
// previous one's.
TEST_F(GitHubThroughGh, AnotherAccountGetsItsOwnPages) {
  std::atomic<bool> second{false};
  github_.on([&](const GhRequest& r) -> std::optional<GhReply> {
    if (!r.graphql_has("search(query: $search")) return std::nullopt;
    std::string answer = search_answer(host_);
    // Only the title of number 9 contains "Newer", and 5 is the length of that word. Changing the
    // title in search_answer means changing this too: if the word is not found, replace throws.
    if (second) answer.replace(answer.find("Newer"), 5, "Newer for octo-b");
    return GhReply{200, answer};
  });
  github_.use_with_gh(tmp_ / "gh", "octo-a");
  auto gh = GitHubCli::create();
  gh->attach_store(tmp_ / "pull-requests.sqlite3");
  const auto reviewing = proto::ChangeRequestFilter::Reviewing;
  auto first = gh->list_change_request_page("octo/hello", reviewing, std::nullopt, false, true);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->items.at(0).title, "Newer");

  second = true;
  github_.use_with_gh(tmp_ / "gh", "octo-b");
  // Moves the cache's own clock forward instead of sleeping, so that what the client remembers
  // about the account is out of date and the switch to octo-b can be noticed.
  gh->cache().advance_clock(std::chrono::seconds(31));  // the account is asked again
  // Without this the following checks would say little: if gh still counted as octo-a, a page from
  // memory would be the right answer.
  ASSERT_EQ(gh->viewer_login(), "octo-b");
  auto switched = gh->list_change_request_page("octo/hello", reviewing, std::nullopt, false, true);
  ASSERT_TRUE(switched) << switched.error().display();
  EXPECT_EQ(switched->items.at(0).title, "Newer for octo-b");
  // One search for each account. A count of 1 would mean that octo-b was shown the page fetched
  // for octo-a.
  EXPECT_EQ(graphql_count("search(query"), 2u);

  // After a restart each account is answered from the store with its own.
  auto restarted = GitHubCli::create();
  restarted->attach_store(tmp_ / "pull-requests.sqlite3");
  auto stored = restarted->list_change_request_page("octo/hello", reviewing, std::nullopt, false, true);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->items.at(0).title, "Newer for octo-b");
  EXPECT_EQ(graphql_count("search(query"), 2u);
}

TEST_F(GitHubThroughGh, WithATokenInTheEnvironmentNoPageIsStored) {
  github_.on([this](const GhRequest& r) -> std::optional<GhReply> {
    if (r.graphql_has("search(query: $search")) return GhReply{200, search_answer(host_)};
    return std::nullopt;
  });
  // gh acts for the token, whatever account it has configured: the account
  // is unknown, so the store is neither read nor written.
  ::setenv("GH_TOKEN", "stand-in-token", 1);
  auto gh = GitHubCli::create();
  gh->attach_store(tmp_ / "pull-requests.sqlite3");
  ASSERT_TRUE(gh->list_change_request_page("octo/hello", proto::ChangeRequestFilter::All, std::nullopt, false, true));
  auto other = GitHubCli::create();
  other->attach_store(tmp_ / "pull-requests.sqlite3");
  ASSERT_TRUE(other->list_change_request_page("octo/hello", proto::ChangeRequestFilter::All, std::nullopt, false, true));
  // The repository, filter and store file are the same for both clients, so a page written by the
  // first and read by the second would leave the count at 1.
  EXPECT_EQ(graphql_count("search(query"), 2u);
  ::unsetenv("GH_TOKEN");
}

// The cool-down belongs to the account, not to the page asked for. The errors are the same
// throughout, so only the number of searches that reached the server tells a held back call from
// one that was really refused.
TEST_F(GitHubThroughGh, ARateLimitCoolsDownItsAccountOnly) {
  std::atomic<int> searches = 0;
  github_.on([&](const GhRequest& r) -> std::optional<GhReply> {
    if (!r.graphql_has("search(query")) return std::nullopt;
    ++searches;
    return GhReply{403, R"({"message":"API rate limit exceeded for user ID 1."})"};
  });
  auto gh = GitHubCli::create();
  auto first = gh->list_change_request_page("octo/hello", proto::ChangeRequestFilter::All, std::nullopt, false, false);
  EXPECT_EQ(first.error(), ChangeRequestError{Kind::RateLimited});
  // Another repository, another filter and a forced refresh: none of them gets past the cool-down,
  // and the error is given without asking GitHub, as the count of 1 below shows.
  auto other_key = gh->list_change_request_page("octo/other", proto::ChangeRequestFilter::Authored, std::nullopt, true, false);
  EXPECT_EQ(other_key.error(), ChangeRequestError{Kind::RateLimited});
  EXPECT_EQ(searches.load(), 1);
  // A different account on the same host is not held back.
  github_.use_with_gh(tmp_ / "gh2", "hubot");
  auto fresh_account = GitHubCli::create();
  EXPECT_EQ(fresh_account->list_change_request_page("octo/other", proto::ChangeRequestFilter::All, std::nullopt, false, false)
                .error(),
            ChangeRequestError{Kind::RateLimited});
  // The second search is hubot's. Its RateLimited is GitHub's own answer to that search and not
  // the cool-down of the first account.
  EXPECT_EQ(searches.load(), 2);
}

// Plays pull request 7 of octo/hello with all the requests its detail is assembled from, its two
// diffs, and the writes for comments, replies and resolving. Tests can put a handler of their own
// in front with a further call of on().
class DetailsThroughGh : public GitHubThroughGh {
 protected:
  void SetUp() override {
    GitHubThroughGh::SetUp();
    github_.on([this](const GhRequest& r) -> std::optional<GhReply> {
      if (r.graphql_has("PullRequestByNumber")) {
        // Counted so that a test can tell a detail that was fetched again from a remembered one.
        ++views_;
        // The list of checks is empty in this answer. The checks that the tests find in the detail
        // come from the answer to the viewer query below.
        return GhReply{200, R"({"data":{"repository":{"pullRequest":{"number":7,"title":"Fix","body":"B","url":"https://)" +
                                host_ + R"(/octo/hello/pull/7","state":"OPEN","author":{"login":"mona"},"baseRefName":"main",)"
                                R"("headRefName":"feat","headRefOid":")" + kHead + R"(","isDraft":false,"reviewDecision":null,)"
                                R"("mergeable":"MERGEABLE","additions":1,"deletions":2,"comments":{"nodes":[],"totalCount":0},)"
                                R"("reviews":{"nodes":[],"totalCount":0},"files":{"nodes":[{"path":"a.c","additions":1,"deletions":2}]},)"
                                R"("statusCheckRollup":{"nodes":[]}}}}})"};
      }
      // The head commit here is the same kHead as in the view above. The two checks have different
      // shapes, a check run with name and conclusion and a commit status with context and state,
      // and both have to end up in one list.
      if (r.graphql_has("viewer { login }")) {
        return GhReply{200, R"({"data":{"viewer":{"login":"octo"},"repository":{"pullRequest":{"headRefOid":")" + kHead +
                                R"(","viewerDidAuthor":true,"viewerLatestReviewRequest":null,"reviewRequests":{"nodes":[],"pageInfo":{"hasNextPage":false}},)"
                                R"("statusCheckRollup":{"commit":{"oid":")" + kHead + R"("},"state":"FAILURE","contexts":{"nodes":[)"
                                R"({"name":"build","status":"COMPLETED","conclusion":"FAILURE","detailsUrl":"https://ci/1"},)"
                                R"({"context":"lint","state":"SUCCESS","targetUrl":"https://ci/2"}],"totalCount":2}}}}}})"};
      }
      // The list of threads is complete, but the comments of its one thread are not: hasNextPage
      // with cursor c1 makes the client ask for the rest through the node query below. The null
      // author is how GitHub reports a comment whose account is gone.
      if (r.graphql_has("reviewThreads(first:100")) {
        return GhReply{200, R"({"data":{"repository":{"pullRequest":{"reviewThreads":{"pageInfo":{"hasNextPage":false,"endCursor":null},)"
                            R"("nodes":[{"id":"PRRT_1","isResolved":false,"isOutdated":false,"path":"a.c","line":3,"startLine":null,)"
                            R"("originalLine":3,"originalStartLine":null,"diffSide":"RIGHT","startDiffSide":null,"comments":{)"
                            R"("pageInfo":{"hasNextPage":true,"endCursor":"c1"},"nodes":[{"id":"C1","url":"u1","body":"first","createdAt":"t",)"
                            R"("author":null,"viewerDidAuthor":false,"replyTo":null}]}}]}}}}})"};
      }
      // The second and last page of the thread's comments. C2 answers C1 from the first page, so
      // the reply link has to survive the joining of the two pages.
      if (r.graphql_has("node(id:$id)")) {
        return GhReply{200, R"({"data":{"node":{"comments":{"pageInfo":{"hasNextPage":false,"endCursor":null},"nodes":[)"
                            R"({"id":"C2","url":"u2","body":"second","createdAt":"t","author":{"login":"mona"},"viewerDidAuthor":true,"replyTo":{"id":"C1"}}]}}}})"};
      }
      if (r.graphql_has("addPullRequestReviewThreadReply"))
        return GhReply{200, R"({"data":{"addPullRequestReviewThreadReply":{"comment":{"id":"C3","url":"u3","body":"thanks","createdAt":"t","author":{"login":"octo"}}}}})"};
      if (r.graphql_has("resolveReviewThread"))
        return GhReply{200, R"({"data":{"resolveReviewThread":{"thread":{"isResolved":true}}}})"};
      // The path names the base first and the head second, as GitHub's compare endpoint expects.
      if (r.method == "GET" && r.target.find("/compare/" + kBase + "..." + kHead) != std::string::npos)
        return GhReply{200, "diff --git a/a.c b/a.c\n+compare\n", "text/plain"};
      // The same address can serve metadata or a diff, so the Accept header is checked as well.
      // The added line differs from that of the compare answer, which lets a test see which of the
      // two routes was taken.
      if (r.method == "GET" && r.target.ends_with("/repos/octo/hello/pulls/7") && r.accept.find("diff") != std::string::npos)
        return GhReply{200, "diff --git a/a.c b/a.c\n+view\n", "text/plain"};
      if (r.method == "POST" && r.target.ends_with("/repos/octo/hello/issues/7/comments")) {
        // A plain string is enough here, unlike the counter: the test reads it only after the call
        // that posted the comment has returned.
        posted_ = r.body;
        return GhReply{201, R"({"node_id":"IC_1","html_url":"https://x/c","user":{"login":"octo"},"body":"hello","created_at":"2024-05-01T10:00:00Z"})"};
      }
      return std::nullopt;
    });
  }
  std::atomic<int> views_ = 0;
  std::string posted_;
};

// Checks the joined result of the view, the viewer query, and both pages of thread comments, and
// then that asking again does not repeat the view.
TEST_F(DetailsThroughGh, DetailCarriesMetadataChecksAndEveryThreadComment) {
  auto gh = GitHubCli::create();
  auto value = gh->change_request_details(pr_url_, false, std::nullopt, std::nullopt, false);
  ASSERT_TRUE(value) << value.error().display();
  // The first star unwraps the expected result and the second the pointer to the JSON value, which
  // is then read into the typed form.
  auto detail = json::read_value<proto::ChangeRequestDetail>(**value);
  ASSERT_TRUE(detail) << json::to_text(*value);
  EXPECT_EQ(detail->title, "Fix");
  EXPECT_EQ(detail->viewer_login, "octo");
  EXPECT_EQ(detail->viewer_did_author, true);
  // One failed check out of two is enough to make the whole state Failed.
  EXPECT_EQ(detail->ci.state, proto::CiState::Failed);
  ASSERT_EQ(detail->status_check_rollup.size(), 2u);
  EXPECT_EQ(detail->status_check_rollup[1].context, "lint");
  ASSERT_TRUE(detail->review_threads);
  ASSERT_EQ(detail->review_threads->size(), 1u);
  const auto& comments = (*detail->review_threads)[0].comments;
  ASSERT_EQ(comments.size(), 2u);
  // A missing author turns into an empty login rather than failing the detail.
  EXPECT_EQ(comments[0].author.login, "");
  EXPECT_EQ(comments[1].reply_to->id, "C1");

  // Within its freshness the detail is the remembered one.
  ASSERT_TRUE(gh->change_request_details(pr_url_, true, std::nullopt, std::nullopt, false));
  EXPECT_EQ(views_.load(), 1);
}

// A server that keeps promising more behind the same cursor would make a simple paging loop run
// forever. The client has to notice the repeat and give up the threads, while the rest of the
// detail is still returned.
TEST_F(DetailsThroughGh, ARepeatedThreadCursorLeavesTheThreadsOut) {
  // Takes the threads query away from the fixture's handler. For everything else it returns
  // nothing, so the fixture's answers still apply.
  github_.on([](const GhRequest& r) -> std::optional<GhReply> {
    if (!r.graphql_has("reviewThreads(first:100")) return std::nullopt;
    return GhReply{200, R"({"data":{"repository":{"pullRequest":{"reviewThreads":{"pageInfo":{"hasNextPage":true,"endCursor":"same"},"nodes":[]}}}}})"};
  });
  auto gh = GitHubCli::create();
  auto value = gh->change_request_details(pr_url_, false, std::nullopt, std::nullopt, false);
  ASSERT_TRUE(value) << value.error().display();
  // The threads are an explicit null, not an empty list, so a reader can tell "could not be
  // loaded" from "there are none". The check uses the text because the typed form might not show
  // that difference.
  EXPECT_NE(json::to_text(*value).find(R"("reviewThreads":null)"), std::string::npos);
  // The first request yields the cursor "same", the second is sent with it and yields it again,
  // and there is no third.
  EXPECT_EQ(github_.count([](const GhRequest& r) { return r.graphql_has("reviewThreads(first:100"); }), 2u);
}

TEST_F(DetailsThroughGh, DiffsCommentsRepliesAndResolutions) {
  auto gh = GitHubCli::create();
  // With the last argument true the result is the diff as one JSON string instead of the detail
  // object.
  auto plain = gh->change_request_details(pr_url_, false, std::nullopt, std::nullopt, true);
  ASSERT_TRUE(plain) << plain.error().display();
  EXPECT_EQ((*plain)->as_string(), "diff --git a/a.c b/a.c\n+view\n");
  // The call takes the head before the base, the other way round from the compare path that it
  // leads to.
  auto compared = gh->change_request_details(pr_url_, false, kHead, kBase, true);
  ASSERT_TRUE(compared) << compared.error().display();
  EXPECT_EQ((*compared)->as_string(), "diff --git a/a.c b/a.c\n+compare\n");

  // Fills the memory with a detail, so that the comment posted next has something to drop. This is
  // the first view of the test, as diffs do not need one.
  ASSERT_TRUE(gh->change_request_details(pr_url_, false, std::nullopt, std::nullopt, false));
  auto comment = gh->post_change_request_comment(pr_url_, "  hello  ");
  ASSERT_TRUE(comment) << comment.error().display();
  EXPECT_EQ(comment->id, "IC_1");
  // The server's answer does not say who is looking. The author of a comment just posted is the
  // viewer by definition.
  EXPECT_TRUE(comment->viewer_did_author);
  // The text is sent exactly as given, with the spaces at both ends.
  EXPECT_EQ(posted_, R"({"body":"  hello  "})");
  // The write dropped the remembered detail, not the diffs.
  ASSERT_TRUE(gh->change_request_details(pr_url_, false, std::nullopt, std::nullopt, false));
  // One view before the comment and one after it. A count of 1 would mean that the detail shown
  // after the write was still the old one, without the new comment.
  EXPECT_EQ(views_.load(), 2);
  // The count is taken just before the repeated call and compared right after it, so it does not
  // depend on how many diff requests came earlier.
  const auto diffs_before = github_.count([](const GhRequest& r) { return r.accept.find("diff") != std::string::npos; });
  ASSERT_TRUE(gh->change_request_details(pr_url_, false, std::nullopt, std::nullopt, true));
  EXPECT_EQ(github_.count([](const GhRequest& r) { return r.accept.find("diff") != std::string::npos; }), diffs_before);

  auto reply = gh->reply_review_thread(pr_url_, "PRRT_1", "thanks");
  ASSERT_TRUE(reply) << reply.error().display();
  EXPECT_EQ(reply->body, "thanks");
  EXPECT_FALSE(reply->reply_to);
  auto resolved = gh->set_review_thread_resolved(pr_url_, "PRRT_1", true);
  ASSERT_TRUE(resolved) << resolved.error().display();
  EXPECT_TRUE(*resolved);
  // Checked before anything runs.
  EXPECT_EQ(gh->set_review_thread_resolved(pr_url_, "a/b", true).error(), ChangeRequestError{Kind::Decode});
  // The address has the same form as pr_url_ and differs in its host, so it is refused as
  // Unavailable and not as malformed input.
  EXPECT_EQ(gh->post_change_request_comment("https://example.com/o/r/pull/1", "x").error(),
            ChangeRequestError{Kind::Unavailable});
}

class BranchLookupThroughGh : public GitHubThroughGh {
 protected:
  void SetUp() override {
    GitHubThroughGh::SetUp();
    repo_ = tmp_ / "checkout";
    fs::create_directories(repo_);
    testing::git_in(repo_, {"init", "-q", "-b", "main"});
    // The identity is passed on the command line so that the commit does not depend on the git
    // configuration of the machine, and --allow-empty saves creating a file.
    testing::git_in(repo_, {"-c", "user.email=t@x", "-c", "user.name=t", "commit", "-q", "--allow-empty", "-m", "one"});
    testing::git_in(repo_, {"remote", "add", "origin", "https://" + host_ + "/octo/hello.git"});
    testing::git_in(repo_, {"checkout", "-q", "-b", "feat"});
    github_.on([this](const GhRequest& r) -> std::optional<GhReply> {
      if (r.graphql_has("PullRequestList")) {
        ++lists_;
        // Two candidates are decoys. Number 5 is open and the latest, but comes from a stranger's
        // fork with a branch of the same name. Number 3 is from the right repository and later
        // than number 4, but already merged. Number 4 is the answer although it is the oldest, and
        // its owner is spelled OCTO, so owners must be compared without regard to case.
        return GhReply{200, R"({"data":{"repository":{"pullRequests":{"totalCount":3,"pageInfo":{"hasNextPage":false,"endCursor":null},"nodes":[)"
                            R"({"number":3,"title":"Old","url":"https://)" + host_ + R"(/octo/hello/pull/3","state":"MERGED","baseRefName":"main","headRefName":"feat","updatedAt":"2024-06-01T10:00:00Z","isCrossRepository":false,"headRepositoryOwner":{"login":"octo"}},)"
                            R"({"number":5,"title":"Fork","url":"https://)" + host_ + R"(/octo/hello/pull/5","state":"OPEN","baseRefName":"main","headRefName":"feat","updatedAt":"2024-06-02T10:00:00Z","isCrossRepository":true,"headRepositoryOwner":{"login":"stranger"}},)"
                            R"({"number":4,"title":"Current","url":"https://)" + host_ + R"(/octo/hello/pull/4","state":"OPEN","baseRefName":"main","headRefName":"feat","updatedAt":"2024-05-01T10:00:00Z","isCrossRepository":false,"headRepositoryOwner":{"login":"OCTO"}}]}}}})"};
      }
      // Both markers are needed, as the query has to be the one that asks for checks. A check
      // still in progress has an empty conclusion and must count as Pending, not as passed or
      // failed.
      if (r.graphql_has("PullRequestByNumber") && r.graphql_has("statusCheckRollup"))
        return GhReply{200, R"({"data":{"repository":{"pullRequest":{"reviewDecision":"APPROVED","reviewRequests":{"nodes":[{"requestedReviewer":{"__typename":"User","login":"Octo"}}]},)"
                            R"("statusCheckRollup":{"nodes":[{"commit":{"oid":"x","statusCheckRollup":{"contexts":{"nodes":[{"__typename":"CheckRun","name":"ci","status":"IN_PROGRESS","conclusion":""}],"pageInfo":{"hasNextPage":false,"endCursor":null}}}}}]}}}}})"};
      return std::nullopt;
    });
  }
  fs::path repo_;
  // Stays at 0 as long as no lookup of pull requests has reached the server.
  std::atomic<int> lists_ = 0;
};

TEST_F(BranchLookupThroughGh, TheOpenPullRequestOfTheBranchWithItsSignals) {
  ChangeRequestResolver resolver;
  auto inspection = resolver.inspect_checkout(repo_);
  ASSERT_TRUE(inspection) << inspection.error().display();
  EXPECT_EQ(inspection->context.branch, "feat");
  EXPECT_EQ(inspection->context.owner, "octo");
  auto found = resolver.resolve_github_source(*inspection);
  ASSERT_TRUE(found) << found.error().display();
  // There are two levels: the outer result says whether the lookup worked, the inner one whether a
  // pull request was found. Both have to hold before the fields are read.
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->number, 4u);
  EXPECT_EQ((*found)->state, proto::ChangeRequestState::Open);
  ASSERT_TRUE((*found)->signals);
  EXPECT_EQ((*found)->signals->review_decision, proto::ChangeRequestReviewDecision::Approved);
  EXPECT_EQ((*found)->signals->ci, proto::CiState::Pending);
  EXPECT_EQ((*found)->signals->review_requested_of_viewer, true);
  // The branch went to gh as the value of --head= only.
  const auto list = github_.requests();
  const auto it = std::ranges::find_if(list, [](const GhRequest& r) { return r.graphql_has("PullRequestList"); });
  ASSERT_NE(it, list.end());
  EXPECT_NE(it->variables.find(R"("headBranch":"feat")"), std::string::npos) << it->variables;
}

TEST_F(BranchLookupThroughGh, HostileBranchNamesAndForeignRemotesRunNoGh) {
  ChangeRequestResolver resolver;
  auto inspection = resolver.inspect_checkout(repo_);
  ASSERT_TRUE(inspection);
  // The first two would be read by a command line tool as options, and the others break git's own
  // rules for branch names: no space, no "..", no control character.
  for (const char* hostile : {"--repo=evil/x", "-h", "a b", "x..y", "a\nb"}) {
    EXPECT_FALSE(valid_branch_name(repo_, hostile)) << hostile;
    auto context = *inspection;
    // Git would not create such branches, so the name is put into a copy of a good inspection. The
    // remote stays valid, which leaves the name as the only reason not to look.
    context.context = build_checkout_context(hostile, std::nullopt, context.context.remote, context.context.remote_url);
    auto found = resolver.resolve_github_source(context);
    ASSERT_TRUE(found);
    // A name that can't be used counts as "no pull request", not as an error, unlike the foreign
    // remote below.
    EXPECT_FALSE(*found);
  }
  EXPECT_EQ(lists_.load(), 0);
  EXPECT_TRUE(valid_branch_name(repo_, "feature/x-1"));

  testing::git_in(repo_, {"remote", "set-url", "origin", "https://gitlab.example/octo/hello.git"});
  // The checkout has to be inspected again because the earlier inspection still holds the old
  // remote address.
  auto foreign = resolver.inspect_checkout(repo_);
  ASSERT_TRUE(foreign);
  EXPECT_EQ(resolver.resolve_github_source(*foreign).error(), ChangeRequestError{Kind::Unavailable});
  EXPECT_EQ(lists_.load(), 0);
}

// A proposal's canonical name that GitHub is slow to give is left to finish
// on its own, its answer still landing in the cache: until it has, it keeps
// the GitHub access it runs through, which its caller may have let go of;
// it ends when GitHub answers, or at once when the access is shut down.
class LookupLeftBehind : public BranchLookupThroughGh, public ::testing::WithParamInterface<bool> {};

// The handler holds GitHub's answer back, the test drops its own reference to the access, and the
// weak pointer then shows whether the lookup still keeps it alive. The parameter picks how the
// lookup ends: false gives the answer, true shuts the access down.
TEST_P(LookupLeftBehind, KeepsItsGitHubAccessUntilItEnds) {
  // Shared with the stand-in's thread, which may still be taking its lock
  // on its way out of the wait after this test's body has returned.
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool asked = false, answer = false;
  };
  const auto gate = std::make_shared<Gate>();
  github_.on([gate](const GhRequest& r) -> std::optional<GhReply> {
    if (!r.graphql_has("nameWithOwner }")) return std::nullopt;
    std::unique_lock lock(gate->mutex);
    gate->asked = true;
    gate->changed.notify_all();
    // The wait releases the lock while it sleeps, so the test can see asked and set answer. Thanks
    // to the predicate an answer given before the wait starts is not missed.
    gate->changed.wait(lock, [&] { return gate->answer; });
    return GhReply{200, R"({"data":{"repository":{"nameWithOwner":"octo/hello"}}})"};
  });
  // May run twice, once in the test's body and once when the test ends. The second run only sets a
  // flag that is already set.
  const auto give_answer = [gate] {
    {
      std::lock_guard lock(gate->mutex);
      gate->answer = true;
    }
    gate->changed.notify_all();
  };
  // The stand-in is never left waiting, whatever ends the test.
  const std::shared_ptr<void> answers_at_end(nullptr, [&](void*) { give_answer(); });
  ChangeRequestResolver resolver;
  auto gh = GitHubCli::create();
  // The remote names octo/hello, not the proposal: GitHub is asked whether
  // one is the other, and does not answer in time.
  EXPECT_EQ(remote_repositories(resolver, *gh, repo_, "octo/renamed"), std::nullopt);
  {
    std::unique_lock lock(gate->mutex);
    ASSERT_TRUE(gate->changed.wait_for(lock, std::chrono::seconds(60), [&] { return gate->asked; }));
  }
  // A weak pointer watches the access without keeping it alive, so after the reset it is still
  // valid only if someone else holds a reference.
  const std::weak_ptr<GitHubCli> held = gh;
  gh.reset();
  EXPECT_FALSE(held.expired()) << "the lookup left behind runs on through an access already gone";
  const auto since = std::chrono::steady_clock::now();
  if (GetParam()) {
    // The engine's teardown: the gh still waiting on GitHub is ended, and
    // the lookup with it, with no answer given.
    held.lock()->shutdown();
  } else {
    give_answer();
  }
  const auto until = since + std::chrono::seconds(60);
  // Nothing signals the release of the last reference, so it is polled every 10 ms, with a limit
  // that turns a leaked reference into a failure instead of a hang.
  while (!held.expired() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(held.expired()) << "the lookup never let go of its GitHub access";
  // Ended by the shutdown, not by gh's own limit of 20 s on a request,
  // which ends it too.
  if (GetParam()) {
    EXPECT_LT(std::chrono::steady_clock::now() - since, std::chrono::seconds(15));
  }
}

// Runs the test once for each ending and names the runs Answered and ShutDown, so a failure says
// which one broke. GoogleTest accepts only letters, digits and underscores in these names.
INSTANTIATE_TEST_SUITE_P(AnsweredOrShutDown, LookupLeftBehind, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ShutDown" : "Answered"; });

}  // namespace
}  // namespace tavik::engine
