#pragma once
// The engine's self-updater. It fetches no release: it keeps what the
// engine tells it (service mode, watches, wake-ups, restart requests) and
// publishes a status that names this version and no newer one. Applying an
// update is not available here yet.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "async/watch.hpp"
#include "base/version.hpp"
#include "engine/core/error.hpp"
#include "proto/update_status.hpp"

namespace tavik::engine {

// An update request the updater recorded: the version it goes to and the
// update's id when it has one.
struct AppliedUpdate {
  std::string version;
  std::optional<std::string> update_id;
};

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
  // The update status, followed as it changes.
  async::WatchReceiver<proto::UpdateStatus> watch_status() const { return status_.subscribe(); }
  // Records a request to update to the newest release.
  [[nodiscard]] EngineResult<AppliedUpdate> apply_update() {
    return std::unexpected(EngineError::other("ApplyUpdate is not available in this engine yet"));
  }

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
  async::WatchSender<proto::UpdateStatus> status_{initial_status()};  // locks on its own

  // This version, and nothing newer known.
  static proto::UpdateStatus initial_status() {
    proto::UpdateStatus status;
    status.current_version = std::string(base::kVersion);
    return status;
  }
};

}  // namespace tavik::engine
