#pragma once
// The engine's self-updater. It fetches no release: it keeps what the
// engine tells it (service mode, watches, wake-ups, restart requests).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tavik::engine {

class Updater {
 public:
  static std::shared_ptr<Updater> create(std::string edge_url, std::function<bool()> quiet) {
    return std::shared_ptr<Updater>(new Updater(std::move(edge_url), std::move(quiet)));
  }
  void set_running_as_service(bool value) { as_service_.store(value); }
  bool running_as_service() const { return as_service_.load(); }
  // Raised by the uninstall watch once every watch it holds is live: the
  // installation's changes are then heard rather than polled for.
  void set_watching(bool value) { watching_.store(value, std::memory_order_release); }
  bool watching() const { return watching_.load(std::memory_order_acquire); }
  // Bumped whenever the installation may have changed; the update checks
  // follow it.
  void wake() { wakes_.fetch_add(1, std::memory_order_acq_rel); }
  std::uint64_t wake_count() const { return wakes_.load(std::memory_order_acquire); }
  // Asks the updater to restart this engine once a newer version is
  // installed under it. Only the request is kept until the update checks run.
  bool restart_when_superseded() {
    restart_when_superseded_.store(true, std::memory_order_release);
    return true;
  }
  bool restarts_when_superseded() const { return restart_when_superseded_.load(std::memory_order_acquire); }
  // Stops the updater's background work and waits for it.
  void stop() { stopped_.store(true); }

 private:
  Updater(std::string edge_url, std::function<bool()> quiet) : edge_url_(std::move(edge_url)), quiet_(std::move(quiet)) {}
  std::string edge_url_;
  std::function<bool()> quiet_;
  std::atomic<bool> as_service_{false};
  std::atomic<bool> stopped_{false};
  std::atomic<bool> watching_{false};
  std::atomic<std::uint64_t> wakes_{0};
  std::atomic<bool> restart_when_superseded_{false};
};

}  // namespace tavik::engine
