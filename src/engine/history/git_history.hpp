#pragma once
// The history of a checkout: its pages in topological order with their refs,
// branch tips, counts and the comparison with the base branch; searches of
// it shown as a compacted graph; and the GitHub avatars of its authors.
//
//   auto page = TAVIK_TRY(history->list_git_history(folder, 0, 50));
//
// Every git command goes through the one git runner
// (engine/repos/git_runner). Every operation may block (it runs git or asks
// GitHub): callers run them on the runtime's blocking pool.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "engine/core/error.hpp"
#include "json/json.hpp"
#include "proto/repository_params.hpp"

namespace tavik::engine {

inline constexpr std::string_view kGitHubApiBase = "https://api.github.com";
inline constexpr std::string_view kGitHubApiVariable = "TAVIK_GITHUB_API_URL";

struct GitRefLabel {
  std::string kind;  // "branch", "remote" or "tag"
  std::string label;

  static constexpr auto json = json::record<GitRefLabel>("GitRefLabel", json::field<&GitRefLabel::kind>("kind"),
                                                         json::field<&GitRefLabel::label>("label"));
};

struct GitHistoryCommit {
  std::string sha;
  std::vector<std::string> parent_shas;
  std::string subject;
  std::string author_name;
  std::string author_email;
  std::string authored_at;
  std::vector<GitRefLabel> refs;

  static constexpr auto json = json::record<GitHistoryCommit>(
      "GitHistoryCommit", json::field<&GitHistoryCommit::sha>("sha"),
      json::field<&GitHistoryCommit::parent_shas>("parentShas"), json::field<&GitHistoryCommit::subject>("subject"),
      json::field<&GitHistoryCommit::author_name>("authorName"),
      json::field<&GitHistoryCommit::author_email>("authorEmail"),
      json::field<&GitHistoryCommit::authored_at>("authoredAt"), json::field<&GitHistoryCommit::refs>("refs"));
};

struct BranchComparison {
  std::string base;
  std::uint64_t ahead = 0;
  std::uint64_t behind = 0;

  static constexpr auto json = json::record<BranchComparison>(
      "BranchComparison", json::field<&BranchComparison::base>("base"),
      json::field<&BranchComparison::ahead>("ahead"), json::field<&BranchComparison::behind>("behind"));
};

// One page of a repository's history. An empty page (a blank search) has
// null counts.
struct GitHistoryPage {
  std::vector<GitHistoryCommit> commits;
  std::vector<GitHistoryCommit> branch_tips;
  std::optional<std::string> head_sha;
  std::optional<std::uint64_t> next_cursor;
  std::optional<std::uint64_t> total_count;
  std::optional<std::uint64_t> head_commit_count;
  std::optional<BranchComparison> comparison;

  static constexpr auto json = json::record<GitHistoryPage>(
      "GitHistoryPage", json::field<&GitHistoryPage::commits>("commits"),
      json::field<&GitHistoryPage::branch_tips>("branchTips"),
      json::field<&GitHistoryPage::head_sha>("headSha", json::optional, json::null_when_absent),
      json::field<&GitHistoryPage::next_cursor>("nextCursor", json::optional, json::null_when_absent),
      json::field<&GitHistoryPage::total_count>("totalCount", json::optional, json::null_when_absent),
      json::field<&GitHistoryPage::head_commit_count>("headCommitCount", json::optional, json::null_when_absent),
      json::field<&GitHistoryPage::comparison>("comparison", json::optional_default_none));
};

namespace repos {
class HistoryCounts;
// An empty table of history counts.
std::shared_ptr<HistoryCounts> new_history_counts();
}  // namespace repos

class GitHistory {
 public:
  static std::shared_ptr<GitHistory> create(std::filesystem::path data_dir, std::string device_id);

  [[nodiscard]] EngineResult<GitHistoryPage> list_git_history(std::string_view folder, std::uint64_t cursor,
                                                              std::uint64_t limit);
  // A query that is blank after trimming gives an empty page without git.
  [[nodiscard]] EngineResult<GitHistoryPage> search_git_history(std::string_view folder, std::string_view query,
                                                                std::uint64_t cursor, std::uint64_t limit);
  // Lower-cased, trimmed email -> cached avatar file, for the authors of a
  // history page of a checkout whose origin is on GitHub: the commits page is
  // asked of GitHub's REST interface once per engine run, pictures are kept
  // in "cache/git-avatars" of the data folder. Does not fail: what cannot be
  // resolved is absent.
  std::map<std::string, std::filesystem::path> resolve_git_avatars(std::string_view folder,
                                                                   const std::vector<proto::GitAvatarAuthor>& authors,
                                                                   std::uint64_t cursor, std::uint64_t limit);

  // GitHub's REST interface ("https://api.github.com", or the value of
  // TAVIK_GITHUB_API_URL when set). A token (GITHUB_TOKEN, else GH_TOKEN)
  // goes only to an https base or one on this machine's loopback.
  const std::string& github_api_base() const { return github_api_base_; }
  void set_github_api_base(std::string base);

 private:
  GitHistory(std::filesystem::path data_dir, std::string device_id);
  const std::filesystem::path data_dir_;
  const std::string device_id_;
  std::string github_api_base_;
  // Each guards its table alone; neither is held across a request or a file
  // operation, and never both at once.
  std::mutex pages_mutex_;
  std::unordered_set<std::string> requested_pages_;
  std::mutex avatars_mutex_;
  std::map<std::string, std::filesystem::path> avatar_cache_;
  // The counts of the latest first history pages of a few repositories,
  // with what they follow from (git_history.cpp).
  const std::shared_ptr<repos::HistoryCounts> history_counts_;
  // Set once the git refused the first page's refs call that prints the
  // branch tips' objects (an older git): asked as before from then on.
  std::atomic<bool> refs_tell_no_tips_{false};
};

namespace repos {

// The refs of `for-each-ref` output (six NUL-ended fields a ref) by the
// commit they name: branches, then tags, then remote branches, each in byte
// order of the label; symbolic refs and tags of non-commits left out.
std::map<std::string, std::vector<GitRefLabel>> parse_history_refs(std::string_view text);
// The commits of `log` output (six NUL-ended fields a commit), in git's
// order, with their refs; malformed groups dropped.
std::vector<GitHistoryCommit> parse_history_log(std::string_view text,
                                                const std::map<std::string, std::vector<GitRefLabel>>& refs);
// Whether a commit matches a history search: its hash starts with the query,
// or each word of the query occurs in order (not necessarily together) in
// its hash and subject, case aside.
bool git_history_matches(std::string_view query, const GitHistoryCommit& commit);
// The same rule with the query read once, for matching it against a whole
// history: ASCII hashes and subjects are matched in place, without copies.
class HistoryQuery {
 public:
  explicit HistoryQuery(std::string_view query);
  bool matches(const GitHistoryCommit& commit) const;
  // The same for a commit of this hash and subject, the subject already
  // cut as a read commit's is.
  bool matches(std::string_view sha, std::string_view subject) const;

 private:
  std::string prefix_;                // the trimmed query, ASCII lower-cased
  std::vector<std::u32string> words_;  // each word, lower-cased
  bool ascii_words_ = true;
  bool empty_ = true;
};
// The visible commits of `commits`, each pointing at its nearest visible
// ancestors through every parent path (each once).
std::vector<GitHistoryCommit> compact_history_commits(const std::vector<GitHistoryCommit>& commits,
                                                      const std::unordered_set<std::string>& visible);
// A search of `log` output (as `parse_history_log` reads it): how many of
// its commits match, and the page of the matching ones from the `from`th on
// (at most `limit`), each with its refs and pointing at its nearest matching
// ancestors as `compact_history_commits` would, for `log` in git's
// topological order (every commit after all of its children). Only the
// commits the page can reach are kept and walked; the others are matched
// and counted only.
struct HistorySearchPage {
  std::vector<GitHistoryCommit> commits;
  std::uint64_t total = 0;
};
HistorySearchPage search_history_log(std::string_view log, const HistoryQuery& query,
                                     const std::map<std::string, std::vector<GitRefLabel>>& refs, std::uint64_t from,
                                     std::uint64_t limit);
// The same search read as git writes: `feed` with each piece of the output
// in turn (cut anywhere), then `finish`. Nothing of the output is kept but
// the page's commits and the parents of the commits the page can reach:
// git prints every commit after all of its children (`--topo-order`), so
// what comes before a commit cannot be its ancestor, and once the page is
// whole and every parent it reaches has been read, the rest is only
// matched and counted. `query` outlives the search.
class HistorySearch {
 public:
  HistorySearch(const HistoryQuery& query, std::uint64_t from, std::uint64_t limit);
  HistorySearch(const HistorySearch&) = delete;
  HistorySearch& operator=(const HistorySearch&) = delete;
  void feed(std::string_view piece);
  HistorySearchPage finish(const std::map<std::string, std::vector<GitRefLabel>>& refs);
  // Whether the page holds `limit` commits already: no later commit joins it.
  bool page_full() const { return page_.size() >= end_ - from_; }
  // The hashes of the page's commits so far, in order.
  std::vector<std::string> page_hashes() const;

 private:
  static constexpr std::uint32_t kNone = 0xFFFFFFFF;
  // One commit's six fields.
  void read_commit(const std::string_view (&fields)[6]);
  std::uint32_t find(std::string_view sha, std::uint32_t hash) const;
  // A new number for `sha`, found by `find` when `known` (the first of a
  // hash is the one found).
  std::uint32_t add(std::string_view sha, std::uint32_t hash, bool known);
  // The numbers of the parents in `text` (added when new), kept as the
  // parents of `id`, which has just been read.
  void keep_parents(std::uint32_t id, std::string_view text);

  const HistoryQuery& query_;
  const std::uint64_t from_;
  const std::uint64_t end_;
  std::uint64_t total_ = 0;
  // The start of a commit whose six fields have not all come, and how many
  // of its fields have.
  std::string carry_;
  std::size_t carry_fields_ = 0;
  std::string cut_;
  // Hashes by number: the commits the page reaches and their parents.
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::size_t block_left_ = 0;
  char* block_end_ = nullptr;
  std::vector<std::string_view> sha_;
  std::vector<std::uint32_t> hash_;
  std::vector<std::uint32_t> slots_;  // number + 1; 0 is empty
  // By number: where its parents are in `parents_` (first kNone while it has
  // not been read), and whether it matches.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> parent_span_;
  std::vector<char> shown_;
  // By number: where git printed it among the commits read (kNone while it
  // has not been read); every commit's ancestors come after it.
  std::vector<std::uint32_t> printed_;
  std::uint32_t read_ = 0;  // commits read
  std::vector<std::uint32_t> parents_;
  std::size_t unread_ = 0;  // numbered, not read yet
  std::vector<std::uint32_t> page_ids_;
  std::vector<GitHistoryCommit> page_;
};

}  // namespace repos
}  // namespace tavik::engine
