#pragma once
// Small pieces every engine run shares: the wait for a termination signal
// that the runs' main waits select on.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>

#include "engine/error.hpp"

namespace tavik::engine {

// Listens for SIGTERM and SIGINT from the moment it is created, so a signal
// that arrives while the engine is still starting is kept until the run
// waits for it. Dropping it restores the default handling.
class TerminationSignals {
 public:
  // Fails with the system error when a listener cannot be installed.
  static EngineResult<std::unique_ptr<TerminationSignals>> listen(boost::asio::any_io_executor ex);
  ~TerminationSignals();
  // Completes when either signal has arrived (at once for one already kept).
  boost::asio::awaitable<void> wait();

 private:
  struct Impl;
  explicit TerminationSignals(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavik::engine
