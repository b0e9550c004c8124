#pragma once
// The review and check summary that GitHub's GraphQL interface returns with
// a pull request. Pull-request records flatten `GhPrMetadata` next to their
// own keys (json::flatten); every record ignores members GitHub adds.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/json.hpp"

namespace tavik::proto {

// The paging of a GraphQL connection.
struct GhPageInfo {
  bool has_next_page = false;
  std::optional<std::string> end_cursor;  // none when the query did not ask for it

  friend bool operator==(const GhPageInfo&, const GhPageInfo&) = default;

  static constexpr auto json =
      json::record<GhPageInfo>("GhPageInfo", json::field<&GhPageInfo::has_next_page>("hasNextPage"),
                               json::field<&GhPageInfo::end_cursor>("endCursor", json::optional));
};

// How many check runs (or status contexts) are in one state.
struct GhCiStateCount {
  std::string state;  // as GitHub names it
  std::uint64_t count = 0;

  friend bool operator==(const GhCiStateCount&, const GhCiStateCount&) = default;

  static constexpr auto json =
      json::record<GhCiStateCount>("GhCiStateCount", json::field<&GhCiStateCount::state>("state"),
                                   json::field<&GhCiStateCount::count>("count"));
};

struct GhReviewRequestId {
  std::string id;  // the review request's GraphQL node id

  friend bool operator==(const GhReviewRequestId&, const GhReviewRequestId&) = default;

  static constexpr auto json =
      json::record<GhReviewRequestId>("GhReviewRequestId", json::field<&GhReviewRequestId::id>("id"));
};

struct GhReviewRequests {
  std::vector<std::optional<GhReviewRequestId>> nodes;  // a null node is an entry without a request
  GhPageInfo page_info;

  friend bool operator==(const GhReviewRequests&, const GhReviewRequests&) = default;

  static constexpr auto json =
      json::record<GhReviewRequests>("GhReviewRequests", json::field<&GhReviewRequests::nodes>("nodes"),
                                     json::field<&GhReviewRequests::page_info>("pageInfo"));
};

// The check contexts of a rollup: their count, the context nodes as GitHub
// gave them, and the counts per state.
struct GhCiCount {
  std::uint64_t total_count = 0;
  std::optional<std::vector<json::Value>> nodes;
  std::optional<std::vector<GhCiStateCount>> check_run_counts_by_state;
  std::optional<std::vector<GhCiStateCount>> status_context_counts_by_state;

  friend bool operator==(const GhCiCount&, const GhCiCount&) = default;

  static constexpr auto json =
      json::record<GhCiCount>("GhCiCount", json::field<&GhCiCount::total_count>("totalCount"),
                              json::field<&GhCiCount::nodes>("nodes", json::optional_default_none),
                              json::field<&GhCiCount::check_run_counts_by_state>("checkRunCountsByState",
                                                                                 json::optional_default_none),
                              json::field<&GhCiCount::status_context_counts_by_state>(
                                  "statusContextCountsByState", json::optional_default_none));
};

struct GhCiCommit {
  std::string oid;

  friend bool operator==(const GhCiCommit&, const GhCiCommit&) = default;

  static constexpr auto json = json::record<GhCiCommit>("GhCiCommit", json::field<&GhCiCommit::oid>("oid"));
};

struct GhCiRollup {
  std::string state;  // as GitHub gives it
  GhCiCount contexts;
  std::optional<GhCiCommit> commit;

  friend bool operator==(const GhCiRollup&, const GhCiRollup&) = default;

  static constexpr auto json = json::record<GhCiRollup>(
      "GhCiRollup", json::field<&GhCiRollup::state>("state"), json::field<&GhCiRollup::contexts>("contexts"),
      json::field<&GhCiRollup::commit>("commit", json::optional_default_none));
};

struct GhPrMetadata {
  std::optional<std::string> head_ref_oid;
  std::optional<bool> viewer_did_author;
  std::optional<GhReviewRequestId> viewer_latest_review_request;
  std::optional<GhReviewRequests> review_requests;
  std::optional<GhCiRollup> status_check_rollup;

  friend bool operator==(const GhPrMetadata&, const GhPrMetadata&) = default;

  static constexpr auto json = json::record<GhPrMetadata>(
      "GhPrMetadata", json::field<&GhPrMetadata::head_ref_oid>("headRefOid", json::optional_default_none),
      json::field<&GhPrMetadata::viewer_did_author>("viewerDidAuthor", json::optional_default_none),
      json::field<&GhPrMetadata::viewer_latest_review_request>("viewerLatestReviewRequest",
                                                               json::optional_default_none),
      json::field<&GhPrMetadata::review_requests>("reviewRequests", json::optional_default_none),
      json::field<&GhPrMetadata::status_check_rollup>("statusCheckRollup", json::optional_default_none));
};

}  // namespace tavik::proto
