/*
 * Finds the GitHub pull request that belongs to a checkout's current branch and keeps that answer
 * fresh at a bounded rate. Git commands first yield the root, branch, remote and default branch;
 * that context goes to the branch lookup, which runs `gh` and picks one pull request. The tracker
 * stores each outcome in an entry that lives while leases hold it or until it expires, and
 * `refresh` runs a lookup only when the entry is due. File watches and fingerprints of git's own
 * files decide whether an earlier inspection may be reused. Entries, watches and inspections each
 * have a mutex of their own, and no git or `gh` command runs under those three.
 */
#include "engine/source_control/checkout_change_requests.hpp"

#include <algorithm>
#include <cstdlib>

#include "async/rw_gate.hpp"
#include "async/watch.hpp"
#include "base/file.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "engine/core/disposable_worker.hpp"
#include "engine/repos/git_runner.hpp"
#include "engine/source_control/github_records.hpp"
#include "platform/fs_watch.hpp"

namespace tavik::engine {

namespace fs = std::filesystem;
using Kind = ChangeRequestError::Kind;

namespace {

constexpr std::string_view kLogTarget = "tavik_engine::change_requests";

// What may stand as a branch name before git is asked: no option, no
// control character, not empty.
bool plausible_branch(std::string_view name) {
  // The cast matters for UTF-8 names: where char is signed, the byte 0xC3 is -61 and would count
  // as a control character.
  return !name.empty() && !name.starts_with('-') &&
         std::ranges::none_of(name, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

ProcessRequest lookup_request(const std::string& root, std::vector<std::string> args) {
  ProcessRequest request;
  request.program = "gh";
  request.args = std::move(args);
  // Nobody can answer a prompt here, so gh has to fail instead of waiting for one until the
  // timeout.
  request.env = {{"GH_PROMPT_DISABLED", "1"}};
  request.cwd = root;
  request.timeout = std::chrono::seconds(20);
  // 1 MiB. JSON cut off at the limit cannot be parsed, so the optional lookups below test
  // `stdout_truncated` before they read.
  request.max_output = 1048576;
  return request;
}

// The switch has no default, so a compiler can point out an enumerator added later. Merged leaves
// the switch and shares the final return, which also gives every path a value.
proto::ChangeRequestState state_of(github::PullRequestState state) {
  switch (state) {
    case github::PullRequestState::Open: return proto::ChangeRequestState::Open;
    case github::PullRequestState::Closed: return proto::ChangeRequestState::Closed;
    case github::PullRequestState::Merged: break;
  }
  return proto::ChangeRequestState::Merged;
}

}  // namespace

// --- checkout inspection --------------------------------------------------------

std::optional<std::string> git_stdout(ProcessRunner& runner, const fs::path& cwd, std::vector<std::string> args) {
  auto out = runner.run(ProcessRequest{"git", std::move(args), {}, std::nullopt, cwd, std::chrono::seconds(10), 65536});
  // A command that did not start, exited with an error, wrote too much or wrote invalid UTF-8
  // gives the same none. Callers rely on this: `config --get` exits with an error for an unset
  // key, which then reads as "not set".
  if (!out || !out->success || out->stdout_truncated || !base::is_valid_utf8(out->stdout_bytes)) return std::nullopt;
  // Success without output is an empty string, not none, so callers that need a text must test for
  // empty as well.
  return std::string(base::trim_white_space(out->stdout_bytes));
}

bool valid_branch_name(const fs::path& cwd, std::string_view name) {
  if (!plausible_branch(name)) return false;
  SystemProcessRunner runner;
  // On success the command's exit status is what counts, so an empty output still means valid. The
  // refs/heads/ prefix is needed because git refuses a one-level name such as "main" by default.
  return git_stdout(runner, cwd, {"check-ref-format", "refs/heads/" + std::string(name)}).has_value();
}

// Keeps the order of first arrival, which matters where the first entry is tried first. The search
// is linear, meant for short lists.
void push_unique(std::vector<std::string>& list, std::string text) {
  if (std::ranges::find(list, text) == list.end()) list.push_back(std::move(text));
}

// Works on the given texts alone and runs no command. Blank texts count as absent, and a missing
// remote is taken from the upstream's name.
CheckoutContext build_checkout_context(std::string_view branch, const std::optional<std::string>& upstream,
                                       const std::optional<std::string>& remote,
                                       const std::optional<std::string>& remote_url) {
  const auto present = [](const std::optional<std::string>& text) -> std::optional<std::string> {
    if (!text) return std::nullopt;
    std::string trimmed(base::trim_white_space(*text));
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
  };
  CheckoutContext out;
  out.branch = std::string(branch);
  out.upstream = present(upstream);
  out.remote = present(remote);
  if (!out.remote && out.upstream) out.remote = remote_from_upstream(*out.upstream);
  out.remote_url = present(remote_url);
  // Host, name and owner are set together or not at all; without them the lookup answers
  // Unavailable.
  if (out.remote_url)
    if (auto parsed = parse_git_remote(*out.remote_url)) {
      out.host = parsed->host;
      out.name = parsed->name;
      out.owner = parsed->owner;
    }
  std::optional<std::string> head;
  if (out.upstream) head = branch_from_upstream(*out.upstream, out.remote);
  // The upstream's branch name wins over the local one, because a pull request names its head as
  // it was pushed. A local "fix" that tracks a remote branch "fix-2" is looked up as "fix-2".
  out.head_branch = head.value_or(out.branch);
  push_unique(out.head_branches, out.head_branch);
  return out;
}

// The runner is copied for `runner_` and then moved into the client, so both run commands through
// the same object. Members are initialised in the order of their declaration, so `runner_` must
// stay declared ahead of `cli_`.
ChangeRequestResolver::ChangeRequestResolver(std::shared_ptr<ProcessRunner> runner)
    : runner_(runner), cli_(GitHubCli::create(std::move(runner))) {}

// Only a missing root or branch is an error. Upstream, remote, URL and default branch are
// optional, and a failed command for one of them just leaves it unset.
GitHubResult<CheckoutSourceContext> ChangeRequestResolver::inspect_checkout(const fs::path& cwd) {
  ProcessRunner& runner = *runner_;
  auto root = git_stdout(runner, cwd, {"rev-parse", "--show-toplevel"});
  if (!root) return github_failure(Kind::RepositoryContext);
  auto branch = git_stdout(runner, cwd, {"branch", "--show-current"});
  // With a detached HEAD the command succeeds and prints nothing, so the empty text has to be
  // refused here.
  if (!branch || branch->empty() || *branch == "HEAD") return github_failure(Kind::RepositoryContext);
  auto upstream = git_stdout(runner, cwd, {"rev-parse", "--abbrev-ref", "--symbolic-full-name", "@{upstream}"});
  if (upstream && upstream->empty()) upstream.reset();
  std::optional<std::string> remote = git_stdout(runner, cwd, {"config", "--get", "branch." + *branch + ".remote"});
  // Git writes "." as the remote when the upstream is a branch of the same repository; that names
  // no remote to look up.
  if (remote && (remote->empty() || *remote == ".")) remote.reset();
  if (!remote && upstream) remote = remote_from_upstream(*upstream);
  // The remote is chosen in falling order of precision: the branch's own, the upstream's,
  // `remote.pushDefault`, then "origin", then a sole remote. With two remotes "a" and "b" and no
  // configuration, none is chosen.
  if (!remote) {
    remote = git_stdout(runner, cwd, {"config", "--get", "remote.pushDefault"});
    if (remote && remote->empty()) remote.reset();
  }
  if (!remote) {
    if (auto listed = git_stdout(runner, cwd, {"remote"})) {
      const auto names = output_lines(*listed);
      if (std::ranges::find(names, "origin") != names.end())
        remote = "origin";
      else if (names.size() == 1)
        remote = names.front();
    }
  }
  std::optional<std::string> remote_url;
  if (remote) {
    // Remote names go after "--" wherever git would take them for options.
    remote_url = git_stdout(runner, cwd, {"remote", "get-url", "--push", "--", *remote});
    // The push URL is preferred, since the branch's head lies where it is pushed. The fetch URL
    // stands in when the push URL is missing or cannot be parsed as a git remote.
    if (!remote_url || !parse_git_remote(*remote_url)) remote_url = git_stdout(runner, cwd, {"remote", "get-url", "--", *remote});
  }
  CheckoutSourceContext out{*root, build_checkout_context(*branch, upstream, remote, remote_url), std::nullopt};
  if (out.context.remote) {
    // This local ref points to the remote's default branch, for example "origin/main". It may not
    // exist; `find_branch_change_request` can then ask gh for the default branch.
    if (auto head = git_stdout(runner, cwd, {"symbolic-ref", "--quiet", "--short", "refs/remotes/" + *out.context.remote + "/HEAD"}))
      out.default_branch = branch_from_upstream(*head, out.context.remote);
  }
  return out;
}

GitHubResult<std::optional<proto::ChangeRequestSummary>> ChangeRequestResolver::resolve_github_source(
    const CheckoutSourceContext& inspection) {
  const auto& c = inspection.context;
  // Unavailable is treated apart from other failures: `refresh` waits the longest retry time for
  // it and reports no deadline.
  if (!c.host || !c.name || !c.owner) return github_failure(Kind::Unavailable);
  // Only GitHub's own host (or an ssh alias of it) is GitHub: never run gh
  // for another one.
  if (!ascii_iequals(*c.host, github_web_host()) &&
      !(c.remote_url && github_repository_of_remote(*runner_, *c.remote_url)))
    return github_failure(Kind::Unavailable);
  return find_branch_change_request(*cli_, inspection);
}

// Reads each field on its own, so a missing or oddly typed one affects only its own signal. A
// decision outside the three known texts leaves `review_decision` unset.
proto::ChangeRequestSignals signals_from(const json::Node& value, const std::optional<std::string>& login) {
  proto::ChangeRequestSignals out;
  if (const json::Node* decision = value.is_object() ? value.find("reviewDecision") : nullptr;
      decision && decision->is_string()) {
    const auto text = decision->as_string();
    if (text == "APPROVED") out.review_decision = proto::ChangeRequestReviewDecision::Approved;
    if (text == "CHANGES_REQUESTED") out.review_decision = proto::ChangeRequestReviewDecision::ChangesRequested;
    if (text == "REVIEW_REQUIRED") out.review_decision = proto::ChangeRequestReviewDecision::ReviewRequired;
  }
  // Without a login the signal stays unset, which differs from false: it is then unknown whether
  // the viewer was asked. Requested reviewers without a login field are passed over.
  if (login) {
    bool requested = false;
    if (const json::Node* requests = value.is_object() ? value.find("reviewRequests") : nullptr;
        requests && requests->is_array())
      for (const json::Node& r : requests->items())
        if (const json::Node* l = r.is_object() ? r.find("login") : nullptr;
            l && l->is_string() && ascii_iequals(l->as_string(), *login))
          requested = true;
    out.review_requested_of_viewer = requested;
  }
  if (const json::Node* rollup = value.is_object() ? value.find("statusCheckRollup") : nullptr;
      rollup && rollup->is_array()) {
    std::vector<proto::ChangeRequestCheck> checks;
    // A check that cannot be read is left out, and the state is formed from the rest. Only a
    // missing or non-array rollup leads to Unknown below.
    for (const json::Node& element : rollup->items())
      if (auto check = json::read_value<proto::ChangeRequestCheck>(element)) checks.push_back(std::move(*check));
    out.ci = proto::ChangeRequestCi::from_checks(checks).state;
  } else {
    out.ci = proto::CiState::Unknown;
  }
  return out;
}

// Lists the pull requests of the head branch, drops those of other owners and stale ones of the
// default branch, and returns the best of the rest. No match is a success with an empty optional;
// an error means that gh failed or its answer was unusable.
GitHubResult<std::optional<proto::ChangeRequestSummary>> find_branch_change_request(
    GitHubCli& cli, const CheckoutSourceContext& inspection) {
  const auto& c = inspection.context;
  if (!c.host || !c.name || !c.owner) return github_failure(Kind::Unavailable);
  ProcessRunner& runner = cli.runner();
  std::vector<github::PullRequest> listed;
  // The first name with at least one pull request ends the search, so the order of `head_branches`
  // is the order of preference.
  for (const std::string& name : c.head_branches) {
    // A branch name reaches gh only as the value of --head=, and only when
    // git takes it for a branch name.
    if (!plausible_branch(name)) continue;
    if (!git_stdout(runner, inspection.root, {"check-ref-format", "refs/heads/" + name})) continue;
    auto out = runner.run(lookup_request(inspection.root, {"pr", "list", "--head=" + name, "--state", "all", "--limit",
                                                           "20", "--json",
                                                           "number,title,url,state,baseRefName,headRefName,updatedAt,"
                                                           "isCrossRepository,headRepositoryOwner"}));
    // A failed list is returned as an error at once. Going on could report "no pull request" where
    // the truth is not known.
    if (auto failure = github_run_failure(out)) return std::unexpected(*failure);
    auto read = github::read_pull_requests(out->stdout_bytes);
    if (!read) return github_failure(Kind::Decode);
    if (read->empty()) continue;
    listed = std::move(*read);
    break;
  }
  if (listed.empty()) return std::optional<proto::ChangeRequestSummary>();
  const std::string& head = c.head_branch;
  std::optional<std::string> default_branch = inspection.default_branch;
  const std::string repository = *c.owner + "/" + *c.name;
  // The default branch only matters when a closed or merged pull request has this head, so the
  // extra gh call is made in that case alone. If it fails, the branch is treated as not being the
  // default.
  if (!default_branch && proto::valid_pr_repository(repository) &&
      std::ranges::any_of(listed, [&](const auto& pr) {
        return pr.head_ref_name == head && pr.state != github::PullRequestState::Open;
      })) {
    auto out = runner.run(lookup_request(inspection.root, {"repo", "view", repository, "--json", "defaultBranchRef"}));
    if (out && out->success && !out->stdout_truncated)
      if (auto view = github::read_repo_view(out->stdout_bytes); view && view->default_branch_ref &&
                                                                 !view->default_branch_ref->name.empty())
        default_branch = view->default_branch_ref->name;
  }
  // On the default branch only open pull requests count. Otherwise an old merged one from "main"
  // into a release branch would show on every checkout of "main".
  const bool on_default = default_branch && *default_branch == head;
  // These point into `listed`, which must not change from here on.
  std::vector<const github::PullRequest*> kept;
  for (const auto& pr : listed)
    if (pr.head_ref_name == head && ascii_iequals(pr.head_repository_owner.login, *c.owner) &&
        (!on_default || pr.state == github::PullRequestState::Open))
      kept.push_back(&pr);
  // Open ones come first, then the latest update, then the higher number. An open #12 therefore
  // beats a merged #15 that was updated later.
  std::ranges::stable_sort(kept, [](const github::PullRequest* a, const github::PullRequest* b) {
    const bool a_open = a->state == github::PullRequestState::Open, b_open = b->state == github::PullRequestState::Open;
    if (a_open != b_open) return a_open;
    if (a->updated_at != b->updated_at) return a->updated_at > b->updated_at;
    return a->number > b->number;
  });
  if (kept.empty()) return std::optional<proto::ChangeRequestSummary>();
  const github::PullRequest& pr = *kept.front();
  auto url = normalized_web_url(pr.url);
  // A pull request that lacks a required field is a decode failure, not a half-filled summary.
  if (pr.number == 0 || base::trim_white_space(pr.title).empty() || base::trim_white_space(pr.base_ref_name).empty() ||
      base::trim_white_space(pr.head_ref_name).empty() || !url)
    return github_failure(Kind::Decode);
  proto::ChangeRequestSummary summary{"github", pr.number, pr.title, *url, state_of(pr.state),
                                      pr.base_ref_name, pr.head_ref_name, std::nullopt};
  // Review and check signals are asked for open pull requests only. They are an extra: when this
  // call fails, the summary is still returned, without signals.
  if (pr.state == github::PullRequestState::Open) {
    auto out = runner.run(
        lookup_request(inspection.root, {"pr", "view", *url, "--json", "reviewDecision,reviewRequests,statusCheckRollup"}));
    if (out && out->success && !out->stdout_truncated)
      if (auto value = json::parse(out->stdout_bytes)) summary.signals = signals_from(**value, cli.viewer_login());
  }
  return std::optional<proto::ChangeRequestSummary>(std::move(summary));
}

// An inspection fails on a detached HEAD, and "origin" is then asked directly. When the inspection
// succeeds but finds no URL, the answer is none and "origin" is not tried.
std::optional<std::string> change_request_repository(ChangeRequestResolver& resolver, const fs::path& cwd) {
  std::optional<std::string> url;
  if (auto inspection = resolver.inspect_checkout(cwd))
    url = inspection->context.remote_url;
  else
    url = git_stdout(resolver.runner(), cwd, {"remote", "get-url", "origin"});
  if (!url) return std::nullopt;
  return github_repository_of_remote(resolver.runner(), *url);
}

// Tells under which name one of the checkout's remotes stands for `repository`. Names are compared
// directly first; only then is GitHub asked for the current name of each candidate, which catches
// remotes that still use a name from before a rename.
std::optional<std::string> remote_repositories(ChangeRequestResolver& resolver, GitHubCli& cli, const fs::path& cwd,
                                               std::string_view repository) {
  if (!proto::valid_pr_repository(repository)) return std::nullopt;
  auto remotes = git_stdout(resolver.runner(), cwd, {"remote"});
  if (!remotes) return std::nullopt;
  std::vector<std::string> candidates;
  for (const std::string& remote : output_lines(*remotes)) {
    auto urls = git_stdout(resolver.runner(), cwd, {"remote", "get-url", "--all", "--", remote});
    if (!urls) continue;
    for (const std::string& line : output_lines(*urls)) {
      auto name = github_repository_of_remote(resolver.runner(), line);
      if (!name) continue;
      if (ascii_iequals(*name, repository)) return name;
      // Remotes that differ only in letter case, or by fetch and push URL of one repository, cost
      // one lookup together.
      if (std::ranges::none_of(candidates, [&](const std::string& c) { return ascii_iequals(c, *name); }))
        candidates.push_back(*name);
    }
  }
  for (const std::string& candidate : candidates) {
    if (!proto::valid_pr_repository(candidate)) continue;
    // Lower case gives "Octo/Hello" and "octo/hello" the same cache key, "repository:octo/hello".
    const std::string lower = ascii_lowercase(candidate);
    // The lookup may take long; its answer still lands in the cache. Left
    // behind, it may outlast its caller's hold of the access, so it holds
    // the access itself (until gh's own time limit at the most).
    auto answer = std::async(std::launch::async, [held = cli.shared_from_this(), lower] {
      GitHubCli& access = *held;
      return access.cached_request("repository:" + lower, false,
                                   [&access, lower] { return access.fetch_canonical_repository(lower); });
    });
    // Each candidate gets 5 seconds, so three slow ones hold the caller for about 15.
    if (answer.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      // Leave the wait behind; the request runs on in the cache.
      std::thread([a = std::move(answer)]() mutable { a.wait(); }).detach();
      continue;
    }
    auto value = answer.get();
    // A failed or malformed answer only rules out this candidate. On a match GitHub's own spelling
    // is returned, not the caller's.
    if (value && (*value)->is_string() && proto::valid_pr_repository((*value)->as_string()) &&
        ascii_iequals((*value)->as_string(), repository))
      return std::string((*value)->as_string());
  }
  return std::nullopt;
}

// --- git changes ----------------------------------------------------------------

bool GitWatch::healthy() const {
  // One registration that has ended, or that has no flag, makes the whole watch unhealthy.
  return std::ranges::all_of(registrations, [](const auto& r) { return r.active && r.active->load(std::memory_order_acquire); });
}

// Gives the directory that holds what all worktrees share, such as config and refs. A linked
// worktree's git directory names it in "commondir"; a main one has no such file and is its own
// answer.
fs::path common_dir(const fs::path& git_dir) {
  // Read only as a regular file: a FIFO laid there is refused at once.
  auto text = base::read_regular_file(git_dir / "commondir", UINT64_MAX, base::LastLink::follow);
  if (!text) return git_dir;
  const fs::path named(std::string(base::trim_white_space(*text)));
  // A relative name counts from the git directory: "../.." in /r/.git/worktrees/w gives
  // /r/.git/worktrees/w/../.., left unnormalised. `GitWatch::start` therefore normalises before it
  // compares.
  return named.is_absolute() ? named : git_dir / named;
}

namespace {

class HubChangeSource final : public GitChangeSource {
 public:
  // Drops the event's details, as listeners only need to know that something changed. The returned
  // registration owns the watch, which lasts as long as it is held.
  Registration watch(const fs::path& path, bool recursive, std::function<void()> on_change) override {
    auto registration = std::make_shared<platform::FsWatch>(platform::FsWatchHub::shared()->watch(
        path, recursive, [on_change = std::move(on_change)](const platform::FsEvent&) { on_change(); }));
    // A watch without a live flag gets one that is false, so it counts as unhealthy and not as one
    // that quietly sees nothing. The flag is read before the registration is moved away below.
    auto live = registration->live_flag() ? registration->live_flag() : std::make_shared<std::atomic<bool>>(false);
    return Registration{std::move(live), std::move(registration)};
  }
};

}  // namespace

std::shared_ptr<GitChangeSource> hub_change_source() { return std::make_shared<HubChangeSource>(); }

// Watches the git directory for HEAD, the common directory for config and packed-refs, and refs
// with all its subdirectories. The common directory is added only when it differs, so a main
// checkout is not watched twice.
std::shared_ptr<GitWatch> GitWatch::start(const fs::path& git_dir, GitChangeSource* source) {
  auto watch = std::make_shared<GitWatch>();
  watch->git_dir = git_dir;
  watch->changes = std::make_shared<async::ChangeNotifier>();
  if (!source) {
    // Nothing will ever notify without a source, so the notifier is closed from the start.
    watch->changes->close();
    return watch;
  }
  const fs::path common = common_dir(git_dir);
  std::vector<std::pair<fs::path, bool>> paths{{git_dir, false}};
  if (common.lexically_normal() != git_dir.lexically_normal()) paths.emplace_back(common, false);
  paths.emplace_back(common / "refs", true);
  // The callbacks hold the notifier weakly, so a late event after the watch is gone does nothing.
  std::weak_ptr<async::ChangeNotifier> changes = watch->changes;
  for (const auto& [path, recursive] : paths)
    watch->registrations.push_back(source->watch(path, recursive, [changes] {
      if (auto c = changes.lock()) c->notify();
    }));
  return watch;
}

// A missing file gives none, so a file that appears or vanishes changes the fingerprint just as an
// edit does.
std::optional<FileStamp> file_stamp(const fs::path& path) {
  FileStamp stamp = FileStamp::of(path);
  if (!stamp.exists) return std::nullopt;
  return stamp;
}

// Gathers the files an inspection's answer depends on: HEAD, git's configuration and the
// remote-tracking refs. Local branch refs are left out, so a commit on a branch does not by itself
// change the result.
GitFingerprint GitFingerprint::read(const fs::path& git_dir) {
  const fs::path common = common_dir(git_dir);
  std::vector<fs::path> candidates{common / "config", git_dir / "config.worktree", common / "packed-refs",
                                   "/etc/gitconfig"};
  if (const char* home = std::getenv("HOME")) {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // Git looks in ~/.config when XDG_CONFIG_HOME is not set.
    const fs::path config_home = xdg ? fs::path(xdg) : fs::path(home) / ".config";
    candidates.push_back(fs::path(home) / ".gitconfig");
    candidates.push_back(config_home / "git/config");
  }
  // An explicit stack walks nested refs such as origin/feature/x. A directory that cannot be
  // opened is skipped, which is normal for a repository without remote refs.
  std::vector<fs::path> stack{common / "refs/remotes"};
  while (!stack.empty()) {
    const fs::path dir = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code type_ec;
      // Links are not followed: a link to a directory is stamped as an entry and not entered, so a
      // cycle of links cannot keep the walk going.
      const auto status = it->symlink_status(type_ec);
      if (type_ec) continue;
      if (fs::is_directory(status))
        stack.push_back(it->path());
      else
        candidates.push_back(it->path());
    }
  }
  // Directory iteration has no fixed order. Without the sort, two reads of the same files could
  // compare as different.
  std::ranges::stable_sort(candidates);
  GitFingerprint out;
  if (auto head = base::read_regular_file(git_dir / "HEAD", UINT64_MAX, base::LastLink::follow))
    out.head = std::move(*head);
  for (auto& path : candidates) {
    auto stamp = file_stamp(path);
    out.files.emplace_back(std::move(path), stamp);
  }
  return out;
}

// --- the tracker ----------------------------------------------------------------

struct CheckoutChangeRequests::CacheEntry {
  // Separate from `refresh_lock`, so pruning and the end of a lease can test the expiry without
  // waiting for a running lookup.
  std::mutex expires_mutex;
  Clock::time_point expires_at;
  // Held across the lookup, one stream per entry at a time; it guards the
  // fields below it.
  std::shared_ptr<async::RwGate> refresh_lock = async::RwGate::create();
  // The last successful answer; failures leave it in place.
  std::optional<proto::CheckoutChangeRequestStatus> status;
  Clock::time_point next_refresh_at;
  std::uint32_t failures = 0;
  std::optional<Kind> last_failure;
  // The number of live leases. It is raised only under the tracker's `entries_mutex_`.
  std::atomic<std::uint64_t> demand{0};

  bool expired(Clock::time_point now) {
    std::lock_guard lock(expires_mutex);
    return now >= expires_at;
  }
};

CheckoutChangeRequests::CheckoutChangeRequests(std::string device_id, std::shared_ptr<CheckoutChangeRequestLookup> lookup,
                                               ChangeRequestTimings timings)
    : device_id_(std::move(device_id)),
      timings_(timings),
      lookup_(std::move(lookup)),
      shutdown_(std::make_shared<async::ChangeNotifier>()) {}

CheckoutChangeRequests::~CheckoutChangeRequests() = default;

std::shared_ptr<CheckoutChangeRequests> CheckoutChangeRequests::start(std::shared_ptr<Repos> repos,
                                                                      std::string device_id) {
  auto tracker = create(std::move(device_id), std::make_shared<ChangeRequestResolver>());
  tracker->repos_ = std::move(repos);
  return tracker;
}

std::shared_ptr<CheckoutChangeRequests> CheckoutChangeRequests::create(
    std::string device_id, std::shared_ptr<CheckoutChangeRequestLookup> lookup, ChangeRequestTimings timings) {
  return std::shared_ptr<CheckoutChangeRequests>(
      new CheckoutChangeRequests(std::move(device_id), std::move(lookup), timings));
}

// `acquire_git_watch` reads the source without a lock, so it has to be set before the tracker is
// shared between threads.
void CheckoutChangeRequests::set_change_source(std::shared_ptr<GitChangeSource> source) { source_ = std::move(source); }

// Only closes the notifier; a lookup that is already running goes on to its end.
void CheckoutChangeRequests::cancel() { shutdown_->close(); }
bool CheckoutChangeRequests::cancelled() const { return shutdown_->closed(); }

// The skew moves every deadline of the tracker at once, so time can be advanced without waiting.
CheckoutChangeRequests::Clock::time_point CheckoutChangeRequests::now() const {
  return Clock::now() + std::chrono::milliseconds(skew_ms_.load());
}
void CheckoutChangeRequests::advance_clock(std::chrono::milliseconds by) { skew_ms_ += by.count(); }

// The caller holds `entries_mutex_`. Since leases are taken under it too, an entry seen here
// without demand cannot gain any before it is erased.
void CheckoutChangeRequests::prune_locked(Clock::time_point now) {
  std::erase_if(entries_, [now](auto& item) { return item.second->demand.load() == 0 && item.second->expired(now); });
}

std::size_t CheckoutChangeRequests::entry_count() const {
  std::lock_guard lock(entries_mutex_);
  return entries_.size();
}

std::unique_ptr<CheckoutChangeRequests::DemandLease> CheckoutChangeRequests::acquire_lease(
    const ChangeRequestCacheKey& key) {
  std::lock_guard lock(entries_mutex_);
  const auto at = now();
  prune_locked(at);
  auto& entry = entries_[key];
  if (!entry) {
    entry = std::make_shared<CacheEntry>();
    // A new entry is due at once, so its first `refresh` runs a lookup. It also counts as expired,
    // and only the demand raised below keeps it from being pruned.
    entry->expires_at = at;
    entry->next_refresh_at = at;
  }
  entry->demand.fetch_add(1);
  return std::make_unique<DemandLease>(key, entry, weak_from_this());
}

// Takes over the count that `acquire_lease` has already raised; the destructor gives it back. The
// tracker is held weakly, so a lease does not keep it alive.
CheckoutChangeRequests::DemandLease::DemandLease(ChangeRequestCacheKey key, std::shared_ptr<CacheEntry> entry,
                                                 std::weak_ptr<CheckoutChangeRequests> tracker)
    : key_(std::move(key)), entry_(std::move(entry)), tracker_(std::move(tracker)) {}

CheckoutChangeRequests::DemandLease::~DemandLease() {
  // Only the last lease goes on to clean up.
  if (entry_->demand.fetch_sub(1) != 1) return;
  auto tracker = tracker_.lock();
  if (!tracker) return;
  std::lock_guard lock(tracker->entries_mutex_);
  auto it = tracker->entries_.find(key_);
  // Checked again under the lock, because a new lease may have come since the count fell, or the
  // key may now hold another entry. An unexpired entry stays, so a stream that returns soon finds
  // its status; a later prune removes it.
  if (it != tracker->entries_.end() && it->second == entry_ && entry_->demand.load(std::memory_order_acquire) == 0 &&
      entry_->expired(tracker->now()))
    tracker->entries_.erase(it);
}

// The entry and context are taken by value because the coroutine outlives the call that starts it.
// A none as deadline tells the caller that there is no time at which to ask again.
boost::asio::awaitable<CheckoutChangeRequests::Refreshed> CheckoutChangeRequests::refresh(
    std::shared_ptr<CacheEntry> shared_entry, CheckoutSourceContext context) {
  const auto self = shared_from_this();  // held across the waits
  CacheEntry& entry = *shared_entry;
  const auto hold = co_await entry.refresh_lock->lock();
  // Streams that waited for the lock while another looked up normally end here: the time has moved
  // on, and they share the stored answer without running gh.
  if (now() < entry.next_refresh_at) {
    std::optional<Clock::time_point> deadline = entry.next_refresh_at;
    if (entry.last_failure == Kind::Unavailable) deadline.reset();
    co_return Refreshed{entry.status, deadline};
  }
  std::function<GitHubResult<std::optional<proto::ChangeRequestSummary>>()> lookup =
      [source = lookup_, context] { return source->resolve_github_source(context); };
  // The lookup blocks on gh, so it gets its own thread while this coroutine waits. If that yields
  // no result, it counts as a Failed lookup and is retried like one.
  auto ran = co_await on_own_thread("gh-lookup", std::move(lookup));
  auto found = ran ? std::move(*ran) : github_failure(Kind::Failed);
  // Read after the lookup, so a slow gh does not use up part of the next period.
  const auto after = now();
  // Writes the same time to both fields: one is guarded by the refresh lock held here, the other
  // by its own mutex for readers that do not hold that lock.
  const auto set_next = [&entry](Clock::time_point at) {
    entry.next_refresh_at = at;
    std::lock_guard expires(entry.expires_mutex);
    entry.expires_at = at;
  };
  if (!found) {
    const Kind kind = found.error().kind;
    if (entry.failures < UINT32_MAX) ++entry.failures;
    std::chrono::milliseconds delay = timings_.retry_max;
    if (kind != Kind::Unavailable) {
      // The delay doubles with each failure in a row. With a base of 1000 ms the third failure
      // shifts by 2 and waits 4000 ms, unless `retry_max` is less. The counter was just raised, so
      // the subtraction cannot wrap.
      const auto shift = std::min<std::uint32_t>(entry.failures - 1, 31);
      const auto base = timings_.retry_base.count();
      // The test before the shift avoids signed overflow; a base too large for it becomes the
      // maximum and is then cut to `retry_max`.
      const auto scaled = base > (INT64_MAX >> shift) ? INT64_MAX : base << shift;
      delay = std::min(std::chrono::milliseconds(scaled), timings_.retry_max);
    }
    set_next(after + delay);
    // Logs only when the kind of failure changes, so a long outage gives one warning and not one
    // per retry.
    if (entry.last_failure != kind) {
      TAVIK_LOG_WARN(kLogTarget, "change request refresh failed; retaining last success",
                     {"error", found.error().display()});
      entry.last_failure = kind;
    }
    std::optional<Clock::time_point> deadline = entry.next_refresh_at;
    if (kind == Kind::Unavailable) deadline.reset();
    co_return Refreshed{entry.status, deadline};
  }
  proto::CheckoutChangeRequestStatus status;
  status.device_id = device_id_;
  status.cwd = base::decode_utf8_lossy(context.root);
  status.branch = context.context.branch;
  status.change_request = std::move(*found);
  status.updated_at = base::Timestamp::from_ms(base::now_ms());
  std::chrono::milliseconds period = status.change_request ? timings_.found_period : timings_.missing_period;
  // The default branch's period overrides both others, whether or not a pull request was found.
  if (context.default_branch && *context.default_branch == context.context.head_branch)
    period = timings_.default_branch_period;
  set_next(after + period);
  entry.failures = 0;
  entry.last_failure.reset();
  entry.status = std::move(status);
  co_return Refreshed{entry.status, entry.next_refresh_at};
}

// Shares one watch per git directory. The map holds weak pointers, so a watch ends when its last
// user lets go, and the caller must keep the returned pointer.
std::shared_ptr<GitWatch> CheckoutChangeRequests::acquire_git_watch(const fs::path& git_dir) {
  {
    std::lock_guard lock(watches_mutex_);
    if (auto it = git_watches_.find(git_dir); it != git_watches_.end())
      if (auto live = it->second.lock()) return live;
  }
  std::shared_ptr<GitWatch> fresh = GitWatch::start(git_dir, source_.get());
  std::lock_guard lock(watches_mutex_);
  // The watch was started outside the lock, because that touches the file system. Another thread
  // may have stored one meanwhile; that one wins, and the fresh one is dropped.
  if (auto it = git_watches_.find(git_dir); it != git_watches_.end())
    if (auto live = it->second.lock()) return live;
  std::erase_if(git_watches_, [](const auto& item) { return item.second.expired(); });
  git_watches_[git_dir] = fresh;
  return fresh;
}

// Returns the stored inspection of a path when it still holds, or else replaces it with a new one.
// Streams that share a record also share its failure.
std::shared_future<GitHubResult<CheckoutSourceContext>> CheckoutChangeRequests::shared_inspection(
    const std::string& path, const std::optional<GitFingerprint>& fingerprint, const std::shared_ptr<GitWatch>& watch,
    bool healthy) {
  std::lock_guard lock(inspections_mutex_);
  const auto at = now();
  const auto age = [at](const Inspection& record) {
    // Callers can meet a start time later than their own reading; the age is then zero, not
    // negative.
    return record.started_at > at ? Clock::duration(0) : at - record.started_at;
  };
  std::erase_if(inspections_, [&](const auto& item) {
    const Inspection& record = item.second;
    // A record goes once no live watch stands behind it and it is twice as old as the fallback
    // period.
    return (!record.has_watch || record.watch.expired()) && age(record) >= 2 * timings_.fallback_period;
  });
  if (auto it = inspections_.find(path); it != inspections_.end()) {
    const Inspection& record = it->second;
    // Both fingerprints must exist and be equal. A healthy watch then lifts the age limit; without
    // one, a fallback period of 60 s allows reuse at 59 s but not at 60 s.
    if (fingerprint && record.fingerprint && *fingerprint == *record.fingerprint &&
        (healthy || age(record) < timings_.fallback_period))
      return record.result;
  }
  auto lookup = lookup_;
  Inspection record;
  record.fingerprint = fingerprint;
  record.started_at = at;
  record.watch = watch;
  // A weak pointer that was never set also reads as expired, so this flag records whether there
  // was a watch at all.
  record.has_watch = watch != nullptr;
  // Runs once, on the first stream that waits for it.
  record.result = std::async(std::launch::deferred, [lookup, path] { return lookup->inspect_checkout(path); }).share();
  auto result = record.result;
  inspections_[path] = std::move(record);
  return result;
}

}  // namespace tavik::engine
