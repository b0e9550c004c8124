// The stream of one checkout's change-request status: each step looks at
// the checkout's git state (reusing the last inspection while nothing git
// reads changed), leases and refreshes the cache entry of its key, and
// publishes when the status changed in anything but its time.

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "async/watch.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "engine/core/runtime.hpp"
#include "engine/source_control/checkout_change_requests.hpp"
#include "engine/repos/git_job.hpp"
#include "engine/repos/git_runner.hpp"
#include "rpc/service.hpp"

namespace tavik::engine {

namespace {

namespace asio = boost::asio;
using Clock = CheckoutChangeRequests::Clock;
using async::ChangeNotifier;

constexpr std::string_view kWatchLog = "tavik_engine::change_requests";

// Blocking work of a stream: on the blocking pool, its git and gh children
// killed when the stream goes away; in place outside an engine runtime.
template <class F>
rpc::Task<std::invoke_result_t<F&>> off_thread(F f) {
  if (Runtime* runtime = Runtime::current())
    co_return co_await repos::git_blocking(runtime->blocking_executor(), std::move(f));
  co_return f();
}

// A status with what is compared: everything but its time.
struct SemanticStatus {
  std::string checkout_id, device_id, cwd, branch;
  std::optional<proto::ChangeRequestSummary> change_request;
  friend bool operator==(const SemanticStatus&, const SemanticStatus&) = default;
  static SemanticStatus from(const proto::CheckoutChangeRequestStatus& s) {
    return {s.checkout_id, s.device_id, s.cwd, s.branch, s.change_request};
  }
};

class ChangeRequestWatch final : public rpc::ItemStream {
 public:
  ChangeRequestWatch(std::shared_ptr<CheckoutChangeRequests> tracker, std::string cwd, repos::CheckoutIdentity identity,
                     std::optional<std::string> branch)
      : tracker_(std::move(tracker)),
        cwd_(std::move(cwd)),
        identity_(std::move(identity)),
        requested_branch_(std::move(branch)) {}

  rpc::Task<std::optional<json::Value>> next() override {
    auto status = co_await step();
    if (!status) co_return std::nullopt;
    co_return json::to_value(*status);
  }

 private:
  rpc::Task<std::optional<proto::CheckoutChangeRequestStatus>> step() {
    CheckoutChangeRequests& t = *tracker_;
    if (!watch_) {
      const std::filesystem::path git_dir = identity_.git_dir;
      auto tracker = tracker_;
      // The jobs are named values: a temporary inside a co_await expression
      // is not safe with this compiler.
      auto acquire = [tracker, git_dir] { return tracker->acquire_git_watch(git_dir); };
      watch_ = co_await off_thread(std::move(acquire));
      seen_changes_ = watch_->changes->version();
    }
    while (true) {
      if (t.cancelled()) co_return std::nullopt;
      const bool healthy = watch_->healthy();
      const std::filesystem::path git_dir = identity_.git_dir;
      auto read = [git_dir] { return std::optional<GitFingerprint>(GitFingerprint::read(git_dir)); };
      std::optional<GitFingerprint> fingerprint = co_await off_thread(std::move(read));
      auto shared = t.shared_inspection(cwd_, fingerprint, watch_, healthy);
      // Shared with other streams: the inspection and the lookup run to their
      // end (each git and gh run has its own limit) even when this stream
      // goes away, so that its leaving never fails them for the others.
      auto await_inspection = [shared] {
        repos::GitStopScope shared_work(nullptr);
        return shared.get();
      };
      auto inspection = co_await off_thread(std::move(await_inspection));
      if (!inspection) {
        TAVIK_LOG_DEBUG(kWatchLog, "change request checkout inspection unavailable",
                        {"error", inspection.error().display()});
        if (!co_await wait_for_change(std::nullopt)) co_return std::nullopt;
        continue;
      }
      CheckoutSourceContext context = std::move(*inspection);
      if (requested_branch_ && *requested_branch_ != context.context.branch)
        context.context =
            build_checkout_context(*requested_branch_, std::nullopt, context.context.remote, context.context.remote_url);
      ChangeRequestCacheKey key{identity_.id, context.context.branch, context.context.upstream.value_or(""), ""};
      if (context.context.remote_url)
        if (auto remote = parse_git_remote(*context.context.remote_url))
          key.repository = ascii_lowercase(remote->host) + "/" + ascii_lowercase(remote->owner) + "/" + ascii_lowercase(remote->name);
      if (!lease_ || lease_->key() != key) {
        auto fresh = t.acquire_lease(key);
        lease_ = std::move(fresh);  // the old lease goes after the new one is held
      }
      // Shared with other streams: the lookup runs to its end (gh has its
      // own limit) even when this stream goes away.
      auto [status, deadline] = co_await t.refresh(lease_->entry(), context);
      if (!status) {
        if (!co_await wait_for_change(deadline)) co_return std::nullopt;
        continue;
      }
      status->checkout_id = identity_.id;
      status->cwd = base::decode_utf8_lossy(context.root);
      status->branch = context.context.branch;
      auto semantic = SemanticStatus::from(*status);
      if (!published_ || *published_ != semantic) {
        published_ = std::move(semantic);
        co_return std::move(*status);
      }
      if (!co_await wait_for_change(deadline)) co_return std::nullopt;
    }
  }

  // Waits for `tick` or shutdown, at most `after`; false on shutdown.
  rpc::Task<bool> sleep(Clock::duration after) {
    auto tick = std::make_shared<ChangeNotifier>();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(after);
    timer.async_wait([tick](const boost::system::error_code& ec) {
      if (!ec) tick->notify();
    });
    ChangeNotifier& shutdown = *tracker_->shutdown();
    while (tick->version() == 0 && !shutdown.closed()) {
      const ChangeNotifier::Watched watched[] = {{&shutdown, shutdown.version()}, {tick.get(), 0}};
      co_await ChangeNotifier::wait_any(watched);
    }
    co_return !shutdown.closed();
  }

  rpc::Task<bool> wait_for_change(std::optional<Clock::time_point> deadline) {
    CheckoutChangeRequests& t = *tracker_;
    const auto fallback = t.timings().fallback_period;
    if (!watch_->healthy()) {
      const auto soon = t.now() + fallback;
      deadline = deadline ? std::min(*deadline, soon) : soon;
    }
    auto tick = std::make_shared<ChangeNotifier>();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    if (deadline) {
      timer.expires_after(std::max(Clock::duration(0), *deadline - t.now()));
      timer.async_wait([tick](const boost::system::error_code& ec) {
        if (!ec) tick->notify();
      });
    }
    ChangeNotifier& shutdown = *t.shutdown();
    ChangeNotifier& changes = *watch_->changes;
    while (true) {
      if (shutdown.closed()) co_return false;
      if (tick->version() != 0) co_return true;
      if (changes.closed()) co_return co_await sleep(fallback);
      if (changes.version() != seen_changes_) break;
      const ChangeNotifier::Watched watched[] = {
          {&shutdown, shutdown.version()}, {tick.get(), 0}, {&changes, seen_changes_}};
      co_await ChangeNotifier::wait_any(watched);
    }
    // Git writes in bursts: act once it has been quiet for a moment.
    while (true) {
      seen_changes_ = changes.version();
      auto quiet = std::make_shared<ChangeNotifier>();
      asio::steady_timer debounce(co_await asio::this_coro::executor);
      debounce.expires_after(t.timings().debounce);
      debounce.async_wait([quiet](const boost::system::error_code& ec) {
        if (!ec) quiet->notify();
      });
      const ChangeNotifier::Watched watched[] = {
          {&shutdown, shutdown.version()}, {quiet.get(), 0}, {&changes, seen_changes_}};
      co_await ChangeNotifier::wait_any(watched);
      if (shutdown.closed()) co_return false;
      if (quiet->version() != 0 || changes.closed()) co_return true;
    }
  }

  std::shared_ptr<CheckoutChangeRequests> tracker_;
  std::string cwd_;
  repos::CheckoutIdentity identity_;
  std::optional<std::string> requested_branch_;
  std::unique_ptr<CheckoutChangeRequests::DemandLease> lease_;
  std::optional<SemanticStatus> published_;
  std::shared_ptr<GitWatch> watch_;
  std::uint64_t seen_changes_ = 0;
};

}  // namespace

std::unique_ptr<rpc::ItemStream> watch_checkout_change_request(std::shared_ptr<CheckoutChangeRequests> tracker,
                                                               const std::filesystem::path& folder,
                                                               const std::optional<std::string>& branch) {
  auto identity = repos::checkout_identity(tracker->device_id(), folder);
  if (!identity) return nullptr;
  return std::make_unique<ChangeRequestWatch>(std::move(tracker), folder.string(), std::move(*identity), branch);
}

}  // namespace tavik::engine
