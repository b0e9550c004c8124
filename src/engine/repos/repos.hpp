#pragma once
// Repositories and worktrees of this device: the registered repositories,
// their branches and worktrees, and the questions the RPC methods
// ask about a folder (is it a checkout, of which project, under which
// identity).
//
// The registered repositories live in "repos.json" in the data folder,
// written whole under one lock. Every git command goes through the one git
// runner (engine/repos/git_runner); the methods that act on a repository
// already on this device check first that it is a known checkout
// (engine/repos/known_checkout).
//
// Every operation may block (it runs git or touches files): callers run them
// on the runtime's blocking pool.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/core/error.hpp"
#include "engine/repos/device_folders.hpp"
#include "engine/repos/git_runner.hpp"
#include "json/json.hpp"
#include "proto/account_params.hpp"
#include "proto/repository_params.hpp"

namespace tavik::proto {
struct ConversationSourceContext;
}  // namespace tavik::proto

namespace tavik::engine {

class WorkspaceHost;

inline constexpr std::string_view kScratchReposFile = "scratchrepos.json";
inline constexpr std::string_view kReposFile = "repos.json";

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

// What `Repos::delete_worktree` left on purpose.
struct WorktreeRemoval {
  // The engine's branch of the worktree, kept for commits no other ref holds.
  std::optional<std::string> kept_branch;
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

  // "repos.json": the registered repositories' paths as registered, in
  // registration order.
  std::filesystem::path registry_path() const { return data_dir_ / kReposFile; }
  // Moves a "repos.json" that does not read as a list aside, to
  // "repos.json.damaged-<ms>", so that the next write starts afresh
  // without destroying it.
  [[nodiscard]] EngineResult<void> set_aside_unreadable() const;
  // Where created repositories and clones without a chosen parent go.
  std::filesystem::path default_repos_dir() const { return data_dir_ / "repos"; }
  // The registered paths; empty when the file is missing or is not a JSON
  // array of texts.
  std::vector<std::string> load_paths() const;
  // Adds `path` exactly as given (once). The file is replaced whole (a
  // private temporary file, synced and renamed), one registration at a time,
  // so neither a crash nor a concurrent registration loses an entry.
  [[nodiscard]] EngineResult<void> register_path(std::string_view path);
  // The reply record for a folder: its path, its last component as name, its
  // checked-out branch ("HEAD" when detached, none when git fails).
  static RepoSummary repo_from_path(const std::filesystem::path& folder);

  // The registered repositories that answer and are git checkouts, in the
  // order they were registered. Folders are probed a few at a time, each
  // within the reachability limit, so unreachable ones cost that limit once,
  // not once each.
  std::vector<RepoSummary> list_repos() const;
  [[nodiscard]] EngineResult<RepoSummary> add_repo(std::string_view path);
  [[nodiscard]] EngineResult<RepoSummary> create_repo(std::string_view name);
  [[nodiscard]] EngineResult<RepoSummary> clone_repo(std::string_view url, std::optional<std::string_view> parent);
  [[nodiscard]] EngineResult<std::vector<std::string>> list_branches(std::string_view repo);
  [[nodiscard]] EngineResult<std::vector<LocalRef>> list_refs(std::string_view repo);
  [[nodiscard]] EngineResult<void> fetch_all(std::string_view repo);
  // The branch checked out afterwards.
  [[nodiscard]] EngineResult<std::string> switch_ref(std::string_view repo, std::string_view ref);
  // A new worktree of `repo` under the worktrees root, on a new branch
  // "tavik/<name>" starting at `base` (any commit-ish; resolved to its
  // commit first, a text starting with "-" refused).
  [[nodiscard]] EngineResult<NewWorktree> create_worktree(std::string_view repo, std::string_view base);
  // The same from a commit already resolved (an object id).
  [[nodiscard]] EngineResult<NewWorktree> add_worktree(const std::filesystem::path& repo, const std::string& commit);
  // Removes a linked worktree git lists for `repo` (never its main checkout,
  // never another folder: that is refused), and its branch when the engine
  // made it ("tavik/...") and every commit of it is on another ref; a
  // branch holding commits no other ref has stays, and the result names
  // it. A folder already gone and pruned is no failure.
  // A folder that holds the home folder, the root, the data folder, a
  // registered repository or one of `kept_folders` (the device's spaces) is
  // refused: "Will not delete <folder>: it holds a repository, a space or
  // the home folder". So is one that holds a repository's own ".git"
  // folder or another file system mounted inside, saying which. git
  // removes it with --force, uncommitted work and all, unless a
  // submodule's git folder goes with it (inside it, or in the worktree's
  // own record): then without, and git's refusal is the answer.
  // When git refuses, the folder goes only as `repos::delete_proved_worktree`
  // takes it from the folder where the engine makes this repository's
  // worktrees (never a locked one); otherwise git's refusal is the answer
  // and nothing is deleted.
  [[nodiscard]] EngineResult<WorktreeRemoval> delete_worktree(std::string_view repo, std::string_view worktree,
                                                              std::vector<std::filesystem::path> kept_folders = {});
  // Where new worktrees go now.
  std::filesystem::path worktrees_root() const;

  // The canonical `first` when both folders are one (after links are
  // followed); none otherwise, or when the file system does not answer
  // within `limit` (the probe is left behind on its own thread).
  static std::optional<std::filesystem::path> same_folder(const std::filesystem::path& first,
                                                          const std::filesystem::path& second,
                                                          std::chrono::milliseconds limit);
  // The canonical `folder` when it is `repo`'s main checkout or one of its
  // linked worktrees (a subfolder is neither); none otherwise or after
  // `limit`, as above.
  static std::optional<std::filesystem::path> workspace_checkout(const std::filesystem::path& repo,
                                                                 const std::filesystem::path& folder,
                                                                 std::chrono::milliseconds limit);
  // The known-checkout check, before anything acts on a folder a request
  // names: the folder's canonical form when it is a repository registered
  // here or a worktree of one, the folder of one of this device's chats (its
  // cwd or its checkout's top folder), or one of this device's spaces (a git
  // project's checkouts included). A chat or space published within 250 ms
  // of the start still counts; after 250 ms the answer is "cwd is not a
  // known checkout on this device", whatever the file system does.
  // Blocking.
  [[nodiscard]] EngineResult<std::filesystem::path> authorize_cwd(const WorkspaceHost& workspace,
                                                                  std::string_view cwd);

 private:
  Repos(std::filesystem::path data_dir, std::string device_id);
  const std::filesystem::path data_dir_;
  const std::string device_id_;
  const std::shared_ptr<WorktreePreferences> worktrees_;
  std::mutex registry_mutex_;  // one read-modify-write of "repos.json" at a time
};

namespace repos {

// Two folder texts name one folder: equal bytes, or equal component by
// component (a trailing or doubled slash aside). No file system access.
bool same_folder_text(std::string_view a, std::string_view b);

// The commit `ref` names in `folder` (`rev-parse --verify --end-of-options
// <ref>^{commit}`); a text starting with "-" is refused before git runs
// ("Invalid ref name: <ref>").
[[nodiscard]] EngineResult<std::string> resolve_commit(const std::filesystem::path& folder, std::string_view ref);

// The branch names of a checkout for pickers: local branches, then remote
// ones not shadowed by a local one (without the remote's name), each once,
// never "HEAD"; the default branch (origin's head, else the current branch)
// first.
[[nodiscard]] EngineResult<std::vector<std::string>> list_branch_names(const std::filesystem::path& folder);

// The adjective and noun of draw `n`.
std::pair<std::string, std::string> worktree_name(std::uint64_t n);

// A free "adjective-noun" name in `folder` (no entry there, no branch
// "tavik/<name>" in `taken`) and its folder; when every plain name is taken,
// one with a numeric suffix.
[[nodiscard]] EngineResult<std::pair<std::string, std::filesystem::path>> allocate_worktree_name(
    const std::filesystem::path& folder, const std::unordered_set<std::string>& taken);

// Deletes `folder`, a linked worktree of the repository whose common git
// folder is `common`, without git: only when it lies inside `place` (where
// the engine makes that repository's worktrees), is reached from the root
// without a link on the way, is provably the repository's own (its ".git"
// file, read through the folder as opened, and the repository's record of
// it name each other) and is not locked. The folder opened is the one
// deleted, through handles that follow no link (a link inside goes as a
// link). False, with nothing deleted, when any of that does not hold; what
// cannot be deleted stays.
bool delete_proved_worktree(const std::filesystem::path& place, const std::filesystem::path& folder,
                            const std::filesystem::path& common);

// Refuses worktrees of `repo` that would lie inside it.
[[nodiscard]] EngineResult<void> worktree_placement_guard(const std::filesystem::path& repo,
                                                          std::string_view folder_name,
                                                          const std::filesystem::path& root);

// Owner and repository of a remote on GitHub's public host
// ("https://github.com/o/n.git", "git@github.com:o/n", ...); none for any
// other remote.
std::optional<std::pair<std::string, std::string>> parse_github_remote(std::string_view url);

// Whether two remote URLs name one repository: compared without scheme,
// user, trailing slashes and one ".git", case aside ("git@host:o/n" and
// "https://host/o/n.git/" are one).
bool same_remote(std::string_view a, std::string_view b);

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

// The identity of the git checkout `folder` lies in on this device
// (`checkout_identity`'s id); none when the folder is no git checkout (or
// git cannot run).
std::optional<std::string> checkout_id(std::string_view device_id, const std::filesystem::path& folder);

// Where `cwd` stands in git, observed now: its checkout, that checkout's
// top folder, its branch ("HEAD" when detached) and head commit (none
// before the first commit, or when it cannot be read). None outside a
// checkout or without a branch. Blocks while git runs.
std::optional<proto::ConversationSourceContext> source_context(std::string_view device_id, const std::string& cwd);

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
