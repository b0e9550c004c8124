// The known-checkout check: a folder a request names is acted on only when it
// is a checkout this device knows.

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <chrono>
#include <system_error>
#include <thread>

#include "base/file.hpp"
#include "engine/repos/known_checkout.hpp"
#include "engine/core/disposable_worker.hpp"
#include "engine/repos/repos.hpp"
#include "engine/workspace/workspace_host.hpp"
#include "proto/entities.hpp"

namespace tavik::engine {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kRefusal = "cwd is not a known checkout on this device";
// How long a request may wait for the chat or space that names its folder
// to be published.
constexpr auto kKnownCheckoutLimit = std::chrono::milliseconds(250);
// How often the lists are read again while waiting.
constexpr auto kRereadEvery = std::chrono::milliseconds(10);

std::optional<fs::path> real_path(const fs::path& path) {
  std::error_code ec;
  auto out = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return out;
}

// The paths of the worktrees git lists for `repo`, main first.
std::vector<std::string> worktree_paths_of(const fs::path& repo) {
  std::vector<std::string> out;
  for (auto& entry : repos::list_worktrees(repo)) out.push_back(std::move(entry.path));
  return out;
}

// The linked worktrees of `repo` as git itself records them: each folder
// of ".git/worktrees" names its worktree's ".git" in its "gitdir" file.
// Read directly, without starting git, so that the check keeps within its
// limit on a busy machine; none when the repository keeps its git folder
// elsewhere.
std::vector<std::string> recorded_worktrees(const fs::path& repo) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(repo / ".git" / "worktrees", ec)) {
    // Read only as a regular file: a FIFO laid there is refused at once.
    auto text = base::read_regular_file(entry.path() / "gitdir", UINT64_MAX, base::LastLink::follow);
    if (!text || text->empty()) continue;
    std::string line = text->substr(0, text->find('\n'));
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    const fs::path dot_git(line);
    if (dot_git.filename() == ".git") out.push_back(dot_git.parent_path().string());
  }
  return out;
}

}  // namespace

namespace repos {


bool disposable_worker_job(const fs::path& canonical, fs::path candidate) {
  auto real = real_path(candidate);
  return real && same_folder_text(real->string(), canonical.string());
}

bool same_folder_text(std::string_view a, std::string_view b) {
  return a == b || base::folder_text_key(a) == base::folder_text_key(b);
}

}  // namespace repos

std::optional<fs::path> Repos::same_folder(const fs::path& first, const fs::path& second,
                                           std::chrono::milliseconds limit) {
  auto answer = disposable_worker<std::optional<fs::path>>(
      "folder-auth",
      [first, second]() -> std::optional<fs::path> {
        auto a = real_path(first);
        if (!a) return std::nullopt;
        if (!repos::disposable_worker_job(*a, second)) return std::nullopt;
        return a;
      },
      limit);
  return answer ? *answer : std::nullopt;
}

std::optional<fs::path> Repos::workspace_checkout(const fs::path& repo, const fs::path& folder,
                                                  std::chrono::milliseconds limit) {
  auto answer = disposable_worker<std::optional<fs::path>>(
      "checkout-auth",
      [repo, folder]() -> std::optional<fs::path> {
        auto wanted = real_path(folder);
        if (!wanted) return std::nullopt;
        const auto matches = [&](const std::vector<std::string>& candidates) {
          return std::ranges::any_of(candidates,
                                     [&](const std::string& c) { return repos::disposable_worker_job(*wanted, c); });
        };
        std::vector<std::string> candidates{repo.string()};
        for (auto& p : recorded_worktrees(repo)) candidates.push_back(std::move(p));
        if (matches(candidates) || matches(worktree_paths_of(repo))) return wanted;
        return std::nullopt;
      },
      limit);
  return answer ? *answer : std::nullopt;
}

namespace {

// The first of `repositories` of which `folder` is a checkout (as
// `Repos::workspace_checkout`), all asked at once; none after `limit`.
std::optional<fs::path> first_workspace_checkout(const std::vector<fs::path>& repositories, const fs::path& folder,
                                                 std::chrono::milliseconds limit) {
  if (repositories.empty()) return std::nullopt;
  struct Race {
    std::mutex mutex;
    std::condition_variable done;
    std::size_t left = 0;
    std::optional<fs::path> found;
  };
  auto race = std::make_shared<Race>();
  race->left = repositories.size();
  for (const auto& repo : repositories) {
    try {
      std::thread([race, repo, folder] {
        name_this_thread("checkout-auth");
        auto answer = Repos::workspace_checkout(repo, folder, std::chrono::hours(24));
        std::lock_guard lock(race->mutex);
        if (answer && !race->found) race->found = std::move(answer);
        --race->left;
        race->done.notify_all();
      }).detach();
    } catch (const std::system_error&) {
      std::lock_guard lock(race->mutex);
      --race->left;
    }
  }
  std::unique_lock lock(race->mutex);
  race->done.wait_for(lock, limit, [&] { return race->found || race->left == 0; });
  return race->found;
}

}  // namespace

EngineResult<fs::path> Repos::authorize_cwd(const WorkspaceHost& workspace, std::string_view cwd) {
  const auto deadline = Clock::now() + kKnownCheckoutLimit;
  const auto refuse = [] { return std::unexpected(EngineError::other(std::string(kRefusal))); };
  const auto left = [&] {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
  };
  const fs::path requested{std::string(cwd)};
  // A relative folder would be read against the engine's own folder.
  if (!requested.is_absolute()) return refuse();

  while (true) {
    // A chat of this device works there (its folder or its source's
    // repository root).
    const bool chat_matched = workspace.has_chat_in_folder(device_id_, cwd);
    if (chat_matched) {
      // The canonical folder, as for a space; a folder that does not answer
      // in time is refused.
      if (auto real = same_folder(requested, requested, left())) return *real;
      return refuse();
    }

    // The repositories registered here and this device's spaces: first
    // their own folders (no git), then the linked worktrees of the git ones,
    // all asked at once so that the answer comes within the limit.
    std::vector<fs::path> folders;
    std::vector<fs::path> repositories;
    for (auto& path : load_paths()) {
      folders.emplace_back(path);
      repositories.emplace_back(std::move(path));
    }
    if (auto spaces = workspace.read_spaces()) {
      for (const auto& space : *spaces) {
        if (space.device_id != device_id_) continue;
        folders.emplace_back(space.path);
        if (space.git_detected) repositories.emplace_back(space.path);
      }
    }
    // One probe for what needs no git: the folders themselves and the
    // worktrees git recorded for each repository.
    auto own = disposable_worker<std::optional<fs::path>>(
        "folder-auth",
        [requested, folders, repositories]() -> std::optional<fs::path> {
          auto wanted = real_path(requested);
          if (!wanted) return std::nullopt;
          const auto same = [&](const fs::path& f) { return repos::disposable_worker_job(*wanted, f); };
          if (std::ranges::any_of(folders, same)) return wanted;
          for (const auto& repo : repositories)
            for (const auto& worktree : recorded_worktrees(repo))
              if (same(worktree)) return wanted;
          return std::nullopt;
        },
        left());
    if (own && *own) return **own;
    if (auto found = first_workspace_checkout(repositories, requested, left())) return *found;
    if (Clock::now() >= deadline) return refuse();
    // A chat or space created just before the request may not be published
    // yet: look again until the limit.
    std::this_thread::sleep_for(std::min(kRereadEvery, left()));
  }
}

}  // namespace tavik::engine
