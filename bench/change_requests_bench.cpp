// Change requests against the loopback GitHub stand-in and the real `gh`:
//   BM_CachedListPage       a first page answered from the change-request store
//   BM_RememberedListPage   the same page from the shared request cache
//   BM_TrackerHour          lookups (and so `gh` starts: two per lookup, the
//                           list and the signals) in one simulated hour for 20
//                           watched branches, on the tracker's schedule
//   BM_TrackerIdle          a refresh pass over 100 checkouts with nothing due
// Goals: a cached page well under 10 ms; gh starts per hour at or under the
// schedule's 2 x 20 x 30 = 1200; an idle pass in microseconds.

#include <benchmark/benchmark.h>

#include <atomic>
#include <stdexcept>
#include <string>

#include "engine/core/runtime.hpp"
#include "engine/source_control/change_requests.hpp"
#include "engine/source_control/checkout_change_requests.hpp"
#include "support/github_standin.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavik;
using namespace tavik::engine;

struct World {
  fs::path dir = fs::temp_directory_path() / ("change-requests-bench-" + std::to_string(::getpid()));
  testing::GitHubStandIn github;
  std::shared_ptr<GitHubCli> gh;
  World() {
    github.start(dir / "tls");
    github.use_with_gh(dir / "gh");
    const std::string host = github.host();
    // Answers search queries only; any other request gets nullopt. The host is captured by value,
    // so the handler does not depend on the constructor's local.
    github.on([host](const testing::GhRequest& r) -> std::optional<testing::GhReply> {
      if (!r.graphql_has("search(query")) return std::nullopt;
      std::string nodes;
      // Numbers 1 to 50, with a comma before each but the first. The count has to agree with
      // issueCount below and with the 50 items BM_CachedListPage checks for.
      for (int i = 1; i <= 50; ++i) {
        if (i > 1) nodes += ",";
        nodes += R"({"number":)" + std::to_string(i) + R"(,"title":"Change )" + std::to_string(i) + R"(","url":"https://)" +
                 host + "/o/r/pull/" + std::to_string(i) +
                 R"(","state":"OPEN","repository":{"nameWithOwner":"o/r"},"mergeable":"MERGEABLE","createdAt":"2024-05-01T10:00:00Z",)"
                 R"("updatedAt":"2024-05-01T10:00:00Z","isDraft":false,"additions":1,"deletions":1,"statusCheckRollup":null})";
      }
      return testing::GhReply{200, R"({"data":{"repository":{"nameWithOwner":"o/r"},"search":{"issueCount":50,"nodes":[)" + nodes + "]}}}"};
    });
    gh = GitHubCli::create();
    // The store is attached before the first request, so that the page fetched next can be kept
    // there for BM_CachedListPage. A failure throws here, before anything is timed.
    gh->attach_store(dir / "pull-requests.sqlite3");
    if (!gh->list_change_request_page("o/r", proto::ChangeRequestFilter::All, std::nullopt, false, false))
      throw std::runtime_error("the stand-in did not answer the first page");
  }
  ~World() {
    // The error code overload keeps a failed removal from throwing out of a destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

World& world() {
  static World w;
  return w;
}

void BM_CachedListPage(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) {
    auto page = w.gh->list_change_request_page("o/r", proto::ChangeRequestFilter::All, std::nullopt, false, true);
    if (!page || page->items.size() != 50) state.SkipWithError("no cached page");
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_CachedListPage)->Unit(benchmark::kMillisecond);

void BM_RememberedListPage(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) {
    // The same arguments as the constructor's request, whose answer is reused; only the last flag
    // differs from BM_CachedListPage.
    auto page = w.gh->list_change_request_page("o/r", proto::ChangeRequestFilter::All, std::nullopt, false, false);
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_RememberedListPage)->Unit(benchmark::kMillisecond);

// Takes the place of `gh` for the tracker benchmarks: each resolve is counted and finds the same
// change request, so no process or network time is measured.
class CountingLookup final : public CheckoutChangeRequestLookup {
 public:
  GitHubResult<CheckoutSourceContext> inspect_checkout(const fs::path&) override { return CheckoutSourceContext{}; }
  GitHubResult<std::optional<proto::ChangeRequestSummary>> resolve_github_source(const CheckoutSourceContext&) override {
    ++lookups;
    return std::optional<proto::ChangeRequestSummary>(proto::ChangeRequestSummary{"github", 1, "t", "u"});
  }
  std::atomic<long> lookups = 0;
};

// Gives each index a root and branch of its own on one shared remote: 3 gives /repo3 and feat3.
CheckoutSourceContext context_of(int i) {
  CheckoutSourceContext c;
  c.root = "/repo" + std::to_string(i);
  c.context = build_checkout_context("feat" + std::to_string(i), std::nullopt, "origin", "https://github.com/o/r.git");
  return c;
}

void BM_TrackerHour(benchmark::State& state) {
  auto rt = Runtime::create(1).value();
  for (auto _ : state) {
    // A new lookup and tracker for each iteration, so the count covers exactly one simulated hour.
    auto lookup = std::make_shared<CountingLookup>();
    auto tracker = CheckoutChangeRequests::create("dev", lookup);
    std::vector<std::unique_ptr<CheckoutChangeRequests::DemandLease>> leases;
    for (int i = 0; i < 20; ++i) leases.push_back(tracker->acquire_lease({"c" + std::to_string(i), "feat", "", "r"}));
    // Every stream wakes each 15 s (no watch of its git folder) and refreshes.
    for (int tick = 0; tick < 3600 / 15; ++tick) {
      // 240 ticks of 20 refreshes make 4,800 calls, and the tracker decides which of them look
      // anything up. The goal of 1,200 starts is 600 lookups, 30 a branch, or one in every 8
      // ticks.
      for (int i = 0; i < 20; ++i) rt->block_on(tracker->refresh(leases[i]->entry(), context_of(i)));
      tracker->advance_clock(std::chrono::seconds(15));
    }
    // No `gh` runs here: the factor 2 turns each counted lookup into the two starts it stands for.
    state.counters["gh_starts_per_hour"] = static_cast<double>(lookup->lookups.load() * 2);
  }
}
BENCHMARK(BM_TrackerHour)->Unit(benchmark::kMillisecond);

void BM_TrackerIdle(benchmark::State& state) {
  auto rt = Runtime::create(1).value();
  auto lookup = std::make_shared<CountingLookup>();
  auto tracker = CheckoutChangeRequests::create("dev", lookup);
  std::vector<std::unique_ptr<CheckoutChangeRequests::DemandLease>> leases;
  std::vector<CheckoutSourceContext> contexts;
  for (int i = 0; i < 100; ++i) {
    leases.push_back(tracker->acquire_lease({"c" + std::to_string(i), "feat", "", "r"}));
    contexts.push_back(context_of(i));
    // This untimed first refresh does the lookups that are due at the start. The clock is not
    // advanced afterwards, which leaves the timed passes with nothing due.
    rt->block_on(tracker->refresh(leases.back()->entry(), contexts.back()));
  }
  // One iteration is a whole pass of 100 refreshes, so a single checkout costs a hundredth of the
  // reported time. The contexts were built beforehand to keep their string work out of it.
  for (auto _ : state)
    for (int i = 0; i < 100; ++i)
      benchmark::DoNotOptimize(rt->block_on(tracker->refresh(leases[i]->entry(), contexts[i])));
}
BENCHMARK(BM_TrackerIdle)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
