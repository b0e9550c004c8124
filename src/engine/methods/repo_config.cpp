// Repository configuration, verification, onboarding and GitHub connections.

#include <algorithm>
#include <chrono>
#include <functional>

#include "base/co_try.hpp"
#include "engine/assembly/services.hpp"
#include "engine/core/blocking.hpp"
#include "engine/methods/folders.hpp"
#include "engine/methods/replies.hpp"
#include "engine/methods/rows.hpp"
#include "engine/source_control/github_repositories.hpp"
#include "engine/repos/repo_config.hpp"
#include "engine/repos/repo_onboarding.hpp"
#include "engine/repos/repos.hpp"
#include "engine/repos/worktree_settings.hpp"
#include "engine/terminals/commands.hpp"
#include "proto/repo_config_methods.hpp"

namespace tavik::engine {
namespace {

using rpc::RpcError;

constexpr std::chrono::milliseconds kVerificationDefault{60'000};
constexpr std::uint64_t kVerificationMinMs = 1'000;
constexpr std::uint64_t kVerificationMaxMs = 120'000;

using proto::VerificationTestResult;

// How long a verification test may run: 1 to 120 seconds, 60 when not said.
std::chrono::milliseconds verification_limit(std::optional<std::uint64_t> timeout_ms) {
  if (!timeout_ms) return kVerificationDefault;
  return std::chrono::milliseconds(std::clamp(*timeout_ms, kVerificationMinMs, kVerificationMaxMs));
}

// The GitHub methods speak for the signed-in person: without the sign-in
// service they refuse before reading anything.
template <class Params, class Result, class F>
MethodHandler github_handler(const proto::Method<Params, Result>& method, F f) {
  auto inner = handler(method, std::move(f));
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
  if (!run) co_return std::unexpected(failed(run.error()));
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
                   if (!status) co_return std::unexpected(failed(status.error()));
                   co_return std::move(*status);
                 })});
  table.add(proto::kGetLocalRepoConfigs, {},
            handler(proto::kGetLocalRepoConfigs, [](MethodCall call, NoParams) -> Reply<proto::LocalRepoConfigs> {
               const Services& s = *call.services;
               if (!s.repo_configs) co_return proto::LocalRepoConfigs{};
               // Named first: g++ 12 frees a temporary of a co_await expression twice.
               std::function<std::map<std::string, LocalRepoConfig>()> read = [&s] { return s.repo_configs->all_local(); };
               auto configs = co_await blocking(std::move(read));
               co_return proto::LocalRepoConfigs{std::move(configs)};
            }));
  // The store is looked for before the parameters are read.
  auto save_local = handler(
      proto::kSaveLocalRepoConfig,
      [](MethodCall call, proto::SaveLocalRepoConfigParams p) -> Reply<proto::SavedLocalRepoConfig> {
        const Services& s = *call.services;
        TAVIK_CO_TRY(saved, co_await blocking([&s, &p]() -> rpc::RpcResult<LocalRepoConfig> {
          auto space = project_space(s, p.space_id);
          if (!space) return std::unexpected(std::move(space.error()));
          auto config = s.repo_configs->save_local(p.space_id, *space, p.verification, p.onboarding);
          if (!config) return std::unexpected(failed(config.error()));
          return std::move(*config);
        }));
        co_return proto::SavedLocalRepoConfig{std::move(saved)};
      });
  table.add(proto::kSaveLocalRepoConfig, {},
            [save_local = std::move(save_local)](MethodCall call) -> rpc::Task<rpc::HandleResult> {
               if (!call.services->repo_configs)
                 co_return std::unexpected(RpcError::failed("repo config store unavailable"));
               co_return co_await save_local(std::move(call));
            });
  table.add(proto::kTestVerificationCommand, {}, handler(proto::kTestVerificationCommand, test_verification_command));
  table.add(proto::kInspectRepositoryOnboarding, {},
            handler(proto::kInspectRepositoryOnboarding,
                 [](MethodCall call, proto::InspectRepositoryOnboardingParams p) -> Reply<OnboardingInspection> {
                   const Services& s = *call.services;
                   TAVIK_CO_TRY(space, co_await blocking([&s, &p] { return project_space(s, p.space_id); }));
                   auto inspection = co_await blocking(
                       [&space] { return repo_onboarding::inspect_repository_onboarding(space.path); });
                   if (!inspection) co_return std::unexpected(failed(inspection.error()));
                   co_return std::move(*inspection);
                 }));

  table.add(proto::kStartGithubAppInstall, {},
            github_handler(proto::kStartGithubAppInstall, [](MethodCall call, NoParams) -> Reply<GithubInstallStart> {
               const Services& s = *call.services;
               auto started = co_await github_app::start_install(*s.auth);
               if (!started) co_return std::unexpected(failed(started.error()));
               co_return std::move(*started);
             }));
  table.add(proto::kListAvailableGithubRepos, {},
            github_handler(proto::kListAvailableGithubRepos,
                 [](MethodCall call, proto::ListAvailableGithubReposParams p) -> Reply<proto::AvailableGithubRepos> {
                   const Services& s = *call.services;
                   auto repos =
                       co_await github_app::list_available_repos(*s.auth, p.installation_id);
                   if (!repos) co_return std::unexpected(failed(repos.error()));
                   co_return proto::AvailableGithubRepos{std::move(*repos)};
                 }));
  table.add(proto::kGetGithubRepositoriesOverview, {},
            github_handler(proto::kGetGithubRepositoriesOverview, [](MethodCall call, NoParams) -> Reply<GithubRepositoriesOverview> {
               const Services& s = *call.services;
               // Read before asking: a sign-out while the answer travels
               // moves it, and the answer then leaves the cleared list alone.
               const auto generation = s.repo_configs ? std::optional(s.repo_configs->github_generation()) : std::nullopt;
               auto overview = co_await github_app::overview(*s.auth);
               if (!overview) co_return std::unexpected(failed(overview.error()));
               if (generation) s.repo_configs->set_github_repositories_if_generation(*generation, overview->repositories);
               co_return std::move(*overview);
             }));
  table.add(proto::kConnectGithubRepo, {},
            github_handler(proto::kConnectGithubRepo,
                 [](MethodCall call, proto::ConnectGithubRepoParams p) -> Reply<proto::ConnectedGithubRepoId> {
                   const Services& s = *call.services;
                   auto id = co_await github_app::connect_repo(*s.auth, p.installation_id, p.github_repo_id);
                   if (!id) co_return std::unexpected(failed(id.error()));
                   co_return proto::ConnectedGithubRepoId{std::move(*id)};
                 }));
  table.add(proto::kDisconnectGithubRepo, {},
            github_handler(proto::kDisconnectGithubRepo,
                 [](MethodCall call, proto::DisconnectGithubRepoParams p) -> Reply<proto::RepoConfigAck> {
                   const Services& s = *call.services;
                   auto done = co_await github_app::disconnect_repo(*s.auth, p.repository_id);
                   if (!done) co_return std::unexpected(failed(done.error()));
                   if (s.repo_configs) s.repo_configs->remove_github_repository_by_id(p.repository_id);
                   co_return proto::RepoConfigAck{};
                 }));
  table.add(proto::kUpdateGithubRepoConfig, {},
            github_handler(proto::kUpdateGithubRepoConfig,
                 [](MethodCall call, proto::UpdateGithubRepoConfigParams p) -> Reply<proto::UpdatedGithubRepo> {
                   const Services& s = *call.services;
                   const auto generation =
                       s.repo_configs ? std::optional(s.repo_configs->github_generation()) : std::nullopt;
                   auto repo = co_await github_app::update_repo_config(*s.auth, p.repository_id, p.verification, p.onboarding);
                   if (!repo) co_return std::unexpected(failed(repo.error()));
                   if (generation) s.repo_configs->upsert_github_repository_if_generation(*generation, *repo);
                   co_return proto::UpdatedGithubRepo{std::move(*repo)};
                 }));
}

}  // namespace tavik::engine
