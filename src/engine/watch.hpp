#pragma once
// A change counter that tasks can wait on: writers bump it (or close it for
// good), and every task waiting past the version it last saw wakes up. The
// latest-value channels of the engine's runs (the boot state, the app-quit
// flag) keep their value beside one of these.
//
//   auto seen = changes.version();
//   ... read the value ...
//   co_await changes.wait_past(seen);   // returns at once if it changed since

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace tavik::engine {

class ChangeNotifier {
 public:
  ChangeNotifier() = default;
  ChangeNotifier(const ChangeNotifier&) = delete;
  ChangeNotifier& operator=(const ChangeNotifier&) = delete;

  std::uint64_t version() const;
  bool closed() const;
  // A new version; every waiter wakes, even when the value did not change.
  void notify();
  // No further versions; every waiter wakes, now and from now on.
  void close();
  // Completes once the version is past `seen` or the notifier is closed.
  boost::asio::awaitable<void> wait_past(std::uint64_t seen);

 private:
  struct Waiter;
  void wake_all();

  mutable std::mutex mutex_;  // guards the fields below; never held across a wait
  std::uint64_t version_ = 0;
  bool closed_ = false;
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace tavik::engine
