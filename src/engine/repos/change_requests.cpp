/*
 * Turns failures into wording for the person and codes for the application, and judges
 * pull-request addresses and commit ids before a request would go out. The client methods that
 * take an address share one path: validated_pull_request_url runs first and its error is passed on
 * unchanged, then not_available supplies the refusal that names the method. Both kinds of failure
 * travel in the same SourceControlError variant, so a caller has to look at which one it holds.
 * Nothing here keeps state between calls.
 */
#include "engine/repos/change_requests.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

#include "engine/repos/repos.hpp"
#include "rpc/service.hpp"

namespace tavik::engine {

namespace {

using Kind = ChangeRequestError::Kind;

// Takes full 40-digit ids in either case; an abbreviated id or a 64-digit SHA-256 one is refused.
bool is_hex_oid(std::string_view oid) {
  return oid.size() == 40 && std::ranges::all_of(oid, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// The ranges are spelled out so the locale has no say. A percent sign is not among them, so an
// escaped name is refused, and so is the empty part a doubled slash leaves.
bool is_name_part(std::string_view part) {
  return !part.empty() && part != "." && part != ".." && std::ranges::all_of(part, [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '.' || c == '_';
         });
}

// Changes ASCII letters only; bytes of multi-byte characters pass through as they are.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

SourceControlError not_available(std::string_view method) { return EngineError::not_available(method); }

}  // namespace

std::string ChangeRequestError::display() const {
  // With no default case, a compiler can warn about a kind added later. Failed leaves the switch
  // for the general text below it.
  switch (kind) {
    case Kind::RepositoryContext: return "Git repository context is unavailable";
    case Kind::Unavailable: return "GitHub is unavailable for this repository";
    case Kind::CliMissing: return "GitHub CLI is not installed";
    case Kind::NotAuthenticated: return "GitHub CLI is not authenticated for this host";
    case Kind::RateLimited: return "GitHub API rate limit reached";
    case Kind::Timeout: return "GitHub request timed out";
    case Kind::Decode: return "GitHub returned an invalid response";
    case Kind::Failed: break;
  }
  return "GitHub request failed";
}

std::string_view ChangeRequestError::code() const {
  switch (kind) {
    case Kind::CliMissing: return "pull_requests.cli_unavailable";
    case Kind::NotAuthenticated: return "pull_requests.authentication";
    case Kind::RateLimited: return "pull_requests.rate_limited";
    case Kind::Timeout: return "pull_requests.timeout";
    case Kind::Decode: return "pull_requests.decode";
    // These three share the general code, so only display() tells them apart.
    case Kind::RepositoryContext:
    case Kind::Unavailable:
    case Kind::Failed: break;
  }
  return "pull_requests.command_failed";
}

std::expected<PullRequestAddress, ChangeRequestError> validated_pull_request_url(std::string_view url) {
  // Every refusal below is this same error; the caller does not learn which part of the address
  // was wrong.
  const auto refuse = std::unexpected(ChangeRequestError{Kind::Unavailable});
  constexpr std::string_view kScheme = "https://";
  // Scheme and host are compared without case, while "pull" further down has to be lower-case.
  if (url.size() < kScheme.size() || lower(url.substr(0, kScheme.size())) != kScheme) return refuse;
  std::string_view rest = url.substr(kScheme.size());
  // Cut before the path is split, so a slash in the query cannot count as a path part:
  // "github.com/o/r/pull/7?x=a/b" becomes "github.com/o/r/pull/7".
  rest = rest.substr(0, rest.find_first_of("?#"));
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return refuse;
  // No user name, password or port: the authority is the host alone.
  if (lower(rest.substr(0, slash)) != "github.com") return refuse;
  std::string_view path = rest.substr(slash + 1);
  // One trailing slash is forgiven. A second one leaves an empty fifth part, which the count below
  // refuses.
  if (path.ends_with('/')) path.remove_suffix(1);
  std::vector<std::string_view> parts;
  while (true) {
    const auto end = path.find('/');
    // When no slash is left, end is npos and substr takes the whole remainder, so the last part is
    // stored before the loop ends.
    parts.push_back(path.substr(0, end));
    if (end == std::string_view::npos) break;
    path.remove_prefix(end + 1);
  }
  // The count is tested first because the other tests index into parts. "o/r/pull/7/files" gives
  // five parts and is refused.
  if (parts.size() != 4 || !is_name_part(parts[0]) || !is_name_part(parts[1]) || parts[2] != "pull") return refuse;
  PullRequestAddress out{std::string(parts[0]), std::string(parts[1]), 0};
  // For an unsigned number from_chars takes no sign or leading space and reports overflow through
  // ec. It stops at the first non-digit without an error, so "7a" is caught only by comparing end
  // with the end of the text.
  const auto [end, ec] = std::from_chars(parts[3].data(), parts[3].data() + parts[3].size(), out.number);
  if (ec != std::errc() || end != parts[3].data() + parts[3].size() || out.number == 0) return refuse;
  return out;
}

SourceControlResult<std::unique_ptr<rpc::ItemStream>> watch_checkout_change_request(
    CheckoutChangeRequests&, const std::filesystem::path&, const std::optional<std::string>&) {
  return std::unexpected(not_available("WatchCheckoutChangeRequest"));
}

std::optional<std::string> ChangeRequestResolver::remote_repositories(const std::filesystem::path&, std::string_view) {
  return std::nullopt;
}
std::optional<std::string> ChangeRequestResolver::change_request_repository(const std::filesystem::path&) {
  return std::nullopt;
}

SourceControlResult<proto::ChangeRequestPage> GitHubCli::list_change_request_page(std::string_view,
                                                                                  proto::ChangeRequestFilter,
                                                                                  const std::optional<std::string>&,
                                                                                  bool, bool) {
  return std::unexpected(not_available("ListChangeRequestPage"));
}

SourceControlResult<json::Value> GitHubCli::change_request_details(std::string_view url, bool,
                                                                   const std::optional<std::string>& head_oid,
                                                                   const std::optional<std::string>& base_oid,
                                                                   bool diff) {
  // Judged before GitHub is asked: the address first, then the commits.
  if (auto address = validated_pull_request_url(url); !address) return std::unexpected(address.error());
  // An absent id is fine; one that is given has to be a full id.
  if ((head_oid && !is_hex_oid(*head_oid)) || (base_oid && !is_hex_oid(*base_oid)))
    return std::unexpected(ChangeRequestError{Kind::Decode});
  return std::unexpected(not_available(diff ? "GetChangeRequestDiff" : "GetChangeRequest"));
}

SourceControlResult<proto::ChangeRequestComment> GitHubCli::post_change_request_comment(std::string_view url,
                                                                                       std::string_view) {
  if (auto address = validated_pull_request_url(url); !address) return std::unexpected(address.error());
  return std::unexpected(not_available("PostChangeRequestComment"));
}

SourceControlResult<proto::ChangeRequestComment> GitHubCli::post_review_comment(std::string_view url,
                                                                               std::string_view,
                                                                               const proto::ReviewLine&) {
  if (auto address = validated_pull_request_url(url); !address) return std::unexpected(address.error());
  return std::unexpected(not_available("PostChangeRequestReviewComment"));
}

SourceControlResult<proto::ChangeRequestComment> GitHubCli::reply_review_thread(std::string_view url,
                                                                               std::string_view, std::string_view) {
  if (auto address = validated_pull_request_url(url); !address) return std::unexpected(address.error());
  return std::unexpected(not_available("ReplyChangeRequestThread"));
}

SourceControlResult<bool> GitHubCli::set_review_thread_resolved(std::string_view url, std::string_view, bool) {
  if (auto address = validated_pull_request_url(url); !address) return std::unexpected(address.error());
  return std::unexpected(not_available("ResolveChangeRequestThread"));
}

}  // namespace tavik::engine
