#pragma once
// Per-repository configuration: how a change is verified and how far the
// person came through a repository's onboarding. Local projects keep theirs
// in this store; the organisation's connected GitHub repositories are kept
// by the product's web service and mirrored here.
//
// This engine stores no local configuration yet (the list is empty and a
// save is not available) and does not reach the web service. The mirrored
// GitHub list and its generation counter work: a sign-out clears the list
// and moves the counter, so an answer that arrives afterwards is dropped.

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
#include "json/json.hpp"
#include "proto/entities.hpp"
#include "proto/repository_params.hpp"

namespace tavik::engine {

class Auth;

struct RepositoryVerification {
  std::string instructions;
  std::vector<proto::VerificationCommand> commands;
  std::optional<proto::VerificationMode> mode;
  std::int64_t updated_at = 0;  // ms
  std::string updated_by_user_id;

  static constexpr auto json = json::record<RepositoryVerification>(
      "RepositoryVerification", json::field<&RepositoryVerification::instructions>("instructions"),
      json::field<&RepositoryVerification::commands>("commands", json::defaulted, json::omitted_when_empty),
      json::field<&RepositoryVerification::mode>("mode", json::optional_default_none),
      json::field<&RepositoryVerification::updated_at>("updatedAt"),
      json::field<&RepositoryVerification::updated_by_user_id>("updatedByUserId"));
};

struct RepositoryOnboarding {
  std::optional<std::int64_t> completed_at;
  std::optional<std::string> completed_by_user_id;
  std::optional<proto::RepositoryOnboardingSteps> steps;

  static constexpr auto json = json::record<RepositoryOnboarding>(
      "RepositoryOnboarding", json::field<&RepositoryOnboarding::completed_at>("completedAt", json::optional_default_none),
      json::field<&RepositoryOnboarding::completed_by_user_id>("completedByUserId", json::optional_default_none),
      json::field<&RepositoryOnboarding::steps>("steps", json::optional_default_none));
};

struct LocalRepoConfig {
  std::optional<RepositoryVerification> verification;
  std::optional<RepositoryOnboarding> onboarding;

  static constexpr auto json = json::record<LocalRepoConfig>(
      "LocalRepoConfig", json::field<&LocalRepoConfig::verification>("verification", json::optional_default_none),
      json::field<&LocalRepoConfig::onboarding>("onboarding", json::optional_default_none));
};

struct ConnectedRepositorySummary {
  std::string id;
  std::string organization_id;
  std::string installation_id;
  std::uint64_t github_repo_id = 0;
  std::string owner;
  std::string name;
  std::string full_name;
  std::string default_branch;
  bool is_private = false;
  std::optional<std::string> description;
  std::string connected_by_user_id;
  std::optional<std::string> installation_status;
  std::optional<std::string> installation_account_login;
  std::optional<RepositoryVerification> verification;
  std::optional<RepositoryOnboarding> onboarding;

  using T = ConnectedRepositorySummary;
  static constexpr auto json = json::record<T>(
      "ConnectedRepositorySummary", json::field<&T::id>("id"), json::field<&T::organization_id>("organizationId"),
      json::field<&T::installation_id>("installationId"), json::field<&T::github_repo_id>("githubRepoId"),
      json::field<&T::owner>("owner"), json::field<&T::name>("name"), json::field<&T::full_name>("fullName"),
      json::field<&T::default_branch>("defaultBranch"), json::field<&T::is_private>("private"),
      json::field<&T::description>("description", json::optional, json::null_when_absent),
      json::field<&T::connected_by_user_id>("connectedByUserId"),
      json::field<&T::installation_status>("installationStatus", json::optional, json::null_when_absent),
      json::field<&T::installation_account_login>("installationAccountLogin", json::optional, json::null_when_absent),
      json::field<&T::verification>("verification", json::optional_default_none),
      json::field<&T::onboarding>("onboarding", json::optional_default_none));
};

struct AvailableGithubRepo {
  std::uint64_t github_repo_id = 0;
  std::string owner;
  std::string name;
  std::string full_name;
  std::string default_branch;
  bool is_private = false;
  std::optional<std::string> description;
  bool connected = false;

  using T = AvailableGithubRepo;
  static constexpr auto json = json::record<T>(
      "AvailableGithubRepo", json::field<&T::github_repo_id>("githubRepoId"), json::field<&T::owner>("owner"),
      json::field<&T::name>("name"), json::field<&T::full_name>("fullName"),
      json::field<&T::default_branch>("defaultBranch"), json::field<&T::is_private>("private"),
      json::field<&T::description>("description", json::optional, json::null_when_absent),
      json::field<&T::connected>("connected"));
};

struct GithubInstallationSummary {
  std::string id;
  std::string organization_id;
  std::uint64_t github_installation_id = 0;
  std::uint64_t account_id = 0;
  std::string account_login;
  std::string account_type;
  std::string status;
  std::string installed_by_user_id;

  using T = GithubInstallationSummary;
  static constexpr auto json = json::record<T>(
      "GithubInstallationSummary", json::field<&T::id>("id"), json::field<&T::organization_id>("organizationId"),
      json::field<&T::github_installation_id>("githubInstallationId"), json::field<&T::account_id>("accountId"),
      json::field<&T::account_login>("accountLogin"), json::field<&T::account_type>("accountType"),
      json::field<&T::status>("status"), json::field<&T::installed_by_user_id>("installedByUserId"));
};

struct GithubRepositoriesOverview {
  std::string role;
  bool can_manage = false;
  bool github_app_configured = false;
  std::vector<GithubInstallationSummary> installations;
  std::vector<ConnectedRepositorySummary> repositories;

  using T = GithubRepositoriesOverview;
  static constexpr auto json = json::record<T>(
      "GithubRepositoriesOverview", json::field<&T::role>("role"), json::field<&T::can_manage>("canManage"),
      json::field<&T::github_app_configured>("githubAppConfigured"),
      json::field<&T::installations>("installations"), json::field<&T::repositories>("repositories"));
};

struct GithubInstallStart {
  std::string install_url;
  std::int64_t expires_at = 0;

  static constexpr auto json = json::record<GithubInstallStart>(
      "GithubInstallStart", json::field<&GithubInstallStart::install_url>("installUrl"),
      json::field<&GithubInstallStart::expires_at>("expiresAt"));
};

struct OnboardingInspection {
  std::vector<proto::VerificationCommand> suggested_commands;
  std::string suggested_instructions;
  std::vector<std::string> detected_stack;
  bool agents_md_present = false;
  std::optional<std::string> agents_md_path;
  std::optional<std::uint64_t> agents_md_lines;
  bool agents_md_no_unit_tests = false;
  std::optional<std::string> agents_md_note;

  using T = OnboardingInspection;
  static constexpr auto json = json::record<T>(
      "OnboardingInspection", json::field<&T::suggested_commands>("suggestedCommands"),
      json::field<&T::suggested_instructions>("suggestedInstructions"),
      json::field<&T::detected_stack>("detectedStack"), json::field<&T::agents_md_present>("agentsMdPresent"),
      json::field<&T::agents_md_path>("agentsMdPath", json::optional_default_none),
      json::field<&T::agents_md_lines>("agentsMdLines", json::optional_default_none),
      json::field<&T::agents_md_no_unit_tests>("agentsMdNoUnitTests"),
      json::field<&T::agents_md_note>("agentsMdNote", json::optional_default_none));
};

class RepoConfigStore {
 public:
  // The store of `profile_dir`, which follows the sign-in state of `auth`.
  [[nodiscard]] static EngineResult<std::shared_ptr<RepoConfigStore>> open(const std::filesystem::path& profile_dir,
                                                                           std::shared_ptr<Auth> auth) {
    return std::shared_ptr<RepoConfigStore>(new RepoConfigStore(profile_dir, std::move(auth)));
  }

  // The local configurations by space id; none are stored yet.
  std::map<std::string, LocalRepoConfig> all_local() const { return {}; }
  [[nodiscard]] EngineResult<LocalRepoConfig> save_local(std::string_view space_id, const proto::Space& space,
                                                         const proto::VerificationChange& verification,
                                                         const std::optional<proto::RepositoryOnboardingUpdate>& onboarding);

  // The mirrored GitHub list. Only clearing moves the counter.
  std::uint64_t github_generation() const;
  bool set_github_repositories_if_generation(std::uint64_t generation,
                                             std::vector<ConnectedRepositorySummary> repositories);
  bool upsert_github_repository_if_generation(std::uint64_t generation, ConnectedRepositorySummary repository);
  void remove_github_repository_by_id(std::string_view repository_id);
  void clear_github_repositories();
  // Keyed by the lower-cased full name.
  std::map<std::string, ConnectedRepositorySummary> github_repositories() const;

 private:
  RepoConfigStore(std::filesystem::path dir, std::shared_ptr<Auth> auth)
      : dir_(std::move(dir)), auth_(std::move(auth)) {}
  const std::filesystem::path dir_;
  const std::shared_ptr<Auth> auth_;

  mutable std::mutex mutex_;  // guards the GitHub list and its counter
  std::uint64_t generation_ = 0;
  bool github_loaded_ = false;
  std::map<std::string, ConnectedRepositorySummary> github_;
};

// The product's web service's GitHub App operations, on behalf of the
// signed-in person. Not reached by this engine yet.
namespace github_app {
[[nodiscard]] EngineResult<GithubInstallStart> start_install(const Auth& auth);
[[nodiscard]] EngineResult<std::vector<AvailableGithubRepo>> list_available_repos(const Auth& auth,
                                                                                  std::string_view installation_id);
[[nodiscard]] EngineResult<GithubRepositoriesOverview> overview(const Auth& auth);
// The connected repository's id.
[[nodiscard]] EngineResult<std::string> connect_repo(const Auth& auth, std::string_view installation_id,
                                                     std::uint64_t github_repo_id);
[[nodiscard]] EngineResult<void> disconnect_repo(const Auth& auth, std::string_view repository_id);
[[nodiscard]] EngineResult<ConnectedRepositorySummary> update_repo_config(
    const Auth& auth, std::string_view repository_id, const proto::VerificationChange& verification,
    const std::optional<proto::RepositoryOnboardingUpdate>& onboarding);
}  // namespace github_app

namespace repo_onboarding {

// The folder a verification command runs in: `repo`, or `cwd` inside it.
// Refuses an absolute or home-relative `cwd` ("Command working directory
// must be a repo-relative path."), one that leaves the repository, also
// through a symbolic link ("Command working directory must stay inside the
// repository."), and a missing one ("Working directory `<cwd>` does not
// exist.").
std::expected<std::filesystem::path, std::string> resolve_scoped_cwd(const std::filesystem::path& repo,
                                                                     const std::optional<std::string>& cwd);

// A command's output as a test result shows it: trimmed, its last 28 lines
// when it has more, then its last 3000 characters when still longer.
std::string format_test_output(std::string_view output);

[[nodiscard]] EngineResult<OnboardingInspection> inspect_repository_onboarding(const std::filesystem::path& repo);

}  // namespace repo_onboarding
}  // namespace tavik::engine
