#pragma once
// Parameter records of the repository, worktree, history and repository
// configuration methods, each declared once through the JSON facility and
// read from a request's params (object by key, array by position).
//
// Records that a method declares for itself are named "P" in failure texts
// ("struct P with 3 elements"); their C++ names say which method reads them.
// Keys that name no field are skipped unread, and a key given twice (or a
// field given under its key and its alias) is refused.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/json.hpp"

namespace tavik::proto {

// ---------------------------------------------------------------------------
// Branches, refs and worktrees
// ---------------------------------------------------------------------------

// ListBranches, ListRefs, FetchAll. `repo` is a second key for `repoPath`.
struct RepoPathParams {
  std::string repo_path;  // the repository's folder on this device

  static constexpr auto json =
      json::record<RepoPathParams>("RepoPathParams", json::field<&RepoPathParams::repo_path>("repoPath").aliased("repo"));
};

// SwitchRef. No second key: `repo` here names no field and is skipped.
struct SwitchRefParams {
  std::string repo_path;
  std::string ref_name;  // the branch or ref to check out

  static constexpr auto json = json::record<SwitchRefParams>("SwitchRefParams",
                                                             json::field<&SwitchRefParams::repo_path>("repoPath"),
                                                             json::field<&SwitchRefParams::ref_name>("refName"));
};

// CreateWorktree.
struct CreateWorktreeParams {
  std::string repo_path;                // the repository the worktree is made from
  std::string branch;                   // the branch the new worktree starts from
  std::optional<std::string> space_id;  // the project space it is for; its repository must be repo_path

  static constexpr auto json = json::record<CreateWorktreeParams>(
      "CreateWorktreeParams", json::field<&CreateWorktreeParams::repo_path>("repoPath").aliased("repo"),
      json::field<&CreateWorktreeParams::branch>("branch"),
      json::field<&CreateWorktreeParams::space_id>("spaceId", json::optional_default_none));
};

// DeleteWorktree. `repo` and `path` are second keys.
struct DeleteWorktreeParams {
  std::string repo_path;      // the repository that owns the worktree
  std::string worktree_path;  // the worktree's folder

  static constexpr auto json = json::record<DeleteWorktreeParams>(
      "DeleteWorktreeParams", json::field<&DeleteWorktreeParams::repo_path>("repoPath").aliased("repo"),
      json::field<&DeleteWorktreeParams::worktree_path>("worktreePath").aliased("path"));
};

// DiscardWorkingTree: what the person confirmed, so the discard is refused
// when the chat's checkout or its changes moved on since.
struct DiscardWorkingTreeParams {
  std::string chat_id;
  std::string checkout_id;        // the checkout the confirmation showed
  std::string expected_checksum;  // the checksum of the changes it showed

  static constexpr auto json = json::record<DiscardWorkingTreeParams>(
      "DiscardWorkingTreeParams", json::field<&DiscardWorkingTreeParams::chat_id>("chatId"),
      json::field<&DiscardWorkingTreeParams::checkout_id>("checkoutId"),
      json::field<&DiscardWorkingTreeParams::expected_checksum>("expectedChecksum"));
};

// ---------------------------------------------------------------------------
// Repositories and commit history
// ---------------------------------------------------------------------------

// AddRepo: registers an existing repository folder.
struct AddRepoParams {
  std::string path;

  static constexpr auto json = json::record<AddRepoParams>("P", json::field<&AddRepoParams::path>("path"));
};

// CloneRepo.
struct CloneRepoParams {
  std::string url;
  std::optional<std::string> parent;  // the folder the clone goes into; none: the default folder

  static constexpr auto json = json::record<CloneRepoParams>(
      "P", json::field<&CloneRepoParams::url>("url"),
      json::field<&CloneRepoParams::parent>("parent", json::optional_default_none));
};

// CreateRepo.
struct CreateRepoParams {
  std::string name;  // made into a folder name by the method

  static constexpr auto json = json::record<CreateRepoParams>("P", json::field<&CreateRepoParams::name>("name"));
};

// The reader bounds neither member; the history methods bound the page size.
inline constexpr std::uint64_t kDefaultHistoryLimit = 100;

// ListGitHistory.
struct ListGitHistoryParams {
  std::string cwd;
  std::uint64_t cursor = 0;  // commits to skip
  std::uint64_t limit = kDefaultHistoryLimit;

  static constexpr auto json = json::record<ListGitHistoryParams>(
      "P", json::field<&ListGitHistoryParams::cwd>("cwd"),
      json::field<&ListGitHistoryParams::cursor, json::Usize>("cursor", json::defaulted),
      json::field<&ListGitHistoryParams::limit, json::Usize>("limit", json::defaulted));
};

// SearchGitHistory.
struct SearchGitHistoryParams {
  std::string cwd;
  std::string query;
  std::uint64_t cursor = 0;
  std::uint64_t limit = kDefaultHistoryLimit;

  static constexpr auto json = json::record<SearchGitHistoryParams>(
      "P", json::field<&SearchGitHistoryParams::cwd>("cwd"), json::field<&SearchGitHistoryParams::query>("query"),
      json::field<&SearchGitHistoryParams::cursor, json::Usize>("cursor", json::defaulted),
      json::field<&SearchGitHistoryParams::limit, json::Usize>("limit", json::defaulted));
};

// One commit author whose avatar is wanted.
struct GitAvatarAuthor {
  std::string sha;    // a commit by this author
  std::string email;

  friend bool operator==(const GitAvatarAuthor&, const GitAvatarAuthor&) = default;

  static constexpr auto json = json::record<GitAvatarAuthor>(
      "GitAvatarAuthor", json::field<&GitAvatarAuthor::sha>("sha"), json::field<&GitAvatarAuthor::email>("email"));
};

// ResolveGitAvatars.
struct ResolveGitAvatarsParams {
  std::string cwd;
  std::vector<GitAvatarAuthor> authors;  // in request order
  std::uint64_t cursor = 0;
  std::uint64_t limit = kDefaultHistoryLimit;

  static constexpr auto json = json::record<ResolveGitAvatarsParams>(
      "P", json::field<&ResolveGitAvatarsParams::cwd>("cwd"),
      json::field<&ResolveGitAvatarsParams::authors>("authors"),
      json::field<&ResolveGitAvatarsParams::cursor, json::Usize>("cursor", json::defaulted),
      json::field<&ResolveGitAvatarsParams::limit, json::Usize>("limit", json::defaulted));
};

}  // namespace tavik::proto
