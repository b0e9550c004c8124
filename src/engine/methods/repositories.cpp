// Repositories, branches, history, worktrees and checkout diffs.

#include <algorithm>
#include <cctype>
#include <map>
#include <system_error>

#include "base/base64.hpp"
#include "base/co_try.hpp"
#include "base/file.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "engine/assembly/services.hpp"
#include "engine/core/blocking.hpp"
#include "engine/history/git_history.hpp"
#include "engine/methods/folders.hpp"
#include "engine/methods/replies.hpp"
#include "engine/methods/rows.hpp"
#include "engine/project_actions/project_actions.hpp"
#include "engine/checkout_diffs/diff_sync.hpp"
#include "engine/repos/git_job.hpp"
#include "engine/repos/repos.hpp"
#include "engine/sessions/sessions.hpp"
#include "engine/workspace/workspace_host.hpp"

namespace tavik::engine {
namespace {

namespace fs = std::filesystem;
using rpc::RpcError;

constexpr std::string_view kTarget = "tavik_engine::rpc";

// Of the authors asked about, only so many are looked at, and only those
// whose sha and email have plausible sizes.
constexpr std::size_t kMaxAvatarAuthors = 200;
constexpr std::size_t kMaxAvatarShaBytes = 64;
constexpr std::size_t kMaxAvatarEmailBytes = 512;

// A worktree's removal: `keptBranch` names the engine branch that stayed
// because it holds commits no other ref has.
struct DeleteWorktreeReply {
  bool ok = true;
  std::optional<std::string> kept_branch;
  static constexpr auto json = json::record<DeleteWorktreeReply>(
      "DeleteWorktreeReply", json::field<&DeleteWorktreeReply::ok>("ok"),
      json::field<&DeleteWorktreeReply::kept_branch>("keptBranch", json::optional_default_none));
};

struct DiscardReply {
  bool ok = true;
  std::string checksum;
  static constexpr auto json = json::record<DiscardReply>(
      "DiscardReply", json::field<&DiscardReply::ok>("ok"), json::field<&DiscardReply::checksum>("checksum"));
};

struct BranchReply {
  std::string branch;
  static constexpr auto json =
      json::record<BranchReply>("BranchReply", json::field<&BranchReply::branch>("branch"));
};

struct CreatedWorktree {
  std::string repo_path;
  std::string path;
  std::string branch;
  std::string name;
  std::optional<std::string> checkout_id;
  std::optional<SetupActionLaunch> setup_action;
  std::optional<std::string> setup_error;

  using T = CreatedWorktree;
  static constexpr auto json = json::record<T>(
      "CreatedWorktree", json::field<&T::repo_path>("repoPath"), json::field<&T::path>("path"),
      json::field<&T::branch>("branch"), json::field<&T::name>("name"),
      json::field<&T::checkout_id>("checkoutId", json::optional_default_none),
      json::field<&T::setup_action>("setupAction", json::optional_default_none),
      json::field<&T::setup_error>("setupError", json::optional_default_none));
};

// An engine failure as the caller reads it: its display text, unchanged.

// Runs a blocking operation of the repositories service and maps its
// failure. Its git children are stopped when the request is dropped.
template <class F>
auto repos_call(F f) -> rpc::Task<rpc::RpcResult<typename std::invoke_result_t<F&>::value_type>> {
  using Result = std::invoke_result_t<F&>;
  // Plain statements: g++ 12 mishandles a co_await inside a conditional
  // expression (the temporary it yields is destroyed too early).
  std::optional<Result> result;
  if (Runtime* runtime = Runtime::current()) {
    auto pool = runtime->blocking_executor();
    result.emplace(co_await repos::git_blocking(std::move(pool), std::move(f)));
  } else {
    result.emplace(f());
  }
  if (!*result) co_return std::unexpected(failed(result->error()));
  co_return std::move(**result);
}

// Runs a diff request of the diff sync on the lane of its checkout (found
// on the blocking pool): a checkout whose git hangs holds no thread of that
// pool and no other checkout's work. `kind` tells whether the work ends with
// the request or runs to its end whatever becomes of it.
template <class Find, class F>
auto diff_call(CheckoutDiffSync& sync, Find find, F f, repos::LaneJob kind)
    -> rpc::Task<rpc::RpcResult<typename std::invoke_result_t<F&, const repos::CheckoutIdentity&>::value_type>> {
  TAVIK_CO_TRY(identity, co_await repos_call(std::move(find)));
  std::optional<std::invoke_result_t<F&, const repos::CheckoutIdentity&>> result;
  if (Runtime::current()) {
    // Named, not a temporary of the co_await: g++ 12 destroys those too
    // early.
    std::string lane = identity.root;
    auto job = [f = std::move(f), found = identity] { return f(found); };
    auto done = repos::on_lane(sync.lanes(), std::move(lane), std::move(job), kind);
    result.emplace(co_await std::move(done));
  } else {
    result.emplace(f(identity));
  }
  if (!*result) co_return std::unexpected(failed(result->error()));
  co_return std::move(**result);
}

// A result without a value, as one that has one (a job's result must).
EngineResult<bool> done(EngineResult<void> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return true;
}

// The known-checkout check of a folder a request names, then `f` with the
// folder as this device knows it (canonical).
template <class F>
auto on_known_checkout(const Services& s, std::string folder, F f)
    -> rpc::Task<rpc::RpcResult<typename std::invoke_result_t<F&, const std::string&>::value_type>> {
  TAVIK_CO_TRY(known, co_await repos_call([&s, &folder]() -> EngineResult<std::string> {
    auto checked = s.repos->authorize_cwd(*s.workspace, folder);
    if (!checked) return std::unexpected(std::move(checked.error()));
    return checked->string();
  }));
  co_return co_await repos_call([&f, &known] { return f(known); });
}

std::string lower_trimmed_email(std::string_view email) {
  std::string out(base::trim_ascii_space(email));
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The authors the avatar lookup is asked about.
std::vector<proto::GitAvatarAuthor> avatar_authors(std::vector<proto::GitAvatarAuthor> authors) {
  if (authors.size() > kMaxAvatarAuthors) authors.resize(kMaxAvatarAuthors);
  std::erase_if(authors, [](const proto::GitAvatarAuthor& a) {
    return a.sha.size() > kMaxAvatarShaBytes || a.email.size() > kMaxAvatarEmailBytes;
  });
  return authors;
}

// Step 1 of CreateWorktree: the repository must be the space's own.
rpc::RpcResult<proto::Space> worktree_space(const Services& services, std::string_view space_id,
                                            std::string_view repo_path) {
  auto space = project_space(services, space_id);
  if (!space) return space;
  std::error_code ec;
  const fs::path root = fs::canonical(space->path, ec);
  if (ec) return std::unexpected(RpcError::failed("Project root is unavailable"));
  const fs::path repo = fs::canonical(std::string(repo_path), ec);
  if (ec) return std::unexpected(RpcError::failed("Worktree repository is unavailable"));
  if (root != repo) return std::unexpected(RpcError::failed("Worktree repository does not match project space"));
  return space;
}

Reply<CreatedWorktree> create_worktree(MethodCall call, proto::CreateWorktreeParams p) {
  const Services& s = *call.services;
  std::optional<proto::Space> space;
  if (p.space_id) {
    TAVIK_CO_TRY(checked,
                 co_await blocking([&s, &p] { return worktree_space(s, *p.space_id, p.repo_path); }));
    space = std::move(checked);
  }
  TAVIK_CO_TRY(made, co_await on_known_checkout(s, p.repo_path, [&s, &p](const std::string& repo) {
    return s.repos->create_worktree(repo, p.branch);
  }));
  CreatedWorktree out{made.repo_path, made.path, made.branch, made.name, made.checkout_id, {}, {}};
  if (!space) co_return out;

  // The worktree stays whatever happens to its setup action; a failure is
  // reported beside it.
  auto action = s.project_actions->setup_action(space->id, space->path);
  if (!action) {
    TAVIK_LOG_WARN(kTarget, "setup action lookup failed", {"space", space->id},
                   {"error", action.error().display()});
    out.setup_error = action.error().display();
  } else if (*action) {
    std::error_code ec;
    fs::path folder = fs::canonical(out.path, ec);
    if (ec) folder = out.path;
    // A new worktree is never the project folder, so its terminal always
    // learns the worktree's path.
    auto launch = run_setup_action(*s.terminals, **action, space->path, folder, 80, 24);
    if (!launch) {
      TAVIK_LOG_WARN(kTarget, "setup action did not start", {"action", (*action)->id},
                     {"error", launch.error().display()});
      out.setup_error = launch.error().display();
    } else {
      out.setup_action = std::move(*launch);
    }
  }
  co_return out;
}

Reply<json::Value> resolve_git_avatars(MethodCall call, proto::ResolveGitAvatarsParams p) {
  const Services& s = *call.services;
  auto authors = avatar_authors(std::move(p.authors));
  TAVIK_CO_TRY(found, co_await on_known_checkout(s, p.cwd, [&s, &p, &authors](const std::string& cwd) {
    return EngineResult<std::map<std::string, fs::path>>(s.history->resolve_git_avatars(cwd, authors, p.cursor, p.limit));
  }));
  // An avatar that cannot be read is left out, never an error.
  std::map<std::string, std::string> avatars;
  for (const auto& [email, file] : found) {
    auto bytes = co_await blocking([&file] { return base::read_file(file); });
    if (bytes) avatars.insert_or_assign(lower_trimmed_email(email), base::base64_encode(*bytes));
  }
  co_return json::to_value(avatars);
}

}  // namespace

void add_repository_methods(MethodTable& table) {
  table.add({"ListRepos", {}, handler<NoParams>([](MethodCall call, NoParams) -> Reply<std::vector<RepoSummary>> {
               const Services& s = *call.services;
               co_return co_await blocking([&s] { return s.repos->list_repos(); });
             })});
  table.add({"AddRepo", {}, handler<proto::AddRepoParams>([](MethodCall call, proto::AddRepoParams p) -> Reply<RepoSummary> {
               const Services& s = *call.services;
               co_return co_await repos_call([&s, &p] { return s.repos->add_repo(p.path); });
             })});
  table.add({"CreateRepo", {},
             handler<proto::CreateRepoParams>([](MethodCall call, proto::CreateRepoParams p) -> Reply<RepoSummary> {
               const Services& s = *call.services;
               co_return co_await repos_call([&s, &p] { return s.repos->create_repo(p.name); });
             })});
  table.add({"CloneRepo", {},
             handler<proto::CloneRepoParams>([](MethodCall call, proto::CloneRepoParams p) -> Reply<RepoSummary> {
               const Services& s = *call.services;
               co_return co_await repos_call([&s, &p] {
                 return s.repos->clone_repo(p.url, p.parent ? std::optional<std::string_view>(*p.parent) : std::nullopt);
               });
             })});
  table.add({"ListBranches", {},
             handler<proto::RepoPathParams>(
                 [](MethodCall call, proto::RepoPathParams p) -> Reply<std::vector<std::string>> {
                   const Services& s = *call.services;
                   co_return co_await on_known_checkout(
                       s, p.repo_path, [&s](const std::string& repo) { return s.repos->list_branches(repo); });
                 })});
  table.add({"ListRefs", {},
             handler<proto::RepoPathParams>([](MethodCall call, proto::RepoPathParams p) -> Reply<std::vector<LocalRef>> {
               const Services& s = *call.services;
               co_return co_await on_known_checkout(
                   s, p.repo_path, [&s](const std::string& repo) { return s.repos->list_refs(repo); });
             })});
  table.add({"FetchAll", {}, handler<proto::RepoPathParams>([](MethodCall call, proto::RepoPathParams p) -> Reply<OkReply> {
               const Services& s = *call.services;
               TAVIK_CO_TRY_VOID(co_await on_known_checkout(s, p.repo_path, [&s](const std::string& repo) {
                 return done(s.repos->fetch_all(repo));
               }));
               // Only a fetch that worked can have moved what the diffs compare with.
               s.diff_sync->sync_all();
               co_return OkReply{};
             })});
  table.add({"SwitchRef", {},
             handler<proto::SwitchRefParams>([](MethodCall call, proto::SwitchRefParams p) -> Reply<BranchReply> {
               const Services& s = *call.services;
               TAVIK_CO_TRY(branch, co_await on_known_checkout(s, p.repo_path, [&s, &p](const std::string& repo) {
                 return s.repos->switch_ref(repo, p.ref_name);
               }));
               co_return BranchReply{std::move(branch)};
             })});
  table.add({"ListGitHistory", {},
             handler<proto::ListGitHistoryParams>(
                 [](MethodCall call, proto::ListGitHistoryParams p) -> Reply<GitHistoryPage> {
                   const Services& s = *call.services;
                   co_return co_await on_known_checkout(s, p.cwd, [&s, &p](const std::string& cwd) {
                     return s.history->list_git_history(cwd, p.cursor, p.limit);
                   });
                 })});
  table.add({"SearchGitHistory", {},
             handler<proto::SearchGitHistoryParams>(
                 [](MethodCall call, proto::SearchGitHistoryParams p) -> Reply<GitHistoryPage> {
                   const Services& s = *call.services;
                   // A blank search needs no checkout: an empty page whose counts
                   // are all null, without git.
                   if (base::trim_white_space(p.query).empty()) co_return GitHistoryPage{};
                   co_return co_await on_known_checkout(s, p.cwd, [&s, &p](const std::string& cwd) {
                     return s.history->search_git_history(cwd, p.query, p.cursor, p.limit);
                   });
                 })});
  table.add({"ResolveGitAvatars", {}, handler<proto::ResolveGitAvatarsParams>(resolve_git_avatars)});
  table.add({"CreateWorktree", {}, handler<proto::CreateWorktreeParams>(create_worktree)});
  table.add({"DeleteWorktree", {},
             handler<proto::DeleteWorktreeParams>(
                 [](MethodCall call, proto::DeleteWorktreeParams p) -> Reply<DeleteWorktreeReply> {
                   const Services& s = *call.services;
                   TAVIK_CO_TRY(removed, co_await on_known_checkout(s, p.repo_path, [&s, &p](const std::string& repo) {
                         std::vector<std::filesystem::path> spaces;
                         if (auto known = s.workspace->read_spaces())
                           for (const auto& space : *known) spaces.emplace_back(space.path);
                         return s.repos->delete_worktree(repo, p.worktree_path, std::move(spaces));
                       }));
                   co_return DeleteWorktreeReply{.ok = true, .kept_branch = std::move(removed.kept_branch)};
                 })});
  table.add({"GetCheckoutDiff", {},
             handler<proto::GetCheckoutDiffParams>(
                 [](MethodCall call, proto::GetCheckoutDiffParams p) -> Reply<proto::CheckoutDiff> {
                   const Services& s = *call.services;
                   auto find = [&s, &p] { return request_checkout(*s.diff_sync, p.cwd); };
                   auto work = [&s, &p](const repos::CheckoutIdentity&) { return checkout_diff(*s.diff_sync, p); };
                   auto answer =
                       diff_call(*s.diff_sync, std::move(find), std::move(work), repos::LaneJob::EndsWithItsRequest);
                   co_return co_await std::move(answer);
                 })});
  table.add({"GetCheckoutFileDiffText", {},
             handler<proto::GetCheckoutFileDiffTextRequest>(
                 [](MethodCall call, proto::GetCheckoutFileDiffTextRequest p) -> Reply<CheckoutFileDiffText> {
                   const Services& s = *call.services;
                   auto find = [&s, &p] { return request_checkout(*s.diff_sync, p.cwd); };
                   auto work = [&s, &p](const repos::CheckoutIdentity&) { return checkout_file_diff_text(*s.diff_sync, p); };
                   auto answer =
                       diff_call(*s.diff_sync, std::move(find), std::move(work), repos::LaneJob::EndsWithItsRequest);
                   co_return co_await std::move(answer);
                 })});
  table.add({"DiscardWorkingTree", {},
             handler<proto::DiscardWorkingTreeParams>(
                 [](MethodCall call, proto::DiscardWorkingTreeParams p) -> Reply<DiscardReply> {
                   const Services& s = *call.services;
                   auto active = [sessions = s.sessions](const std::string& chat) {
                     auto session = sessions->session_status(chat);
                     return session && (session->status == proto::SessionStatus::Working ||
                                        session->status == proto::SessionStatus::AwaitingInput);
                   };
                   // The person confirmed it: the discard runs to its end as a
                   // task of its own, whatever becomes of the request.
                   auto find = [&s, &p] { return discard_checkout(*s.diff_sync, p); };
                   auto discard = [diff = s.diff_sync, p, active](const repos::CheckoutIdentity&) {
                     return discard_working_tree(*diff, p, active);
                   };
                   auto discarded =
                       diff_call(*s.diff_sync, std::move(find), std::move(discard), repos::LaneJob::RunsToItsEnd);
                   TAVIK_CO_TRY(checksum, co_await std::move(discarded));
                   co_return DiscardReply{true, std::move(checksum)};
                 })});
}

}  // namespace tavik::engine
