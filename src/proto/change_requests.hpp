#pragma once
// Change requests (pull requests) as the engine lists, caches and shows them:
// the list page and its items, which the engine writes itself and keeps in
// its change-request store, and the detail of one change request, read from
// GitHub's command-line output and written into the detail reply.
//
// Every record reads from an object or from the array of its values in
// declaration order. Only a list item has required keys; every other key
// has a default, so `{}` and `[]` read as the empty record.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/time.hpp"
#include "json/json.hpp"
#include "proto/change_request_assessment.hpp"

namespace tavik::proto {

enum class ChangeRequestState : std::uint8_t { Open, Closed, Merged };
constexpr auto json_description(json::tag<ChangeRequestState>) {
  using enum ChangeRequestState;
  return json::enumeration<ChangeRequestState>("ChangeRequestState",
                                               {{Open, "open"}, {Closed, "closed"}, {Merged, "merged"}});
}

enum class ChangeRequestMergeability : std::uint8_t { Mergeable, Conflicting, Unknown };
constexpr auto json_description(json::tag<ChangeRequestMergeability>) {
  using enum ChangeRequestMergeability;
  return json::enumeration<ChangeRequestMergeability>(
      "ChangeRequestMergeability",
      {{Mergeable, "mergeable"}, {Conflicting, "conflicting"}, {Unknown, "unknown"}});
}

// `Unknown` is what a change request without a decision from GitHub holds.
// Only our own spellings read; GitHub's ("REVIEW_REQUIRED") are mapped by
// source control before an item is made.
enum class ChangeRequestReviewDecision : std::uint8_t { Approved, ChangesRequested, ReviewRequired, Unknown };
constexpr auto json_description(json::tag<ChangeRequestReviewDecision>) {
  using enum ChangeRequestReviewDecision;
  return json::enumeration<ChangeRequestReviewDecision>("ChangeRequestReviewDecision",
                                                        {{Approved, "approved"},
                                                         {ChangesRequested, "changesRequested"},
                                                         {ReviewRequired, "reviewRequired"},
                                                         {Unknown, "unknown"}});
}

// Which change requests of a repository a list shows: those the person
// opened, all open ones, or those awaiting the person's review.
enum class ChangeRequestFilter : std::uint8_t { Authored, All, Reviewing };
constexpr auto json_description(json::tag<ChangeRequestFilter>) {
  using enum ChangeRequestFilter;
  return json::enumeration<ChangeRequestFilter>(
      "ChangeRequestFilter", {{Authored, "authored"}, {All, "all"}, {Reviewing, "reviewing"}});
}

struct ChangeRequestActor {
  std::string login;

  friend bool operator==(const ChangeRequestActor&, const ChangeRequestActor&) = default;

  static constexpr auto json = json::record<ChangeRequestActor>(
      "ChangeRequestActor", json::field<&ChangeRequestActor::login>("login", json::defaulted));
};

// One change request of a list. Items are written whole (all 18 keys) into
// the change-request store and read back from there.
struct ChangeRequestListItem {
  std::string provider;  // "github" for items made from GitHub
  ChangeRequestActor author;
  std::string repository;
  std::string head_ref_oid;
  ChangeRequestCi ci;
  std::optional<bool> viewer_did_author;
  std::optional<bool> viewer_review_requested;
  std::uint64_t number = 0;
  std::string title;
  std::string url;
  ChangeRequestState state = ChangeRequestState::Open;
  bool is_draft = false;
  ChangeRequestReviewDecision review_decision = ChangeRequestReviewDecision::Unknown;
  std::uint64_t additions = 0;
  std::uint64_t deletions = 0;
  ChangeRequestMergeability mergeability = ChangeRequestMergeability::Unknown;
  base::Timestamp created_at;
  base::Timestamp updated_at;

  friend bool operator==(const ChangeRequestListItem&, const ChangeRequestListItem&) = default;

  using T = ChangeRequestListItem;
  static constexpr auto json = json::record<T>(
      "ChangeRequestListItem", json::field<&T::provider>("provider"),
      json::field<&T::author>("author", json::defaulted), json::field<&T::repository>("repository"),
      json::field<&T::head_ref_oid>("headRefOid", json::defaulted),
      json::field<&T::ci>("ci", json::defaulted),
      json::field<&T::viewer_did_author>("viewerDidAuthor", json::optional_default_none,
                                         json::null_when_absent),
      json::field<&T::viewer_review_requested>("viewerReviewRequested", json::optional_default_none,
                                               json::null_when_absent),
      json::field<&T::number>("number"), json::field<&T::title>("title"), json::field<&T::url>("url"),
      json::field<&T::state>("state"), json::field<&T::is_draft>("isDraft"),
      json::field<&T::review_decision>("reviewDecision", json::defaulted),
      json::field<&T::additions>("additions"), json::field<&T::deletions>("deletions"),
      json::field<&T::mergeability>("mergeability"), json::field<&T::created_at>("createdAt"),
      json::field<&T::updated_at>("updatedAt"));
};

// One page of a change-request list. `{}` and `[]` are an empty last page.
struct ChangeRequestPage {
  std::vector<ChangeRequestListItem> items;
  std::optional<std::string> next_cursor;    // none on the last page
  std::optional<std::uint64_t> total_count;  // of the whole list, when known
  std::optional<base::Timestamp> fetched_at;

  friend bool operator==(const ChangeRequestPage&, const ChangeRequestPage&) = default;

  using T = ChangeRequestPage;
  static constexpr auto json = json::record<T>(
      "ChangeRequestPage", json::field<&T::items>("items", json::defaulted),
      json::field<&T::next_cursor>("nextCursor", json::optional_default_none, json::null_when_absent),
      json::field<&T::total_count>("totalCount", json::optional_default_none, json::null_when_absent),
      json::field<&T::fetched_at>("fetchedAt", json::optional_default_none, json::omitted_when_absent));
};

// The comment another comment answers.
struct ChangeRequestCommentReference {
  std::string id;

  friend bool operator==(const ChangeRequestCommentReference&,
                         const ChangeRequestCommentReference&) = default;

  static constexpr auto json = json::record<ChangeRequestCommentReference>(
      "ChangeRequestCommentReference",
      json::field<&ChangeRequestCommentReference::id>("id", json::defaulted));
};

// A conversation comment, a review, or a comment of a review thread. The
// times are GitHub's text, kept as given.
struct ChangeRequestComment {
  std::string id;
  std::string url;
  std::optional<ChangeRequestCommentReference> reply_to;
  bool viewer_did_author = false;
  ChangeRequestActor author;  // null is refused: thread comments keep GitHub's nulls
  std::string body;
  std::string state;
  std::string created_at;
  std::string submitted_at;

  friend bool operator==(const ChangeRequestComment&, const ChangeRequestComment&) = default;

  using T = ChangeRequestComment;
  static constexpr auto json = json::record<T>(
      "ChangeRequestComment", json::field<&T::id>("id", json::defaulted),
      json::field<&T::url>("url", json::defaulted),
      json::field<&T::reply_to>("replyTo", json::optional_default_none, json::null_when_absent),
      json::field<&T::viewer_did_author>("viewerDidAuthor", json::defaulted),
      json::field<&T::author>("author", json::defaulted), json::field<&T::body>("body", json::defaulted),
      json::field<&T::state>("state", json::defaulted),
      json::field<&T::created_at>("createdAt", json::defaulted),
      json::field<&T::submitted_at>("submittedAt", json::defaulted));
};

// A review thread on the diff, with GitHub's line numbers and sides as given.
struct ChangeRequestReviewThread {
  std::string id;  // used to reply to the thread and to resolve it
  bool is_resolved = false;
  bool is_outdated = false;
  std::string path;
  std::optional<std::uint64_t> line;
  std::optional<std::uint64_t> start_line;
  std::optional<std::uint64_t> original_line;
  std::optional<std::uint64_t> original_start_line;
  std::string diff_side;
  std::optional<std::string> start_diff_side;
  std::vector<ChangeRequestComment> comments;

  friend bool operator==(const ChangeRequestReviewThread&, const ChangeRequestReviewThread&) = default;

  using T = ChangeRequestReviewThread;
  static constexpr auto json = json::record<T>(
      "ChangeRequestReviewThread", json::field<&T::id>("id", json::defaulted),
      json::field<&T::is_resolved>("isResolved", json::defaulted),
      json::field<&T::is_outdated>("isOutdated", json::defaulted),
      json::field<&T::path>("path", json::defaulted),
      json::field<&T::line>("line", json::optional_default_none, json::null_when_absent),
      json::field<&T::start_line>("startLine", json::optional_default_none, json::null_when_absent),
      json::field<&T::original_line>("originalLine", json::optional_default_none, json::null_when_absent),
      json::field<&T::original_start_line>("originalStartLine", json::optional_default_none,
                                           json::null_when_absent),
      json::field<&T::diff_side>("diffSide", json::defaulted),
      json::field<&T::start_diff_side>("startDiffSide", json::optional_default_none, json::null_when_absent),
      json::field<&T::comments>("comments", json::defaulted));
};

struct ChangeRequestFile {
  std::string path;
  std::uint64_t additions = 0;
  std::uint64_t deletions = 0;

  friend bool operator==(const ChangeRequestFile&, const ChangeRequestFile&) = default;

  static constexpr auto json = json::record<ChangeRequestFile>(
      "ChangeRequestFile", json::field<&ChangeRequestFile::path>("path", json::defaulted),
      json::field<&ChangeRequestFile::additions>("additions", json::defaulted),
      json::field<&ChangeRequestFile::deletions>("deletions", json::defaulted));
};

// Everything shown about one change request. `state`, `reviewDecision` and
// `mergeable` are GitHub's own texts, unlike the list item's name sets.
// `reviewThreads` is none until the threads have been fetched.
struct ChangeRequestDetail {
  std::string title;
  std::string body;
  std::string url;
  std::uint64_t number = 0;
  ChangeRequestActor author;
  std::string base_ref_name;
  std::string base_ref_oid;
  std::string head_ref_name;
  std::string head_ref_oid;
  ChangeRequestCi ci;
  std::optional<bool> viewer_did_author;
  std::optional<bool> viewer_review_requested;
  std::string state;
  bool is_draft = false;
  std::string review_decision;
  std::string mergeable;
  std::uint64_t additions = 0;
  std::uint64_t deletions = 0;
  std::vector<ChangeRequestComment> comments;
  std::vector<ChangeRequestComment> reviews;
  std::optional<std::vector<ChangeRequestReviewThread>> review_threads;
  std::vector<ChangeRequestFile> files;
  std::vector<ChangeRequestCheck> status_check_rollup;
  std::optional<std::string> viewer_login;

  friend bool operator==(const ChangeRequestDetail&, const ChangeRequestDetail&) = default;

  using T = ChangeRequestDetail;
  static constexpr auto json = json::record<T>(
      "ChangeRequestDetail", json::field<&T::title>("title", json::defaulted),
      json::field<&T::body>("body", json::defaulted), json::field<&T::url>("url", json::defaulted),
      json::field<&T::number>("number", json::defaulted), json::field<&T::author>("author", json::defaulted),
      json::field<&T::base_ref_name>("baseRefName", json::defaulted),
      json::field<&T::base_ref_oid>("baseRefOid", json::defaulted),
      json::field<&T::head_ref_name>("headRefName", json::defaulted),
      json::field<&T::head_ref_oid>("headRefOid", json::defaulted),
      json::field<&T::ci>("ci", json::defaulted),
      json::field<&T::viewer_did_author>("viewerDidAuthor", json::optional_default_none,
                                         json::null_when_absent),
      json::field<&T::viewer_review_requested>("viewerReviewRequested", json::optional_default_none,
                                               json::null_when_absent),
      json::field<&T::state>("state", json::defaulted), json::field<&T::is_draft>("isDraft", json::defaulted),
      json::field<&T::review_decision>("reviewDecision", json::defaulted),
      json::field<&T::mergeable>("mergeable", json::defaulted),
      json::field<&T::additions>("additions", json::defaulted),
      json::field<&T::deletions>("deletions", json::defaulted),
      json::field<&T::comments>("comments", json::defaulted),
      json::field<&T::reviews>("reviews", json::defaulted),
      json::field<&T::review_threads>("reviewThreads", json::optional_default_none, json::null_when_absent),
      json::field<&T::files>("files", json::defaulted),
      json::field<&T::status_check_rollup>("statusCheckRollup", json::defaulted),
      json::field<&T::viewer_login>("viewerLogin", json::optional_default_none, json::omitted_when_absent));
};

// The review and CI signals of an open change request, as the checkout's
// tracker reads them. `reviewRequestedOfViewer` is none when the viewer's
// account is not known.
struct ChangeRequestSignals {
  ChangeRequestReviewDecision review_decision = ChangeRequestReviewDecision::Unknown;
  std::optional<bool> review_requested_of_viewer;
  CiState ci = CiState::Unknown;

  friend bool operator==(const ChangeRequestSignals&, const ChangeRequestSignals&) = default;

  using T = ChangeRequestSignals;
  static constexpr auto json = json::record<T>(
      "ChangeRequestSignals", json::field<&T::review_decision>("reviewDecision", json::defaulted),
      json::field<&T::review_requested_of_viewer>("reviewRequestedOfViewer", json::optional_default_none,
                                                  json::null_when_absent),
      json::field<&T::ci>("ci", json::defaulted));
};

// The change request of a checkout's branch.
struct ChangeRequestSummary {
  std::string provider;  // "github"
  std::uint64_t number = 0;
  std::string title;
  std::string url;
  ChangeRequestState state = ChangeRequestState::Open;
  std::string base_ref;
  std::string head_ref;
  std::optional<ChangeRequestSignals> signals;  // open change requests whose signals could be read

  friend bool operator==(const ChangeRequestSummary&, const ChangeRequestSummary&) = default;

  using T = ChangeRequestSummary;
  static constexpr auto json = json::record<T>(
      "ChangeRequestSummary", json::field<&T::provider>("provider"), json::field<&T::number>("number"),
      json::field<&T::title>("title"), json::field<&T::url>("url"), json::field<&T::state>("state"),
      json::field<&T::base_ref>("baseRef"), json::field<&T::head_ref>("headRef"),
      json::field<&T::signals>("signals", json::optional_default_none, json::null_when_absent));
};

// What a watcher of a checkout sees: its change request (none: the branch
// has none) as of the last successful lookup.
struct CheckoutChangeRequestStatus {
  std::string checkout_id;
  std::string device_id;
  std::string cwd;
  std::string branch;
  std::optional<ChangeRequestSummary> change_request;
  base::Timestamp updated_at;

  friend bool operator==(const CheckoutChangeRequestStatus&, const CheckoutChangeRequestStatus&) = default;

  using T = CheckoutChangeRequestStatus;
  static constexpr auto json = json::record<T>(
      "CheckoutChangeRequestStatus", json::field<&T::checkout_id>("checkoutId"),
      json::field<&T::device_id>("deviceId"), json::field<&T::cwd>("cwd"), json::field<&T::branch>("branch"),
      json::field<&T::change_request>("changeRequest", json::optional_default_none, json::null_when_absent),
      json::field<&T::updated_at>("updatedAt"));
};

}  // namespace tavik::proto
