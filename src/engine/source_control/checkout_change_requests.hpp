#pragma once
// The change request of a checkout's branch, followed live for the clients
// that watch the checkout.
//
//   auto tracker = CheckoutChangeRequests::start(repos, device_id);
//   auto stream = co_await watch_checkout_change_request(*tracker, cwd, std::nullopt);
//
// The checkout is inspected with git (branch, upstream, push remote, the
// remote's default branch); the pull request of the branch is looked up
// with `gh`. Statuses are cached per checkout, branch, upstream and remote
// under the demand of the streams that show them, refreshed every 120 s
// (45 s while the branch has none, 600 s on the default branch) and backed
// off after failures (20 s doubling to 900 s). A stream publishes a status
// at once and then on every change other than its time.
//
// Git changes reach the streams through a change source (the engine's
// file-system watch hub); without one, or while its watches are not active,
// the streams look again every 15 s.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/source_control/change_requests.hpp"
#include "engine/source_control/source_control.hpp"
#include "proto/change_requests.hpp"

namespace tavik::async {
class ChangeNotifier;
}
namespace tavik::rpc {
class ItemStream;
}

namespace tavik::engine {

class Repos;

// --- checkout inspection --------------------------------------------------------

struct CheckoutContext {
  std::string branch;
  std::string head_branch;                // the branch's name on the remote
  std::vector<std::string> head_branches; // names to look the change request up by
  std::optional<std::string> upstream;
  std::optional<std::string> remote;
  std::optional<std::string> remote_url;
  std::optional<std::string> host;  // host, name and owner: all or none
  std::optional<std::string> name;
  std::optional<std::string> owner;
  friend bool operator==(const CheckoutContext&, const CheckoutContext&) = default;
};

struct CheckoutSourceContext {
  std::string root;
  CheckoutContext context;
  std::optional<std::string> default_branch;
  friend bool operator==(const CheckoutSourceContext&, const CheckoutSourceContext&) = default;
};

// git's trimmed standard output in `cwd`; none on any failure. Blocks.
std::optional<std::string> git_stdout(ProcessRunner& runner, const std::filesystem::path& cwd,
                                      std::vector<std::string> args);

CheckoutContext build_checkout_context(std::string_view branch, const std::optional<std::string>& upstream,
                                       const std::optional<std::string>& remote,
                                       const std::optional<std::string>& remote_url);

// Whether `name` is a branch name git accepts (`git check-ref-format`),
// never an option. Blocks.
bool valid_branch_name(const std::filesystem::path& cwd, std::string_view name);

// Appends `text` unless it is there already.
void push_unique(std::vector<std::string>& list, std::string text);

// What the tracker asks of a checkout: blocking; a test may put its own in
// place.
class CheckoutChangeRequestLookup {
 public:
  virtual ~CheckoutChangeRequestLookup() = default;
  virtual GitHubResult<CheckoutSourceContext> inspect_checkout(const std::filesystem::path& cwd) = 0;
  virtual GitHubResult<std::optional<proto::ChangeRequestSummary>> resolve_github_source(
      const CheckoutSourceContext& inspection) = 0;
};

class ChangeRequestResolver final : public CheckoutChangeRequestLookup {
 public:
  explicit ChangeRequestResolver(std::shared_ptr<ProcessRunner> runner = system_process_runner());

  GitHubResult<CheckoutSourceContext> inspect_checkout(const std::filesystem::path& cwd) override;
  GitHubResult<std::optional<proto::ChangeRequestSummary>> resolve_github_source(
      const CheckoutSourceContext& inspection) override;

  ProcessRunner& runner() const { return *runner_; }
  GitHubCli& cli() const { return *cli_; }

 private:
  std::shared_ptr<ProcessRunner> runner_;
  std::shared_ptr<GitHubCli> cli_;
};

// The pull request of the inspected branch (none: the branch has none).
GitHubResult<std::optional<proto::ChangeRequestSummary>> find_branch_change_request(
    GitHubCli& cli, const CheckoutSourceContext& inspection);
proto::ChangeRequestSignals signals_from(const json::Node& value, const std::optional<std::string>& login);

// The GitHub repository (owner/name) of the checkout's push remote.
std::optional<std::string> change_request_repository(ChangeRequestResolver& resolver, const std::filesystem::path& cwd);
// `repository` when one of the checkout's remotes points at it, directly or
// under GitHub's own name for it (asked through `cli`'s cache).
std::optional<std::string> remote_repositories(ChangeRequestResolver& resolver, GitHubCli& cli,
                                               const std::filesystem::path& cwd, std::string_view repository);

// --- git changes ----------------------------------------------------------------

// Where git changes come from: a registration of one path with the engine's
// file-system watch hub. `on_change` is called on every event under the
// path; `active` is set while the hub has the path under watch; dropping
// `handle` unregisters it.
class GitChangeSource {
 public:
  struct Registration {
    std::shared_ptr<std::atomic<bool>> active;
    std::shared_ptr<void> handle;
  };
  virtual ~GitChangeSource() = default;
  virtual Registration watch(const std::filesystem::path& path, bool recursive, std::function<void()> on_change) = 0;
};

// The engine's file-watch hub as the change source of the git watches.
std::shared_ptr<GitChangeSource> hub_change_source();

// The watch of one git directory, shared by every stream of it.
struct GitWatch {
  std::filesystem::path git_dir;
  std::vector<GitChangeSource::Registration> registrations;
  std::shared_ptr<async::ChangeNotifier> changes;  // closed: no change will ever come

  bool healthy() const;
  // Registers the git directory, the common directory (when another) and
  // the common directory's refs (recursively). Blocks.
  static std::shared_ptr<GitWatch> start(const std::filesystem::path& git_dir, GitChangeSource* source);
};

std::filesystem::path common_dir(const std::filesystem::path& git_dir);

// A file's stamp (`FileStamp`, engine/repos/space_probe.hpp); none when it
// does not exist.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

// What git reads a checkout's branch, upstream and remotes from.
struct GitFingerprint {
  std::vector<std::pair<std::filesystem::path, std::optional<FileStamp>>> files;
  std::optional<std::string> head;
  friend bool operator==(const GitFingerprint&, const GitFingerprint&) = default;
  static GitFingerprint read(const std::filesystem::path& git_dir);  // blocks
};

// --- the tracker ----------------------------------------------------------------

struct ChangeRequestCacheKey {
  std::string checkout;
  std::string branch;
  std::string upstream;
  std::string repository;  // host/owner/name, lower-cased
  friend bool operator==(const ChangeRequestCacheKey&, const ChangeRequestCacheKey&) = default;
  friend auto operator<=>(const ChangeRequestCacheKey&, const ChangeRequestCacheKey&) = default;
};

struct ChangeRequestTimings {
  std::chrono::milliseconds found_period = std::chrono::seconds(120);
  std::chrono::milliseconds missing_period = std::chrono::seconds(45);
  std::chrono::milliseconds retry_base = std::chrono::seconds(20);
  std::chrono::milliseconds retry_max = std::chrono::seconds(900);
  std::chrono::milliseconds fallback_period = std::chrono::seconds(15);
  std::chrono::milliseconds default_branch_period = std::chrono::seconds(600);
  std::chrono::milliseconds debounce = std::chrono::milliseconds(250);
};

class CheckoutChangeRequests : public std::enable_shared_from_this<CheckoutChangeRequests> {
 public:
  using Clock = std::chrono::steady_clock;

  static std::shared_ptr<CheckoutChangeRequests> start(std::shared_ptr<Repos> repos, std::string device_id);
  static std::shared_ptr<CheckoutChangeRequests> create(std::string device_id,
                                                        std::shared_ptr<CheckoutChangeRequestLookup> lookup,
                                                        ChangeRequestTimings timings = {});
  ~CheckoutChangeRequests();

  // Where git changes come from; none: every stream looks every 15 s.
  void set_change_source(std::shared_ptr<GitChangeSource> source);

  // Ends every stream at its next step or wait.
  void cancel();
  bool cancelled() const;

  struct CacheEntry;
  class DemandLease {
   public:
    DemandLease(ChangeRequestCacheKey key, std::shared_ptr<CacheEntry> entry,
                std::weak_ptr<CheckoutChangeRequests> tracker);
    DemandLease(const DemandLease&) = delete;
    DemandLease& operator=(const DemandLease&) = delete;
    ~DemandLease();
    const ChangeRequestCacheKey& key() const { return key_; }
    const std::shared_ptr<CacheEntry>& entry() const { return entry_; }

   private:
    ChangeRequestCacheKey key_;
    std::shared_ptr<CacheEntry> entry_;
    std::weak_ptr<CheckoutChangeRequests> tracker_;
  };

  std::unique_ptr<DemandLease> acquire_lease(const ChangeRequestCacheKey& key);
  using Refreshed = std::pair<std::optional<proto::CheckoutChangeRequestStatus>, std::optional<Clock::time_point>>;
  // The cached status (none before a first success) and when the entry is
  // next due (none: only a git change brings the next lookup). Waits, holding
  // no thread, while another stream refreshes the same entry; the lookup
  // runs on a thread of its own, since it waits on `gh`.
  boost::asio::awaitable<Refreshed> refresh(std::shared_ptr<CacheEntry> entry, CheckoutSourceContext context);
  std::size_t entry_count() const;

  std::shared_ptr<GitWatch> acquire_git_watch(const std::filesystem::path& git_dir);  // blocks
  std::shared_future<GitHubResult<CheckoutSourceContext>> shared_inspection(
      const std::string& path, const std::optional<GitFingerprint>& fingerprint,
      const std::shared_ptr<GitWatch>& watch, bool healthy);

  const std::string& device_id() const { return device_id_; }
  const ChangeRequestTimings& timings() const { return timings_; }
  const std::shared_ptr<async::ChangeNotifier>& shutdown() const { return shutdown_; }
  std::shared_ptr<Repos> repos() const { return repos_; }

  // Tests: moves the tracker's clock on.
  void advance_clock(std::chrono::milliseconds by);
  Clock::time_point now() const;

 private:
  CheckoutChangeRequests(std::string device_id, std::shared_ptr<CheckoutChangeRequestLookup> lookup,
                         ChangeRequestTimings timings);
  void prune_locked(Clock::time_point now);

  struct Inspection {
    std::optional<GitFingerprint> fingerprint;
    Clock::time_point started_at;
    std::weak_ptr<GitWatch> watch;
    bool has_watch = false;
    std::shared_future<GitHubResult<CheckoutSourceContext>> result;
  };

  const std::string device_id_;
  const ChangeRequestTimings timings_;
  std::shared_ptr<Repos> repos_;
  std::shared_ptr<CheckoutChangeRequestLookup> lookup_;
  std::shared_ptr<async::ChangeNotifier> shutdown_;
  std::shared_ptr<GitChangeSource> source_;
  std::atomic<std::int64_t> skew_ms_{0};

  mutable std::mutex entries_mutex_;
  std::map<ChangeRequestCacheKey, std::shared_ptr<CacheEntry>> entries_;
  std::mutex inspections_mutex_;
  std::map<std::string, Inspection> inspections_;
  std::mutex watches_mutex_;
  std::map<std::filesystem::path, std::weak_ptr<GitWatch>> git_watches_;
};

// A stream of the checkout's status, kept fresh while it is held; none when
// `folder` is not in a git checkout.
std::unique_ptr<rpc::ItemStream> watch_checkout_change_request(std::shared_ptr<CheckoutChangeRequests> tracker,
                                                               const std::filesystem::path& folder,
                                                               const std::optional<std::string>& branch);

}  // namespace tavik::engine
