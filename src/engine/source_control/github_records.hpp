#pragma once
// GitHub's answers as the engine reads them: the pull-request list and the
// repository view of the branch lookup, the change-request search and the
// metadata query of a detail. Members a record does not name are skipped;
// a missing required member, a repeated key or an enumeration value other
// than GitHub's own spelling fails the whole answer.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.hpp"
#include "json/json.hpp"
#include "proto/change_requests.hpp"

namespace tavik::engine::github {

enum class PullRequestState : std::uint8_t { Open, Closed, Merged };
constexpr auto json_description(json::tag<PullRequestState>) {
  using enum PullRequestState;
  return json::enumeration<PullRequestState>("GhPullRequestState",
                                             {{Open, "OPEN"}, {Closed, "CLOSED"}, {Merged, "MERGED"}});
}

enum class Mergeable : std::uint8_t { Mergeable, Conflicting, Unknown };
constexpr auto json_description(json::tag<Mergeable>) {
  return json::enumeration<Mergeable>(
      "GhMergeable",
      {{Mergeable::Mergeable, "MERGEABLE"}, {Mergeable::Conflicting, "CONFLICTING"}, {Mergeable::Unknown, "UNKNOWN"}});
}

enum class ReviewDecision : std::uint8_t { Approved, ChangesRequested, ReviewRequired };
constexpr auto json_description(json::tag<ReviewDecision>) {
  using enum ReviewDecision;
  return json::enumeration<ReviewDecision>(
      "GhReviewDecision",
      {{Approved, "APPROVED"}, {ChangesRequested, "CHANGES_REQUESTED"}, {ReviewRequired, "REVIEW_REQUIRED"}});
}

struct RepositoryOwner {
  std::string login;
  static constexpr auto json =
      json::record<RepositoryOwner>("GhRepositoryOwner", json::field<&RepositoryOwner::login>("login"));
};

// One element of `gh pr list --json number,title,url,state,baseRefName,
// headRefName,updatedAt,isCrossRepository,headRepositoryOwner`.
struct PullRequest {
  std::uint64_t number = 0;
  std::string title;
  std::string url;
  PullRequestState state = PullRequestState::Open;
  std::string base_ref_name;
  std::string head_ref_name;
  base::Timestamp updated_at;
  bool is_cross_repository = false;
  RepositoryOwner head_repository_owner;

  using T = PullRequest;
  static constexpr auto json = json::record<T>(
      "GhPullRequest", json::field<&T::number>("number"), json::field<&T::title>("title"),
      json::field<&T::url>("url"), json::field<&T::state>("state"), json::field<&T::base_ref_name>("baseRefName"),
      json::field<&T::head_ref_name>("headRefName"), json::field<&T::updated_at>("updatedAt"),
      json::field<&T::is_cross_repository>("isCrossRepository"),
      json::field<&T::head_repository_owner>("headRepositoryOwner"));
};

struct BranchRef {
  std::string name;
  static constexpr auto json = json::record<BranchRef>("GhBranchRef", json::field<&BranchRef::name>("name"));
};

struct RepoView {
  std::optional<BranchRef> default_branch_ref;
  static constexpr auto json = json::record<RepoView>(
      "GhRepoView", json::field<&RepoView::default_branch_ref>("defaultBranchRef", json::optional_default_none));
};

struct PageInfo {
  bool has_next_page = false;
  std::optional<std::string> end_cursor;
  static constexpr auto json =
      json::record<PageInfo>("GhPageInfo", json::field<&PageInfo::has_next_page>("hasNextPage"),
                             json::field<&PageInfo::end_cursor>("endCursor", json::optional_default_none));
};

struct ReviewRequestId {
  std::string id;
  static constexpr auto json =
      json::record<ReviewRequestId>("GhReviewRequestId", json::field<&ReviewRequestId::id>("id"));
};

struct ReviewRequests {
  std::vector<ReviewRequestId> nodes;
  PageInfo page_info;
  static constexpr auto json =
      json::record<ReviewRequests>("GhReviewRequests", json::field<&ReviewRequests::nodes>("nodes"),
                                   json::field<&ReviewRequests::page_info>("pageInfo"));
};

struct CiStateCount {
  std::string state;
  std::uint64_t count = 0;
  static constexpr auto json = json::record<CiStateCount>(
      "GhCiStateCount", json::field<&CiStateCount::state>("state"), json::field<&CiStateCount::count>("count"));
};

struct CiCount {
  std::uint64_t total_count = 0;
  std::optional<std::vector<json::Value>> nodes;
  std::optional<std::vector<CiStateCount>> check_run_counts_by_state;
  std::optional<std::vector<CiStateCount>> status_context_counts_by_state;
  using T = CiCount;
  static constexpr auto json = json::record<T>(
      "GhCiCount", json::field<&T::total_count>("totalCount"),
      json::field<&T::nodes>("nodes", json::optional_default_none),
      json::field<&T::check_run_counts_by_state>("checkRunCountsByState", json::optional_default_none),
      json::field<&T::status_context_counts_by_state>("statusContextCountsByState", json::optional_default_none));
};

struct CiCommit {
  std::string oid;
  static constexpr auto json = json::record<CiCommit>("GhCiCommit", json::field<&CiCommit::oid>("oid"));
};

struct CiRollup {
  std::string state;
  CiCount contexts;
  std::optional<CiCommit> commit;
  static constexpr auto json =
      json::record<CiRollup>("GhCiRollup", json::field<&CiRollup::state>("state"),
                             json::field<&CiRollup::contexts>("contexts"),
                             json::field<&CiRollup::commit>("commit", json::optional_default_none));
};

// The members of a pull request that give its CI verdict and what the
// viewer has to do with it. `statusCheckRollup` tells three cases apart:
// missing (not asked or not sent), null (the head has no checks), a rollup.
struct PrMetadata {
  enum class Rollup : std::uint8_t { Missing, Null, Present };
  std::optional<std::string> head_ref_oid;
  std::optional<bool> viewer_did_author;
  std::optional<ReviewRequestId> viewer_latest_review_request;
  std::optional<ReviewRequests> review_requests;
  Rollup rollup_presence = Rollup::Missing;
  CiRollup rollup;

  struct Fields {
    std::string head_ref_oid;
    proto::ChangeRequestCi ci;
    std::optional<bool> viewer_did_author;
    std::optional<bool> viewer_review_requested;
  };
  Fields into_fields() const;
};

// The metadata members of a parsed object (a search node, or a detail's
// `pullRequest`).
std::expected<PrMetadata, json::Error> read_metadata(const json::Node& object);

struct SearchRepository {
  std::string name_with_owner;
  static constexpr auto json = json::record<SearchRepository>(
      "GhSearchRepository", json::field<&SearchRepository::name_with_owner>("nameWithOwner"));
};

// One node of the change-request search: thirteen members of its own, and
// the metadata members beside them in the same object.
struct SearchPullRequest {
  std::optional<proto::ChangeRequestActor> author;
  std::uint64_t number = 0;
  std::string title;
  std::string url;
  PullRequestState state = PullRequestState::Open;
  SearchRepository repository;
  Mergeable mergeable = Mergeable::Unknown;
  std::optional<ReviewDecision> review_decision;
  base::Timestamp created_at;
  base::Timestamp updated_at;
  bool is_draft = false;
  std::uint64_t additions = 0;
  std::uint64_t deletions = 0;
  PrMetadata metadata;  // read by `read_metadata`, not by the record

  using T = SearchPullRequest;
  static constexpr auto json = json::record<T>(
      "GhSearchPullRequest", json::field<&T::author>("author", json::optional_default_none),
      json::field<&T::number>("number"), json::field<&T::title>("title"), json::field<&T::url>("url"),
      json::field<&T::state>("state"), json::field<&T::repository>("repository"),
      json::field<&T::mergeable>("mergeable"),
      json::field<&T::review_decision>("reviewDecision", json::optional_default_none),
      json::field<&T::created_at>("createdAt"), json::field<&T::updated_at>("updatedAt"),
      json::field<&T::is_draft>("isDraft"), json::field<&T::additions>("additions"),
      json::field<&T::deletions>("deletions"));
};

struct SearchResponse {
  std::optional<std::string> repository;  // data.repository.nameWithOwner
  std::optional<std::uint64_t> issue_count;
  std::optional<PageInfo> page_info;
  std::vector<std::optional<SearchPullRequest>> nodes;  // none: a hit that is no pull request
  std::vector<json::Value> errors;
};

std::expected<std::vector<PullRequest>, json::Error> read_pull_requests(std::string_view text);
std::expected<RepoView, json::Error> read_repo_view(std::string_view text);
std::expected<SearchResponse, json::Error> read_search_response(std::string_view text);

// The check runs and status contexts of a rollup's `contexts.nodes`.
std::vector<proto::ChangeRequestCheck> checks_from_contexts(const std::vector<json::Value>& nodes);

}  // namespace tavik::engine::github
