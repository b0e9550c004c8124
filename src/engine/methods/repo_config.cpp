// Repository configuration, verification, onboarding and GitHub connections.

#include <algorithm>
#include <chrono>
#include <functional>

#include "base/co_try.hpp"
#include "engine/assembly/services.hpp"
#include "engine/core/blocking.hpp"
#include "engine/methods/folders.hpp"
#include "engine/methods/rows.hpp"
#include "engine/repos/github_repositories.hpp"
#include "engine/repos/repo_config.hpp"
#include "engine/repos/repo_onboarding.hpp"
#include "engine/repos/repos.hpp"
#include "engine/repos/worktree_settings.hpp"
#include "engine/terminals/commands.hpp"

namespace tavik::engine {
namespace {

using rpc::RpcError;
template <class T>
using Reply = rpc::Task<rpc::RpcResult<T>>;

constexpr std::chrono::milliseconds kVerificationDefault{60'000};
constexpr std::uint64_t kVerificationMinMs = 1'000;
constexpr std::uint64_t kVerificationMaxMs = 120'000;

struct ConfigsReply {
  std::map<std::string, LocalRepoConfig> configs;
  static constexpr auto json =
      json::record<ConfigsReply>("ConfigsReply", json::field<&ConfigsReply::configs>("configs"));
};
struct ConfigReply {
  LocalRepoConfig config;
  static constexpr auto json = json::record<ConfigReply>("ConfigReply", json::field<&ConfigReply::config>("config"));
};
struct RepositoriesReply {
  std::vector<AvailableGithubRepo> repositories;
  static constexpr auto json = json::record<RepositoriesReply>(
      "RepositoriesReply", json::field<&RepositoriesReply::repositories>("repositories"));
};
struct RepositoryIdReply {
  std::string repository_id;
  static constexpr auto json = json::record<RepositoryIdReply>(
      "RepositoryIdReply", json::field<&RepositoryIdReply::repository_id>("repositoryId"));
};
struct RepositoryReply {
  ConnectedRepositorySummary repository;
  static constexpr auto json =
      json::record<RepositoryReply>("RepositoryReply", json::field<&RepositoryReply::repository>("repository"));
};
struct OkReply {
  bool ok = true;
  static constexpr auto json = json::record<OkReply>("OkReply", json::field<&OkReply::ok>("ok"));
};

struct VerificationTestResult {
  bool passed = false;
  std::optional<std::int64_t> exit_code;
  bool timed_out = false;
  std::uint64_t duration_ms = 0;
  std::string output;

  using T = VerificationTestResult;
  static constexpr auto json = json::record<T>(
      "VerificationTestResult", json::field<&T::passed>("passed"),
      json::field<&T::exit_code>("exitCode", json::optional_default_none), json::field<&T::timed_out>("timedOut"),
      json::field<&T::duration_ms>("durationMs"), json::field<&T::output>("output"));
};

RpcError failure(const EngineError& error) { return RpcError::failed(error.display()); }

// How long a verification test may run: 1 to 120 seconds, 60 when not said.
std::chrono::milliseconds verification_limit(std::optional<std::uint64_t> timeout_ms) {
  if (!timeout_ms) return kVerificationDefault;
  return std::chrono::milliseconds(std::clamp(*timeout_ms, kVerificationMinMs, kVerificationMaxMs));
}

// The GitHub methods speak for the signed-in person: without the sign-in
// service they refuse before reading anything.
template <class Params, class F>
MethodHandler github_handler(F f) {
  auto inner = handler<Params>(std::move(f));
  return [inner = std::move(inner)](MethodCall call) -> rpc::Task<rpc::HandleResult> {
    if (!call.services->auth) co_return std::unexpected(RpcError::failed("auth not configured"));
    co_return co_await inner(std::move(call));
  };
}

Reply<VerificationTestResult> test_verification_command(MethodCall call, proto::TestVerificationCommandParams p) {
  const Services& s = *call.services;
  auto command = p.checked_command();
  if (!command) co_return std::unexpected(RpcError::bad_params(command.error()));
  TAVIK_CO_TRY(space, co_await blocking([&s, &p] { return project_space(s, p.space_id); }));
  auto folder = co_await blocking([&] { return repo_onboarding::resolve_scoped_cwd(space.path, p.cwd); });
  if (!folder) co_return std::unexpected(RpcError::failed(folder.error()));
  const auto limit = verification_limit(p.timeout_ms);
  auto run = co_await run_command_request(*s.commands, *command, *folder, limit);
  if (!run) co_return std::unexpected(failure(run.error()));
  co_return VerificationTestResult{run->exit_code == 0 && !run->timed_out, run->exit_code, run->timed_out,
                                   run->duration_ms, repo_onboarding::format_test_output(run->output)};
}

}  // namespace

void add_repo_config_methods(MethodTable& table) {
  table.add({"GetWorktreeSettings", {},
             handler<NoParams>([](MethodCall call, NoParams) -> Reply<WorktreeSettingsStatus> {
               co_return call.services->repos->worktree_preferences().status();
             })});
  table.add({"SetWorktreeSettings", {},
             handler<proto::WorktreeSettings>(
                 [](MethodCall call, proto::WorktreeSettings p) -> Reply<WorktreeSettingsStatus> {
                   auto repos = call.services->repos;
                   auto status = co_await repos->worktree_preferences().set(p.use_custom_directory,
                                                                            std::move(p.custom_directory));
                   if (!status) co_return std::unexpected(failure(status.error()));
                   co_return std::move(*status);
                 })});
  table.add({"GetLocalRepoConfigs", {}, handler<NoParams>([](MethodCall call, NoParams) -> Reply<ConfigsReply> {
               const Services& s = *call.services;
               if (!s.repo_configs) co_return ConfigsReply{};
               // Named first: g++ 12 frees a temporary of a co_await expression twice.
               std::function<std::map<std::string, LocalRepoConfig>()> read = [&s] { return s.repo_configs->all_local(); };
               auto configs = co_await blocking(std::move(read));
               co_return ConfigsReply{std::move(configs)};
             })});
  // The store is looked for before the parameters are read.
  auto save_local = handler<proto::SaveLocalRepoConfigParams>(
      [](MethodCall call, proto::SaveLocalRepoConfigParams p) -> Reply<ConfigReply> {
        const Services& s = *call.services;
        TAVIK_CO_TRY(saved, co_await blocking([&s, &p]() -> rpc::RpcResult<LocalRepoConfig> {
          auto space = project_space(s, p.space_id);
          if (!space) return std::unexpected(std::move(space.error()));
          auto config = s.repo_configs->save_local(p.space_id, *space, p.verification, p.onboarding);
          if (!config) return std::unexpected(failure(config.error()));
          return std::move(*config);
        }));
        co_return ConfigReply{std::move(saved)};
      });
  table.add({"SaveLocalRepoConfig", {},
             [save_local = std::move(save_local)](MethodCall call) -> rpc::Task<rpc::HandleResult> {
               if (!call.services->repo_configs)
                 co_return std::unexpected(RpcError::failed("repo config store unavailable"));
               co_return co_await save_local(std::move(call));
             }});
  table.add({"TestVerificationCommand", {}, handler<proto::TestVerificationCommandParams>(test_verification_command)});
  table.add({"InspectRepositoryOnboarding", {},
             handler<proto::InspectRepositoryOnboardingParams>(
                 [](MethodCall call, proto::InspectRepositoryOnboardingParams p) -> Reply<OnboardingInspection> {
                   const Services& s = *call.services;
                   TAVIK_CO_TRY(space, co_await blocking([&s, &p] { return project_space(s, p.space_id); }));
                   auto inspection = co_await blocking(
                       [&space] { return repo_onboarding::inspect_repository_onboarding(space.path); });
                   if (!inspection) co_return std::unexpected(failure(inspection.error()));
                   co_return std::move(*inspection);
                 })});

  table.add({"StartGithubAppInstall", {},
             github_handler<NoParams>([](MethodCall call, NoParams) -> Reply<GithubInstallStart> {
               const Services& s = *call.services;
               auto started = co_await github_app::start_install(*s.auth);
               if (!started) co_return std::unexpected(failure(started.error()));
               co_return std::move(*started);
             })});
  table.add({"ListAvailableGithubRepos", {},
             github_handler<proto::ListAvailableGithubReposParams>(
                 [](MethodCall call, proto::ListAvailableGithubReposParams p) -> Reply<RepositoriesReply> {
                   const Services& s = *call.services;
                   auto repos =
                       co_await github_app::list_available_repos(*s.auth, p.installation_id);
                   if (!repos) co_return std::unexpected(failure(repos.error()));
                   co_return RepositoriesReply{std::move(*repos)};
                 })});
  table.add({"GetGithubRepositoriesOverview", {},
             github_handler<NoParams>([](MethodCall call, NoParams) -> Reply<GithubRepositoriesOverview> {
               const Services& s = *call.services;
               // Read before asking: a sign-out while the answer travels
               // moves it, and the answer then leaves the cleared list alone.
               const auto generation = s.repo_configs ? std::optional(s.repo_configs->github_generation()) : std::nullopt;
               auto overview = co_await github_app::overview(*s.auth);
               if (!overview) co_return std::unexpected(failure(overview.error()));
               if (generation) s.repo_configs->set_github_repositories_if_generation(*generation, overview->repositories);
               co_return std::move(*overview);
             })});
  table.add({"ConnectGithubRepo", {},
             github_handler<proto::ConnectGithubRepoParams>(
                 [](MethodCall call, proto::ConnectGithubRepoParams p) -> Reply<RepositoryIdReply> {
                   const Services& s = *call.services;
                   auto id = co_await github_app::connect_repo(*s.auth, p.installation_id, p.github_repo_id);
                   if (!id) co_return std::unexpected(failure(id.error()));
                   co_return RepositoryIdReply{std::move(*id)};
                 })});
  table.add({"DisconnectGithubRepo", {},
             github_handler<proto::DisconnectGithubRepoParams>(
                 [](MethodCall call, proto::DisconnectGithubRepoParams p) -> Reply<OkReply> {
                   const Services& s = *call.services;
                   auto done = co_await github_app::disconnect_repo(*s.auth, p.repository_id);
                   if (!done) co_return std::unexpected(failure(done.error()));
                   if (s.repo_configs) s.repo_configs->remove_github_repository_by_id(p.repository_id);
                   co_return OkReply{};
                 })});
  table.add({"UpdateGithubRepoConfig", {},
             github_handler<proto::UpdateGithubRepoConfigParams>(
                 [](MethodCall call, proto::UpdateGithubRepoConfigParams p) -> Reply<RepositoryReply> {
                   const Services& s = *call.services;
                   const auto generation =
                       s.repo_configs ? std::optional(s.repo_configs->github_generation()) : std::nullopt;
                   auto repo = co_await github_app::update_repo_config(*s.auth, p.repository_id, p.verification, p.onboarding);
                   if (!repo) co_return std::unexpected(failure(repo.error()));
                   if (generation) s.repo_configs->upsert_github_repository_if_generation(*generation, *repo);
                   co_return RepositoryReply{std::move(*repo)};
                 })});
}

}  // namespace tavik::engine
