#include "engine/repos/repo_config.hpp"

#include <algorithm>
#include <cctype>
#include <system_error>

#include "engine/repos/repos.hpp"
#include "proto/unicode.hpp"

namespace tavik::engine {

namespace fs = std::filesystem;

namespace {
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}
}  // namespace

EngineResult<LocalRepoConfig> RepoConfigStore::save_local(std::string_view, const proto::Space&,
                                                          const proto::VerificationChange&,
                                                          const std::optional<proto::RepositoryOnboardingUpdate>&) {
  return std::unexpected(EngineError::not_available("SaveLocalRepoConfig"));
}

std::uint64_t RepoConfigStore::github_generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

bool RepoConfigStore::set_github_repositories_if_generation(std::uint64_t generation,
                                                            std::vector<ConnectedRepositorySummary> repositories) {
  std::lock_guard lock(mutex_);
  if (generation != generation_) return false;
  github_.clear();
  for (auto& repo : repositories) github_.insert_or_assign(lower_ascii(repo.full_name), std::move(repo));
  github_loaded_ = true;
  return true;
}

bool RepoConfigStore::upsert_github_repository_if_generation(std::uint64_t generation,
                                                             ConnectedRepositorySummary repository) {
  std::lock_guard lock(mutex_);
  if (generation != generation_) return false;
  github_.insert_or_assign(lower_ascii(repository.full_name), std::move(repository));
  return true;
}

void RepoConfigStore::remove_github_repository_by_id(std::string_view repository_id) {
  std::lock_guard lock(mutex_);
  std::erase_if(github_, [&](const auto& entry) { return entry.second.id == repository_id; });
}

void RepoConfigStore::clear_github_repositories() {
  std::lock_guard lock(mutex_);
  github_.clear();
  github_loaded_ = false;
  ++generation_;
}

std::map<std::string, ConnectedRepositorySummary> RepoConfigStore::github_repositories() const {
  std::lock_guard lock(mutex_);
  return github_;
}

namespace github_app {
EngineResult<GithubInstallStart> start_install(const Auth&) {
  return std::unexpected(EngineError::not_available("StartGithubAppInstall"));
}
EngineResult<std::vector<AvailableGithubRepo>> list_available_repos(const Auth&, std::string_view) {
  return std::unexpected(EngineError::not_available("ListAvailableGithubRepos"));
}
EngineResult<GithubRepositoriesOverview> overview(const Auth&) {
  return std::unexpected(EngineError::not_available("GetGithubRepositoriesOverview"));
}
EngineResult<std::string> connect_repo(const Auth&, std::string_view, std::uint64_t) {
  return std::unexpected(EngineError::not_available("ConnectGithubRepo"));
}
EngineResult<void> disconnect_repo(const Auth&, std::string_view) {
  return std::unexpected(EngineError::not_available("DisconnectGithubRepo"));
}
EngineResult<ConnectedRepositorySummary> update_repo_config(const Auth&, std::string_view,
                                                            const proto::VerificationChange&,
                                                            const std::optional<proto::RepositoryOnboardingUpdate>&) {
  return std::unexpected(EngineError::not_available("UpdateGithubRepoConfig"));
}
}  // namespace github_app

namespace repo_onboarding {

std::expected<fs::path, std::string> resolve_scoped_cwd(const fs::path& repo, const std::optional<std::string>& cwd) {
  std::error_code ec;
  const fs::path root = fs::canonical(repo, ec);
  if (ec) return std::unexpected(std::string("Repository folder is unavailable."));
  if (!cwd) return root;
  const std::string& given = *cwd;
  if (given.starts_with('/') || given.starts_with('~') || (given.size() > 1 && given[1] == ':'))
    return std::unexpected(std::string("Command working directory must be a repo-relative path."));
  // Judged by the words first, so ".." never touches a folder outside.
  int depth = 0;
  for (const auto& part : fs::path(given)) {
    if (part == "..") --depth;
    else if (part != "." && !part.empty()) ++depth;
    if (depth < 0) return std::unexpected(std::string("Command working directory must stay inside the repository."));
  }
  const fs::path folder = fs::canonical(root / given, ec);
  if (ec || !fs::is_directory(folder))
    return std::unexpected("Working directory `" + given + "` does not exist.");
  // A symbolic link inside may still lead out.
  auto [r, f] = std::mismatch(root.begin(), root.end(), folder.begin(), folder.end());
  if (r != root.end())
    return std::unexpected(std::string("Command working directory must stay inside the repository."));
  return folder;
}

std::string format_test_output(std::string_view output) {
  constexpr std::size_t kMaxLines = 28;
  constexpr std::size_t kMaxChars = 3000;
  std::string_view text = proto::unicode::trim(output);
  // The last 28 lines start after the 28th line feed from the end.
  std::size_t feeds = 0;
  for (std::size_t i = text.size(); i-- > 0;) {
    if (text[i] == '\n' && ++feeds == kMaxLines) {
      text.remove_prefix(i + 1);
      break;
    }
  }
  // The last 3000 characters: step back over whole UTF-8 sequences.
  std::size_t chars = 0;
  for (std::size_t i = text.size(); i-- > 0;) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && ++chars == kMaxChars) {
      text.remove_prefix(i);
      break;
    }
  }
  return std::string(text);
}

EngineResult<OnboardingInspection> inspect_repository_onboarding(const fs::path&) {
  return std::unexpected(EngineError::not_available("InspectRepositoryOnboarding"));
}

}  // namespace repo_onboarding
}  // namespace tavik::engine
