#pragma once
// How a run is asked to stop: a channel of shutdown requests, and the
// delayed request that lets a "StopEngine" reply leave first.

#include <memory>
#include <string>

#include "rpc/service.hpp"

namespace tavik::engine {

// The run's shutdown requests: any number of senders, one receiver.
class ShutdownRequests {
 public:
  static std::shared_ptr<ShutdownRequests> create(boost::asio::any_io_executor ex);
  virtual ~ShutdownRequests() = default;
  // Asks for a shutdown; does nothing once closed.
  virtual void send() = 0;
  virtual void close() = 0;
  // True on a request, false once the channel is closed.
  virtual rpc::Task<bool> receive() = 0;
};

// Sends a shutdown request half a second from now, so that the reply to
// "StopEngine" leaves before the connection goes away.
rpc::Task<void> stop_later(std::shared_ptr<ShutdownRequests> shutdown);

}  // namespace tavik::engine
