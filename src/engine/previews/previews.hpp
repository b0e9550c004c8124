#pragma once
// Local web previews of development servers. The service is handed what
// discovery reads (who owns what on this device, and when to look again);
// this engine runs neither discovery nor the proxy, so its catalogue stays
// empty.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/error.hpp"
#include "async/notification.hpp"
#include "async/watch.hpp"
#include "proto/previews.hpp"

namespace tavik::engine {

// This device's chats as (id, working folder), in list order.
using DeviceChats = std::vector<std::pair<std::string, std::optional<std::string>>>;

// What the preview service's discovery reads about this device.
struct PreviewOwnership {
  DeviceChats chats;
  std::set<std::string> terminal_chats;
  std::set<std::uint16_t> agent_ports;
  bool busy = false;  // a run is active, or else a terminal is open
};

// The development servers discovery knows of on every device, the port of
// the preview proxy, and the last discovery failure.
struct PreviewCatalogue {
  std::vector<proto::PreviewService> services;
  std::uint16_t proxy_port = 0;
  std::optional<std::string> error;

  friend bool operator==(const PreviewCatalogue&, const PreviewCatalogue&) = default;
};

// Called from any of the service's tasks, on any thread; it must answer at
// once, without waiting on another task.
using PreviewOwnershipProvider = std::function<PreviewOwnership()>;

class PreviewService {
 public:
  [[nodiscard]] static EngineResult<std::shared_ptr<PreviewService>> create(std::filesystem::path catalogue, std::string device_id,
                                                              std::string device_name) {
    return std::shared_ptr<PreviewService>(
        new PreviewService(std::move(catalogue), std::move(device_id), std::move(device_name)));
  }
  // Starts the service's background work, once in its life: the first
  // call keeps `provider`, later calls change nothing.
  void start(PreviewOwnershipProvider provider) {
    std::lock_guard lock(mutex_);
    if (!provider_) provider_ = std::move(provider);
  }
  // The provider the service was started with; empty before the start.
  PreviewOwnershipProvider provider() const {
    std::lock_guard lock(mutex_);
    return provider_;
  }
  // Signalled when the chats, runs or terminals changed in a way that may
  // have started or stopped a development server: discovery looks again.
  // Shared so that whoever signals it does not keep the service alive.
  const std::shared_ptr<async::WakeNotification>& wakeups() const { return wakeups_; }
  // Stops that work and waits for it.
  void shutdown() {}

  // The catalogue as discovery last published it.
  async::WatchReceiver<PreviewCatalogue> watch_catalogue() const { return catalogue_snapshot_.subscribe(); }
  void publish_catalogue(PreviewCatalogue catalogue) { catalogue_snapshot_.send(std::move(catalogue)); }

 private:
  PreviewService(std::filesystem::path catalogue, std::string device_id, std::string device_name)
      : catalogue_(std::move(catalogue)), device_id_(std::move(device_id)), device_name_(std::move(device_name)) {}
  std::filesystem::path catalogue_;
  std::string device_id_;
  std::string device_name_;
  const std::shared_ptr<async::WakeNotification> wakeups_ = std::make_shared<async::WakeNotification>();
  mutable std::mutex mutex_;  // guards provider_
  PreviewOwnershipProvider provider_;
  async::WatchSender<PreviewCatalogue> catalogue_snapshot_{{}};
};

}  // namespace tavik::engine
