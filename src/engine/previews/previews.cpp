#include "engine/previews/previews.hpp"

#include "engine/core/runtime.hpp"
#include "preview/service.hpp"

namespace tavik::engine {

namespace {

// What discovery needs of the engine's picture of this device. Terminals
// carry no origin of their own here, so only chats name owners.
preview::Scope scope_of(const PreviewOwnership& ownership) {
  preview::Scope scope;
  scope.chats = ownership.chats;
  scope.reserved_ports = ownership.agent_ports;
  scope.active = ownership.busy;
  return scope;
}

}  // namespace

PreviewService::PreviewService(std::shared_ptr<preview::Service> service,
                               std::shared_ptr<async::WakeNotification> wakeups)
    : wakeups_(std::move(wakeups)), service_(std::move(service)) {}

PreviewService::~PreviewService() = default;

EngineResult<std::shared_ptr<PreviewService>> PreviewService::create(std::filesystem::path catalogue,
                                                                     std::string device_id, std::string device_name) {
  // The wake-ups are made first: the service listens to the same ones.
  auto wakeups = std::make_shared<async::WakeNotification>();
  auto service = preview::Service::create(std::move(catalogue), std::move(device_id), std::move(device_name), wakeups);
  if (!service) return std::unexpected(EngineError::other(service.error().display()));
  return std::shared_ptr<PreviewService>(new PreviewService(std::move(*service), std::move(wakeups)));
}

void PreviewService::start(PreviewOwnershipProvider provider) {
  {
    std::lock_guard lock(mutex_);
    if (provider_) return;
    provider_ = provider;
  }
  Runtime* rt = Runtime::current();
  if (!rt) return;  // nothing to run on: no previews
  service_->start([provider = std::move(provider)] { return scope_of(provider()); }, rt->executor(),
                  rt->blocking_executor());
}

PreviewOwnershipProvider PreviewService::provider() const {
  std::lock_guard lock(mutex_);
  return provider_;
}

void PreviewService::shutdown() { service_->stop(); }

async::WatchReceiver<PreviewCatalogue> PreviewService::watch_catalogue() const { return service_->catalog()->watch(); }

void PreviewService::publish_catalogue(PreviewCatalogue catalogue) {
  service_->catalog()->publish_snapshot(std::move(catalogue));
}

}  // namespace tavik::engine
