#pragma once
// Internal: the two ends of a connection that do not care about sockets.
// The server's frame loop runs over a pair of text queues, so the in-memory
// client joins it to an RpcClient without a socket.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "rpc/caller.hpp"
#include "rpc/method_policy.hpp"
#include "rpc/queue.hpp"
#include "rpc/service.hpp"

namespace tavik::rpc::detail {

struct ClientCore;

// The frame loop of one connection. Every request starts on the loop's own
// strand, with an executor that carries `who`; a stream it returns is
// delivered from a strand of its own over `pool`. `policy` (may be null)
// gives the lanes of ordered requests and the streams that announce
// themselves. At most ServeLimits::in_flight requests run at once; past that
// the loop waits before taking the next request. Returns once `incoming` has
// ended; requests still running are aborted.
asio::awaitable<void> serve_connection(std::shared_ptr<RpcService> service,
                                       std::shared_ptr<const MethodPolicy> policy,
                                       Receiver<OutMessage> incoming, Sender<OutMessage> outgoing,
                                       asio::any_io_executor pool, Caller who = Caller::person());

// A client over a pair of frame queues; starts its reader on `ex`.
std::shared_ptr<ClientCore> make_client_core(asio::any_io_executor ex, Sender<OutMessage> outgoing,
                                             Receiver<OutMessage> incoming);

}  // namespace tavik::rpc::detail
