/*
 * Ties each request name to the record its params are read from and the record it is answered
 * with, through the typed constants at the end. Two building blocks, the stored verification
 * policy and the onboarding state, sit inside both a space's local configuration and the summary
 * of a connected repository, so a change to their JSON keys alters both kinds of reply. Update
 * requests carry neither time nor user; the stored form in the replies has members for both. No
 * code here keeps mutable state: the records pair plain members with a constexpr description of
 * their keys.
 */
#pragma once
// The methods that read and change a repository's configuration (how a
// change is verified, how far its onboarding came), test a verification
// command, inspect a repository for onboarding suggestions, and manage the
// organisation's connected GitHub repositories: their declarations and
// replies. The parameter records are those of proto/repository_params.hpp.
//
// The GitHub records are read from the web service's answers and written
// back to the application as they came; keys they do not name are skipped.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "proto/method.hpp"
#include "proto/repository_params.hpp"

namespace tavik::proto {

// A stored verification policy.
struct RepositoryVerification {
  // The one key a stored policy must have. The others are defaulted or optional, so
  // {"instructions": "x"} reads as no commands, no mode, time 0 and an empty user id.
  std::string instructions;
  std::vector<VerificationCommand> commands;
  std::optional<VerificationMode> mode;
  std::uint64_t updated_at = 0;  // ms since the epoch
  std::string updated_by_user_id;

  // Compares the time and user too: the same settings saved at two different times are unequal. To
  // learn whether the settings alone differ, compare instructions, commands and mode.
  friend bool operator==(const RepositoryVerification&, const RepositoryVerification&) = default;

  static constexpr auto json = json::record<RepositoryVerification>(
      "RepositoryVerification", json::field<&RepositoryVerification::instructions>("instructions"),
      json::field<&RepositoryVerification::commands>("commands", json::defaulted, json::omitted_when_empty),
      json::field<&RepositoryVerification::mode>("mode", json::optional_default_none),
      json::field<&RepositoryVerification::updated_at>("updatedAt", json::defaulted),
      json::field<&RepositoryVerification::updated_by_user_id>("updatedByUserId", json::defaulted));
};

// The update request says `completed` as a bool; this stored form has no such flag, only an
// optional time and user id.
struct RepositoryOnboarding {
  std::optional<std::uint64_t> completed_at;  // ms since the epoch
  std::optional<std::string> completed_by_user_id;
  // Absent at two levels: no record at all, or a record whose single steps are absent. Equality
  // tells them apart, so none differs from a record with three empty steps.
  std::optional<RepositoryOnboardingSteps> steps;

  friend bool operator==(const RepositoryOnboarding&, const RepositoryOnboarding&) = default;

  static constexpr auto json = json::record<RepositoryOnboarding>(
      "RepositoryOnboarding",
      json::field<&RepositoryOnboarding::completed_at>("completedAt", json::optional_default_none),
      json::field<&RepositoryOnboarding::completed_by_user_id>("completedByUserId",
                                                               json::optional_default_none),
      json::field<&RepositoryOnboarding::steps>("steps", json::optional_default_none));
};

// One space's entry in "repo-config.json"; an empty one is valid.
struct LocalRepoConfig {
  std::optional<RepositoryVerification> verification;
  std::optional<RepositoryOnboarding> onboarding;

  // Two default-made entries are equal, so comparing with LocalRepoConfig{} tests for an entry
  // that holds nothing.
  friend bool operator==(const LocalRepoConfig&, const LocalRepoConfig&) = default;

  static constexpr auto json = json::record<LocalRepoConfig>(
      "LocalRepoConfig",
      json::field<&LocalRepoConfig::verification>("verification", json::optional_default_none),
      json::field<&LocalRepoConfig::onboarding>("onboarding", json::optional_default_none));
};

// Holds two ids of the repository: `id` is text, github_repo_id is GitHub's number.
// ConnectGithubRepo takes the number, while the disconnect and update requests take a text
// repositoryId.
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
  // Absent members are written in two ways: description, installationStatus and
  // installationAccountLogin go out as null, while verification and onboarding leave their key
  // out. The plain fields are not marked json::defaulted, so their C++ initialisers do not stand
  // in for a key missing from the service's answer.
  static constexpr auto json = json::record<T>(
      "ConnectedRepositorySummary", json::field<&T::id>("id"),
      json::field<&T::organization_id>("organizationId"), json::field<&T::installation_id>("installationId"),
      json::field<&T::github_repo_id>("githubRepoId"), json::field<&T::owner>("owner"),
      json::field<&T::name>("name"), json::field<&T::full_name>("fullName"),
      json::field<&T::default_branch>("defaultBranch"), json::field<&T::is_private>("private"),
      json::field<&T::description>("description", json::optional, json::null_when_absent),
      json::field<&T::connected_by_user_id>("connectedByUserId"),
      json::field<&T::installation_status>("installationStatus", json::optional, json::null_when_absent),
      json::field<&T::installation_account_login>("installationAccountLogin", json::optional,
                                                  json::null_when_absent),
      json::field<&T::verification>("verification", json::optional_default_none),
      json::field<&T::onboarding>("onboarding", json::optional_default_none));
};

// Covers repositories whether connected or not, with `connected` telling which. There is no text
// id here, only GitHub's number, which is what ConnectGithubRepo takes as githubRepoId.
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

// Has two ids that are easy to mix up: `id` is text, github_installation_id a number. Requests
// that name an installation declare installationId as text, so the number does not fit there.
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
      "GithubInstallationSummary", json::field<&T::id>("id"),
      json::field<&T::organization_id>("organizationId"),
      json::field<&T::github_installation_id>("githubInstallationId"),
      json::field<&T::account_id>("accountId"), json::field<&T::account_login>("accountLogin"),
      json::field<&T::account_type>("accountType"), json::field<&T::status>("status"),
      json::field<&T::installed_by_user_id>("installedByUserId"));
};

struct GithubRepositoriesOverview {
  std::string role;
  bool can_manage = false;
  bool github_app_configured = false;
  std::vector<GithubInstallationSummary> installations;
  std::vector<ConnectedRepositorySummary> repositories;

  using T = GithubRepositoriesOverview;
  // Neither list is marked json::omitted_when_empty, so an organisation with nothing connected
  // gets two empty arrays, unlike the commands of a stored policy, whose key vanishes when empty.
  static constexpr auto json = json::record<T>(
      "GithubRepositoriesOverview", json::field<&T::role>("role"), json::field<&T::can_manage>("canManage"),
      json::field<&T::github_app_configured>("githubAppConfigured"),
      json::field<&T::installations>("installations"), json::field<&T::repositories>("repositories"));
};

struct GithubInstallStart {
  std::string install_url;
  std::uint64_t expires_at = 0;

  static constexpr auto json = json::record<GithubInstallStart>(
      "GithubInstallStart", json::field<&GithubInstallStart::install_url>("installUrl"),
      json::field<&GithubInstallStart::expires_at>("expiresAt"));
};

// Suggestions use the same VerificationCommand record that a configuration update takes, so they
// can be put into a SaveLocalRepoConfig request without conversion.
struct OnboardingInspection {
  std::vector<VerificationCommand> suggested_commands;
  std::string suggested_instructions;
  std::vector<std::string> detected_stack;
  bool agents_md_present = false;
  std::optional<std::string> agents_md_path;
  std::optional<std::uint32_t> agents_md_lines;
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

// TestVerificationCommand: how the trial run went. `exitCode` is left out
// when the command ended without one (killed at its time limit).
struct VerificationTestResult {
  bool passed = false;
  // None is not 0: putting 0 for a missing code would make a killed run look like a success. The
  // 64-bit signed type holds negative codes as well as unsigned 32-bit ones such as 3221225477,
  // which an int32 could not.
  std::optional<std::int64_t> exit_code;
  bool timed_out = false;
  std::uint64_t duration_ms = 0;
  std::string output;

  using T = VerificationTestResult;
  static constexpr auto json =
      json::record<T>("VerificationTestResult", json::field<&T::passed>("passed"),
                      json::field<&T::exit_code>("exitCode", json::optional_default_none),
                      json::field<&T::timed_out>("timedOut"), json::field<&T::duration_ms>("durationMs"),
                      json::field<&T::output>("output"));
};

// GetLocalRepoConfigs: {"configs": {<space id>: LocalRepoConfig, ...}}.
struct LocalRepoConfigs {
  // One entry per space id, walked in the byte order of the ids, so "a10" comes before "a2" and
  // the order tells nothing about when entries were saved.
  std::map<std::string, LocalRepoConfig> configs;
  static constexpr auto json =
      json::record<LocalRepoConfigs>("LocalRepoConfigs", json::field<&LocalRepoConfigs::configs>("configs"));
};

// SaveLocalRepoConfig: {"config": the space's stored configuration}.
struct SavedLocalRepoConfig {
  // The whole entry after the change, not an echo of the request: a policy kept because the
  // request left verification out is still included.
  LocalRepoConfig config;
  static constexpr auto json = json::record<SavedLocalRepoConfig>(
      "SavedLocalRepoConfig", json::field<&SavedLocalRepoConfig::config>("config"));
};

// ListAvailableGithubRepos: {"repositories": [...]}, in the service's order.
struct AvailableGithubRepos {
  std::vector<AvailableGithubRepo> repositories;
  static constexpr auto json = json::record<AvailableGithubRepos>(
      "AvailableGithubRepos", json::field<&AvailableGithubRepos::repositories>("repositories"));
};

// ConnectGithubRepo: {"repositoryId": the id the service gave it}.
struct ConnectedGithubRepoId {
  std::string repository_id;
  static constexpr auto json = json::record<ConnectedGithubRepoId>(
      "ConnectedGithubRepoId", json::field<&ConnectedGithubRepoId::repository_id>("repositoryId"));
};

// UpdateGithubRepoConfig: {"repository": the repository as now stored}.
struct UpdatedGithubRepo {
  ConnectedRepositorySummary repository;
  static constexpr auto json = json::record<UpdatedGithubRepo>(
      "UpdatedGithubRepo", json::field<&UpdatedGithubRepo::repository>("repository"));
};

// DisconnectGithubRepo: {"ok": true}.
struct RepoConfigAck {
  // Starts as true, so a default-made record is already the reply.
  bool ok = true;
  static constexpr auto json =
      json::record<RepoConfigAck>("RepoConfigAck", json::field<&RepoConfigAck::ok>("ok"));
};

// In these constants the params record comes first, then the reply, then the request name. The
// name is plain text that the compiler does not check against the types.
inline constexpr Method<NoParams, LocalRepoConfigs> kGetLocalRepoConfigs{"GetLocalRepoConfigs"};
inline constexpr Method<SaveLocalRepoConfigParams, SavedLocalRepoConfig> kSaveLocalRepoConfig{
    "SaveLocalRepoConfig"};
// The params' checked_command() yields the text to run. Its refusals are bad params, not a reply
// with `passed` false, so a command of blanks is never reported as a failed trial.
inline constexpr Method<TestVerificationCommandParams, VerificationTestResult> kTestVerificationCommand{
    "TestVerificationCommand"};
inline constexpr Method<InspectRepositoryOnboardingParams, OnboardingInspection> kInspectRepositoryOnboarding{
    "InspectRepositoryOnboarding"};
inline constexpr Method<NoParams, GithubInstallStart> kStartGithubAppInstall{"StartGithubAppInstall"};
inline constexpr Method<ListAvailableGithubReposParams, AvailableGithubRepos> kListAvailableGithubRepos{
    "ListAvailableGithubRepos"};
inline constexpr Method<NoParams, GithubRepositoriesOverview> kGetGithubRepositoriesOverview{
    "GetGithubRepositoriesOverview"};
inline constexpr Method<ConnectGithubRepoParams, ConnectedGithubRepoId> kConnectGithubRepo{
    "ConnectGithubRepo"};
inline constexpr Method<DisconnectGithubRepoParams, RepoConfigAck> kDisconnectGithubRepo{
    "DisconnectGithubRepo"};
// Takes the same change as SaveLocalRepoConfig, but addressed by repositoryId instead of spaceId,
// and answers with the full repository summary, not the configuration alone.
inline constexpr Method<UpdateGithubRepoConfigParams, UpdatedGithubRepo> kUpdateGithubRepoConfig{
    "UpdateGithubRepoConfig"};

}  // namespace tavik::proto
