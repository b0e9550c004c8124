#pragma once
// Per-repository configuration: how a change is verified and how far the
// person came through a repository's onboarding.
//
// Local projects keep theirs in "repo-config.json" in the data folder, keyed
// by space id, written whole (owner-only temporary file, flushed, renamed)
// under one lock, so concurrent or interrupted saves lose nothing. The
// organisation's connected GitHub repositories are kept by the product's web
// service and mirrored here in memory, filled lazily when a run starts in a
// GitHub space and dropped whenever the signed-in identity changes; a
// generation counter keeps answers asked for under an earlier identity out.
//
//   auto store = TAVIK_TRY(RepoConfigStore::open(data_dir));
//   store->follow_auth(auth);                                 // on a runtime
//   co_await store->hydrate_github_repositories(*ws, auth, chat_id, checkout);
//   auto policy = store->verification_policy_for_chat(*ws, chat_id, checkout);
//
// Locks: the local lock and the GitHub lock are never held together, and
// the GitHub lock never across a request or a file operation.

#include <chrono>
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
#include "engine/core/runtime.hpp"
#include "json/json.hpp"
#include "proto/entities.hpp"
#include "proto/repo_config_methods.hpp"
#include "proto/repository_params.hpp"

namespace tavik::engine {

class Auth;
class WorkspaceHost;

inline constexpr std::string_view kRepoConfigFile = "repo-config.json";

// The records of the configuration methods (their JSON forms) are the
// protocol's own.
using proto::AvailableGithubRepo;
using proto::ConnectedRepositorySummary;
using proto::GithubInstallationSummary;
using proto::GithubInstallStart;
using proto::GithubRepositoriesOverview;
using proto::LocalRepoConfig;
using proto::OnboardingInspection;
using proto::RepositoryOnboarding;
using proto::RepositoryVerification;

// The whole of "repo-config.json".
struct LocalRepoConfigFile {
  std::uint32_t version = 1;
  std::map<std::string, LocalRepoConfig> spaces;  // by space id, in byte order

  static constexpr auto json = json::record<LocalRepoConfigFile>(
      "LocalRepoConfigFile", json::field<&LocalRepoConfigFile::version>("version"),
      json::field<&LocalRepoConfigFile::spaces>("spaces", json::defaulted));
};

class RepoConfigStore : public std::enable_shared_from_this<RepoConfigStore> {
 public:
  // The store of `data_dir` (created when missing). A missing file is an
  // empty store; a damaged or foreign one too, with a warning, and stays on
  // disk until the next save replaces it. Fails only when the file exists
  // and cannot be read.
  [[nodiscard]] static EngineResult<std::shared_ptr<RepoConfigStore>> open(const std::filesystem::path& data_dir);

  const std::filesystem::path& path() const { return path_; }

  // ----- local configurations -----

  // A copy of every space's configuration.
  std::map<std::string, LocalRepoConfig> all_local() const;
  std::optional<LocalRepoConfig> local(std::string_view space_id) const;
  // Validates and applies one change to one space's configuration, writes
  // the whole file and answers the space's new configuration. `verification`
  // left out keeps the policy, null removes it, a record replaces it. The
  // refusals are sentences for the person ("Missing space id.", "At most 12
  // verification commands are supported.", ...); they change nothing.
  [[nodiscard]] EngineResult<LocalRepoConfig> save_local(std::string_view space_id, const proto::Space& space,
                                                         const proto::VerificationChange& verification,
                                                         const std::optional<proto::RepositoryOnboardingUpdate>& onboarding);

  // ----- the mirrored GitHub list -----

  std::uint64_t github_generation() const;
  bool is_github_hydrated() const;
  // Within 15 seconds of a failed hydration.
  bool in_hydration_cooldown() const;
  // A new generation: the list empty, not hydrated, no cooldown.
  void clear_github_repositories();
  // Replace the list (hydrated) when `generation` is still current.
  bool set_github_repositories_if_generation(std::uint64_t generation,
                                             std::vector<ConnectedRepositorySummary> repositories);
  bool upsert_github_repository_if_generation(std::uint64_t generation, ConnectedRepositorySummary repository);
  void remove_github_repository_by_id(std::string_view repository_id);
  // Keyed by the ASCII-lower-cased full name.
  std::map<std::string, ConnectedRepositorySummary> github_repositories() const;
  // Marks a failed hydration of `generation` (ignored when a clear came
  // since), starting the cooldown.
  void note_hydration_failure(std::uint64_t generation);

  // Clears the list whenever the signed-in identity (user and organisation)
  // changes, for as long as `auth` publishes its state. Needs a runtime.
  void follow_auth(const std::shared_ptr<Auth>& auth);

  // ----- a chat's policy -----

  // The chat's space has a GitHub repository. `checkout` (may be empty)
  // finds the space of a chat without one.
  bool chat_has_github_repo(const WorkspaceHost& workspace, std::string_view chat_id,
                            const std::filesystem::path& checkout) const;
  // The policy text that goes with a run in the chat: the connected GitHub
  // repository's policy when the space's repository is in the list, else the
  // space's local one; none without either.
  std::optional<std::string> verification_policy_for_chat(const WorkspaceHost& workspace, std::string_view chat_id,
                                                          const std::filesystem::path& checkout) const;
  // Fills the GitHub list once per identity when the chat's space is a
  // GitHub repository, asking the web service for at most `limit`. Never
  // fails; a failure starts a 15-second cooldown.
  Task<void> hydrate_github_repositories(const WorkspaceHost& workspace, std::shared_ptr<Auth> auth,
                                         std::string chat_id, std::filesystem::path checkout,
                                         std::chrono::milliseconds limit = std::chrono::seconds(4));

 private:
  RepoConfigStore(std::filesystem::path path, LocalRepoConfigFile local) : path_(std::move(path)), local_(std::move(local)) {}
  std::optional<proto::Space> space_of_chat(const WorkspaceHost& workspace, std::string_view chat_id,
                                            const std::filesystem::path& checkout) const;

  const std::filesystem::path path_;

  mutable std::mutex local_mutex_;  // guards local_; held through a whole file write
  LocalRepoConfigFile local_;

  mutable std::mutex github_mutex_;  // guards the fields below; never held with local_mutex_
  std::uint64_t generation_ = 0;
  bool hydrated_ = false;
  std::optional<std::chrono::steady_clock::time_point> last_failed_attempt_;
  std::map<std::string, ConnectedRepositorySummary> github_;
};

namespace repo_config {

// The text that goes with an agent run in a repository with this policy;
// none when it has neither instructions nor commands. At most 4500
// characters.
std::optional<std::string> format_verification_policy(const RepositoryVerification& verification);
// One sentence asking for the commands to be run.
std::string synthesize_verification_instructions(const std::vector<proto::VerificationCommand>& commands);

}  // namespace repo_config


}  // namespace tavik::engine
