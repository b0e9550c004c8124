#pragma once
// Local web previews of development servers. The service runs discovery,
// the catalogue and the reverse proxy (see preview/service.hpp); the engine
// hands it what is in scope (this device's chats, terminals, the ports
// reserved for agents, whether anything runs) and tells it when to look
// again.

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
#include "preview/chat_folders.hpp"
#include "proto/previews.hpp"

namespace tavik::preview {
class Service;
}

namespace tavik::engine {

// What the preview service's discovery reads about this device.
struct PreviewOwnership {
  // This device's chats with a folder, which a scan looks up by id; none:
  // no chat.
  std::shared_ptr<const preview::ChatFolders> chats;
  std::set<std::string> terminal_chats;
  std::set<std::uint16_t> agent_ports;
  bool busy = false;  // a run is active, or else a terminal is open
};

// The previews of this device as the catalogue publishes them: services,
// the proxy's port and its start-up error.
using PreviewCatalogue = proto::PreviewSnapshot;

// Called from any of the service's tasks, on any thread; it must answer at
// once, without waiting on another task.
using PreviewOwnershipProvider = std::function<PreviewOwnership()>;

class PreviewService {
 public:
  // Reads the identity registry `catalogue` (previews.json); a damaged one
  // is set aside and the names start afresh.
  [[nodiscard]] static EngineResult<std::shared_ptr<PreviewService>> create(std::filesystem::path catalogue,
                                                                            std::string device_id,
                                                                            std::string device_name);
  ~PreviewService();
  // Starts the proxy and the scans on the current engine runtime, once in
  // the service's life: the first call keeps `provider`, later calls change
  // nothing.
  void start(PreviewOwnershipProvider provider);
  // The provider the service was started with; empty before the start.
  PreviewOwnershipProvider provider() const;
  // Signalled when the chats, runs or terminals changed in a way that may
  // have started or stopped a development server: discovery looks again.
  // Shared so that whoever signals it does not keep the service alive.
  const std::shared_ptr<async::WakeNotification>& wakeups() const { return wakeups_; }
  // Stops the proxy and the scans and waits for them.
  void shutdown();

  // The catalogue as discovery last published it.
  async::WatchReceiver<PreviewCatalogue> watch_catalogue() const;
  // Replaces the published catalogue as it is.
  void publish_catalogue(PreviewCatalogue catalogue);

 private:
  PreviewService(std::shared_ptr<preview::Service> service, std::shared_ptr<async::WakeNotification> wakeups);
  std::shared_ptr<async::WakeNotification> wakeups_;
  std::shared_ptr<preview::Service> service_;
  mutable std::mutex mutex_;  // guards provider_
  PreviewOwnershipProvider provider_;
};

}  // namespace tavik::engine
