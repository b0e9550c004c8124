#pragma once
// Periodic diff and git-status synchronisation of this device's checkouts.
// This engine tracks no checkout, so it runs no task.

#include <chrono>
#include <memory>
#include <string>

namespace tavik::engine {

class Repos;
class WorkspaceHost;

class CheckoutDiffSync {
 public:
  static std::shared_ptr<CheckoutDiffSync> start_with_timings(std::shared_ptr<Repos>, std::shared_ptr<WorkspaceHost>,
                                                              std::string, std::chrono::seconds,
                                                              std::chrono::seconds) {
    return std::shared_ptr<CheckoutDiffSync>(new CheckoutDiffSync());
  }
  void note_turn_start(const std::string&) {}
  void shutdown() {}

 private:
  CheckoutDiffSync() = default;
};

}  // namespace tavik::engine
