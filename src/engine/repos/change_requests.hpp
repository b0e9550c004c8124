#pragma once
// Change requests (GitHub pull requests): the tracker that follows the change
// request of a checkout's branch, the resolver that names a checkout's GitHub
// repository, and the source-control client that lists, reads and answers
// change requests through GitHub.
//
// This engine does not talk to GitHub yet. What is answered for real is what
// is judged before GitHub would be asked (the pull request's address and the
// commit ids); every GitHub request then answers "<Method> is not available
// in this engine yet", and the resolver names no repository.

#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "engine/core/error.hpp"
#include "json/json.hpp"
#include "proto/change_requests.hpp"
#include "proto/record_parts.hpp"

namespace tavik::rpc {
class ItemStream;
}

namespace tavik::engine {

class Repos;

// Why a GitHub operation failed, in the words the person reads.
struct ChangeRequestError {
  enum class Kind {
    RepositoryContext,  // "Git repository context is unavailable"
    Unavailable,        // "GitHub is unavailable for this repository"
    CliMissing,         // "GitHub CLI is not installed"
    NotAuthenticated,   // "GitHub CLI is not authenticated for this host"
    RateLimited,        // "GitHub API rate limit reached"
    Timeout,            // "GitHub request timed out"
    Decode,             // "GitHub returned an invalid response"
    Failed,             // "GitHub request failed"
  };
  Kind kind = Kind::Failed;

  std::string display() const;
  // The short code the application maps to its own wording:
  // "pull_requests.cli_unavailable", ...
  std::string_view code() const;
  friend bool operator==(const ChangeRequestError&, const ChangeRequestError&) = default;
};

// A source-control failure, or (while this engine does not reach GitHub) the
// engine's own refusal, shown as its text.
using SourceControlError = std::variant<ChangeRequestError, EngineError>;
template <class T>
using SourceControlResult = std::expected<T, SourceControlError>;

// The pull request's owner, repository and number when `url` is a GitHub
// pull-request web address: https, the GitHub web host, no user name,
// password or explicit port, the path /<owner>/<repo>/pull/<number>.
struct PullRequestAddress {
  std::string owner;
  std::string repo;
  std::uint64_t number = 0;
  friend bool operator==(const PullRequestAddress&, const PullRequestAddress&) = default;
};
std::expected<PullRequestAddress, ChangeRequestError> validated_pull_request_url(std::string_view url);

// The published state of a checkout's change request.
struct CheckoutChangeRequestState {
  std::string checkout_id;
  std::string device_id;
  std::string cwd;
  std::optional<std::string> branch;
  std::optional<json::Value> change_request;  // null: the branch has none
  std::string updated_at;                     // RFC 3339

  using T = CheckoutChangeRequestState;
  static constexpr auto json = json::record<T>(
      "CheckoutChangeRequestState", json::field<&T::checkout_id>("checkoutId"),
      json::field<&T::device_id>("deviceId"), json::field<&T::cwd>("cwd"),
      json::field<&T::branch>("branch", json::optional, json::null_when_absent),
      json::field<&T::change_request>("changeRequest", json::optional, json::null_when_absent),
      json::field<&T::updated_at>("updatedAt"));
};

class CheckoutChangeRequests {
 public:
  static std::shared_ptr<CheckoutChangeRequests> start(std::shared_ptr<Repos>, std::string) {
    return std::shared_ptr<CheckoutChangeRequests>(new CheckoutChangeRequests());
  }
  void cancel() { cancelled_.store(true); }
  bool cancelled() const { return cancelled_.load(); }

 private:
  CheckoutChangeRequests() = default;
  std::atomic<bool> cancelled_{false};
};

// A stream of `CheckoutChangeRequestState` items of the checkout at
// `folder`, kept fresh while it is held.
SourceControlResult<std::unique_ptr<rpc::ItemStream>> watch_checkout_change_request(
    CheckoutChangeRequests& tracker, const std::filesystem::path& folder, const std::optional<std::string>& branch);

// Names the GitHub repository of a checkout; never fails (none when it cannot
// tell).
class ChangeRequestResolver {
 public:
  // `repository` when one of the checkout's remotes points to it.
  std::optional<std::string> remote_repositories(const std::filesystem::path& folder, std::string_view repository);
  // The repository (owner/name) of the remote the checkout's branch follows.
  std::optional<std::string> change_request_repository(const std::filesystem::path& folder);
};

// The GitHub client of the change-request methods, with its change-request
// store in `store_file`.
class GitHubCli {
 public:
  static std::shared_ptr<GitHubCli> create(std::filesystem::path store_file) {
    return std::shared_ptr<GitHubCli>(new GitHubCli(std::move(store_file)));
  }

  SourceControlResult<proto::ChangeRequestPage> list_change_request_page(std::string_view repository,
                                                                         proto::ChangeRequestFilter filter,
                                                                         const std::optional<std::string>& after,
                                                                         bool refresh, bool cached);
  // The detail as JSON, or the unified diff as a JSON text when `diff`.
  SourceControlResult<json::Value> change_request_details(std::string_view url, bool refresh,
                                                          const std::optional<std::string>& head_oid,
                                                          const std::optional<std::string>& base_oid, bool diff);
  SourceControlResult<proto::ChangeRequestComment> post_change_request_comment(std::string_view url,
                                                                              std::string_view body);
  SourceControlResult<proto::ChangeRequestComment> post_review_comment(std::string_view url, std::string_view body,
                                                                      const proto::ReviewLine& line);
  SourceControlResult<proto::ChangeRequestComment> reply_review_thread(std::string_view url, std::string_view thread,
                                                                      std::string_view body);
  // The thread's resolved state afterwards.
  SourceControlResult<bool> set_review_thread_resolved(std::string_view url, std::string_view thread, bool resolved);

 private:
  explicit GitHubCli(std::filesystem::path store_file) : store_file_(std::move(store_file)) {}
  const std::filesystem::path store_file_;
};

}  // namespace tavik::engine
