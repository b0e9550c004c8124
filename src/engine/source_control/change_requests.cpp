/*
 * Reads and writes GitHub pull requests by running the `gh` program and turning its JSON into the
 * engine's own types. Lists, details and diffs are looked up under a text key in a shared request
 * cache, which is handed the fetch to run when it needs a new answer. The first page of a list can
 * also come from a store on disk and is saved there again. Writes go to `gh` directly and then
 * drop the cached details of the pull request they touched. Arguments are checked before they
 * reach a command, and an answer of an unexpected shape mostly becomes a Decode failure.
 */
#include "engine/source_control/change_requests.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <set>

#include "base/log.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "engine/core/disposable_worker.hpp"
#include "engine/source_control/github_records.hpp"
#include "store/change_request_store.hpp"

namespace tavik::engine {

namespace {

using Kind = ChangeRequestError::Kind;
using proto::ChangeRequestFilter;

// Bytes of `gh` output that one walk over a pull request's review threads may read in all, 8 MiB,
// shared by its thread pages and its comment pages.
constexpr std::size_t kThreadBudget = 8388608;

// The repository's name is asked for beside the hits, so that fetch_scoped_page can notice a
// rename when nothing is found. Checks come as counts by state, which is all a list row needs, and
// the page size of 50 matches the cut in fetch_scoped_search.
constexpr std::string_view kSearchQuery =
    "query($search: String!, $owner: String!, $name: String!, $after: String) { repository(owner: $owner, name: "
    "$name) { nameWithOwner } search(query: $search, type: ISSUE, first: 50, after: $after) { issueCount pageInfo { "
    "hasNextPage endCursor } nodes { ... on PullRequest { author { login } headRefOid viewerDidAuthor "
    "viewerLatestReviewRequest { id } reviewRequests(first: 100) { nodes { id } pageInfo { hasNextPage } } "
    "statusCheckRollup { commit { oid } state contexts { totalCount checkRunCountsByState { state count } "
    "statusContextCountsByState { state count } } } number title url state isDraft mergeable reviewDecision "
    "createdAt updatedAt additions deletions repository { nameWithOwner } } } } }";

// Supplements `gh pr view` with the viewer's login, authorship and review request. headRefOid is
// asked for again so that fetch_pull_request can tell whether both answers speak of the same
// commit.
constexpr std::string_view kMetadataQuery =
    "query($owner: String!, $name: String!, $number: Int!) { viewer { login } repository(owner: $owner, name: "
    "$name) { pullRequest(number: $number) { headRefOid viewerDidAuthor viewerLatestReviewRequest { id } "
    "reviewRequests(first: 100) { nodes { id } pageInfo { hasNextPage } } statusCheckRollup { commit { oid } state "
    "contexts(first: 100) { nodes { ... on CheckRun { name status conclusion detailsUrl } ... on StatusContext { "
    "context state targetUrl } } totalCount checkRunCountsByState { state count } statusContextCountsByState { "
    "state count } } } } } }";

// GitHub resolves a repository's former name too, so nameWithOwner can differ from the name asked
// for.
constexpr std::string_view kCanonicalQuery =
    "query($owner: String!, $name: String!) { repository(owner: $owner, name: $name) { nameWithOwner } }";

constexpr std::string_view kDetailFields =
    "title,body,url,number,author,baseRefName,headRefName,headRefOid,baseRefOid,state,isDraft,reviewDecision,"
    "mergeable,additions,deletions,comments,reviews,files,statusCheckRollup";

// Must stay equal to the list above except for baseRefOid, since it replaces that list when `gh`
// does not know the field.
constexpr std::string_view kDetailFieldsWithoutBaseOid =
    "title,body,url,number,author,baseRefName,headRefName,headRefOid,state,isDraft,reviewDecision,"
    "mergeable,additions,deletions,comments,reviews,files,statusCheckRollup";

// The page information and comment fields both thread queries splice in.
#define THREAD_PAGE_INFO "pageInfo { hasNextPage endCursor }"
#define THREAD_COMMENT_FIELDS "id url body createdAt author { login } viewerDidAuthor replyTo { id }"

// Each thread brings its first 100 comments along, so kCommentQuery is needed just for threads
// that have more.
constexpr std::string_view kThreadQuery =
    "query($owner:String!,$name:String!,$number:Int!,$after:String) { repository(owner:$owner,name:$name) { "
    "pullRequest(number:$number) { reviewThreads(first:100,after:$after) { " THREAD_PAGE_INFO
    " nodes { id isResolved isOutdated path line startLine originalLine originalStartLine diffSide startDiffSide "
    "comments(first:100) { " THREAD_PAGE_INFO " nodes { " THREAD_COMMENT_FIELDS " } } } } } } }";

// Continues the comments of one thread, found by its node id. The fields are the same as in
// kThreadQuery, because both kinds of page are read by the same loop.
constexpr std::string_view kCommentQuery =
    "query($id:ID!,$after:String) { node(id:$id) { ... on PullRequestReviewThread { comments(first:100,after:$after) "
    "{ " THREAD_PAGE_INFO " nodes { " THREAD_COMMENT_FIELDS " } } } } }";

// The reply's text travels as a variable and is never spliced into the query. The fields asked for
// are the ones graphql_comment reads.
constexpr std::string_view kReplyMutation =
    "mutation($thread:ID!,$body:String!) { addPullRequestReviewThreadReply(input:{pullRequestReviewThreadId:$thread,"
    "body:$body}) { comment { id url body createdAt author { login } } } }";

// The spelling used in the rows of the store on disk. Changing a name would leave the pages
// already saved under it unfound.
std::string_view filter_name(ChangeRequestFilter filter) {
  switch (filter) {
    case ChangeRequestFilter::Authored: return "authored";
    case ChangeRequestFilter::All: return "all";
    case ChangeRequestFilter::Reviewing: break;
  }
  return "reviewing";
}

// The spelling used in the request cache's keys; it is separate from filter_name, which names the
// stored rows.
std::string_view filter_key(ChangeRequestFilter filter) {
  switch (filter) {
    case ChangeRequestFilter::Authored: return "Authored";
    case ChangeRequestFilter::All: return "All";
    case ChangeRequestFilter::Reviewing: break;
  }
  return "Reviewing";
}

// Follows the keys down through nested objects and gives null as soon as a key is missing or a
// step is not an object. Callers can therefore test a whole path once. The node returned belongs
// to `root` and must not outlive it.
const json::Node* member_at(const json::Node& root, std::initializer_list<std::string_view> keys) {
  const json::Node* at = &root;
  for (auto key : keys) {
    if (!at->is_object()) return nullptr;
    at = at->find(key);
    if (!at) return nullptr;
  }
  return at;
}

// Runs of white space made single spaces, none at the ends.
std::string collapse_white_space(std::string_view text) {
  std::string out;
  // A space is owed rather than written at once, so white space at the end leaves nothing behind:
  // "  a \n b " becomes "a b".
  bool pending_space = false;
  while (!text.empty()) {
    const std::string_view before = text;
    auto c = base::decode_utf8(text);
    if (!c) {
      // Stepping over one byte keeps the loop moving. U+FFFD merely stands in for the white space
      // test; the append below copies the bytes of the source.
      text.remove_prefix(1);
      c = 0xFFFD;
    }
    if (base::is_white_space(*c)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    out.append(before.substr(0, before.size() - text.size()));
  }
  return out;
}

// Turns one search hit into a list row, refusing it instead of repairing it. A single refused hit
// fails the whole page in fetch_scoped_search.
GitHubResult<proto::ChangeRequestListItem> to_list_item(const github::SearchPullRequest& node) {
  const auto refuse = github_failure(Kind::Decode);
  const std::string repository(base::trim_white_space(node.repository.name_with_owner));
  const auto slash = repository.find('/');
  // Exactly one slash with text on both sides: "a/b" passes, while "/b", "a/", "a/b/c" and "a b/c"
  // are refused.
  if (slash == std::string::npos || slash == 0 || slash + 1 == repository.size() ||
      repository.find('/', slash + 1) != std::string::npos || has_white_space(repository))
    return refuse;
  // The search asks for open pull requests, so another state means that the answer does not fit
  // the question.
  if (node.number == 0 || node.state != github::PullRequestState::Open) return refuse;
  std::string title = collapse_white_space(node.title);
  if (title.empty()) return refuse;
  auto url = normalized_web_url(node.url);
  if (!url) return refuse;
  const auto fields = node.metadata.into_fields();
  proto::ChangeRequestListItem item;
  item.provider = "github";
  // GitHub gives no author for a deleted account; the row then has an empty login.
  item.author.login = node.author ? node.author->login : "";
  item.repository = repository;
  item.head_ref_oid = fields.head_ref_oid;
  item.ci = fields.ci;
  item.viewer_did_author = fields.viewer_did_author;
  item.viewer_review_requested = fields.viewer_review_requested;
  item.number = node.number;
  item.title = std::move(title);
  item.url = std::move(*url);
  item.state = proto::ChangeRequestState::Open;
  item.is_draft = node.is_draft;
  // Kept when GitHub names no decision, for instance where no review is required.
  item.review_decision = proto::ChangeRequestReviewDecision::Unknown;
  if (node.review_decision) {
    switch (*node.review_decision) {
      case github::ReviewDecision::Approved: item.review_decision = proto::ChangeRequestReviewDecision::Approved; break;
      case github::ReviewDecision::ChangesRequested:
        item.review_decision = proto::ChangeRequestReviewDecision::ChangesRequested;
        break;
      case github::ReviewDecision::ReviewRequired:
        item.review_decision = proto::ChangeRequestReviewDecision::ReviewRequired;
        break;
    }
  }
  item.additions = node.additions;
  item.deletions = node.deletions;
  switch (node.mergeable) {
    case github::Mergeable::Mergeable: item.mergeability = proto::ChangeRequestMergeability::Mergeable; break;
    case github::Mergeable::Conflicting: item.mergeability = proto::ChangeRequestMergeability::Conflicting; break;
    case github::Mergeable::Unknown: item.mergeability = proto::ChangeRequestMergeability::Unknown; break;
  }
  item.created_at = node.created_at;
  item.updated_at = node.updated_at;
  return item;
}

base::Timestamp now_utc() { return base::Timestamp::from_ms(base::now_ms()); }

// GraphQL request body {"query":…,"variables":…} as compact text.
std::string graphql_body(std::string_view query, const json::Value& variables) {
  // The query is encoded as a JSON string and the variables as JSON beside it, so quotes and line
  // breaks in a comment's text need no further care.
  return "{\"query\":" + json::to_text(std::string(query)) + ",\"variables\":" + json::to_text(variables) + "}";
}

// Page info's next cursor: none on the last page; a cursor seen before, or
// one outside the cursor rule, fails the walk.
GitHubResult<std::optional<std::string>> next_cursor(const json::Node* connection, std::set<std::string>& seen) {
  const auto refuse = github_failure(Kind::Decode);
  // A missing connection takes the same path as a missing hasNextPage, so callers may pass null
  // and get a refusal.
  const json::Node* has_next = connection ? member_at(*connection, {"pageInfo", "hasNextPage"}) : nullptr;
  if (!has_next || !has_next->is_bool()) return refuse;
  // The last page is a success with an empty optional, which callers must tell apart from the
  // failures around it.
  if (!has_next->as_bool()) return std::optional<std::string>();
  const json::Node* end = member_at(*connection, {"pageInfo", "endCursor"});
  if (!end || !end->is_string() || !proto::valid_page_cursor(end->as_string())) return refuse;
  std::string cursor(end->as_string());
  // Remembering the cursors guarantees that the walk ends: if the pages answer with A, B and then
  // A again, the third is refused instead of being followed in a circle.
  if (!seen.insert(cursor).second) return refuse;
  return std::optional<std::string>(std::move(cursor));
}

// Builds a JSON object by writing its text and parsing that again. Keys and values are both
// encoded by the JSON writer; the caller has to see to it that no key comes twice.
json::Value object_of(std::initializer_list<std::pair<std::string_view, json::Value>> members) {
  std::string text = "{";
  bool first = true;
  for (const auto& [key, value] : members) {
    if (!first) text += ',';
    first = false;
    text += json::to_text(std::string(key)) + ":" + json::to_text(value);
  }
  text += "}";
  return json::parse_own(text);
}

// Encoded first, so text with quotes or control characters parses back to the same string.
json::Value string_value(std::string_view text) { return json::parse_own(json::to_text(std::string(text))); }
// Gives a JSON number and not a string, as the queries declare $number as Int.
json::Value number_value(std::uint64_t n) { return json::parse_own(std::to_string(n)); }

}  // namespace

GitHubCli::GitHubCli(std::shared_ptr<ProcessRunner> runner)
    : runner_(std::move(runner)), cache_(std::make_unique<PrRequestCache>()) {}

// The cache goes first, while the runner and the account state still exist, because the fetches
// handed to it hold a bare pointer to this object.
GitHubCli::~GitHubCli() { cache_.reset(); }

// The object has to live in a shared_ptr, since await_change_request_details calls
// shared_from_this.
std::shared_ptr<GitHubCli> GitHubCli::create(std::shared_ptr<ProcessRunner> runner) {
  return std::shared_ptr<GitHubCli>(new GitHubCli(std::move(runner)));
}

// Without a store, list pages come from the request cache or from `gh` alone. The pointer is read
// without a lock elsewhere, so attach the store before requests start.
void GitHubCli::attach_store(const std::filesystem::path& file) {
  store_ = std::make_shared<store::ChangeRequestStore>(file);
}

// The login `gh` has in its configuration for the host, or none when it cannot be told. It is read
// from `gh config` and not asked of GitHub, and it is remembered for kAccountFor. May block for
// the length of a `gh` run.
std::optional<std::string> GitHubCli::viewer_login() {
  // A token in the environment takes the place of the configured account and may belong to
  // somebody else, so the configured login would be the wrong name.
  for (const char* name : {"GH_TOKEN", "GITHUB_TOKEN"})
    if (const char* set = std::getenv(name); set && *set) return std::nullopt;
  // Held while `gh` runs, so that callers arriving together wait for one answer instead of each
  // starting a process. known_scope only tries this lock for that reason.
  std::lock_guard lock(account_mutex_);
  const auto now = cache_->now();
  // A remembered "none" is answered too, so a failing `gh` is not started again before the time is
  // up.
  if (account_ && now - account_->read_at < kAccountFor) return account_->login;
  ProcessRequest request = github_request();
  request.args = {"config", "get", "user", "-h", github_web_host()};
  request.timeout = std::chrono::seconds(5);
  auto out = runner_->run(std::move(request));
  std::optional<std::string> login;
  if (out && out->success && !out->stdout_truncated) {
    std::string text(base::trim_white_space(base::decode_utf8_lossy(out->stdout_bytes)));
    // GitHub logins have at most 39 letters, digits and hyphens. Anything else counts as unknown,
    // which also keeps line breaks out of the scope text, where a line break separates host and
    // account.
    const bool fits = !text.empty() && text.size() <= 39 && std::ranges::all_of(text, [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    });
    if (fits) login = std::move(text);
  }
  // `now` was read before `gh` started, so the time its run took counts towards the age of the
  // answer.
  account_ = Account{now, login};
  return login;
}

// The scope if it can be told at once, without running `gh` or waiting for a lock; none means that
// request_scope has to be asked. A known scope has the same text as request_scope builds, so both
// lead to the same cache entries.
std::optional<std::string> GitHubCli::known_scope() {
  for (const char* name : {"GH_TOKEN", "GITHUB_TOKEN"})
    if (const char* set = std::getenv(name); set && *set) return github_web_host() + "\n";
  // If the lock is taken, another thread may be waiting for `gh` under it. Giving up at once keeps
  // the calling coroutine from blocking its thread.
  std::unique_lock lock(account_mutex_, std::try_to_lock);
  if (!lock || !account_ || cache_->now() - account_->read_at >= kAccountFor) return std::nullopt;
  return github_web_host() + "\n" + account_->login.value_or("");
}

// The host, a line break and the login: host "github.com" and login "octo" give
// "github.com\nocto", and an unknown login leaves the part after the break empty. Can block, as
// viewer_login may run `gh`.
std::string GitHubCli::request_scope() {
  // A rate limit is GitHub's word about one account on one host.
  return github_web_host() + "\n" + viewer_login().value_or("");
}

namespace {

// The key an answer is kept under: the answers are the account's own too
// ("@me" searches, what the viewer wrote or was asked to review), so one
// account is never given another's. The account goes last, so that
// forgetting by a key's beginning still reaches every account's answers.
std::string account_key(const std::string& key, const std::string& scope) {
  // Takes what follows the first line break of the scope: key "K" with scope "h\nme" gives
  // "K\nme", and with an unknown login "K\n".
  const std::size_t cut = scope.find('\n');
  return key + "\n" + (cut == std::string::npos ? std::string() : scope.substr(cut + 1));
}

}  // namespace

// Blocking way into the cache. The account is part of the key and has to be known first, so even
// an answer already cached can cost one `gh config` run. The scope is also passed by itself, for
// the rate limits.
PrRequestCache::Result GitHubCli::cached_request(const std::string& key, bool refresh, PrRequestCache::Request request) {
  std::string scope = request_scope();
  return cache_->cached_request(account_key(key, scope), refresh, scope, std::move(request));
}

// --- list pages ---------------------------------------------------------------

GitHubResult<std::pair<proto::ChangeRequestPage, std::optional<std::string>>> GitHubCli::fetch_scoped_search(
    std::string_view repository, ChangeRequestFilter filter, const std::optional<std::string>& after) {
  // Checked before the name is put into the search text, where a space would begin another
  // qualifier. The split below relies on the slash being there.
  if (!proto::valid_pr_repository(repository)) return github_failure(Kind::Unavailable);
  const auto slash = repository.find('/');
  const std::string owner(repository.substr(0, slash));
  const std::string name(repository.substr(slash + 1));
  // Stays empty for All. Reviewing on "a/b" searches for "is:pr is:open review-requested:@me
  // repo:a/b sort:updated-desc".
  std::string_view qualifier;
  if (filter == ChangeRequestFilter::Authored) qualifier = "author:@me ";
  if (filter == ChangeRequestFilter::Reviewing) qualifier = "review-requested:@me ";
  ProcessRequest request = github_request();
  request.args = {"api",
                  "graphql",
                  "-f",
                  "query=" + std::string(kSearchQuery),
                  "-f",
                  "owner=" + owner,
                  "-f",
                  "name=" + name,
                  "-f",
                  "search=is:pr is:open " + std::string(qualifier) + "repo:" + std::string(repository) +
                      " sort:updated-desc"};
  // Left out for the first page; GraphQL then takes $after as null and starts at the beginning.
  if (after) {
    if (!proto::valid_page_cursor(*after)) return github_failure(Kind::Decode);
    request.args.push_back("-f");
    request.args.push_back("after=" + *after);
  }
  auto out = runner_->run(std::move(request));
  if (!out) return std::unexpected(*github_run_failure(out));
  std::optional<github::SearchResponse> answer;
  if (!out->stdout_truncated)
    if (auto read = github::read_search_response(out->stdout_bytes)) answer = std::move(*read);
  // A failed exit alone does not discard the answer: `gh` also exits with an error when GraphQL
  // sends errors next to usable data. The data is used if the repository came through. Otherwise
  // the failure is judged from the error output, or is Decode when `gh` itself reported success.
  if (!answer || (!out->success && !answer->repository)) {
    if (!out->success) return std::unexpected(classify_github_failure(out->stderr_bytes));
    return github_failure(Kind::Decode);
  }
  // This name may be searched for next by fetch_scoped_page, so it has to meet the same rule as a
  // name given by a caller.
  if (answer->repository && !proto::valid_pr_repository(*answer->repository)) return github_failure(Kind::Decode);
  proto::ChangeRequestPage page;
  for (const auto& node : answer->nodes) {
    // GraphQL puts null in place of a hit it could not deliver; such a hit is passed over and does
    // not fail the page.
    if (!node) continue;
    auto item = to_list_item(*node);
    if (!item) return std::unexpected(item.error());
    page.items.push_back(std::move(*item));
  }
  for (auto& item : page.items) {
    // With errors in the answer, a missing check or review request may just be the part that
    // failed. These marks are therefore set back to unknown, while title, state and the other
    // plain fields are kept.
    if (!answer->errors.empty()) {
      item.ci = {proto::CiState::Unknown, 0};
      item.viewer_did_author.reset();
      item.viewer_review_requested.reset();
    }
    // Must follow the reset above: a hit of an "author:@me" or "review-requested:@me" search has
    // the mark by the search itself, whatever else failed.
    if (filter == ChangeRequestFilter::Authored) item.viewer_did_author = true;
    if (filter == ChangeRequestFilter::Reviewing) item.viewer_review_requested = true;
  }
  if (page.items.size() > 50) page.items.resize(50);
  // Newest first. Repository and number break ties, so rows with equal times keep the same order
  // from one fetch to the next.
  std::ranges::stable_sort(page.items, [](const auto& a, const auto& b) {
    if (a.updated_at != b.updated_at) return a.updated_at > b.updated_at;
    if (a.repository != b.repository) return a.repository < b.repository;
    return a.number < b.number;
  });
  // Unlike next_cursor, an unusable cursor is no failure here: the page is still shown and the
  // list ends with it. An empty page offers no next one either.
  if (!page.items.empty() && answer->page_info && answer->page_info->has_next_page && answer->page_info->end_cursor &&
      proto::valid_page_cursor(*answer->page_info->end_cursor))
    page.next_cursor = answer->page_info->end_cursor;
  // The count of the whole search, not of this page: 120 hits give 120 on a page of 50.
  page.total_count = answer->issue_count;
  page.fetched_at = now_utc();
  return std::pair{std::move(page), std::move(answer->repository)};
}

// Fetches one page for the cache, which keeps answers as JSON. It runs one search, or two if the
// repository turns out to have another name.
GitHubResult<json::Value> GitHubCli::fetch_scoped_page(std::string_view repository, ChangeRequestFilter filter,
                                                       const std::optional<std::string>& after) {
  auto first = fetch_scoped_search(repository, filter, after);
  if (!first) return std::unexpected(first.error());
  auto [page, canonical] = std::move(*first);
  // An empty page by itself is common and costs no second search. A name that differs just in case
  // is no rename: "Old/X" for "old/x" stops here, "new/x" for "old/x" searches again.
  if (!after && page.items.empty() && canonical && !ascii_iequals(*canonical, repository)) {
    // Renamed or moved: GitHub's own name finds the pull requests.
    auto second = fetch_scoped_search(*canonical, filter, std::nullopt);
    if (!second) return std::unexpected(second.error());
    page = std::move(second->first);
  }
  return json::to_value(page);
}

// Answers from up to three places in turn: the store on disk if `cached` allows it, the request
// cache, then `gh`. `refresh` skips the store and is passed on to the cache. A first page that did
// not come from the store is saved there before it is returned.
GitHubResult<proto::ChangeRequestPage> GitHubCli::list_change_request_page(std::string_view repository,
                                                                           ChangeRequestFilter filter,
                                                                           const std::optional<std::string>& after,
                                                                           bool refresh, bool cached) {
  if (!proto::valid_pr_repository(repository)) return github_failure(Kind::Unavailable);
  if (after && !proto::valid_page_cursor(*after)) return github_failure(Kind::Decode);
  std::optional<std::string> account;
  // The store holds first pages by account. If the account is unknown, as with a token in the
  // environment, the store is left out for both reading and saving.
  if (!after && store_) account = viewer_login();
  // GitHub ignores case in repository names, so "A/b" and "a/B" share one cache entry and one
  // stored row.
  const std::string repo_key = ascii_lowercase(repository);
  if (cached && !refresh && account) {
    // No age is checked here; the page carries its original fetched_at, from which a caller can
    // judge how old it is.
    if (auto stored = store_->load_query(*account, repo_key, filter_name(filter)); stored && *stored) {
      proto::ChangeRequestPage page;
      bool whole = true;
      for (const auto& text : (*stored)->items) {
        auto item = json::read_text<proto::ChangeRequestListItem>(text);
        if (!item) {
          // One unreadable item drops the whole stored page and falls through to a fetch, as a
          // shortened list would look complete.
          whole = false;
          break;
        }
        page.items.push_back(std::move(*item));
      }
      if (whole) {
        page.next_cursor = (*stored)->next_cursor;
        if ((*stored)->total_count && *(*stored)->total_count >= 0)
          page.total_count = static_cast<std::uint64_t>(*(*stored)->total_count);
        page.fetched_at = base::Timestamp::from_ms((*stored)->fetched_at);
        return page;
      }
    }
  }
  // The first page of authored pull requests of "a/b" has the key "list:a/b:Authored:", and later
  // pages have their cursor at the end.
  const std::string key =
      "list:" + repo_key + ":" + std::string(filter_key(filter)) + ":" + after.value_or(std::string());
  // The texts are copied into the closure, since the caller's views may be gone when it runs;
  // `this` is a bare pointer, which the destructor's order allows for.
  auto value = cached_request(key, refresh, [self = this, repo_key, filter, after] {
    return self->fetch_scoped_page(repo_key, filter, after);
  });
  if (!value) return std::unexpected(value.error());
  auto page = json::read_value<proto::ChangeRequestPage>(**value);
  if (!page) return github_failure(Kind::Decode);
  if (account) {
    store::ChangeRequestPage row;
    row.account = *account;
    row.repository = repo_key;
    row.filter = filter_name(filter);
    // A page answered by the request cache keeps the time of its real fetch, so saving it again
    // does not make it look newer.
    row.fetched_at = page->fetched_at ? page->fetched_at->to_ms() : base::now_ms();
    row.next_cursor = page->next_cursor;
    // The row's count is signed. One above INT64_MAX is left out instead of turning negative.
    if (page->total_count && *page->total_count <= static_cast<std::uint64_t>(INT64_MAX))
      row.total_count = static_cast<std::int64_t>(*page->total_count);
    for (const auto& item : page->items) row.pull_requests.emplace_back(item.url, json::to_text(item));
    // The store is a convenience: a failed save is logged and the page is returned all the same.
    if (!store_->save(row)) TAVIK_LOG_DEBUG("tavik_engine::change_request_store", "pull request board cache write skipped");
  }
  return std::move(*page);
}

// --- fetches ------------------------------------------------------------------

GitHubResult<json::Value> GitHubCli::fetch_compare_diff(std::string_view url, std::string_view base,
                                                        std::string_view head) {
  auto address = validated_pull_request_url(url);
  if (!address) return github_failure(Kind::Decode);
  ProcessRequest request = github_request();
  // The three dots compare `head` with its merge base, as a pull request's own diff does.
  // details_lookup has made sure that both commits are hex, so neither can alter the path.
  request.args = {"api",
                  "repos/" + address->owner + "/" + address->repo + "/compare/" + std::string(base) + "..." +
                      std::string(head),
                  "-H", "Accept: application/vnd.github.diff"};
  auto out = runner_->run(std::move(request));
  if (auto failure = github_run_failure(out)) return std::unexpected(*failure);
  // The diff is wrapped in a JSON string because the cache holds JSON values. Bytes that are not
  // UTF-8 are replaced on the way.
  return string_value(base::decode_utf8_lossy(out->stdout_bytes));
}

// Asks GitHub for the repository's present name. A reply without a repository gives an empty JSON
// value and not a failure, so "no such name" stays apart from a `gh` run that went wrong.
GitHubResult<json::Value> GitHubCli::fetch_canonical_repository(std::string_view candidate) {
  const auto slash = candidate.find('/');
  if (slash == std::string_view::npos) return github_failure(Kind::Unavailable);
  ProcessRequest request = github_request();
  request.args = {"api",
                  "graphql",
                  "-f",
                  "query=" + std::string(kCanonicalQuery),
                  "-f",
                  "owner=" + std::string(candidate.substr(0, slash)),
                  "-f",
                  "name=" + std::string(candidate.substr(slash + 1))};
  auto answer = run_github(*runner_, std::move(request));
  if (!answer) return std::unexpected(answer.error());
  const json::Node* repository = member_at(**answer, {"data", "repository"});
  if (!repository || !repository->is_object()) return json::Value();
  const json::Node* name = repository->find("nameWithOwner");
  return name ? json::Value::copy_of(*name) : json::Value();
}

// --- details --------------------------------------------------------------------

GitHubResult<GitHubCli::Lookup> GitHubCli::details_lookup(std::string_view url,
                                                            const std::optional<std::string>& head_oid,
                                                            const std::optional<std::string>& base_oid, bool diff) {
  // Prepares a detail or diff request without starting it. The blocking and the awaiting caller
  // both use this, so they meet in the same cache entry.
  auto address = validated_pull_request_url(url);
  if (!address) return std::unexpected(address.error());
  // The commits end up in the key and in a request path, so anything but hex is refused before
  // either is built.
  if ((head_oid && !is_hex_oid(*head_oid)) || (base_oid && !is_hex_oid(*base_oid))) return github_failure(Kind::Decode);
  Lookup lookup;
  // The detail of U without commits has the key "false:U::"; its diff from base b to head h has
  // "true:U:h:b". invalidate_change_request relies on this order of the parts.
  lookup.key = std::string(diff ? "true" : "false") + ":" + address->canonical + ":" + head_oid.value_or("") + ":" +
               base_oid.value_or("");
  lookup.fetch = [self = this, canonical = address->canonical, diff, head_oid, base_oid]() {
    // A comparison needs both commits. With just one of them, the pull request's current diff is
    // fetched, and the commit given serves merely to keep the cache entries apart.
    if (diff && head_oid && base_oid) return self->fetch_compare_diff(canonical, *base_oid, *head_oid);
    return self->fetch_pull_request(canonical, diff);
  };
  return lookup;
}

// Blocks the calling thread until the answer is there; await_change_request_details is the form
// for coroutines.
GitHubResult<json::Value> GitHubCli::change_request_details(std::string_view url, bool refresh,
                                                            const std::optional<std::string>& head_oid,
                                                            const std::optional<std::string>& base_oid, bool diff) {
  auto lookup = details_lookup(url, head_oid, base_oid, diff);
  if (!lookup) return std::unexpected(lookup.error());
  return cached_request(lookup->key, refresh, std::move(lookup->fetch));
}

// The texts are taken by value because a coroutine may be resumed after its caller's strings have
// gone. The key is built as in cached_request, so both forms share their answers.
Task<GitHubResult<json::Value>> GitHubCli::await_change_request_details(std::string url, bool refresh,
                                                                        std::optional<std::string> head_oid,
                                                                        std::optional<std::string> base_oid,
                                                                        bool diff) {
  auto lookup = details_lookup(url, head_oid, base_oid, diff);
  if (!lookup) co_return std::unexpected(lookup.error());
  std::optional<std::string> scope = known_scope();
  // The known account spares a thread of its own; otherwise the question is moved off the
  // coroutine's thread, as it blocks.
  if (!scope) {
    // Telling the account runs `gh` too.
    std::function<std::string()> scope_job = [self = shared_from_this()] { return self->request_scope(); };
    scope = co_await on_own_thread("gh-account", std::move(scope_job));
    // None here means that the thread gave no result. An unknown login is different: it still
    // gives a scope, with an empty account.
    if (!scope) co_return github_failure(Kind::Failed);
  }
  std::string key = account_key(lookup->key, *scope);
  co_return co_await cache_->request(std::move(key), refresh, std::move(*scope), std::move(lookup->fetch));
}

// Fetches a diff with one `gh` run, or a detail with several. For a detail the first answer is
// essential, while the metadata and the review threads are additions whose failure leaves a poorer
// detail instead of an error.
GitHubResult<json::Value> GitHubCli::fetch_pull_request(std::string_view url, bool diff) {
  auto address = validated_pull_request_url(url);
  if (!address) return std::unexpected(address.error());
  ProcessRequest request = github_request();
  if (diff)
    request.args = {"pr", "diff", address->canonical, "--color=never"};
  else
    request.args = {"pr", "view", address->canonical, "--json", std::string(kDetailFields)};
  // Passed as a copy, because the same request may be run again below.
  auto out = runner_->run(request);
  // The retry replaces the last argument, so the field list has to stay at the end of the command.
  if (!diff && out && !out->success && out->stderr_bytes.find("Unknown JSON field: \"baseRefOid\"") != std::string::npos) {
    // gh before 2.25 has no baseRefOid field: ask without it (the detail then
    // carries no base commit).
    request.args.back() = std::string(kDetailFieldsWithoutBaseOid);
    out = runner_->run(request);
  }
  if (auto failure = github_run_failure(out)) return std::unexpected(*failure);
  if (diff) return string_value(base::decode_utf8_lossy(out->stdout_bytes));

  auto parsed = json::parse(out->stdout_bytes);
  if (!parsed) return github_failure(Kind::Decode);
  // Noted before remove_nulls takes null members away. A rollup that was null still counts as
  // reported, and its CI is worked out from an empty list; without the member, the CI field is
  // left as it was read.
  const bool had_rollup = (*parsed)->is_object() && (*parsed)->find("statusCheckRollup");
  const json::Value cleaned = remove_nulls(**parsed);
  auto detail = json::read_value<proto::ChangeRequestDetail>(*cleaned);
  if (!detail) return github_failure(Kind::Decode);
  if (had_rollup) detail->ci = proto::ChangeRequestCi::from_checks(detail->status_check_rollup);

  // The metadata is matched by head commit, so without a proper one the second question would be
  // of no use.
  if (is_hex_oid(detail->head_ref_oid)) {
    // The address GitHub gave in the detail is preferred over the one asked for, as the repository
    // may have been renamed or moved.
    auto own = validated_pull_request_url(detail->url.empty() ? std::string_view(url) : std::string_view(detail->url));
    if (own) {
      ProcessRequest meta = github_request();
      // -F sends the number as an integer, which Int! demands; -f would send it as a string.
      meta.args = {"api",          "graphql", "-f", "query=" + std::string(kMetadataQuery), "-f",
                   "owner=" + own->owner, "-f", "name=" + own->repo, "-F", "number=" + own->number_text};
      auto answer = run_github(*runner_, std::move(meta));
      const json::Node* errors = answer ? member_at(**answer, {"errors"}) : nullptr;
      const json::Node* pr = answer ? member_at(**answer, {"data", "repository", "pullRequest"}) : nullptr;
      // Any GraphQL error makes the metadata count for nothing, and the detail stays as `gh pr
      // view` gave it.
      if (answer && !(errors && errors->is_array() && errors->size() > 0) && pr) {
        if (auto metadata = github::read_metadata(*pr)) {
          const json::Node* login = member_at(**answer, {"data", "viewer", "login"});
          // Taken before the commits are compared, since who is looking does not depend on the
          // head.
          detail->viewer_login =
              login && login->is_string() ? std::optional<std::string>(login->as_string()) : std::nullopt;
          // Three cases: a null rollup means the commit has no checks and offers an empty list, a
          // rollup with nodes offers those, and anything else offers nothing, so that the list
          // already read is judged below.
          std::optional<std::vector<proto::ChangeRequestCheck>> offered;
          if (metadata->rollup_presence == github::PrMetadata::Rollup::Null)
            offered.emplace();
          else if (metadata->rollup_presence == github::PrMetadata::Rollup::Present && metadata->rollup.contexts.nodes)
            offered = github::checks_from_contexts(*metadata->rollup.contexts.nodes);
          const auto fields = metadata->into_fields();
          // The two answers come from separate runs, and a push may have landed in between. Checks
          // and viewer marks are taken over when both name the same head commit.
          if (fields.head_ref_oid == detail->head_ref_oid) {
            if (offered)
              detail->status_check_rollup = std::move(*offered);
            else if (fields.ci.state != detail->ci.state)
              detail->status_check_rollup.clear();
            detail->ci = fields.ci;
            detail->viewer_did_author = fields.viewer_did_author;
            detail->viewer_review_requested = fields.viewer_review_requested;
          } else {
            // The heads differ, so neither set of checks can be tied to the commit shown; unknown
            // is better than another commit's result.
            detail->ci = {proto::CiState::Unknown, 0};
            detail->status_check_rollup.clear();
          }
        }
      }
    }
  }
  // An empty list means that there are no threads, while a reset one means that they could not be
  // read.
  if (auto threads = fetch_threads(url))
    detail->review_threads = std::move(*threads);
  else
    detail->review_threads.reset();
  return json::to_value(*detail);
}

// Reads all review threads with all their comments, page by page in two nested walks. It is all or
// nothing: one bad page fails the call, so a caller never takes part of a discussion for the
// whole.
GitHubResult<std::vector<proto::ChangeRequestReviewThread>> GitHubCli::fetch_threads(std::string_view url) {
  auto address = validated_pull_request_url(url);
  if (!address) return std::unexpected(address.error());
  std::size_t budget = kThreadBudget;
  const auto refuse = github_failure(Kind::Decode);
  // Runs one query against the shared budget. It differs from github_graphql in counting bytes and
  // in removing nulls, so that a null line or path reads like an absent one.
  auto graphql = [&](std::string_view query, const json::Value& variables) -> GitHubResult<json::Value> {
    ProcessRequest request = github_request();
    request.args = {"api", "graphql", "--input", "-"};
    request.stdin_bytes = graphql_body(query, variables);
    auto out = runner_->run(std::move(request));
    if (!out || !out->success) return std::unexpected(*github_run_failure(out));
    // Compared before subtracting, as the budget is unsigned and would wrap. After a page of 5
    // MiB, 3 MiB are left, and a next page of 4 MiB is refused.
    if (out->stdout_bytes.size() > budget) return refuse;
    budget -= out->stdout_bytes.size();
    if (out->stdout_truncated) return refuse;
    auto parsed = json::parse(out->stdout_bytes);
    // Errors refuse the page even when data came with them, since a thread could be missing from
    // it unnoticed.
    if (!parsed || ((*parsed)->is_object() && (*parsed)->find("errors"))) return refuse;
    return remove_nulls(**parsed);
  };
  const json::Value number = number_value(address->number);
  std::set<std::string> thread_cursors;
  std::vector<proto::ChangeRequestReviewThread> threads;
  json::Value after;
  while (true) {
    auto page = graphql(kThreadQuery, object_of({{"owner", string_value(address->owner)},
                                                 {"name", string_value(address->repo)},
                                                 {"number", number},
                                                 {"after", after}}));
    if (!page) return std::unexpected(page.error());
    const json::Node* connection = member_at(**page, {"data", "repository", "pullRequest", "reviewThreads"});
    const json::Node* nodes = connection ? connection->find("nodes") : nullptr;
    // Also reached when the repository or the pull request is null in the answer, as the path then
    // ends early.
    if (!nodes || !nodes->is_array()) return refuse;
    for (const json::Node& node : nodes->items()) {
      if (!node.is_object()) return refuse;
      // Copied out of the page, because later comment pages take its place while the walk goes on.
      json::Value comments = node.find("comments") ? json::Value::copy_of(*node.find("comments")) : json::Value();
      // The thread's own members; its comments are read page by page below.
      std::string text = "{";
      bool first = true;
      // GraphQL gives `comments` as an object with page information, whereas the thread type holds
      // a plain list. The member is left out of the text so that the thread can be read, and the
      // list is filled below.
      for (const auto& member : node.members()) {
        if (member.name() == "comments") continue;
        text += std::string(first ? "" : ",") + json::to_text(std::string(member.name())) + ":" +
                json::to_text(json::Value::copy_of(member.value));
        first = false;
      }
      text += "}";
      auto thread = json::read_text<proto::ChangeRequestReviewThread>(text);
      if (!thread) return refuse;
      // A fresh set for each thread, as the cursors of one thread's comments say nothing about
      // those of another.
      std::set<std::string> comment_cursors;
      json::Value connection_value = comments;
      // The first round uses the comments that came with the thread. A thread with 250 comments
      // costs two further queries, for comments 101 to 200 and 201 to 250.
      while (true) {
        const json::Node* comment_nodes = connection_value->is_object() ? connection_value->find("nodes") : nullptr;
        if (!comment_nodes) return refuse;
        auto read = json::read_value<std::vector<proto::ChangeRequestComment>>(*comment_nodes);
        if (!read) return refuse;
        for (auto& comment : *read) thread->comments.push_back(std::move(comment));
        auto cursor = next_cursor(&*connection_value, comment_cursors);
        if (!cursor) return std::unexpected(cursor.error());
        if (!*cursor) break;
        auto more = graphql(kCommentQuery, object_of({{"id", string_value(thread->id)}, {"after", string_value(**cursor)}}));
        if (!more) return std::unexpected(more.error());
        const json::Node* next = member_at(**more, {"data", "node", "comments"});
        // If the thread has vanished meanwhile, the empty value is refused at the top of the loop,
        // so a half-read thread is not kept.
        connection_value = next ? json::Value::copy_of(*next) : json::Value();
      }
      threads.push_back(std::move(*thread));
    }
    auto cursor = next_cursor(connection, thread_cursors);
    if (!cursor) return std::unexpected(cursor.error());
    if (!*cursor) return threads;
    after = string_value(**cursor);
  }
}

// --- writes ---------------------------------------------------------------------

void GitHubCli::invalidate_change_request(std::string_view canonical_url) {
  // Drops the detail for every commit and account, as these come later in the key. The closing
  // colon keeps ".../pull/1" from also matching ".../pull/12". Diffs, under "true:", stay, since a
  // comment does not change them.
  cache_->remove_prefix("false:" + std::string(canonical_url) + ":");
}

// Runs one query with its body on standard input. An "errors" member is a failure even if data
// stands next to it, so callers may take a result as complete.
GitHubResult<json::Value> GitHubCli::github_graphql(std::string_view query, const json::Value& variables) {
  ProcessRequest request = github_request();
  request.args = {"api", "graphql", "--input", "-"};
  request.stdin_bytes = graphql_body(query, variables);
  auto answer = run_github(*runner_, std::move(request));
  if (!answer) return answer;
  if ((*answer)->is_object() && (*answer)->find("errors")) return github_failure(Kind::Decode);
  return answer;
}

namespace {

// The member names a created comment comes under: GitHub's REST answer and
// its GraphQL reply name the same things apart.
struct CommentKeys {
  std::string_view id, url, author, created_at;
};

// Reads the comment GitHub returns after a write. The body is the one member it insists on; the
// id, address, author or time is left empty when absent, because the comment exists already and
// should still be shown.
GitHubResult<proto::ChangeRequestComment> created_comment(const json::Node* answer, const CommentKeys& keys) {
  if (!answer) return github_failure(Kind::Decode);
  const auto text = [answer](std::initializer_list<std::string_view> path) {
    const json::Node* at = member_at(*answer, path);
    return at && at->is_string() ? std::string(at->as_string()) : std::string();
  };
  const json::Node* body = member_at(*answer, {"body"});
  if (!body || !body->is_string()) return github_failure(Kind::Decode);
  proto::ChangeRequestComment comment;
  comment.id = text({keys.id});
  comment.url = text({keys.url});
  comment.author.login = text({keys.author, "login"});
  comment.body = std::string(body->as_string());
  comment.created_at = text({keys.created_at});
  // Not read from the answer: whoever posted the comment is the viewer.
  comment.viewer_did_author = true;
  return comment;
}

GitHubResult<proto::ChangeRequestComment> graphql_comment(const json::Node* comment) {
  return created_comment(comment, {"id", "url", "author", "createdAt"});
}

}  // namespace

// Takes REST's node_id and not its numeric id, so that comments have the same kind of id whether
// they come from REST or from GraphQL.
GitHubResult<proto::ChangeRequestComment> rest_comment(const json::Node& answer) {
  return created_comment(&answer, {"node_id", "html_url", "user", "created_at"});
}

namespace {
// A comment on the pull request as a whole, which GitHub's REST interface treats as a comment on
// an issue.
struct IssueCommentBody {
  std::string body;
  static constexpr auto json =
      json::record<IssueCommentBody>("IssueCommentBody", json::field<&IssueCommentBody::body>("body"));
};
// A comment on one line of a file. The member names are those GitHub expects, and commit_id says
// which version of the file the line number counts in.
struct ReviewCommentBody {
  std::string body;
  std::string commit_id;
  std::string path;
  std::uint64_t line = 0;
  std::string side;
  using T = ReviewCommentBody;
  static constexpr auto json = json::record<T>("ReviewCommentBody", json::field<&T::body>("body"),
                                               json::field<&T::commit_id>("commit_id"), json::field<&T::path>("path"),
                                               json::field<&T::line>("line"), json::field<&T::side>("side"));
};
}  // namespace

// A REST write of a comment: POSTed to `path` of the pull request's
// repository ("issues" or "pulls"), `body` on gh's standard input.
GitHubResult<proto::ChangeRequestComment> GitHubCli::post_comment(const PullRequestAddress& address,
                                                                  std::string_view kind, std::string body) {
  ProcessRequest request = github_request();
  request.args = {"api", "--method", "POST",
                  "repos/" + address.owner + "/" + address.repo + "/" + std::string(kind) + "/" + address.number_text +
                      "/comments",
                  "--input", "-"};
  request.stdin_bytes = std::move(body);
  auto out = runner_->run(std::move(request));
  if (!out || !out->success) return std::unexpected(*github_run_failure(out));
  // Done as soon as `gh` reports success and before its answer is read: the comment exists by
  // then, even if the answer turns out to be unreadable and the call fails.
  invalidate_change_request(address.canonical);
  if (out->stdout_truncated) return github_failure(Kind::Decode);
  auto answer = json::parse(out->stdout_bytes);
  if (!answer) return github_failure(Kind::Decode);
  return rest_comment(**answer);
}

GitHubResult<proto::ChangeRequestComment> GitHubCli::post_change_request_comment(std::string_view url,
                                                                                std::string_view body) {
  auto address = validated_pull_request_url(url);
  if (!address) return std::unexpected(address.error());
  if (!proto::valid_comment_body(body)) return github_failure(Kind::Decode);
  // "issues" leads to the general conversation; "pulls", used by post_review_comment, leads to the
  // comments on lines.
  return post_comment(*address, "issues", json::to_text(IssueCommentBody{std::string(body)}));
}

GitHubResult<proto::ChangeRequestComment> GitHubCli::post_review_comment(std::string_view url, std::string_view body,
                                                                        const proto::ReviewLine& line) {
  auto address = validated_pull_request_url(url);
  if (!address) return std::unexpected(address.error());
  // Text and line are checked before anything is sent, so a refusal here means that nothing was
  // posted.
  if (!proto::valid_comment_body(body) || !proto::valid_review_line(line)) return github_failure(Kind::Decode);
  return post_comment(*address, "pulls",
                      json::to_text(ReviewCommentBody{std::string(body), line.commit_id, line.path, line.line, line.side}));
}

GitHubResult<proto::ChangeRequestComment> GitHubCli::reply_review_thread(std::string_view url, std::string_view thread,
                                                                        std::string_view body) {
  auto address = validated_pull_request_url(url);
  if (!address) return std::unexpected(address.error());
  if (!proto::valid_node_id(thread) || !proto::valid_comment_body(body)) return github_failure(Kind::Decode);
  auto answer =
      github_graphql(kReplyMutation, object_of({{"thread", string_value(thread)}, {"body", string_value(body)}}));
  // Done before the result is looked at, because a failure does not prove that nothing happened:
  // GitHub may have added the reply although its answer was lost. Dropping the cached detail for
  // nothing just costs another fetch.
  invalidate_change_request(address->canonical);
  if (!answer) return std::unexpected(answer.error());
  return graphql_comment(member_at(**answer, {"data", "addPullRequestReviewThreadReply", "comment"}));
}

// Resolves or reopens a thread and returns the state GitHub reports afterwards, which callers
// should trust over the state they asked for.
GitHubResult<bool> GitHubCli::set_review_thread_resolved(std::string_view url, std::string_view thread, bool resolved) {
  auto address = validated_pull_request_url(url);
  if (!address) return std::unexpected(address.error());
  if (!proto::valid_node_id(thread)) return github_failure(Kind::Decode);
  // The name serves twice, in the query and as the path of the answer below, so the two cannot
  // drift apart. One of two fixed words is spliced in, while the thread's id travels as a
  // variable.
  const std::string mutation = resolved ? "resolveReviewThread" : "unresolveReviewThread";
  const std::string query = "mutation($thread:ID!) { " + mutation + "(input:{threadId:$thread}) { thread { isResolved } } }";
  auto answer = github_graphql(query, object_of({{"thread", string_value(thread)}}));
  invalidate_change_request(address->canonical);
  if (!answer) return std::unexpected(answer.error());
  const json::Node* state = member_at(**answer, {"data", mutation, "thread", "isResolved"});
  // A missing state is a failure and is not taken as unresolved, although the change may have been
  // made.
  if (!state || !state->is_bool()) return github_failure(Kind::Decode);
  return state->as_bool();
}

}  // namespace tavik::engine
