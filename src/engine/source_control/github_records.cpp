/*
 * Turns the JSON text that `gh` prints into typed records and reduces a pull request's check
 * rollup to one CI verdict. The text readers parse a whole answer or return the parser's error, so
 * a caller never gets a partial result. A search answer takes two passes: the envelope keeps its
 * nodes as raw JSON, then each node that isn't null is read once as a pull request and once
 * through `read_metadata`. `into_fields` is a later, separate step that works on the stored
 * metadata alone and can't fail. Nothing is shared between calls but the constant read options.
 */
#include "engine/source_control/github_records.hpp"

#include <array>
#include <limits>

namespace tavik::engine::github {

namespace {

// Passed to every JSON read here, nested ones included, so that a timestamp is read by the same
// lenient rule wherever it stands.
const json::ReadOptions& gh_options() {
  static const json::ReadOptions options{.date_time = base::DateTimeReading::Lenient};
  return options;
}

std::unexpected<json::Error> read_failure(std::string message) { return std::unexpected(json::Error{std::move(message)}); }

// The members of a pull request's metadata other than the rollup, which
// needs its three cases told apart by hand.
struct MetadataMembers {
  std::optional<std::string> head_ref_oid;
  std::optional<bool> viewer_did_author;
  std::optional<ReviewRequestId> viewer_latest_review_request;
  std::optional<ReviewRequests> review_requests;
  using T = MetadataMembers;
  static constexpr auto json = json::record<T>(
      "GhPrMetadata", json::field<&T::head_ref_oid>("headRefOid", json::optional_default_none),
      json::field<&T::viewer_did_author>("viewerDidAuthor", json::optional_default_none),
      json::field<&T::viewer_latest_review_request>("viewerLatestReviewRequest", json::optional_default_none),
      json::field<&T::review_requests>("reviewRequests", json::optional_default_none));
};

struct SearchConnection {
  std::optional<std::uint64_t> issue_count;
  std::optional<PageInfo> page_info;
  // Kept raw because a node may be null and because each one is read twice, by two different
  // records.
  std::vector<json::Value> nodes;
  using T = SearchConnection;
  static constexpr auto json = json::record<T>(
      "GhSearchConnection", json::field<&T::issue_count>("issueCount", json::optional_default_none),
      json::field<&T::page_info>("pageInfo", json::optional_default_none), json::field<&T::nodes>("nodes"));
};

struct SearchData {
  std::optional<SearchRepository> repository;
  SearchConnection search;
  static constexpr auto json =
      json::record<SearchData>("GhSearchData",
                               json::field<&SearchData::repository>("repository", json::optional_default_none),
                               json::field<&SearchData::search>("search"));
};

// `data` is required, so an answer that carries only `errors` fails to read. `errors` may be
// absent, which leaves it empty.
struct SearchEnvelope {
  SearchData data;
  std::vector<json::Value> errors;
  static constexpr auto json =
      json::record<SearchEnvelope>("GhSearchResponse", json::field<&SearchEnvelope::data>("data"),
                                   json::field<&SearchEnvelope::errors>("errors", json::defaulted));
};

// Compares exactly and by case; a state outside the list counts as not failing.
bool failing_state(std::string_view state) {
  static constexpr std::array<std::string_view, 6> kFailing = {"ERROR",     "FAILURE",         "TIMED_OUT",
                                                               "CANCELLED", "ACTION_REQUIRED", "STARTUP_FAILURE"};
  return std::ranges::find(kFailing, state) != kFailing.end();
}

}  // namespace

// The object may hold many other members, as a search node does; they are skipped. A malformed
// rollup fails the whole read rather than passing for a missing one.
std::expected<PrMetadata, json::Error> read_metadata(const json::Node& object) {
  if (!object.is_object()) return read_failure("invalid type: expected struct GhPrMetadata");
  auto members = json::read_value<MetadataMembers>(object, gh_options());
  if (!members) return std::unexpected(members.error());
  PrMetadata out;
  out.head_ref_oid = std::move(members->head_ref_oid);
  out.viewer_did_author = members->viewer_did_author;
  out.viewer_latest_review_request = std::move(members->viewer_latest_review_request);
  out.review_requests = std::move(members->review_requests);
  // An absent member leaves `Missing` in place. The null test must come before the read, since
  // `into_fields` gives `NoChecks` for null but `Unknown` for absent.
  if (const json::Node* rollup = object.find("statusCheckRollup")) {
    if (rollup->is_null()) {
      out.rollup_presence = PrMetadata::Rollup::Null;
    } else {
      auto read = json::read_value<CiRollup>(*rollup, gh_options());
      if (!read) return std::unexpected(read.error());
      out.rollup = std::move(*read);
      out.rollup_presence = PrMetadata::Rollup::Present;
    }
  }
  return out;
}

// The CI verdict starts from the rollup's own state and is then overridden step by step, so the
// order of the steps decides which one wins.
PrMetadata::Fields PrMetadata::into_fields() const {
  Fields out;
  out.head_ref_oid = head_ref_oid.value_or("");
  switch (rollup_presence) {
    case Rollup::Null: out.ci = {proto::CiState::NoChecks, 0}; break;
    case Rollup::Missing: out.ci = {proto::CiState::Unknown, 0}; break;
    case Rollup::Present: {
      const std::string& state = rollup.state;
      const bool successful = state == "SUCCESS";
      proto::CiState base = proto::CiState::Unknown;
      if (successful)
        base = proto::CiState::Passed;
      else if (state == "FAILURE" || state == "ERROR")
        base = proto::CiState::Failed;
      else if (state == "PENDING" || state == "EXPECTED")
        base = proto::CiState::Pending;
      const std::uint64_t total = rollup.contexts.total_count;
      std::uint64_t skipped = 0;
      // Adds up the neutral and skipped check runs, stopping at the largest value instead of
      // wrapping round to a small number that could equal `total` by chance.
      for (const auto& count : rollup.contexts.check_run_counts_by_state.value_or(std::vector<CiStateCount>{}))
        if (count.state == "NEUTRAL" || count.state == "SKIPPED")
          skipped = count.count > std::numeric_limits<std::uint64_t>::max() - skipped
                        ? std::numeric_limits<std::uint64_t>::max()
                        : skipped + count.count;
      proto::CiState result = base;
      // Only a successful rollup is refined here: with 3 contexts, 2 skipped and 1 neutral give
      // `Skipped`, while 2 skipped and 1 passed stay `Passed`.
      if (successful && total == 0)
        result = proto::CiState::NoChecks;
      else if (successful && skipped != 0 && skipped == total)
        result = proto::CiState::Skipped;
      // One failing count outweighs the rollup's state: `SUCCESS` with 5 contexts and a
      // `CANCELLED` count of 1 gives `Failed`. A count of 0 changes nothing.
      for (const auto* list : {&rollup.contexts.check_run_counts_by_state, &rollup.contexts.status_context_counts_by_state})
        if (*list)
          for (const auto& count : **list)
            if (count.count != 0 && failing_state(count.state)) result = proto::CiState::Failed;
      // Comes last so that it overrides even a failure: a rollup for another commit says nothing
      // about the current head. An unknown head counts as a mismatch; a rollup without a commit is
      // taken as it is.
      if (rollup.commit && (!head_ref_oid || *head_ref_oid != rollup.commit->oid)) result = proto::CiState::Unknown;
      out.ci = {result, total};
      break;
    }
  }
  out.viewer_did_author = viewer_did_author;
  // A match on the loaded page proves a request. Its absence proves there is none only when no
  // further page exists; otherwise the field stays empty, meaning undecided.
  if (review_requests) {
    const bool requested =
        viewer_latest_review_request &&
        std::ranges::any_of(review_requests->nodes,
                            [&](const ReviewRequestId& r) { return r.id == viewer_latest_review_request->id; });
    if (requested)
      out.viewer_review_requested = true;
    else if (!review_requests->page_info.has_next_page)
      out.viewer_review_requested = false;
  }
  return out;
}

std::expected<std::vector<PullRequest>, json::Error> read_pull_requests(std::string_view text) {
  return json::read_text<std::vector<PullRequest>>(text, gh_options());
}

std::expected<RepoView, json::Error> read_repo_view(std::string_view text) {
  return json::read_text<RepoView>(text, gh_options());
}

std::expected<SearchResponse, json::Error> read_search_response(std::string_view text) {
  // Read as text first, so a repeated key anywhere fails the answer.
  auto envelope = json::read_text<SearchEnvelope>(text, gh_options());
  if (!envelope) return std::unexpected(envelope.error());
  SearchResponse out;
  if (envelope->data.repository) out.repository = envelope->data.repository->name_with_owner;
  out.issue_count = envelope->data.search.issue_count;
  out.page_info = envelope->data.search.page_info;
  out.errors = std::move(envelope->errors);
  for (const json::Value& node : envelope->data.search.nodes) {
    // A null hit keeps its place as an empty entry, so the output has as many nodes as the answer.
    if (node->is_null()) {
      out.nodes.emplace_back();
      continue;
    }
    // One malformed node fails the whole search answer.
    auto pr = json::read_value<SearchPullRequest>(*node, gh_options());
    if (!pr) return std::unexpected(pr.error());
    auto metadata = read_metadata(*node);
    if (!metadata) return std::unexpected(metadata.error());
    pr->metadata = std::move(*metadata);
    out.nodes.emplace_back(std::move(*pr));
  }
  return out;
}

// Check runs and status contexts share one output shape, so each entry leaves the other kind's
// members empty. Null nodes are dropped, and a member that is absent or not a string becomes an
// empty string instead of an error.
std::vector<proto::ChangeRequestCheck> checks_from_contexts(const std::vector<json::Value>& nodes) {
  std::vector<proto::ChangeRequestCheck> out;
  for (const json::Value& node : nodes) {
    if (node->is_null()) continue;
    const auto text = [&node](std::string_view key) {
      const json::Node* member = node->find(key);
      return member && member->is_string() ? std::string(member->as_string()) : std::string();
    };
    out.push_back({text("name"), text("context"), text("status"), text("conclusion"), text("state"),
                   text("detailsUrl"), text("targetUrl")});
  }
  return out;
}

}  // namespace tavik::engine::github
