#pragma once
// The preview service: owns the catalogue, runs the reverse proxy on
// loopback port 7331 (or a port the system picks when that one is taken)
// and a scan task that finds the development servers of in-scope chats,
// probes them and publishes them. Scans follow a back-off while nothing
// changes, and stop altogether while nothing is owned and nothing runs,
// until a rescan is requested.
//
//   auto service = TAVIK_TRY(Service::create(dir / "previews.json", device_id, "Studio", wakeups));
//   service->start(scope_provider, runtime.executor(), runtime.blocking_executor());
//   service->request_scan();      // the chats, runs or terminals changed
//   service->stop();              // at shutdown; waits for the tasks

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <expected>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "async/notification.hpp"
#include "preview/candidates.hpp"
#include "preview/catalog.hpp"
#include "preview/proxy.hpp"

namespace tavik::preview {

inline constexpr auto kProxyRetry = std::chrono::seconds(2);

// The waits of the scan task. `interval` follows a pass that found
// something new, and every pass while something is active; an unchanged
// pass while nothing is active waits twice as long as the one before, from
// twice `interval` on, and `backoff_cap` from the fourth in a row.
struct ScanTimings {
  std::chrono::milliseconds interval{2000};
  std::chrono::milliseconds backoff_cap{30'000};
};

// The wait after a scan pass that found the same as the one before while
// nothing was active: 4, 8, 16 s, then 30 s (`unchanged` counts from 1).
std::chrono::milliseconds unchanged_delay(unsigned unchanged, const ScanTimings& timings = {});

// Connects the proxy to the listener behind a service id, refusing when the
// process there is no longer the one that was discovered (its id reused,
// or it ended): a scan is then requested.
class LocalConnector final : public Connector {
 public:
  LocalConnector(std::shared_ptr<const Catalog> catalog, std::shared_ptr<async::WakeNotification> rescan)
      : catalog_(std::move(catalog)), rescan_(std::move(rescan)) {}
  // The listener's address, process id and start time.
  std::string target(const std::string& service_id) const override;
  boost::asio::awaitable<std::expected<Upstream, std::string>> connect(std::string service_id,
                                                                       boost::asio::any_io_executor ex) override;

 private:
  std::shared_ptr<const Catalog> catalog_;
  std::shared_ptr<async::WakeNotification> rescan_;
};

class Service {
 public:
  [[nodiscard]] static std::expected<std::shared_ptr<Service>, PreviewError> create(
      std::filesystem::path registry, std::string device_id, std::string device_name,
      std::shared_ptr<async::WakeNotification> rescan = std::make_shared<async::WakeNotification>());
  ~Service();

  // Once in the service's life; later calls change nothing. `preferred_port`
  // is the proxy's first choice (7331).
  void start(ScopeProvider provider, boost::asio::any_io_executor ex, boost::asio::any_io_executor blocking,
             std::uint16_t preferred_port = kPreferredProxyPort, ScanTimings timings = {});
  // Ends the proxy and the scan task and waits for them (a few seconds at
  // most). Dropping the service ends them too, without waiting.
  void stop();
  void request_scan() { inner_->rescan->signal(); }

  const std::shared_ptr<Catalog>& catalog() const { return inner_->catalog; }

 private:
  // What the tasks share with the handle; they hold it, never the handle,
  // so dropping the handle stops them.
  struct Inner {
    std::shared_ptr<Catalog> catalog;
    std::shared_ptr<async::WakeNotification> rescan;
    std::shared_ptr<CancellationToken> stop = std::make_shared<CancellationToken>();
    async::WakeNotification stopping;  // signalled with `stop`, for the scan task's waits
    std::mutex mutex;  // guards tasks
    std::vector<std::future<void>> tasks;
  };
  explicit Service(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  static boost::asio::awaitable<void> run_proxy(std::shared_ptr<Inner> inner, boost::asio::any_io_executor ex,
                                                std::uint16_t preferred_port);
  static boost::asio::awaitable<void> scan_loop(std::shared_ptr<Inner> inner, ScopeProvider provider,
                                                boost::asio::any_io_executor blocking, ScanTimings timings);
  // Whether a requested scan ends a wait of the scan task.
  enum class Rescan : std::uint8_t { ends_wait, waits };
  // Waits for `delay` (none: no timer), a stop, or, when `rescan` ends the
  // wait, a requested scan; true when a requested scan ended it.
  static boost::asio::awaitable<bool> pause(std::shared_ptr<Inner> inner,
                                            std::optional<std::chrono::steady_clock::duration> delay, Rescan rescan);

  const std::shared_ptr<Inner> inner_;
  std::atomic<bool> started_{false};
};

}  // namespace tavik::preview
