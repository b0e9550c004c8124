#pragma once
// Tracking of the change requests (pull requests) of this device's
// checkouts. This engine tracks no checkout, so it runs no task.

#include <atomic>
#include <memory>
#include <string>

namespace tavik::engine {

class Repos;

class CheckoutChangeRequests {
 public:
  static std::shared_ptr<CheckoutChangeRequests> start(std::shared_ptr<Repos>, std::string) {
    return std::shared_ptr<CheckoutChangeRequests>(new CheckoutChangeRequests());
  }
  void cancel() { cancelled_.store(true); }
  bool cancelled() const { return cancelled_.load(); }

 private:
  CheckoutChangeRequests() = default;
  std::atomic<bool> cancelled_{false};
};

}  // namespace tavik::engine
