#include "preview/service.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "async/run_on.hpp"
#include "base/log.hpp"
#include "platform/spawn.hpp"

namespace tavik::preview {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::string_view kTarget = "tavik_preview::service";
constexpr auto kStopWait = std::chrono::seconds(5);

}  // namespace

std::chrono::milliseconds unchanged_delay(unsigned unchanged, const ScanTimings& timings) {
  if (unchanged < 4) return timings.interval * (1u << unchanged);
  return timings.backoff_cap;
}

namespace {

std::string target_of(const Listener& l) {
  return l.addr.text() + " " + std::to_string(l.pid) + " " + std::to_string(l.started_at);
}

}  // namespace

std::string LocalConnector::target(const std::string& service_id) const {
  auto route = catalog_->local_route(service_id);
  return route ? target_of(route->listener) : std::string();
}

asio::awaitable<std::expected<Upstream, std::string>> LocalConnector::connect(std::string service_id,
                                                                              asio::any_io_executor ex) {
  auto route = catalog_->local_route(service_id);
  if (!route) co_return std::unexpected(std::string("preview service stopped"));
  // /proc answers from memory: cheap enough to ask on the connection's own
  // thread. The listening socket must still be the process's own: one that
  // closed its listener and lives on leaves the port to whoever binds it
  // next, another user included.
  if (!same_process(route->listener.pid, route->listener.started_at) ||
      !listens_at(route->listener.pid, route->listener.addr)) {
    rescan_->signal();
    co_return std::unexpected(std::string("preview process changed; waiting for rediscovery"));
  }
  tcp::socket socket(ex);
  const tcp::endpoint at = endpoint_of(route->listener.addr);
  boost::system::error_code opened;  // a failure here is the connect's own
  platform::open_closed_on_exec(socket, at.protocol(), opened);
  auto [ec] = co_await socket.async_connect(at, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(ec.message());
  co_return Upstream{std::move(socket), target_of(route->listener)};
}

std::expected<std::shared_ptr<Service>, PreviewError> Service::create(std::filesystem::path registry,
                                                                      std::string device_id, std::string device_name,
                                                                      std::shared_ptr<async::WakeNotification> rescan) {
  auto catalog = Catalog::load(std::move(registry), std::move(device_id), std::move(device_name));
  if (!catalog) return std::unexpected(catalog.error());
  auto inner = std::make_shared<Inner>();
  inner->catalog = std::move(*catalog);
  inner->rescan = std::move(rescan);
  return std::shared_ptr<Service>(new Service(std::move(inner)));
}

Service::~Service() {
  inner_->stop->cancel();
  inner_->stopping.signal();  // the scan task may be waiting
}

void Service::start(ScopeProvider provider, asio::any_io_executor ex, asio::any_io_executor blocking,
                    std::uint16_t preferred_port, ScanTimings timings) {
  if (started_.exchange(true)) return;
  // Spawned outside the lock: a task may start on this very thread and
  // take the lock itself.
  auto proxy = asio::co_spawn(asio::make_strand(ex), run_proxy(inner_, ex, preferred_port), asio::use_future);
  auto scans = asio::co_spawn(asio::make_strand(ex), scan_loop(inner_, std::move(provider), blocking, timings), asio::use_future);
  std::lock_guard lock(inner_->mutex);
  inner_->tasks.push_back(std::move(proxy));
  inner_->tasks.push_back(std::move(scans));
}

void Service::stop() {
  inner_->stop->cancel();
  inner_->stopping.signal();  // the scan task may be waiting
  std::vector<std::future<void>> tasks;
  {
    std::lock_guard lock(inner_->mutex);
    tasks.swap(inner_->tasks);
  }
  const auto until = std::chrono::steady_clock::now() + kStopWait;
  for (auto& t : tasks) {
    if (t.wait_until(until) != std::future_status::ready) continue;
    try {
      t.get();
    } catch (...) {
      // a task's failure is not the stop's
    }
  }
}

asio::awaitable<void> Service::run_proxy(std::shared_ptr<Inner> inner, asio::any_io_executor ex,
                                         std::uint16_t preferred_port) {
  const auto& catalog = inner->catalog;
  const auto& stop = inner->stop;
  auto connector = std::make_shared<LocalConnector>(catalog, inner->rescan);
  auto serve = proxy_connections(stop);
  while (!stop->cancelled()) {
    auto bound = bind_listeners(ex, catalog, connector, stop, stop, preferred_port, serve);
    if (!bound && bound.error() == boost::system::errc::address_in_use && preferred_port != 0) {
      TAVIK_LOG_INFO(kTarget, "the preview proxy's port is taken; listening on another", {"port", preferred_port});
      bound = bind_listeners(ex, catalog, connector, stop, stop, 0, serve);
    }
    if (bound) {
      catalog->set_proxy_status(bound->port, std::nullopt);
      std::lock_guard lock(inner->mutex);
      for (auto& t : bound->tasks) inner->tasks.push_back(std::move(t));
      co_return;
    }
    TAVIK_LOG_WARN(kTarget, "local previews could not start; retrying", {"error", bound.error().message()});
    catalog->set_proxy_status(kPreferredProxyPort, "Local previews could not start: " + bound.error().message());
    // The stop waits for this sleep at most.
    asio::steady_timer retry(co_await asio::this_coro::executor, kProxyRetry);
    co_await retry.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<bool> Service::pause(std::shared_ptr<Inner> inner,
                                     std::optional<std::chrono::steady_clock::duration> delay, Rescan rescan) {
  auto ex = co_await asio::this_coro::executor;
  if (inner->stop->cancelled()) co_return false;
  if (!delay) {
    auto won = co_await async::first_of(inner->rescan->wait(), inner->stopping.wait());
    co_return won.index() == 0;
  }
  asio::steady_timer timer(ex, *delay);
  if (rescan == Rescan::waits) {
    co_await async::first_of(timer.async_wait(asio::as_tuple(asio::use_awaitable)), inner->stopping.wait());
    co_return false;
  }
  auto won = co_await async::first_of(timer.async_wait(asio::as_tuple(asio::use_awaitable)), inner->rescan->wait(),
                                      inner->stopping.wait());
  co_return won.index() == 1;
}

asio::awaitable<void> Service::scan_loop(std::shared_ptr<Inner> inner, ScopeProvider provider,
                                         asio::any_io_executor blocking, ScanTimings timings) {
  const auto& catalog = inner->catalog;
  const auto& stop = inner->stop;
  DiscoveryMemory discovery;
  ProbeMemory probes;
  std::optional<std::pair<std::optional<std::uint64_t>, bool>> previous;
  unsigned unchanged = 0;
  while (!stop->cancelled()) {
    // The pass about to run reads the chats, runs and processes as they are
    // now: the scans asked for before it are answered by it. A burst of
    // changes (each turn's events change its chat's run) costs one pass.
    (void)inner->rescan->try_wait();
    std::pair<std::optional<std::uint64_t>, bool> result;
    try {
      result = co_await scan_once(*catalog, provider, discovery, probes, blocking);
    } catch (const std::exception& e) {
      TAVIK_LOG_WARN(kTarget, "preview scan failed; keeping the last result", {"error", e.what()});
      result = {std::nullopt, true};
    }
    if (stop->cancelled()) break;
    if (!result.first && !result.second) {
      // Nothing owned and nothing running: no timer until asked.
      previous.reset();
      unchanged = 0;
      co_await pause(inner, std::nullopt, Rescan::ends_wait);
      continue;
    }
    const bool same = previous && previous->first && previous->first == result.first && !result.second &&
                      !previous->second;
    previous = result;
    if (same) {
      unchanged = std::min(unchanged + 1, 8u);
      if (co_await pause(inner, unchanged_delay(unchanged, timings), Rescan::ends_wait)) {
        previous.reset();
        unchanged = 0;
      }
    } else {
      // Something runs, or the last pass found a change: the next pass is
      // already near, and the scans asked for meanwhile wait for it.
      unchanged = 0;
      co_await pause(inner, timings.interval, Rescan::waits);
    }
  }
}

}  // namespace tavik::preview
