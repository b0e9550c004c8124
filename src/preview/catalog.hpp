#pragma once
// The table of development servers that can be reached as previews now, and
// the publisher of the snapshot that clients watch. Each scan hands it the
// listeners it accepted; each gets a stable identity from the registry
// (previews.json), a display name, a process label and a host name
// "<device label>.<service label>.localhost". The proxy routes by that host
// name alone.
//
//   auto catalog = TAVIK_TRY(Catalog::load(dir / "previews.json", device_id, "Studio"));
//   catalog->replace_local({{"/home/me/shop", listener}});
//   auto rx = catalog->watch();                     // follows the snapshot
//   auto route = catalog->local_route(service_id);  // what the proxy connects to

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "async/watch.hpp"
#include "preview/discovery.hpp"
#include "preview/registry.hpp"
#include "proto/previews.hpp"

namespace tavik::preview {

inline constexpr std::uint16_t kPreferredProxyPort = 7331;
inline constexpr std::size_t kMaxRoutes = 256;

struct LocalRoute {
  proto::PreviewService service;  // as published
  Listener listener;              // what it was built from
};

class Catalog {
 public:
  [[nodiscard]] static std::expected<std::shared_ptr<Catalog>, PreviewError> load(std::filesystem::path registry,
                                                                                  std::string device_id,
                                                                                  std::string device_name);

  // The accepted (project directory, listener) pairs of one scan. Fails only
  // when the registry grew and could not be saved; the routes then stay.
  std::expected<void, PreviewError> replace_local(std::vector<std::pair<std::filesystem::path, Listener>> listeners);
  void set_proxy_status(std::uint16_t port, std::optional<std::string> error);

  proto::PreviewSnapshot snapshot() const;
  std::uint16_t proxy_port() const;  // the published snapshot's, without copying it
  // Changes whenever the routes or the published snapshot change, so what
  // was read at one value holds while the value stays.
  std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }
  async::WatchReceiver<proto::PreviewSnapshot> watch() const { return sender_.subscribe(); }
  // Byte-exact: no case folding, no port.
  std::optional<proto::PreviewService> by_hostname(std::string_view host) const;
  std::optional<LocalRoute> local_route(std::string_view service_id) const;

  // Replaces the published snapshot as it is (previews that reach this
  // engine from elsewhere, and tests); the routes stay as they were.
  void publish_snapshot(proto::PreviewSnapshot snapshot);

 private:
  Catalog(std::filesystem::path path, std::string device_id, std::string device_name, Names names)
      : path_(std::move(path)),
        device_id_(std::move(device_id)),
        device_name_(std::move(device_name)),
        names_(std::move(names)) {}
  void publish();  // with mutex_ held

  const std::filesystem::path path_;
  const std::string device_id_;
  const std::string device_name_;
  async::WatchSender<proto::PreviewSnapshot> sender_{proto::PreviewSnapshot{.proxy_port = kPreferredProxyPort}};
  mutable std::mutex mutex_;  // guards the fields below; publishing happens under it
  Names names_;
  std::optional<std::string> proxy_error_;
  std::map<std::string, LocalRoute, std::less<>> routes_;
  std::uint16_t proxy_port_ = kPreferredProxyPort;
  std::atomic<std::uint64_t> generation_{0};  // raised under mutex_, after the change
};

// The display name of a server: its framework's, or for a plain HTTP
// server "API" or "Docs" when its script or folder says so.
std::string display_name(const Listener& listener);

}  // namespace tavik::preview
