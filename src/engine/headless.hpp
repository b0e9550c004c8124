#pragma once
// The RPC service of the headless engine: "StopEngine" is answered here, at
// once, and asks the run to stop half a second later; every other method
// goes to the engine's service unchanged.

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

class HeadlessRpc : public rpc::RpcService {
 public:
  HeadlessRpc(std::shared_ptr<rpc::RpcService> inner, std::shared_ptr<ShutdownRequests> shutdown)
      : inner_(std::move(inner)), shutdown_(std::move(shutdown)) {}
  rpc::Task<rpc::HandleResult> handle(std::string method, json::Value params) override;

 private:
  std::shared_ptr<rpc::RpcService> inner_;
  std::shared_ptr<ShutdownRequests> shutdown_;
};

}  // namespace tavik::engine
