#pragma once
// Parameter records of the repository, worktree, history and repository
// configuration methods, each declared once through the JSON facility and
// read from a request's params (object by key, array by position).
//
// Records that a method declares for itself are named "P" in failure texts
// ("struct P with 3 elements"); their C++ names say which method reads them.
// Keys that name no field are skipped unread, and a key given twice (or a
// field given under its key and its alias) is refused.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "proto/path_text.hpp"

namespace tavik::proto {

// ---------------------------------------------------------------------------
// Branches, refs and worktrees
// ---------------------------------------------------------------------------

// ListBranches, ListRefs, FetchAll. `repo` is a second key for `repoPath`.
struct RepoPathParams {
  std::string repo_path;  // the repository's folder on this device

  static constexpr auto json =
      json::record<RepoPathParams>("RepoPathParams",
                                   json::field<&RepoPathParams::repo_path, PathText>("repoPath").aliased("repo"));
};

// SwitchRef. No second key: `repo` here names no field and is skipped.
struct SwitchRefParams {
  std::string repo_path;
  std::string ref_name;  // the branch or ref to check out

  static constexpr auto json = json::record<SwitchRefParams>(
      "SwitchRefParams", json::field<&SwitchRefParams::repo_path, PathText>("repoPath"),
      json::field<&SwitchRefParams::ref_name>("refName"));
};

// CreateWorktree.
struct CreateWorktreeParams {
  std::string repo_path;                // the repository the worktree is made from
  std::string branch;                   // the branch the new worktree starts from
  std::optional<std::string> space_id;  // the project space it is for; its repository must be repo_path

  static constexpr auto json = json::record<CreateWorktreeParams>(
      "CreateWorktreeParams", json::field<&CreateWorktreeParams::repo_path, PathText>("repoPath").aliased("repo"),
      json::field<&CreateWorktreeParams::branch>("branch"),
      json::field<&CreateWorktreeParams::space_id>("spaceId", json::optional_default_none));
};

// DeleteWorktree. `repo` and `path` are second keys.
struct DeleteWorktreeParams {
  std::string repo_path;      // the repository that owns the worktree
  std::string worktree_path;  // the worktree's folder

  static constexpr auto json = json::record<DeleteWorktreeParams>(
      "DeleteWorktreeParams", json::field<&DeleteWorktreeParams::repo_path, PathText>("repoPath").aliased("repo"),
      json::field<&DeleteWorktreeParams::worktree_path, PathText>("worktreePath").aliased("path"));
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

  static constexpr auto json = json::record<AddRepoParams>("P", json::field<&AddRepoParams::path, PathText>("path"));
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
      "P", json::field<&ListGitHistoryParams::cwd, PathText>("cwd"),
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
      "P", json::field<&SearchGitHistoryParams::cwd, PathText>("cwd"),
      json::field<&SearchGitHistoryParams::query>("query"),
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
      "P", json::field<&ResolveGitAvatarsParams::cwd, PathText>("cwd"),
      json::field<&ResolveGitAvatarsParams::authors>("authors"),
      json::field<&ResolveGitAvatarsParams::cursor, json::Usize>("cursor", json::defaulted),
      json::field<&ResolveGitAvatarsParams::limit, json::Usize>("limit", json::defaulted));
};

// ---------------------------------------------------------------------------
// Repository verification and onboarding settings
// ---------------------------------------------------------------------------

// How a repository's verification commands are run.
enum class VerificationMode { AgentGuided, AutoAfterEdit };
constexpr auto json_description(json::tag<VerificationMode>) {
  return json::enumeration<VerificationMode>(
      "VerificationMode", {{VerificationMode::AgentGuided, "agent_guided"}, {VerificationMode::AutoAfterEdit, "auto_after_edit"}});
}

// Outcomes of the onboarding steps.
enum class VerificationStepStatus { Configured, Skipped };
constexpr auto json_description(json::tag<VerificationStepStatus>) {
  return json::enumeration<VerificationStepStatus>(
      "VerificationStepStatus",
      {{VerificationStepStatus::Configured, "configured"}, {VerificationStepStatus::Skipped, "skipped"}});
}

enum class AgentsMdStepStatus { Present, Skipped, Generated };
constexpr auto json_description(json::tag<AgentsMdStepStatus>) {
  return json::enumeration<AgentsMdStepStatus>("AgentsMdStepStatus", {{AgentsMdStepStatus::Present, "present"},
                                                                      {AgentsMdStepStatus::Skipped, "skipped"},
                                                                      {AgentsMdStepStatus::Generated, "generated"}});
}

enum class DefaultSkillsStepStatus { Configured, Skipped };
constexpr auto json_description(json::tag<DefaultSkillsStepStatus>) {
  return json::enumeration<DefaultSkillsStepStatus>(
      "DefaultSkillsStepStatus",
      {{DefaultSkillsStepStatus::Configured, "configured"}, {DefaultSkillsStepStatus::Skipped, "skipped"}});
}

// One command that verifies a change.
struct VerificationCommand {
  std::string label;
  std::string command;
  std::optional<std::string> cwd;  // relative to the repository; none: its root

  friend bool operator==(const VerificationCommand&, const VerificationCommand&) = default;

  static constexpr auto json = json::record<VerificationCommand>(
      "VerificationCommand", json::field<&VerificationCommand::label>("label"),
      json::field<&VerificationCommand::command>("command"),
      json::field<&VerificationCommand::cwd>("cwd", json::optional_default_none));
};

// New verification settings of a repository, replacing the stored ones.
struct RepositoryVerificationUpdate {
  std::string instructions;  // for agents working in the repository
  std::vector<VerificationCommand> commands;
  std::optional<VerificationMode> mode;

  friend bool operator==(const RepositoryVerificationUpdate&, const RepositoryVerificationUpdate&) = default;

  static constexpr auto json = json::record<RepositoryVerificationUpdate>(
      "RepositoryVerificationUpdate", json::field<&RepositoryVerificationUpdate::instructions>("instructions"),
      json::field<&RepositoryVerificationUpdate::commands>("commands", json::defaulted),
      json::field<&RepositoryVerificationUpdate::mode>("mode", json::optional_default_none));
};

// The state of each onboarding step; a step left out is not reported.
struct RepositoryOnboardingSteps {
  std::optional<VerificationStepStatus> verification;
  std::optional<AgentsMdStepStatus> agents_md;
  std::optional<DefaultSkillsStepStatus> default_skills;

  friend bool operator==(const RepositoryOnboardingSteps&, const RepositoryOnboardingSteps&) = default;

  static constexpr auto json = json::record<RepositoryOnboardingSteps>(
      "RepositoryOnboardingSteps",
      json::field<&RepositoryOnboardingSteps::verification>("verification", json::optional_default_none),
      json::field<&RepositoryOnboardingSteps::agents_md>("agentsMd", json::optional_default_none),
      json::field<&RepositoryOnboardingSteps::default_skills>("defaultSkills", json::optional_default_none));
};

// Onboarding progress to record; `{}` is a complete (empty) update.
struct RepositoryOnboardingUpdate {
  std::optional<bool> completed;
  std::optional<RepositoryOnboardingSteps> steps;

  friend bool operator==(const RepositoryOnboardingUpdate&, const RepositoryOnboardingUpdate&) = default;

  static constexpr auto json = json::record<RepositoryOnboardingUpdate>(
      "RepositoryOnboardingUpdate",
      json::field<&RepositoryOnboardingUpdate::completed>("completed", json::optional_default_none),
      json::field<&RepositoryOnboardingUpdate::steps>("steps", json::optional_default_none));
};

// The verification member of a configuration change: left out keeps the
// stored settings, null clears them, a record replaces them. Written back the
// same three ways, so what is passed on asks for the same change.
using VerificationChange = json::Tristate<RepositoryVerificationUpdate>;

// ---------------------------------------------------------------------------
// GitHub connection and repository configuration
// ---------------------------------------------------------------------------

// ListAvailableGithubRepos.
struct ListAvailableGithubReposParams {
  std::string installation_id;

  static constexpr auto json = json::record<ListAvailableGithubReposParams>(
      "P", json::field<&ListAvailableGithubReposParams::installation_id>("installationId"));
};

// ConnectGithubRepo.
struct ConnectGithubRepoParams {
  std::string installation_id;
  std::uint64_t github_repo_id = 0;  // GitHub's numeric id of the repository

  static constexpr auto json = json::record<ConnectGithubRepoParams>(
      "P", json::field<&ConnectGithubRepoParams::installation_id>("installationId"),
      json::field<&ConnectGithubRepoParams::github_repo_id>("githubRepoId"));
};

// DisconnectGithubRepo.
struct DisconnectGithubRepoParams {
  std::string repository_id;  // the connected repository

  static constexpr auto json = json::record<DisconnectGithubRepoParams>(
      "P", json::field<&DisconnectGithubRepoParams::repository_id>("repositoryId"));
};

// UpdateGithubRepoConfig. Written as it is passed on to the web service:
// `verification` left out, null or the record as it was given, `onboarding`
// left out when not given (null and absent both mean not given).
struct UpdateGithubRepoConfigParams {
  std::string repository_id;
  VerificationChange verification;
  std::optional<RepositoryOnboardingUpdate> onboarding;

  static constexpr auto json = json::record<UpdateGithubRepoConfigParams>(
      "P", json::field<&UpdateGithubRepoConfigParams::repository_id>("repositoryId"),
      json::field<&UpdateGithubRepoConfigParams::verification>("verification", json::defaulted),
      json::field<&UpdateGithubRepoConfigParams::onboarding>("onboarding", json::optional_default_none));
};

// SaveLocalRepoConfig: the same change for a local project's repository.
struct SaveLocalRepoConfigParams {
  std::string space_id;
  VerificationChange verification;
  std::optional<RepositoryOnboardingUpdate> onboarding;

  static constexpr auto json = json::record<SaveLocalRepoConfigParams>(
      "P", json::field<&SaveLocalRepoConfigParams::space_id>("spaceId"),
      json::field<&SaveLocalRepoConfigParams::verification>("verification", json::defaulted),
      json::field<&SaveLocalRepoConfigParams::onboarding>("onboarding", json::optional_default_none));
};

// InspectRepositoryOnboarding.
struct InspectRepositoryOnboardingParams {
  std::string space_id;

  static constexpr auto json = json::record<InspectRepositoryOnboardingParams>(
      "P", json::field<&InspectRepositoryOnboardingParams::space_id>("spaceId"));
};

// The longest verification command, in characters (Unicode scalar values).
inline constexpr std::size_t kMaxVerificationCommandChars = 1024;

// TestVerificationCommand: runs one command as a trial.
struct TestVerificationCommandParams {
  std::string space_id;
  std::string command;
  std::optional<std::string> cwd;           // relative to the repository
  std::optional<std::uint64_t> timeout_ms;  // none: the method's default

  // The command to run: `command` without white space at either end.
  // Refused (as bad params) when that is empty, "Verification command is
  // empty.", or longer than kMaxVerificationCommandChars, "Verification
  // command is too long.".
  std::expected<std::string, std::string> checked_command() const;

  static constexpr auto json = json::record<TestVerificationCommandParams>(
      "P", json::field<&TestVerificationCommandParams::space_id>("spaceId"),
      json::field<&TestVerificationCommandParams::command>("command"),
      json::field<&TestVerificationCommandParams::cwd, PathText>("cwd", json::optional_default_none),
      json::field<&TestVerificationCommandParams::timeout_ms>("timeoutMs", json::optional_default_none));
};

// ---------------------------------------------------------------------------
// Checkout diffs
// ---------------------------------------------------------------------------

// GetCheckoutDiff, read by the checkout diff handler itself. In the array
// form all five elements are given (null for the optional ones).
struct GetCheckoutDiffParams {
  std::string cwd;
  std::string mode;  // "turn", "branch", "commit"; anything else: the working tree
  std::optional<std::string> base_ref;
  std::optional<std::string> chat_id;
  std::optional<std::string> commit_sha;

  static constexpr auto json = json::record<GetCheckoutDiffParams>(
      "P", json::field<&GetCheckoutDiffParams::cwd, PathText>("cwd"),
      json::field<&GetCheckoutDiffParams::mode>("mode", json::defaulted),
      json::field<&GetCheckoutDiffParams::base_ref>("baseRef", json::optional),
      json::field<&GetCheckoutDiffParams::chat_id>("chatId", json::optional),
      json::field<&GetCheckoutDiffParams::commit_sha>("commitSha", json::optional));
};

// GetCheckoutFileDiffText: one file of a diff the caller holds.
struct GetCheckoutFileDiffTextRequest {
  std::string checkout_id;
  std::string cwd;
  std::string path;
  std::string mode;  // as for GetCheckoutDiff
  std::optional<std::string> base_ref;
  std::optional<std::string> chat_id;
  std::optional<std::string> commit_sha;
  std::string diff_checksum;  // of the diff the file was chosen from

  static constexpr auto json = json::record<GetCheckoutFileDiffTextRequest>(
      "GetCheckoutFileDiffTextRequest", json::field<&GetCheckoutFileDiffTextRequest::checkout_id>("checkoutId"),
      json::field<&GetCheckoutFileDiffTextRequest::cwd, PathText>("cwd"),
      json::field<&GetCheckoutFileDiffTextRequest::path, PathText>("path"),
      json::field<&GetCheckoutFileDiffTextRequest::mode>("mode", json::defaulted),
      json::field<&GetCheckoutFileDiffTextRequest::base_ref>("baseRef", json::optional_default_none),
      json::field<&GetCheckoutFileDiffTextRequest::chat_id>("chatId", json::optional_default_none),
      json::field<&GetCheckoutFileDiffTextRequest::commit_sha>("commitSha", json::optional_default_none),
      json::field<&GetCheckoutFileDiffTextRequest::diff_checksum>("diffChecksum"));
};

}  // namespace tavik::proto
