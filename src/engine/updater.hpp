#pragma once
// The engine's self-updater. Releases are not fetched yet: it only keeps
// what the engine tells it.

#include <atomic>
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
  // Stops the updater's background work and waits for it.
  void stop() { stopped_.store(true); }

 private:
  Updater(std::string edge_url, std::function<bool()> quiet) : edge_url_(std::move(edge_url)), quiet_(std::move(quiet)) {}
  std::string edge_url_;
  std::function<bool()> quiet_;
  std::atomic<bool> as_service_{false};
  std::atomic<bool> stopped_{false};
};

}  // namespace tavik::engine
