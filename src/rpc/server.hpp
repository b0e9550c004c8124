#pragma once
// The engine's side of the RPC: the accept loop on a loopback listener, the
// WebSocket handshake with its origin and token checks, and the agent guard
// that keeps agents to their methods and their own chat.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.hpp"
#include "rpc/frames.hpp"
#include "rpc/ipc_auth.hpp"
#include "rpc/method_policy.hpp"
#include "rpc/service.hpp"

namespace tavik::rpc {

// A TCP listener bound on 127.0.0.1.
class Listener {
 public:
  // Port 0 picks a free port; `port()` tells which.
  static RpcResult<Listener> bind_loopback(boost::asio::any_io_executor ex, std::uint16_t port);
  Listener(Listener&&) noexcept;
  Listener& operator=(Listener&&) noexcept;
  ~Listener();
  std::uint16_t port() const;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  explicit Listener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// What one connection, and all the connections of a listener together, may
// hold, and how long a peer may keep the engine waiting. Past each bound the
// engine stops taking from the peer (or drops it) rather than growing.
struct ServeLimits {
  // Requests of one connection started and not yet answered, streams and
  // requests waiting in a lane included. At the bound the connection's frames
  // wait: a message of a million frames is served a thousand at a time,
  // beside the other connections.
  std::size_t in_flight = 1'000;
  // Replies queued for one connection's socket. A peer that does not read
  // fills it; its requests then wait for room, and once they reach
  // `in_flight` nothing more is read from it.
  std::size_t reply_bytes = 16u << 20;
  // A reply the peer leaves unread this long ends its connection.
  std::chrono::milliseconds unread{std::chrono::seconds(30)};
  // Bytes of incoming messages (in fact of their unfinished lines) held
  // while they arrive, all connections together: as large as the largest
  // message, so one always fits while nothing else is arriving. A connection
  // that would pass it is closed.
  std::size_t assembly_bytes = 512u << 20;
  // Connections accepted whose upgrade is not done. A new connection past the
  // bound closes the oldest of them, so silent connections cannot keep the
  // person's app out.
  std::size_t pending_handshakes = 64;
  // Time a peer has to send its upgrade request and take the answer.
  std::chrono::milliseconds handshake{std::chrono::seconds(5)};
};

// Serves every accepted connection in a task of its own, until cancelled
// (through the cancellation slot it is spawned with) or until its executor
// stops. The person's connections reach `service` directly; agents' reach it
// through the agent guard of their chat. `policy` tells which methods agents
// may call, which keep arrival order and which announce their streams; a null
// policy opens nothing to agents and orders and announces nothing.
Task<void> serve_ws_listener_scoped(Listener listener, std::shared_ptr<RpcService> service,
                                    std::shared_ptr<const MethodPolicy> policy, IpcTokens tokens);
// The same within `limits`.
Task<void> serve_ws_listener_scoped(Listener listener, std::shared_ptr<RpcService> service,
                                    std::shared_ptr<const MethodPolicy> policy, IpcTokens tokens,
                                    ServeLimits limits);

// The service layer in front of an agent's requests: methods the policy does
// not open to agents are refused; an admitted request runs, with its stream,
// as that agent. What an agent may do with a method it may call (which chats
// it names, among them its own for the methods that act on the calling
// chat) is the service's to screen, once the parameters are read.
class AgentGuard : public RpcService {
 public:
  AgentGuard(std::optional<std::string> chat, std::shared_ptr<RpcService> inner,
             std::shared_ptr<const MethodPolicy> policy)
      : chat_(std::move(chat)), inner_(std::move(inner)), policy_(std::move(policy)) {}
  Task<HandleResult> handle(std::string method, json::Value params) override;

 private:
  std::optional<std::string> chat_;
  std::shared_ptr<RpcService> inner_;
  std::shared_ptr<const MethodPolicy> policy_;
};

// `inner` behind the guard of an agent acting for `chat`.
std::shared_ptr<RpcService> agent_service(std::shared_ptr<RpcService> inner,
                                          std::shared_ptr<const MethodPolicy> policy, std::string chat);

// The chat an agent's `x-tavik-chat` header names: none when the header is
// absent or holds a byte other than tab and visible ASCII; else its first 128
// characters.
std::optional<std::string> chat_from_header(std::optional<std::string_view> header);

}  // namespace tavik::rpc
