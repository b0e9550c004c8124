#pragma once
// The organisation's GitHub App installations and connected repositories,
// kept by the product's web service at one endpoint,
// "<web base>/api/desktop/github", and asked on the signed-in person's
// behalf (the sign-in service adds their access token).
//
//   auto overview = co_await github_app::overview(*auth);
//
// Every failure is an `EngineError` whose text the person reads: "signed
// out", "Could not reach Vessik: …", the service's own `error` text, or the
// operation's "Could not … (<status>). Please try again.".

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/core/error.hpp"
#include "engine/repos/repo_config.hpp"

namespace tavik::engine {

class Auth;

namespace github_app {

template <class T>
using Reply = boost::asio::awaitable<EngineResult<T>>;

// The web service's GitHub endpoint for `web_base` (trailing slashes cut).
std::string endpoint(std::string_view web_base);

Reply<GithubInstallStart> start_install(Auth& auth);
Reply<std::vector<AvailableGithubRepo>> list_available_repos(Auth& auth, std::string installation_id);
Reply<GithubRepositoriesOverview> overview(Auth& auth);
// The connected repository's id.
Reply<std::string> connect_repo(Auth& auth, std::string installation_id, std::uint64_t github_repo_id);
Reply<void> disconnect_repo(Auth& auth, std::string repository_id);
Reply<ConnectedRepositorySummary> update_repo_config(Auth& auth, std::string repository_id,
                                                     proto::VerificationChange verification,
                                                     std::optional<proto::RepositoryOnboardingUpdate> onboarding);

}  // namespace github_app
}  // namespace tavik::engine
