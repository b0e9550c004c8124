// The change-request tracker: statuses cached per key under the streams'
// demand, refreshed on their periods, backed off after failures, and the
// stream a watcher reads, over a real git checkout.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>

#include "async/run_on.hpp"
#include "engine/core/runtime.hpp"
#include "engine/source_control/checkout_change_requests.hpp"
#include "rpc/service.hpp"
#include "support/git.hpp"
#include "support/log_capture.hpp"
#include "support/runtime.hpp"
#include "support/temp_dir.hpp"

namespace tavik::engine {
namespace {

namespace fs = std::filesystem;
using Kind = ChangeRequestError::Kind;
using std::chrono::seconds;
using Found = GitHubResult<std::optional<proto::ChangeRequestSummary>>;

// By default this is an open request with pending CI, for which the tests expect the next lookup
// after 120 seconds.
proto::ChangeRequestSummary summary(std::uint64_t number, proto::CiState ci = proto::CiState::Pending) {
  return {"github", number, "T", "https://github.com/o/r/pull/" + std::to_string(number), proto::ChangeRequestState::Open,
          "main", "feat", proto::ChangeRequestSignals{proto::ChangeRequestReviewDecision::Unknown, std::nullopt, ci}};
}

// Real inspections with git; the lookup answers from a script the test
// writes, and counts.
class ScriptedLookup final : public CheckoutChangeRequestLookup {
 public:
  GitHubResult<CheckoutSourceContext> inspect_checkout(const fs::path& cwd) override {
    ++inspections;
    return real_.inspect_checkout(cwd);
  }
  // The last scripted answer is never removed, so it repeats: a script of A, B gives A, B, B and
  // so on. With no script at all, each lookup finds request number 1. The context is ignored, so
  // the answer does not depend on the branch.
  Found resolve_github_source(const CheckoutSourceContext&) override {
    std::lock_guard lock(mutex);
    ++lookups;
    if (answers.empty()) return std::optional<proto::ChangeRequestSummary>(summary(1));
    Found next = answers.front();
    if (answers.size() > 1) answers.pop_front();
    return next;
  }
  // Replaces whatever is left of the earlier script, so the next lookup gets the first new answer.
  // The counters are not reset and keep adding up over a whole test.
  void script(std::vector<Found> next) {
    std::lock_guard lock(mutex);
    answers.assign(next.begin(), next.end());
  }

  // Guards the answers, since a test may write a new script while a stream's lookup is reading the
  // old one.
  std::mutex mutex;
  std::deque<Found> answers;
  // Atomic so that a test can read the counts without taking the mutex while streams are running.
  std::atomic<int> lookups = 0;
  std::atomic<int> inspections = 0;

 private:
  ChangeRequestResolver real_;
};

// One refresh, run to its end.
CheckoutChangeRequests::Refreshed refreshed(CheckoutChangeRequests& tracker,
                                            std::shared_ptr<CheckoutChangeRequests::CacheEntry> entry,
                                            CheckoutSourceContext context) {
  // Each call has a runtime of its own and blocks until the refresh is done, so a test can step
  // through refreshes one after another.
  tavik::testing::Runtime rt(1);
  return rt.run(tracker.refresh(std::move(entry), std::move(context)));
}

// Builds a context by hand, with no checkout on disk; the root need not exist because no git runs
// on it here. Passing a default branch equal to the branch puts the context on the default branch,
// which changes the refresh period.
CheckoutSourceContext context_on(std::string branch, std::optional<std::string> default_branch = std::nullopt) {
  CheckoutSourceContext c;
  c.root = "/repo";
  c.context = build_checkout_context(branch, std::nullopt, "origin", "https://github.com/o/r.git");
  c.default_branch = std::move(default_branch);
  return c;
}

// Takes one entry through three failures, a success and another failure. The tracker's clock is
// moved by hand, so none of the delays is really waited for.
TEST(ChangeRequestTracker, FailuresBackOffAndAreLoggedOncePerKind) {
  auto lookup = std::make_shared<ScriptedLookup>();
  auto tracker = CheckoutChangeRequests::create("dev", lookup);
  testing::LogCapture logs;
  // The lease is held for the whole test, so the entry keeps its failure count and last success
  // between refreshes.
  auto lease = tracker->acquire_lease({"c", "feat", "", "github.com/o/r"});
  auto entry = lease->entry();
  // Two failures of one kind and then one of another: this tells apart what depends on the kind,
  // the logging, from what does not, the delays.
  lookup->script({github_failure(Kind::RateLimited), github_failure(Kind::RateLimited), github_failure(Kind::Timeout),
                  std::optional<proto::ChangeRequestSummary>(summary(4))});
  std::vector<std::chrono::seconds> delays;
  for (int i = 0; i < 3; ++i) {
    auto [status, deadline] = refreshed(*tracker, entry, context_on("feat"));
    EXPECT_FALSE(status);  // nothing until a lookup succeeds
    ASSERT_TRUE(deadline);
    // Deadlines are on the tracker's clock, so they are measured against its now(). Rounding hides
    // the little real time that passes between the refresh and this line.
    delays.push_back(std::chrono::round<std::chrono::seconds>(*deadline - tracker->now()));
    // Rounding up makes the clock reach the deadline. Cut down to whole milliseconds, it could
    // stop just short, and the next refresh would return without a lookup.
    tracker->advance_clock(std::chrono::ceil<std::chrono::milliseconds>(*deadline - tracker->now()));
  }
  // The delay doubles with each failure in a row, 20, 40, 80, and goes on doubling when the kind
  // changes from rate limit to timeout.
  EXPECT_EQ(delays, (std::vector<std::chrono::seconds>{seconds(20), seconds(40), seconds(80)}));
  const auto warnings = logs.with_message("change request refresh failed; retaining last success");
  // Three failures give two warnings, because the second rate limit repeats the kind already
  // logged.
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].field("error"), "GitHub API rate limit reached");
  EXPECT_EQ(warnings[1].field("error"), "GitHub request timed out");

  auto [found, next] = refreshed(*tracker, entry, context_on("feat"));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->change_request->number, 4u);
  EXPECT_EQ(found->device_id, "dev");
  EXPECT_EQ(std::chrono::round<std::chrono::seconds>(*next - tracker->now()), seconds(120));
  // A failure later keeps the last success and starts the delays anew.
  tracker->advance_clock(seconds(120));
  lookup->script({github_failure(Kind::Failed)});
  auto [kept, retry] = refreshed(*tracker, entry, context_on("feat"));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->change_request->number, 4u);
  // This failure waits 20 seconds, not the 160 that would follow 80, because the success in
  // between ended the row.
  EXPECT_EQ(std::chrono::round<std::chrono::seconds>(*retry - tracker->now()), seconds(20));
}

TEST(ChangeRequestTracker, PeriodsAndTheUnavailableRepository) {
  auto lookup = std::make_shared<ScriptedLookup>();
  auto tracker = CheckoutChangeRequests::create("dev", lookup);
  auto lease = tracker->acquire_lease({"c", "main", "", "github.com/o/r"});
  // An empty optional is a successful lookup that found no request, not a failure. The status is
  // therefore present, with no change request in it.
  lookup->script({std::optional<proto::ChangeRequestSummary>()});
  auto [none, missing] = refreshed(*tracker, lease->entry(), context_on("feat"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->change_request);
  EXPECT_EQ(std::chrono::round<std::chrono::seconds>(*missing - tracker->now()), seconds(45));
  tracker->advance_clock(seconds(45));
  // The script's only answer repeats, so this lookup finds no request either. What lengthens the
  // period from 45 to 600 seconds is that the branch is now the default branch.
  auto [main, on_default] = refreshed(*tracker, lease->entry(), context_on("main", "main"));
  EXPECT_EQ(std::chrono::round<std::chrono::seconds>(*on_default - tracker->now()), seconds(600));

  // Another key has an entry of its own, so the 600 seconds just set for the first one do not hold
  // back its lookup.
  auto other = tracker->acquire_lease({"c", "x", "", ""});
  lookup->script({github_failure(Kind::Unavailable)});
  auto [status, deadline] = refreshed(*tracker, other->entry(), context_on("x"));
  EXPECT_FALSE(status);
  EXPECT_FALSE(deadline);  // only a git change brings the next attempt
  // Two lookups for the first entry and one for this one. The refresh below must leave the count
  // at three, since a missing deadline means not due rather than due at once.
  EXPECT_EQ(lookup->lookups.load(), 3);
  // Not due: the answer without a lookup.
  auto [again, still] = refreshed(*tracker, other->entry(), context_on("x"));
  EXPECT_FALSE(still);
  EXPECT_EQ(lookup->lookups.load(), 3);
}

TEST(ChangeRequestTracker, AReleasedEntryLivesUntilItsNextRefresh) {
  auto lookup = std::make_shared<ScriptedLookup>();
  auto tracker = CheckoutChangeRequests::create("dev", lookup);
  // Both leases below use this key, so the second finds the first one's entry if it is still
  // there.
  const ChangeRequestCacheKey key{"c", "feat", "origin/feat", "github.com/o/r"};
  {
    auto lease = tracker->acquire_lease(key);
    ASSERT_TRUE(refreshed(*tracker, lease->entry(), context_on("feat")).first);
    // The lease ends 10 seconds into a 120-second period, so the entry is released while its
    // answer is still fresh.
    tracker->advance_clock(seconds(10));
  }
  EXPECT_EQ(tracker->entry_count(), 1u);  // 110 s left
  {
    auto lease = tracker->acquire_lease(key);
    auto [status, deadline] = refreshed(*tracker, lease->entry(), context_on("feat"));
    ASSERT_TRUE(status);
    // The count is still one: the second lease got the cached status and no new lookup was made.
    EXPECT_EQ(lookup->lookups.load(), 1);
    // 120 minus the 10 seconds already passed. Reading the cached answer does not push the
    // deadline back.
    EXPECT_EQ(std::chrono::round<std::chrono::seconds>(*deadline - tracker->now()), seconds(110));
    // One second more than the 110 that remain, so the entry has expired by the time this lease is
    // released.
    tracker->advance_clock(seconds(111));
  }
  // Expired and without demand: gone with the last lease.
  EXPECT_EQ(tracker->entry_count(), 0u);
}

// A real repository on branch feat, with a GitHub origin and a subfolder to watch from, and an
// engine runtime to read the streams on. The remote is never contacted, because the tests script
// the lookups.
class TrackedCheckout : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = tmp_ / "checkout";
    fs::create_directories(repo_ / "sub");
    testing::git_in(repo_, {"init", "-q", "-b", "main"});
    testing::git_in(repo_, {"-c", "user.email=t@x", "-c", "user.name=t", "commit", "-q", "--allow-empty", "-m", "one"});
    testing::git_in(repo_, {"remote", "add", "origin", "git@github.com:octo/hello.git"});
    testing::git_in(repo_, {"checkout", "-q", "-b", "feat"});
    runtime_ = Runtime::create(2).value();
  }
  // Short periods keep the tests fast: a stream looks at its checkout again after at most about
  // 100 milliseconds, even when no watch reports a change.
  ChangeRequestTimings quick() {
    ChangeRequestTimings t;
    t.fallback_period = std::chrono::milliseconds(100);
    t.debounce = std::chrono::milliseconds(20);
    return t;
  }
  // Blocks until the stream has an item; nullopt means that the stream has ended. As streams
  // publish changes only, calling this with no change on the way would keep waiting.
  std::optional<proto::CheckoutChangeRequestStatus> next(rpc::ItemStream& stream) {
    auto item = runtime_->block_on(stream.next());
    if (!item) return std::nullopt;
    return json::read_value<proto::CheckoutChangeRequestStatus>(**item).value();
  }

  testing::TempDir tmp_;
  fs::path repo_;
  // Declared last so that it is destroyed first, before tmp_ removes the checkout that work on the
  // runtime may still be reading.
  std::unique_ptr<Runtime> runtime_;
};

TEST_F(TrackedCheckout, StreamsPublishChangesOnlyAndShareLookups) {
  auto lookup = std::make_shared<ScriptedLookup>();
  auto tracker = CheckoutChangeRequests::create("dev", lookup, quick());
  auto first = watch_checkout_change_request(tracker, repo_ / "sub", std::nullopt);
  auto second = watch_checkout_change_request(tracker, repo_ / "sub", std::nullopt);
  ASSERT_TRUE(first && second);
  auto a = next(*first);
  auto b = next(*second);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->cwd, fs::canonical(repo_).string());  // the checkout's root, not the folder
  EXPECT_EQ(a->branch, "feat");
  EXPECT_EQ(a->change_request->number, 1u);
  EXPECT_EQ(a->checkout_id, b->checkout_id);
  EXPECT_EQ(lookup->lookups.load(), 1);  // one lookup for both

  // A branch switch is a new key: looked up at once, published.
  lookup->script({std::optional<proto::ChangeRequestSummary>(summary(2))});
  testing::git_in(repo_, {"checkout", "-q", "-b", "other"});
  // Had the stream published unchanged statuses at each look, an old "feat" item could arrive here
  // in place of the switch.
  auto moved = next(*first);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->branch, "other");
  EXPECT_EQ(moved->change_request->number, 2u);

  // Shutdown ends the streams at their next wait.
  tracker->cancel();
  EXPECT_FALSE(next(*first));
  // This stream never read the branch switch. The cancellation still ends it, and the unread
  // change is not delivered first.
  EXPECT_FALSE(next(*second));
}

// With the engine's file-watch hub as the change source, a branch switch
// reaches the stream through the watch of the git folder: the fallback look
// is ten minutes away.
TEST_F(TrackedCheckout, TheWatchHubTellsTheStreamOfABranchSwitch) {
  auto lookup = std::make_shared<ScriptedLookup>();
  auto timings = quick();
  timings.fallback_period = std::chrono::minutes(10);
  auto tracker = CheckoutChangeRequests::create("dev", lookup, timings);
  tracker->set_change_source(hub_change_source());
  auto stream = watch_checkout_change_request(tracker, repo_, std::nullopt);
  ASSERT_TRUE(stream);
  auto first = next(*stream);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->branch, "feat");

  lookup->script({std::optional<proto::ChangeRequestSummary>(summary(2))});
  testing::git_in(repo_, {"checkout", "-q", "-b", "other"});
  // The limit of 60 seconds is far below the ten-minute fallback, so an item that arrives within
  // it can only have been brought by the watch.
  auto moved = runtime_->block_on(async::within((*stream).next(), std::chrono::seconds(60)));
  ASSERT_TRUE(moved && *moved);
  // One dereference more than in next(): the first opens the result of the time limit, the other
  // two the stream's item.
  const auto status = json::read_value<proto::CheckoutChangeRequestStatus>(***moved).value();
  EXPECT_EQ(status.branch, "other");
  tracker->cancel();
}

TEST_F(TrackedCheckout, ARequestedBranchIsLookedUpUnderItsOwnName) {
  auto lookup = std::make_shared<ScriptedLookup>();
  auto tracker = CheckoutChangeRequests::create("dev", lookup, quick());
  // The checkout itself is on feat, so a status for main shows that the requested branch takes the
  // place of the current one.
  auto stream = watch_checkout_change_request(tracker, repo_, std::string("main"));
  ASSERT_TRUE(stream);
  auto status = next(*stream);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->branch, "main");
  EXPECT_FALSE(watch_checkout_change_request(tracker, tmp_.path(), std::nullopt));  // no checkout, no stream
  tracker->cancel();
}

}  // namespace
}  // namespace tavik::engine
