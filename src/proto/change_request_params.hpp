#pragma once
// Parameter records of the change-request methods. Records local to one
// method (or to a pair of methods that read the same thing) carry the JSON
// name "P", so their failures read "struct P with 4 elements".
#include <optional>
#include <string>
#include <string_view>

#include "json/json.hpp"
#include "proto/change_requests.hpp"
#include "proto/path_text.hpp"
#include "proto/record_parts.hpp"

namespace tavik::proto {

// The checks the change-request methods make before GitHub is asked.
// owner/name: two parts of ASCII letters, digits, "-", "." and "_", neither
// "." nor "..".
bool valid_pr_repository(std::string_view repository);
// A page cursor: 1 to 256 of ASCII letters, digits and "+-/:=_".
bool valid_page_cursor(std::string_view cursor);
// A review thread's id: 1 to 200 of ASCII letters, digits and "-=_".
bool valid_node_id(std::string_view id);
// A comment body: at most 60000 bytes as given, not blank.
bool valid_comment_body(std::string_view body);
// A review line: a relative path of 1 to 4096 bytes without NUL or line
// feed, a line from 1, "LEFT" or "RIGHT", a 40-digit hexadecimal commit.
bool valid_review_line(const ReviewLine& line);

// GetChangeRequestRepository: the hosting repository of a checkout.
struct GetChangeRequestRepositoryParams {
  std::string cwd;
  std::optional<std::string> repository;  // when the caller already names one

  friend bool operator==(const GetChangeRequestRepositoryParams&,
                         const GetChangeRequestRepositoryParams&) = default;

  using T = GetChangeRequestRepositoryParams;
  static constexpr auto json =
      json::record<T>("P", json::field<&T::cwd, PathText>("cwd"),
                      json::field<&T::repository>("repository", json::optional_default_none));
};

// ListChangeRequestPage.
struct ListChangeRequestPageParams {
  std::string repository;
  ChangeRequestFilter filter = ChangeRequestFilter::Authored;
  std::optional<std::string> after;  // the cursor the page starts after
  bool refresh = false;
  bool cached = false;

  friend bool operator==(const ListChangeRequestPageParams&, const ListChangeRequestPageParams&) = default;

  using T = ListChangeRequestPageParams;
  static constexpr auto json = json::record<T>("P", json::field<&T::repository>("repository"),
                                               json::field<&T::filter>("filter", json::defaulted),
                                               json::field<&T::after>("after", json::optional_default_none),
                                               json::field<&T::refresh>("refresh", json::defaulted),
                                               json::field<&T::cached>("cached", json::defaulted));
};

// GetChangeRequest and GetChangeRequestDiff.
struct GetChangeRequestParams {
  std::string url;
  bool refresh = false;
  std::optional<std::string> head_ref_oid;
  std::optional<std::string> base_ref_oid;

  friend bool operator==(const GetChangeRequestParams&, const GetChangeRequestParams&) = default;

  using T = GetChangeRequestParams;
  static constexpr auto json =
      json::record<T>("P", json::field<&T::url>("url"), json::field<&T::refresh>("refresh", json::defaulted),
                      json::field<&T::head_ref_oid>("headRefOid", json::optional_default_none),
                      json::field<&T::base_ref_oid>("baseRefOid", json::optional_default_none));
};

// PostChangeRequestComment.
struct PostChangeRequestCommentParams {
  std::string url;
  std::string body;

  friend bool operator==(const PostChangeRequestCommentParams&,
                         const PostChangeRequestCommentParams&) = default;

  using T = PostChangeRequestCommentParams;
  static constexpr auto json =
      json::record<T>("P", json::field<&T::url>("url"), json::field<&T::body>("body"));
};

// PostChangeRequestReviewComment: the review line's keys stand beside `url`
// and `body` in the same object, so the record reads from an object only.
// A missing `url` or `body` is reported before anything of the line.
struct PostChangeRequestReviewCommentParams {
  std::string url;
  std::string body;
  ReviewLine line;

  friend bool operator==(const PostChangeRequestReviewCommentParams&,
                         const PostChangeRequestReviewCommentParams&) = default;

  using T = PostChangeRequestReviewCommentParams;
  static constexpr auto json = json::record<T>("P", json::field<&T::url>("url"),
                                               json::field<&T::body>("body"), json::flatten<&T::line>());
};

// ResolveChangeRequestThread and ReplyChangeRequestThread. Without `body`
// the reply text is empty; without `resolved` the thread keeps its state.
struct ChangeRequestThreadParams {
  std::string url;
  std::string thread;  // the review thread's id
  std::string body;
  std::optional<bool> resolved;

  friend bool operator==(const ChangeRequestThreadParams&, const ChangeRequestThreadParams&) = default;

  using T = ChangeRequestThreadParams;
  static constexpr auto json =
      json::record<T>("P", json::field<&T::url>("url"), json::field<&T::thread>("thread"),
                      json::field<&T::body>("body", json::defaulted),
                      json::field<&T::resolved>("resolved", json::optional_default_none));
};

// WatchCheckoutChangeRequest: the change request of a checkout's branch.
struct CheckoutChangeRequestParams {
  std::string cwd;
  std::optional<std::string> branch;  // none: source control picks the branch it follows

  friend bool operator==(const CheckoutChangeRequestParams&, const CheckoutChangeRequestParams&) = default;

  using T = CheckoutChangeRequestParams;
  static constexpr auto json =
      json::record<T>("CheckoutChangeRequestParams", json::field<&T::cwd, PathText>("cwd"),
                      json::field<&T::branch>("branch", json::optional_default_none));
};

}  // namespace tavik::proto
