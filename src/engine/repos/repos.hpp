#pragma once
// Repositories and worktrees of this device: the registered repositories,
// their branches, history and worktrees, and the questions the RPC methods
// ask about a folder (is it a checkout, of which project, under which
// identity).
//
// This engine registers no repository yet: the list is empty, and the
// operations that would run git on a registered repository answer
// "<Method> is not available in this engine yet". What is answered for real:
// the session's home folder, a chat's working folder, whether a folder is a
// checkout of a project and its identity, and where worktrees would go.
//
// Every operation may block (it runs git or touches files): callers run them
// on the runtime's blocking pool.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/error.hpp"
#include "engine/repos/device_folders.hpp"
#include "json/json.hpp"
#include "proto/account_params.hpp"
#include "proto/repository_params.hpp"

namespace tavik::proto {
struct ConversationSourceContext;
}  // namespace tavik::proto

namespace tavik::engine {

inline constexpr std::string_view kScratchReposFile = "scratchrepos.json";

// One registered repository.
struct RepoSummary {
  std::string path;
  std::string name;
  std::optional<std::string> default_branch;

  static constexpr auto json = json::record<RepoSummary>(
      "RepoSummary", json::field<&RepoSummary::path>("path"), json::field<&RepoSummary::name>("name"),
      json::field<&RepoSummary::default_branch>("defaultBranch", json::optional, json::null_when_absent));
};

// One local branch, and the worktree that has it checked out.
struct LocalRef {
  std::string name;
  bool current = false;  // checked out in the repository's own folder
  std::optional<std::string> worktree_path;

  static constexpr auto json = json::record<LocalRef>(
      "LocalRef", json::field<&LocalRef::name>("name"), json::field<&LocalRef::current>("current"),
      json::field<&LocalRef::worktree_path>("worktreePath", json::optional_default_none));
};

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

// What `Repos::create_worktree` made.
struct NewWorktree {
  std::string repo_path;
  std::string path;
  std::string branch;  // tavik/<name>
  std::string name;
  std::optional<std::string> checkout_id;
};

class WorktreePreferences;

class Repos {
 public:
  static std::shared_ptr<Repos> create(std::filesystem::path data_dir, std::string device_id);

  const std::filesystem::path& data_dir() const { return data_dir_; }
  // Where chats without a project of their own work.
  std::filesystem::path scratch_dir() const { return data_dir_ / "scratch"; }
  // The list of scratch repositories of chats without a project.
  std::filesystem::path scratch_repos_path() const { return data_dir_ / kScratchReposFile; }
  const std::string& device_id() const { return device_id_; }
  // Where worktrees go (engine/repos/worktree_settings.hpp).
  WorktreePreferences& worktree_preferences() { return *worktrees_; }

  // The registered repositories, in the order they were registered; none are.
  std::vector<RepoSummary> list_repos() const { return {}; }
  [[nodiscard]] EngineResult<RepoSummary> add_repo(std::string_view path);
  [[nodiscard]] EngineResult<RepoSummary> create_repo(std::string_view name);
  [[nodiscard]] EngineResult<RepoSummary> clone_repo(std::string_view url, std::optional<std::string_view> parent);
  [[nodiscard]] EngineResult<std::vector<std::string>> list_branches(std::string_view repo);
  [[nodiscard]] EngineResult<std::vector<LocalRef>> list_refs(std::string_view repo);
  [[nodiscard]] EngineResult<void> fetch_all(std::string_view repo);
  // The branch checked out afterwards.
  [[nodiscard]] EngineResult<std::string> switch_ref(std::string_view repo, std::string_view ref);
  [[nodiscard]] EngineResult<GitHistoryPage> list_git_history(std::string_view folder, std::uint64_t cursor,
                                                              std::uint64_t limit);
  // A query that is blank after trimming gives an empty page without git.
  [[nodiscard]] EngineResult<GitHistoryPage> search_git_history(std::string_view folder, std::string_view query,
                                                                std::uint64_t cursor, std::uint64_t limit);
  // Lower-cased, trimmed email -> cached avatar file. Does not fail: what
  // cannot be resolved is absent.
  std::map<std::string, std::filesystem::path> resolve_git_avatars(std::string_view folder,
                                                                   const std::vector<proto::GitAvatarAuthor>& authors,
                                                                   std::uint64_t cursor, std::uint64_t limit);
  [[nodiscard]] EngineResult<NewWorktree> create_worktree(std::string_view repo, std::string_view branch);
  [[nodiscard]] EngineResult<void> delete_worktree(std::string_view repo, std::string_view worktree);

 private:
  Repos(std::filesystem::path data_dir, std::string device_id);
  const std::filesystem::path data_dir_;
  const std::string device_id_;
  const std::shared_ptr<WorktreePreferences> worktrees_;
};

namespace repos {

// git run with `args` in `folder` (in the engine's own folder when none):
// its standard output, lossy UTF-8 with white space trimmed at both ends.
// Blocks until git exits. Failures: "git [\"a\", \"b\"] in Some(\"<folder>\")
// failed to start: <reason>" when git cannot run there, "git: <its standard
// error, trimmed>", or, when it printed none, "git <subcommand> failed (exit
// status: <code>)".
[[nodiscard]] EngineResult<std::string> run_git(const std::optional<std::filesystem::path>& folder,
                                                const std::vector<std::string>& args);

// The checkout's branch as git names it; "HEAD" on a detached head.
[[nodiscard]] EngineResult<std::string> current_branch(const std::filesystem::path& folder);

// Whether the checkout has the local branch `name`; false when git cannot
// tell.
bool branch_exists(const std::filesystem::path& folder, std::string_view name);

// The branch a worktree takes after its chat's title: "tavik/" and a slug of
// the trimmed title (ASCII letters lower-cased, digits kept, quotes dropped,
// every other run of characters one hyphen, none at either end, at most 48
// characters); "tavik/update" when nothing is left.
std::string worktree_branch_from_title(std::string_view title);

// The identity of the git checkout `folder` lies in: hex SHA-256 of its top
// level and its git directory as git resolves them; none when the folder is
// no git checkout (or git cannot run).
std::optional<std::string> checkout_id(const std::filesystem::path& folder);

// Where `cwd` stands in git, observed now: its checkout, that checkout's
// top folder, its branch ("HEAD" when detached) and head commit (none
// before the first commit, or when it cannot be read). None outside a
// checkout or without a branch. Blocks while git runs.
std::optional<proto::ConversationSourceContext> source_context(const std::string& cwd);

// `candidate`'s checkout when it is a checkout of the project at
// `space_root`: the project folder itself, or a linked worktree of its
// repository. None otherwise.
std::optional<std::filesystem::path> checkout_for_folder(const std::filesystem::path& space_root,
                                                         const std::filesystem::path& candidate);

// The folder a chat of the project at `space_root` works in: its cwd
// (canonical) when that lies in a checkout of the project; none otherwise.
std::optional<std::filesystem::path> chat_worktree_path(std::string_view chat_cwd,
                                                        const std::filesystem::path& space_root);

}  // namespace repos
}  // namespace tavik::engine
