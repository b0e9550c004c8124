#pragma once
// Change requests (GitHub pull requests) through the `gh` command: the
// board's list pages (a first page also kept in the change-request store for
// the signed-in account), one change request's detail and diff with its CI
// checks and review threads, and the person's comments, replies and thread
// resolutions. Every read goes through one shared request cache.
//
//   auto gh = GitHubCli::create();
//   gh->attach_store(data_dir / "pull-requests.sqlite3");
//   auto page = gh->list_change_request_page("octo/hello", ChangeRequestFilter::All, {}, false, true);
//
// The calls block (each runs `gh` once or a few times): tasks run them on a
// thread of their own (`on_own_thread`), never on the runtime's pools, or
// await the cache's request where a call has a task's form.

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "engine/source_control/pr_request_cache.hpp"
#include "engine/source_control/source_control.hpp"
#include "json/json.hpp"
#include "proto/change_request_params.hpp"
#include "proto/change_requests.hpp"

namespace tavik::store {
class ChangeRequestStore;
}

namespace tavik::engine {

class GitHubCli : public std::enable_shared_from_this<GitHubCli> {
 public:
  static std::shared_ptr<GitHubCli> create(std::shared_ptr<ProcessRunner> runner = system_process_runner());
  ~GitHubCli();

  // First pages are then answered from and written to this store.
  void attach_store(const std::filesystem::path& file);

  ProcessRunner& runner() const { return *runner_; }
  const std::shared_ptr<ProcessRunner>& shared_runner() const { return runner_; }
  PrRequestCache& cache() { return *cache_; }
  // Ends the gh of every request, running or to come (see
  // PrRequestCache::stop): a request left to finish on its own does not
  // outlast the engine.
  void shutdown() { cache_->stop(); }

  // The account `gh` is signed in to on GitHub's web host (asked at most
  // every 30 s); none with a token in the environment or when it cannot be
  // told.
  std::optional<std::string> viewer_login();

  // The request cache, its answers kept and its rate limits counted per
  // account (and host).
  PrRequestCache::Result cached_request(const std::string& key, bool refresh, PrRequestCache::Request request);

  // --- reads ----------------------------------------------------------------
  GitHubResult<proto::ChangeRequestPage> list_change_request_page(std::string_view repository,
                                                                  proto::ChangeRequestFilter filter,
                                                                  const std::optional<std::string>& after,
                                                                  bool refresh, bool cached);
  // The page and GitHub's own name of the repository, from one search.
  GitHubResult<std::pair<proto::ChangeRequestPage, std::optional<std::string>>> fetch_scoped_search(
      std::string_view repository, proto::ChangeRequestFilter filter, const std::optional<std::string>& after);
  // The search, asked again under GitHub's name of a renamed repository.
  GitHubResult<json::Value> fetch_scoped_page(std::string_view repository, proto::ChangeRequestFilter filter,
                                              const std::optional<std::string>& after);
  GitHubResult<json::Value> fetch_compare_diff(std::string_view url, std::string_view base, std::string_view head);
  GitHubResult<json::Value> fetch_canonical_repository(std::string_view candidate);

  // The detail (`diff` false) as its JSON object, or the diff as a JSON
  // string.
  GitHubResult<json::Value> change_request_details(std::string_view url, bool refresh,
                                                   const std::optional<std::string>& head_oid,
                                                   const std::optional<std::string>& base_oid, bool diff);
  // The same for a task, which waits for GitHub without holding a thread.
  boost::asio::awaitable<GitHubResult<json::Value>> await_change_request_details(std::string url, bool refresh,
                                                                                 std::optional<std::string> head_oid,
                                                                                 std::optional<std::string> base_oid,
                                                                                 bool diff);
  GitHubResult<json::Value> fetch_pull_request(std::string_view url, bool diff);
  GitHubResult<std::vector<proto::ChangeRequestReviewThread>> fetch_threads(std::string_view url);

  // --- writes ---------------------------------------------------------------
  GitHubResult<proto::ChangeRequestComment> post_change_request_comment(std::string_view url, std::string_view body);
  GitHubResult<proto::ChangeRequestComment> post_review_comment(std::string_view url, std::string_view body,
                                                               const proto::ReviewLine& line);
  GitHubResult<proto::ChangeRequestComment> reply_review_thread(std::string_view url, std::string_view thread,
                                                               std::string_view body);
  // The thread's resolved state afterwards.
  GitHubResult<bool> set_review_thread_resolved(std::string_view url, std::string_view thread, bool resolved);
  // Drops the cached details (not the diffs) of one pull request.
  void invalidate_change_request(std::string_view canonical_url);

  // A GraphQL request written to `gh`'s standard input.
  GitHubResult<json::Value> github_graphql(std::string_view query, const json::Value& variables);

 private:
  explicit GitHubCli(std::shared_ptr<ProcessRunner> runner);
  // A detail's or diff's key in the request cache and the request asking it.
  struct Lookup {
    std::string key;
    PrRequestCache::Request fetch;
  };
  GitHubResult<Lookup> details_lookup(std::string_view url, const std::optional<std::string>& head_oid,
                                      const std::optional<std::string>& base_oid, bool diff);
  // What the cache counts a rate limit against: the host and the account.
  std::string request_scope();
  // The same without running `gh`: none unless the account was read lately.
  std::optional<std::string> known_scope();
  static constexpr auto kAccountFor = std::chrono::seconds(30);
  GitHubResult<proto::ChangeRequestComment> post_comment(const PullRequestAddress& address, std::string_view kind,
                                                         std::string body);

  struct Account {
    PrRequestCache::Clock::time_point read_at;
    std::optional<std::string> login;
  };

  std::shared_ptr<ProcessRunner> runner_;
  std::shared_ptr<store::ChangeRequestStore> store_;
  std::mutex account_mutex_;  // held while the account query runs
  std::optional<Account> account_;
  // Last: destroyed first, so its running requests stop while the rest stands.
  std::unique_ptr<PrRequestCache> cache_;
};

// A created comment as GitHub's REST interface answers it.
GitHubResult<proto::ChangeRequestComment> rest_comment(const json::Node& answer);

}  // namespace tavik::engine
