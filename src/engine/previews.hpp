#pragma once
// Local web previews of development servers. It has no task yet: nothing
// discovers servers.

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "engine/error.hpp"

namespace tavik::engine {

class PreviewService {
 public:
  static EngineResult<std::shared_ptr<PreviewService>> create(std::filesystem::path catalogue, std::string device_id,
                                                              std::string device_name) {
    return std::shared_ptr<PreviewService>(
        new PreviewService(std::move(catalogue), std::move(device_id), std::move(device_name)));
  }
  // Starts the service's background work, once in its life.
  void start() { started_.store(true); }
  // Stops that work and waits for it.
  void shutdown() {}

 private:
  PreviewService(std::filesystem::path catalogue, std::string device_id, std::string device_name)
      : catalogue_(std::move(catalogue)), device_id_(std::move(device_id)), device_name_(std::move(device_name)) {}
  std::filesystem::path catalogue_;
  std::string device_id_;
  std::string device_name_;
  std::atomic<bool> started_{false};
};

}  // namespace tavik::engine
